#pragma once

// gravelin-watch --diagnose: each group looked at once, the checks printed
// (a report on a terminal, JSON Lines with --json or into a pipe), and an
// exit status that says what was found.

#include "engine/diagnosis.h"
#include "engine/diagnosis_schedule.h"
#include "watch/watch_options.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace watch {

inline constexpr int DIAGNOSE_ARRIVES = 0;
inline constexpr int DIAGNOSE_CAUSE = 1;
inline constexpr int DIAGNOSE_CANNOT_TELL = 2;

// The adapter --diagnose looks at: a name is taken as it is (an adapter that
// is down keeps its name and is still looked at), an address is looked up;
// empty when neither names one (*error says why). `fallback` is the adapter
// the plain run would choose when none is given.
QString diagnose_adapter(const QString &wanted, const QString &fallback, QString *error);

// The worst of the groups' outcomes: a cause found anywhere is 1, else
// anything it could not tell is 2, else 0.
int diagnose_exit_status(const QList<engine::Diagnosis> &diagnoses);

// What is printed for one group.
QByteArray diagnose_output(const engine::Diagnosis &diagnosis, bool json);

// Runs the checks for every group of `options` on `adapter`; `print` gets
// each group's output, `progress` what is being waited for.
int run_diagnose(const WatchOptions &options, const QString &adapter, bool json,
                 const std::function<void(const QByteArray &)> &print,
                 const std::function<void(const QString &)> &progress);

// ---------------------------------------------------------------- the normal run

class FlowBook;
struct WatchContext;

// {"type":"group","time":...,"elapsed_s":...,"group":...,"diagnosis":{...}}:
// the line a group gets when it went silent and was looked at.
QByteArray group_diagnosis_json_line(const engine::Diagnosis &diagnosis, const QString &time_text, double elapsed_seconds);
// The diagnosis object of that line: what diagnose() says, as JSON.
QJsonObject group_diagnosis_json(const engine::Diagnosis &diagnosis);

// During a normal run: a watched group that has received nothing for a few
// seconds (since the run joined it, or since its last datagram) is looked at
// on a thread of its own, one group at a time, a silence once (again after a
// minute should it last). Its finding stays until the group is heard again.
class SilentGroupDiagnoses : public QObject {
    Q_OBJECT
public:
    using Collector = std::function<platform::DiagnosisFacts(const platform::DiagnosisRequest &,
                                                             const std::function<void(const std::string &)> &)>;

    // `joined_ms`: when the run joined its groups (steady clock).
    SilentGroupDiagnoses(const WatchOptions &options, const QString &adapter, std::int64_t joined_ms);
    // Waits for a look under way: it ends within its listening time and the
    // limits of the commands it runs.
    ~SilentGroupDiagnoses() override;

    // Once a second, after the book's tick.
    void tick(const FlowBook &book, std::int64_t now_ms);
    // The groups' latest findings that still hold (the group is still silent).
    std::optional<engine::Diagnosis> diagnosis(const QString &group) const;
    bool looking() const { return running_; }
    // gravelin_group_diagnosis{interface,port,group,cause}: 1 for the cause
    // the group's finding names, 0 for every other cause of
    // diagnosis_causes(); every group has every cause from the start.
    QByteArray metrics_text(const WatchContext &context) const;

    void set_collector(Collector collector) { collect_ = std::move(collector); }
    void set_listen_ms(int listen_ms) { listen_ms_ = listen_ms; }

signals:
    void diagnosed(const engine::Diagnosis &diagnosis);

private:
    void finished(const engine::Diagnosis &diagnosis, std::int64_t quiet_since_ms);

    QStringList groups_;
    std::uint16_t port_ = 0;
    QString adapter_;
    std::vector<std::string> sources_;
    std::int64_t joined_ms_ = 0;
    int listen_ms_ = 3000;
    Collector collect_;
    engine::DiagnosisSchedule schedule_;
    struct Found {
        engine::Diagnosis diagnosis;
        std::int64_t quiet_since_ms = 0;  // the silence it looked at
    };
    QMap<QString, Found> found_;
    QMap<QString, std::int64_t> quiet_since_;  // as of the last tick
    std::thread worker_;
    bool running_ = false;
};

} // namespace watch
