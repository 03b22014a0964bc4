#include "pacing.h"

#include "system_io.h"

#include <algorithm>
#include <cmath>

namespace gravelin_send {

namespace {
// 2^62 ns, about 146 years: beyond any run, and far from overflowing.
constexpr long double LAST_COUNTABLE_NS = 4611686018427387904.0L;
constexpr auto LONGEST_SLEEP = std::chrono::milliseconds(100);
} // namespace

SendSchedule::SendSchedule(Clock::time_point start, double rate)
    : start_(start), period_ns_(1e9L / static_cast<long double>(rate))
{
}

Clock::time_point SendSchedule::due(uint64_t index) const
{
    // From the start each time rather than by adding periods, so the rounding
    // of one period never accumulates.
    const long double offset = std::round(static_cast<long double>(index) * period_ns_);
    if (offset >= LAST_COUNTABLE_NS)
        return Clock::time_point::max();
    return start_ + std::chrono::nanoseconds(static_cast<int64_t>(offset));
}

bool wait_until(Clock::time_point target, const std::atomic<bool> &stop)
{
    const auto margin = sleep_lateness_margin();
    for (;;) {
        if (stop.load(std::memory_order_relaxed))
            return false;
        const auto now = Clock::now();
        if (now >= target)
            return true;
        if (target - now > margin)
            sleep_until(std::min(target - margin, now + LONGEST_SLEEP));
    }
}

} // namespace gravelin_send
