#pragma once

// Pieces shared by the window tests that run the whole window inside the
// test's own namespaces: the test process lives in namespace a (lo and veth
// gva0 10.77.0.1), so the window's workers list, bind and join there, and
// the senders talk from namespace b.

#include "app/joins_tree.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"
#include "engine/traffic_snapshot.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "netns_fixture.h"
#include "platform/joins_listing.h"
#include "window_support.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardItemModel>
#include <QThread>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <memory>
#include <optional>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace window_netns {

inline const QString GROUP = QStringLiteral("239.254.12.16");
inline const QString JOINED_STYLE = QStringLiteral("background-color: #2e7d32; color: white;");
// gva0's entry in the window's adapter selector.
inline const QString VETH_ENTRY = QStringLiteral("gva0 -- ['10.77.0.1']");

// The kernel adds a link-local IPv6 address to a veth once its link is up and
// finishes duplicate address detection about a second later. Either would be
// a new adapter list in the middle of a test, which stops the window's socket;
// so a test waits here before it builds its window. Runs inside namespace a.
// Empty on success.
inline QString wait_for_settled_addresses(const NetnsPair &pair)
{
    QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/%1/disable_ipv6").arg(NetnsPair::VETH_A));
    if (!disabled.open(QIODevice::ReadOnly) || disabled.readAll().trimmed() != "0")
        return {};  // no IPv6 on the veth: nothing will come
    QDeadlineTimer deadline(10000);
    QString out;
    while (!deadline.hasExpired()) {
        out.clear();
        pair.ip(pair.name_a(), {"-6", "addr", "show", "dev", NetnsPair::VETH_A}, &out);
        if (out.contains(QLatin1String("fe80")) && !out.contains(QLatin1String("tentative")))
            return {};
        QThread::msleep(100);
    }
    return QStringLiteral("gva0's IPv6 addresses did not settle: ") + out;
}

// Makes the calling thread, the test's main thread, enter namespace a and
// waits for its adapters to settle. Runs before any window or pool thread
// exists: the pool's threads are started from this thread later and inherit
// its namespace. Empty on success.
inline QString enter_namespace_a(const NetnsPair &pair)
{
    if (!pair.ok())
        return pair.error();
    if (!pair.enter_a())
        return QStringLiteral("cannot enter namespace ") + pair.name_a();
    return wait_for_settled_addresses(pair);
}

// The position of the entry with this text in the interface selector, -1 if none.
inline int interface_entry(const GravelinWindow &window, const QString &text)
{
    return window.interface_cmb->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

// What a user does before a Join: choose gva0, Start on port, and type the
// group into the join box. Empty on success, else what went wrong.
inline QString start_on_veth(GravelinWindow &window, int port)
{
    const int veth = interface_entry(window, VETH_ENTRY);
    if (veth < 0)
        return QStringLiteral("no entry %1 in the adapter selector").arg(VETH_ENTRY);
    window.interface_cmb->setCurrentIndex(veth);
    window.port_cmb->setEditText(QString::number(port));
    window.start_stop_btn->click();
    if (!window.socket_worker().is_open())
        return QStringLiteral("Start on gva0 port %1 did not open the socket").arg(port);
    window.join_cmb->setEditText(GROUP);
    return {};
}

inline std::vector<std::string> payloads(const std::string &tag, int count, std::size_t size)
{
    std::vector<std::string> out;
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        std::string p = tag + ':' + std::to_string(i) + ':';
        p.resize(size, char('a' + i % 26));
        out.push_back(p);
    }
    return out;
}

// Every flow the window's model has taken from the open socket's snapshots,
// shown by a tick yet or not, in first-heard order. Flow ids count up from 0
// per socket and these tests make a handful of flows, so the first ids hold
// them all.
inline std::vector<FlowSnapshot> known_flows(const GravelinWindow &window)
{
    constexpr std::uint64_t LOOKED_AT = 256;
    std::vector<FlowSnapshot> flows;
    for (std::uint64_t id = 0; id < LOOKED_AT; ++id) {
        if (const std::optional<FlowSnapshot> flow = window.traffic_table().model()->flow(id))
            flows.push_back(*flow);
    }
    return flows;
}

// The flow from sender to destination (a group, or the adapter's address for
// unicast), if the model knows it.
inline std::optional<FlowSnapshot> known_flow(const GravelinWindow &window, const QString &sender,
                                              const QString &destination)
{
    for (const FlowSnapshot &flow : known_flows(window)) {
        if (flow.sender_address == sender && flow.destination == destination)
            return flow;
    }
    return std::nullopt;
}

// The bytes counted from sender over all its flows.
inline std::uint64_t sender_bytes(const GravelinWindow &window, const QString &sender)
{
    std::uint64_t bytes = 0;
    for (const FlowSnapshot &flow : known_flows(window)) {
        if (flow.sender_address == sender)
            bytes += flow.bytes;
    }
    return bytes;
}

// The latest datagram of the flow from sender to destination, as the socket
// worker keeps it for the hex viewer; empty when there is no such flow.
inline QByteArray last_payload(const GravelinWindow &window, const QString &sender, const QString &destination)
{
    const std::optional<FlowSnapshot> flow = known_flow(window, sender, destination);
    if (!flow)
        return {};
    const std::optional<LastDatagram> datagram = window.socket_worker().last_datagram(flow->id);
    return datagram ? datagram->payload : QByteArray();
}

// The text of one cell of the traffic table.
inline QString traffic_cell(const GravelinWindow &window, int row, TrafficModel::Column column)
{
    const TrafficModel *model = window.traffic_table().model();
    return model->index(row, column).data().toString();
}

// True when nothing holds address:port, i.e. a socket bound there without
// SO_REUSEADDR gets it: proof from the kernel that the window's socket is closed.
inline bool port_free(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &local.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ::close(fd);
    return bound;
}

// The references the kernel's own listing shows for group under interface key,
// empty when the group is not listed there.
inline QString kernel_references(const QString &key, const QString &group)
{
    const auto listing = platform::read_joins_listing();
    if (!std::holds_alternative<std::string>(listing))
        return QStringLiteral("(listing failed)");
    for (const InterfaceBlock &block : parse_interfaces(QString::fromStdString(std::get<std::string>(listing)))) {
        if (block.key != key)
            continue;
        for (const QStringList &row : block.rows) {
            if (row.value(3) == group)
                return row.value(1);
        }
    }
    return {};
}

// One interface node of the joins tree as it stood at one moment.
struct JoinsNode {
    QString key;
    QString label;
    bool expanded = false;
    QList<QStringList> rows;       // four texts per row
    QList<QStringList> colours;    // FADE_COLOR_ROLE of the four cells per row
    QList<QList<double>> fades;    // FADE_ROLE of the four cells per row (-1: absent)

    int row_of(const QString &address) const
    {
        for (int r = 0; r < rows.size(); ++r) {
            if (rows[r].value(3) == address)
                return r;
        }
        return -1;
    }
};

struct JoinsSnapshot {
    QList<JoinsNode> nodes;
    std::size_t animations = 0;

    const JoinsNode *node(const QString &key) const
    {
        for (const JoinsNode &n : nodes) {
            if (n.key == key)
                return &n;
        }
        return nullptr;
    }
    // The row of address under key, empty when absent.
    QStringList row(const QString &key, const QString &address) const
    {
        const JoinsNode *n = node(key);
        const int r = n ? n->row_of(address) : -1;
        return r < 0 ? QStringList{} : n->rows[r];
    }
};

inline JoinsSnapshot joins_snapshot(const GravelinWindow &window)
{
    JoinsSnapshot snapshot;
    snapshot.animations = window.joins_panel().running_fades();
    for (int i = 0; i < window.joins_panel().model()->rowCount(); ++i) {
        QStandardItem *item = window.joins_panel().model()->item(i, 0);
        JoinsNode node;
        node.key = item->data(INTERFACE_KEY_ROLE).toString();
        node.label = item->text();
        node.expanded = window.current_joins_tree->isExpanded(item->index());
        for (int r = 0; r < item->rowCount(); ++r) {
            QStringList texts, colours;
            QList<double> fades;
            for (int c = 0; c < 4; ++c) {
                QStandardItem *cell = item->child(r, c);
                texts.append(cell->text());
                colours.append(cell->data(FADE_COLOR_ROLE).toString());
                const QVariant fade = cell->data(FADE_ROLE);
                fades.append(fade.isValid() ? fade.toDouble() : -1.0);
            }
            node.rows.append(texts);
            node.colours.append(colours);
            node.fades.append(fades);
        }
        snapshot.nodes.append(node);
    }
    return snapshot;
}

// Takes a snapshot of the joins tree right after each rebuild the window makes
// from a delivered listing: its own queued slot is connected after the
// window's, so for every listing it runs right behind the window's handler.
class JoinsRecorder {
public:
    explicit JoinsRecorder(GravelinWindow &window)
    {
        connection_ = QObject::connect(
            window.joins_monitor().signals_carrier(), &JoinsSignals::joins, &window,
            [this, &window](const QByteArray &) { snapshots.append(joins_snapshot(window)); }, Qt::QueuedConnection);
    }
    ~JoinsRecorder() { QObject::disconnect(connection_); }
    JoinsRecorder(const JoinsRecorder &) = delete;
    JoinsRecorder &operator=(const JoinsRecorder &) = delete;

    // The first snapshot from `from` on whose row of address under key
    // satisfies `wanted`; -1 when none did within timeout_ms.
    template <typename Wanted>
    int wait_for(int from, const QString &key, const QString &address, Wanted wanted, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        for (;;) {
            for (int i = from; i < snapshots.size(); ++i) {
                if (wanted(snapshots[i].row(key, address)))
                    return i;
            }
            if (deadline.hasExpired())
                return -1;
            QTest::qWait(20);
        }
    }

    QList<JoinsSnapshot> snapshots;

private:
    QMetaObject::Connection connection_;
};

} // namespace window_netns

// For a test case's initTestCase: makes the namespaces into `pair` (a
// std::unique_ptr<NetnsPair>) and moves the test's main thread into namespace
// a; skips or fails the test case as GRAVELIN_REQUIRE_NETNS does. A macro,
// because a skip or failure must return from the calling slot.
#define GRAVELIN_ENTER_NAMESPACE_A(pair)                                      \
    do {                                                                      \
        GRAVELIN_REQUIRE_NETNS();                                             \
        (pair) = std::make_unique<NetnsPair>();                               \
        const QString enter_error_ = window_netns::enter_namespace_a(*(pair)); \
        QVERIFY2(enter_error_.isEmpty(), qPrintable(enter_error_));           \
    } while (0)
