// gravelin-watch --diagnose against causes made for real: two namespaces
// joined by a veth pair, a sender in a, the watch in b looking at gvb0, and
// in b whatever keeps the group away (a strict reverse-path filter and a
// sender from another subnet, an nftables drop rule, the adapter down, the
// group arriving on another adapter, a source join past igmp_max_msf,
// another program holding the port). Each time the diagnosis must name that
// cause and no other, and a healthy group must come out fine. The figures it
// gives are held against the kernel's own counters and nftables' counter,
// read by the test itself.

#include "netns_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest/QtTest>
#include <future>

namespace {

constexpr int PORT = 5123;
constexpr const char *GROUP = "239.77.1.2";
// The sender outlasts the listen: 250 datagrams, 10 ms apart, 2.5 s.
constexpr int SEND_COUNT = 250;
constexpr int SEND_GAP_US = 10'000;
constexpr const char *LISTEN_SECONDS = "1.5";

enum class Scenario { healthy, reverse_path, firewall, adapter_down, other_adapter, source_limit, nothing_sent };

struct Outcome {
    int exit_code = -1;
    QJsonObject diagnosis;
    std::size_t sent = 0;
    QString errors;
};

QJsonObject check_of(const QJsonObject &diagnosis, const QString &id)
{
    for (const QJsonValue &check : diagnosis.value(QLatin1String("checks")).toArray()) {
        if (check.toObject().value(QLatin1String("check")).toString() == id)
            return check.toObject();
    }
    return {};
}

QStringList checks_with_verdict(const QJsonObject &diagnosis, const QString &verdict)
{
    QStringList ids;
    for (const QJsonValue &check : diagnosis.value(QLatin1String("checks")).toArray()) {
        if (check.toObject().value(QLatin1String("verdict")).toString() == verdict)
            ids << check.toObject().value(QLatin1String("check")).toString();
    }
    return ids;
}

// A counter of /proc/net/netstat as namespace `ns` has it.
quint64 netstat_counter(const NetnsPair &pair, const QString &ns, const QString &name)
{
    QString text;
    pair.exec_in(ns, {"cat", "/proc/net/netstat"}, &text);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        const QStringList names = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList values = lines[i + 1].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype at = names.indexOf(name);
        if (at > 0 && at < values.size())
            return values[at].toULongLong();
    }
    return 0;
}

// Runs the watch's diagnosis in b (behind `prefix`, such as a capability
// drop) while a sends from `source` (nothing when empty).
Outcome diagnose(const NetnsPair &pair, const QString &source, const QStringList &extra = {},
                 const QStringList &prefix = {})
{
    Outcome outcome;
    std::future<std::size_t> sending;
    if (!source.isEmpty()) {
        std::vector<std::string> payloads(SEND_COUNT, std::string(100, 'd'));
        sending = std::async(std::launch::async, [&pair, source, payloads] {
            return send_udp_from(pair, pair.name_a(), source.toStdString(), GROUP, PORT, payloads, SEND_GAP_US);
        });
    }
    QProcess watch;
    watch.start(QStringLiteral("ip"), QStringList{"netns", "exec", pair.name_b()} + prefix +
                                          QStringList{qEnvironmentVariable("GRAVELIN_WATCH_BINARY"), "-i",
                                                      NetnsPair::VETH_B, "-p", QString::number(PORT), "--diagnose",
                                                      "--json", "-t", LISTEN_SECONDS} +
                                          extra + QStringList{GROUP});
    if (!watch.waitForFinished(30'000)) {
        watch.kill();
        watch.waitForFinished(5000);
    }
    if (sending.valid())
        outcome.sent = sending.get();
    outcome.exit_code = watch.exitStatus() == QProcess::NormalExit ? watch.exitCode() : -1;
    outcome.errors = QString::fromLocal8Bit(watch.readAllStandardError());
    const QByteArray line = watch.readAllStandardOutput().trimmed();
    outcome.diagnosis = QJsonDocument::fromJson(line).object();
    return outcome;
}

} // namespace

class NetnsDiagnosis : public QObject {
    Q_OBJECT

private slots:
    void causes_data();
    void causes();
    void port_held_names_the_program();
    void full_buffer_of_another_receiver();
    void without_cap_net_raw_the_tap_says_so_data();
    void without_cap_net_raw_the_tap_says_so();
    void normal_run_diagnoses_a_silent_group();
    void ttl_through_a_router_data();
    void ttl_through_a_router();
};

void NetnsDiagnosis::causes_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("cause");       // empty for none
    QTest::addColumn<QString>("check");       // the check that must find it
    QTest::addColumn<QString>("summary");     // a part of the short phrase

    QTest::newRow("healthy group") << Scenario::healthy << 0 << QString() << QString() << "arrives";
    QTest::newRow("rp_filter=1, off-link sender")
        << Scenario::reverse_path << 1 << "reverse_path_filter" << "reverse_path"
        << "reaches the adapter, dropped by the reverse-path filter";
    QTest::newRow("nftables drop rule") << Scenario::firewall << 1 << "firewall" << "firewall"
                                        << "reaches the adapter, dropped by the firewall";
    QTest::newRow("adapter down") << Scenario::adapter_down << 1 << "adapter_down" << "adapter" << "gvb0 is down";
    QTest::newRow("arrives on another adapter") << Scenario::other_adapter << 1 << "other_adapter" << "wire"
                                                << "arrives on gvb1, not on gvb0";
    QTest::newRow("source join past igmp_max_msf") << Scenario::source_limit << 1 << "join_refused" << "membership"
                                                   << "join refused";
    QTest::newRow("nobody sends") << Scenario::nothing_sent << 1 << "not_on_wire" << "wire" << "not on the wire at gvb0";
}

void NetnsDiagnosis::causes()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    QFETCH(Scenario, scenario);
    QFETCH(int, exit_code);
    QFETCH(QString, cause);
    QFETCH(QString, check);
    QFETCH(QString, summary);
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString a = pair.name_a(), b = pair.name_b();
    QString source = QLatin1String(NetnsPair::ADDRESS_A);
    QStringList extra;
    switch (scenario) {
    case Scenario::healthy:
    case Scenario::nothing_sent:
        break;
    case Scenario::reverse_path:
    case Scenario::firewall:
    case Scenario::adapter_down: {
        // Made as the window's diagnosis test makes them.
        const DiagnosisCause made = scenario == Scenario::reverse_path ? DiagnosisCause::reverse_path
                                    : scenario == Scenario::firewall   ? DiagnosisCause::firewall
                                                                       : DiagnosisCause::adapter_down;
        std::string from;
        const QString failed = make_diagnosis_cause(pair, made, QLatin1String(GROUP), PORT, &from);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        source = QString::fromStdString(from);
        break;
    }
    case Scenario::other_adapter:
        QVERIFY(pair.ip(a, {"link", "add", "gva1", "type", "veth", "peer", "name", "gvb1", "netns", b}));
        QVERIFY(pair.ip(a, {"addr", "add", "10.78.0.1/24", "dev", "gva1"}));
        QVERIFY(pair.ip(a, {"link", "set", "gva1", "up"}));
        QVERIFY(pair.ip(b, {"addr", "add", "10.78.0.2/24", "dev", "gvb1"}));
        QVERIFY(pair.ip(b, {"link", "set", "gvb1", "up"}));
        source = QStringLiteral("10.78.0.1");
        break;
    case Scenario::source_limit:
        QCOMPARE(pair.exec_in(b, {"sysctl", "-qw", "net.ipv4.igmp_max_msf=2"}), 0);
        extra = QStringList{"--source", "10.77.0.1", "--source", "10.77.0.5", "--source", "10.77.0.6"};
        break;
    }
    if (scenario == Scenario::nothing_sent)
        source.clear();

    const quint64 rp_before = netstat_counter(pair, b, QStringLiteral("IPReversePathFilter"));
    const Outcome outcome = diagnose(pair, source, extra);
    const quint64 rp_after = netstat_counter(pair, b, QStringLiteral("IPReversePathFilter"));
    const QJsonObject &d = outcome.diagnosis;
    const QByteArray shown = QJsonDocument(d).toJson() + outcome.errors.toLocal8Bit();
    QVERIFY2(!d.isEmpty(), shown.constData());
    QCOMPARE(outcome.exit_code, exit_code);
    QCOMPARE(d.value("cause").toString(), cause);
    QVERIFY2(d.value("summary").toString().contains(summary), shown.constData());
    if (cause.isEmpty())
        QVERIFY2(checks_with_verdict(d, "cause").isEmpty(), shown.constData());
    else
        QCOMPARE(check_of(d, check).value("verdict").toString(), QStringLiteral("cause"));
    if (!source.isEmpty())
        QCOMPARE(outcome.sent, std::size_t(SEND_COUNT));

    const QJsonObject wire = check_of(d, "wire").value("evidence").toObject();
    switch (scenario) {
    case Scenario::healthy: {
        // What reached the socket came from the sender, and the tap saw it too.
        const quint64 received = quint64(d.value("datagrams").toInteger());
        QVERIFY(received > 0);
        QVERIFY(received <= outcome.sent);
        QVERIFY(quint64(wire.value("on_adapter").toInteger()) >= received);
        QCOMPARE(check_of(d, "wire").value("verdict").toString(), QStringLiteral("fine"));
        break;
    }
    case Scenario::reverse_path: {
        // The kernel's own counter rose by at least what the diagnosis saw rise.
        const QJsonObject evidence = check_of(d, "reverse_path").value("evidence").toObject();
        const quint64 seen = quint64(evidence.value("IPReversePathFilter_rise").toInteger());
        QVERIFY2(seen > 0, shown.constData());
        QVERIFY(rp_after - rp_before >= seen);
        QCOMPARE(evidence.value("rp_filter_in_force").toInteger(), 1);
        QCOMPARE(evidence.value("route_back_to_10.99.0.1").toString(), QStringLiteral("dev gvd0"));
        QVERIFY(wire.value("on_adapter").toInteger() > 0);
        QCOMPARE(d.value("datagrams").toInteger(), 0);
        break;
    }
    case Scenario::firewall: {
        // The rule is named, and what it counted while the diagnosis listened
        // is no more than nftables' own counter at the end.
        QString ruleset;
        QCOMPARE(pair.exec_in(b, {"nft", "list", "ruleset"}, &ruleset), 0);
        const QRegularExpressionMatch counter = QRegularExpression(QStringLiteral("counter packets (\\d+)")).match(ruleset);
        QVERIFY(counter.hasMatch());
        const QJsonObject evidence = check_of(d, "firewall").value("evidence").toObject();
        QString named;
        for (auto it = evidence.begin(); it != evidence.end(); ++it) {
            if (it.key().startsWith(QLatin1String("inet gdiag input handle")))
                named = it.value().toString();
        }
        const QRegularExpressionMatch counted = QRegularExpression(QStringLiteral("\\+(\\d+) packets")).match(named);
        QVERIFY2(counted.hasMatch(), shown.constData());
        QVERIFY(counted.captured(1).toULongLong() > 0);
        QVERIFY(counted.captured(1).toULongLong() <= counter.captured(1).toULongLong());
        QVERIFY2(named.contains(QStringLiteral("ip daddr %1").arg(GROUP)), shown.constData());
        QVERIFY(check_of(d, "firewall").value("finding").toString().contains(QLatin1String("inet gdiag input")));
        QCOMPARE(check_of(d, "reverse_path").value("verdict").toString(), QStringLiteral("fine"));
        break;
    }
    case Scenario::other_adapter:
        QVERIFY2(wire.value("on_other_adapters").toString().startsWith(QLatin1String("gvb1 (")), shown.constData());
        QCOMPARE(wire.value("on_adapter").toInteger(), 0);
        break;
    case Scenario::source_limit: {
        const QJsonObject membership = check_of(d, "membership");
        QCOMPARE(membership.value("evidence").toObject().value("igmp_max_msf").toInteger(), 2);
        QVERIFY2(membership.value("what_to_do").toString().contains(QLatin1String("igmp_max_msf")), shown.constData());
        break;
    }
    case Scenario::adapter_down:
        QCOMPARE(check_of(d, "adapter").value("evidence").toObject().value("state").toString(), QStringLiteral("down"));
        break;
    case Scenario::nothing_sent:
        QCOMPARE(wire.value("on_adapter").toInteger(), 0);
        break;
    }
}

void NetnsDiagnosis::port_held_names_the_program()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"/usr/bin/python3"});
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    // Another program holds the port on every address, without sharing it.
    QProcess holder;
    holder.start(QStringLiteral("ip"),
                 {"netns", "exec", pair.name_b(), "/usr/bin/python3", "-c",
                  QStringLiteral("import socket, sys, time\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('0.0.0.0', %1))\n"
                                 "print('bound', flush=True)\n"
                                 "time.sleep(30)\n")
                      .arg(PORT)});
    QVERIFY(holder.waitForReadyRead(10'000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("bound"));
    const auto end_holder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    const Outcome outcome = diagnose(pair, QLatin1String(NetnsPair::ADDRESS_A));
    const QJsonObject &d = outcome.diagnosis;
    const QByteArray shown = QJsonDocument(d).toJson() + outcome.errors.toLocal8Bit();
    QCOMPARE(outcome.exit_code, 1);
    QCOMPARE(d.value("cause").toString(), QStringLiteral("port_held"));
    const QString holders = check_of(d, "socket").value("evidence").toObject().value("other_holders").toString();
    // The pid named is the holder's: its command line is the script above.
    const QRegularExpressionMatch pid =
        QRegularExpression(QStringLiteral("^python3 \\(pid (\\d+)\\) on 0\\.0\\.0\\.0:%1$").arg(PORT)).match(holders);
    QVERIFY2(pid.hasMatch(), shown.constData());
    QFile command_line(QStringLiteral("/proc/%1/cmdline").arg(pid.captured(1)));
    QVERIFY(command_line.open(QIODevice::ReadOnly));
    QVERIFY(command_line.readAll().contains(QByteArrayLiteral("s.bind(('0.0.0.0', ") + QByteArray::number(PORT)));
    QVERIFY2(d.value("summary").toString().startsWith(QStringLiteral("port %1 held by python3").arg(PORT)), shown.constData());
}

void NetnsDiagnosis::full_buffer_of_another_receiver()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"/usr/bin/python3"});
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    // A receiver sharing the port with the smallest buffer, which does not
    // read until told to; then it drains what it holds and says how many.
    QProcess receiver;
    receiver.start(QStringLiteral("ip"),
                   {"netns", "exec", pair.name_b(), "/usr/bin/python3", "-c",
                    QStringLiteral("import socket, sys\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)\n"
                                   "s.bind(('%1', %2))\n"
                                   "s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
                                   "             socket.inet_aton('%1') + socket.inet_aton('%3'))\n"
                                   "print('joined', flush=True)\n"
                                   "sys.stdin.readline()\n"
                                   "s.setblocking(False)\n"
                                   "n = 0\n"
                                   "try:\n"
                                   "    while True:\n"
                                   "        s.recv(2048)\n"
                                   "        n += 1\n"
                                   "except BlockingIOError:\n"
                                   "    pass\n"
                                   "print(n, flush=True)\n")
                        .arg(GROUP)
                        .arg(PORT)
                        .arg(NetnsPair::ADDRESS_B)});
    const auto end_receiver = qScopeGuard([&receiver] {
        receiver.kill();
        receiver.waitForFinished(5000);
    });
    QVERIFY(receiver.waitForReadyRead(10'000));
    QCOMPARE(receiver.readAllStandardOutput().trimmed(), QByteArray("joined"));
    const Outcome outcome = diagnose(pair, QLatin1String(NetnsPair::ADDRESS_A));
    receiver.write("\n");
    QVERIFY(receiver.waitForFinished(10'000));
    const quint64 queued = receiver.readAllStandardOutput().trimmed().toULongLong();
    const QJsonObject &d = outcome.diagnosis;
    const QByteArray shown = QJsonDocument(d).toJson() + outcome.errors.toLocal8Bit();
    QCOMPARE(outcome.sent, std::size_t(SEND_COUNT));
    QCOMPARE(outcome.exit_code, 1);
    QCOMPARE(d.value("cause").toString(), QStringLiteral("receive_buffer"));
    QVERIFY2(d.value("summary").toString().startsWith(QLatin1String("arrives, but python3's receive buffer overflows")),
             shown.constData());
    // Every datagram reached the receiver's socket or was dropped there:
    // what it drained tells how many were dropped in all, the diagnosis saw
    // some of them (those while it listened), and its own socket got them.
    const quint64 seen = quint64(check_of(d, "socket").value("evidence").toObject().value("other_holder_drops_rise").toInteger());
    QVERIFY2(seen > 0, shown.constData());
    QVERIFY(seen <= SEND_COUNT - queued);
    QVERIFY(d.value("datagrams").toInteger() > 0);
    QCOMPARE(check_of(d, "socket").value("evidence").toObject().value("drops").toInteger(), 0);
}

void NetnsDiagnosis::without_cap_net_raw_the_tap_says_so_data()
{
    QTest::addColumn<bool>("drop_rule");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("cause");
    QTest::newRow("healthy group") << false << 0 << QString();
    QTest::newRow("nftables drop rule") << true << 1 << "firewall";
}

void NetnsDiagnosis::without_cap_net_raw_the_tap_says_so()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"setpriv", "nft"});
    QFETCH(bool, drop_rule);
    QFETCH(int, exit_code);
    QFETCH(QString, cause);
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    if (drop_rule) {
        std::string source;
        const QString failed = make_diagnosis_cause(pair, DiagnosisCause::firewall, QLatin1String(GROUP), PORT, &source);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    // Root without CAP_NET_RAW: gone from the bounding and inheritable sets,
    // so the program does not get it back when it is started.
    const Outcome outcome = diagnose(pair, QLatin1String(NetnsPair::ADDRESS_A), {},
                                     {"setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--"});
    const QJsonObject &d = outcome.diagnosis;
    const QByteArray shown = QJsonDocument(d).toJson() + outcome.errors.toLocal8Bit();
    QVERIFY2(!d.isEmpty(), shown.constData());
    const QJsonObject wire = check_of(d, "wire");
    QCOMPARE(wire.value("verdict").toString(), QStringLiteral("cannot tell"));
    QVERIFY2(wire.value("finding").toString().contains(QLatin1String("needs CAP_NET_RAW")), shown.constData());
    QVERIFY(wire.value("what_to_do").toString().contains(QLatin1String("setcap cap_net_raw+ep")));
    // The others still answer.
    for (const char *id : {"adapter", "socket", "membership", "reverse_path"})
        QCOMPARE(check_of(d, id).value("verdict").toString(), QStringLiteral("fine"));
    QCOMPARE(outcome.exit_code, exit_code);
    QCOMPARE(d.value("cause").toString(), cause);
    if (!drop_rule)
        QVERIFY(d.value("datagrams").toInteger() > 0);
}

// A plain run of the watch (not --diagnose) on a group that a drop rule
// keeps away: after a few silent seconds the group is looked at on its own,
// its line carries the diagnosis, and /metrics gives the cause's gauge 1 and
// every other cause's 0. The rule's own counter says the group did reach b.
void NetnsDiagnosis::normal_run_diagnoses_a_silent_group()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft", "/usr/bin/python3"});
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString b = pair.name_b();
    QVERIFY(pair.ip(b, {"link", "set", "lo", "up"}));
    std::string source;
    const QString failed = make_diagnosis_cause(pair, DiagnosisCause::firewall, QLatin1String(GROUP), PORT, &source);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    constexpr int METRICS_PORT = 19131;  // inside b, the test's own namespace

    // 1400 datagrams 10 ms apart: 14 s, longer than the silence before the look and the look.
    std::future<std::size_t> sending = std::async(std::launch::async, [&pair, source] {
        return send_udp_from(pair, pair.name_a(), source, GROUP, PORT, std::vector<std::string>(1400, std::string(100, 'n')),
                             10'000);
    });
    QProcess watch;
    watch.start(QStringLiteral("ip"), {"netns", "exec", b, qEnvironmentVariable("GRAVELIN_WATCH_BINARY"), "-i",
                                       NetnsPair::VETH_B, "-p", QString::number(PORT), "--json", "-t", "13", "--metrics",
                                       QStringLiteral("127.0.0.1:%1").arg(METRICS_PORT), GROUP});
    const auto end_watch = qScopeGuard([&watch] {
        if (watch.state() != QProcess::NotRunning) {
            watch.kill();
            watch.waitForFinished(5000);
        }
    });
    QVERIFY(watch.waitForStarted(5000));
    QByteArray output;
    QJsonObject line;
    QDeadlineTimer deadline(20'000);
    while (line.isEmpty() && !deadline.hasExpired() && watch.state() == QProcess::Running) {
        watch.waitForReadyRead(200);
        output += watch.readAllStandardOutput();
        for (const QByteArray &text : output.split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(text).object();
            if (object.value("type").toString() == QLatin1String("group"))
                line = object;
        }
    }
    QVERIFY2(!line.isEmpty(), output.constData());
    // Scraped while the group is still silent, so the finding still holds.
    QString metrics;
    QCOMPARE(pair.exec_in(b, {"/usr/bin/python3", "-c",
                              QStringLiteral("import urllib.request\n"
                                             "print(urllib.request.urlopen('http://127.0.0.1:%1/metrics', timeout=5).read().decode())")
                                  .arg(METRICS_PORT)},
                          &metrics),
             0);
    QVERIFY(watch.waitForFinished(20'000));
    output += watch.readAllStandardOutput();
    QCOMPARE(sending.get(), std::size_t(1400));

    QCOMPARE(line.value("group").toString(), QLatin1String(GROUP));
    const QJsonObject d = line.value("diagnosis").toObject();
    const QByteArray shown = QJsonDocument(line).toJson() + metrics.toUtf8();
    QCOMPARE(d.value("cause").toString(), QStringLiteral("firewall"));
    QVERIFY2(d.value("summary").toString().contains(QLatin1String("dropped by the firewall")), shown.constData());
    QVERIFY2(check_of(d, "firewall").value("finding").toString().contains(QLatin1String("inet gdiag input")), shown.constData());
    // The rule dropped what the tap saw reach the adapter, and more.
    QString ruleset;
    QCOMPARE(pair.exec_in(b, {"nft", "list", "ruleset"}, &ruleset), 0);
    const QRegularExpressionMatch counter = QRegularExpression(QStringLiteral("counter packets (\\d+)")).match(ruleset);
    QVERIFY(counter.hasMatch());
    const quint64 on_adapter = quint64(check_of(d, "wire").value("evidence").toObject().value("on_adapter").toInteger());
    QVERIFY2(on_adapter > 0, shown.constData());
    QVERIFY(counter.captured(1).toULongLong() >= on_adapter);
    // Nothing reached the watch's socket: no flow line.
    QVERIFY2(!output.contains("\"type\":\"flow\""), output.constData());

    // Every cause of the group has its sample; only the firewall's is 1.
    const QString place = QStringLiteral("interface=\"gvb0\",port=\"%1\",group=\"%2\"").arg(PORT).arg(GROUP);
    for (const QString &cause : QStringList{"firewall", "reverse_path_filter", "not_on_wire", "adapter_down"}) {
        const QString series = QStringLiteral("gravelin_group_diagnosis{%1,cause=\"%2\"} ").arg(place, cause);
        QVERIFY2(metrics.contains(series + (cause == QLatin1String("firewall") ? "1\n" : "0\n")), qPrintable(series + "\n" + metrics));
    }
}

// A TTL that does not reach: a in front, a router namespace b, the receiver
// in a third namespace c behind it. The router forwards the group as a
// multicast router does, one TTL less and nothing that arrives with TTL 1;
// this kernel has no multicast routing, so nftables' forwarding at gvb0's
// ingress does it, and its counters say what the router dropped and passed.
// With TTL 1 the group never reaches c: "not on the wire here". With TTL 2
// it arrives with TTL 1, and the TTL check warns that one router more ends it.
void NetnsDiagnosis::ttl_through_a_router_data()
{
    QTest::addColumn<int>("ttl");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("summary");
    QTest::newRow("TTL 1: ends at the router") << 1 << 1 << "not_on_wire" << "not on the wire at gvc0";
    QTest::newRow("TTL 2: arrives with TTL 1") << 2 << 0 << QString() << "arrives";
}

void NetnsDiagnosis::ttl_through_a_router()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    QFETCH(int, ttl);
    QFETCH(int, exit_code);
    QFETCH(QString, cause);
    QFETCH(QString, summary);
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString a = pair.name_a(), b = pair.name_b();
    const QString c = pair.name_a().chopped(1) + QLatin1Char('c');
    QVERIFY(pair.ip({}, {"netns", "add", c}));
    const auto remove_c = qScopeGuard([&pair, c] { pair.ip({}, {"netns", "del", c}); });
    QVERIFY(pair.ip(b, {"link", "add", "gvr0", "type", "veth", "peer", "name", "gvc0", "netns", c}));
    QVERIFY(pair.ip(b, {"addr", "add", "10.76.0.1/24", "dev", "gvr0"}));
    QVERIFY(pair.ip(b, {"link", "set", "gvr0", "up"}));
    QVERIFY(pair.ip(c, {"link", "set", "lo", "up"}));
    QVERIFY(pair.ip(c, {"addr", "add", "10.76.0.2/24", "dev", "gvc0"}));
    QVERIFY(pair.ip(c, {"link", "set", "gvc0", "up"}));
    QVERIFY(pair.ip(c, {"route", "add", "10.77.0.0/24", "via", "10.76.0.1"}));
    const QString match = QStringLiteral("ip daddr %1 udp dport %2").arg(GROUP).arg(PORT);
    QCOMPARE(pair.exec_in(b, {"nft", "add table netdev router"}), 0);
    QCOMPARE(pair.exec_in(b, {"nft", "add chain netdev router in { type filter hook ingress device gvb0 priority 0 ; }"}), 0);
    QCOMPARE(pair.exec_in(b, {"nft", QStringLiteral("add rule netdev router in %1 ip ttl 1 counter drop").arg(match)}), 0);
    for (int hop = 2; hop <= 4; ++hop)
        QCOMPARE(pair.exec_in(b, {"nft", QStringLiteral("add rule netdev router in %1 ip ttl %2 ip ttl set %3 counter fwd to gvr0")
                                             .arg(match)
                                             .arg(hop)
                                             .arg(hop - 1)}),
                 0);

    // 250 datagrams 10 ms apart from a outlast the listening in c.
    QProcess sender;
    sender.start(QStringLiteral("ip"), {"netns", "exec", a, qEnvironmentVariable("GRAVELIN_SEND_BINARY"), "-q", "-i",
                                        NetnsPair::ADDRESS_A, "-p", QString::number(PORT), "--ttl", QString::number(ttl),
                                        "-r", "100", "-n", QString::number(SEND_COUNT), GROUP});
    QProcess watch;
    watch.start(QStringLiteral("ip"), {"netns", "exec", c, qEnvironmentVariable("GRAVELIN_WATCH_BINARY"), "-i", "gvc0", "-p",
                                       QString::number(PORT), "--diagnose", "--json", "-t", LISTEN_SECONDS, GROUP});
    const auto end_both = qScopeGuard([&sender, &watch] {
        for (QProcess *process : {&sender, &watch}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    });
    QVERIFY(watch.waitForFinished(30'000));
    QVERIFY(sender.waitForFinished(30'000));
    QCOMPARE(sender.exitCode(), 0);
    const QJsonObject d = QJsonDocument::fromJson(watch.readAllStandardOutput().trimmed()).object();
    const QByteArray shown = QJsonDocument(d).toJson() + watch.readAllStandardError();
    QVERIFY2(!d.isEmpty(), shown.constData());
    QCOMPARE(watch.exitCode(), exit_code);
    QCOMPARE(d.value("cause").toString(), cause);
    QVERIFY2(d.value("summary").toString().contains(summary), shown.constData());

    // The router's own counters: what ended there, and what it passed on.
    QString ruleset;
    QCOMPARE(pair.exec_in(b, {"nft", "list", "chain", "netdev", "router", "in"}, &ruleset), 0);
    const QRegularExpressionMatch dropped =
        QRegularExpression(QStringLiteral("ip ttl 1 counter packets (\\d+)")).match(ruleset);
    const QRegularExpressionMatch passed =
        QRegularExpression(QStringLiteral("ip ttl 2 ip ttl set 1 counter packets (\\d+)")).match(ruleset);
    QVERIFY2(dropped.hasMatch() && passed.hasMatch(), qPrintable(ruleset));
    const QJsonObject wire = check_of(d, "wire").value("evidence").toObject();
    if (ttl == 1) {
        QCOMPARE(dropped.captured(1).toULongLong(), quint64(SEND_COUNT));
        QCOMPARE(passed.captured(1).toULongLong(), quint64(0));
        QCOMPARE(wire.value("on_adapter").toInteger(), 0);
        QCOMPARE(check_of(d, "wire").value("verdict").toString(), QStringLiteral("cause"));
        QVERIFY2(checks_with_verdict(d, "cause") == QStringList{"wire"}, shown.constData());
    } else {
        QCOMPARE(dropped.captured(1).toULongLong(), quint64(0));
        QCOMPARE(passed.captured(1).toULongLong(), quint64(SEND_COUNT));
        // What the receiver saw is no more than what the router passed on.
        const quint64 received = quint64(d.value("datagrams").toInteger());
        QVERIFY(received > 0);
        QVERIFY(received <= quint64(SEND_COUNT));
        QVERIFY(quint64(wire.value("on_adapter").toInteger()) >= received);
        const QJsonObject ttl_check = check_of(d, "ttl");
        QCOMPARE(ttl_check.value("evidence").toObject().value("min_ttl").toInteger(), 1);
        QVERIFY2(ttl_check.value("finding").toString().contains(QLatin1String("one router more")), shown.constData());
        QVERIFY2(checks_with_verdict(d, "cause").isEmpty(), shown.constData());
    }
}

QTEST_GUILESS_MAIN(NetnsDiagnosis)
#include "netns_diagnosis.moc"
