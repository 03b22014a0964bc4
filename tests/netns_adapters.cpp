// The real Linux adapter source and the interface monitor on top of it, in
// network namespaces this test makes: records, their order and contents, and
// deliveries on real changes.

#include "netns_fixture.h"
#include "platform/adapter_source.h"
#include "workers/interface_monitor.h"

#include <QDir>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs `work` on a thread of its own inside namespace `name`, so the caller
// stays where it is. False when the namespace could not be entered.
bool run_in_namespace(const QString &name, const std::function<void()> &work)
{
    bool entered = false;
    std::thread worker([&] {
        const QByteArray path = QByteArrayLiteral("/var/run/netns/") + name.toUtf8();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            work();
    });
    worker.join();
    return entered;
}

const InterfaceConfig *find(const QList<InterfaceConfig> &list, const QString &name)
{
    for (const InterfaceConfig &c : list) {
        if (c.description == name)
            return &c;
    }
    return nullptr;
}

bool ipv6_available()
{
    return QFile::exists(QStringLiteral("/proc/net/if_inet6"));
}

} // namespace

class NetnsAdapters : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void fresh_namespace_lists_loopback_once_up();
    void veth_record();
    void monitor_delivers_real_changes();
    void monitor_unchanged_polls_deliver_nothing();

private:
    bool ip_a(const QStringList &arguments)
    {
        QString output;
        const bool ok = pair_->ip(pair_->name_a(), arguments, &output);
        if (!ok)
            qWarning("ip %s: %s", qPrintable(arguments.join(' ')), qPrintable(output));
        return ok;
    }

    std::unique_ptr<NetnsPair> pair_;
    QString extra_;  // a namespace with nothing but its own loopback
};

void NetnsAdapters::initTestCase()
{
    GRAVELIN_REQUIRE_NETNS();
    pair_ = std::make_unique<NetnsPair>();
    QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
    extra_ = pair_->name_a() + QStringLiteral("x");
    QVERIFY(pair_->ip({}, {"netns", "add", extra_}));
    if (ipv6_available())
        QVERIFY(ip_a({"addr", "add", "fd77::1/64", "dev", NetnsPair::VETH_A, "nodad"}));
    // Threads started from now on (the monitors' pool threads) are in namespace a.
    QVERIFY(pair_->enter_a());
}

void NetnsAdapters::cleanupTestCase()
{
    if (pair_ && !extra_.isEmpty())
        pair_->ip({}, {"netns", "del", extra_});
    pair_.reset();
}

void NetnsAdapters::fresh_namespace_lists_loopback_once_up()
{
    // A new namespace's loopback is down: no IP-enabled adapter at all.
    std::optional<QList<InterfaceConfig>> before;
    QVERIFY(run_in_namespace(extra_, [&] {
        InterfaceMonitor monitor;
        before = monitor.get_current_interfaces();
    }));
    QVERIFY(before.has_value());
    QCOMPARE(before->size(), 0);

    QVERIFY(pair_->ip(extra_, {"link", "set", "lo", "up"}));
    std::optional<QList<InterfaceConfig>> after;
    QVERIFY(run_in_namespace(extra_, [&] {
        InterfaceMonitor monitor;
        after = monitor.get_current_interfaces();
    }));
    QVERIFY(after.has_value());
    QCOMPARE(after->size(), 1);
    const InterfaceConfig &lo = after->first();
    QCOMPARE(lo.description, QStringLiteral("lo"));
    QCOMPARE(lo.index, quint32(1));
    QCOMPARE(lo.interface_index, quint32(1));
    QStringList addresses{"127.0.0.1"};
    QStringList masks{"255.0.0.0"};
    if (ipv6_available()) {
        addresses << "::1";
        masks << "128";
    }
    QCOMPARE(lo.ip_addresses, addresses);
    QCOMPARE(lo.subnet_addresses, masks);
    QVERIFY(!lo.gateway_addresses.has_value());
    QCOMPARE(lo.dhcp_enabled, false);
}

void NetnsAdapters::veth_record()
{
    platform::AdapterSource source;
    std::string error;
    const auto snapshot = source.query(error);
    QVERIFY2(snapshot.has_value(), error.c_str());
    const QList<InterfaceConfig> list = build_interface_configs(*snapshot);

    // Real adapters by ifindex, loopback last (though its ifindex is 1), so
    // the selector starts on a real adapter.
    QVERIFY(list.size() >= 2);
    for (qsizetype i = 1; i + 1 < list.size(); ++i)
        QVERIFY(list[i - 1].index < list[i].index);
    QCOMPARE(list.last().description, QStringLiteral("lo"));
    QCOMPARE(list.last().interface_index, quint32(1));
    QCOMPARE(list.first().description, QString::fromLatin1(NetnsPair::VETH_A));

    const InterfaceConfig *veth = find(list, NetnsPair::VETH_A);
    QVERIFY(veth);
    const quint32 ifindex = ::if_nametoindex(NetnsPair::VETH_A);
    QVERIFY(ifindex != 0);
    QCOMPARE(veth->index, ifindex);
    QCOMPARE(veth->interface_index, ifindex);
    QCOMPARE(veth->ip_addresses.value(0), QStringLiteral("10.77.0.1"));
    QCOMPARE(veth->subnet_addresses.value(0), QStringLiteral("255.255.255.0"));
    QCOMPARE(veth->ip_addresses.size(), veth->subnet_addresses.size());
    QCOMPARE(veth->ipv4_addresses(), QStringList{"10.77.0.1"});
    if (ipv6_available()) {
        // IPv4 first, then IPv6, each with its own mask text.
        const qsizetype at = veth->ip_addresses.indexOf("fd77::1");
        QVERIFY2(at > 0, qPrintable(veth->ip_addresses.join(' ')));
        QCOMPARE(veth->subnet_addresses.at(at), QStringLiteral("64"));
        for (qsizetype i = 1; i < veth->ip_addresses.size(); ++i)
            QVERIFY(veth->ip_addresses[i].contains(':'));
        for (const QString &address : veth->ip_addresses)
            QVERIFY(!address.contains('%'));
    }
    QVERIFY(!veth->gateway_addresses.has_value());
    QCOMPARE(veth->dhcp_enabled, false);
}

void NetnsAdapters::monitor_delivers_real_changes()
{
    InterfaceMonitor monitor(std::chrono::milliseconds(100));
    QList<QList<InterfaceConfig>> received;
    connect(monitor.signals_carrier(), &WorkerSignals::interfaces, this,
            [&](const QList<InterfaceConfig> &list) { received.append(list); }, Qt::QueuedConnection);
    QThreadPool pool;  // made after entering namespace a, so its thread is there too
    pool.start(&monitor);
    const auto stop = qScopeGuard([&] {
        monitor.shutdown_now = true;
        pool.waitForDone(5000);
    });
    // The veth record of the latest delivery, or a record named "none".
    const auto latest = [&] {
        const InterfaceConfig *veth = received.isEmpty() ? nullptr : find(received.last(), NetnsPair::VETH_A);
        InterfaceConfig none;
        none.description = "none";
        return veth ? *veth : none;
    };
    const auto gateways_of = [](const InterfaceConfig &c) { return c.gateway_addresses.value_or(QStringList{"<null>"}); };

    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    QCOMPARE(latest().description, QStringLiteral("gva0"));
    QCOMPARE(gateways_of(latest()), QStringList{"<null>"});

    QVERIFY(ip_a({"route", "add", "default", "via", NetnsPair::ADDRESS_B, "dev", NetnsPair::VETH_A}));
    QStringList gateways{"10.77.0.2"};
    QTRY_COMPARE_WITH_TIMEOUT(gateways_of(latest()), gateways, 5000);

    if (ipv6_available()) {
        QVERIFY(ip_a({"-6", "route", "add", "default", "via", "fd77::2", "dev", NetnsPair::VETH_A}));
        gateways << "fd77::2";
        QTRY_COMPARE_WITH_TIMEOUT(gateways_of(latest()), gateways, 5000);
    }

    // An address with a finite lifetime is what a DHCP client leaves behind.
    QVERIFY(ip_a({"addr", "add", "10.77.9.1/24", "dev", NetnsPair::VETH_A, "valid_lft", "600", "preferred_lft",
                  "600"}));
    QTRY_COMPARE_WITH_TIMEOUT(latest().ipv4_addresses(), (QStringList{"10.77.0.1", "10.77.9.1"}), 5000);
    QCOMPARE(latest().dhcp_enabled, true);
    QCOMPARE(latest().subnet_addresses.value(1), QStringLiteral("255.255.255.0"));
    QCOMPARE(gateways_of(latest()), gateways);

    // Back to how the other tests expect namespace a.
    QVERIFY(ip_a({"addr", "del", "10.77.9.1/24", "dev", NetnsPair::VETH_A}));
    QVERIFY(ip_a({"route", "del", "default", "via", NetnsPair::ADDRESS_B}));
    if (ipv6_available())
        QVERIFY(ip_a({"-6", "route", "del", "default", "via", "fd77::2"}));
    QTRY_COMPARE_WITH_TIMEOUT(gateways_of(latest()), QStringList{"<null>"}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(latest().dhcp_enabled, false, 5000);
}

void NetnsAdapters::monitor_unchanged_polls_deliver_nothing()
{
    // The real source, counted, so "nothing delivered" is checked over polls
    // that really happened.
    auto source = std::make_shared<platform::AdapterSource>();
    auto calls = std::make_shared<std::atomic_int>(0);
    InterfaceMonitor monitor(std::chrono::milliseconds(20), [source, calls](std::string &error) {
        ++*calls;
        return source->query(error);
    });
    QList<QList<InterfaceConfig>> received;
    connect(monitor.signals_carrier(), &WorkerSignals::interfaces, this,
            [&](const QList<InterfaceConfig> &list) { received.append(list); }, Qt::QueuedConnection);
    QThreadPool pool;
    pool.start(&monitor);
    QTRY_VERIFY_WITH_TIMEOUT(calls->load() >= 3, 5000);  // the first query and two polls
    monitor.shutdown_now = true;
    QVERIFY(pool.waitForDone(5000));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(received.size(), 1);
    QVERIFY(find(received.first(), NetnsPair::VETH_A));
}

QTEST_GUILESS_MAIN(NetnsAdapters)
#include "netns_adapters.moc"
