// The whole road through the real window on a real network: choose the veth
// adapter, Start, Join, receive datagrams from the other namespace, the two
// known error boxes, Leave, Stop, and an adapter change while started.
//
// The test process lives in namespace a, so the window's workers see lo and
// gva0 10.77.0.1; the senders talk from namespace b (10.77.0.2 on gvb0).

#include "settings/settings_stream.h"
#include "window_netns_support.h"

#include <QScopeGuard>
#include <QStatusBar>
#include <QtTest/QtTest>

using namespace window_netns;

namespace {

constexpr int ROAD_PORT = 47111;
constexpr int CHANGE_PORT = 47112;

std::optional<Preferences> stored_preferences(const TempAppData &app_data)
{
    QFile file(app_data.settings_path());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return read_settings_stream(file.readAll());
}

} // namespace

class NetnsWindowRoad : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

private slots:
    void initTestCase()
    {
        GRAVELIN_ENTER_NAMESPACE_A(pair_);
    }
    void cleanupTestCase() { pair_.reset(); }

    void join_receive_leave_stop()
    {
        TempAppData app_data;
        auto window = make_window();
        JoinsRecorder joins(*window);
        const QString key = veth_key();

        // The adapter list is namespace a's: loopback and the veth.
        const int veth = interface_entry(*window, VETH_ENTRY);
        QVERIFY2(veth >= 0, qPrintable(QStringLiteral("no entry %1").arg(VETH_ENTRY)));
        QVERIFY(interface_entry(*window, QStringLiteral("lo -- ['127.0.0.1']")) >= 0);
        QCOMPARE(window->interface_cmb->count(), 2);
        QCOMPARE(window->interfaces()[veth].interface_index, ::if_nametoindex(NetnsPair::VETH_A));
        window->interface_cmb->setCurrentIndex(veth);

        // Start on a new port: it enters the history and the file.
        LogCapture log;
        window->port_cmb->setEditText(QString::number(ROAD_PORT));
        window->start_stop_btn->click();
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Stop"));
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:Starting on 10.77.0.1")));
        QVERIFY(window->socket_worker().is_open());
        QCOMPARE(window->socket_worker().bound_port(), ROAD_PORT);
        QVERIFY(window->join_btn->isEnabled() && window->leave_btn->isEnabled());
        QVERIFY(!window->interface_cmb->isEnabled() && !window->port_cmb->isEnabled());
        // The probe that later proves the socket closed does see an open one.
        QVERIFY(!port_free("10.77.0.1", ROAD_PORT));

        // Join: the kernel holds the membership, the selector turns green, the
        // history is in the file, and the tree shows the group under gva0.
        window->join_cmb->setEditText(GROUP);
        const int before_join = joins.snapshots.size();
        window->join_btn->click();
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In group result {'join': '239.254.12.16'}")));
        QCOMPARE(kernel_references(key, GROUP), QStringLiteral("1"));
        QVERIFY(window->socket_controls().is_joined(GROUP));
        QCOMPARE(window->join_cmb->styleSheet(), JOINED_STYLE);
        const std::optional<Preferences> stored = stored_preferences(app_data);
        QVERIFY(stored);
        QCOMPARE(stored->join, QStringList{GROUP});
        QCOMPARE(stored->port, (QList<qint64>{50019, ROAD_PORT}));
        const int shown = joins.wait_for(
            before_join, key, GROUP, [](const QStringList &row) { return !row.isEmpty(); }, 5000);
        QVERIFY2(shown >= 0, "the joined group never showed up in the joins tree");
        const JoinsNode *node = joins.snapshots[shown].node(key);
        QCOMPARE(node->label, VETH_ENTRY);
        QCOMPARE(joins.snapshots[shown].row(key, GROUP), (QStringList{"0", "1", node->rows[node->row_of(GROUP)][2], GROUP}));

        // Datagrams from namespace b reach the counting, and the running
        // one-second tick shows the sender.
        const std::vector<std::string> data = payloads("road", 10, 100);
        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, GROUP.toStdString(), ROAD_PORT, data, 500),
                 data.size());
        const QString sender = QString::fromLatin1(NetnsPair::ADDRESS_B);
        QTRY_COMPARE_WITH_TIMEOUT(sender_bytes(*window, sender), std::uint64_t(1000), 5000);
        QCOMPARE(last_payload(*window, sender, GROUP), QByteArray::fromStdString(data.back()));
        // Until the tick after the datagrams, the row may still be the group's
        // "nothing received"; then it is the sender's.
        QTRY_COMPARE_WITH_TIMEOUT(traffic_cell(*window, 0, TrafficModel::Total), QStringLiteral("1000 B"), 3000);
        QCOMPARE(window->traffic_table().model()->rowCount(), 1);
        QCOMPARE(traffic_cell(*window, 0, TrafficModel::Address), sender);
        QCOMPARE(traffic_cell(*window, 0, TrafficModel::Group), GROUP);

        // A second join: the "Already Joined" box; the group stays joined.
        {
            ModalAnswerer answerer(QMessageBox::Ignore);
            window->join_btn->click();
            QCOMPARE(answerer.seen().size(), 1);
            QCOMPARE(answerer.seen()[0].title, QStringLiteral("Already Joined"));
            QCOMPARE(answerer.seen()[0].text, QStringLiteral("You're already joined to 239.254.12.16 on this interface."));
            QCOMPARE(answerer.seen()[0].icon, QMessageBox::Critical);
            QCOMPARE(answerer.seen()[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ignore});
        }
        QVERIFY(window->socket_controls().is_joined(GROUP));
        QCOMPARE(window->join_cmb->styleSheet(), JOINED_STYLE);
        QCOMPARE(kernel_references(key, GROUP), QStringLiteral("1"));

        // Leave: the kernel drops the membership, the colour goes.
        window->leave_btn->click();
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In group result {'leave': '239.254.12.16'}")));
        QCOMPARE(kernel_references(key, GROUP), QString());
        QVERIFY(!window->socket_controls().is_joined(GROUP));
        QCOMPARE(window->join_cmb->styleSheet(), QString());

        // Nothing sent to the group arrives any more. A unicast datagram to the
        // socket's own address, sent behind them on the same path, marks the end.
        // The marker is a flow of its own (to the adapter's address).
        const std::uint64_t total = sender_bytes(*window, sender);
        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, GROUP.toStdString(), ROAD_PORT,
                               payloads("late", 5, 100), 200),
                 std::size_t(5));
        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, NetnsPair::ADDRESS_A, ROAD_PORT,
                               {std::string("marker!")}),
                 std::size_t(1));
        const QString adapter_address = QString::fromLatin1(NetnsPair::ADDRESS_A);
        QTRY_COMPARE_WITH_TIMEOUT(last_payload(*window, sender, adapter_address), QByteArray("marker!"), 5000);
        QCOMPARE(sender_bytes(*window, sender), total + 7);
        const std::optional<FlowSnapshot> to_group = known_flow(*window, sender, GROUP);
        const std::optional<FlowSnapshot> to_adapter = known_flow(*window, sender, adapter_address);
        QVERIFY(to_group && to_adapter);
        QCOMPARE(to_group->bytes, total);
        QCOMPARE(to_adapter->bytes, std::uint64_t(7));

        // A second leave: the "Not Joined" box; still not joined.
        {
            ModalAnswerer answerer(QMessageBox::Ignore);
            window->leave_btn->click();
            QCOMPARE(answerer.seen().size(), 1);
            QCOMPARE(answerer.seen()[0].title, QStringLiteral("Not Joined"));
            QCOMPARE(answerer.seen()[0].text,
                     QStringLiteral("You're not currently joined to 239.254.12.16 on this interface."));
            QCOMPARE(answerer.seen()[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ignore});
        }
        QVERIFY(!window->socket_controls().is_joined(GROUP));
        QCOMPARE(window->join_cmb->styleSheet(), QString());

        // Join again, then Stop: the set is emptied, the colour goes, and the
        // kernel shows both the port and the membership released.
        window->join_btn->click();
        QCOMPARE(window->join_cmb->styleSheet(), JOINED_STYLE);
        QCOMPARE(kernel_references(key, GROUP), QStringLiteral("1"));
        window->start_stop_btn->click();
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Start"));
        QVERIFY((window->socket_controls().joined_count() == 0));
        QCOMPARE(window->join_cmb->styleSheet(), QString());
        QVERIFY(!window->socket_worker().is_open());
        QVERIFY(port_free("10.77.0.1", ROAD_PORT));
        QCOMPARE(kernel_references(key, GROUP), QString());
        QCOMPARE(window->traffic_table().model()->rowCount(), 0);
        QVERIFY(known_flows(*window).empty());
        QVERIFY(!window->join_btn->isEnabled() && !window->leave_btn->isEnabled());
        QCOMPARE(window->interface_cmb->currentIndex(), veth);
    }

    // Runs last: it changes namespace a's adapters.
    void adapter_change_stops_only_when_the_bound_address_goes()
    {
        TempAppData app_data;
        const auto restore_addresses = qScopeGuard([this] {
            pair_->ip(pair_->name_a(), {"addr", "replace", "10.77.0.1/24", "dev", NetnsPair::VETH_A});
            pair_->ip(pair_->name_a(), {"addr", "del", "10.77.1.1/24", "dev", NetnsPair::VETH_A});
        });
        auto window = make_window();
        JoinsRecorder joins(*window);
        const QString error = start_on_veth(*window, CHANGE_PORT);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        window->join_btn->click();
        QCOMPARE(window->join_cmb->styleSheet(), JOINED_STYLE);
        const QString listening = QStringLiteral("Listening on 10.77.0.1 port %1").arg(CHANGE_PORT);
        QCOMPARE(window->statusBar()->currentMessage(), listening);

        // A second address on the same adapter: the socket, its membership in
        // the kernel and the selection all stay (the monitor looks every 5 s).
        LogCapture log;
        QVERIFY(pair_->ip(pair_->name_a(), {"addr", "add", "10.77.1.1/24", "dev", NetnsPair::VETH_A}));
        const QString two_addresses = QStringLiteral("gva0 -- ['10.77.0.1', '10.77.1.1']");
        QTRY_VERIFY_WITH_TIMEOUT(interface_entry(*window, two_addresses) >= 0, 12000);
        QCOMPARE(window->interface_cmb->currentIndex(), interface_entry(*window, two_addresses));
        QVERIFY(window->socket_worker().is_open());
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Stop"));
        QVERIFY(window->socket_controls().is_joined(GROUP));
        QCOMPARE(kernel_references(veth_key(), GROUP), QStringLiteral("1"));
        QVERIFY(!log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In on start stop")));
        QCOMPARE(window->statusBar()->currentMessage(), listening);

        // The bound address goes: the socket stops, and the window says why
        // in words that stay until the user acts.
        QVERIFY(pair_->ip(pair_->name_a(), {"addr", "del", "10.77.0.1/24", "dev", NetnsPair::VETH_A}));
        const QString one_address = QStringLiteral("gva0 -- ['10.77.1.1']");
        QTRY_VERIFY_WITH_TIMEOUT(interface_entry(*window, one_address) >= 0, 12000);
        const QString reason =
            QStringLiteral("Stopped: the adapter gva0 no longer has the address 10.77.0.1. Press Start to listen again.");
        QCOMPARE(window->statusBar()->currentMessage(), reason);
        QVERIFY(log.lines().contains(QStringLiteral("WARNING:Gravelin:") + reason));
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Start"));
        QVERIFY(!window->socket_worker().is_open());
        QVERIFY(port_free("10.77.1.1", CHANGE_PORT));
        QCOMPARE(kernel_references(veth_key(), GROUP), QString());
        QCOMPARE(window->socket_controls().joined_count(), 0);
        QCOMPARE(window->join_cmb->styleSheet(), QString());
        QVERIFY(window->interface_cmb->isEnabled() && window->port_cmb->isEnabled());
        QVERIFY(!window->join_btn->isEnabled() && !window->leave_btn->isEnabled());
        // The selection is still the same adapter, so the next Start binds there.
        QCOMPARE(window->interface_cmb->currentIndex(), interface_entry(*window, one_address));

        // The joins tree's label follows the new list through the forced refresh.
        QTRY_VERIFY_WITH_TIMEOUT(joins_snapshot(*window).node(veth_key()) &&
                                     joins_snapshot(*window).node(veth_key())->label == one_address,
                                 5000);

        log.clear();
        window->start_stop_btn->click();
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:Starting on 10.77.1.1")));
        QVERIFY(window->socket_worker().is_open());
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Listening on 10.77.1.1 port %1").arg(CHANGE_PORT));
        window->start_stop_btn->click();
    }
};

QTEST_MAIN(NetnsWindowRoad)
#include "netns_window_road.moc"
