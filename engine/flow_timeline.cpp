#include "engine/flow_timeline.h"

#include <algorithm>
#include <limits>
#include <string>

namespace engine {

namespace {

std::int64_t second_of(std::int64_t ms)
{
    // Floor, so a time before the epoch still falls into its own second.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

template <typename T>
void add_saturated(T &to, std::uint64_t amount)
{
    const std::uint64_t room = std::uint64_t(std::numeric_limits<T>::max()) - to;
    to = T(to + std::min(amount, room));
}

// What a running total grew by; a count that went down (a datagram counted
// lost that arrived late after all) grew by nothing.
std::uint64_t growth(std::uint64_t now, std::uint64_t before)
{
    return now > before ? now - before : 0;
}

} // namespace

std::string mark_names(std::uint8_t marks, char separator)
{
    static constexpr struct {
        std::uint8_t bit;
        const char *name;
    } names[] = {{MARK_LOSS, "loss"},
                 {MARK_REORDER, "reorder"},
                 {MARK_CONTINUITY, "cc"},
                 {MARK_RESTART, "restart"},
                 {MARK_GAP, "gap"}};
    std::string text;
    for (const auto &name : names) {
        if (!(marks & name.bit))
            continue;
        if (!text.empty())
            text += separator;
        text += name.name;
    }
    return text;
}

// ---------------------------------------------------------------- FlowTimeline

FlowTimeline::FlowTimeline(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void FlowTimeline::clear()
{
    ring_.clear();
    ring_.shrink_to_fit();
    start_ = 0;
    count_ = 0;
    last_second_ = 0;
}

void FlowTimeline::push_quiet()
{
    ++last_second_;
    if (ring_.size() < capacity_) {
        // Still growing: the ring is in order from index 0. Grown by hand, so
        // it never holds more than its capacity.
        if (ring_.size() == ring_.capacity())
            ring_.reserve(std::min(capacity_, std::max<std::size_t>(64, ring_.size() * 2)));
        ring_.push_back({});
        ++count_;
        return;
    }
    // Full: the oldest second gives way.
    ring_[start_] = {};
    start_ = (start_ + 1) % ring_.size();
}

void FlowTimeline::advance_to(std::int64_t second)
{
    if (count_ == 0) {
        last_second_ = second - 1;
        push_quiet();
        return;
    }
    if (second <= last_second_)
        return;
    // A jump past the whole ring (a clock set forward, a flow back after
    // hours) leaves nothing of the old seconds; start afresh rather than
    // write an hour of zeros one by one.
    if (std::uint64_t(second - last_second_) >= capacity_) {
        ring_.clear();
        start_ = 0;
        count_ = 0;
        last_second_ = second - 1;
        push_quiet();
        return;
    }
    while (last_second_ < second)
        push_quiet();
}

TimelineSecond &FlowTimeline::slot(std::int64_t second)
{
    advance_to(second);
    const std::int64_t first = first_second();
    const std::size_t i = second <= first ? 0 : std::size_t(second - first);
    return ring_[(start_ + i) % ring_.size()];
}

void FlowTimeline::add(std::int64_t second, const TimelineSecond &delta)
{
    TimelineSecond &s = slot(second);
    add_saturated(s.bytes, delta.bytes);
    add_saturated(s.datagrams, delta.datagrams);
    add_saturated(s.lost, delta.lost);
    add_saturated(s.out_of_order, delta.out_of_order);
    add_saturated(s.duplicates, delta.duplicates);
    add_saturated(s.continuity_errors, delta.continuity_errors);
    add_saturated(s.restarts, delta.restarts);
    s.marks |= delta.marks;
}

const TimelineSecond *FlowTimeline::find(std::int64_t second) const
{
    if (count_ == 0 || second < first_second() || second > last_second_)
        return nullptr;
    return &at(std::size_t(second - first_second()));
}

// ---------------------------------------------------------------- FlowTimelines

FlowTimelines::FlowTimelines(std::size_t seconds, std::size_t max_flows) : seconds_(seconds), max_flows_(max_flows) {}

void FlowTimelines::clear()
{
    entries_.clear();
    entries_.shrink_to_fit();
}

std::int64_t FlowTimelines::gap_threshold_ms(const Entry &entry)
{
    const FlowSnapshot &flow = entry.previous;
    if (flow.datagrams < 2 || entry.times.last_heard_ms <= entry.times.first_heard_ms)
        return MIN_GAP_MS;
    const double mean_ms =
        double(entry.times.last_heard_ms - entry.times.first_heard_ms) / double(flow.datagrams - 1);
    return std::max<std::int64_t>(MIN_GAP_MS, std::int64_t(mean_ms * GAP_INTERVALS));
}

void FlowTimelines::apply(const TrafficSnapshot &snapshot, std::int64_t wall_minus_steady_ms)
{
    for (const FlowSnapshot &flow : snapshot.flows) {
        if (flow.id >= max_flows_)
            continue;
        while (entries_.size() <= flow.id)
            entries_.emplace_back(seconds_);
        Entry &entry = entries_[std::size_t(flow.id)];
        const std::int64_t heard_ms = flow.last_heard_ms + wall_minus_steady_ms;
        if (entry.serial != flow.serial) {
            // A new flow, or a row that passed to another flow: its counts start at 0.
            entry.timeline.clear();
            entry.previous = FlowSnapshot{};
            entry.times = FlowTimes{};
            entry.times.first_heard_ms = heard_ms;
            entry.silent = false;
            entry.serial = flow.serial;
        }
        const FlowSnapshot &before = entry.previous;
        const FlowFigures &now_figures = flow.figures;
        const FlowFigures &old_figures = before.figures;
        TimelineSecond delta;
        delta.bytes = growth(flow.bytes, before.bytes);
        add_saturated(delta.datagrams, growth(flow.datagrams, before.datagrams));
        add_saturated(delta.lost, growth(now_figures.lost, old_figures.lost));
        add_saturated(delta.out_of_order, growth(now_figures.out_of_order, old_figures.out_of_order));
        add_saturated(delta.duplicates, growth(now_figures.duplicates, old_figures.duplicates));
        add_saturated(delta.continuity_errors, growth(now_figures.continuity_errors, old_figures.continuity_errors));
        add_saturated(delta.restarts, growth(now_figures.restarts, old_figures.restarts));
        if (delta.lost)
            delta.marks |= MARK_LOSS;
        if (delta.out_of_order)
            delta.marks |= MARK_REORDER;
        if (delta.continuity_errors)
            delta.marks |= MARK_CONTINUITY;
        if (delta.restarts)
            delta.marks |= MARK_RESTART;

        // The counts grew by the time of this datagram at the latest: the
        // second of the latest arrival is where they belong.
        const std::int64_t second = second_of(heard_ms);
        if (delta.datagrams && before.datagrams) {
            // Silent since the previous arrival for at least as long as the
            // snapshot before this one, or a tick, could tell.
            const std::int64_t previous_heard_ms = entry.times.last_heard_ms;
            if (entry.silent) {
                const std::int64_t from = second_of(previous_heard_ms) + 1;
                for (std::int64_t s = std::max(from, second - std::int64_t(seconds_) + 1); s <= second; ++s)
                    entry.timeline.add(s, TimelineSecond{.marks = MARK_GAP});
            }
            entry.silent = false;
        }
        entry.timeline.add(second, delta);
        entry.times.last_heard_ms = std::max(entry.times.last_heard_ms, heard_ms);
        if (delta.lost)
            entry.times.last_loss_ms = heard_ms;
        entry.previous = flow;
    }
}

void FlowTimelines::advance_to(std::int64_t now_ms)
{
    const std::int64_t second = second_of(now_ms);
    for (Entry &entry : entries_) {
        if (entry.serial == 0)
            continue;
        entry.timeline.advance_to(second);
        // Anything heard was handed over by HAND_OVER_MS ago: silent since
        // the last arrival for at least this long.
        const std::int64_t known_silent_ms = now_ms - HAND_OVER_MS - entry.times.last_heard_ms;
        // A flow heard once has no pace yet to fall behind.
        if (!entry.silent && entry.previous.datagrams >= 2 && known_silent_ms >= gap_threshold_ms(entry)) {
            entry.silent = true;
            entry.silent_from_ms = entry.times.last_heard_ms;
        }
    }
}

const FlowTimelines::Entry *FlowTimelines::find(std::uint64_t id, std::uint64_t serial) const
{
    const Entry *entry = find(id);
    return entry && entry->serial == serial ? entry : nullptr;
}

const FlowTimelines::Entry *FlowTimelines::find(std::uint64_t id) const
{
    if (id >= entries_.size() || entries_[std::size_t(id)].serial == 0)
        return nullptr;
    return &entries_[std::size_t(id)];
}

std::size_t FlowTimelines::memory_bytes() const
{
    std::size_t bytes = entries_.capacity() * sizeof(Entry);
    for (const Entry &entry : entries_)
        bytes += entry.timeline.memory_bytes();
    return bytes;
}

} // namespace engine
