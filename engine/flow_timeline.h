#pragma once

// What each flow did second by second, so an engineer can say *when* loss
// happened and match it with a switch log: datagrams, bytes and the integrity
// counts per clock second, with marks for the seconds that had loss,
// reordering, continuity errors, a restart of the numbering or a gap in
// arrival. Fed with the same changed-flow snapshots the table takes; widget-
// free and without clocks of its own (callers pass wall-clock milliseconds),
// so tests drive hours of seconds without waiting.
//
// Bounded: a flow keeps its last `seconds` seconds (an hour by default) in a
// ring of 32-byte entries that grows as the flow lives, and only flows whose
// row is below `max_flows` keep a timeline at all (rows are reused at the
// flow table's bound, so a flood of forged senders cannot add more).

#include "engine/traffic_snapshot.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// What made a second stand out. Bits of TimelineSecond::marks.
enum TimelineMark : std::uint8_t {
    MARK_LOSS = 1,        // sequence numbers were skipped
    MARK_REORDER = 2,     // a datagram arrived after a later one
    MARK_CONTINUITY = 4,  // MPEG-TS continuity counter errors
    MARK_RESTART = 8,     // the numbering started again (new RTP source, new sender run)
    MARK_GAP = 16,        // the flow fell silent for longer than its pace allows, and came back
};

// One second of one flow: what its running totals grew by in that second.
struct TimelineSecond {
    std::uint64_t bytes = 0;
    std::uint32_t datagrams = 0;
    std::uint32_t lost = 0;
    std::uint32_t out_of_order = 0;
    std::uint32_t duplicates = 0;
    std::uint32_t continuity_errors = 0;
    std::uint16_t restarts = 0;
    std::uint8_t marks = 0;

    bool operator==(const TimelineSecond &) const = default;
};
static_assert(sizeof(TimelineSecond) <= 32, "a second of a timeline must stay small: an hour of it per flow");

// "loss", "reorder", "cc", "restart", "gap": the names of a second's marks,
// joined by `separator`, in that order.
std::string mark_names(std::uint8_t marks, char separator);

// The last seconds of one flow, oldest first, contiguous: a quiet second
// between two heard ones is held as a second of zeros.
class FlowTimeline {
public:
    static constexpr std::size_t DEFAULT_SECONDS = 3600;

    explicit FlowTimeline(std::size_t capacity = DEFAULT_SECONDS);

    // Adds `delta` to the clock second `second` (seconds since the epoch).
    // Later seconds extend the timeline (with zeros between); a second
    // older than the oldest held goes into the oldest.
    void add(std::int64_t second, const TimelineSecond &delta);
    // Extends the timeline with quiet seconds up to `second`.
    void advance_to(std::int64_t second);
    void clear();

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return capacity_; }
    std::int64_t first_second() const { return last_second_ - std::int64_t(count_) + 1; }
    std::int64_t last_second() const { return last_second_; }
    // The i-th second held, 0 the oldest.
    const TimelineSecond &at(std::size_t i) const { return ring_[(start_ + i) % ring_.size()]; }
    // The entry of a clock second, or nullptr when it is not held.
    const TimelineSecond *find(std::int64_t second) const;
    // Bytes of memory the ring holds.
    std::size_t memory_bytes() const { return ring_.capacity() * sizeof(TimelineSecond); }

private:
    TimelineSecond &slot(std::int64_t second);
    void push_quiet();

    std::size_t capacity_;
    std::vector<TimelineSecond> ring_;  // grows to capacity_, then wraps
    std::size_t start_ = 0;             // index of the oldest second
    std::size_t count_ = 0;
    std::int64_t last_second_ = 0;
};

// Clock times of one flow, in wall-clock milliseconds since the epoch; 0: never.
struct FlowTimes {
    std::int64_t first_heard_ms = 0;
    std::int64_t last_heard_ms = 0;
    std::int64_t last_loss_ms = 0;
};

// The timelines of the flows of one socket.
class FlowTimelines {
public:
    static constexpr std::size_t MAX_FLOWS = 500;
    // A silence shorter than this is never a gap; a slow flow's gap is also
    // longer than GAP_INTERVALS of its own mean interval.
    static constexpr std::int64_t MIN_GAP_MS = 1000;
    static constexpr std::int64_t GAP_INTERVALS = 4;
    // How late a change can be handed over (the receiving side's snapshot
    // interval and a poll, with room): a flow silent in a snapshot is only
    // known silent up to this long before it.
    static constexpr std::int64_t HAND_OVER_MS = 200;

    struct Entry {
        std::uint64_t serial = 0;  // 0: the row holds no flow
        FlowTimeline timeline;
        FlowTimes times;
        FlowSnapshot previous;  // the totals the last delta was taken from
        bool silent = false;    // seen silent long enough for a gap at a tick
        std::int64_t silent_from_ms = 0;

        explicit Entry(std::size_t seconds) : timeline(seconds) {}
    };

    explicit FlowTimelines(std::size_t seconds = FlowTimeline::DEFAULT_SECONDS, std::size_t max_flows = MAX_FLOWS);

    // Takes one changed-flow snapshot. `wall_minus_steady_ms` turns the
    // receiving side's steady clock into wall-clock time.
    void apply(const TrafficSnapshot &snapshot, std::int64_t wall_minus_steady_ms);
    // Once a second: every timeline reaches the second of `now_ms` (wall
    // clock), and flows silent for long enough are noted for a gap mark
    // when they come back.
    void advance_to(std::int64_t now_ms);
    void clear();

    // The flow's entry while its row holds the flow of that serial, or nullptr.
    const Entry *find(std::uint64_t id, std::uint64_t serial) const;
    // Any flow's entry by row, or nullptr.
    const Entry *find(std::uint64_t id) const;
    const std::vector<Entry> &entries() const { return entries_; }
    std::size_t seconds() const { return seconds_; }
    std::size_t max_flows() const { return max_flows_; }
    std::size_t memory_bytes() const;

    // When a flow has been silent long enough to call it a gap.
    static std::int64_t gap_threshold_ms(const Entry &entry);

private:
    std::size_t seconds_;
    std::size_t max_flows_;
    std::vector<Entry> entries_;  // by row; grown as rows appear
};

} // namespace engine
