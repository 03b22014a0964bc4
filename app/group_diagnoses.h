#pragma once

// The window's own diagnosis of its joined groups: a group that has been
// silent for a few seconds, or whose flows' loss rises, is looked at on a
// thread of its own (one look at a time, throttled by the schedule), and the
// traffic table's Diagnosis cell of its rows says what was found, or what
// the look is waiting for. Why… on a row opens the full diagnosis of the
// row's group: the one found, the one under way, or a new one.

#include "app/traffic_model.h"
#include "engine/diagnosis.h"
#include "engine/diagnosis_schedule.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

class DiagnosisDialog;
class QWidget;

class GroupDiagnoses : public QObject {
    Q_OBJECT
public:
    // Where the open socket listens: the adapter's name and the port.
    struct Target {
        QString adapter;
        quint16 port = 0;
    };
    using TargetSource = std::function<std::optional<Target>()>;
    // Gathers the facts (the platform's, or a test's own).
    using Collector = std::function<platform::DiagnosisFacts(const platform::DiagnosisRequest &,
                                                             const std::function<void(const std::string &)> &)>;

    GroupDiagnoses(TrafficModel *model, QWidget *dialog_parent, TargetSource target);
    // Waits for a look under way: it ends within its listening time and the
    // limits of the commands it runs.
    ~GroupDiagnoses() override;

    void set_joined_groups(const QStringList &groups);
    // The socket closed: every finding and the schedule go; a look under way is not shown.
    void clear();
    // After the table's tick: whether a group became silent, was heard
    // again, or lost more, and a look to start.
    void on_tick();
    void tick_at(std::int64_t now_ms);
    // Why…: the full diagnosis of `group` in a dialog.
    void show_why(const QString &group);

    std::optional<engine::Diagnosis> diagnosis(const QString &group) const;
    bool looking() const { return running_; }
    DiagnosisDialog *dialog(const QString &group) const;

    void set_collector(Collector collector) { collect_ = std::move(collector); }
    void set_listen_ms(int listen_ms) { listen_ms_ = listen_ms; }

signals:
    // A look ended (the window's own, or one a Why… dialog made).
    void diagnosed(const engine::Diagnosis &diagnosis);

private:
    enum class Reason { silent, loss, asked };
    struct Entry {
        std::optional<engine::Diagnosis> diagnosis;
        Reason reason = Reason::silent;
        std::int64_t quiet_since_ms = 0;  // a silent look's: the silence it looked at
        QString progress;                 // while looking: what it waits for
        bool looking = false;
        std::optional<platform::DiagnosisRequest> request;  // of the look under way, or the last
        QPointer<DiagnosisDialog> dialog;
    };

    std::optional<platform::DiagnosisRequest> request_for(const QString &group) const;
    void start(const engine::DiagnosisSchedule::Look &look, const platform::DiagnosisRequest &request);
    void finished(std::uint64_t generation, const QString &group, const engine::Diagnosis &diagnosis);
    void take(const QString &group, const engine::Diagnosis &diagnosis, Reason reason);
    void show_finding(const QString &group);

    TrafficModel *model_;
    QWidget *dialog_parent_;
    TargetSource target_;
    Collector collect_;
    int listen_ms_ = 3000;
    engine::DiagnosisSchedule schedule_;
    QHash<QString, Entry> entries_;
    QHash<QString, std::int64_t> joined_ms_;  // when each group was joined (steady clock)
    std::int64_t last_tick_ms_ = 0;
    std::uint64_t generation_ = 0;  // counts up at each clear(): older looks are not shown
    std::thread worker_;
    bool running_ = false;
};
