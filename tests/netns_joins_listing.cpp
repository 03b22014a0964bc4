// The Linux joins listing against real memberships, in network namespaces this
// test makes: reference counts follow the sockets that joined, and the listing
// belongs to the namespace of the thread that reads it.

#include "netns_fixture.h"
#include "platform/joins_listing.h"
#include "workers/joins_monitor.h"

#include <QSignalSpy>
#include <QtTest/QtTest>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *GROUP = "239.77.1.1";

QList<InterfaceBlock> read_blocks(QString *error = nullptr)
{
    const auto listing = platform::read_joins_listing();
    if (const auto *failure = std::get_if<platform::JoinsListingError>(&listing)) {
        if (error)
            *error = QString::fromStdString(failure->description);
        return {};
    }
    return parse_interfaces(QString::fromStdString(std::get<std::string>(listing)));
}

// The row of `group` under the interface `key`; empty when there is none.
QStringList row_of(const QList<InterfaceBlock> &blocks, const QString &key, const QString &group)
{
    for (const InterfaceBlock &block : blocks) {
        if (block.key != key)
            continue;
        for (const QStringList &row : block.rows) {
            if (row.value(3) == group)
                return row;
        }
    }
    return {};
}

} // namespace

class NetnsJoinsListing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void references_follow_sockets();
    void raw_row_layout();
    void listing_is_the_reading_threads_namespace();
    void monitor_hands_over_real_change();

private:
    std::unique_ptr<NetnsPair> pair_;
};

void NetnsJoinsListing::initTestCase()
{
    GRAVELIN_REQUIRE_NETNS();
    pair_ = std::make_unique<NetnsPair>();
    QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
    QVERIFY(pair_->enter_a());
}

void NetnsJoinsListing::cleanupTestCase()
{
    pair_.reset();
}

void NetnsJoinsListing::references_follow_sockets()
{
    QString error;
    const QList<InterfaceBlock> before = read_blocks(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Every IPv4 interface that is up holds the all-hosts group.
    QCOMPARE(row_of(before, "Interface 1: lo", "224.0.0.1").value(0), QStringLiteral("0"));
    QVERIFY(row_of(before, veth_key(), GROUP).isEmpty());

    MemberSocket first;
    QVERIFY(first.join(GROUP));
    QStringList row = row_of(read_blocks(), veth_key(), GROUP);
    QCOMPARE(row.size(), 4);
    QCOMPARE(row[0], QStringLiteral("0"));
    QCOMPARE(row[1], QStringLiteral("1"));
    QVERIFY2(row[2] == "Yes" || row[2] == "No", qPrintable(row[2]));

    MemberSocket second;
    QVERIFY(second.join(GROUP));
    QCOMPARE(row_of(read_blocks(), veth_key(), GROUP).value(1), QStringLiteral("2"));

    first.close();
    QCOMPARE(row_of(read_blocks(), veth_key(), GROUP).value(1), QStringLiteral("1"));
    second.close();
    QVERIFY(row_of(read_blocks(), veth_key(), GROUP).isEmpty());
}

void NetnsJoinsListing::raw_row_layout()
{
    MemberSocket member;
    QVERIFY(member.join(GROUP));
    const auto listing = platform::read_joins_listing();
    QVERIFY(std::holds_alternative<std::string>(listing));
    const QString text = QString::fromStdString(std::get<std::string>(listing));
    const QString block = QStringLiteral("\n%1\n\nScope       References  Last  Address\n"
                                         "----------  ----------  ----  ---------------------------------\n")
                              .arg(veth_key());
    QVERIFY2(text.contains(block), qPrintable(text));
    const QRegularExpression row(QStringLiteral("\n0 {20}1  (Yes |No  )  239\\.77\\.1\\.1\n"));
    QVERIFY2(text.contains(row), qPrintable(text));
}

void NetnsJoinsListing::listing_is_the_reading_threads_namespace()
{
    // This thread is in namespace a; a thread that moved to b must see b's table.
    std::string seen_from_b;
    std::thread reader([&] {
        const QByteArray path = QByteArrayLiteral("/var/run/netns/") + pair_->name_b().toUtf8();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered)
            return;
        const auto listing = platform::read_joins_listing();
        if (const auto *text = std::get_if<std::string>(&listing))
            seen_from_b = *text;
    });
    reader.join();
    QVERIFY2(seen_from_b.find(": gvb0\n") != std::string::npos, seen_from_b.c_str());
    QVERIFY(seen_from_b.find("gva0") == std::string::npos);
}

void NetnsJoinsListing::monitor_hands_over_real_change()
{
    JoinsMonitor monitor(std::chrono::seconds(60));
    QSignalSpy spy(monitor.signals_carrier(), &JoinsSignals::joins);
    monitor.force_refresh();
    QCOMPARE(spy.count(), 1);
    monitor.get_current_joins(false);  // nothing joined or left since
    QCOMPARE(spy.count(), 1);

    MemberSocket member;
    QVERIFY(member.join(GROUP));
    monitor.get_current_joins(false);
    QCOMPARE(spy.count(), 2);
    const QList<InterfaceBlock> blocks = parse_interfaces(QString::fromUtf8(spy.at(1).at(0).toByteArray()));
    QCOMPARE(row_of(blocks, veth_key(), GROUP).value(1), QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(NetnsJoinsListing)
#include "netns_joins_listing.moc"
