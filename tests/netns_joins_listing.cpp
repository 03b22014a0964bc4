// The Linux joins listing against real memberships, in network namespaces this
// test makes: reference counts follow the sockets that joined, and the listing
// belongs to the namespace of the thread that reads it.

#include "netns_fixture.h"
#include "platform/joins_listing.h"
#include "workers/joins_monitor.h"

#include <QSignalSpy>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <memory>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// The tests compare its reference count exactly, so no socket may carry this membership from one
// test into the next: one leftover would turn the 1 that raw_row_layout expects into 2.
constexpr const char *GROUP = "239.77.1.1";

// A failed read and a listing without blocks both return an empty list; only a caller that passes
// `error` can tell them apart. The string is written on failure alone, so it must be empty
// beforehand.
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
    // Column 3 is the address. Source rows have the same four columns, so a source address can be
    // looked up as `group` too. Callers mostly read the result with value(n), which gives an empty
    // string for a missing row, so the comparison fails instead of indexing out of range.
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

// An IPv6 socket of the calling thread's namespace holding memberships on gva0
// by its interface index, as another program would.
class Member6Socket {
public:
    // A socket belongs to the network namespace its thread is in at creation, so construct it
    // after enter_a(). If creation fails, fd_ is negative and both joins return false.
    Member6Socket() : fd_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Member6Socket() { close(); }
    // A copy would close the same descriptor a second time.
    Member6Socket(const Member6Socket &) = delete;
    Member6Socket &operator=(const Member6Socket &) = delete;

    bool join(const char *group)
    {
        ipv6_mreq request{};
        request.ipv6mr_interface = ::if_nametoindex(NetnsPair::VETH_A);
        // The chain stops at the first failure, so the kernel is asked only with an open socket
        // and a parsed group; inet_pton returns 1 for valid text alone.
        return fd_ >= 0 && ::inet_pton(AF_INET6, group, &request.ipv6mr_multiaddr) == 1 &&
               ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
    }
    bool join_source(const char *group, const char *source)
    {
        group_source_req request{};
        request.gsr_interface = ::if_nametoindex(NetnsPair::VETH_A);
        // The request holds generic sockaddr_storage fields, so both are filled in through an IPv6
        // view, and each must carry its family for the kernel to read the address as IPv6.
        auto *g = reinterpret_cast<sockaddr_in6 *>(&request.gsr_group);
        auto *s = reinterpret_cast<sockaddr_in6 *>(&request.gsr_source);
        g->sin6_family = s->sin6_family = AF_INET6;
        return fd_ >= 0 && ::inet_pton(AF_INET6, group, &g->sin6_addr) == 1 &&
               ::inet_pton(AF_INET6, source, &s->sin6_addr) == 1 &&
               ::setsockopt(fd_, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request) == 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close do nothing. Otherwise the destructor, running after an explicit
        // close, could close a descriptor that has since been given the same number.
        fd_ = -1;
    }

private:
    int fd_;
};

// The records of gva0's memberships of `group`, read now.
std::vector<platform::MembershipRecord> records_of(const std::string &group)
{
    // Stays empty when the reading fails as well as when nobody holds the group.
    std::vector<platform::MembershipRecord> found;
    const auto reading = platform::read_joins();
    if (const auto *ok = std::get_if<platform::JoinsReading>(&reading)) {
        for (const platform::MembershipRecord &record : ok->records) {
            // Groups are compared as text, so callers pass the canonical spelling: "ff0e::77:1"
            // matches, "FF0E:0:0::77:1" would not.
            if (record.interface_index == ::if_nametoindex(NetnsPair::VETH_A) && record.group == group)
                found.push_back(record);
        }
    }
    return found;
}

} // namespace

// The tests share one namespace pair and run on a thread that initTestCase has moved into
// namespace a. Sockets, interface lookups and listings therefore all refer to a without naming it.
// Each test makes its own memberships and compares the listing, the records or the monitor's
// signals with them.
class NetnsJoinsListing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void references_follow_sockets();
    void raw_row_layout();
    void listing_is_the_reading_threads_namespace();
    void monitor_hands_over_real_change();
    void ipv6_memberships_in_the_records();

private:
    // Created in initTestCase, after the requirement check, and kept until cleanupTestCase because
    // every test needs the namespaces.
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
    // Checked before the indexing below, since a missing row comes back as an empty list.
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
    // With the last socket gone the row itself disappears; it does not stay with a count of 0.
    QVERIFY(row_of(read_blocks(), veth_key(), GROUP).isEmpty());
}

// Checks the raw text, because parsed rows would hide a change in column widths or heading.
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
    // The 20 spaces follow from two 10-wide columns: 9 after the left-aligned "0", 2 between the
    // columns, and 9 before the right-aligned "1".
    const QRegularExpression row(QStringLiteral("\n0 {20}1  (Yes |No  )  239\\.77\\.1\\.1\n"));
    QVERIFY2(text.contains(row), qPrintable(text));
}

void NetnsJoinsListing::listing_is_the_reading_threads_namespace()
{
    // This thread is in namespace a; a thread that moved to b must see b's table.
    std::string seen_from_b;
    // setns moves only the calling thread, so a separate one goes to b and the test thread stays
    // in a. Any failure inside leaves seen_from_b empty, which the first check after the join
    // catches.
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
    // An empty string would pass this check too, so it means something only after the one above.
    QVERIFY(seen_from_b.find("gva0") == std::string::npos);
}

void NetnsJoinsListing::monitor_hands_over_real_change()
{
    JoinsMonitor monitor(std::chrono::seconds(60));
    QSignalSpy spy(monitor.signals_carrier(), &JoinsSignals::joins);
    monitor.force_refresh();
    // No event loop runs in between, so the signal has to be emitted within the call itself.
    QCOMPARE(spy.count(), 1);
    monitor.get_current_joins(false);  // nothing joined or left since
    QCOMPARE(spy.count(), 1);

    MemberSocket member;
    QVERIFY(member.join(GROUP));
    monitor.get_current_joins(false);
    QCOMPARE(spy.count(), 2);
    // Index 1 is the second emission, the one caused by the join.
    const QList<InterfaceBlock> blocks = parse_interfaces(QString::fromUtf8(spy.at(1).at(0).toByteArray()));
    QCOMPARE(row_of(blocks, veth_key(), GROUP).value(1), QStringLiteral("1"));
}

void NetnsJoinsListing::ipv6_memberships_in_the_records()
{
    if (::access("/proc/thread-self/net/igmp6", R_OK) != 0)
        QSKIP("this kernel has no IPv6 (no /proc/net/igmp6)");
    // Both constants are in canonical spelling, as records_of and row_of compare text.
    constexpr const char *ANY_SOURCE = "ff0e::77:1";
    constexpr const char *SOURCE_GROUP = "ff3e::8000:77";
    QVERIFY(records_of(ANY_SOURCE).empty());

    Member6Socket first, second, filtered;
    QVERIFY2(first.join("FF0E:0:0::77:1"), strerror(errno));  // any spelling names one group
    QVERIFY(second.join(ANY_SOURCE));
    // Joined last on purpose: the kernel's mcfilter6 (like mcfilter) lists a
    // device's sources only when the device's newest group has some.
    QVERIFY2(filtered.join_source(SOURCE_GROUP, "2001:db8::5"), strerror(errno));

    std::vector<platform::MembershipRecord> found = records_of(ANY_SOURCE);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found[0].family, platform::MembershipFamily::ipv6);
    QCOMPARE(found[0].interface_name, std::string(NetnsPair::VETH_A));
    QCOMPARE(found[0].users, 2u);  // the two sockets, as the kernel counts them
    QVERIFY(found[0].sources.empty());
    found = records_of(SOURCE_GROUP);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found[0].users, 1u);
    // The same source appears in the listing below as "Include" with a count of 1.
    QVERIFY(found[0].sources == (std::vector<platform::MembershipSource>{{"2001:db8::5", true, 1}}));

    // The listing shows them under gva0, after its IPv4 rows.
    const QList<InterfaceBlock> blocks = read_blocks();
    const QStringList row = row_of(blocks, veth_key(), ANY_SOURCE);
    QCOMPARE(row.value(0), QStringLiteral("0"));
    QCOMPARE(row.value(1), QStringLiteral("2"));
    QVERIFY2(row.value(2) == "Yes" || row.value(2) == "No", qPrintable(row.value(2)));
    QCOMPARE(row_of(blocks, veth_key(), SOURCE_GROUP).value(1), QStringLiteral("1"));
    QCOMPARE(row_of(blocks, veth_key(), "2001:db8::5"), (QStringList{"Source", "1", "Include", "2001:db8::5"}));

    // The monitor hands the change over as records too.
    JoinsMonitor monitor(std::chrono::seconds(60));
    QSignalSpy records(monitor.signals_carrier(), &JoinsSignals::memberships);
    monitor.force_refresh();
    // The group stays joined through `first`, so only its user count changes, from 2 to 1; that
    // alone must make the monitor emit again.
    second.close();
    monitor.get_current_joins(false);
    QCOMPARE(records.size(), 2);
    const auto users_of = [](const platform::MembershipRecords &all) {
        for (const platform::MembershipRecord &record : all) {
            if (record.interface_index == ::if_nametoindex(NetnsPair::VETH_A) && record.group == ANY_SOURCE)
                return int(record.users);
        }
        // A missing record gives 0, which matches neither expected count.
        return 0;
    };
    QCOMPARE(users_of(records.at(0).at(0).value<platform::MembershipRecords>()), 2);
    QCOMPARE(users_of(records.at(1).at(0).value<platform::MembershipRecords>()), 1);

    first.close();
    filtered.close();
    QVERIFY(records_of(ANY_SOURCE).empty());
    QVERIFY(records_of(SOURCE_GROUP).empty());
}

QTEST_GUILESS_MAIN(NetnsJoinsListing)
#include "netns_joins_listing.moc"
