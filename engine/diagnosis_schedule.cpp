#include "engine/diagnosis_schedule.h"

namespace engine {

void DiagnosisSchedule::observe(const QString &group, std::int64_t quiet_since_ms, std::uint64_t lost)
{
    Group &known = groups_[group];
    known.quiet_since_ms = quiet_since_ms;
    // A flow whose table row was reused starts its count afresh: the mark
    // follows it down, so only a rise from there counts.
    if (lost < known.lost_at_look)
        known.lost_at_look = lost;
    known.lost = lost;
}

void DiagnosisSchedule::keep_only(const QStringList &groups)
{
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (groups.contains(it->first))
            ++it;
        else
            it = groups_.erase(it);
    }
}

void DiagnosisSchedule::clear()
{
    groups_.clear();
    looking_.reset();
}

bool DiagnosisSchedule::silent(const QString &group, std::int64_t now_ms) const
{
    const auto it = groups_.find(group);
    return it != groups_.end() && now_ms - it->second.quiet_since_ms >= SILENT_AFTER_MS;
}

std::optional<DiagnosisSchedule::Look> DiagnosisSchedule::next(std::int64_t now_ms)
{
    if (looking_)
        return std::nullopt;
    // A silence first (nothing arrives at all), the one that began earliest;
    // then the loss that rose most.
    const QString *pick = nullptr;
    Reason reason = Reason::silent;
    std::int64_t earliest = 0;
    for (const auto &[name, group] : groups_) {
        if (now_ms - group.quiet_since_ms < SILENT_AFTER_MS)
            continue;
        const bool new_silence = group.silence_looked != group.quiet_since_ms;
        const bool lasting = group.looked_ms && now_ms - *group.looked_ms >= SILENT_AGAIN_AFTER_MS;
        if ((new_silence && (!group.looked_ms || now_ms - *group.looked_ms >= SILENT_AFTER_MS)) || lasting) {
            if (!pick || group.quiet_since_ms < earliest) {
                pick = &name;
                earliest = group.quiet_since_ms;
            }
        }
    }
    if (!pick) {
        std::uint64_t most = 0;
        for (const auto &[name, group] : groups_) {
            if (group.lost <= group.lost_at_look)
                continue;
            if (group.looked_ms && now_ms - *group.looked_ms < LOSS_AGAIN_AFTER_MS)
                continue;
            if (group.lost - group.lost_at_look > most) {
                most = group.lost - group.lost_at_look;
                pick = &name;
                reason = Reason::loss;
            }
        }
    }
    if (!pick)
        return std::nullopt;
    Group &group = groups_[*pick];
    group.looked_ms = now_ms;
    group.lost_at_look = group.lost;
    if (reason == Reason::silent)
        group.silence_looked = group.quiet_since_ms;
    looking_ = *pick;
    return Look{*pick, reason, group.quiet_since_ms};
}

void DiagnosisSchedule::done(std::int64_t now_ms)
{
    if (looking_) {
        const auto it = groups_.find(*looking_);
        // The pauses count from the end of a look, which takes seconds.
        if (it != groups_.end())
            it->second.looked_ms = now_ms;
    }
    looking_.reset();
}

} // namespace engine
