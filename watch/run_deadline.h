#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <limits>

namespace watch {

// Calls `on_end` once `duration` has passed, however long it is. A QTimer
// counts in int milliseconds (about 24.8 days at most; a longer interval
// wraps), so the time is kept by a deadline and the timer only wakes the
// loop in steps no longer than it can hold.
class RunDeadline : public QObject {
public:
    static constexpr std::chrono::milliseconds LONGEST_STEP{std::numeric_limits<int>::max()};

    // `longest_step` is for tests, which cannot wait weeks to see a step.
    RunDeadline(std::chrono::milliseconds duration, std::function<void()> on_end,
                std::chrono::milliseconds longest_step = LONGEST_STEP);

    // The time left until `on_end` runs.
    std::chrono::milliseconds remaining() const;
    // The interval the timer is armed with now; zero once ended.
    std::chrono::milliseconds current_step() const;

private:
    void arm();

    QDeadlineTimer deadline_;
    QTimer timer_;
    std::function<void()> on_end_;
    std::chrono::milliseconds longest_step_;
};

} // namespace watch
