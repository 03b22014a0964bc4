// The real gravelin-watch binary receiving real multicast in namespaces,
// judged by counts no one here made: gravelin-send in namespace a sends a
// known number of datagrams; in namespace b an nftables rule drops some of
// them at random and counts what it drops, and Debian's own Prometheus server
// scrapes the watch's /metrics and answers for the counters through its query
// API.
//
// The drop rule never touches the first and the last sequence number: a
// receiver cannot know of datagrams lost before the first one it sees or
// after the last, so only then must Lost equal the rule's counter exactly.

#include "netns_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int DROP_PERCENT = 10;
constexpr int PROMETHEUS_PORT = 19090;  // inside namespace b, which is the test's own
constexpr int METRICS_PORT = 19105;

QString binary(const char *variable)
{
    return qEnvironmentVariable(variable);
}

// A program started in a namespace through "ip netns exec", which execs it:
// the process's pid is the program's own, so it is ended by that pid.
class NamespaceProcess {
public:
    void start(const QString &ns, const QString &program, const QStringList &arguments)
    {
        process_.start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + arguments);
    }
    ~NamespaceProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool started() { return process_.waitForStarted(5000); }
    // SIGTERM, then up to `ms` for it to end.
    bool terminate(int ms)
    {
        process_.terminate();
        return process_.waitForFinished(ms);
    }
    bool wait(int ms) { return process_.waitForFinished(ms); }
    QProcess &process() { return process_; }

private:
    QProcess process_;
};

// Waits until the system in `ns` lists `group` as joined, as /proc/net/igmp
// does (the group in little-endian hex): the watch is then receiving.
bool wait_for_membership(const NetnsPair &pair, const QString &ns, const char *group, int ms)
{
    in_addr address{};
    ::inet_pton(AF_INET, group, &address);
    const QString hex = QStringLiteral("%1").arg(address.s_addr, 8, 16, QLatin1Char('0')).toUpper();
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QString listing;
        pair.exec_in(ns, {"cat", "/proc/net/igmp"}, &listing);
        if (listing.contains(hex))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// The users count of `group` in /proc/net/igmp of `ns` (0 when not listed), and
// whether /proc/net/mcfilter there lists every one of `sources` for it.
struct Listed {
    int users = 0;
    bool sources = false;
};

Listed read_listing(const NetnsPair &pair, const QString &ns, const char *group, const QStringList &sources)
{
    in_addr address{};
    ::inet_pton(AF_INET, group, &address);
    const QString igmp_hex = QStringLiteral("%1").arg(address.s_addr, 8, 16, QLatin1Char('0')).toUpper();
    Listed listed;
    QString igmp, mcfilter;
    pair.exec_in(ns, {"cat", "/proc/net/igmp"}, &igmp);
    pair.exec_in(ns, {"cat", "/proc/net/mcfilter"}, &mcfilter);
    for (const QString &line : igmp.split('\n')) {
        const QStringList fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == igmp_hex)
            listed.users = fields[1].toInt();
    }
    // mcfilter prints the group and the source in host order: 0xe84d0203.
    const auto host_hex = [](const QString &dotted) {
        in_addr a{};
        ::inet_pton(AF_INET, qPrintable(dotted), &a);
        return QStringLiteral("0x%1").arg(ntohl(a.s_addr), 8, 16, QLatin1Char('0'));
    };
    listed.sources = true;
    for (const QString &source : sources) {
        const QString pair_text = host_hex(QLatin1String(group)) + ' ' + host_hex(source);
        if (!mcfilter.simplified().contains(pair_text))
            listed.sources = false;
    }
    return listed;
}

// Sends `count` datagrams of gravelin-send's own payload from namespace a.
QString send_datagrams(const NetnsPair &pair, const char *group, int port, int count, int rate,
                       const QString &sender = QString::fromLatin1(NetnsPair::ADDRESS_A))
{
    QString output;
    const int status = pair.exec_in(pair.name_a(), {binary("GRAVELIN_SEND_BINARY"), "-q", "-i", sender, "-p",
                                                    QString::number(port), "-n", QString::number(count), "-r",
                                                    QString::number(rate), "-s", "200", QLatin1String(group)},
                                    &output);
    return status == 0 ? QString() : QStringLiteral("gravelin-send failed (%1): %2").arg(status).arg(output);
}

// An nftables table in namespace b whose rule drops `percent` of the
// group's datagrams at random on input, apart from sequence numbers 0 and
// last (gravelin-send's number is the 8 bytes after the 4-byte magic of the
// UDP payload: transport header bits 96-159), and counts what it drops.
class DropRule {
public:
    explicit DropRule(const NetnsPair &pair) : pair_(pair) {}
    ~DropRule() { pair_.exec_in(pair_.name_b(), {"nft", "delete", "table", "ip", "gravelin_watch_test"}); }

    QString install(const char *group, int port, int percent, int last_number)
    {
        QTemporaryFile file;
        if (!file.open())
            return QStringLiteral("cannot write the nftables script");
        file.write(QStringLiteral("table ip gravelin_watch_test {\n"
                                  "  counter dropped { }\n"
                                  "  chain input {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    ip daddr %1 udp dport %2 @th,96,64 != 0 @th,96,64 != %3 "
                                  "numgen random mod 100 < %4 counter name \"dropped\" drop\n"
                                  "  }\n"
                                  "}\n")
                       .arg(QLatin1String(group))
                       .arg(port)
                       .arg(last_number)
                       .arg(percent)
                       .toUtf8());
        file.flush();
        QString out;
        if (pair_.exec_in(pair_.name_b(), {"nft", "-f", file.fileName()}, &out) != 0)
            return QStringLiteral("nft failed: %1").arg(out);
        return {};
    }

    // The exact number dropped, or -1.
    qint64 dropped() const
    {
        QString out;
        if (pair_.exec_in(pair_.name_b(), {"nft", "list", "counter", "ip", "gravelin_watch_test", "dropped"}, &out) != 0)
            return -1;
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("packets (\\d+)")).match(out);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private:
    const NetnsPair &pair_;
};

// One HTTP GET to 127.0.0.1:port inside namespace b, from a thread that
// enters it; the body, or empty. Bounded by a 5 s receive timeout.
QByteArray http_get_in_b(const NetnsPair &pair, int port, const QByteArray &target)
{
    QByteArray body;
    std::thread client([&] {
        if (!pair.enter_b())
            return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const auto close_fd = qScopeGuard([fd] { ::close(fd); });
        const timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return;
        QByteArray answer;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && answer.size() < (1 << 22))
            answer.append(buffer, n);
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (answer.startsWith("HTTP/1.1 200") && end >= 0)
            body = answer.mid(end + 4);
    });
    client.join();
    return body;
}

// The instant vector of a Prometheus query: (labels, value) per series.
QList<QPair<QJsonObject, double>> prometheus_query(const NetnsPair &pair, const QString &query)
{
    const QByteArray body =
        http_get_in_b(pair, PROMETHEUS_PORT, "/api/v1/query?query=" + QUrl::toPercentEncoding(query));
    QList<QPair<QJsonObject, double>> series;
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    if (answer.value("status").toString() != QLatin1String("success"))
        return series;
    for (const QJsonValue &entry : answer.value("data").toObject().value("result").toArray()) {
        const QJsonObject object = entry.toObject();
        series.append({object.value("metric").toObject(), object.value("value").toArray().at(1).toString().toDouble()});
    }
    return series;
}

// The JSON lines a run printed: its flow lines, and its last line, the summary.
struct WatchOutput {
    QList<QJsonObject> flows;
    QJsonObject summary;
    QString error;
};

WatchOutput read_output(const QByteArray &stdout_bytes)
{
    WatchOutput output;
    const QList<QByteArray> lines = stdout_bytes.split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        QJsonParseError parse_error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parse_error);
        if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
            output.error = QStringLiteral("not a JSON object: ") + QString::fromUtf8(line);
            return output;
        }
        const QJsonObject object = document.object();
        if (object.value("type") == QLatin1String("flow"))
            output.flows.append(object);
        else if (object.value("type") == QLatin1String("summary"))
            output.summary = object;
    }
    if (output.summary.isEmpty())
        output.error = QStringLiteral("no summary line in: ") + QString::fromUtf8(stdout_bytes);
    return output;
}

} // namespace

class NetnsWatch : public QObject {
    Q_OBJECT

private slots:
    void json_and_exit_status_data();
    void json_and_exit_status();
    void prometheus_scrapes_the_counters();
    void source_join_counts_the_named_senders_data();
    void source_join_counts_the_named_senders();
};

void NetnsWatch::json_and_exit_status_data()
{
    QTest::addColumn<int>("drop_percent");
    QTest::addColumn<bool>("by_signal");  // ended by SIGTERM, else by --duration
    QTest::addColumn<int>("status");
    QTest::newRow("clean, --duration: held") << 0 << false << 0;
    QTest::newRow("clean, SIGTERM: held") << 0 << true << 0;
    QTest::newRow("lossy, SIGTERM: not held") << DROP_PERCENT << true << 1;
}

void NetnsWatch::json_and_exit_status()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    QFETCH(int, drop_percent);
    QFETCH(bool, by_signal);
    QFETCH(int, status);
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
    QVERIFY2(QFileInfo(binary("GRAVELIN_SEND_BINARY")).isExecutable(), "GRAVELIN_SEND_BINARY is not built");

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.2.1";
    const int port = 5010;
    const int count = 3000;
    DropRule rule(pair);
    if (drop_percent > 0) {
        const QString error = rule.install(group, port, drop_percent, count - 1);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    NamespaceProcess watch;
    watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                {"-i", NetnsPair::VETH_B, "-p", QString::number(port), "--json", "-t", by_signal ? "30" : "4",
                 "--max-loss", "0", "--min-rate", QStringLiteral("%1=100").arg(QLatin1String(group)), QLatin1String(group)});
    QVERIFY(watch.started());
    QVERIFY2(wait_for_membership(pair, pair.name_b(), group, 5000), watch.process().readAllStandardError().constData());
    const QString sent = send_datagrams(pair, group, port, count, 3000);
    QVERIFY2(sent.isEmpty(), qPrintable(sent));
    if (by_signal) {
        QTest::qWait(300);  // the last snapshot is handed over within 40 ms
        QVERIFY(watch.terminate(10000));
    } else {
        QVERIFY(watch.wait(15000));
    }
    QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
    const QByteArray errors = watch.process().readAllStandardError();
    const WatchOutput output = read_output(watch.process().readAllStandardOutput());
    QVERIFY2(output.error.isEmpty(), qPrintable(output.error + QStringLiteral("\n") + QString::fromUtf8(errors)));
    QCOMPARE(watch.process().exitCode(), status);

    const qint64 dropped = drop_percent > 0 ? rule.dropped() : 0;
    QVERIFY2(dropped >= 0, "cannot read the nftables counter");
    if (drop_percent > 0)
        QVERIFY2(dropped > 0, "the rule dropped nothing: no loss to count");

    // Once a second a line per flow, with the running count.
    QVERIFY2(!output.flows.isEmpty(), "no flow line");
    qint64 previous = 0;
    for (const QJsonObject &line : output.flows) {
        QCOMPARE(line.value("sender").toString(), QString::fromLatin1(NetnsPair::ADDRESS_A));
        QCOMPARE(line.value("group").toString(), QString::fromLatin1(group));
        QCOMPARE(line.value("interface").toString(), QString::fromLatin1(NetnsPair::VETH_B));
        QVERIFY(line.value("datagrams").toInteger() >= previous);
        previous = line.value("datagrams").toInteger();
    }

    const QJsonArray flows = output.summary.value("flows").toArray();
    QCOMPARE(flows.size(), 1);
    const QJsonObject flow = flows[0].toObject();
    qInfo("sent %d, nftables dropped %lld; the watch: %lld received, %lld lost of %lld expected, exit %d",
          count, dropped, flow.value("datagrams").toInteger(), flow.value("lost").toInteger(),
          flow.value("expected").toInteger(), watch.process().exitCode());
    QCOMPARE(flow.value("kind").toString(), QStringLiteral("gravelin-send"));
    QCOMPARE(flow.value("datagrams").toInteger(), count - dropped);
    QCOMPARE(flow.value("bytes").toInteger(), (count - dropped) * 200);
    QCOMPARE(flow.value("expected").toInteger(), count);
    QCOMPARE(flow.value("lost").toInteger(), dropped);
    QCOMPARE(flow.value("duplicates").toInteger(), 0);
    QCOMPARE(output.summary.value("held").toBool(), status == 0);
    const QJsonArray groups = output.summary.value("groups").toArray();
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups[0].toObject().value("membership").toString(), QStringLiteral("joined (1 reference)"));
    // --min-rate held in every row, --max-loss 0 only without loss.
    const QJsonArray expectations = output.summary.value("expectations").toArray();
    QCOMPARE(expectations.size(), 2);
    QCOMPARE(expectations[0].toObject().value("held").toBool(), true);
    QCOMPARE(expectations[1].toObject().value("held").toBool(), dropped == 0);
}

void NetnsWatch::prometheus_scrapes_the_counters()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"/usr/bin/prometheus"});
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    QVERIFY(pair.ip(pair.name_b(), {"link", "set", "lo", "up"}));
    const char *group = "239.77.2.2";
    const int port = 5011;
    const int count = 2500;

    NamespaceProcess watch;
    watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                {"-i", NetnsPair::VETH_B, "-p", QString::number(port), "-q", "-t", "60", "--metrics",
                 QStringLiteral("127.0.0.1:%1").arg(METRICS_PORT), QLatin1String(group)});
    QVERIFY(watch.started());
    QVERIFY2(wait_for_membership(pair, pair.name_b(), group, 5000), watch.process().readAllStandardError().constData());

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QFile config(directory.filePath("prometheus.yml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("global:\n"
                                "  scrape_interval: 1s\n"
                                "  evaluation_interval: 1s\n"
                                "scrape_configs:\n"
                                "  - job_name: gravelin\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:%1']\n")
                     .arg(METRICS_PORT)
                     .toUtf8());
    config.close();
    NamespaceProcess prometheus;
    prometheus.start(pair.name_b(), QStringLiteral("/usr/bin/prometheus"),
                     {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + directory.filePath("data"),
                      QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(PROMETHEUS_PORT), "--log.level=warn"});
    QVERIFY(prometheus.started());
    const auto stop_prometheus = qScopeGuard([&] { prometheus.terminate(10000); });
    QDeadlineTimer ready(30000);
    while (http_get_in_b(pair, PROMETHEUS_PORT, "/-/ready").isEmpty() && !ready.hasExpired())
        QTest::qWait(200);
    QVERIFY2(!ready.hasExpired(), prometheus.process().readAllStandardError().constData());

    const QString sent = send_datagrams(pair, group, port, count, 2500);
    QVERIFY2(sent.isEmpty(), qPrintable(sent));
    // Prometheus stamps a sample with the time of its scrape: two scrapes
    // begun after the send ended (and after the watch's last snapshot) see the final count.
    const double sent_at = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + 0.2;
    const QString series = QStringLiteral("gravelin_flow_received_datagrams_total{group=\"%1\"}").arg(QLatin1String(group));
    QDeadlineTimer scraped(30000);
    double first_after = 0;  // the time of the first scrape after the send
    int scrapes_after = 0;
    while (scrapes_after < 2 && !scraped.hasExpired()) {
        const auto stamps = prometheus_query(pair, QStringLiteral("timestamp(%1)").arg(series));
        const double stamp = stamps.isEmpty() ? 0 : stamps[0].second;
        if (stamp > sent_at && first_after == 0) {
            first_after = stamp;
            scrapes_after = 1;
        } else if (first_after > 0 && stamp > first_after) {
            scrapes_after = 2;
        }
        QTest::qWait(250);
    }
    QVERIFY2(scrapes_after >= 2, "Prometheus did not scrape the watch twice after the send");

    const auto received = prometheus_query(pair, QStringLiteral("gravelin_flow_received_datagrams_total"));
    QCOMPARE(received.size(), 1);
    const QJsonObject labels = received[0].first;
    qInfo("Prometheus: %s = %.0f (sent %d)", QJsonDocument(labels).toJson(QJsonDocument::Compact).constData(),
          received[0].second, count);
    QCOMPARE(received[0].second, double(count));
    QCOMPARE(labels.value("job").toString(), QStringLiteral("gravelin"));
    QCOMPARE(labels.value("sender").toString(), QString::fromLatin1(NetnsPair::ADDRESS_A));
    QCOMPARE(labels.value("group").toString(), QString::fromLatin1(group));
    QCOMPARE(labels.value("kind").toString(), QStringLiteral("gravelin-send"));
    QCOMPARE(labels.value("interface").toString(), QString::fromLatin1(NetnsPair::VETH_B));
    QCOMPARE(labels.value("port").toString(), QString::number(port));

    const auto bytes = prometheus_query(pair, QStringLiteral("gravelin_flow_received_bytes_total"));
    QCOMPARE(bytes.size(), 1);
    QCOMPARE(bytes[0].second, double(count) * 200);
    const auto lost = prometheus_query(pair, QStringLiteral("gravelin_flow_lost_datagrams_total"));
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost[0].second, 0.0);
    const auto listed = prometheus_query(pair, QStringLiteral("gravelin_group_membership_listed"));
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].second, 1.0);
    const auto group_total = prometheus_query(pair, QStringLiteral("gravelin_group_received_datagrams_total"));
    QCOMPARE(group_total.size(), 1);
    QCOMPARE(group_total[0].second, double(count));

    // SIGTERM ends the watch with its summary and, without expectations, status 0.
    QVERIFY(watch.terminate(10000));
    QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.process().exitCode(), 0);
    const WatchOutput output = read_output(watch.process().readAllStandardOutput());
    QVERIFY2(output.error.isEmpty(), qPrintable(output.error));
    QVERIFY(output.flows.isEmpty());  // --quiet: the summary alone
    QCOMPARE(output.summary.value("flows").toArray().at(0).toObject().value("datagrams").toInteger(), count);
}

void NetnsWatch::source_join_counts_the_named_senders_data()
{
    QTest::addColumn<QStringList>("sources");  // --source, each from namespace a
    const QString first = QString::fromLatin1(NetnsPair::ADDRESS_A);
    QTest::newRow("one source of two") << QStringList{first};
    QTest::newRow("both sources") << QStringList{first, QStringLiteral("10.77.0.3")};
}

// Two senders in namespace a send to one source-specific group from two
// addresses of gva0. Beside the watch under test, a second watch on the same
// port joins the group for every source: it proves both flows reach the host,
// so what the first does not count its own join kept out.
void NetnsWatch::source_join_counts_the_named_senders()
{
    GRAVELIN_REQUIRE_NETNS();
    QFETCH(QStringList, sources);
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
    QVERIFY2(QFileInfo(binary("GRAVELIN_SEND_BINARY")).isExecutable(), "GRAVELIN_SEND_BINARY is not built");

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString second_sender = QStringLiteral("10.77.0.3");
    QVERIFY(pair.ip(pair.name_a(), {"addr", "add", second_sender + "/24", "dev", NetnsPair::VETH_A}));
    const char *group = "232.77.2.3";
    const int port = 5012;
    // Different counts, so each flow's figure says whose it is.
    const QMap<QString, int> sent_by{{QString::fromLatin1(NetnsPair::ADDRESS_A), 300}, {second_sender, 200}};

    QStringList source_arguments;
    for (const QString &source : sources)
        source_arguments << "--source" << source;
    // The every-source watch first: the other's listing, read from its joins
    // on, then always has both sockets' memberships.
    NamespaceProcess watch, every_source;
    every_source.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                       {"-i", NetnsPair::VETH_B, "-p", QString::number(port), "--json", "-q", "-t", "30",
                        QLatin1String(group)});
    QVERIFY(every_source.started());
    const auto wait_for = [&](int users, const QStringList &listed_sources) {
        QDeadlineTimer deadline(5000);
        Listed listed;
        while (!deadline.hasExpired()) {
            listed = read_listing(pair, pair.name_b(), group, listed_sources);
            if (listed.users == users && listed.sources)
                return QString();
            QTest::qWait(50);
        }
        return QStringLiteral("%1 users, sources listed %2 (expected %3 users, sources %4); %5 %6")
            .arg(listed.users)
            .arg(listed.sources)
            .arg(users)
            .arg(listed_sources.join(", "),
                 QString::fromUtf8(watch.process().readAllStandardError()),
                 QString::fromUtf8(every_source.process().readAllStandardError()));
    };
    QString listing_error = wait_for(1, {});
    QVERIFY2(listing_error.isEmpty(), qPrintable(listing_error));
    watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                QStringList{"-i", NetnsPair::VETH_B, "-p", QString::number(port), "--json", "-t", "30"} +
                    source_arguments + QStringList{QLatin1String(group)});
    QVERIFY(watch.started());
    listing_error = wait_for(2, sources);
    QVERIFY2(listing_error.isEmpty(), qPrintable(listing_error));

    for (auto it = sent_by.begin(); it != sent_by.end(); ++it) {
        const QString sent = send_datagrams(pair, group, port, it.value(), 3000, it.key());
        QVERIFY2(sent.isEmpty(), qPrintable(sent));
    }
    QTest::qWait(300);  // the last snapshot is handed over within 40 ms
    QVERIFY(watch.terminate(10000));
    QVERIFY(every_source.terminate(10000));
    QCOMPARE(watch.process().exitCode(), 0);
    QCOMPARE(every_source.process().exitCode(), 0);

    // Flows by sender, from each run's summary.
    const auto counted = [](NamespaceProcess &process, QJsonObject *summary) {
        const WatchOutput output = read_output(process.process().readAllStandardOutput());
        *summary = output.summary;
        QMap<QString, qint64> by_sender;
        for (const QJsonValue &flow : output.summary.value("flows").toArray())
            by_sender[flow.toObject().value("sender").toString()] = flow.toObject().value("datagrams").toInteger();
        return by_sender;
    };
    QJsonObject summary, every_summary;
    const QMap<QString, qint64> watched = counted(watch, &summary);
    const QMap<QString, qint64> everything = counted(every_source, &every_summary);
    QMap<QString, qint64> expected_everything, expected_watched;
    for (auto it = sent_by.begin(); it != sent_by.end(); ++it) {
        expected_everything[it.key()] = it.value();
        if (sources.contains(it.key()))
            expected_watched[it.key()] = it.value();
    }
    const auto text = [](const QMap<QString, qint64> &counts) {
        QStringList parts;
        for (auto it = counts.begin(); it != counts.end(); ++it)
            parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
        return parts.join(QLatin1String(", "));
    };
    qInfo("--source %s: counted %s; the every-source watch: %s", qPrintable(sources.join(", ")),
          qPrintable(text(watched)), qPrintable(text(everything)));
    QCOMPARE(everything, expected_everything);
    QCOMPARE(watched, expected_watched);

    // The membership as the system listed it while the run ended: the group
    // (two sockets) with the sources this watch joined from, included.
    const QJsonArray groups = summary.value("groups").toArray();
    QCOMPARE(groups.size(), 1);
    const QJsonObject membership = groups[0].toObject();
    QVERIFY2(membership.value("listed").toBool(), qPrintable(membership.value("membership").toString()));
    QVERIFY2(membership.value("membership").toString().startsWith(QStringLiteral("joined (2 references) from ")),
             qPrintable(membership.value("membership").toString()));
    QStringList included;
    for (const QJsonValue &source : membership.value("sources").toArray()) {
        QCOMPARE(source.toObject().value("filter").toString(), QStringLiteral("include"));
        QCOMPARE(source.toObject().value("references").toInt(), 1);
        included << source.toObject().value("source").toString();
    }
    included.sort();
    QCOMPARE(included, sources);
    QCOMPARE(membership.value("missing_sources").toArray(), QJsonArray{});
}

QTEST_GUILESS_MAIN(NetnsWatch)
#include "netns_watch.moc"
