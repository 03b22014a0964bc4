#pragma once

// gravelin-watch follows the adapter it receives on. An adapter that is
// deleted takes the socket's memberships with it, and one made again under
// the same name is a new adapter (a new index) that the old memberships do
// not reach: datagrams arrive at it and the watch would hear none of them.
// The follower looks at the adapter's index by name a few times a second;
// when the adapter is gone it says so, when it is back it joins every group
// again, and when joining keeps failing it says that too, so the run can end
// with a status that tells. A link that only goes down and up keeps its
// index and its memberships, and is left alone.

#include "watch/watch_report.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class MulticastGroupSignals;

namespace watch {

class LinkFollower {
public:
    // The adapter's index now, 0 when no adapter has the name.
    using Look = std::function<unsigned()>;
    // Joins every group again; empty when all are joined, else why not.
    using Rejoin = std::function<QString()>;

    // How long joining may keep failing once the adapter is back.
    static constexpr std::int64_t REJOIN_PATIENCE_MS = 10'000;
    // How often main() looks.
    static constexpr int LOOK_INTERVAL_MS = 250;

    LinkFollower(QString interface, unsigned index, Look look, Rejoin rejoin);

    // One look at `now_ms` (steady clock); returns what changed, if anything.
    std::vector<LinkEvent> check(std::int64_t now_ms);

    // The memberships are gone and not made again yet.
    bool lost() const { return state_ != State::joined; }
    // Joining again failed for longer than the patience allows.
    bool failed() const { return state_ == State::failed; }
    const std::vector<LinkEvent> &events() const { return events_; }

private:
    enum class State { joined, lost, failed };

    LinkEvent event(LinkEvent::Kind kind, std::int64_t now_ms, QString text);
    void try_rejoin(unsigned index, std::int64_t now_ms, std::vector<LinkEvent> &out);

    QString interface_;
    unsigned index_;
    Look look_;
    Rejoin rejoin_;
    State state_ = State::joined;
    std::int64_t lost_since_ms_ = 0;
    std::int64_t back_since_ms_ = 0;  // when the adapter was seen again; 0 while gone
    QString last_failure_;
    std::vector<LinkEvent> events_;
};

// Leaves and joins again each group (from each source when `sources` is not
// empty) on the worker behind `carrier`. A leave that finds the membership
// gone with its adapter closes what is left of it. Empty when every join
// succeeded, else the failures in plain words.
QString join_again(MulticastGroupSignals *carrier, const QStringList &groups, const QStringList &sources);

} // namespace watch
