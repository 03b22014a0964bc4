#pragma once

// The receiving side's count of every flow (one sender address sending to one
// destination: the joined group a datagram arrived on, or the adapter's own
// address for unicast). The receive loop adds each datagram here and hands the
// window snapshots of what changed; no widgets, no threads, no locks: the owner
// guards it.
//
// Bounded: past max_flows flows, datagrams of new flows are summed into one
// overflow row, so a segment full of forged source addresses costs a fixed
// amount of memory.

#include "engine/flow_analyzer.h"
#include "engine/flow_figures.h"
#include "engine/traffic_snapshot.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace engine {

// One flow's running figures and its latest datagram.
struct Flow {
    std::uint32_t sender = 0;       // IPv4, host byte order
    std::uint32_t destination = 0;  // IPv4, host byte order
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
};

class FlowTable {
public:
    static constexpr std::size_t MAX_FLOWS = 10000;
    // The bytes of a datagram that are kept for the hex viewer.
    static constexpr std::size_t PAYLOAD_BYTES = 6000;

    explicit FlowTable(std::size_t max_flows = MAX_FLOWS);

    // Counts one datagram of `length` bytes (its true length) from `sender` to
    // `destination` (host byte order) that arrived at `arrival_ns` (steady
    // clock). `data` holds its first `stored` bytes; at most PAYLOAD_BYTES of
    // them are kept as the flow's latest datagram, unless `latest` is false: a
    // caller that knows a later datagram of the same flow follows at once (in
    // the same batch) saves the copy.
    void add(std::uint32_t sender, std::uint32_t destination, const std::uint8_t *data, std::size_t stored,
             std::uint64_t length, std::int64_t arrival_ns, bool latest = true);

    bool has_changes() const { return !changed_.empty(); }
    // Appends the flows changed since the previous call, in first-heard order,
    // and marks them unchanged.
    void take_changes(std::vector<FlowSnapshot> &out);

    std::optional<LastDatagram> last_datagram(std::uint64_t id) const;

    // Forgets every flow: ids start again at 0.
    void clear();

    std::size_t flow_count() const { return flows_.size(); }  // the overflow row included
    std::size_t max_flows() const { return max_flows_; }
    bool overflowed() const { return overflow_index_.has_value(); }
    const Flow &flow(std::uint64_t id) const { return flows_.at(std::size_t(id)); }

    // The overflow row's sender text, e.g. "other senders (over 10,000)".
    static QString overflow_text(std::size_t max_flows);

private:
    struct KeyHash {
        std::size_t operator()(std::uint64_t key) const;
    };

    Flow &flow_for(std::uint32_t sender, std::uint32_t destination);
    Flow &overflow_flow(std::uint32_t destination);

    std::size_t max_flows_;
    std::vector<Flow> flows_;  // first-heard order; the index is the flow's id
    std::unordered_map<std::uint64_t, std::uint32_t, KeyHash> index_;
    std::optional<std::uint32_t> overflow_index_;
    std::vector<std::uint32_t> changed_;  // ids marked changed, in the order they changed
};

} // namespace engine
