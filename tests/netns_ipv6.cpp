// IPv6 groups against the real kernel. Namespace a's veth (gva0) is made
// IPv6-only: its IPv4 address is taken away and fd77::1 given; namespace b's
// veth (gvb0) has fd77::2 and fd77::3. The socket worker lives in a;
// gravelin-send sends from b, and its own summary is the oracle of every count.

#include "netns_fixture.h"

#include "workers/multicast_group_control.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <map>
#include <memory>

namespace {

constexpr int PORT = 45327;
constexpr int WAIT_MS = 5000;
const QString ADDRESS_A6 = QStringLiteral("fd77::1");
const QString SENDER_2 = QStringLiteral("fd77::2");
const QString SENDER_3 = QStringLiteral("fd77::3");

class Counts : public QObject {
    Q_OBJECT
public:
    std::map<std::pair<std::uint64_t, std::uint64_t>, FlowSnapshot> flows;

    void take(const TrafficSnapshot &snapshot)
    {
        for (const FlowSnapshot &f : snapshot.flows)
            flows[{snapshot.socket_generation, f.id}] = f;
        emit arrived();
    }

    std::uint64_t from(const QString &sender, const QString &destination) const
    {
        std::uint64_t sum = 0;
        for (const auto &[key, f] : flows)
            if ((sender.isEmpty() || f.sender_address == sender) && f.destination == destination)
                sum += f.datagrams;
        return sum;
    }

    bool wait_for(const QString &sender, const QString &destination, std::uint64_t count)
    {
        QSignalSpy spy(this, &Counts::arrived);
        QDeadlineTimer deadline(WAIT_MS);
        while (from(sender, destination) < count && !deadline.hasExpired())
            spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        return from(sender, destination) >= count;
    }

signals:
    void arrived();
};

struct Worker {
    MulticastGroupControl worker;
    QThreadPool pool;
    Counts counts;

    Worker()
    {
        worker.setAutoDelete(false);
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::traffic, &counts, &Counts::take);
        pool.start(&worker);
    }
    ~Worker()
    {
        worker.shutdown_now = true;
        pool.waitForDone(WAIT_MS);
    }

    MulticastGroupSignals *carrier() const { return worker.signals_carrier(); }

    GroupResult command(bool add, const QString &group, const QString &source = {})
    {
        QSignalSpy results(carrier(), &MulticastGroupSignals::result);
        if (source.isEmpty())
            add ? emit carrier()->join(group) : emit carrier()->leave(group);
        else
            add ? emit carrier()->join_source(group, source) : emit carrier()->leave_source(group, source);
        return results.count() == 1 ? results.at(0).at(0).value<GroupResult>() : GroupResult{};
    }
};

// The kernel's IPv6 source filters of namespace a: (group, source) in the
// canonical text, as /proc/net/mcfilter6 lists them in 32 hex digits.
QList<QStringList> kernel_source_filters6()
{
    QFile file(QStringLiteral("/proc/thread-self/net/mcfilter6"));
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("cannot read mcfilter6")}};
    const auto text = [](const QString &hex) {
        QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
        std::array<std::uint8_t, 16> raw{};
        std::memcpy(raw.data(), bytes.constData(), std::min<std::size_t>(16, std::size_t(bytes.size())));
        return QString::fromStdString(platform::format_ip(platform::IpAddress::ipv6(raw)));
    };
    QList<QStringList> filters;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines.mid(1)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() == 6 && f[1] == QLatin1String(NetnsPair::VETH_A))
            filters.append({text(f[2]), text(f[3])});
    }
    return filters;
}

// Whether /proc/net/igmp6 of namespace a lists the group on gva0.
bool kernel_lists_group(const QString &group)
{
    QFile file(QStringLiteral("/proc/thread-self/net/igmp6"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto wanted = platform::parse_ip_text(group.toStdString());
    for (const QString &line : QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() < 3 || f[1] != QLatin1String(NetnsPair::VETH_A))
            continue;
        const QByteArray bytes = QByteArray::fromHex(f[2].toLatin1());
        if (bytes.size() == 16 && wanted && std::memcmp(bytes.constData(), wanted->bytes.data(), 16) == 0)
            return true;
    }
    return false;
}

} // namespace

class NetnsIpv6 : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

    // Runs gravelin-send in namespace b with these arguments (plus the port
    // and -q); returns how many datagrams its summary says it sent, -1 when
    // it failed.
    qint64 send(const QStringList &arguments)
    {
        const QString binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
        if (!QFileInfo::exists(binary)) {
            qWarning("GRAVELIN_SEND_BINARY does not name the built gravelin-send");
            return -1;
        }
        QString output;
        const int status = pair_->exec_in(pair_->name_b(),
                                          QStringList{binary, "-p", QString::number(PORT), "-q"} + arguments, &output);
        if (status != 0) {
            qWarning("gravelin-send failed: %s", qPrintable(output));
            return -1;
        }
        const QRegularExpressionMatch sent = QRegularExpression(QStringLiteral("sent (\\d+) datagram")).match(output);
        if (!sent.hasMatch()) {
            qWarning("no count in gravelin-send's summary: %s", qPrintable(output));
            return -1;
        }
        return sent.captured(1).toLongLong();
    }

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        const QString a = pair_->name_a(), b = pair_->name_b();
        // nodad: the addresses are usable at once, without duplicate address detection.
        QVERIFY(pair_->ip(a, {"addr", "del", QString::fromLatin1(NetnsPair::ADDRESS_A) + "/24", "dev", NetnsPair::VETH_A}));
        QVERIFY(pair_->ip(a, {"-6", "addr", "add", ADDRESS_A6 + "/64", "dev", NetnsPair::VETH_A, "nodad"}));
        QVERIFY(pair_->ip(b, {"-6", "addr", "add", SENDER_2 + "/64", "dev", NetnsPair::VETH_B, "nodad"}));
        QVERIFY(pair_->ip(b, {"-6", "addr", "add", SENDER_3 + "/64", "dev", NetnsPair::VETH_B, "nodad"}));
        QVERIFY(pair_->enter_a());
    }

    void cleanupTestCase() { pair_.reset(); }

    // The adapter has IPv6 only: Start binds its IPv6 address, a group
    // typed in any IPv6 form is one membership, and the worker counts
    // exactly what the sender says it sent, to the group and unicast.
    void ipv6_only_adapter_receives_a_group()
    {
        Worker w;
        QSignalSpy failures(w.carrier(), &MulticastGroupSignals::start_failed);
        emit w.carrier()->start(ADDRESS_A6, PORT);
        QCOMPARE(failures.count(), 0);
        QCOMPARE(w.worker.bound_port(), PORT);

        QCOMPARE(render_group_result(w.command(true, "FF0E:0::1234")), "{'join': 'FF0E:0::1234'}");
        QVERIFY(kernel_lists_group("ff0e::1234"));
        // The same group in another form is the same membership: already joined.
        const GroupResult again = w.command(true, "ff0e::1234");
        QVERIFY(again.friendly);
        QCOMPARE(again.friendly->title, "Already Joined");
        QCOMPARE(again.refusal, GroupResult::Refusal::already_joined);

        const qint64 sent = send({"-i", SENDER_2, "-n", "300", "-r", "3000", "ff0e::1234"});
        QVERIFY(sent > 0);
        QVERIFY(w.counts.wait_for(SENDER_2, "ff0e::1234", std::uint64_t(sent)));
        QCOMPARE(w.counts.from(SENDER_2, "ff0e::1234"), std::uint64_t(sent));

        // Unicast to the adapter's address is counted against it.
        const qint64 unicast = send({"-n", "50", "-r", "2000", ADDRESS_A6});
        QVERIFY(unicast > 0);
        QVERIFY(w.counts.wait_for({}, ADDRESS_A6, std::uint64_t(unicast)));
        QCOMPARE(w.counts.from({}, ADDRESS_A6), std::uint64_t(unicast));

        // A group not joined is not received; leaving stops the group.
        QCOMPARE(render_group_result(w.command(false, "ff0e::1234")), "{'leave': 'ff0e::1234'}");
        QVERIFY(!kernel_lists_group("ff0e::1234"));
        QVERIFY(send({"-i", SENDER_2, "-n", "50", "-r", "5000", "ff0e::1234"}) > 0);
        QTest::qWait(300);
        QCOMPARE(w.counts.from(SENDER_2, "ff0e::1234"), std::uint64_t(sent));
        const GroupResult not_joined = w.command(false, "ff0e::1234");
        QCOMPARE(not_joined.refusal, GroupResult::Refusal::not_joined);
    }

    // A link-scoped group needs its adapter: the sender names it by zone.
    void link_scoped_group_by_zone()
    {
        Worker w;
        emit w.carrier()->start(ADDRESS_A6, PORT);
        QCOMPARE(render_group_result(w.command(true, "ff02::4242")), "{'join': 'ff02::4242'}");
        const qint64 sent =
            send({"-n", "40", "-r", "2000", QStringLiteral("ff02::4242%") + QString::fromLatin1(NetnsPair::VETH_B)});
        QVERIFY(sent > 0);
        QVERIFY(w.counts.wait_for({}, "ff02::4242", std::uint64_t(sent)));
        QCOMPARE(w.counts.from({}, "ff02::4242"), std::uint64_t(sent));
    }

    // The source-specific join receives the named sender only, although the
    // other's datagrams reach the host; the kernel's filter names the source.
    void source_join_receives_only_the_named_sender()
    {
        const QString group = QStringLiteral("ff3e::8000:1");
        Worker w;
        emit w.carrier()->start(ADDRESS_A6, PORT);
        QCOMPARE(render_group_result(w.command(true, group, SENDER_2)),
                 "{'join': 'ff3e::8000:1', 'source': 'fd77::2'}");
        QCOMPARE(kernel_source_filters6(), (QList<QStringList>{{group, SENDER_2}}));
        // Held from chosen sources: a join for every source is refused in words.
        QCOMPARE(w.command(true, group).refusal, GroupResult::Refusal::joined_from_sources);

        QVERIFY(send({"-i", SENDER_3, "-n", "40", "-r", "4000", group}) > 0);
        const qint64 sent = send({"-i", SENDER_2, "-n", "60", "-r", "4000", group});
        QVERIFY(sent > 0);
        QVERIFY(w.counts.wait_for(SENDER_2, group, std::uint64_t(sent)));
        QCOMPARE(w.counts.from(SENDER_2, group), std::uint64_t(sent));
        QCOMPARE(w.counts.from(SENDER_3, group), 0u);

        QCOMPARE(render_group_result(w.command(false, group, SENDER_2)),
                 "{'leave': 'ff3e::8000:1', 'source': 'fd77::2'}");
        QVERIFY(kernel_source_filters6().isEmpty());
    }

    // gravelin-watch in namespace b (gvb0 has IPv4 and IPv6) watches an IPv6
    // group: it counts exactly what gravelin-send says it sent from a, its
    // JSON and its /metrics name the sender and the group in canonical text.
    void watch_counts_an_ipv6_stream_and_labels_its_metrics()
    {
        REQUIRE_TOOLS({"curl"});
        const QString watch_binary = qEnvironmentVariable("GRAVELIN_WATCH_BINARY");
        QVERIFY2(QFileInfo(watch_binary).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
        const QString group = QStringLiteral("ff0e::77");
        const int metrics_port = 19127;
        QProcess watch;
        watch.start(QStringLiteral("ip"), {"netns", "exec", pair_->name_b(), watch_binary, "-i", NetnsPair::VETH_B,
                                           "-p", QString::number(PORT), "--json", "-t", "30", "--metrics",
                                           QStringLiteral("127.0.0.1:%1").arg(metrics_port), "FF0E:0::77"});
        QVERIFY(watch.waitForStarted(5000));
        // Joined when namespace b's igmp6 lists the group on gvb0.
        QDeadlineTimer joined(WAIT_MS);
        bool listed = false;
        while (!listed && !joined.hasExpired()) {
            QString table;
            pair_->exec_in(pair_->name_b(), {"cat", "/proc/net/igmp6"}, &table);
            listed = table.contains(QLatin1String(NetnsPair::VETH_B)) && table.contains("ff0e0000000000000000000000000077");
            if (!listed)
                QTest::qWait(50);
        }
        QVERIFY2(listed, watch.readAllStandardError().constData());

        // From namespace a, whose adapter has fd77::1 only.
        QString output;
        const QString send_binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
        QCOMPARE(pair_->exec_in(pair_->name_a(), {send_binary, "-p", QString::number(PORT), "-i", ADDRESS_A6, "-n",
                                                  "500", "-r", "5000", "-s", "200", group},
                                &output),
                 0);
        const QRegularExpressionMatch sent = QRegularExpression(QStringLiteral("sent (\\d+) datagram")).match(output);
        QVERIFY2(sent.hasMatch(), qPrintable(output));
        const qint64 count = sent.captured(1).toLongLong();
        QCOMPARE(count, 500);

        // /metrics while it runs: the flow's counter, labelled in canonical text.
        const QString label = QStringLiteral("sender=\"%1\",sender_port=\"").arg(ADDRESS_A6);
        QString metrics;
        QDeadlineTimer counted(WAIT_MS);
        const QString wanted = QStringLiteral("} %1").arg(count);
        bool seen = false;
        while (!seen && !counted.hasExpired()) {
            pair_->exec_in(pair_->name_b(),
                           {"curl", "-s", QStringLiteral("http://127.0.0.1:%1/metrics").arg(metrics_port)}, &metrics);
            for (const QString &line : metrics.split(QLatin1Char('\n')))
                if (line.startsWith("gravelin_flow_received_datagrams_total{") && line.contains(label) &&
                    line.contains(QStringLiteral("group=\"%1\"").arg(group)) && line.endsWith(wanted))
                    seen = true;
            if (!seen)
                QTest::qWait(100);
        }
        QVERIFY2(seen, qPrintable(metrics));

        watch.terminate();
        QVERIFY(watch.waitForFinished(10000));
        const QList<QByteArray> lines = watch.readAllStandardOutput().split('\n');
        QJsonObject summary;
        for (const QByteArray &line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value("type") == QLatin1String("summary"))
                summary = object;
        }
        const QJsonArray flows = summary.value("flows").toArray();
        QCOMPARE(flows.size(), 1);
        const QJsonObject flow = flows[0].toObject();
        QCOMPARE(flow.value("sender").toString(), ADDRESS_A6);
        QCOMPARE(flow.value("group").toString(), group);
        QCOMPARE(flow.value("datagrams").toInteger(), count);
        QCOMPARE(flow.value("bytes").toInteger(), count * 200);
        QCOMPARE(flow.value("lost").toInteger(), 0);
    }

    // An IPv4 and an IPv6 group side by side on one socket (each group has
    // a socket of its own): both counted exactly, on the IPv4 socket and on
    // the IPv6 one. A source of the other version than its group is refused
    // in words, not as a second join. Last: it gives gva0 its IPv4 address back.
    void ipv4_and_ipv6_groups_side_by_side_data()
    {
        QTest::addColumn<QString>("listening");
        QTest::newRow("socket on the IPv4 address") << QString::fromLatin1(NetnsPair::ADDRESS_A);
        QTest::newRow("socket on the IPv6 address") << ADDRESS_A6;
    }
    void ipv4_and_ipv6_groups_side_by_side()
    {
        QFETCH(QString, listening);
        QString addresses;
        pair_->ip(pair_->name_a(), {"-4", "addr", "show", "dev", NetnsPair::VETH_A}, &addresses);
        if (!addresses.contains(QLatin1String(NetnsPair::ADDRESS_A)))
            QVERIFY(pair_->ip(pair_->name_a(), {"addr", "add", QString::fromLatin1(NetnsPair::ADDRESS_A) + "/24",
                                                "dev", NetnsPair::VETH_A}));
        Worker w;
        QSignalSpy failures(w.carrier(), &MulticastGroupSignals::start_failed);
        emit w.carrier()->start(listening, PORT);
        QCOMPARE(failures.count(), 0);
        QVERIFY(w.command(true, "239.77.6.1").join);
        QVERIFY(w.command(true, "ff0e::66").join);
        const qint64 v4 = send({"-i", NetnsPair::ADDRESS_B, "-n", "120", "-r", "4000", "239.77.6.1"});
        const qint64 v6 = send({"-i", SENDER_2, "-n", "140", "-r", "4000", "ff0e::66"});
        QVERIFY(v4 > 0 && v6 > 0);
        QVERIFY(w.counts.wait_for(NetnsPair::ADDRESS_B, "239.77.6.1", std::uint64_t(v4)));
        QVERIFY(w.counts.wait_for(SENDER_2, "ff0e::66", std::uint64_t(v6)));
        QCOMPARE(w.counts.from(NetnsPair::ADDRESS_B, "239.77.6.1"), std::uint64_t(v4));
        QCOMPARE(w.counts.from(SENDER_2, "ff0e::66"), std::uint64_t(v6));

        const GroupResult mixed = w.command(true, "ff3e::8000:2", NetnsPair::ADDRESS_B);
        QVERIFY(mixed.error);
        QCOMPARE(mixed.error->winerror, platform::WRONG_FAMILY_ERROR);
        QVERIFY(mixed.friendly);
        QCOMPARE(mixed.friendly->title, "Other Address Family");
        QCOMPARE(mixed.refusal, GroupResult::Refusal::other);
    }
};

QTEST_GUILESS_MAIN(NetnsIpv6)
#include "netns_ipv6.moc"
