#pragma once

// Rates as the user reads them once a second: the change of each flow's
// running totals over the time those totals really span. The receiving side
// stamps each snapshot with the time it took the counts; a tick measures from
// the counts it used last time to the latest counts, not from one timer tick
// to the next, so a steady stream reads steady however the snapshots fall
// between two ticks. Shared by the window and gravelin-watch; no clocks of
// its own, the callers pass the times.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace engine {

// The span of time the counts of one reporting interval cover.
class CountsClock {
public:
    // The receiving side hands a change over at most this long after it was
    // counted (its snapshot interval and one poll, with room to spare): when
    // no snapshot came since, the counts as they stand held at least until
    // this long before now.
    static constexpr std::int64_t HAND_OVER_BOUND_NS = 200'000'000;

    // nominal_ns: the tick interval, used when nothing says when counting began.
    explicit CountsClock(std::int64_t nominal_ns = 1'000'000'000) : nominal_ns_(nominal_ns) {}

    // A snapshot stamped `taken_ns` (steady clock) changed some counts; 0 for
    // one without a stamp, whose counts are taken as of the next tick.
    void counted(std::int64_t taken_ns);
    // Ends an interval at `now_ns` and returns the seconds its counts cover,
    // 0 when no counts came (every rate is 0 then). An interval runs from
    // where the previous one ended to the later of the latest snapshot's
    // stamp and the hand-over bound before now: the span over which the
    // counts are known, so a steady stream reads steady and a burst after a
    // quiet spell is spread over the quiet part of the tick, not over the
    // moments its snapshots took.
    double end_interval(std::int64_t now_ns);
    // Forgets everything: the next counts start a new run.
    void reset();

private:
    std::int64_t nominal_ns_;
    std::optional<std::int64_t> from_ns_;  // where the next interval starts
    std::int64_t latest_ns_ = 0;           // stamp of the latest counts
    bool counted_ = false;                 // counts came since the last tick
};

// One flow's rates over the intervals of a CountsClock, and its place in a
// busiest-first order.
class FlowRates {
public:
    // The rank of a flow that counted nothing in the interval.
    static constexpr std::int32_t SILENT = std::numeric_limits<std::int32_t>::min();

    // Ends an interval of `seconds` (0: no counts came) at these running totals.
    void end_interval(std::uint64_t bytes, std::uint64_t datagrams, double seconds);
    // Starts over at these totals, as for a flow just heard of.
    void reset(std::uint64_t bytes = 0, std::uint64_t datagrams = 0);

    double bytes_per_second() const { return bytes_per_second_; }
    double datagrams_per_second() const { return datagrams_per_second_; }
    // UDP payload bits per second.
    double bits_per_second() const { return bytes_per_second_ * 8.0; }

    // Where the flow stands in a busiest-first order: a step of about 1 % of
    // its rate (bytes, or datagrams for flows of empty datagrams), SILENT
    // when it counted nothing. A flow keeps its step while its rate stays
    // within the step and the noise of the count (two datagrams in the
    // interval), so flows of equal rates keep their places from tick to tick;
    // between equal steps a fixed key decides.
    std::int32_t bytes_rank() const { return bytes_rank_.step; }
    std::int32_t datagrams_rank() const { return datagrams_rank_.step; }

    // A rank with the edges of its step.
    struct Rank {
        std::int32_t step = SILENT;
        double low = 0, high = 0;
    };

private:
    std::uint64_t bytes_before_ = 0, datagrams_before_ = 0;
    double bytes_per_second_ = 0, datagrams_per_second_ = 0;
    Rank bytes_rank_, datagrams_rank_;
};

// The step of a rate on the 1 % ladder: floor(log(rate) / log(1.01)).
std::int32_t rate_step(double rate);

// A bit rate in the decimal units network equipment counts in, three
// significant digits: "0 bit/s", "800 bit/s", "64.0 kbit/s", "8.00 Mbit/s",
// "1.25 Gbit/s". Full stop whatever the locale.
std::string bit_rate_text(double bits_per_second);

} // namespace engine
