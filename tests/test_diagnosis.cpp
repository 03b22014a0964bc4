// The judging of a diagnosis on facts written down here, and when the window
// looks by itself and what its rows then say: what the namespace
// tests cannot make on these machines (a loose filter, a full buffer, a
// missing tap with only the counters to go on, a Windows firewall), and the
// readers of the firewall tools' own output: nftables' JSON as nft 1.0.6
// printed it, netsh's text in its documented layout.

#include "app/group_diagnoses.h"
#include "engine/diagnosis.h"
#include "engine/diagnosis_firewall.h"
#include "engine/diagnosis_schedule.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest/QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

namespace {

using platform::DiagnosisFacts;
using platform::DiagnosisRequest;

// Printed by "nft -j list ruleset" (nft 1.0.6) for three rules in a test
// namespace: a counted drop of the group, an uncounted drop of a port set, a
// counted accept. %1 and %2 are the two counters.
const char *NFT_RULESET = R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, {"table": {"family": "inet", "name": "gdiag", "handle": 1}}, {"chain": {"family": "inet", "table": "gdiag", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, {"rule": {"family": "inet", "table": "gdiag", "chain": "input", "handle": 2, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "239.77.1.2"}}, {"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 5123}}, {"counter": {"packets": %1, "bytes": 0}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "gdiag", "chain": "input", "handle": 4, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": {"set": [5000, 5123]}}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "gdiag", "chain": "input", "handle": 5, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": {"prefix": {"addr": "10.0.0.0", "len": 8}}}}, {"counter": {"packets": %2, "bytes": 0}}, {"accept": null}]}}]})";

// arg() replaces the lowest numbered marker left, so the first call fills %1, the drop rule's
// counter, and the second %2, the accept rule's. The port set rule has no counter and stays the
// same whatever is passed.
std::string ruleset(int drops, int accepts)
{
    return QString::fromLatin1(NFT_RULESET).arg(drops).arg(accepts).toStdString();
}

// Reads a saved netsh output below the source tree named by GRAVELIN_SOURCE_DIR. The file is
// opened without QIODevice::Text, so its CR LF line ends stay, and the long replacement in
// judging_data() relies on them. A file that cannot be opened gives an empty string, which shows
// up later as a failed comparison.
QString fixture(const char *name)
{
    QFile file(qEnvironmentVariable("GRAVELIN_SOURCE_DIR") + QStringLiteral("/windows/tests/fixtures/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The group and port are those of the drop rules in NFT_RULESET, and the adapter is the one
// healthy() routes back through. Changing one of them here without the others changes what the
// rows below mean.
DiagnosisRequest request()
{
    DiagnosisRequest r;
    r.group = "239.77.1.2";
    r.port = 5123;
    r.adapter = "eth1";
    r.listen_ms = 3000;
    return r;
}

// A Linux host where all is well and the group arrives.
DiagnosisFacts healthy()
{
    DiagnosisFacts f;
    f.system = "linux";
    f.adapter = {true, 3, true, true, "up", {"192.168.5.20"}};
    f.listen.bound = f.listen.joined = true;
    f.listen.datagrams = 300;
    f.listen.granted_buffer = 4 * 1024 * 1024;
    f.listen.min_ttl = f.listen.max_ttl = 63;
    f.listen.senders = {"192.168.5.9"};
    f.tap.ran = true;
    f.tap.on_adapter = 300;
    f.tap.senders = {"192.168.5.9"};
    f.membership.listed = true;
    f.membership.igmp_version = "V3";
    // Linux applies the larger of the two settings, so 0 and 1 make the strict filter, which the
    // "healthy" row expects to read in the finding.
    f.rp_filter_all = 0;
    f.rp_filter_adapter = 1;
    // Equal but not zero: what counts is the rise between the two readings, not the total since
    // boot. Rows that set the second reading to 67 therefore expect a rise of 60.
    f.rp_drops_before = f.rp_drops_after = 7;
    f.buffer_errors_before = f.buffer_errors_after = 0;
    f.rmem_max = 4 * 1024 * 1024;
    // The way back to the sender leaves by eth1, where its datagrams come in, which is what lets
    // the strict filter pass them.
    f.routes_back = {{"192.168.5.9", "eth1", "", ""}};
    f.firewall_before = f.firewall_after = ruleset(0, 0);
    f.firewall_command = "nft list ruleset";
    return f;
}

// Looks the check up in the JSON report, so the tests compare the words a reader of the report
// gets. Where the diagnosis has no such check the object is empty and its verdict reads as "",
// which the last Windows row uses to show that the check is absent.
QJsonObject check_of(const engine::Diagnosis &diagnosis, const QString &id)
{
    for (const QJsonValue &check : engine::diagnosis_json(diagnosis).value(QLatin1String("checks")).toArray()) {
        if (check.toObject().value(QLatin1String("check")).toString() == id)
            return check.toObject();
    }
    return {};
}

} // namespace

// Lets addColumn() and QFETCH carry the type through a test table. The macro belongs at global
// scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(platform::DiagnosisFacts)
Q_DECLARE_METATYPE(QList<std::string>)

class TestDiagnosis : public QObject {
    Q_OBJECT

private slots:
    void judging_data();
    void judging();
    void report_text_and_json();
    void nft_rules_and_their_counters();
    void netsh_rules_and_profile();
    void netsh_ports_data();
    void netsh_ports();
    void schedule_data();
    void schedule();
    void window_findings_follow_the_group();
};

// A row copies the facts when it is added, so f is changed on from row to row: a row keeps the
// changes of the one above until f = healthy() starts anew. Moving a row can therefore change its
// case. The exit code is 0 when nothing is wrong, 1 when a cause is named and 2 when the facts do
// not suffice.
void TestDiagnosis::judging_data()
{
    QTest::addColumn<DiagnosisFacts>("facts");
    QTest::addColumn<QList<std::string>>("sources");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("check");     // the check whose verdict is looked at
    QTest::addColumn<QString>("verdict");   // ... and what it must be
    QTest::addColumn<QString>("says");      // a part of its finding or what to do

    const QList<std::string> none;
    QTest::newRow("healthy") << healthy() << none << 0 << QString() << "reverse_path" << "fine" << "strict";

    // The tap still counts 300 datagrams while the socket gets none, so something on the host
    // drops them. A loose filter accepts a sender that is reachable by some adapter, so the route
    // through eth0 clears it and the firewall is named.
    DiagnosisFacts f = healthy();
    f.listen.datagrams = 0;
    f.listen.min_ttl.reset();
    f.rp_filter_adapter = 2;
    f.routes_back = {{"10.99.0.1", "eth0", "192.168.1.1", ""}};
    f.tap.senders = {"10.99.0.1"};
    QTest::newRow("loose filter, a route back by another adapter: not the filter")
        << f << none << 1 << "firewall" << "reverse_path" << "fine" << "loose";

    // Now the sender cannot be reached at all, which a loose filter does refuse, and the counter
    // goes from 7 to 67.
    f.routes_back = {{"10.99.0.1", "", "", "RTNETLINK answers: Network is unreachable"}};
    f.rp_drops_after = 67;
    QTest::newRow("loose filter, no route back at all")
        << f << none << 1 << "reverse_path_filter" << "reverse_path" << "cause" << "IPReversePathFilter rose by 60";

    // Without a tap nobody has seen the group on the adapter. The counter's rise from 7 to 40 and
    // a route back through eth0 instead of eth1 have to carry the verdict, with the sender taken
    // from the request's sources.
    f = healthy();
    f.listen.datagrams = 0;
    f.tap = {};
    f.tap.not_run_why = "the packet tap needs CAP_NET_RAW";
    f.rp_filter_adapter = 1;
    f.rp_drops_after = 40;
    f.routes_back = {{"10.99.0.1", "eth0", "", ""}};
    QTest::newRow("no tap: the counter and the route back of the --source sender are enough")
        << f << QList<std::string>{"10.99.0.1"} << 1 << "reverse_path_filter" << "reverse_path" << "cause"
        << "dev eth0";

    // The counter still shows the rise of 33, but it covers the whole host. With no sender there
    // is no route to compare, so the answer has to be "cannot tell".
    f.routes_back.clear();
    QTest::newRow("no tap, no sender known: the counter alone cannot be tied to the group")
        << f << none << 2 << QString() << "reverse_path" << "cannot tell" << "without the senders";

    f.rp_drops_after = f.rp_drops_before;
    QTest::newRow("no tap, nothing rose: cannot tell") << f << none << 2 << QString() << "wire" << "cannot tell"
                                                       << "CAP_NET_RAW";

    // The 300 datagrams still arrive: loss in the socket is a cause even when the group is heard.
    // The advised value, 4194304, is the 4 MiB that healthy() has as granted.
    f = healthy();
    f.listen.drops = 120;
    f.listen.granted_buffer = 212992;
    f.rmem_max = 212992;
    f.buffer_errors_after = 120;
    QTest::newRow("full receive buffer, capped by rmem_max")
        << f << none << 1 << "receive_buffer" << "socket" << "cause" << "sysctl -w net.core.rmem_max=4194304";

    f = healthy();
    f.listen.granted_buffer = 212992;
    QTest::newRow("capped buffer without drops: fine, with advice")
        << f << none << 0 << QString() << "socket" << "fine" << "only 212992 of the 4194304 bytes";

    // Linux refuses a join beyond igmp_max_memberships with ENOBUFS. The errno together with the
    // limit of 20 lets the finding name the setting instead of only repeating the refusal.
    f = healthy();
    f.listen.joined = false;
    f.listen.join_errno = ENOBUFS;
    f.listen.join_error = "join of 239.77.1.2 refused: No buffer space available";
    f.listen.datagrams = 0;
    f.membership.max_memberships = 20;
    QTest::newRow("21st group: igmp_max_memberships")
        << f << none << 1 << "join_refused" << "membership" << "cause" << "igmp_max_memberships";

    f = healthy();
    f.adapter.carrier = false;
    f.listen.datagrams = 0;
    QTest::newRow("no carrier") << f << none << 1 << "no_carrier" << "adapter" << "cause" << "no carrier";

    // The datagrams stay at 300 here, so the missing address is a cause by itself, whether or not
    // the group is received.
    f = healthy();
    f.adapter.ipv4.clear();
    QTest::newRow("no IPv4 address") << f << none << 1 << "no_address" << "adapter" << "cause" << "no IPv4 address";

    f = healthy();
    f.listen.min_ttl = 1;
    QTest::newRow("arrives with TTL 1: fine, with a word") << f << none << 0 << QString() << "ttl" << "fine"
                                                           << "one router more";

    // The drop rule's counter goes from 0 to 25 while the accept rule's stays at 0.
    f = healthy();
    f.listen.datagrams = 0;
    f.firewall_after = ruleset(25, 0);
    QTest::newRow("a counted drop rule rose") << f << none << 1 << "firewall" << "firewall" << "cause" << "inet gdiag input";

    // Continues from the row above: the tap has the datagrams, the socket has none, and the rules
    // can no longer be read. The firewall is still named, and the text must give the command from
    // firewall_command for the user to run.
    f.firewall_after.clear();
    f.firewall_error = "Operation not permitted (you must be root)";
    QTest::newRow("rules unreadable: likely the firewall, and the command that shows it")
        << f << none << 1 << "firewall" << "firewall" << "cause" << "nft list ruleset";

    // With the tap and both filter settings taken away, the firewall texts from the fixtures are
    // what is left to judge. The program rule lets the port in, so the firewall is fine, but
    // whether the group is on the wire stays open: exit code 2.
    f = healthy();
    f.system = "windows";
    f.listen.datagrams = 0;
    f.tap = {};
    f.rp_filter_all.reset();
    f.rp_filter_adapter.reset();
    f.firewall_profile = fixture("netsh_advfirewall_currentprofile.txt").toStdString();
    f.firewall_after = fixture("netsh_advfirewall_rules.txt").toStdString();
    DiagnosisFacts windows = f;
    QTest::newRow("Windows: port 5123 allowed only by a program rule")
        << windows << none << 2 << QString() << "firewall" << "fine" << "Gravelin";
    // Renames the program rule and turns it off. Both replacements have to match the fixture to
    // the space and the CR LF; where they do not, replace() changes nothing, the rule stays on and
    // the row fails.
    windows.firewall_after = fixture("netsh_advfirewall_rules.txt").replace(QLatin1String("Rule Name:                            Gravelin"),
                                                                           QLatin1String("Rule Name:                            Gravelin (off)"))
                                 .replace(QLatin1String("Enabled:                              Yes\r\nDirection:                            In\r\nProfiles:                             Domain,Private,Public\r\nGrouping:                             \r\nLocalIP:                              Any\r\nRemoteIP:                             Any\r\nProtocol:                             Any"),
                                          QLatin1String("Enabled:                              No\r\nDirection:                            In\r\nProfiles:                             Domain,Private,Public\r\nGrouping:                             \r\nLocalIP:                              Any\r\nRemoteIP:                             Any\r\nProtocol:                             Any"))
                                 .toStdString();
    QTest::newRow("Windows: inbound blocked, no rule allows the port")
        << windows << none << 1 << "firewall" << "firewall" << "cause" << "netsh advfirewall firewall add rule";
    // Back to the facts before the rule was turned off.
    windows = f;
    QTest::newRow("Windows: no reverse-path check there") << windows << none << 2 << QString() << "reverse_path" << "" << "";
}

void TestDiagnosis::judging()
{
    QFETCH(DiagnosisFacts, facts);
    QFETCH(QList<std::string>, sources);
    QFETCH(int, exit_code);
    QFETCH(QString, cause);
    QFETCH(QString, check);
    QFETCH(QString, verdict);
    QFETCH(QString, says);
    DiagnosisRequest r = request();
    // The table holds a QList because its type is declared to Qt above; the request gets the
    // elements copied.
    r.sources.assign(sources.begin(), sources.end());
    const engine::Diagnosis diagnosis = engine::diagnose(r, facts);
    const QByteArray shown = engine::diagnosis_text(diagnosis).toUtf8();
    QCOMPARE(engine::diagnosis_exit_status(diagnosis), exit_code);
    QCOMPARE(diagnosis.cause, cause);
    const QJsonObject judged = check_of(diagnosis, check);
    QVERIFY2(judged.value("verdict").toString() == verdict, shown.constData());
    // The finding and the advice are joined, so a row's text may stand in either. An empty text is
    // contained in anything, which suits the row without a check.
    QVERIFY2((judged.value("finding").toString() + judged.value("what_to_do").toString()).contains(says), shown.constData());
    // A clean result must not hide an accusation: with exit code 0 no check may have the verdict
    // "cause", whichever check the row looks at.
    if (cause.isEmpty() && exit_code == 0) {
        for (const engine::DiagnosisCheck &each : diagnosis.checks)
            QVERIFY2(each.verdict != engine::Verdict::cause, shown.constData());
    }
}

// One diagnosis is followed into both reports. The tap has 300 datagrams, the socket none, the
// counter rises by 60 and the route back leaves by eth0, so the headline, the evidence and the
// advice must agree on the reverse-path filter.
void TestDiagnosis::report_text_and_json()
{
    DiagnosisFacts f = healthy();
    f.listen.datagrams = 0;
    f.rp_filter_all = 1;
    f.rp_drops_after = 67;
    f.tap.senders = {"10.99.0.1"};
    f.routes_back = {{"10.99.0.1", "eth0", "", ""}};
    const engine::Diagnosis diagnosis = engine::diagnose(request(), f);
    const QString text = engine::diagnosis_text(diagnosis);
    QVERIFY(text.startsWith(QLatin1String("239.77.1.2 port 5123 on eth1: reaches the adapter, dropped by the reverse-path filter\n")));
    QVERIFY(text.contains(QLatin1String("\n[cause] Reverse-path filter\n")));
    QVERIFY(text.contains(QLatin1String("IPReversePathFilter_rise=60")));
    QVERIFY(text.contains(QLatin1String("route_back_to_10.99.0.1=dev eth0")));
    QVERIFY(text.contains(QLatin1String("what to do: Add a route back to the sender through eth1")));
    const QJsonObject json = engine::diagnosis_json(diagnosis);
    QCOMPARE(json.value("verdict").toString(), QStringLiteral("cause"));
    QCOMPARE(json.value("cause").toString(), QStringLiteral("reverse_path_filter"));
    // Numbers stay numbers.
    QCOMPARE(check_of(diagnosis, "reverse_path").value("evidence").toObject().value("IPReversePathFilter_rise").toInteger(), 60);
    // Qt's JSON has one number type, so isDouble() holds for the whole number 60 too and would
    // fail for the string "60".
    QVERIFY(check_of(diagnosis, "reverse_path").value("evidence").toObject().value("IPReversePathFilter_rise").isDouble());
    // A cause that the judging can name has to be in the published list as well.
    QVERIFY(engine::diagnosis_causes().contains(json.value("cause").toString()));
}

void TestDiagnosis::nft_rules_and_their_counters()
{
    QString error;
    const QList<engine::NftRule> before = engine::parse_nft_ruleset(QByteArray::fromStdString(ruleset(3, 10)), &error);
    QCOMPARE(before.size(), 3);
    // The text is put together from the JSON expressions in nft's own syntax. The count stays out
    // of it and is kept in packets.
    QCOMPARE(before[0].text, QStringLiteral("ip daddr 239.77.1.2 udp dport 5123 counter drop"));
    QCOMPARE(before[0].handle, 2);
    QCOMPARE(before[0].packets, std::optional<std::uint64_t>(3));
    QCOMPARE(before[1].text, QStringLiteral("udp dport {5000, 5123} drop"));
    // A rule without a counter has no value, which is not the same as a counter at 0.
    QCOMPARE(before[1].packets, std::nullopt);
    QCOMPARE(before[2].text, QStringLiteral("ip saddr 10.0.0.0/8 counter accept"));
    // Against the first reading the drop goes from 3 to 28 and the accept from 10 to 50.
    const QList<engine::NftRule> after = engine::parse_nft_ruleset(QByteArray::fromStdString(ruleset(28, 50)));
    const QList<engine::RuleDrops> rising = engine::rising_drop_rules(before, after);
    // The accept rule rose too, but only drops count; the drop rose by 25.
    QCOMPARE(rising.size(), 1);
    QCOMPARE(rising[0].rule.handle, 2);
    QCOMPARE(rising[0].packets, std::uint64_t(25));
    QVERIFY(engine::rising_drop_rules(after, after).isEmpty());
    // Both drops name the group or the port; the accept does not count.
    QCOMPARE(engine::drop_rules_naming(after, "239.77.1.2", 5123).size(), 2);
    // Only the port set rule holds 5000; the other drop names another group and port 5123.
    QCOMPARE(engine::drop_rules_naming(after, "239.1.1.1", 5000).size(), 1);
    // 512 is the beginning of 5123, so ports have to be compared as numbers, not as pieces of
    // text.
    QCOMPARE(engine::drop_rules_naming(after, "239.1.1.1", 512).size(), 0);
    // Text that is not JSON gives an empty list, which could pass for a host without rules; the
    // error is what tells the two apart.
    QVERIFY(engine::parse_nft_ruleset("nft: Operation not permitted", &error).isEmpty());
    QVERIFY(error.startsWith(QLatin1String("the ruleset is not JSON")));
}

void TestDiagnosis::netsh_rules_and_profile()
{
    const QList<engine::NetshRule> rules = engine::parse_netsh_rules(fixture("netsh_advfirewall_rules.txt"));
    QCOMPARE(rules.size(), 5);
    QCOMPARE(rules[1].name, QStringLiteral("Media receivers"));
    QCOMPARE(rules[1].local_port, QStringLiteral("5000-5010,6000"));
    QCOMPARE(rules[1].protocol, QStringLiteral("UDP"));
    QCOMPARE(rules[1].action, QStringLiteral("Allow"));
    QVERIFY(rules[1].enabled);
    QVERIFY(!rules[2].enabled);
    QCOMPARE(rules[3].action, QStringLiteral("Block"));
    QCOMPARE(rules[4].program, QStringLiteral("C:\\Program Files\\Gravelin\\gravelin.exe"));
    // The rule is bound to a program, not to a port, so the field stays empty.
    QCOMPARE(rules[4].local_port, QString());
    const std::optional<engine::NetshProfile> profile = engine::parse_netsh_profile(fixture("netsh_advfirewall_currentprofile.txt"));
    // QVERIFY leaves the slot when it fails, so the optional is not dereferenced empty below.
    QVERIFY(profile);
    QCOMPARE(profile->name, QStringLiteral("Public Profile"));
    QCOMPARE(profile->on, std::optional<bool>(true));
    QVERIFY(profile->blocks_inbound);
    // Wine's netsh prints nothing: no profile, not a guess.
    QVERIFY(!engine::parse_netsh_profile(QString()));
}

// Both ends of a range belong to it: 5010 matches 5000-5010 and 5011 does not. A word such as RPC
// stands for no number here, so it matches no port, not even 135.
void TestDiagnosis::netsh_ports_data()
{
    QTest::addColumn<QString>("ports");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("matches");
    QTest::newRow("any") << "Any" << 5123 << true;
    QTest::newRow("one port") << "5123" << 5123 << true;
    QTest::newRow("other port") << "5124" << 5123 << false;
    QTest::newRow("in a range") << "5000-5010,6000" << 5010 << true;
    QTest::newRow("after a range") << "5000-5010,6000" << 5011 << false;
    QTest::newRow("last of a list") << "5000-5010,6000" << 6000 << true;
    QTest::newRow("garbage") << "RPC" << 135 << false;
}

void TestDiagnosis::netsh_ports()
{
    QFETCH(QString, ports);
    QFETCH(int, port);
    QFETCH(bool, matches);
    QCOMPARE(engine::netsh_port_matches(ports, quint16(port)), matches);
}

// Each step of a script: "see G Q L" (group G quiet since Q, L lost),
// "next T G reason" (at T the schedule picks G for that reason), "next T -"
// (it picks nothing), "done T", "keep G…" (only these groups stay joined).
void TestDiagnosis::schedule_data()
{
    QTest::addColumn<QStringList>("steps");
    // Quiet since 1000, so the five seconds are full at 6000 and not at 5999. The look ends at
    // 9000, and the same silence is due again a minute after that, at 69000.
    QTest::newRow("silent after five seconds, once per silence")
        << QStringList{"see g1 1000 0", "next 5999 -", "next 6000 g1 silent", "next 6500 -", "done 9000",
                       "next 20000 -", "next 68999 -", "next 69000 g1 silent"};
    // Being heard at 30000 starts a new silence, which is due at 35000 without waiting for the
    // minute that began at 8000.
    QTest::newRow("heard again, then silent again: a new silence")
        << QStringList{"see g1 0 0", "next 5000 g1 silent", "done 8000", "see g1 30000 0", "next 34000 -",
                       "next 35000 g1 silent"};
    // At 7000 both are due, g2 after 6000 ms and g1 after 5000. While g2 is looked at nothing else
    // is picked; g1 follows as soon as that look is done.
    QTest::newRow("one look at a time, the longest silence first")
        << QStringList{"see g1 2000 0", "see g2 1000 0", "next 7000 g2 silent", "next 7100 -", "done 10000",
                       "next 10000 g1 silent"};
    // An unchanged count of 4 is no reason to look. The rise to 9 is one, but it has to wait until
    // 30 seconds after the last look ended: 12000 + 30000 = 42000.
    QTest::newRow("rising loss, then again only after the pause")
        << QStringList{"see g1 9000 0", "next 9500 -", "see g1 9500 4", "next 9500 g1 loss", "done 12000",
                       "see g1 12000 4", "next 13000 -", "see g1 41999 9", "next 41999 -", "see g1 42000 9",
                       "next 42000 g1 loss"};
    QTest::newRow("a silence comes before a loss")
        << QStringList{"see g1 100000 50", "see g2 0 0", "next 100000 g2 silent", "done 100100",
                       "next 100100 g1 loss"};
    // A count that falls from 10 to 2 is taken as a new starting point, not as a loss. The pause
    // ended at 31000, so at 40000 the fall alone explains why nothing is picked; the step to 3 is
    // then a rise.
    QTest::newRow("a reused flow row's count starts afresh")
        << QStringList{"see g1 0 10", "next 1000 g1 loss", "done 1000", "see g1 40000 2", "next 40000 -",
                       "see g1 40000 3", "next 40000 g1 loss"};
    // Both groups have been quiet equally long, and g1 is dropped before the first look, so it
    // must not turn up once g2 is done.
    QTest::newRow("a left group is forgotten")
        << QStringList{"see g1 0 0", "see g2 0 0", "keep g2", "next 6000 g2 silent", "done 6000", "next 7000 -"};
}

// Plays a script against one schedule. The times come from the steps, so nothing here waits. A
// first word other than see, keep or done is treated as next.
void TestDiagnosis::schedule()
{
    QFETCH(QStringList, steps);
    engine::DiagnosisSchedule schedule;
    for (const QString &step : steps) {
        const QStringList word = step.split(QLatin1Char(' '));
        if (word[0] == QLatin1String("see")) {
            schedule.observe(word[1], word[2].toLongLong(), word[3].toULongLong());
        } else if (word[0] == QLatin1String("keep")) {
            schedule.keep_only(word.mid(1));
        } else if (word[0] == QLatin1String("done")) {
            schedule.done(word[1].toLongLong());
            QVERIFY(!schedule.looking());
        } else {
            const std::optional<engine::DiagnosisSchedule::Look> look = schedule.next(word[1].toLongLong());
            if (word[2] == QLatin1String("-")) {
                QVERIFY2(!look, qPrintable(step + QStringLiteral(": picked ") + (look ? look->group : QString())));
                // There is no look to compare, and the lines below would read an empty optional.
                continue;
            }
            QVERIFY2(look, qPrintable(step));
            QCOMPARE(look->group, word[2]);
            QCOMPARE(look->reason == engine::DiagnosisSchedule::Reason::silent ? QStringLiteral("silent") : QStringLiteral("loss"), word[3]);
            QVERIFY(schedule.looking());
        }
    }
}

// The window's side on facts written down: a joined group silent for five
// seconds is looked at once, its row says what the look waits for and then
// what it found, and the finding goes when the group is heard again. Rising
// loss on a group that arrives is looked at too. The clock is the test's.
void TestDiagnosis::window_findings_follow_the_group()
{
    const QString group = QStringLiteral("239.77.1.2");
    TrafficModel model;
    GroupDiagnoses diagnoses(&model, nullptr, [] { return GroupDiagnoses::Target{QStringLiteral("eth1"), 5123}; });
    std::atomic<int> looks{0};
    std::atomic<bool> arrives{false};
    std::promise<void> release;
    // Shared, because the collector runs twice and waits on it both times. Once the promise is set
    // the second wait returns at once.
    std::shared_future<void> released = release.get_future().share();
    diagnoses.set_collector([&](const DiagnosisRequest &asked, const std::function<void(const std::string &)> &progress) {
        ++looks;
        progress("listening for 3 s on " + asked.adapter);
        // Holds the first look open until the test has read the row's text in the meantime.
        released.wait();
        DiagnosisFacts facts = healthy();
        // Until arrives is set the facts describe silence: nothing in the socket or the tap, hence
        // no TTL and no senders to route back to.
        if (!arrives) {
            facts.listen.datagrams = facts.tap.on_adapter = 0;
            facts.listen.senders.clear();
            facts.tap.senders.clear();
            facts.listen.min_ttl.reset();
            facts.listen.max_ttl.reset();
            facts.routes_back.clear();
        }
        return facts;
    });
    model.set_joined_groups({group});
    diagnoses.set_joined_groups({group});
    // Read after the groups are joined. The ticks at 4 s and 5.5 s then lie well to either side of
    // the five seconds, so a slow machine does not upset them.
    const std::int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch()).count();
    const auto tick = [&](std::int64_t at) {
        model.tick(at);
        diagnoses.tick_at(at);
    };
    const auto cell = [&] { return model.index(0, TrafficModel::Diagnosis).data().toString(); };
    // Has to exist before the first look, or its signal could be missed.
    QSignalSpy diagnosed(&diagnoses, &GroupDiagnoses::diagnosed);

    tick(start + 4000);
    QVERIFY(!diagnoses.looking());
    QVERIFY(!model.column_in_use(TrafficModel::Diagnosis));
    tick(start + 5500);
    QVERIFY(diagnoses.looking());
    QCOMPARE(cell(), QStringLiteral("looking…"));
    // Runs the event loop while it compares, so the collector's progress can reach the row; the
    // comparison before it does not.
    QTRY_COMPARE(cell(), QStringLiteral("looking: listening for 3 s on eth1…"));
    QVERIFY(model.column_in_use(TrafficModel::Diagnosis));
    release.set_value();
    QVERIFY(diagnosed.wait(5000));
    QCOMPARE(cell(), QStringLiteral("not on the wire at eth1"));
    QCOMPARE(model.index(0, TrafficModel::Address).data().toString(), QStringLiteral("nothing received"));
    QVERIFY(model.index(0, TrafficModel::Diagnosis).data(Qt::ToolTipRole).toString().contains(QLatin1String("What to do")));
    QCOMPARE(diagnoses.diagnosis(group)->cause, QStringLiteral("not_on_wire"));
    // The same silence is not looked at again soon.
    tick(start + 20'000);
    QVERIFY(!diagnoses.looking());

    // Heard: the row becomes the flow's, and the silence's finding goes.
    TrafficSnapshot snapshot;
    // The destination is what ties the flow to the joined group. It was last heard half a second
    // before the next tick, so the group is no longer silent.
    FlowSnapshot flow;
    flow.serial = 1;
    flow.sender_address = QStringLiteral("192.168.5.9");
    flow.sender_port = 4000;
    flow.destination = group;
    flow.datagrams = 10;
    flow.bytes = 1000;
    flow.last_heard_ms = start + 21'000;
    snapshot.flows.push_back(flow);
    model.apply(snapshot);
    tick(start + 21'500);
    QVERIFY(!model.group_finding(group));
    QVERIFY(!model.column_in_use(TrafficModel::Diagnosis));

    // It loses datagrams: looked at (half a minute after the last look), and
    // nothing here explains it.
    arrives = true;
    // The figures agree with each other: 20 received and 10 lost make the 30 expected. The flow is
    // heard at the very time of the tick, which leaves the loss as the reason to look.
    flow.datagrams = 20;
    flow.figures.has_sequence = true;
    flow.figures.expected = 30;
    flow.figures.lost = 10;
    flow.last_heard_ms = start + 40'000;
    snapshot.flows = {flow};
    model.apply(snapshot);
    tick(start + 40'000);
    QVERIFY(diagnoses.looking());
    QVERIFY(diagnosed.wait(5000));
    // The count also shows that the ticks in between, at 20 s and 21.5 s, started no look.
    QCOMPARE(looks.load(), 2);
    QCOMPARE(cell(), QStringLiteral("losing datagrams; nothing on this host explains it"));
    QCOMPARE(model.group_of_row(0), group);

    // Left: the finding goes with the group.
    model.set_joined_groups({});
    diagnoses.set_joined_groups({});
    QVERIFY(!model.group_finding(group));
}

QTEST_GUILESS_MAIN(TestDiagnosis)
#include "test_diagnosis.moc"
