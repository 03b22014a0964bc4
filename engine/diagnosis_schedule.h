#pragma once

// When to look at a group on its own: after it has been silent for a few
// seconds (nothing since it was joined, or nothing since its last datagram),
// and when its flows' loss rises. A look listens for seconds and opens a
// packet tap, so one runs at a time, a silence is looked at once (and again
// only after a while, should it last), and a loss that keeps rising is looked
// at again only after a pause. No clock of its own: the caller passes the
// times, so tests can too.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>

namespace engine {

class DiagnosisSchedule {
public:
    // Silent this long, a group is looked at.
    static constexpr std::int64_t SILENT_AFTER_MS = 5'000;
    // A silence that lasts is looked at again after this long.
    static constexpr std::int64_t SILENT_AGAIN_AFTER_MS = 60'000;
    // Loss that keeps rising is looked at again at most this often.
    static constexpr std::int64_t LOSS_AGAIN_AFTER_MS = 30'000;

    enum class Reason { silent, loss };
    struct Look {
        QString group;
        Reason reason = Reason::silent;
        std::int64_t quiet_since_ms = 0;  // for a silent group: since when it was silent
    };

    // What one joined group is doing at the time of next(): the time of its
    // last datagram, or of its join while nothing came (steady clock), and
    // the datagrams its flows lost so far.
    void observe(const QString &group, std::int64_t quiet_since_ms, std::uint64_t lost);
    // Groups not in `groups` are no longer joined: they are forgotten.
    void keep_only(const QStringList &groups);
    void clear();

    // The group to look at now, if any; it counts as being looked at until
    // done(). Nothing while another look runs.
    std::optional<Look> next(std::int64_t now_ms);
    void done(std::int64_t now_ms);
    bool looking() const { return looking_.has_value(); }

    // Whether the group is silent now (for the row that shows its finding):
    // quiet for SILENT_AFTER_MS.
    bool silent(const QString &group, std::int64_t now_ms) const;

private:
    struct Group {
        std::int64_t quiet_since_ms = 0;
        std::uint64_t lost = 0;
        std::uint64_t lost_at_look = 0;          // the loss as it stood at the last look
        std::optional<std::int64_t> looked_ms;   // when the last look started
        std::optional<std::int64_t> silence_looked;  // the quiet_since of the silence last looked at
    };
    std::map<QString, Group> groups_;
    std::optional<QString> looking_;
};

} // namespace engine
