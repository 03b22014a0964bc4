#pragma once

// Pacing on an absolute schedule: datagram k is due k / rate seconds after the
// start, whatever happened to the ones before it. A late datagram is sent at
// once and the following ones keep their own due times, so delays never add
// up into a lower rate.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gravelin_send {

using Clock = std::chrono::steady_clock;

class SendSchedule {
public:
    SendSchedule(Clock::time_point start, double rate);

    // Due time of datagram `index`; Clock::time_point::max() once that lies
    // beyond what the clock can count.
    Clock::time_point due(uint64_t index) const;

private:
    Clock::time_point start_;
    long double period_ns_;
};

// Returns once the clock has reached `target` (true), or early when `stop` is
// set (false). Sleeps while the target is further away than the system's
// wake-up lateness, in slices of at most 100 ms so `stop` is seen, and spins
// through the last stretch: sleeping alone wakes tens of microseconds late,
// more than the whole gap at 50000 datagrams/s.
bool wait_until(Clock::time_point target, const std::atomic<bool> &stop);

} // namespace gravelin_send
