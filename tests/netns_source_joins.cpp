// Source-specific joins against the real kernel: the worker lives in namespace
// a (10.77.0.1 on gva0); two senders in namespace b send to one group from two
// addresses of gvb0 (10.77.0.2 and 10.77.0.3) with gravelin-send -i.

#include "netns_fixture.h"

#include "platform/joins_listing.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace {

constexpr int PORT = 45311;
constexpr int WAIT_MS = 5000;
constexpr int BURST = 20;
const QString SENDER_2 = QString::fromLatin1(NetnsPair::ADDRESS_B);  // 10.77.0.2
const QString SENDER_3 = QStringLiteral("10.77.0.3");                // added to gvb0 by the test

// The latest count of every flow, by sender: snapshots carry running totals.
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

    std::uint64_t from(const QString &sender, const QString &group) const
    {
        std::uint64_t sum = 0;
        for (const auto &[key, f] : flows)
            if (f.sender_address == sender && f.destination == group)
                sum += f.datagrams;
        return sum;
    }

    bool wait_for(const QString &sender, const QString &group, std::uint64_t count)
    {
        QSignalSpy spy(this, &Counts::arrived);
        QDeadlineTimer deadline(WAIT_MS);
        while (from(sender, group) < count && !deadline.hasExpired())
            spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        return from(sender, group) >= count;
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

    // One command; its one result (an empty result when there was not exactly one).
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

// A plain socket of namespace a on 0.0.0.0:PORT joined to the group for every
// source, as another program on the host would be: the interface then takes
// every sender in, and only the worker's own filter keeps the other out. It
// also proves that the other sender's datagrams did reach the host.
class AnySourceWitness {
public:
    explicit AnySourceWitness(const char *group)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(PORT);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
        ip_mreq request{};
        ::inet_pton(AF_INET, group, &request.imr_multiaddr);
        ::inet_pton(AF_INET, NetnsPair::ADDRESS_A, &request.imr_interface);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    ~AnySourceWitness() { ::close(fd_); }
    bool ok() const { return ok_; }

    // Datagrams received so far, by sender address.
    std::map<QString, int> drain()
    {
        std::map<QString, int> &senders = received_;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        while (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length) >= 0) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            ++senders[QString::fromLatin1(text)];
            length = sizeof from;
        }
        return senders;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::map<QString, int> received_;
};

// The kernel's source filter table of namespace a, as (group, source, include
// count) triples; the table prints addresses in host order (0xe84d0101).
QList<QStringList> kernel_source_filters()
{
    QFile file(QStringLiteral("/proc/thread-self/net/mcfilter"));
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("cannot read mcfilter")}};
    QList<QStringList> filters;
    const auto dotted = [](const QString &hex) {
        bool ok = false;
        const quint32 value = hex.mid(2).toUInt(&ok, 16);
        return QStringLiteral("%1.%2.%3.%4").arg(value >> 24).arg((value >> 16) & 255).arg((value >> 8) & 255).arg(value & 255);
    };
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines.mid(1)) {
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() == 6)
            filters.append({dotted(f[2]), dotted(f[3]), f[4]});
    }
    return filters;
}

// The rows that the joins listing gives namespace a's veth.
QList<QStringList> veth_rows()
{
    const auto listing = platform::read_joins_listing();
    if (!std::holds_alternative<std::string>(listing))
        return {};
    for (const InterfaceBlock &block : parse_interfaces(QString::fromStdString(std::get<std::string>(listing))))
        if (block.key == veth_key())
            return block.rows;
    return {};
}

} // namespace

class NetnsSourceJoins : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

    // BURST datagrams to the group from one address of namespace b, through
    // gravelin-send -i; false (with a warning) when they could not be sent.
    bool send_from(const QString &sender, const QString &group)
    {
        const QString binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
        if (!QFileInfo::exists(binary)) {
            qWarning("GRAVELIN_SEND_BINARY does not name the built gravelin-send");
            return false;
        }
        QString output;
        const int status = pair_->exec_in(pair_->name_b(), {binary, "-g", group, "-p", QString::number(PORT), "-i",
                                                            sender, "-n", QString::number(BURST), "-r", "1000", "-q"},
                                          &output);
        if (status != 0)
            qWarning("gravelin-send failed: %s", qPrintable(output));
        return status == 0;
    }

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->ip(pair_->name_b(), {"addr", "add", SENDER_3 + "/24", "dev", NetnsPair::VETH_B}));
        QVERIFY(pair_->enter_a());
    }

    void cleanupTestCase() { pair_.reset(); }

    // Two senders, one group: the source join counts only the named one, the
    // kernel's filter table names it, a second source adds the other, and
    // leaving each source stops exactly that sender.
    void source_join_receives_only_the_named_sender()
    {
        const QString group = QStringLiteral("232.77.1.1");
        AnySourceWitness witness("232.77.1.1");
        QVERIFY(witness.ok());
        Worker w;
        emit w.carrier()->start(QString::fromLatin1(NetnsPair::ADDRESS_A), PORT);
        QCOMPARE(w.worker.bound_port(), PORT);

        GroupResult joined = w.command(true, group, SENDER_2);
        QCOMPARE(render_group_result(joined), "{'join': '232.77.1.1', 'source': '10.77.0.2'}");
        QCOMPARE(kernel_source_filters(), (QList<QStringList>{{group, SENDER_2, "1"}}));
        const QList<QStringList> rows = veth_rows();
        qsizetype at = 0;
        while (at < rows.size() && rows[at][3] != group)
            ++at;
        QVERIFY2(at + 1 < rows.size(), qPrintable(QDebug::toString(rows)));
        QCOMPARE(rows[at][1], "2");  // the witness and the worker
        QCOMPARE(rows[at + 1], (QStringList{"Source", "1", "Include", SENDER_2}));

        // The other sender first: had it been let in, it would be counted
        // before the named sender's last datagram.
        QVERIFY(send_from(SENDER_3, group));
        QVERIFY(send_from(SENDER_2, group));
        QVERIFY(w.counts.wait_for(SENDER_2, group, BURST));
        // Both reached the host: the any-source socket beside the worker got them.
        QTRY_COMPARE_WITH_TIMEOUT(witness.drain(), (std::map<QString, int>{{SENDER_2, BURST}, {SENDER_3, BURST}}),
                                  WAIT_MS);
        QCOMPARE(w.counts.from(SENDER_3, group), 0u);
        QCOMPARE(w.counts.from(SENDER_2, group), std::uint64_t(BURST));

        QVERIFY(render_group_result(w.command(true, group, SENDER_3)).contains("'source': '10.77.0.3'"));
        QCOMPARE(kernel_source_filters().size(), 2);
        QVERIFY(send_from(SENDER_3, group));
        QVERIFY(w.counts.wait_for(SENDER_3, group, BURST));

        // Leaving one source stops that sender only.
        QCOMPARE(render_group_result(w.command(false, group, SENDER_2)),
                 "{'leave': '232.77.1.1', 'source': '10.77.0.2'}");
        QCOMPARE(kernel_source_filters(), (QList<QStringList>{{group, SENDER_3, "1"}}));
        QVERIFY(send_from(SENDER_2, group));
        QVERIFY(send_from(SENDER_3, group));
        QVERIFY(w.counts.wait_for(SENDER_3, group, 2 * BURST));
        QTRY_COMPARE_WITH_TIMEOUT(witness.drain(), (std::map<QString, int>{{SENDER_2, 2 * BURST}, {SENDER_3, 3 * BURST}}),
                                  WAIT_MS);
        QCOMPARE(w.counts.from(SENDER_2, group), std::uint64_t(BURST));

        // The last source gone, the group is left: nothing more is counted.
        QVERIFY(!w.command(false, group, SENDER_3).error);
        QCOMPARE(kernel_source_filters(), QList<QStringList>{});
        QVERIFY(send_from(SENDER_3, group));
        QTRY_COMPARE_WITH_TIMEOUT(witness.drain(), (std::map<QString, int>{{SENDER_2, 2 * BURST}, {SENDER_3, 4 * BURST}}),
                                  WAIT_MS);
        QCOMPARE(w.counts.from(SENDER_3, group), std::uint64_t(2 * BURST));
        QCOMPARE(w.counts.from(SENDER_2, group), std::uint64_t(BURST));
    }

    // A group is held for every source or from chosen sources, never both.
    // Each refusal has its own box, and the membership held stays as it was.
    void modes_do_not_mix_data()
    {
        QTest::addColumn<QString>("held_source");  // empty: joined for every source
        QTest::addColumn<bool>("add");
        QTest::addColumn<QString>("source");        // of the second command; empty: for every source
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message_holds");

        QTest::newRow("source join on a group joined for every source")
            << "" << true << SENDER_2 << 10022 << "Joined Without Source" << "leave 232.77.2.2 first";
        QTest::newRow("source leave on a group joined for every source")
            << "" << false << SENDER_2 << 10022 << "Joined Without Source" << "without naming a source";
        QTest::newRow("join for every source on a group joined from a source")
            << SENDER_2 << true << "" << 10022 << "Joined From Sources" << "leave those sources first";
        QTest::newRow("leave for every source on a group joined from a source")
            << SENDER_2 << false << "" << 10022 << "Joined From Sources" << "naming those sources";
        QTest::newRow("same source twice")
            << SENDER_2 << true << SENDER_2 << 10022 << "Already Joined"
            << "already joined to 232.77.2.2 from 10.77.0.2";
        QTest::newRow("source not joined")
            << SENDER_2 << false << SENDER_3 << 10049 << "Not Joined"
            << "not currently joined to 232.77.2.2 from 10.77.0.3";
    }

    void modes_do_not_mix()
    {
        QFETCH(QString, held_source);
        QFETCH(bool, add);
        QFETCH(QString, source);
        QFETCH(int, code);
        QFETCH(QString, title);
        QFETCH(QString, message_holds);
        const QString group = QStringLiteral("232.77.2.2");
        Worker w;
        emit w.carrier()->start(QString::fromLatin1(NetnsPair::ADDRESS_A), PORT);
        QVERIFY(w.worker.is_open());
        QVERIFY(!w.command(true, group, held_source).error);
        const QList<QStringList> filters_before = kernel_source_filters();

        const GroupResult refused = w.command(add, group, source);
        QVERIFY(refused.error);
        QCOMPARE(refused.error->winerror, code);
        QVERIFY(refused.friendly);
        QCOMPARE(refused.friendly->title, title);
        // The typed outcome the window acts on, apart from the words.
        const QHash<QString, GroupResult::Refusal> refusal_for_title{
            {QStringLiteral("Joined Without Source"), GroupResult::Refusal::joined_without_source},
            {QStringLiteral("Joined From Sources"), GroupResult::Refusal::joined_from_sources},
            {QStringLiteral("Already Joined"), GroupResult::Refusal::already_joined},
            {QStringLiteral("Not Joined"), GroupResult::Refusal::not_joined}};
        QVERIFY(refusal_for_title.contains(title));
        QCOMPARE(int(refused.refusal), int(refusal_for_title.value(title)));
        QVERIFY2(refused.friendly->message.contains(message_holds), qPrintable(refused.friendly->message));
        QCOMPARE(refused.group, group);
        QCOMPARE(refused.source, source.isEmpty() ? std::nullopt : std::optional<QString>(source));

        // The kernel still holds what was asked first: the system would have
        // turned an any-source membership into a filtered one quietly.
        QCOMPARE(kernel_source_filters(), filters_before);
        QVERIFY(send_from(SENDER_3, group));
        QVERIFY(send_from(SENDER_2, group));
        QVERIFY(w.counts.wait_for(SENDER_2, group, BURST));
        if (held_source.isEmpty())
            QVERIFY(w.counts.wait_for(SENDER_3, group, BURST));
        else
            QCOMPARE(w.counts.from(SENDER_3, group), 0u);
    }
};

QTEST_GUILESS_MAIN(NetnsSourceJoins)
#include "netns_source_joins.moc"
