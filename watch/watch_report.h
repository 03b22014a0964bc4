#pragma once

// What gravelin-watch knows and says: the flows from the socket worker's
// snapshots with their per-interval rates, the membership of each group as
// the system lists it, whether the expectations held, and the same figures as
// JSON lines, a terminal table and Prometheus text. Widget-free and without
// clocks of its own: the caller passes the times, so tests can too.

#include "engine/flow_rates.h"
#include "engine/traffic_snapshot.h"
#include "platform/process_figures.h"
#include "watch/watch_options.h"
#include "workers/joins_monitor.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct InterfaceConfig;

namespace watch {

// The adapter and port being watched, as every output names them.
struct WatchContext {
    QString interface;  // the adapter's name
    QString address;    // the IPv4 address the socket is bound to (unicast destination)
    quint16 port = 0;
};

// One flow as the watch keeps it.
struct FlowRow {
    FlowSnapshot flow;              // the latest snapshot of it
    std::int64_t first_seen_ms = 0; // when the watch first heard of it (steady clock)
    double rate = 0;                // datagrams per second over the last interval
    engine::FlowRates rates;        // bytes, datagrams and bits per second, and the flow's rank
};

// The flows of one socket, kept from the changed-flow snapshots. Bounded by
// the engine's flow table: a snapshot id never exceeds its bound.
class FlowBook {
public:
    // Takes a snapshot of the socket of `generation`; one of any other socket is stale and dropped.
    void apply(const TrafficSnapshot &snapshot, std::uint64_t generation, std::int64_t now_ms);
    // Ends an interval at `now_ms` (steady clock): every flow's rate is what
    // it counted over the time between the snapshots' stamps.
    void tick(std::int64_t now_ms);

    const std::vector<FlowRow> &rows() const { return rows_; }
    // The rows busiest first (by the last interval's datagram rate, equal
    // rates in the order first heard, silent flows by total), as the table shows them.
    std::vector<const FlowRow *> busiest_first() const;
    // Datagrams to one destination, all senders together, and when its first was heard (0: never).
    std::uint64_t datagrams_to(const QString &destination) const;
    std::int64_t first_seen_to(const QString &destination) const;
    // Datagrams the host dropped for the socket, as of the latest snapshot;
    // absent where the system does not tell.
    std::optional<std::uint64_t> socket_dropped() const { return socket_dropped_; }

private:
    std::vector<FlowRow> rows_;  // by flow id; rows never heard of have datagrams 0
    std::optional<std::uint64_t> socket_dropped_;
    engine::CountsClock counts_clock_;
};

// "10.0.0.2:5004": a flow's sender as network tools print it; the overflow
// row's own text.
QString sender_text(const FlowSnapshot &flow);

// One source row the system lists under a group: a sender that sockets on
// the adapter include (receive from) or exclude (block).
struct ListedSource {
    QString address;
    bool include = true;
    int references = 0;  // how many sockets filter by it
    bool operator==(const ListedSource &) const = default;
};

// Membership of one group on the watched adapter, from the system's listing.
struct Membership {
    QString group;
    bool listed = false;  // the system lists the group's row
    int references = 0;
    // The sources the system lists under the group, in its order (other
    // programs' too: the table is the system's, not this socket's).
    std::vector<ListedSource> sources;
    // The system's table cannot show the group's sources (netsh never does;
    // Linux skips some groups): `sources` says nothing, a source missing
    // from it may still be held.
    bool sources_unknown = false;
    // The sources the watch joined the group from; empty: every source.
    QStringList joined_from;

    // Whether the system lists `source` as included under the listed group;
    // unknown when it does not list the group's sources at all.
    std::optional<bool> source_listed(const QString &source) const;
    // The sources of joined_from that the system lists the group without
    // (known to be missing, not merely unlisted).
    QStringList missing_sources() const;
    // Joined as the command line asked: the group's row, and an include row
    // for each source it named; unknown when the group is listed, no source
    // is known to be missing, and some cannot be seen.
    std::optional<bool> as_asked() const;
    // "joined (1 reference)", "joined (2 references) from 10.0.0.2, 10.0.0.3",
    // "... excluding 10.0.0.9", "...; 10.0.0.3 not listed", "not listed", or,
    // joined from sources the system cannot show, "joined (1 reference); the
    // system does not list its sources".
    QString text() const;
};

// Finds each group among the system's records of the adapter with this
// interface index, compared as addresses; its sources are the record's.
// `joined_sources` are the sources every group was joined from (none: joined
// for every source).
std::vector<Membership> memberships(const platform::MembershipRecords &records, quint32 interface_index,
                                    const QStringList &groups, const QStringList &joined_sources = {});

// Picks the adapter: by name, or by one of its addresses; without a name the
// first with an IPv4 address that is not loopback (loopback when it is the
// only one). Empty with `error` in plain words when none fits.
std::optional<InterfaceConfig> choose_adapter(const QList<InterfaceConfig> &adapters, const QString &wanted,
                                              QString *error);

// ---------------------------------------------------------------- expectations

struct ExpectationResult {
    QString expectation;  // as the user wrote it, e.g. "--min-rate 239.1.2.3=1000"
    QString subject;      // the group or flow it was judged on
    QString measured;     // e.g. "998.5/s" or "0.12 % lost"
    bool held = false;
};

// Judges every expectation at the end of a run `now_ms`: each --min-rate on
// each destination it names (the groups, or the adapter's address without
// groups), each --max-loss on every flow with sequence numbers.
std::vector<ExpectationResult> check_expectations(const WatchOptions &options, const WatchContext &context,
                                                  const FlowBook &book, std::int64_t now_ms);
bool all_held(const std::vector<ExpectationResult> &results);

// ---------------------------------------------------------------- link

// A change in the watch's hold on the memberships of its adapter.
struct LinkEvent {
    enum class Kind { lost, regained, failed };
    Kind kind = Kind::lost;
    std::int64_t at_ms = 0;  // steady clock
    QString time;            // UTC, ISO 8601 with milliseconds
    QString interface;
    QString text;            // in plain words, as stderr says it
    double outage_s = 0;     // regained, failed: how long the memberships had been gone
};

// "lost", "regained", "failed".
QString link_event_name(LinkEvent::Kind kind);
// Whether the memberships are held after these events (the last one regained them, or none happened).
bool link_held(const std::vector<LinkEvent> &events);
// {"event":"lost","time":...,"interface":...,"text":...} ("outage_s" when regained or failed).
QJsonObject link_event_json(const LinkEvent &event);
// One line of JSON Lines: {"type":"link","elapsed_s":...,"event":...}.
QByteArray link_json_line(const LinkEvent &event, double elapsed_seconds);

// ---------------------------------------------------------------- output

// "sender", "sender_port" (null for the overflow row), "group", "kind" ("unknown" when not recognised), "datagrams",
// "bytes", "rate" (datagrams/s), "bytes_per_s", "bits_per_s" (UDP payload),
// and the integrity figures the kind gives (null otherwise).
QJsonObject flow_json(const FlowRow &row, const WatchContext &context, std::int64_t now_ms);
// One line of JSON Lines: {"type":"flow","time":...,"elapsed_s":...,...}.
QByteArray flow_json_line(const FlowRow &row, const WatchContext &context, const QString &time_text,
                          double elapsed_seconds, std::int64_t now_ms);
// The summary's "held" is false also when the memberships were lost and not regained.
QByteArray summary_json_line(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                             const std::vector<ExpectationResult> &results, double elapsed_seconds, std::int64_t now_ms,
                             const std::vector<LinkEvent> &link_events = {});
QString summary_text(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                     const std::vector<ExpectationResult> &results, double elapsed_seconds, std::int64_t now_ms,
                     const std::vector<LinkEvent> &link_events = {});

// The live table: a title line, one line per group with its membership, then
// the flows busiest first in aligned columns, at most max_rows of them.
QString render_table(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                     double elapsed_seconds, std::int64_t now_ms, int max_rows);
// "", "3 s ago", "2 min ago": empty while the flow was heard within the last second.
QString last_heard_text(std::int64_t last_heard_ms, std::int64_t now_ms);

// The Prometheus text exposition format, version 0.0.4.
inline constexpr const char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
// With `now_ms` (steady clock), each flow's time since it was last heard too.
QByteArray metrics_text(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                        std::optional<std::int64_t> now_ms = std::nullopt);
// The watch itself, beside the flows: the build, the endpoint's port and the
// process figures every exporter publishes (process_*, without a prefix of
// ours, so the usual dashboards and rules find them).
struct ServiceFacts {
    QString version;
    QString qt_version;
    quint16 metrics_port = 0;
    std::optional<platform::ProcessFigures> process;
};
QByteArray service_metrics_text(const ServiceFacts &facts);
// A label value with backslash, double quote and line feed escaped.
QString escape_label_value(const QString &value);

} // namespace watch
