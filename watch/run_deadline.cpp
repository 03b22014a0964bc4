#include "watch/run_deadline.h"

#include <algorithm>
#include <utility>

namespace watch {

RunDeadline::RunDeadline(std::chrono::milliseconds duration, std::function<void()> on_end,
                         std::chrono::milliseconds longest_step)
    : deadline_(duration, Qt::PreciseTimer), on_end_(std::move(on_end)),
      longest_step_(std::clamp(longest_step, std::chrono::milliseconds(1), LONGEST_STEP))
{
    timer_.setSingleShot(true);
    // Precise: the default coarse timer may be 5% late, an hour in a day.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        if (deadline_.hasExpired()) {
            on_end_();
            return;
        }
        arm();
    });
    arm();
}

std::chrono::milliseconds RunDeadline::remaining() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.remainingTimeAsDuration());
}

std::chrono::milliseconds RunDeadline::current_step() const
{
    return timer_.isActive() ? timer_.intervalAsDuration() : std::chrono::milliseconds(0);
}

void RunDeadline::arm()
{
    // A timer may wake a little early; the deadline decides, so an early wake
    // only arms the rest.
    timer_.start(std::clamp(remaining(), std::chrono::milliseconds(0), longest_step_));
}

} // namespace watch
