/*
 * Notices that an adapter was removed or replaced and restores the group memberships on the new
 * one. check() drives three states: joined becomes lost when the index differs, lost becomes
 * joined or failed through try_rejoin(), and failed is final. The look, the rejoining and the
 * clock come from the caller. join_again() does the actual leaving and joining through a carrier's
 * signals, and its text, empty on success, is what a Rejoin callback has to return.
 */
#include "watch/link_follower.h"

#include "workers/multicast_group_control.h"

#include <QDateTime>
#include <QLocale>
#include <optional>
#include <utility>

namespace watch {

namespace {

QString seconds_text(std::int64_t ms) { return QLocale::c().toString(double(ms) / 1000.0, 'f', 1); }

// Prefers the friendly message, then the system's error text; a result with neither reads the same
// as no result at all.
QString why_not(const std::optional<GroupResult> &result)
{
    if (result && result->friendly)
        return result->friendly->message;
    if (result && result->error && result->error->strerror)
        return *result->error->strerror;
    return QStringLiteral("no answer");
}

} // namespace

LinkFollower::LinkFollower(QString interface, unsigned index, Look look, Rejoin rejoin)
    : interface_(std::move(interface)), index_(index), look_(std::move(look)), rejoin_(std::move(rejoin))
{
}

LinkEvent LinkFollower::event(LinkEvent::Kind kind, std::int64_t now_ms, QString text)
{
    LinkEvent e;
    e.kind = kind;
    e.at_ms = now_ms;
    e.time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    e.interface = interface_;
    e.text = std::move(text);
    // lost_since_ms_ must be set before this is called for the other kinds. Lost at 5,000 and
    // regained at 12,500 gives 7.5 s; a failed event counts from the loss too, not from the
    // adapter's return.
    if (kind != LinkEvent::Kind::lost)
        e.outage_s = double(now_ms - lost_since_ms_) / 1000.0;
    events_.push_back(e);
    return e;
}

std::vector<LinkEvent> LinkFollower::check(std::int64_t now_ms)
{
    std::vector<LinkEvent> out;
    if (state_ == State::failed)
        return out;
    // Read once per check, so the decisions below all rest on the same index.
    const unsigned index = look_();
    if (state_ == State::joined) {
        if (index == index_)
            return out;  // still the adapter the memberships were made on
        // No return after this: if the new adapter is already there, the same check tries to join,
        // and the caller may get a lost and a regained event together.
        state_ = State::lost;
        lost_since_ms_ = now_ms;
        back_since_ms_ = 0;
        out.push_back(event(LinkEvent::Kind::lost, now_ms,
                            index == 0 ? QStringLiteral("%1 is gone, and the memberships with it; waiting for it to come back")
                                             .arg(interface_)
                                       : QStringLiteral("%1 was made anew (index %2, was %3); the memberships stayed "
                                                        "with the old one")
                                             .arg(interface_)
                                             .arg(index)
                                             .arg(index_)));
    }
    if (index == 0) {
        // Gone again before joining worked, so the patience starts afresh at the next return.
        back_since_ms_ = 0;
        return out;
    }
    if (back_since_ms_ == 0)
        back_since_ms_ = now_ms;
    // Runs on each check while lost, even if the index is the old one again, because the
    // memberships have to be made anew either way.
    try_rejoin(index, now_ms, out);
    return out;
}

void LinkFollower::try_rejoin(unsigned index, std::int64_t now_ms, std::vector<LinkEvent> &out)
{
    const QString why = rejoin_();
    if (why.isEmpty()) {
        state_ = State::joined;
        // This is the index seen before joining began. Should the adapter be replaced meanwhile,
        // the next check sees a different index and starts over.
        index_ = index;
        out.push_back(event(LinkEvent::Kind::regained, now_ms,
                            QStringLiteral("%1 is back; joined every group again after %2 s without the memberships")
                                .arg(interface_, seconds_text(now_ms - lost_since_ms_))));
        return;
    }
    // The adapter may come back before its address does: keep trying for a while.
    last_failure_ = why;
    // Seen again at 20,000, a failure at 29,750 is still waited out, while one at 30,000 ends the
    // attempts.
    if (now_ms - back_since_ms_ < REJOIN_PATIENCE_MS)
        return;
    state_ = State::failed;
    out.push_back(event(LinkEvent::Kind::failed, now_ms,
                        QStringLiteral("%1 is back but the groups cannot be joined again (tried for %2 s): %3")
                            .arg(interface_, seconds_text(now_ms - back_since_ms_), why)));
}

QString join_again(MulticastGroupSignals *carrier, const QStringList &groups, const QStringList &sources)
{
    std::optional<GroupResult> answer;
    // A direct connection runs the lambda inside the emission, so `answer` can be read right after
    // `emit`; a queued one would deliver it too late.
    const QMetaObject::Connection connection = QObject::connect(
        carrier, &MulticastGroupSignals::result, carrier, [&answer](const GroupResult &result) { answer = result; },
        Qt::DirectConnection);
    // Without sources a single nullopt stands for any sender, so the inner loop still runs once
    // per group. Two groups with two sources make four joins.
    const QList<std::optional<QString>> senders =
        sources.isEmpty() ? QList<std::optional<QString>>{std::nullopt}
                          : QList<std::optional<QString>>(sources.begin(), sources.end());
    QStringList failures;
    for (const QString &group : groups) {
        for (const std::optional<QString> &sender : senders) {
            // What is left of the old membership goes first; its answer does
            // not matter (there may be nothing left to leave).
            if (sender)
                emit carrier->leave_source(group, *sender);
            else
                emit carrier->leave(group);
            // Drops the answer to the leave, which would otherwise pass for the join's if the join
            // gave none.
            answer.reset();
            if (sender)
                emit carrier->join_source(group, *sender);
            else
                emit carrier->join(group);
            // A failure does not stop the loop: the remaining groups are still tried, and the text
            // names each one that failed.
            if (!answer || !answer->join) {
                const QString what = sender ? QStringLiteral("%1 from %2").arg(group, *sender) : group;
                failures << QStringLiteral("%1: %2").arg(what, why_not(answer));
            }
        }
    }
    // The lambda refers to a local variable, so it must be cut off before this function returns;
    // the carrier lives on and may emit further results.
    QObject::disconnect(connection);
    return failures.join(QLatin1String("; "));
}

} // namespace watch
