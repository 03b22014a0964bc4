#pragma once

#include "platform/joins_listing.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

// One interface of the membership listing: its header line and its rows of
// four texts (scope, references, last, address).
struct InterfaceBlock {
    QString key;
    QList<QStringList> rows;
    bool operator==(const InterfaceBlock &) const = default;
};

// Cuts the listing text into interface blocks. Pure; accepts any text.
QList<InterfaceBlock> parse_interfaces(const QString &text);

// A source row of the listing (Scope "Source"): it belongs under the group row
// above it, as one source of that group's source-filtered membership.
bool is_source_row(const QStringList &row);

Q_DECLARE_METATYPE(platform::MembershipRecords)

class JoinsSignals : public QObject {
    Q_OBJECT
signals:
    void joins(const QByteArray &listing);
    // The same reading as typed records, emitted right after `joins`: for
    // readers that need the figures, not the text.
    void memberships(const platform::MembershipRecords &records);
    void refresh();
};

// Reads the system's membership listing once at start, then every few seconds,
// and hands it over when it changed or when a query was forced. A query given
// to the constructor stands in for the system's; its listing is read back into
// records (platform::parse_joins_listing), as netsh's own would be.
class JoinsMonitor : public QRunnable {
public:
    using Query = std::function<std::variant<std::string, platform::JoinsListingError>()>;

    static constexpr int POLL_INTERVAL_SECONDS = 3;

    explicit JoinsMonitor(std::chrono::milliseconds poll_interval = std::chrono::seconds(POLL_INTERVAL_SECONDS),
                          Query query = {});
    ~JoinsMonitor() override;

    void run() override;
    void get_current_joins(bool force = false);
    void force_refresh();

    JoinsSignals *signals_carrier() const { return carrier_.data(); }
    void destroy_carrier_for_test() { delete carrier_.data(); }

    std::atomic_bool shutdown_now{false};

    // The listing handed over last; null before the first one.
    std::optional<QByteArray> last_raw_for_test();

private:
    std::chrono::milliseconds poll_interval_;
    Query query_;
    QPointer<JoinsSignals> carrier_;
    QMutex mutex_;  // guards last_raw_ and serialises queries
    std::optional<QByteArray> last_raw_;
};
