#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// Sleeps for `interval`, looking at `shutdown_now` at least every 100 ms so a
// closing program is not held up by a worker's polling pause. Returns false as
// soon as the flag is seen set, true when the whole pause has elapsed.
inline bool pause_unless_shutdown(const std::atomic_bool &shutdown_now, std::chrono::milliseconds interval)
{
    using clock = std::chrono::steady_clock;
    constexpr auto slice = std::chrono::milliseconds(100);
    const auto deadline = clock::now() + interval;
    for (;;) {
        if (shutdown_now.load())
            return false;
        const auto now = clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(std::min<clock::duration>(slice, deadline - now));
    }
}
