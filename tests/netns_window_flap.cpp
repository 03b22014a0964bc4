// An adapter's link goes down and comes back while the window listens on it:
// the socket, its membership in the kernel and the figures stay, the status
// bar names the adapter by its current name, and the datagrams sent after the
// link is back arrive without a new Join. Also: the selector starts on the
// veth, not on loopback.
//
// The test process lives in namespace a (lo and gva0 10.77.0.1); the sender
// talks from namespace b. Also: Start names another program that has the
// port open, since it loses its unicast to the window while it listens.

#include "window_netns_support.h"

#include <QSignalSpy>
#include <csignal>
#include <sys/wait.h>
#include <QStatusBar>
#include <QtTest/QtTest>

using namespace window_netns;

namespace {

constexpr int FLAP_PORT = 47131;
const QString RENAMED = QStringLiteral("gvflap0");

} // namespace

class NetnsWindowFlap : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

private slots:
    void initTestCase()
    {
        GRAVELIN_ENTER_NAMESPACE_A(pair_);
    }
    void cleanupTestCase() { pair_.reset(); }

    void the_selector_starts_on_a_real_adapter()
    {
        TempAppData app_data;
        auto window = make_window();
        QCOMPARE(window->interface_cmb->currentText(), VETH_ENTRY);
        QCOMPARE(window->interface_cmb->itemText(window->interface_cmb->count() - 1),
                 QStringLiteral("lo -- ['127.0.0.1']"));
    }

    void link_down_and_back_keeps_the_socket()
    {
        TempAppData app_data;
        auto window = make_window();
        const QString started = start_on_veth(*window, FLAP_PORT);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        window->join_btn->click();
        QVERIFY(window->socket_controls().is_joined(GROUP));
        const QString listening = window->statusBar()->currentMessage();
        QCOMPARE(listening, QStringLiteral("Listening on 10.77.0.1 port %1").arg(FLAP_PORT));

        const QString sender = QString::fromLatin1(NetnsPair::ADDRESS_B);
        const std::vector<std::string> before = payloads("before", 10, 100);
        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, GROUP.toStdString(), FLAP_PORT, before,
                               500),
                 before.size());
        QTRY_COMPARE_WITH_TIMEOUT(sender_bytes(*window, sender), std::uint64_t(1000), 5000);

        QSignalSpy joins(window->socket_worker().signals_carrier(), &MulticastGroupSignals::join);
        // Down, and renamed while down (only a down link can be renamed).
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", NetnsPair::VETH_A, "down"}));
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", NetnsPair::VETH_A, "name", RENAMED}));
        const QString down =
            QStringLiteral("The adapter %1 is down: the socket, its groups and the figures are kept until it is back.")
                .arg(RENAMED);
        QTRY_COMPARE_WITH_TIMEOUT(window->statusBar()->currentMessage(), down, 12000);
        QVERIFY(window->socket_worker().is_open());
        QVERIFY(window->socket_controls().is_joined(GROUP));
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Stop"));
        QCOMPARE(sender_bytes(*window, sender), std::uint64_t(1000));
        QVERIFY(window->traffic_table().model()->rowCount() >= 1);

        // Back up: listening again, the selector on the adapter under its new name.
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", RENAMED, "up"}));
        const QString entry = RENAMED + QStringLiteral(" -- ['10.77.0.1']");
        QTRY_VERIFY_WITH_TIMEOUT(interface_entry(*window, entry) >= 0, 12000);
        QTRY_COMPARE_WITH_TIMEOUT(window->statusBar()->currentMessage(), listening, 12000);
        QCOMPARE(window->interface_cmb->currentText(), entry);
        QVERIFY(window->socket_worker().is_open());

        // The kernel kept the membership: what the sender sends now arrives,
        // counted on top of the figures from before, with no new Join.
        const std::vector<std::string> after = payloads("after", 10, 100);
        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, GROUP.toStdString(), FLAP_PORT, after,
                               500),
                 after.size());
        QTRY_COMPARE_WITH_TIMEOUT(sender_bytes(*window, sender), std::uint64_t(2000), 5000);
        QCOMPARE(joins.count(), 0);
        window->start_stop_btn->click();
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", RENAMED, "down"}));
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", RENAMED, "name", NetnsPair::VETH_A}));
        QVERIFY(pair_->ip(pair_->name_a(), {"link", "set", NetnsPair::VETH_A, "up"}));
    }

    void address_deleted_says_so_with_the_current_name()
    {
        // The only IPv4 address of an adapter whose link stays up goes.
        TempAppData app_data;
        auto window = make_window();
        const QString started = start_on_veth(*window, FLAP_PORT + 1);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QVERIFY(pair_->ip(pair_->name_a(), {"addr", "del", "10.77.0.1/24", "dev", NetnsPair::VETH_A}));
        const QString reason = QStringLiteral("Stopped: the adapter gva0 has no IPv4 address. Press Start to listen "
                                              "again.");
        QTRY_COMPARE_WITH_TIMEOUT(window->statusBar()->currentMessage(), reason, 12000);
        QVERIFY(!window->socket_worker().is_open());
        // The address back: the selector returns to the adapter.
        QVERIFY(pair_->ip(pair_->name_a(), {"addr", "add", "10.77.0.1/24", "dev", NetnsPair::VETH_A}));
        QTRY_VERIFY_WITH_TIMEOUT(interface_entry(*window, VETH_ENTRY) >= 0, 12000);
        QCOMPARE(window->interface_cmb->currentText(), VETH_ENTRY);
    }

    void start_names_another_program_on_the_port()
    {
        // A child process binds 0.0.0.0:port with address reuse, as a
        // receiver beside Gravelin would; it only waits, and is ended by its id.
        constexpr int SHARED_PORT = 47141;
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(SHARED_PORT);
            const char ok = ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        auto end_child = qScopeGuard([child] {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        });
        char ok = 0;
        QCOMPARE(::read(ready[0], &ok, 1), ssize_t(1));
        ::close(ready[0]);
        ::close(ready[1]);
        QCOMPARE(ok, 'y');

        TempAppData app_data;
        auto window = make_window();
        const QString started = start_on_veth(*window, SHARED_PORT);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString status = window->statusBar()->currentMessage();
        QVERIFY2(status.startsWith(QStringLiteral("Listening on 10.77.0.1 port %1. Note: ").arg(SHARED_PORT)),
                 qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral("(process %1)").arg(child)), qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral("also has UDP port %1 open").arg(SHARED_PORT)), qPrintable(status));
        window->start_stop_btn->click();

        // Without the other program, Start says only where it listens.
        end_child.dismiss();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QVERIFY(window->port_cmb->isEnabled());
        window->start_stop_btn->click();
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Listening on 10.77.0.1 port %1").arg(SHARED_PORT));
        window->start_stop_btn->click();
    }
};

QTEST_MAIN(NetnsWindowFlap)
#include "netns_window_flap.moc"
