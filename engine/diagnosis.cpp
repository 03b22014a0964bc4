/*
 * Turns the facts gathered about one multicast group, port and adapter into a verdict with
 * reasons. diagnose builds a Judge over the request and facts, runs its checks from the adapter up
 * to the socket, and collects a DiagnosisCheck from each. A check that finds a cause also records
 * a short phrase under a cause id, and diagnose picks the first recorded id in CAUSE_ORDER as the
 * overall cause. The order of calls matters in one place: the firewall check is told whether the
 * reverse-path check has already found a cause. The remaining functions render a finished
 * Diagnosis as text, JSON or an exit status.
 */
#include "engine/diagnosis.h"

#include "engine/diagnosis_firewall.h"

#include <QJsonArray>
#include <algorithm>
#include <cerrno>

namespace engine {
namespace {

using platform::DiagnosisFacts;
using platform::DiagnosisRequest;

// Which cause names the diagnosis when more than one check finds one: the
// nearest to the wire first, since what lies beyond it was never reached.
const QStringList CAUSE_ORDER = {
    "no_adapter", "adapter_down", "no_carrier", "no_address", "port_held", "join_refused", "other_adapter",
    "not_on_wire", "reverse_path_filter", "firewall", "receive_buffer",
};

// Joins the items with commas for findings and evidence. An empty list becomes "none", so a
// sentence built around it still reads: no IPv4 addresses gives "ipv4=none" and not a bare
// "ipv4=".
QString list_text(const std::vector<std::string> &items)
{
    QStringList texts;
    for (const std::string &item : items)
        texts << QString::fromStdString(item);
    return texts.isEmpty() ? QStringLiteral("none") : texts.join(QLatin1String(", "));
}

// Holds what the checks of a single diagnosis share. It keeps references to the request and facts,
// so both must outlive it, and it gathers state in phrases as the checks run, so each diagnosis
// needs a fresh one.
struct Judge {
    Judge(const DiagnosisRequest &r, const DiagnosisFacts &f) : request(r), facts(f) {}
    // The two references must stay declared ahead of the fields below. Members are initialised in
    // declaration order, and adapter, group, arrived and on_adapter read through them in their
    // initialisers.
    const DiagnosisRequest &request;
    const DiagnosisFacts &facts;
    QString adapter = QString::fromStdString(request.adapter);
    QString group = QString::fromStdString(request.group);
    // Datagrams the listening socket itself received. Later checks lean on it as proof: above
    // zero, neither filter nor firewall stopped the whole group, so those checks name a cause only
    // while it is zero.
    std::uint64_t arrived = facts.listen.datagrams;
    // False both when the tap ran and saw nothing here and when it did not run at all. A false
    // value therefore does not prove that the group is absent from the adapter.
    bool on_adapter = facts.tap.ran && facts.tap.on_adapter > 0;
    QMap<QString, QString> phrases;  // cause id -> short phrase

    // Sets only the id and title. The verdict keeps the default of DiagnosisCheck unless a check
    // assigns one, and several early returns below rely on that when they have a finding but no
    // judgement.
    DiagnosisCheck make(const char *id, const char *title)
    {
        DiagnosisCheck check;
        check.id = QLatin1String(id);
        check.title = QLatin1String(title);
        return check;
    }

    // Marks the check and records its phrase together, so that the check's own verdict and the
    // overall one agree. The id must also be in CAUSE_ORDER: diagnose looks phrases up by walking
    // that list, so an id absent from it would show in the check yet never become the diagnosis.
    void cause(DiagnosisCheck &check, const QString &id, const QString &phrase)
    {
        check.verdict = Verdict::cause;
        phrases.insert(id, phrase);
    }

    // Tests the conditions from the most basic upwards and stops at the first that fails, so at
    // most one adapter cause is recorded. An adapter that is down and also lacks an address is
    // reported as down, since an address alone would not make it receive.
    DiagnosisCheck adapter_check()
    {
        DiagnosisCheck check = make("adapter", "The adapter");
        const platform::AdapterFacts &a = facts.adapter;
        check.evidence << qMakePair(QStringLiteral("exists"), QVariant(a.exists));
        // Without an adapter the index, state and addresses describe nothing, so they are left out
        // of the evidence.
        if (!a.exists) {
            check.finding = QStringLiteral("This host has no adapter named %1.").arg(adapter);
            check.what_to_do = QStringLiteral("Pick one of the adapters the system lists (ip link; on Windows, ipconfig).");
            cause(check, "no_adapter", QStringLiteral("no adapter %1").arg(adapter));
            return check;
        }
        check.evidence << qMakePair(QStringLiteral("index"), QVariant(a.index))
                       << qMakePair(QStringLiteral("state"), QVariant(QString::fromStdString(a.operational_state)))
                       << qMakePair(QStringLiteral("ipv4"), QVariant(list_text(a.ipv4)));
        // The carrier is optional: when it could not be read it is left out of the evidence, and
        // the test below does not take it for a lost link. Only a carrier known to be false leads
        // to "no_carrier".
        if (a.carrier)
            check.evidence << qMakePair(QStringLiteral("carrier"), QVariant(*a.carrier));
        if (!a.up) {
            check.finding = QStringLiteral("%1 is down: nothing is received on it.").arg(adapter);
            check.what_to_do = QStringLiteral("Bring it up (ip link set %1 up; on Windows, enable the adapter).").arg(adapter);
            cause(check, "adapter_down", QStringLiteral("adapter %1 is down").arg(adapter));
        } else if (a.carrier && !*a.carrier) {
            check.finding = QStringLiteral("%1 is up but has no carrier: no link to a switch or peer.").arg(adapter);
            check.what_to_do = QStringLiteral("Check the cable, the switch port or the virtual link.");
            cause(check, "no_carrier", QStringLiteral("%1 has no carrier").arg(adapter));
        } else if (a.ipv4.empty()) {
            check.finding = QStringLiteral("%1 has no IPv4 address, so IGMP reports and joins have no source.").arg(adapter);
            check.what_to_do = QStringLiteral("Give it an address (DHCP or a static one).");
            cause(check, "no_address", QStringLiteral("%1 has no IPv4 address").arg(adapter));
        } else {
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("%1 is up with a link and an IPv4 address.").arg(adapter);
        }
        return check;
    }

    // Judges the port and the receive buffers in order: a failed bind first, then drops on our own
    // socket, then drops on another program's socket for the same port. Our own drops win over
    // another's, because both use the id "receive_buffer" and one check gives one finding.
    DiagnosisCheck socket_check()
    {
        DiagnosisCheck check = make("socket", "The socket");
        const platform::ListenFacts &l = facts.listen;
        QStringList others;
        // Another receiver of the port (the window, a player) whose buffer overflowed while listening.
        QString overflowing;
        std::uint64_t overflowed = 0;
        // Lists the other holders of the port and keeps the one whose drop count rose most while
        // listening. Rises of 5, 12 and 3 leave overflowed at 12 with the second holder's name,
        // and a tie keeps the earlier one. Our own socket is skipped because its drops are judged
        // separately from the listen facts.
        for (const platform::PortHolder &holder : facts.port_holders) {
            if (holder.ours)
                continue;
            const QString name = QStringLiteral("%1 (pid %2) on %3:%4")
                                     .arg(holder.program.empty() ? QStringLiteral("unknown program") : QString::fromStdString(holder.program))
                                     .arg(holder.pid)
                                     .arg(QString::fromStdString(holder.local_address))
                                     .arg(request.port);
            others << name;
            // The first comparison keeps a counter that stood still or went back from being
            // subtracted, as an unsigned difference would wrap to a huge number. Drops made before
            // listening began do not count: 900 before and 900 after is no overflow.
            if (holder.drops > holder.drops_before && holder.drops - holder.drops_before > overflowed) {
                overflowed = holder.drops - holder.drops_before;
                overflowing = name;
            }
        }
        check.evidence << qMakePair(QStringLiteral("bound"), QVariant(l.bound))
                       << qMakePair(QStringLiteral("buffer_asked"), QVariant(request.requested_buffer))
                       << qMakePair(QStringLiteral("buffer_granted"), QVariant(l.granted_buffer));
        if (facts.rmem_max)
            check.evidence << qMakePair(QStringLiteral("rmem_max"), QVariant(qint64(*facts.rmem_max)));
        check.evidence << qMakePair(QStringLiteral("drops"), QVariant(quint64(l.drops)));
        // The rise of the host-wide counter is evidence only: it covers every UDP socket, so no
        // verdict below rests on it. It is left out when either reading is absent or the second is
        // lower than the first.
        std::uint64_t host_drops = 0;
        if (facts.buffer_errors_before && facts.buffer_errors_after && *facts.buffer_errors_after >= *facts.buffer_errors_before) {
            host_drops = *facts.buffer_errors_after - *facts.buffer_errors_before;
            check.evidence << qMakePair(QStringLiteral("RcvbufErrors_rise"), QVariant(quint64(host_drops)));
        }
        if (!others.isEmpty())
            check.evidence << qMakePair(QStringLiteral("other_holders"), QVariant(others.join(QLatin1String("; "))));
        if (overflowed > 0)
            check.evidence << qMakePair(QStringLiteral("other_holder_drops_rise"), QVariant(quint64(overflowed)));
        // A grant of zero means that no size was obtained, not that the system cut it down. With
        // 4000000 bytes asked and 212992 granted, capped is true and the advice becomes to raise
        // the system's limit.
        const bool capped = l.granted_buffer > 0 && l.granted_buffer < request.requested_buffer;
        const QString raise = QStringLiteral("Raise the system's cap so the %1 bytes asked are granted: "
                                             "sysctl -w net.core.rmem_max=%1 (and in /etc/sysctl.d to keep it).")
                                  .arg(request.requested_buffer);
        if (!l.bound) {
            // The port counts as held only when the bind failed with EADDRINUSE and another holder
            // was found to name. Any other failure reports the system's own words and stays
            // undecided, as there is no program to point to.
            if (l.bind_errno == EADDRINUSE && !others.isEmpty()) {
                check.finding = QStringLiteral("Port %1 is held by another program without sharing: %2.")
                                    .arg(request.port)
                                    .arg(others.join(QLatin1String(", ")));
                check.what_to_do = QStringLiteral("Stop that program, or have it open the port with SO_REUSEADDR so both can receive.");
                cause(check, "port_held", QStringLiteral("port %1 held by %2").arg(request.port).arg(others.first().section(QLatin1Char(' '), 0, 0)));
            } else {
                check.verdict = Verdict::cannot_tell;
                check.finding = QString::fromStdString(l.bind_error) + QLatin1Char('.');
            }
        } else if (l.drops > 0) {
            check.finding = QStringLiteral("Datagrams arrive faster than they are read: the socket dropped %1 for a full "
                                           "receive buffer of %2 bytes.")
                                .arg(l.drops)
                                .arg(l.granted_buffer);
            // Raising the system's limit helps only if it cut the request short. If the full size
            // was granted, the remaining remedies are to read faster or ask for more.
            check.what_to_do = capped ? raise : QStringLiteral("Read faster, or ask for a larger buffer.");
            cause(check, "receive_buffer", QStringLiteral("arrives, but the receive buffer overflows (%1 dropped)").arg(l.drops));
        } else if (overflowed > 0) {
            check.finding = QStringLiteral("The group arrives, but %1 dropped %2 datagrams for a full receive buffer "
                                           "while listening: it reads too slowly or asked for too small a buffer.")
                                .arg(overflowing)
                                .arg(overflowed);
            check.what_to_do = QStringLiteral("Have that program read faster or ask for a larger receive buffer "
                                              "(SO_RCVBUF; the system caps it at net.core.rmem_max, %1 here).")
                                   .arg(facts.rmem_max ? QString::number(*facts.rmem_max) : QStringLiteral("unknown"));
            cause(check, "receive_buffer", QStringLiteral("arrives, but %1's receive buffer overflows (%2 dropped)")
                                               .arg(overflowing.section(QLatin1Char(' '), 0, 0))
                                               .arg(overflowed));
        } else {
            // A capped buffer without drops is a warning and not a cause: the verdict stays fine,
            // but the finding and the advice mention the limit.
            check.verdict = Verdict::fine;
            check.finding = capped ? QStringLiteral("Open, no drops; but only %1 of the %2 bytes asked were granted "
                                                    "(net.core.rmem_max), so a burst may overflow it.")
                                         .arg(l.granted_buffer)
                                         .arg(request.requested_buffer)
                                   : QStringLiteral("Open with the buffer asked for, no drops.");
            if (capped)
                check.what_to_do = raise;
        }
        return check;
    }

    // Follows the join from socket to kernel table. The IGMP version, the limits and the queries
    // heard go into the evidence before any early return, so they are shown even when the join was
    // refused.
    DiagnosisCheck membership_check()
    {
        DiagnosisCheck check = make("membership", "Membership");
        const platform::ListenFacts &l = facts.listen;
        const platform::MembershipFacts &m = facts.membership;
        if (m.listed)
            check.evidence << qMakePair(QStringLiteral("listed"), QVariant(*m.listed));
        if (!m.igmp_version.empty())
            check.evidence << qMakePair(QStringLiteral("igmp_version"), QVariant(QString::fromStdString(m.igmp_version)));
        if (m.force_igmp_version)
            check.evidence << qMakePair(QStringLiteral("force_igmp_version"), QVariant(qint64(*m.force_igmp_version)));
        if (facts.tap.ran) {
            check.evidence << qMakePair(QStringLiteral("queries_heard"), QVariant(quint64(facts.tap.queries)));
            if (facts.tap.queries > 0)
                check.evidence << qMakePair(QStringLiteral("querier"), QVariant(QString::fromStdString(facts.tap.querier)))
                               << qMakePair(QStringLiteral("query_version"), QVariant(facts.tap.query_version));
        }
        if (m.max_memberships)
            check.evidence << qMakePair(QStringLiteral("igmp_max_memberships"), QVariant(qint64(*m.max_memberships)));
        if (m.max_source_filter)
            check.evidence << qMakePair(QStringLiteral("igmp_max_msf"), QVariant(qint64(*m.max_source_filter)));
        // A socket that never opened could not join, so no cause is recorded here. The socket
        // check reports the failed bind, and "join refused" would mislead.
        if (!l.bound) {
            check.finding = QStringLiteral("Not tried: the socket could not be opened.");
            return check;
        }
        if (!l.joined) {
            check.finding = QString::fromStdString(l.join_error) + QLatin1Char('.');
            // Linux answers ENOBUFS both for too many sources on a group and for too many groups
            // on a socket. Whether the request named sources decides which limit is explained, and
            // each branch also needs its limit to have been read, because the text quotes it
            // through the optional.
            if (l.join_errno == ENOBUFS && !request.sources.empty() && m.max_source_filter)
                check.what_to_do = QStringLiteral("The system allows %1 sources per group and socket "
                                                  "(net.ipv4.igmp_max_msf); %2 were asked. Raise it with sysctl -w "
                                                  "net.ipv4.igmp_max_msf=N, or join fewer sources.")
                                       .arg(*m.max_source_filter)
                                       .arg(request.sources.size());
            else if (l.join_errno == ENOBUFS && m.max_memberships)
                check.what_to_do = QStringLiteral("The system allows %1 groups per socket (net.ipv4.igmp_max_memberships); "
                                                  "raise it with sysctl -w net.ipv4.igmp_max_memberships=N.")
                                       .arg(*m.max_memberships);
            else
                check.what_to_do = QStringLiteral("Check the group address and the adapter.");
            cause(check, "join_refused", QStringLiteral("join refused"));
            return check;
        }
        // A kernel table that disagrees with a successful join is reported but not made a cause,
        // so a cause found by another check can still name the diagnosis.
        if (m.listed && !*m.listed) {
            check.finding = QStringLiteral("Joined, but the kernel's table does not list %1 on %2.").arg(group, adapter);
            return check;
        }
        check.verdict = Verdict::fine;
        QString version = m.igmp_version.empty() ? QString() : QStringLiteral(" IGMP %1 in force.").arg(QString::fromStdString(m.igmp_version));
        QString querier;
        // Whether a querier was heard changes only the wording. Listening for a few seconds will
        // usually miss a query sent about every 125 s, so silence must not turn a good membership
        // into a fault. If the tap did not run, nothing is said about queriers.
        if (facts.tap.ran)
            querier = facts.tap.queries > 0
                          ? QStringLiteral(" A querier was heard (%1).").arg(QString::fromStdString(facts.tap.querier))
                          : QStringLiteral(" No querier was heard while listening (queriers ask about every 125 s, so this "
                                           "says little; without any, switches with IGMP snooping may stop forwarding).");
        check.finding = QStringLiteral("Joined; the kernel lists %1 on %2.").arg(group, adapter) + version + querier;
        return check;
    }

    // Uses the tap to tell a group that never came from one that came and was stopped further up.
    // It looks at this adapter first, then the other adapters, and blames the network only if the
    // socket received nothing either.
    DiagnosisCheck wire_check()
    {
        DiagnosisCheck check = make("wire", "On the wire at this adapter");
        const platform::TapFacts &t = facts.tap;
        // Without the tap there is no view of the wire, so the check says why and how to enable
        // it, and records no cause. Reading the zero counts as "not on the wire" would blame the
        // network for a missing privilege.
        if (!t.ran) {
            check.finding = QString::fromStdString(t.not_run_why) + QLatin1Char('.');
            check.what_to_do = QStringLiteral("Run as root, or once: sudo setcap cap_net_raw+ep $(command -v gravelin-watch)");
            return check;
        }
        check.evidence << qMakePair(QStringLiteral("on_adapter"), QVariant(quint64(t.on_adapter)));
        QStringList elsewhere;
        for (const auto &[name, count] : t.on_other_adapters)
            elsewhere << QStringLiteral("%1 (%2)").arg(QString::fromStdString(name)).arg(count);
        if (!elsewhere.isEmpty())
            check.evidence << qMakePair(QStringLiteral("on_other_adapters"), QVariant(elsewhere.join(QLatin1String(", "))));
        if (t.on_adapter > 0) {
            check.evidence << qMakePair(QStringLiteral("senders"), QVariant(list_text(t.senders)));
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("%1 datagrams to %2:%3 reached %4 from %5.")
                                .arg(t.on_adapter)
                                .arg(group)
                                .arg(request.port)
                                .arg(adapter, list_text(t.senders));
        } else if (!elsewhere.isEmpty()) {
            // Reading the first entry is valid because elsewhere is filled from this same
            // container and is not empty here. The advice and the phrase name that single adapter,
            // while the finding lists all of them with their counts.
            const QString other = QString::fromStdString(t.on_other_adapters.begin()->first);
            check.finding = QStringLiteral("Nothing reaches %1, but the group arrives on %2.").arg(adapter, elsewhere.join(QLatin1String(", ")));
            check.what_to_do = QStringLiteral("Receive on %1, or have the sender (or the routes) send it out towards %2.").arg(other, adapter);
            cause(check, "other_adapter", QStringLiteral("arrives on %1, not on %2").arg(other, adapter));
        } else if (arrived == 0) {
            // Reached when the tap ran, no adapter showed the group and the socket got nothing.
            // The listening time is divided by 1000.0 to keep the fraction, so 2500 ms reads as
            // 2.5 s.
            check.finding = QStringLiteral("Nothing to %1:%2 reached any adapter of this host in %3 s: the network does not "
                                           "deliver it here.")
                                .arg(group)
                                .arg(request.port)
                                .arg(request.listen_ms / 1000.0);
            check.what_to_do = QStringLiteral("Check that the sender sends (and its TTL reaches this far), that the switch "
                                              "forwards the group (IGMP snooping needs a querier) and that routers "
                                              "between route it (PIM).");
            cause(check, "not_on_wire", QStringLiteral("not on the wire at %1").arg(adapter));
        } else {
            // Datagrams in the socket prove that the group reached the host, so an empty tap is
            // not held against the network.
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("The tap saw nothing, but the socket received; the tap may have started late.");
        }
        return check;
    }

    // Whether the way back to a sender fails the filter in force.
    bool fails_reverse_path(long mode, const platform::RouteBack &route) const
    {
        // Strict mode wants the route back to the sender to leave through the adapter the datagram
        // came in on. If the route leads out through eth1 while the group is received on eth0,
        // this fails with mode 1 but passes with mode 2.
        if (mode == 1)
            return !route.error.empty() || route.device != request.adapter;
        // Loose mode asks only that some route back exists, whichever adapter it uses, so just a
        // failed lookup counts.
        if (mode >= 2)
            return !route.error.empty();
        return false;
    }

    // Names the filter as the cause only when several facts agree: nothing arrived, some sender's
    // route back fails the mode in force, and either the tap saw the group on the adapter or the
    // drop counter rose. A failing route alone is not enough, since the group may never have
    // reached this host.
    DiagnosisCheck reverse_path_check()
    {
        DiagnosisCheck check = make("reverse_path", "Reverse-path filter");
        // The kernel applies the larger of the "all" and the per-adapter setting, so all=1 with
        // adapter=2 gives 2, loose. A setting that could not be read counts as 0 here, and the
        // evidence omits it.
        const long mode = std::max(facts.rp_filter_all.value_or(0), facts.rp_filter_adapter.value_or(0));
        if (facts.rp_filter_all)
            check.evidence << qMakePair(QStringLiteral("rp_filter_all"), QVariant(qint64(*facts.rp_filter_all)));
        if (facts.rp_filter_adapter)
            check.evidence << qMakePair(QStringLiteral("rp_filter_adapter"), QVariant(qint64(*facts.rp_filter_adapter)));
        check.evidence << qMakePair(QStringLiteral("rp_filter_in_force"), QVariant(qint64(mode)));
        // Stays unset when a reading is missing or the counter went back, which differs from a
        // rise of 0: the finding quotes the counter only if it was measured.
        std::optional<std::uint64_t> rise;
        if (facts.rp_drops_before && facts.rp_drops_after && *facts.rp_drops_after >= *facts.rp_drops_before) {
            rise = *facts.rp_drops_after - *facts.rp_drops_before;
            check.evidence << qMakePair(QStringLiteral("IPReversePathFilter_rise"), QVariant(quint64(*rise)));
        }
        QStringList failing;
        for (const platform::RouteBack &route : facts.routes_back) {
            const QString sender = QString::fromStdString(route.sender);
            const QString way = route.error.empty() ? QStringLiteral("dev %1").arg(QString::fromStdString(route.device)) +
                                                          (route.via.empty() ? QString() : QStringLiteral(" via %1").arg(QString::fromStdString(route.via)))
                                                    : QString::fromStdString(route.error);
            check.evidence << qMakePair(QStringLiteral("route_back_to_%1").arg(sender), QVariant(way));
            if (fails_reverse_path(mode, route))
                failing << QStringLiteral("%1 (%2)").arg(sender, way);
        }
        const QString mode_name = mode == 0 ? QStringLiteral("off") : mode == 1 ? QStringLiteral("strict") : QStringLiteral("loose");
        if (mode == 0) {
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("Off on %1 (rp_filter 0).").arg(adapter);
            return check;
        }
        if (arrived > 0 && failing.isEmpty()) {
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("%1 (rp_filter %2), and the group gets through.").arg(mode_name).arg(mode);
            return check;
        }
        const QString fix = QStringLiteral("Add a route back to the sender through %1, or make the filter loose: "
                                           "sysctl -w net.ipv4.conf.%1.rp_filter=2 and net.ipv4.conf.all.rp_filter=2 "
                                           "(the kernel takes the larger of the two).")
                                .arg(adapter);
        // With mode 1, a sender routed back through eth1 and 40 datagrams seen by the tap on eth0
        // but none in the socket, this branch is taken. Without the tap, a rise of the counter
        // stands in for the sighting.
        if (arrived == 0 && !failing.isEmpty() && (on_adapter || rise.value_or(0) > 0)) {
            check.finding = QStringLiteral("The filter is %1 (rp_filter %2) and the way back to %3 does not lead out "
                                           "through %4, so the kernel drops the group%5.")
                                .arg(mode_name)
                                .arg(mode)
                                .arg(failing.join(QLatin1String(", ")), adapter,
                                     rise ? QStringLiteral(" (IPReversePathFilter rose by %1 while listening)").arg(*rise) : QString());
            check.what_to_do = fix;
            cause(check, "reverse_path_filter",
                  on_adapter ? QStringLiteral("reaches the adapter, dropped by the reverse-path filter")
                             : QStringLiteral("dropped by the reverse-path filter"));
            return check;
        }
        // Here no known route back fails, or the branch above would have been taken. The counter
        // covers the whole host, so its rise may belong to other traffic: the check offers the
        // remedy but records no cause.
        if (arrived == 0 && rise.value_or(0) > 0) {
            check.finding = QStringLiteral("The filter is %1 and IPReversePathFilter rose by %2 while listening, but "
                                           "without the senders' addresses it cannot be tied to this group.")
                                .arg(mode_name)
                                .arg(*rise);
            check.what_to_do = fix;
            return check;
        }
        check.verdict = Verdict::fine;
        check.finding = failing.isEmpty() ? QStringLiteral("%1 (rp_filter %2); the way back to every sender seen leads "
                                                           "out through %3.")
                                                .arg(mode_name)
                                                .arg(mode)
                                                .arg(adapter)
                                          : QStringLiteral("%1 (rp_filter %2); nothing was dropped for it while listening.")
                                                .arg(mode_name)
                                                .arg(mode);
        return check;
    }

    // Looks for direct proof first, a drop rule whose counter rose while listening, and then falls
    // back on elimination. reverse_path_is_cause must come from a reverse-path check that has
    // already run, otherwise drops made by that filter would be blamed on the firewall.
    DiagnosisCheck firewall_check(bool reverse_path_is_cause)
    {
        DiagnosisCheck check = make("firewall", "Firewall");
        if (facts.system == "windows")
            return windows_firewall_check(check);
        QString error;
        const QList<NftRule> before = parse_nft_ruleset(QByteArray::fromStdString(facts.firewall_before), &error);
        const QList<NftRule> after = parse_nft_ruleset(QByteArray::fromStdString(facts.firewall_after), &error);
        // Both conditions are needed: an empty listing counts as unread even when no error was
        // given, so it is not mistaken for a firewall without rules.
        const bool read = facts.firewall_error.empty() && !facts.firewall_after.empty();
        check.evidence << qMakePair(QStringLiteral("rules_read"), QVariant(read));
        if (!read)
            check.evidence << qMakePair(QStringLiteral("why_not_read"), QVariant(QString::fromStdString(facts.firewall_error)));
        // The two lists answer different questions: rising holds the drop rules that counted
        // packets while listening, and named holds the rules that mention this group or port in
        // the later listing, whether or not their counters moved.
        const QList<RuleDrops> rising = rising_drop_rules(before, after);
        const QList<NftRule> named = drop_rules_naming(after, group, request.port);
        for (const RuleDrops &drops : rising)
            check.evidence << qMakePair(QStringLiteral("%1 %2 %3 handle %4").arg(drops.rule.family, drops.rule.table, drops.rule.chain).arg(drops.rule.handle),
                                        QVariant(QStringLiteral("%1 (+%2 packets)").arg(drops.rule.text).arg(drops.packets)));
        const auto rule_name = [](const NftRule &rule) {
            return QStringLiteral("%1 %2 %3: %4").arg(rule.family, rule.table, rule.chain, rule.text);
        };
        const QString show = QStringLiteral("Read the rules with: %1").arg(QString::fromStdString(facts.firewall_command));
        // A rising counter may come from unrelated traffic, so it needs support: either the tap
        // saw the group on this adapter, or some drop rule names it. The first rising rule is the
        // one quoted.
        if (arrived == 0 && !rising.isEmpty() && (on_adapter || !named.isEmpty())) {
            check.finding = QStringLiteral("The rule \"%1\" dropped %2 packets while listening.").arg(rule_name(rising.first().rule)).arg(rising.first().packets);
            check.what_to_do = QStringLiteral("Allow UDP to %1 port %2 before that rule (nft insert rule ... accept), or remove it.").arg(group).arg(request.port);
            cause(check, "firewall", QStringLiteral("reaches the adapter, dropped by the firewall"));
            return check;
        }
        // Decides by elimination: the group is on the adapter, the socket joined but received
        // nothing, and the reverse-path filter was not blamed. The join is required because an
        // unjoined socket would also stay empty without any firewall. The phrase says "likely", as
        // no rule was seen dropping it.
        if (arrived == 0 && on_adapter && !reverse_path_is_cause && facts.listen.joined) {
            check.finding = named.isEmpty()
                                ? QStringLiteral("The group reaches the adapter and the reverse path is clean, but nothing "
                                                 "reaches the socket: the host's firewall is the likely cause.")
                                : QStringLiteral("The group reaches the adapter but not the socket; the rule \"%1\" names it.").arg(rule_name(named.first()));
            check.what_to_do = read ? QStringLiteral("Look for a rule that drops UDP to %1 port %2 (%3).").arg(group).arg(request.port).arg(QString::fromStdString(facts.firewall_command))
                                    : show;
            cause(check, "firewall", QStringLiteral("reaches the adapter, not delivered: likely the firewall"));
            return check;
        }
        // Unreadable rules do not matter if the group arrived, since it evidently got through.
        // With nothing received the check stays undecided and shows the command to read them.
        if (!read) {
            check.finding = QStringLiteral("The rules could not be read: %1.").arg(QString::fromStdString(facts.firewall_error));
            check.what_to_do = show;
            check.verdict = arrived > 0 ? Verdict::fine : Verdict::cannot_tell;
            return check;
        }
        check.verdict = Verdict::fine;
        check.finding = QStringLiteral("No rule dropped anything for it while listening (%1 rules read).").arg(after.size());
        return check;
    }

    // Judges from the active profile and the rules' settings, without comparing drop counts before
    // and after as the nft path does. It fills the check that the caller made and returns a copy
    // of it.
    DiagnosisCheck windows_firewall_check(DiagnosisCheck &check)
    {
        const std::optional<NetshProfile> profile = parse_netsh_profile(QString::fromStdString(facts.firewall_profile));
        const QList<NetshRule> rules = parse_netsh_rules(QString::fromStdString(facts.firewall_after));
        if (!profile) {
            check.finding = QStringLiteral("The firewall's state could not be read: %1.").arg(QString::fromStdString(facts.firewall_error));
            check.what_to_do = QStringLiteral("Read it with: %1").arg(QString::fromStdString(facts.firewall_command));
            check.verdict = arrived > 0 ? Verdict::fine : Verdict::cannot_tell;
            return check;
        }
        check.evidence << qMakePair(QStringLiteral("profile"), QVariant(profile->name))
                       << qMakePair(QStringLiteral("on"), QVariant(profile->on.value_or(false)))
                       << qMakePair(QStringLiteral("blocks_inbound"), QVariant(profile->blocks_inbound));
        // Keeps the enabled inbound rules that cover UDP on the requested port. A rule listed
        // without a local port is treated as "Any", so a rule for a whole program or protocol
        // still counts.
        const auto applies = [&](const NetshRule &rule) {
            return rule.enabled && rule.direction == QLatin1String("In") &&
                   (rule.protocol == QLatin1String("UDP") || rule.protocol == QLatin1String("Any")) &&
                   netsh_port_matches(rule.local_port.isEmpty() ? QStringLiteral("Any") : rule.local_port, request.port);
        };
        // Splits the applicable rules by action: "Block" goes to one list and every other action
        // to the other.
        QStringList blocking, allowing;
        for (const NetshRule &rule : rules) {
            if (!applies(rule))
                continue;
            (rule.action == QLatin1String("Block") ? blocking : allowing) << rule.name;
        }
        check.evidence << qMakePair(QStringLiteral("blocking_rules"), QVariant(blocking.join(QLatin1String(", "))))
                       << qMakePair(QStringLiteral("allowing_rules"), QVariant(allowing.join(QLatin1String(", "))));
        if (!profile->on.value_or(false) || arrived > 0) {
            check.verdict = Verdict::fine;
            check.finding = profile->on.value_or(false) ? QStringLiteral("On, and the group gets through.") : QStringLiteral("The firewall is off.");
            return check;
        }
        // Blocking rules are tested before allowing ones because Windows lets an explicit block
        // win over an allow for the same traffic. With one of each on port 5000, the block is
        // reported.
        if (!blocking.isEmpty()) {
            check.finding = QStringLiteral("The rule \"%1\" blocks UDP port %2 inbound.").arg(blocking.first()).arg(request.port);
            check.what_to_do = QStringLiteral("Disable that rule, or narrow it.");
            cause(check, "firewall", QStringLiteral("blocked by the firewall rule \"%1\"").arg(blocking.first()));
        } else if (profile->blocks_inbound && allowing.isEmpty()) {
            check.finding = QStringLiteral("The %1 blocks inbound traffic and no rule allows UDP port %2.").arg(profile->name).arg(request.port);
            check.what_to_do = QStringLiteral("Allow it: netsh advfirewall firewall add rule name=\"Gravelin %1\" dir=in action=allow protocol=UDP localport=%1").arg(request.port);
            cause(check, "firewall", QStringLiteral("no firewall rule allows port %1").arg(request.port));
        } else {
            check.verdict = Verdict::fine;
            check.finding = QStringLiteral("A rule allows UDP port %1: %2.").arg(request.port).arg(allowing.join(QLatin1String(", ")));
        }
        return check;
    }

    // Reports how much further the datagrams could travel. It never records a cause, since a
    // datagram whose TTL can be read has already reached this host.
    DiagnosisCheck ttl_check()
    {
        DiagnosisCheck check = make("ttl", "Arriving TTL");
        // Prefers what the socket received and falls back on the tap, so a TTL can still be shown
        // for a group that reaches the adapter but is dropped before the socket.
        std::optional<int> ttl = facts.listen.min_ttl ? facts.listen.min_ttl : facts.tap.min_ttl;
        if (!ttl) {
            check.finding = QStringLiteral("Nothing arrived to read a TTL from.");
            return check;
        }
        check.evidence << qMakePair(QStringLiteral("min_ttl"), QVariant(*ttl));
        if (facts.listen.max_ttl)
            check.evidence << qMakePair(QStringLiteral("max_ttl"), QVariant(*facts.listen.max_ttl));
        check.verdict = Verdict::fine;
        // A router lowers the TTL by one and discards a datagram that reaches zero. One arriving
        // with 1 is therefore fine on this link but would not pass another router, while 2 would
        // survive one more.
        check.finding = *ttl <= 1 ? QStringLiteral("Datagrams arrive with TTL %1: enough for this link, but one router more on "
                                                   "the way and they would not arrive.")
                                        .arg(*ttl)
                                  : QStringLiteral("Datagrams arrive with TTL %1 or more.").arg(*ttl);
        if (*ttl <= 1)
            check.what_to_do = QStringLiteral("If the sender is meant to reach further, raise its TTL (IP_MULTICAST_TTL).");
        return check;
    }
};

} // namespace

// These words appear in both the text and the JSON output, so changing one changes what readers of
// either see. The undecided case leaves the switch and shares the final return, which also serves
// a value outside the enumeration.
QString verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::fine:
        return QStringLiteral("fine");
    case Verdict::cause:
        return QStringLiteral("cause");
    case Verdict::cannot_tell:
        break;
    }
    return QStringLiteral("cannot tell");
}

// Gives callers the ids in order of precedence, from the same list that diagnose walks.
QStringList diagnosis_causes() { return CAUSE_ORDER; }

// Runs the checks, then settles on one verdict. Every check runs even after a cause is found, so
// the report shows them all. If the port is held and the tap sees nothing, both "port_held" and
// "not_on_wire" are recorded, and the first wins because it stands earlier in CAUSE_ORDER.
Diagnosis diagnose(const DiagnosisRequest &request, const DiagnosisFacts &facts)
{
    Judge judge(request, facts);
    Diagnosis diagnosis;
    diagnosis.group = judge.group;
    diagnosis.port = request.port;
    diagnosis.adapter = judge.adapter;
    diagnosis.datagrams = facts.listen.datagrams;
    diagnosis.checks << judge.adapter_check() << judge.socket_check() << judge.membership_check() << judge.wire_check();
    // The reverse-path settings are Linux ones, so Windows gets no such check. Elsewhere it must
    // run before the firewall check, whose argument below reads the phrase it may have left
    // behind.
    if (facts.system != "windows")
        diagnosis.checks << judge.reverse_path_check();
    diagnosis.checks << judge.firewall_check(judge.phrases.contains(QStringLiteral("reverse_path_filter")))
                     << judge.ttl_check();
    for (const std::string &note : facts.notes)
        diagnosis.notes << QString::fromStdString(note);
    for (const QString &cause : CAUSE_ORDER) {
        if (judge.phrases.contains(cause)) {
            diagnosis.verdict = Verdict::cause;
            diagnosis.cause = cause;
            diagnosis.phrase = judge.phrases.value(cause);
            return diagnosis;
        }
    }
    // Reached only when no check recorded a cause. Received datagrams then settle the verdict as
    // fine, even if a single check could not tell, such as the wire check without its tap. With
    // none received the diagnosis stays undecided.
    if (facts.listen.datagrams > 0) {
        diagnosis.verdict = Verdict::fine;
        diagnosis.phrase = QStringLiteral("arrives (%1 datagrams in %2 s)").arg(facts.listen.datagrams).arg(request.listen_ms / 1000.0);
    } else {
        diagnosis.verdict = Verdict::cannot_tell;
        diagnosis.phrase = QStringLiteral("nothing arrives; the cause was not found");
    }
    return diagnosis;
}

// Lays the diagnosis out for a terminal: the summary line, then each check with its verdict and
// finding, then the notes. Evidence and advice lines are left out when empty.
QString diagnosis_text(const Diagnosis &diagnosis)
{
    QString text = QStringLiteral("%1 port %2 on %3: %4\n")
                       .arg(diagnosis.group)
                       .arg(diagnosis.port)
                       .arg(diagnosis.adapter, diagnosis.phrase);
    for (const DiagnosisCheck &check : diagnosis.checks) {
        // All three strings go into one arg call, so a percent sign followed by a digit in a
        // finding is printed as it is and not taken for a placeholder.
        text += QStringLiteral("\n[%1] %2\n    %3\n").arg(verdict_name(check.verdict), check.title, check.finding);
        if (!check.evidence.isEmpty()) {
            // Each pair is written as name=value through the variant's own text form, so a socket
            // check starts with "bound=true, buffer_asked=...", in the order the check added them.
            QStringList items;
            for (const auto &[name, value] : check.evidence)
                items << name + QLatin1Char('=') + value.toString();
            text += QStringLiteral("    evidence: %1\n").arg(items.join(QLatin1String(", ")));
        }
        if (!check.what_to_do.isEmpty())
            text += QStringLiteral("    what to do: %1\n").arg(check.what_to_do);
    }
    for (const QString &note : diagnosis.notes)
        text += QStringLiteral("\nNote: %1\n").arg(note);
    return text;
}

// Carries the same content as the text form under fixed keys. Empty advice is kept as an empty
// string here, so every check object has the same members.
QJsonObject diagnosis_json(const Diagnosis &diagnosis)
{
    QJsonArray checks;
    for (const DiagnosisCheck &check : diagnosis.checks) {
        // Evidence becomes an object, so names must differ within a check: inserting a name twice
        // keeps only the later value. Values keep their JSON type where the variant has one, such
        // as numbers and booleans.
        QJsonObject evidence;
        for (const auto &[name, value] : check.evidence)
            evidence.insert(name, QJsonValue::fromVariant(value));
        checks.append(QJsonObject{
            {"check", check.id},
            {"title", check.title},
            {"verdict", verdict_name(check.verdict)},
            {"finding", check.finding},
            {"evidence", evidence},
            {"what_to_do", check.what_to_do},
        });
    }
    // The cause is null when no check found one, so a reader can tell that from an id. The
    // datagram count is cast because QJsonValue takes signed integers and an unsigned 64-bit one
    // would be ambiguous.
    return QJsonObject{
        {"group", diagnosis.group},
        {"port", diagnosis.port},
        {"interface", diagnosis.adapter},
        {"verdict", verdict_name(diagnosis.verdict)},
        {"cause", diagnosis.cause.isEmpty() ? QJsonValue() : QJsonValue(diagnosis.cause)},
        {"summary", diagnosis.phrase},
        {"datagrams", qint64(diagnosis.datagrams)},
        {"checks", checks},
        {"notes", QJsonArray::fromStringList(diagnosis.notes)},
    };
}

// Gives 0 when the group arrives without a known fault, 1 when a cause was found and 2 when
// undecided. A group that arrives but overflows a receive buffer therefore gives 1, not 0.
int diagnosis_exit_status(const Diagnosis &diagnosis)
{
    switch (diagnosis.verdict) {
    case Verdict::fine:
        return 0;
    case Verdict::cause:
        return 1;
    case Verdict::cannot_tell:
        break;
    }
    return 2;
}

} // namespace engine
