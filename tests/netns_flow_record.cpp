// gravelin-watch --record against loss made at known seconds: gravelin-send
// in namespace a sends a known number of datagrams; in namespace b an
// nftables rule, switched on for two seconds in the middle of the stream,
// drops about half of them and counts what it drops. The record must mark
// loss in those seconds and nowhere else, and its figures must add up to
// the sender's count and the rule's counter.

#include "netns_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest/QtTest>
#include <set>
#include <thread>

namespace {

constexpr const char *GROUP = "239.77.26.1";
constexpr const char *GROUP_IGMP_HEX = "011A4DEF";  // as /proc/net/igmp prints it
constexpr int PORT = 15026;
constexpr int RATE = 500;
constexpr int COUNT = 3500;  // 7 s
constexpr int RULE_AFTER_MS = 2500;
constexpr int RULE_FOR_MS = 2000;

// An nftables table in namespace b dropping half of the group's datagrams
// while its rule is in, with a counter that outlives the rule.
class HalfDrop {
public:
    explicit HalfDrop(const NetnsPair &pair) : pair_(pair) {}
    ~HalfDrop() { pair_.exec_in(pair_.name_b(), {"nft", "delete", "table", "ip", "gravelin_record_test"}); }

    QString switch_on()
    {
        QTemporaryFile file;
        if (!file.open())
            return QStringLiteral("cannot write the nftables script");
        file.write(QStringLiteral("table ip gravelin_record_test {\n"
                                  "  counter dropped { }\n"
                                  "  chain input {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    ip daddr %1 udp dport %2 numgen random mod 100 < 50 counter name \"dropped\" drop\n"
                                  "  }\n"
                                  "}\n")
                       .arg(QLatin1String(GROUP))
                       .arg(PORT)
                       .toUtf8());
        file.flush();
        QString out;
        if (pair_.exec_in(pair_.name_b(), {"nft", "-f", file.fileName()}, &out) != 0)
            return QStringLiteral("nft failed: %1").arg(out);
        return {};
    }
    QString switch_off()
    {
        QString out;
        if (pair_.exec_in(pair_.name_b(), {"nft", "flush", "chain", "ip", "gravelin_record_test", "input"}, &out) != 0)
            return QStringLiteral("nft flush failed: %1").arg(out);
        return {};
    }
    qint64 dropped() const
    {
        QString out;
        if (pair_.exec_in(pair_.name_b(), {"nft", "list", "counter", "ip", "gravelin_record_test", "dropped"}, &out) != 0)
            return -1;
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("packets (\\d+)")).match(out);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private:
    const NetnsPair &pair_;
};

bool wait_for_membership(const NetnsPair &pair, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QString out;
        pair.exec_in(pair.name_b(), {"cat", "/proc/net/igmp"}, &out);
        if (out.contains(QLatin1String(GROUP_IGMP_HEX)))
            return true;
        QThread::msleep(50);
    }
    return false;
}

struct Record {
    QJsonObject header, end;
    QList<QJsonObject> flows, seconds;
};

Record read_jsonl(const QByteArray &bytes)
{
    Record record;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString type = object[QStringLiteral("type")].toString();
        if (type == QLatin1String("header"))
            record.header = object;
        else if (type == QLatin1String("flow"))
            record.flows << object;
        else if (type == QLatin1String("second"))
            record.seconds << object;
        else if (type == QLatin1String("end"))
            record.end = object;
    }
    return record;
}

// The CSV record in the same shape: header lines, seconds, "# to", table.
Record read_csv(const QByteArray &bytes)
{
    Record record;
    QStringList columns;
    int block = 0;  // 0 seconds, 1 table
    for (const QByteArray &raw : bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty()) {
            columns.clear();
            continue;
        }
        if (line.startsWith(QLatin1String("# "))) {
            const QString key = line.mid(2).section(QLatin1Char(','), 0, 0);
            const QString value = line.mid(2).section(QLatin1Char(','), 1);
            // The header's "to" is empty: the run's end is written last.
            if (key == QLatin1String("to") && !value.isEmpty()) {
                record.end.insert(QStringLiteral("to"), value);
                block = 1;
            } else {
                record.header.insert(key, key == QLatin1String("port")     ? QJsonValue(value.toInt())
                                          : key == QLatin1String("groups") ? QJsonValue(QJsonArray{value})
                                                                           : QJsonValue(value));
            }
            continue;
        }
        if (columns.isEmpty()) {
            columns = line.split(QLatin1Char(','));
            continue;
        }
        // No quoted fields here: addresses and numbers only.
        const QStringList fields = line.split(QLatin1Char(','));
        QJsonObject object;
        for (int i = 0; i < columns.size(); ++i) {
            bool number = false;
            const qint64 value = fields.value(i).toLongLong(&number);
            if (columns[i] == QLatin1String("marks"))
                object.insert(columns[i], QJsonArray::fromStringList(fields.value(i).split(QLatin1Char(' '), Qt::SkipEmptyParts)));
            else
                object.insert(columns[i], number ? QJsonValue(value) : QJsonValue(fields.value(i)));
        }
        (block == 0 ? record.seconds : record.flows) << object;
    }
    return record;
}

} // namespace

class NetnsFlowRecord : public QObject {
    Q_OBJECT
private slots:
    void loss_at_known_seconds_is_marked_in_the_record_data();
    void loss_at_known_seconds_is_marked_in_the_record();
};

void NetnsFlowRecord::loss_at_known_seconds_is_marked_in_the_record_data()
{
    QTest::addColumn<QString>("file_name");
    QTest::newRow("json lines") << QStringLiteral("night.jsonl");
    QTest::newRow("csv") << QStringLiteral("night.csv");
}

void NetnsFlowRecord::loss_at_known_seconds_is_marked_in_the_record()
{
    QFETCH(QString, file_name);
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({QStringLiteral("nft")});
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    QTemporaryDir dir;
    const QString path = dir.filePath(file_name);

    // The watch in b, for a bounded time, quiet but for its record.
    QProcess watch;
    watch.start(QStringLiteral("ip"), {"netns", "exec", pair.name_b(), qEnvironmentVariable("GRAVELIN_WATCH_BINARY"),
                                       "-i", NetnsPair::VETH_B, "-p", QString::number(PORT), "-q", "-t", "11",
                                       "--record", path, GROUP});
    QVERIFY(watch.waitForStarted(5000));
    auto stop_watch = qScopeGuard([&watch] {
        if (watch.state() != QProcess::NotRunning) {
            watch.kill();
            watch.waitForFinished(5000);
        }
    });
    QVERIFY2(wait_for_membership(pair, 5000), "the watch did not join the group");

    // The sender in a, bounded in count and time.
    QProcess sender;
    sender.start(QStringLiteral("ip"), {"netns", "exec", pair.name_a(), qEnvironmentVariable("GRAVELIN_SEND_BINARY"),
                                        "-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(PORT), "-n",
                                        QString::number(COUNT), "-r", QString::number(RATE), "-s", "200", GROUP});
    QVERIFY(sender.waitForStarted(5000));
    auto stop_sender = qScopeGuard([&sender] {
        if (sender.state() != QProcess::NotRunning) {
            sender.kill();
            sender.waitForFinished(5000);
        }
    });

    HalfDrop rule(pair);
    QThread::msleep(RULE_AFTER_MS);
    const std::int64_t on_ms = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(rule.switch_on(), QString());
    QThread::msleep(RULE_FOR_MS);
    QCOMPARE(rule.switch_off(), QString());
    const std::int64_t off_ms = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(sender.waitForFinished(20000));
    QCOMPARE(sender.exitCode(), 0);
    QVERIFY(watch.waitForFinished(30000));
    QCOMPARE(watch.exitCode(), 0);
    const qint64 dropped = rule.dropped();
    QVERIFY2(dropped > 100, qPrintable(QStringLiteral("the rule dropped %1").arg(dropped)));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const Record record = file_name.endsWith(QLatin1String(".csv")) ? read_csv(bytes) : read_jsonl(bytes);

    QCOMPARE(record.header[QStringLiteral("adapter")].toString(), QString::fromLatin1(NetnsPair::VETH_B));
    QCOMPARE(record.header[QStringLiteral("port")].toInt(), PORT);
    QCOMPARE(record.header[QStringLiteral("groups")].toArray(), QJsonArray{QString::fromLatin1(GROUP)});
    QVERIFY(!record.end[QStringLiteral("to")].toString().isEmpty());

    // The table: the sender's count less the rule's, and the rule's as lost.
    QCOMPARE(record.flows.size(), 1);
    const QJsonObject &flow = record.flows[0];
    QCOMPARE(flow[QStringLiteral("datagrams")].toInteger(), qint64(COUNT) - dropped);
    QCOMPARE(flow[QStringLiteral("lost")].toInteger(), dropped);
    QCOMPARE(flow[QStringLiteral("expected")].toInteger(), qint64(COUNT));

    // The seconds: they add up to the table, and loss is marked only in the
    // seconds the rule was in (its last drop is found by the next arrival,
    // at most one datagram later).
    qint64 datagrams = 0, lost = 0;
    std::set<std::int64_t> loss_seconds;
    for (const QJsonObject &second : record.seconds) {
        datagrams += second[QStringLiteral("datagrams")].toInteger();
        lost += second[QStringLiteral("lost")].toInteger();
        const std::int64_t s =
            QDateTime::fromString(second[QStringLiteral("time")].toString(), Qt::ISODateWithMs).toSecsSinceEpoch();
        const QJsonArray marks = second[QStringLiteral("marks")].toArray();
        if (marks.contains(QStringLiteral("loss")))
            loss_seconds.insert(s);
        QCOMPARE(marks.contains(QStringLiteral("loss")), second[QStringLiteral("lost")].toInteger() > 0);
    }
    QCOMPARE(datagrams, qint64(COUNT) - dropped);
    QCOMPARE(lost, dropped);
    const std::int64_t first_loss = on_ms / 1000, last_loss = (off_ms + 1000 / RATE + 250) / 1000;
    QVERIFY2(!loss_seconds.empty() && *loss_seconds.begin() >= first_loss && *loss_seconds.rbegin() <= last_loss,
             qPrintable(QStringLiteral("loss marked in %1 to %2, rule in from %3 to %4")
                            .arg(*loss_seconds.begin())
                            .arg(*loss_seconds.rbegin())
                            .arg(on_ms / 1000.0, 0, 'f', 3)
                            .arg(off_ms / 1000.0, 0, 'f', 3)));
    // Two seconds of half loss at 500 a second: every second the rule
    // covered whole is marked.
    for (std::int64_t s = on_ms / 1000 + 1; s < off_ms / 1000; ++s)
        QVERIFY2(loss_seconds.count(s), qPrintable(QStringLiteral("second %1 not marked").arg(s)));
    QVERIFY(loss_seconds.size() >= 2);
    qInfo("sent %d, the rule dropped %lld between %.3f and %.3f s; the record counts %lld lost, marked in %zu seconds",
          COUNT, dropped, on_ms / 1000.0, off_ms / 1000.0, lost, loss_seconds.size());
}

QTEST_GUILESS_MAIN(NetnsFlowRecord)
#include "netns_flow_record.moc"
