#pragma once

// The receiving side's count of every flow: one stream, that is one sender
// address and port sending to one destination (the joined group a datagram
// arrived on, or the adapter's own address for unicast; the socket's port is
// the same for all). The receive loop adds each datagram here and hands the
// window snapshots of what changed; no widgets, no threads, no locks: the
// owner guards it.
//
// Bounded: at most max_flows flows have rows. A datagram of a new flow at the
// bound takes the row of the flow heard from least recently; that flow's
// counts go into one overflow row ("other senders"), so totals stay exact, a
// segment full of forged source addresses costs a fixed amount of memory, and
// a real sender that starts during or after such a flood gets a row of its own.

#include "engine/flow_analyzer.h"
#include "engine/flow_figures.h"
#include "engine/traffic_snapshot.h"
#include "platform/ip_address.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace engine {

// One flow's running figures and its latest datagram.
struct Flow {
    platform::IpAddress sender;  // IPv4 or IPv6
    std::uint16_t sender_port = 0;
    platform::IpAddress destination;
    std::uint64_t serial = 0;       // which flow of the socket this is; a row given to another flow gets a new one
    QString sender_text;            // made once, when the flow is first heard
    QString destination_text;
    std::uint64_t bytes = 0;  // true datagram lengths, not what was stored
    std::uint64_t datagrams = 0;
    std::int64_t last_heard_ns = 0;  // steady clock
    // The latest datagram's first bytes. The buffer keeps its capacity from one
    // datagram to the next, so a known flow costs no allocation per datagram.
    std::vector<std::uint8_t> payload;
    std::uint64_t payload_length = 0;  // the latest datagram's true length
    FlowAnalyzer analyzer;  // loss, order and jitter of the flow's payload
    bool overflow = false;
    bool changed = false;  // since the previous take_changes
    bool released = false;  // quiet: its spare payload capacity was given back
    bool analyzer_fresh = true;  // its analyzer has been given nothing since it was made
    // The order in which flows were last heard (ids; NONE at the ends): the
    // least recently heard gives way first.
    std::uint32_t newer = NONE;
    std::uint32_t older = NONE;

    static constexpr std::uint32_t NONE = 0xffffffffu;
};

class FlowTable {
public:
    static constexpr std::size_t MAX_FLOWS = 10000;
    // The bytes of a datagram that are kept for the hex viewer.
    static constexpr std::size_t PAYLOAD_BYTES = 6000;
    // A flow not heard for this long gives back what it holds beyond its
    // figures (see release_quiet).
    static constexpr std::int64_t RELEASE_AFTER_NS = 10'000'000'000;
    // An analyzer that has recognised nothing holds the flow's first
    // datagrams whole (up to the largest UDP payload each); a sender quiet
    // this long gives them back sooner, so a flood of forged senders with
    // long datagrams cannot pile them up in every row. A real stream sends
    // its first datagrams far closer together.
    static constexpr std::int64_t RELEASE_UNRECOGNISED_AFTER_NS = 1'000'000'000;
    // With more flows than this, a flow quiet for RELEASE_AFTER_NS keeps only
    // the first QUIET_PAYLOAD_BYTES of its latest datagram (View says it shows
    // part of it): thousands of quiet forged senders would otherwise hold
    // 6,000 bytes each for good. Fewer flows keep their datagram whole.
    static constexpr std::size_t TRIM_QUIET_ABOVE_FLOWS = 1000;
    static constexpr std::size_t QUIET_PAYLOAD_BYTES = 256;

    explicit FlowTable(std::size_t max_flows = MAX_FLOWS);

    // Counts one datagram of `length` bytes (its true length) from
    // `sender`:`sender_port` to `destination` that arrived at
    // `arrival_ns` (steady clock). `data` holds its first `stored` bytes, all
    // of which are analysed; at most PAYLOAD_BYTES of them are kept as the
    // flow's latest datagram, unless `latest` is false: a caller that knows a
    // later datagram of the same flow follows at once (in the same batch)
    // saves the copy.
    void add(const platform::IpAddress &sender, std::uint16_t sender_port, const platform::IpAddress &destination,
             const std::uint8_t *data, std::size_t stored, std::uint64_t length, std::int64_t arrival_ns,
             bool latest = true);
    // The same for a sender whose port does not matter (port 0).
    void add(const platform::IpAddress &sender, const platform::IpAddress &destination, const std::uint8_t *data,
             std::size_t stored,
             std::uint64_t length, std::int64_t arrival_ns, bool latest = true)
    {
        add(sender, 0, destination, data, stored, length, arrival_ns, latest);
    }

    bool has_changes() const { return !changed_.empty(); }
    // Appends the flows changed since the previous call, in id order, and
    // marks them unchanged.
    void take_changes(std::vector<FlowSnapshot> &out);

    // Gives back the memory of quiet flows: spare payload capacity (and,
    // in a large table, most of the latest datagram) after
    // RELEASE_AFTER_NS, and the datagrams an analyzer holds while it has
    // recognised nothing after RELEASE_UNRECOGNISED_AFTER_NS (a flood of
    // forged senders leaves thousands of those). Their figures and latest
    // datagram stay. Costs one look at each flow; call it about once a second.
    // Returns how many flows gave something back.
    std::size_t release_quiet(std::int64_t now_ns);

    std::optional<LastDatagram> last_datagram(std::uint64_t id) const;

    // Forgets every flow: ids start again at 0.
    void clear();

    std::size_t flow_count() const { return flows_.size(); }  // the overflow row included
    std::size_t max_flows() const { return max_flows_; }
    bool overflowed() const { return overflow_index_.has_value(); }
    const Flow &flow(std::uint64_t id) const { return flows_.at(std::size_t(id)); }
    // Flows that gave their row to a newer one.
    std::uint64_t retired_flows() const { return retired_; }

    // The overflow row's sender text, e.g. "other senders (over 10,000)".
    static QString overflow_text(std::size_t max_flows);

private:
    struct Key {
        platform::IpAddress sender;
        platform::IpAddress destination;
        std::uint16_t sender_port;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key &key) const;
    };

    Flow &flow_for(const platform::IpAddress &sender, std::uint16_t sender_port,
                   const platform::IpAddress &destination);
    Flow &overflow_flow(platform::IpAddress destination);
    // Moves the counts of the flow heard from least recently into the overflow
    // row and empties its row; returns the row.
    std::uint32_t retire_least_recent();
    void mark_changed(Flow &flow);
    void unlink(std::uint32_t id);
    void link_newest(std::uint32_t id);

    std::size_t max_flows_;
    std::vector<Flow> flows_;  // the index is the flow's id (a row); rows are reused once the bound is reached
    std::unordered_map<Key, std::uint32_t, KeyHash> index_;
    std::optional<std::uint32_t> overflow_index_;
    std::vector<std::uint32_t> changed_;  // ids marked changed, in the order they changed
    std::uint32_t newest_ = Flow::NONE;
    std::uint32_t oldest_ = Flow::NONE;
    std::uint64_t next_serial_ = 1;
    std::uint64_t retired_ = 0;
};

} // namespace engine
