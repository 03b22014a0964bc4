// Sources the kernel's filter table cannot show, against the real kernel: in
// namespace a a socket joins 232.77.9.1 from 10.77.0.2 on gva0, then another
// joins 239.77.9.2 for every source on the same adapter. /proc/net/mcfilter
// then lists nothing, though datagrams from 10.77.0.2 still arrive: the
// records must call those sources unknown, the joins tree must say so instead
// of showing none, and the watch must not judge the source missing.

#include "netns_fixture.h"

#include "app/joins_panel.h"
#include "app/joins_tree.h"
#include "platform/joins_listing.h"
#include "watch/watch_report.h"
#include "workers/joins_monitor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PORT = 45377;
constexpr int BURST = 20;
const QString SOURCE_GROUP = QStringLiteral("232.77.9.1");
const QString PLAIN_GROUP = QStringLiteral("239.77.9.2");
const QString SENDER = QString::fromLatin1(NetnsPair::ADDRESS_B);  // 10.77.0.2

// A socket of namespace a on 0.0.0.0:PORT joined to a group from one source
// through gva0, as a receiving program would be.
class SourceMember {
public:
    SourceMember() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(PORT);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    }
    ~SourceMember()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SourceMember(const SourceMember &) = delete;
    SourceMember &operator=(const SourceMember &) = delete;

    bool join(const QString &group, const QString &source)
    {
        ip_mreq_source request{};
        ::inet_pton(AF_INET, qPrintable(group), &request.imr_multiaddr);
        ::inet_pton(AF_INET, NetnsPair::ADDRESS_A, &request.imr_interface);
        ::inet_pton(AF_INET, qPrintable(source), &request.imr_sourceaddr);
        return bound_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request) == 0;
    }

    // Datagrams that arrive within `ms`, stopping once `expected` did.
    int receive(int expected, int ms)
    {
        int received = 0;
        QDeadlineTimer deadline(ms);
        char buffer[2048];
        while (received < expected && !deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(qMax<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            while (::recv(fd_, buffer, sizeof buffer, 0) >= 0)
                ++received;
        }
        return received;
    }

private:
    int fd_;
    bool bound_ = false;
};

// The source filter lines of /proc/net/mcfilter in namespace a: the kernel's
// own word on what it shows.
QStringList kernel_filter_lines()
{
    QFile file(QStringLiteral("/proc/thread-self/net/mcfilter"));
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read mcfilter")};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.mid(1);  // the heading
}

platform::JoinsReading read_or_fail()
{
    auto reading = platform::read_joins();
    if (auto *failure = std::get_if<platform::JoinsListingError>(&reading))
        qFatal("the joins cannot be read: %s", failure->description.c_str());
    return std::get<platform::JoinsReading>(std::move(reading));
}

const platform::MembershipRecord *record_of(const platform::MembershipRecords &records, const QString &group)
{
    const uint32_t index = ::if_nametoindex(NetnsPair::VETH_A);
    for (const platform::MembershipRecord &record : records) {
        if (record.interface_index == index && QString::fromStdString(record.group) == group)
            return &record;
    }
    return nullptr;
}

// The group row of the veth's node in the tree; null when there is none.
const QStandardItem *tree_row(const JoinsPanel &panel, const QString &group)
{
    const QStandardItemModel *model = panel.model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const QStandardItem *node = model->item(i, 0);
        if (node->data(INTERFACE_KEY_ROLE).toString() != veth_key())
            continue;
        for (int r = 0; r < node->rowCount(); ++r) {
            if (node->child(r, 3)->text() == group)
                return node->child(r, 0);
        }
    }
    return nullptr;
}

// The watch's judgement of the source group joined from SENDER: the summary's
// "listed" (true, false or null) and the listed gauges' samples for it.
struct Judgement {
    QString listed;
    QString text;
    QStringList samples;
};

Judgement judge(const platform::MembershipRecords &records)
{
    const std::vector<watch::Membership> groups =
        watch::memberships(records, ::if_nametoindex(NetnsPair::VETH_A), {SOURCE_GROUP}, {SENDER});
    const watch::WatchContext context{QString::fromLatin1(NetnsPair::VETH_A), QString::fromLatin1(NetnsPair::ADDRESS_A),
                                      PORT};
    const QJsonObject summary =
        QJsonDocument::fromJson(watch::summary_json_line(context, watch::FlowBook(), groups, {}, 1.0, 1000)).object();
    const QJsonObject group = summary.value("groups").toArray().at(0).toObject();
    const QJsonValue listed = group.value("listed");
    Judgement judgement;
    judgement.listed = listed.isNull() ? QStringLiteral("null") : listed.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    judgement.text = group.value("membership").toString();
    for (const QString &line : QString::fromUtf8(watch::metrics_text(context, watch::FlowBook(), groups)).split('\n')) {
        if (line.startsWith(QStringLiteral("gravelin_group_membership_listed{")) ||
            line.startsWith(QStringLiteral("gravelin_group_source_listed{")))
            judgement.samples << line.section(QLatin1Char('{'), 0, 0) + QLatin1Char(' ') + line.section(QLatin1Char(' '), -1);
    }
    return judgement;
}

} // namespace

class NetnsHiddenSources : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

    // BURST datagrams from 10.77.0.2 in namespace b to the source group.
    std::size_t send_burst()
    {
        return send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, SOURCE_GROUP.toStdString(), PORT,
                             std::vector<std::string>(BURST, std::string(100, 'x')), 1000);
    }

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->enter_a());
    }

    void cleanupTestCase() { pair_.reset(); }

    void a_plain_join_hides_the_source_join()
    {
        QTreeView view;
        const QList<InterfaceConfig> interfaces;
        JoinsPanel panel(&view, interfaces);
        const auto show = [&](const platform::JoinsReading &reading) {
            panel.on_joins_updated(QByteArray::fromStdString(reading.listing));
            panel.on_memberships(reading.records);
        };

        SourceMember member;
        QVERIFY(member.join(SOURCE_GROUP, SENDER));

        // Its group the adapter's newest: the table lists the source.
        QCOMPARE(kernel_filter_lines().size(), 1);
        platform::JoinsReading reading = read_or_fail();
        const platform::MembershipRecord *listed = record_of(reading.records, SOURCE_GROUP);
        QVERIFY(listed);
        QVERIFY(!listed->sources_unknown);
        QCOMPARE(listed->sources, (std::vector<platform::MembershipSource>{{SENDER.toStdString(), true, 1}}));
        show(reading);
        const QStandardItem *row = tree_row(panel, SOURCE_GROUP);
        QVERIFY(row);
        QCOMPARE(row->rowCount(), 1);
        QCOMPARE(row->child(0, 3)->text(), SENDER);
        QCOMPARE(row->toolTip(), QString());
        Judgement judgement = judge(reading.records);
        QCOMPARE(judgement.listed, QStringLiteral("true"));
        QCOMPARE(judgement.samples,
                 (QStringList{"gravelin_group_membership_listed 1", "gravelin_group_source_listed 1"}));

        // A plain join on the same adapter: the table lists nothing, yet the
        // source membership is held, as the sender's datagrams show.
        auto plain = std::make_unique<MemberSocket>();
        QVERIFY(plain->join(PLAIN_GROUP));
        QCOMPARE(kernel_filter_lines(), QStringList{});
        QCOMPARE(send_burst(), std::size_t(BURST));
        QCOMPARE(member.receive(BURST, 5000), BURST);

        reading = read_or_fail();
        const platform::MembershipRecord *hidden = record_of(reading.records, SOURCE_GROUP);
        QVERIFY(hidden);
        QVERIFY(hidden->sources.empty());
        QVERIFY(hidden->sources_unknown);
        const platform::MembershipRecord *newest = record_of(reading.records, PLAIN_GROUP);
        QVERIFY(newest);
        QVERIFY(!newest->sources_unknown);  // the adapter's newest: known to have none

        show(reading);
        row = tree_row(panel, SOURCE_GROUP);
        QVERIFY(row);
        QCOMPARE(row->rowCount(), 0);  // no source row made up
        QCOMPARE(row->toolTip(), unlisted_sources_tip());
        QCOMPARE(row->parent()->child(row->row(), 3)->toolTip(), unlisted_sources_tip());
        QCOMPARE(tree_row(panel, PLAIN_GROUP)->toolTip(), QString());

        judgement = judge(reading.records);
        QCOMPARE(judgement.listed, QStringLiteral("null"));
        QCOMPARE(judgement.text, QStringLiteral("joined (1 reference); the system does not list its sources"));
        QCOMPARE(judgement.samples, QStringList{});  // no 0 to raise a false alert

        // The plain join gone, the source shows again and the tip goes.
        plain.reset();
        QCOMPARE(kernel_filter_lines().size(), 1);
        reading = read_or_fail();
        QVERIFY(!record_of(reading.records, SOURCE_GROUP)->sources_unknown);
        show(reading);
        row = tree_row(panel, SOURCE_GROUP);
        QVERIFY(row);
        QCOMPARE(row->rowCount(), 1);
        QCOMPARE(row->toolTip(), QString());
        QCOMPARE(judge(reading.records).listed, QStringLiteral("true"));
    }

    // The real gravelin-watch, joined from 10.77.0.2, while another program
    // joins a group for every source on its adapter: it keeps counting the
    // sender's datagrams (the sender's own count is the oracle that the
    // membership is held) and its summary calls the source unknown, not
    // missing.
    void the_watch_does_not_call_a_hidden_source_missing()
    {
        const QString watch_binary = qEnvironmentVariable("GRAVELIN_WATCH_BINARY");
        QVERIFY2(QFileInfo(watch_binary).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
        const QString group = QStringLiteral("232.77.9.5");
        QProcess watch;
        // "ip netns exec" execs the watch: the process's pid is the watch's own.
        watch.start(QStringLiteral("ip"), {"netns", "exec", pair_->name_a(), watch_binary, "-i", NetnsPair::VETH_A,
                                           "-p", QString::number(PORT + 1), "--json", "-q", "-t", "20", "--source",
                                           SENDER, group});
        QVERIFY(watch.waitForStarted(5000));
        const auto stop = qScopeGuard([&] {
            if (watch.state() != QProcess::NotRunning) {
                watch.kill();
                watch.waitForFinished(5000);
            }
        });
        // Joined when the kernel's filter table names the group (host order).
        QTRY_VERIFY_WITH_TIMEOUT(kernel_filter_lines().join('\n').contains(QStringLiteral("0xe84d0905")), 5000);

        MemberSocket plain;
        QVERIFY(plain.join(QStringLiteral("239.77.9.6")));
        QCOMPARE(kernel_filter_lines(), QStringList{});
        const std::size_t sent =
            send_udp_from(*pair_, pair_->name_b(), NetnsPair::ADDRESS_B, group.toStdString(), PORT + 1,
                          std::vector<std::string>(BURST, std::string(100, 'x')), 1000);
        QCOMPARE(sent, std::size_t(BURST));
        // The watch reads the joins every 3 s: past one reading after the join.
        QTest::qWait(3500);
        watch.terminate();
        QVERIFY(watch.waitForFinished(10000));
        QCOMPARE(watch.exitCode(), 0);

        QJsonObject summary;
        for (const QByteArray &line : watch.readAllStandardOutput().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value("type") == QLatin1String("summary"))
                summary = object;
        }
        QVERIFY2(!summary.isEmpty(), watch.readAllStandardError().constData());
        QCOMPARE(summary.value("flows").toArray().at(0).toObject().value("datagrams").toInteger(), BURST);
        const QJsonObject membership = summary.value("groups").toArray().at(0).toObject();
        QVERIFY2(membership.value("listed").isNull(), QJsonDocument(membership).toJson().constData());
        QVERIFY(membership.value("sources").isNull());
        QCOMPARE(membership.value("missing_sources").toArray(), QJsonArray{});
        QCOMPARE(membership.value("membership").toString(),
                 QStringLiteral("joined (1 reference); the system does not list its sources"));
    }
};

QTEST_MAIN(NetnsHiddenSources)
#include "netns_hidden_sources.moc"
