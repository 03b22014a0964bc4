// InterfaceConfig equality and display helpers, the record-building rules, and
// the interface monitor's delivery rules with an injected adapter query.

#include "base/logging.h"
#include "workers/interface_config.h"
#include "workers/interface_monitor.h"

#include <QMutex>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <atomic>
#include <memory>

using Snapshot = platform::AdapterSnapshot;
using Script = QList<std::optional<platform::AdapterSnapshot>>;  // nullopt: the query fails
// Registers the two types with Qt's meta-type system so that they can be table columns for
// addColumn and QFETCH. The macro belongs outside the unnamed namespace.
Q_DECLARE_METATYPE(platform::AdapterSnapshot)
Q_DECLARE_METATYPE(Script)

namespace {

// The first record of the equality tests. It has two addresses so that a row can swap them, and a
// gateway so that a row can take it away.
InterfaceConfig ethernet()
{
    InterfaceConfig c;
    c.index = 7;
    c.interface_index = 12;
    c.description = QStringLiteral("Ethernet");
    c.ip_addresses = {QStringLiteral("192.168.1.20"), QStringLiteral("fe80::1")};
    c.subnet_addresses = {QStringLiteral("255.255.255.0"), QStringLiteral("64")};
    c.gateway_addresses = QStringList{QStringLiteral("192.168.1.1")};
    c.dhcp_enabled = true;
    return c;
}

// Differs from ethernet() in every field set here. Its gateway is null, which makes it the
// starting point for the row that compares null with an empty list.
InterfaceConfig wifi()
{
    InterfaceConfig c;
    c.index = 9;
    c.interface_index = 15;
    c.description = QStringLiteral("Wi-Fi");
    c.ip_addresses = {QStringLiteral("10.0.0.5")};
    c.subnet_addresses = {QStringLiteral("255.0.0.0")};
    c.gateway_addresses = std::nullopt;
    c.dhcp_enabled = false;
    return c;
}

// Builds a configuration with DHCP on and one mask per address. The gateway list is left unset, so
// records built from it are expected to have a null gateway.
platform::AdapterConfiguration configuration(uint32_t index, const std::string &description,
                                             std::vector<std::string> addresses)
{
    platform::AdapterConfiguration c;
    c.Index = index;
    c.Description = description;
    // The masks must be counted before the next line moves the addresses away; in the other order
    // the size would no longer be that of the list passed in.
    c.IPSubnet = std::vector<std::string>(addresses.size(), "255.255.255.0");
    c.IPAddress = std::move(addresses);
    c.DHCPEnabled = true;
    return c;
}

// One adapter named `name` with one address; enough to tell lists apart.
Snapshot one_adapter(const std::string &name, const std::string &address)
{
    Snapshot s;
    // The 3 here and the 3 in the configuration tie the two entries together. If they differed,
    // the record would take the "Description of" text as its name, and the monitor tests that look
    // for "eth0" would fail.
    s.adapters.push_back({3, 30, name});
    s.configurations.push_back(configuration(3, "Description of " + name, {address}));
    return s;
}

// Collects the log lines the code under test writes, from any thread.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the destructor has to replace it before the
    // members go. The lock is needed because the loop tests log from a pool thread while the test
    // thread reads.
    LogCapture()
    {
        set_log_sink([this](const QString &line) {
            QMutexLocker lock(&mutex_);
            lines_.append(line);
        });
    }
    ~LogCapture() { set_log_sink({}); }
    // Returns a copy made under the lock, so the caller can look through it while more lines
    // arrive.
    QStringList lines()
    {
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    QMutex mutex_;
    QStringList lines_;
};

// A query that plays a script, one entry per call; the last entry repeats.
struct ScriptedQuery {
    Script script;
    // Shared between this object and the queries made from it, so a test can read the count while
    // the monitor holds its own copy of the query. It is atomic because the loop runs in another
    // thread.
    std::shared_ptr<std::atomic_int> calls = std::make_shared<std::atomic_int>(0);

    // The lambda copies the script and the shared pointer, so it does not depend on the lifetime
    // of this object.
    InterfaceMonitor::Query query() const
    {
        return [script = script, calls = calls](std::string &error) -> std::optional<Snapshot> {
            // fetch_add returns the value before the addition, so the first call plays entry 0.
            const int call = calls->fetch_add(1);
            // The index stops at the last entry: with four entries, the seventh call has call = 6
            // and plays entry 3. A script needs at least one entry, as an empty one would give
            // index -1.
            const auto &entry = script.at(std::min<qsizetype>(call, script.size() - 1));
            if (!entry)
                error = "access refused";
            return entry;
        };
    }
};

} // namespace

// Tests the record type first, then the building of records from a snapshot, and then the monitor
// that queries, compares and delivers them. The monitor gets its data from a ScriptedQuery, so no
// real adapter is read. Three monitor tests call its steps directly in the test thread; the two
// loop tests run it in a thread pool and stop it through shutdown_now.
class TestInterfaceConfig : public QObject {
    Q_OBJECT

private slots:
    void list_equality_data();
    void list_equality();
    void display_helpers_data();
    void display_helpers();
    void build_records_data();
    void build_records();

    void monitor_delivers_first_list_and_changes_only();
    void monitor_skips_failed_query_and_keeps_list();
    void monitor_drops_delivery_when_carrier_is_gone();
    void monitor_loop_data();
    void monitor_loop();
    void monitor_loop_ends_promptly_on_shutdown();
};

void TestInterfaceConfig::list_equality_data()
{
    QTest::addColumn<QList<InterfaceConfig>>("before");
    QTest::addColumn<QList<InterfaceConfig>>("after");
    QTest::addColumn<bool>("changed");

    const QList<InterfaceConfig> base{ethernet(), wifi()};
    // Edits the first record of a copy. Writing through list[0] detaches the copy from base, so
    // the other rows still start from the unchanged list.
    const auto changed_first = [&](auto edit) {
        QList<InterfaceConfig> list = base;
        edit(list[0]);
        return list;
    };

    // The second list is built anew instead of copied, so the answer has to come from comparing
    // the fields and not from shared storage.
    QTest::newRow("identical") << base << QList<InterfaceConfig>{ethernet(), wifi()} << false;
    QTest::newRow("both empty") << QList<InterfaceConfig>{} << QList<InterfaceConfig>{} << false;
    QTest::newRow("one more adapter") << base << (base + QList<InterfaceConfig>{wifi()}) << true;
    QTest::newRow("one adapter less") << base << QList<InterfaceConfig>{ethernet()} << true;
    // Lists are compared by position, so the same two adapters in another order count as a change.
    QTest::newRow("other order") << base << QList<InterfaceConfig>{wifi(), ethernet()} << true;
    QTest::newRow("address") << base << changed_first([](InterfaceConfig &c) { c.ip_addresses[0] = "192.168.1.21"; })
                             << true;
    QTest::newRow("address order")
        << base << changed_first([](InterfaceConfig &c) { std::swap(c.ip_addresses[0], c.ip_addresses[1]); }) << true;
    QTest::newRow("mask") << base << changed_first([](InterfaceConfig &c) { c.subnet_addresses[0] = "255.255.0.0"; })
                          << true;
    QTest::newRow("gateway") << base
                             << changed_first([](InterfaceConfig &c) { c.gateway_addresses = QStringList{"192.168.1.254"}; })
                             << true;
    QTest::newRow("gateway gone (null)")
        << base << changed_first([](InterfaceConfig &c) { c.gateway_addresses = std::nullopt; }) << true;
    // An empty optional and an optional holding an empty list are unequal, so going from no
    // gateway list to an empty one is a change.
    QTest::newRow("empty gateway vs null")
        << QList<InterfaceConfig>{wifi()}
        << QList<InterfaceConfig>{[] { auto c = wifi(); c.gateway_addresses = QStringList{}; return c; }()} << true;
    QTest::newRow("dhcp") << base << changed_first([](InterfaceConfig &c) { c.dhcp_enabled = false; }) << true;
    // Differs from "Ethernet" in case alone, so names are compared case-sensitively.
    QTest::newRow("name") << base << changed_first([](InterfaceConfig &c) { c.description = "ethernet"; }) << true;
    QTest::newRow("index") << base << changed_first([](InterfaceConfig &c) { c.index = 8; }) << true;
    QTest::newRow("interface index") << base << changed_first([](InterfaceConfig &c) { c.interface_index = 13; })
                                     << true;
}

void TestInterfaceConfig::list_equality()
{
    QFETCH(QList<InterfaceConfig>, before);
    QFETCH(QList<InterfaceConfig>, after);
    QFETCH(bool, changed);
    QCOMPARE(before != after, changed);
    // Asked both ways round, since the answer must not depend on which list is the older one.
    QCOMPARE(after != before, changed);
}

void TestInterfaceConfig::display_helpers_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("ipv4");
    QTest::addColumn<QString>("bracketed");

    QTest::newRow("one") << QStringList{"192.168.1.20"} << QStringList{"192.168.1.20"} << "['192.168.1.20']";
    QTest::newRow("two") << QStringList{"10.0.0.5", "192.168.56.1"} << QStringList{"10.0.0.5", "192.168.56.1"}
                         << "['10.0.0.5', '192.168.56.1']";
    // The IPv6 texts are left out, and the remaining ones keep their relative order.
    QTest::newRow("mixed keeps order") << QStringList{"fe80::1", "10.0.0.5", "2001:db8::5", "10.0.0.6"}
                                       << QStringList{"10.0.0.5", "10.0.0.6"} << "['10.0.0.5', '10.0.0.6']";
    // With no IPv4 address left the text is a bare pair of brackets, not an empty string.
    QTest::newRow("ipv6 only") << QStringList{"fe80::1"} << QStringList{} << "[]";
    QTest::newRow("none") << QStringList{} << QStringList{} << "[]";
}

void TestInterfaceConfig::display_helpers()
{
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, ipv4);
    QFETCH(QString, bracketed);
    InterfaceConfig c;
    c.ip_addresses = addresses;
    QCOMPARE(c.ipv4_addresses(), ipv4);
    QCOMPARE(bracketed_list(c.ipv4_addresses()), bracketed);
}

void TestInterfaceConfig::build_records_data()
{
    QTest::addColumn<Snapshot>("snapshot");
    QTest::addColumn<QList<InterfaceConfig>>("expected");

    // The record expected from the plain case. The other rows copy it and change just the fields
    // in which their result differs.
    InterfaceConfig named;
    named.index = 3;
    named.interface_index = 30;
    named.description = "Ethernet";
    named.ip_addresses = {"192.168.1.20"};
    named.subnet_addresses = {"255.255.255.0"};
    named.gateway_addresses = std::nullopt;
    named.dhcp_enabled = true;

    {
        Snapshot s;
        s.adapters.push_back({3, 30, "Ethernet"});
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        QTest::newRow("connection name") << s << QList<InterfaceConfig>{named};
    }
    {
        Snapshot s;
        // Index 4 does not match configuration 3, so the name falls back to the configuration's
        // description and the interface index to 0.
        s.adapters.push_back({4, 40, "Other"});
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        InterfaceConfig e = named;
        e.description = "Intel NIC";
        e.interface_index = 0;
        QTest::newRow("no adapter: description, interface index 0") << s << QList<InterfaceConfig>{e};
    }
    {
        Snapshot s;
        // The adapter is still matched, so interface index 30 stays; the name alone falls back to
        // the description. A null name, in the next block, gives the same result.
        s.adapters.push_back({3, 30, ""});
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        InterfaceConfig e = named;
        e.description = "Intel NIC";
        QTest::newRow("empty connection name") << s << QList<InterfaceConfig>{e};
    }
    {
        Snapshot s;
        s.adapters.push_back({3, 30, std::nullopt});
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        InterfaceConfig e = named;
        e.description = "Intel NIC";
        QTest::newRow("null connection name") << s << QList<InterfaceConfig>{e};
    }
    {
        Snapshot s;
        s.adapters.push_back({3, 30, "First"});
        // Both entries have Index 3. Name and interface index must come from the same, later
        // entry: "Ethernet" with 31, not 30.
        s.adapters.push_back({3, 31, "Ethernet"});
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        InterfaceConfig e = named;
        e.interface_index = 31;
        QTest::newRow("same Index twice: later adapter wins") << s << QList<InterfaceConfig>{e};
    }
    {
        Snapshot s;
        s.adapters.push_back({3, 30, "Ethernet"});
        auto c = configuration(3, "Intel NIC", {});
        // configuration() was given no addresses and so made empty vectors; reset() turns them
        // into nulls. Null addresses and masks become empty lists, while the empty gateway list
        // must stay a list and not turn into null.
        c.IPAddress.reset();
        c.IPSubnet.reset();
        c.DefaultIPGateway = std::vector<std::string>{};
        c.DHCPEnabled = false;
        s.configurations.push_back(c);
        InterfaceConfig e = named;
        e.ip_addresses = {};
        e.subnet_addresses = {};
        e.gateway_addresses = QStringList{};
        e.dhcp_enabled = false;
        QTest::newRow("null arrays, empty gateway list, static") << s << QList<InterfaceConfig>{e};
    }
    {
        Snapshot s;
        // Index 5 stands before 3, so a result sorted by index would fail this row.
        s.adapters.push_back({5, 50, "Wi-Fi"});
        s.adapters.push_back({3, 30, "Ethernet"});
        auto wifi_config = configuration(5, "Wireless", {"10.0.0.5", "fe80::5"});
        wifi_config.IPSubnet = std::vector<std::string>{"255.0.0.0", "64"};
        wifi_config.DefaultIPGateway = std::vector<std::string>{"10.0.0.1", "fe80::1"};
        s.configurations.push_back(wifi_config);
        s.configurations.push_back(configuration(3, "Intel NIC", {"192.168.1.20"}));
        InterfaceConfig w;
        w.index = 5;
        w.interface_index = 50;
        w.description = "Wi-Fi";
        w.ip_addresses = {"10.0.0.5", "fe80::5"};
        w.subnet_addresses = {"255.0.0.0", "64"};
        w.gateway_addresses = QStringList{"10.0.0.1", "fe80::1"};
        w.dhcp_enabled = true;
        QTest::newRow("configuration order, lists as delivered") << s << QList<InterfaceConfig>{w, named};
    }
    QTest::newRow("nothing") << Snapshot{} << QList<InterfaceConfig>{};
}

void TestInterfaceConfig::build_records()
{
    QFETCH(Snapshot, snapshot);
    QFETCH(QList<InterfaceConfig>, expected);
    const QList<InterfaceConfig> records = build_interface_configs(snapshot);
    // The sizes must agree first, because the loop indexes expected with positions taken from
    // records.
    QCOMPARE(records.size(), expected.size());
    // Comparing field by field makes a failure name the field and show both values.
    for (qsizetype i = 0; i < records.size(); ++i) {
        QCOMPARE(records[i].index, expected[i].index);
        QCOMPARE(records[i].interface_index, expected[i].interface_index);
        QCOMPARE(records[i].description, expected[i].description);
        QCOMPARE(records[i].ip_addresses, expected[i].ip_addresses);
        QCOMPARE(records[i].subnet_addresses, expected[i].subnet_addresses);
        // Null and empty are told apart here; the next comparison puts a marker in place of null
        // so that both sides can be compared and printed as lists.
        QCOMPARE(records[i].gateway_addresses.has_value(), expected[i].gateway_addresses.has_value());
        QCOMPARE(records[i].gateway_addresses.value_or(QStringList{"<null>"}),
                 expected[i].gateway_addresses.value_or(QStringList{"<null>"}));
        QCOMPARE(records[i].dhcp_enabled, expected[i].dhcp_enabled);
    }
    // Checks operator== on top of the single fields, since the monitor tests rely on it for whole
    // lists.
    QVERIFY(records == expected);
}

void TestInterfaceConfig::monitor_delivers_first_list_and_changes_only()
{
    // Five entries for the five check_changes() calls below, one query per call.
    ScriptedQuery scripted{{Snapshot{}, Snapshot{}, one_adapter("eth0", "10.0.0.1"), one_adapter("eth0", "10.0.0.1"),
                            one_adapter("eth0", "10.0.0.2")}};
    InterfaceMonitor monitor(std::chrono::milliseconds(10), scripted.query());
    // The spy must be connected before the first check, or that delivery would be missed. The
    // signal is raised in this thread, so the count is up to date when check_changes() returns.
    QSignalSpy spy(monitor.signals_carrier(), &WorkerSignals::interfaces);

    monitor.check_changes();  // nothing handed over yet: the empty list is news
    QCOMPARE(spy.count(), 1);
    QVERIFY(spy.at(0).at(0).value<QList<InterfaceConfig>>().isEmpty());

    monitor.check_changes();  // still empty
    QCOMPARE(spy.count(), 1);

    monitor.check_changes();  // an adapter appeared
    QCOMPARE(spy.count(), 2);
    const auto delivered = spy.at(1).at(0).value<QList<InterfaceConfig>>();
    QCOMPARE(delivered.size(), 1);
    QCOMPARE(delivered[0].ip_addresses, QStringList{"10.0.0.1"});
    // The monitor keeps the list it delivered, and the next check is measured against it.
    QCOMPARE(monitor.interface_list, delivered);

    monitor.check_changes();  // the same again
    QCOMPARE(spy.count(), 2);

    monitor.check_changes();  // its address changed
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(2).at(0).value<QList<InterfaceConfig>>()[0].ip_addresses, QStringList{"10.0.0.2"});
    // Shows that a check asks the query once, including the checks that delivered nothing.
    QCOMPARE(scripted.calls->load(), 5);
}

void TestInterfaceConfig::monitor_skips_failed_query_and_keeps_list()
{
    // The same list before and after a failure: if the failure were taken as an empty list, the
    // third entry would look like a change.
    ScriptedQuery scripted{{one_adapter("eth0", "10.0.0.1"), std::nullopt, one_adapter("eth0", "10.0.0.1")}};
    InterfaceMonitor monitor(std::chrono::milliseconds(10), scripted.query());
    QSignalSpy spy(monitor.signals_carrier(), &WorkerSignals::interfaces);
    LogCapture log;

    monitor.check_changes();
    QCOMPARE(spy.count(), 1);
    const QList<InterfaceConfig> first = monitor.interface_list;

    // Called directly, this uses up the failing entry, so the check_changes() below plays the
    // third one.
    QVERIFY(!monitor.get_current_interfaces());
    // A log line is made of level, source and message; "access refused" is the error text set by
    // ScriptedQuery.
    QVERIFY(log.lines().contains("ERROR:InterfaceMonitor:Reading the network adapters failed: access refused"));

    monitor.check_changes();  // the same list as before the failure: nothing new
    QCOMPARE(spy.count(), 1);
    QCOMPARE(monitor.interface_list, first);
    // The failure is the one line logged; the two successful checks add none.
    QCOMPARE(log.lines().size(), 1);
}

void TestInterfaceConfig::monitor_drops_delivery_when_carrier_is_gone()
{
    // The names differ, so both checks find something new and both try to deliver it.
    ScriptedQuery scripted{{one_adapter("eth0", "10.0.0.1"), one_adapter("eth1", "10.0.0.1")}};
    InterfaceMonitor monitor(std::chrono::milliseconds(10), scripted.query());
    LogCapture log;
    monitor.destroy_carrier_for_test();
    QVERIFY(!monitor.signals_carrier());

    monitor.check_changes();
    monitor.check_changes();
    // One line per dropped delivery shows that the monitor noticed the missing carrier both times
    // and carried on.
    QCOMPARE(log.lines(), QStringList(2, "DEBUG:InterfaceMonitor:Signal source deleted during shutdown; dropping emit"));
    QCOMPARE(monitor.interface_list[0].description, QStringLiteral("eth1"));  // the loop's own state goes on
}

void TestInterfaceConfig::monitor_loop_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QStringList>("delivered");  // one text per delivery: names joined by ','

    const Snapshot eth0 = one_adapter("eth0", "10.0.0.1");
    // The single entry repeats for as long as the loop runs, yet one delivery is expected. Its
    // text is empty because no names are joined.
    QTest::newRow("first empty list delivered once") << Script{Snapshot{}} << QStringList{""};
    QTest::newRow("unchanged list delivered once") << Script{eth0} << QStringList{"eth0"};
    QTest::newRow("change after quiet polls")
        << Script{Snapshot{}, Snapshot{}, Snapshot{}, eth0} << QStringList{"", "eth0"};
    // A failed query does not use up the first delivery, so the empty list that follows is still
    // reported.
    QTest::newRow("failed first query: first success is delivered")
        << Script{std::nullopt, Snapshot{}} << QStringList{""};
    QTest::newRow("failures in between change nothing")
        << Script{eth0, std::nullopt, eth0, std::nullopt, eth0} << QStringList{"eth0"};
}

void TestInterfaceConfig::monitor_loop()
{
    QFETCH(Script, script);
    QFETCH(QStringList, delivered);

    ScriptedQuery scripted{script};
    LogCapture log;
    InterfaceMonitor monitor(std::chrono::milliseconds(5), scripted.query());
    QStringList received;
    // The queued connection with this as receiver runs the lambda in the test thread, although the
    // signal comes from the pool thread. That is why received needs no lock.
    connect(monitor.signals_carrier(), &WorkerSignals::interfaces, this,
            [&](const QList<InterfaceConfig> &list) {
                QStringList names;
                for (const InterfaceConfig &c : list)
                    names.append(c.description);
                received.append(names.join(','));
            },
            Qt::QueuedConnection);

    QThreadPool pool;
    pool.start(&monitor);
    // Run well past the end of the script so a wrong extra delivery would show.
    QTRY_VERIFY_WITH_TIMEOUT(scripted.calls->load() >= script.size() + 3, 10000);
    // The order matters: the flag ends the loop, waitForDone makes sure that no further delivery
    // is posted, and sendPostedEvents then runs those still queued. Comparing earlier could miss
    // one.
    monitor.shutdown_now = true;
    QVERIFY(pool.waitForDone(5000));
    QCoreApplication::sendPostedEvents();

    QCOMPARE(received, delivered);
    // value(0) gives an empty string when nothing was logged, so the comparison fails instead of
    // reading past the end.
    QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:InterfaceMonitor:In run interface"));
}

void TestInterfaceConfig::monitor_loop_ends_promptly_on_shutdown()
{
    ScriptedQuery scripted{{Snapshot{}}};
    InterfaceMonitor monitor(std::chrono::minutes(10), scripted.query());
    QVERIFY(!monitor.autoDelete());  // the window owns it; the pool must not delete it
    QThreadPool pool;
    pool.start(&monitor);
    // Waits until the loop has made its query, so the flag is set on a running loop and not before
    // it starts.
    QTRY_COMPARE_WITH_TIMEOUT(scripted.calls->load(), 1, 5000);
    monitor.shutdown_now = true;
    // Far less than the ten-minute pause: the pause looks at the flag as it sleeps.
    QVERIFY(pool.waitForDone(5000));
    QCOMPARE(scripted.calls->load(), 1);  // no query after the flag was set
}

// Creates a QCoreApplication without a GUI; the queued deliveries in monitor_loop need its event
// handling.
QTEST_GUILESS_MAIN(TestInterfaceConfig)
#include "test_interface_config.moc"
