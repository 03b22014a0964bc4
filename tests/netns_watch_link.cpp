// gravelin-watch when the link it receives on is deleted and made again: the
// real watch in namespace a on gva0, real gravelin-send runs in namespace b,
// and the veth pair deleted and created anew between them with the same
// names and addresses, as a restarted container or VPN does. The datagrams
// the senders say they sent are the oracle; no sender runs while the link
// is gone.

#include "netns_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

const char GROUP[] = "239.254.20.1";

QString binary(const char *variable) { return qEnvironmentVariable(variable); }

// Waits until /proc/net/igmp of `ns` lists `group` on gva0 (the group in
// little-endian hex under the device's line): the watch holds the membership.
bool listed_on_veth(const NetnsPair &pair, const QString &ns, const char *group, int ms)
{
    in_addr address{};
    ::inet_pton(AF_INET, group, &address);
    const QString hex = QStringLiteral("%1").arg(address.s_addr, 8, 16, QLatin1Char('0')).toUpper();
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QString listing;
        pair.exec_in(ns, {"cat", "/proc/net/igmp"}, &listing);
        const qsizetype device = listing.indexOf(QLatin1String(NetnsPair::VETH_A));
        if (device >= 0 && listing.indexOf(hex, device) >= 0)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Sends `count` datagrams from 10.77.0.2 in namespace b; returns how many the
// sender says it sent (-1 when it failed).
int send(const NetnsPair &pair, int port, int count, QString *output)
{
    const int status = pair.exec_in(pair.name_b(),
                                    {binary("GRAVELIN_SEND_BINARY"), "-q", "-i", NetnsPair::ADDRESS_B, "-p",
                                     QString::number(port), "-n", QString::number(count), "-r", "500", "-s", "200", GROUP},
                                    output);
    static const QRegularExpression sent(QStringLiteral("sent (\\d+) datagrams"));
    const QRegularExpressionMatch match = sent.match(*output);
    return status == 0 && match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class NetnsWatchLink : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        REQUIRE_TOOLS({binary("GRAVELIN_WATCH_BINARY"), binary("GRAVELIN_SEND_BINARY")});
    }

    void link_made_again_data()
    {
        QTest::addColumn<bool>("address_back");  // the new gva0 gets 10.77.0.1 again
        QTest::newRow("same name and address") << true;
        QTest::newRow("same name, no address") << false;
    }
    void link_made_again()
    {
        QFETCH(bool, address_back);
        NetnsPair pair;
        QVERIFY2(pair.ok(), qPrintable(pair.error()));
        const int port = 47600 + (address_back ? 1 : 2);

        QProcess watch;
        watch.start(QStringLiteral("ip"), {"netns", "exec", pair.name_a(), binary("GRAVELIN_WATCH_BINARY"), "--json",
                                           "-i", NetnsPair::VETH_A, "-p", QString::number(port), "-t",
                                           address_back ? "12" : "30", GROUP});
        const auto stop_watch = qScopeGuard([&] {
            if (watch.state() != QProcess::NotRunning) {
                watch.kill();
                watch.waitForFinished(5000);
            }
        });
        QVERIFY(watch.waitForStarted(5000));
        QVERIFY2(listed_on_veth(pair, pair.name_a(), GROUP, 5000), "the watch did not join");

        QString out;
        const int before = send(pair, port, 600, &out);
        QVERIFY2(before == 600, qPrintable(out));

        // The link goes with its pair and comes back with the same names.
        QVERIFY(pair.ip(pair.name_a(), {"link", "del", NetnsPair::VETH_A}, &out));
        QTest::qWait(1000);
        QVERIFY(pair.ip({}, {"link", "add", NetnsPair::VETH_A, "netns", pair.name_a(), "type", "veth", "peer", "name",
                             NetnsPair::VETH_B, "netns", pair.name_b()},
                        &out));
        if (address_back)
            QVERIFY(pair.ip(pair.name_a(), {"addr", "add", "10.77.0.1/24", "dev", NetnsPair::VETH_A}, &out));
        QVERIFY(pair.ip(pair.name_b(), {"addr", "add", "10.77.0.2/24", "dev", NetnsPair::VETH_B}, &out));
        QVERIFY(pair.ip(pair.name_a(), {"link", "set", NetnsPair::VETH_A, "up"}, &out));
        QVERIFY(pair.ip(pair.name_b(), {"link", "set", NetnsPair::VETH_B, "up"}, &out));
        QVERIFY(pair.ip(pair.name_b(), {"route", "add", "224.0.0.0/4", "dev", NetnsPair::VETH_B}, &out));

        int after = 0;
        if (address_back) {
            QVERIFY2(listed_on_veth(pair, pair.name_a(), GROUP, 5000), "the watch did not join again");
            after = send(pair, port, 900, &out);
            QVERIFY2(after == 900, qPrintable(out));
        }
        QVERIFY(watch.waitForFinished(40000));
        const QString stdout_text = QString::fromUtf8(watch.readAllStandardOutput());
        const QString stderr_text = QString::fromUtf8(watch.readAllStandardError());
        const QString both = stdout_text + "\n--- stderr:\n" + stderr_text;

        // What it said on stderr and as JSON lines, in order.
        QVERIFY2(stderr_text.contains(QStringLiteral("gva0 is gone")), qPrintable(both));
        QStringList events;
        QJsonObject summary;
        for (const QString &line : stdout_text.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            if (object.value("type") == QLatin1String("link"))
                events << object.value("event").toString();
            else if (object.value("type") == QLatin1String("summary"))
                summary = object;
        }
        QVERIFY2(!summary.isEmpty(), qPrintable(both));
        std::uint64_t received = 0;
        for (const QJsonValue flow : summary.value("flows").toArray()) {
            if (flow.toObject().value("sender") == QLatin1String(NetnsPair::ADDRESS_B))
                received += std::uint64_t(flow.toObject().value("datagrams").toInteger());
        }
        qInfo("sent %d before and %d after; the watch received %llu; link events: %s; exit status %d", before, after,
              static_cast<unsigned long long>(received), qPrintable(events.join(", ")), watch.exitCode());

        if (address_back) {
            QCOMPARE(events, (QStringList{"lost", "regained"}));
            QVERIFY2(stderr_text.contains(QStringLiteral("gva0 is back; joined every group again")), qPrintable(both));
            QCOMPARE(received, std::uint64_t(before + after));
            QCOMPARE(summary.value("memberships_held").toBool(), true);
            QCOMPARE(summary.value("link_events").toArray().size(), 2);
            // The link was gone for at least the second waited above; the
            // watch looks every LOOK_INTERVAL_MS, so it may see the loss up
            // to one look late and a loaded machine delays its timer more:
            // at least half of the second must show.
            QVERIFY(summary.value("link_events").toArray()[1].toObject().value("outage_s").toDouble() >= 0.5);
            QCOMPARE(watch.exitCode(), 0);
        } else {
            // Back without the address the socket is bound to: it cannot join,
            // says so, and ends the run early with a status that tells.
            QCOMPARE(events, (QStringList{"lost", "failed"}));
            QVERIFY2(stderr_text.contains(QStringLiteral("cannot be joined again")), qPrintable(both));
            QCOMPARE(received, std::uint64_t(before));
            QCOMPARE(summary.value("memberships_held").toBool(), false);
            QCOMPARE(summary.value("held").toBool(), false);
            QVERIFY2(summary.value("elapsed_s").toDouble() < 25, "the run did not end when joining failed");
            QCOMPARE(watch.exitCode(), 1);
        }
    }
};

QTEST_MAIN(NetnsWatchLink)
#include "netns_watch_link.moc"
