// The system's membership tables read into typed records: Linux's
// /proc/net/igmp, mcfilter, igmp6 and mcfilter6 (recorded in a namespace
// where a program held known memberships), the listing shape netsh prints for
// both families, and the listing rendered back from records.

#include "platform/joins_listing.h"
#include "workers/joins_monitor.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest/QtTest>
#include <algorithm>
#include <arpa/inet.h>

using platform::MembershipFamily;
using platform::MembershipRecord;
using platform::MembershipRecords;
using platform::MembershipSource;


namespace {

// Reads a file below the source tree named by GRAVELIN_SOURCE_DIR. A file that cannot be opened
// ends the whole program, because an empty string would pass for an empty table. It is opened
// without QIODevice::Text so that CR LF stays in the bytes, which the byte-for-byte netsh
// comparison relies on.
std::string fixture(const QString &name)
{
    QFile file(qEnvironmentVariable("GRAVELIN_SOURCE_DIR") + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("fixture %s cannot be read: %s", qPrintable(file.fileName()), qPrintable(file.errorString()));
    return file.readAll().toStdString();
}

// Shorthand for expected records. By default the member is not the last reporter and has no
// sources, and that absence counts as known: sources_unknown is false unless it is given or
// unseen() sets it.
MembershipRecord record(uint32_t index, const char *name, MembershipFamily family, const char *group, uint32_t users,
                        bool last = false, std::vector<MembershipSource> sources = {}, bool sources_unknown = false)
{
    // The initialisers go by position, so a change in the order of MembershipRecord's fields has
    // to be followed here.
    return {index, name, family, group, users, last, std::move(sources), sources_unknown};
}

// A record whose sources the system's table cannot show.
MembershipRecord unseen(MembershipRecord r)
{
    // The parameter is a copy, so the record passed in by the caller stays unmarked.
    r.sources_unknown = true;
    return r;
}

constexpr auto V4 = MembershipFamily::ipv4;
constexpr auto V6 = MembershipFamily::ipv6;

QString describe(const MembershipRecords &records)
{
    QStringList out;
    for (const MembershipRecord &r : records) {
        QString line = QStringLiteral("%1 %2 %3 %4 users=%5 last=%6")
                           .arg(r.interface_index)
                           .arg(QString::fromStdString(r.interface_name), r.family == V4 ? "v4" : "v6",
                                QString::fromStdString(r.group))
                           .arg(r.users)
                           .arg(r.last_reporter);
        for (const MembershipSource &s : r.sources)
            line += QStringLiteral(" [%1 %2 %3]")
                        .arg(QString::fromStdString(s.address), s.include ? "include" : "exclude")
                        .arg(s.sockets);
        // Printed apart from the source list, because "has no sources" and "sources cannot be
        // seen" both come with an empty list and must not compare as equal.
        if (r.sources_unknown)
            line += QStringLiteral(" sources unknown");
        out << line;
    }
    return out.join(QLatin1Char('\n'));
}

// What the recording program held on mfx0 (index 3) of its namespace: two
// sockets on ff0e::1234, two on ff3e::8000:1 from 2001:db8::5 and from
// 2001:db8::6, one on 239.77.1.1, one on 232.1.1.1 from 10.99.0.2; the rest is
// the kernel's own (all-hosts, all-nodes, solicited-node groups). The IPv6
// filter table begins at mfx0, whose newest group has sources, so the older
// groups of lo and mfx1 before it cannot show theirs.
MembershipRecords recorded_records()
{
    // The order counts: the IPv4 table first, then the IPv6 one, each as its file lists it. On lo,
    // ff02::1 is the newest group and known to have no sources, while ff01::1 behind it is
    // unknown. The IPv4 groups are all known, as lo and mfx1 hold a single group each there.
    return {
        record(1, "lo", V4, "224.0.0.1", 1),
        record(2, "mfx1", V4, "224.0.0.1", 1),
        record(3, "mfx0", V4, "232.1.1.1", 1, false, {{"10.99.0.2", true, 1}}),
        record(3, "mfx0", V4, "239.77.1.1", 1),
        record(3, "mfx0", V4, "224.0.0.1", 1),
        record(1, "lo", V6, "ff02::1", 1),
        unseen(record(1, "lo", V6, "ff01::1", 1)),
        record(2, "mfx1", V6, "ff02::1:ffd8:85", 1),
        unseen(record(2, "mfx1", V6, "ff02::1", 1)),
        unseen(record(2, "mfx1", V6, "ff01::1", 1)),
        record(3, "mfx0", V6, "ff3e::8000:1", 2, false, {{"2001:db8::5", true, 1}, {"2001:db8::6", true, 1}}),
        record(3, "mfx0", V6, "ff0e::1234", 2),
        record(3, "mfx0", V6, "ff02::1:ff22:a18c", 1),
        record(3, "mfx0", V6, "ff02::1:ff00:1", 1),
        record(3, "mfx0", V6, "ff02::1", 1),
        record(3, "mfx0", V6, "ff01::1", 1),
    };
}

// Runs both parsers over the recorded files and appends the IPv6 records to the IPv4 ones, the
// order recorded_records() expects.
MembershipRecords read_recorded()
{
    MembershipRecords records = platform::parse_proc_igmp(fixture("tests/fixtures/joins/linux/igmp"),
                                                          fixture("tests/fixtures/joins/linux/mcfilter"));
    const MembershipRecords ipv6 = platform::parse_proc_igmp6(fixture("tests/fixtures/joins/linux/igmp6"),
                                                              fixture("tests/fixtures/joins/linux/mcfilter6"));
    records.insert(records.end(), ipv6.begin(), ipv6.end());
    return records;
}

// glibc's own text of an address, the oracle for ours.
std::string inet_text(const unsigned char (&bytes)[16])
{
    // INET6_ADDRSTRLEN covers the longest text form including its closing NUL.
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, bytes, text, sizeof text) ? text : "";
}

} // namespace

class TestMembershipRecords : public QObject {
    Q_OBJECT

private slots:
    void recorded_linux_tables();
    void filter_table_gaps_data();
    void filter_table_gaps();
    void igmp6_lines_data();
    void igmp6_lines();
    void mcfilter6_lines_data();
    void mcfilter6_lines();
    void ipv6_text_is_glibcs();
    void listing_addresses_data();
    void listing_addresses();
    void netsh_outputs();
    void netsh_ipv6_beside_ipv4();
    void rendered_listing_reads_back();
    void ipv6_rows_under_their_adapter();
    void monitor_hands_over_records();
};

void TestMembershipRecords::recorded_linux_tables()
{
    // Only the igmp file depends on byte order, but the comparison covers all four files together,
    // so the whole test is skipped.
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the igmp fixture holds group words as a little-endian kernel prints them");
    // The text comparison comes first for its readable output; the operator== after it also covers
    // whatever describe() might leave out.
    QCOMPARE(describe(read_recorded()), describe(recorded_records()));
    QVERIFY(read_recorded() == recorded_records());
}

void TestMembershipRecords::filter_table_gaps_data()
{
    // Tables a 6.18 kernel printed in a namespace (lo, and veths d0 = 3 and
    // d1 = 5; the peers' rows left out). Its filter tables begin at the first
    // device whose newest group has sources: the groups they cannot show are
    // unknown, and a device's newest group before that point has none.
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("members");  // igmp or igmp6
    QTest::addColumn<QString>("filters");  // mcfilter or mcfilter6
    QTest::addColumn<MembershipRecords>("expected");

    // The pieces below are put together into whole tables, so each ends with a line break. Their
    // order matters, because the parser has to work out from it which groups a filter table could
    // have shown.
    const QString heading = QStringLiteral("Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    const QString lo = QStringLiteral("1\tlo        :     1      V3\n\t\t\t\t010000E0     1 0:00000000\t\t0\n");
    const QString d1_plain = QStringLiteral("5\td1        :     1      V3\n\t\t\t\t010000E0     1 0:00000000\t\t0\n");
    const QString d0_hidden = QStringLiteral("3\td0        :     3      V3\n"
                                             "\t\t\t\t010101EF     1 0:00000000\t\t0\n"
                                             "\t\t\t\t010101E8     1 0:00000000\t\t0\n"
                                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n");
    const QString filter_heading = QStringLiteral("Idx Device        MCA        SRC    INC    EXC\n");
    const MembershipRecord lo_all_hosts = record(1, "lo", V4, "224.0.0.1", 1);

    // The filter table has a heading and nothing else. That still says something: the newest group
    // of each device has no sources, or the table would have begun there. The two older groups of
    // d0 stay unknown, and lo and d1 hold one group each.
    QTest::newRow("a source join, then a plain join on the same adapter")
        << false << heading + lo + d0_hidden + d1_plain << filter_heading
        << MembershipRecords{lo_all_hosts, record(3, "d0", V4, "239.1.1.1", 1),
                             unseen(record(3, "d0", V4, "232.1.1.1", 1)), unseen(record(3, "d0", V4, "224.0.0.1", 1)),
                             record(5, "d1", V4, "224.0.0.1", 1)};
    QTest::newRow("the source join newest")
        << false
        << heading + lo +
               "3\td0        :     2      V3\n\t\t\t\t010101E8     1 0:00000000\t\t0\n"
               "\t\t\t\t010000E0     1 0:00000000\t\t0\n" + d1_plain
        << filter_heading + "  3     d0 0xe8010101 0x0a000002      1      0\n"
        << MembershipRecords{lo_all_hosts, record(3, "d0", V4, "232.1.1.1", 1, false, {{"10.0.0.2", true, 1}}),
                             record(3, "d0", V4, "224.0.0.1", 1), record(5, "d1", V4, "224.0.0.1", 1)};
    // The table begins at d1, which makes both of its groups known. d0 lies before that point, so
    // its older two stay unknown even though the table has rows.
    QTest::newRow("a later adapter's newest source join begins the table")
        << false
        << heading + lo + d0_hidden +
               "5\td1        :     2      V3\n\t\t\t\t020202E8     1 0:00000000\t\t0\n"
               "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
        << filter_heading + "  5     d1 0xe8020202 0x0a000003      1      0\n"
        << MembershipRecords{lo_all_hosts, record(3, "d0", V4, "239.1.1.1", 1),
                             unseen(record(3, "d0", V4, "232.1.1.1", 1)), unseen(record(3, "d0", V4, "224.0.0.1", 1)),
                             record(5, "d1", V4, "232.2.2.2", 1, false, {{"10.0.0.3", true, 1}}),
                             record(5, "d1", V4, "224.0.0.1", 1)};
    QTest::newRow("once begun, the table shows every later adapter whole")
        << false
        << heading + lo +
               "3\td0        :     4      V3\n\t\t\t\t020202E8     1 0:00000000\t\t0\n"
               "\t\t\t\t050505EF     1 0:00000000\t\t0\n\t\t\t\t030303E8     1 0:00000000\t\t0\n"
               "\t\t\t\t010000E0     1 0:00000000\t\t0\n" +
               QString(d0_hidden).replace(QStringLiteral("3\td0"), QStringLiteral("5\td1"))
        << filter_heading + "  3     d0 0xe8020202 0x0a000003      1      0\n"
                            "  3     d0 0xe8030303 0x0a000004      1      0\n"
                            "  5     d1 0xe8010101 0x0a000002      1      0\n"
        << MembershipRecords{lo_all_hosts,
                             record(3, "d0", V4, "232.2.2.2", 1, false, {{"10.0.0.3", true, 1}}),
                             record(3, "d0", V4, "239.5.5.5", 1),
                             record(3, "d0", V4, "232.3.3.3", 1, false, {{"10.0.0.4", true, 1}}),
                             record(3, "d0", V4, "224.0.0.1", 1),
                             record(5, "d1", V4, "239.1.1.1", 1),
                             record(5, "d1", V4, "232.1.1.1", 1, false, {{"10.0.0.2", true, 1}}),
                             record(5, "d1", V4, "224.0.0.1", 1)};
    // Index 9 has no line in the membership table, so the starting point is not found among the
    // devices read. The result is the same as for an empty table: groups behind a device's newest
    // are unknown instead of being taken for sourceless.
    QTest::newRow("a table that begins on an adapter the membership table lacks")
        << false << heading + lo + d0_hidden + d1_plain
        << filter_heading + "  9     d9 0xe8090909 0x0a000002      1      0\n"
        << MembershipRecords{lo_all_hosts, record(3, "d0", V4, "239.1.1.1", 1),
                             unseen(record(3, "d0", V4, "232.1.1.1", 1)), unseen(record(3, "d0", V4, "224.0.0.1", 1)),
                             record(5, "d1", V4, "224.0.0.1", 1)};

    // The IPv6 table has no heading and repeats the index and name on each line, so lo's two
    // groups are two full lines with the newest first.
    const QString lo6 = QStringLiteral("1    lo              ff020000000000000000000000000001     1 0000000C 0\n"
                                       "1    lo              ff010000000000000000000000000001     1 00000008 0\n");
    const QString d0_hidden6 = QStringLiteral("3    d0              ff3e0000000000000000000000000009     1 00000004 0\n"
                                              "3    d0              ff3e0000000000000000000000000001     1 00000004 0\n"
                                              "3    d0              ff020000000000000000000000000001     1 0000000C 0\n");
    const QString filter6_heading = QStringLiteral(
        "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
    // Here lo has two groups as well, so the rule shows on both devices: the first group of each
    // is known to have no sources, and the three behind them are unknown.
    QTest::newRow("IPv6: a source join, then a plain join on the same adapter")
        << true << lo6 + d0_hidden6 << filter6_heading
        << MembershipRecords{record(1, "lo", V6, "ff02::1", 1), unseen(record(1, "lo", V6, "ff01::1", 1)),
                             record(3, "d0", V6, "ff3e::9", 1), unseen(record(3, "d0", V6, "ff3e::1", 1)),
                             unseen(record(3, "d0", V6, "ff02::1", 1))};
    // The table begins at d1, so ff02::1 there is known to have no sources, while the same group
    // on d0, ahead of that point and not the newest, is unknown.
    QTest::newRow("IPv6: a later adapter's newest source join begins the table")
        << true
        << lo6 + d0_hidden6 + "5    d1              ff3e0000000000000000000000000002     1 00000004 0\n"
                              "5    d1              ff020000000000000000000000000001     1 0000000C 0\n"
        << filter6_heading + "  5     d1 ff3e0000000000000000000000000002 fd000000000000000000000000000003      1      0\n"
        << MembershipRecords{record(1, "lo", V6, "ff02::1", 1), unseen(record(1, "lo", V6, "ff01::1", 1)),
                             record(3, "d0", V6, "ff3e::9", 1), unseen(record(3, "d0", V6, "ff3e::1", 1)),
                             unseen(record(3, "d0", V6, "ff02::1", 1)),
                             record(5, "d1", V6, "ff3e::2", 1, false, {{"fd00::3", true, 1}}),
                             record(5, "d1", V6, "ff02::1", 1)};
}

void TestMembershipRecords::filter_table_gaps()
{
    QFETCH(bool, ipv6);
    QFETCH(QString, members);
    QFETCH(QString, filters);
    QFETCH(MembershipRecords, expected);
    // Skipped row by row: the igmp6 texts spell addresses in reading order and give the same
    // result on any machine.
    if (!ipv6 && QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the igmp texts hold group words as a little-endian kernel prints them");
    const MembershipRecords found = ipv6 ? platform::parse_proc_igmp6(members.toStdString(), filters.toStdString())
                                         : platform::parse_proc_igmp(members.toStdString(), filters.toStdString());
    QCOMPARE(describe(found), describe(expected));
    QVERIFY(found == expected);
}

// A line has six fields: index, device, group as 32 hex digits, users, flags in hex, timer. A row
// that expects no records checks that a malformed line is dropped whole, without a half-filled
// record.
void TestMembershipRecords::igmp6_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<MembershipRecords>("expected");

    QTest::newRow("as printed") << "3    mfx0            ff0e0000000000000000000000001234     2 00000004 0\n"
                                << MembershipRecords{record(3, "mfx0", V6, "ff0e::1234", 2)};
    // Flags 00000007 contain the bit 0x02, so last is true. The 00000004 and 0000000C of the other
    // rows do not contain it, and the timer value plays no part.
    QTest::newRow("last reporter flag (0x02) with a timer running")
        << "7    eth0            ff15000000000000000000000000abcd     1 00000007 40"
        << MembershipRecords{record(7, "eth0", V6, "ff15::abcd", 1, true)};
    // The device name has 15 characters, the longest Linux allows. The group is written back in
    // lower case with leading zeros dropped: ...80000001 ends in the groups 8000 and 0001, hence
    // "8000:1".
    QTest::newRow("upper-case hex, long name")
        << "12   veth-recv-long1 FF3E0000000000000000000080000001 65535 0000000C 0"
        << MembershipRecords{record(12, "veth-recv-long1", V6, "ff3e::8000:1", 65535)};
    QTest::newRow("no zero run to compress")
        << "2 x ff0e0001000200030004000500060007 1 00000004 0"
        << MembershipRecords{record(2, "x", V6, "ff0e:1:2:3:4:5:6:7", 1)};
    // The groups are ff0e, two zeros, 1, three zeros, 2. Only one run may become "::", so the run
    // of three is shortened and the run of two is written out.
    QTest::newRow("the longer of two zero runs")
        << "2 x ff0e0000000000010000000000000002 1 00000004 0"
        << MembershipRecords{record(2, "x", V6, "ff0e:0:0:1::2", 1)};
    QTest::newRow("group of 31 digits") << "2 x ff0e000000000000000000000000123 1 00000004 0" << MembershipRecords{};
    QTest::newRow("group with colons") << "2 x ff0e::1234 1 00000004 0" << MembershipRecords{};
    QTest::newRow("not hex") << "2 x ff0e00000000000000000000000012zz 1 00000004 0" << MembershipRecords{};
    // 4294967296 is 2^32, one more than the users field can hold. The line is dropped; a wrapped
    // count would read as 0 users.
    QTest::newRow("users past 32 bits") << "2 x ff0e0000000000000000000000001234 4294967296 00000004 0"
                                        << MembershipRecords{};
    // A parser that let the sign through could turn -1 into 4294967295 users.
    QTest::newRow("negative users") << "2 x ff0e0000000000000000000000001234 -1 00000004 0" << MembershipRecords{};
    QTest::newRow("truncated") << "2 x ff0e0000000000000000000000001234 1" << MembershipRecords{};
    // Exactly six fields are needed. Together with the truncated row above, this checks both sides
    // of that number.
    QTest::newRow("a field more") << "2 x ff0e0000000000000000000000001234 1 00000004 0 9" << MembershipRecords{};
    QTest::newRow("IPv4 table line") << "\t\t\t\t010000E0     1 0:00000000\t\t0" << MembershipRecords{};
    QTest::newRow("empty") << "" << MembershipRecords{};
}

void TestMembershipRecords::igmp6_lines()
{
    QFETCH(QString, line);
    QFETCH(MembershipRecords, expected);
    // Called without a filter table. The one group in the line is its device's newest, so by the
    // rule of filter_table_gaps its sources count as none and not as unknown.
    const MembershipRecords found = platform::parse_proc_igmp6(line.toStdString());
    QCOMPARE(describe(found), describe(expected));
}

// Each row feeds a filter table to the same fixed membership line; the expected text is empty
// where the table has nothing for that group on that interface.
void TestMembershipRecords::mcfilter6_lines_data()
{
    QTest::addColumn<QString>("mcfilter6");
    QTest::addColumn<QString>("sources");  // of ff3e::8000:1 on index 3, as "address mode sockets; ..."

    const QString heading = QStringLiteral(
        "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
    QTest::newRow("heading only") << heading << "";
    // INC 2 and EXC 1 on one line are two entries for the same address, each with its own socket
    // count.
    QTest::newRow("include and exclude of one source, in that order")
        << heading + "  3   mfx0 ff3e0000000000000000000080000001 20010db8000000000000000000000005      2      1\n"
        << "2001:db8::5 include 2; 2001:db8::5 exclude 1";
    // The line stands without a heading and without a final line break and must still be read. INC
    // is 0, so there is no include entry.
    QTest::newRow("excluded only")
        << "  3   mfx0 ff3e0000000000000000000080000001 20010db8000000000000000000000009      0      1"
        << "2001:db8::9 exclude 1";
    // The device name matches and only the index differs, which shows that the index decides which
    // interface a filter belongs to.
    QTest::newRow("another interface's filter")
        << "  4   mfx0 ff3e0000000000000000000080000001 20010db8000000000000000000000005      1      0" << "";
    QTest::newRow("another group's filter")
        << "  3   mfx0 ff3e0000000000000000000080000002 20010db8000000000000000000000005      1      0" << "";
    QTest::newRow("source not hex")
        << "  3   mfx0 ff3e0000000000000000000080000001 20010db80000000000000000000000zz      1      0" << "";
    QTest::newRow("IPv4 filter line")
        << "  3   mfx0 0xe8010101 0x0a000002      1      0" << "";
}

void TestMembershipRecords::mcfilter6_lines()
{
    QFETCH(QString, mcfilter6);
    QFETCH(QString, sources);
    // The membership line stays the same for all rows, so a bad filter line may cost a source but
    // must not cost the record itself.
    const MembershipRecords found = platform::parse_proc_igmp6(
        "3    mfx0            ff3e0000000000000000000080000001     2 00000004 0\n", mcfilter6.toStdString());
    // Also protects found[0] below, since a failed QCOMPARE leaves the function.
    QCOMPARE(found.size(), std::size_t(1));
    QStringList texts;
    for (const MembershipSource &s : found[0].sources)
        texts << QStringLiteral("%1 %2 %3")
                     .arg(QString::fromStdString(s.address), s.include ? "include" : "exclude")
                     .arg(s.sockets);
    QCOMPARE(texts.join(QLatin1String("; ")), sources);
}

void TestMembershipRecords::ipv6_text_is_glibcs()
{
    // Random addresses with many zero groups (where compression decides),
    // against inet_ntop. glibc writes addresses whose first 80 bits are zero
    // with an IPv4 tail; no multicast group is among them, so those are left out.
    QRandomGenerator random(20261216);
    // Counts the addresses that were really compared, as the loop skips some of them.
    int compared = 0;
    for (int n = 0; n < 200000; ++n) {
        unsigned char bytes[16];
        for (int k = 0; k < 8; ++k) {
            const quint32 kind = random.bounded(4);
            // Half of the draws give a zero group, a quarter a value below 16 and a quarter any
            // 16-bit value. That mixes zero runs of many lengths and positions with groups that
            // lose their leading zeros.
            const quint16 group = kind < 2 ? 0 : kind == 2 ? quint16(random.bounded(16)) : quint16(random.generate());
            // High byte first, the network order inet_ntop expects: group 0xff0e becomes the bytes
            // ff 0e.
            bytes[2 * k] = static_cast<unsigned char>(group >> 8);
            bytes[2 * k + 1] = static_cast<unsigned char>(group & 0xFF);
        }
        // Ten bytes are the 80 bits in question, the first five groups.
        if (std::all_of(bytes, bytes + 10, [](unsigned char b) { return b == 0; }))
            continue;
        ++compared;
        const std::string ours = platform::format_ipv6(bytes);
        if (ours != inet_text(bytes))
            QFAIL(qPrintable(QStringLiteral("%1 where glibc writes %2")
                                 .arg(QString::fromStdString(ours), QString::fromStdString(inet_text(bytes)))));
    }
    // Five leading zero groups turn up in about 4 of 100 draws, so around 190,000 comparisons are
    // expected. The limit catches a skip condition that swallows far more than it should.
    QVERIFY(compared > 150000);
}

void TestMembershipRecords::listing_addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");  // the record's group; empty: the row is left out

    QTest::newRow("IPv4") << "239.254.12.16" << "239.254.12.16";
    // The strict dotted form is wanted here. Under the inet_aton rules "012" would be octal and
    // give 10, a different group from the one a reader sees.
    QTest::newRow("IPv4 with a leading zero") << "239.254.012.16" << "";
    QTest::newRow("IPv4 short form") << "239.1" << "";
    QTest::newRow("IPv6 canonical") << "ff0e::1234" << "ff0e::1234";
    QTest::newRow("IPv6 upper case, zeros written") << "FF0E:0000:0:0:0:0:0:1234" << "ff0e::1234";
    // The zone after the percent sign is left out of the group; the interface is already known
    // from the block's header.
    QTest::newRow("IPv6 with a zone") << "ff02::1%7" << "ff02::1";
    // The tail fills the last two groups: 1.2 is 0x0102 and 3.4 is 0x0304, written without leading
    // zeros as 102:304.
    QTest::newRow("IPv6 with an IPv4 tail") << "ff0e::1.2.3.4" << "ff0e::102:304";
    QTest::newRow("IPv6 all groups written") << "ff02:0:0:0:0:1:ff5e:1b2c" << "ff02::1:ff5e:1b2c";
    QTest::newRow("two gaps") << "ff0e::1::2" << "";
    QTest::newRow("nine groups") << "ff0e:1:2:3:4:5:6:7:8" << "";
    // Eight groups already fill the address, and the gap has to stand for at least one more.
    QTest::newRow("gap with eight groups") << "ff0e:1:2:3::4:5:6:7" << "";
    QTest::newRow("five hex digits") << "ff0e::12345" << "";
    QTest::newRow("trailing colon") << "ff0e::1:" << "";
    QTest::newRow("leading colon") << ":ff0e::1" << "";
    QTest::newRow("not hex") << "ff0g::1" << "";
    QTest::newRow("colon alone") << ":" << "";
    // Accepted although it is no multicast address: the reader checks the form of the address, not
    // its range.
    QTest::newRow("gap alone") << "::" << "::";
}

void TestMembershipRecords::listing_addresses()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    // The least text that gives a record: one header and one row of four fields, with no column
    // heading or dashes.
    const std::string listing = "Interface 7: Ethernet\n0 1 Yes " + address.toStdString() + "\n";
    const MembershipRecords found = platform::parse_joins_listing(listing);
    // An empty result is shown as an empty string, which is how the data rows mark an address
    // whose row is left out.
    QCOMPARE(found.empty() ? QString() : QString::fromStdString(found[0].group), expected);

    // The same decision as glibc's inet_pton, zone aside, for the IPv6 texts.
    if (address.contains(QLatin1Char(':'))) {
        unsigned char bytes[16];
        // inet_pton knows no zones, so the text is cut at the percent sign first. The temporary
        // byte array lives until the end of the full expression, so its pointer is valid during
        // the call.
        const bool glibc = ::inet_pton(AF_INET6, address.section(QLatin1Char('%'), 0, 0).toLatin1().constData(),
                                       bytes) == 1;
        QCOMPARE(!found.empty(), glibc);
    }
}

void TestMembershipRecords::netsh_outputs()
{
    // The IPv4 listing in netsh's known layout, and the IPv6 one of the same
    // layout ("netsh interface ipv6 show joins"), both with CR LF.
    const MembershipRecords ipv4 = platform::parse_joins_listing(fixture("windows/tests/fixtures/netsh_joins_sample.txt"));
    // The count is checked before ipv4[7] is read below, and a failure returns from the function.
    QCOMPARE(ipv4.size(), std::size_t(12));
    // netsh lists no sources: every group's are unknown, never "none".
    QCOMPARE(describe({ipv4.front()}), describe({unseen(record(1, "Loopback Pseudo-Interface 1", V4, "239.255.255.250", 0, true))}));
    // Taken from the middle of the file, to see that the interface changes with each header and
    // that "No" in the Last column becomes false.
    QCOMPARE(describe({ipv4[7]}), describe({unseen(record(12, "Wi-Fi", V4, "224.0.0.251", 1, false))}));
    QCOMPARE(describe({ipv4.back()}), describe({unseen(record(9, "Local Area Connection* 2", V4, "224.0.0.1", 0, true))}));
    QVERIFY(std::all_of(ipv4.begin(), ipv4.end(), [](const MembershipRecord &r) { return r.sources_unknown; }));

    const MembershipRecords ipv6 = platform::parse_joins_listing(fixture("tests/fixtures/joins/windows/ipv6_show_joins.txt"));
    // A References count of 0 is kept as users=0, not dropped as a group that nobody holds. The
    // records follow the order of the file.
    QCOMPARE(describe(ipv6), describe({
                                 unseen(record(1, "Loopback Pseudo-Interface 1", V6, "ff02::c", 0, true)),
                                 unseen(record(7, "Ethernet", V6, "ff01::1", 0, true)),
                                 unseen(record(7, "Ethernet", V6, "ff02::1", 0, true)),
                                 unseen(record(7, "Ethernet", V6, "ff02::1:ff5e:1b2c", 1, true)),
                                 unseen(record(7, "Ethernet", V6, "ff0e::1234", 1, false)),
                                 unseen(record(12, "Wi-Fi", V6, "ff02::1", 0, true)),
                             }));

    // Another language's headers give no records (the window warns of it).
    QVERIFY(platform::parse_joins_listing("Schnittstelle 7: Ethernet\r\n\r\nBereich  Verweise  Letzter  Adresse\r\n"
                                          "0 1 Ja 239.1.2.3\r\n")
                .empty());
}

void TestMembershipRecords::netsh_ipv6_beside_ipv4()
{
    const std::string ipv4 = fixture("windows/tests/fixtures/netsh_joins_sample.txt");
    const std::string ipv6 = fixture("tests/fixtures/joins/windows/ipv6_show_joins.txt");

    // Without IPv6 rows the listing is netsh's bytes, to the byte.
    QVERIFY(platform::joins_from_netsh(ipv4, {}).listing == ipv4);
    // IPv6 output that contains a line break but no rows is treated like none at all, so the IPv4
    // text is still passed on untouched.
    QVERIFY(platform::joins_from_netsh(ipv4, "\r\n").listing == ipv4);

    // With them: one block per interface, IPv6 rows after the IPv4 ones.
    const platform::JoinsReading both = platform::joins_from_netsh(ipv4, ipv6);
    // No record is lost or doubled in the merge: the 12 of the IPv4 sample and the 6 of the IPv6
    // one.
    QCOMPARE(both.records.size(), std::size_t(12 + 6));
    const QList<InterfaceBlock> blocks = parse_interfaces(QString::fromStdString(both.listing));
    QStringList keys;
    for (const InterfaceBlock &block : blocks)
        keys << block.key;
    // Blocks keep the order in which netsh lists the adapters and are not sorted by number: 23
    // comes before 9. No adapter gets a second block for its IPv6 rows.
    QCOMPARE(keys, (QStringList{"Interface 1: Loopback Pseudo-Interface 1", "Interface 7: Ethernet",
                                "Interface 12: Wi-Fi", "Interface 23: vEthernet (Default Switch)",
                                "Interface 9: Local Area Connection* 2"}));
    // Five IPv4 rows followed by the four IPv6 rows of the same adapter, with their counts and
    // Last values unchanged.
    QCOMPARE(blocks[1].rows, (QList<QStringList>{{"0", "0", "Yes", "224.0.0.1"},
                                                 {"0", "2", "Yes", "224.0.0.251"},
                                                 {"0", "1", "Yes", "224.0.0.252"},
                                                 {"0", "1", "Yes", "239.254.12.16"},
                                                 {"0", "3", "Yes", "239.255.255.250"},
                                                 {"0", "0", "Yes", "ff01::1"},
                                                 {"0", "0", "Yes", "ff02::1"},
                                                 {"0", "1", "Yes", "ff02::1:ff5e:1b2c"},
                                                 {"0", "1", "No", "ff0e::1234"}}));
    // The IPv4 rows read from the merged listing are netsh's own rows.
    const QList<InterfaceBlock> netsh_blocks = parse_interfaces(QString::fromStdString(ipv4));
    // The loopback block has gained the IPv6 row ff02::c at its end, so only its leading rows are
    // compared with netsh's.
    QCOMPARE(blocks[0].rows.mid(0, netsh_blocks[0].rows.size()), netsh_blocks[0].rows);
    // Interface 23 has no IPv6 rows, so here the whole block must be equal.
    QCOMPARE(blocks[3], netsh_blocks[3]);

    // IPv4 text of another language stays as it is beside IPv6 rows.
    const std::string german = "\r\nSchnittstelle 7: Ethernet\r\n\r\n0 1 Ja 239.1.2.3\r\n";
    // The header word is not recognised, so the IPv4 text gives neither blocks to merge into nor
    // records. The listing stays the German bytes, and the records are the six IPv6 ones alone.
    const platform::JoinsReading localised = platform::joins_from_netsh(german, ipv6);
    QVERIFY(localised.listing == german);
    QCOMPARE(localised.records.size(), std::size_t(6));
}

void TestMembershipRecords::rendered_listing_reads_back()
{
    // Every field a record has survives the listing text, sources included.
    // The listing shape cannot say "no sources" (netsh's rows never list
    // them), so a group read back without Source rows has them unknown.
    MembershipRecords records = recorded_records();
    for (MembershipRecord &r : records)
        r.sources_unknown = r.sources.empty();
    QCOMPARE(describe(platform::parse_joins_listing(platform::render_joins_listing(records))),
             describe([&] {
                 // The listing is in interface order, IPv4 rows first.
                 MembershipRecords ordered;
                 // recorded_records() lists all of IPv4 before IPv6, so the expectation is
                 // regrouped: interface 1 with its IPv4 and then its IPv6 groups, then 2, then 3.
                 // Within a group of rows the original order is kept. An interface added to the
                 // recorded records needs its index here, or its records would be missing from the
                 // expectation.
                 for (const uint32_t index : {1u, 2u, 3u})
                     for (const MembershipFamily family : {V4, V6})
                         for (const MembershipRecord &r : records)
                             if (r.interface_index == index && r.family == family)
                                 ordered.push_back(r);
                 return ordered;
             }()));
    // No records give no text, without even the blank line that opens a block.
    QCOMPARE(platform::render_joins_listing({}), std::string());
}

void TestMembershipRecords::ipv6_rows_under_their_adapter()
{
    // The IPv6 records come after all the IPv4 ones, as read_recorded() joins them, so the
    // renderer has to bring the rows of one interface together. Interface 5 has no IPv4 record and
    // checks that an IPv6 group alone is enough to open a block.
    const MembershipRecords records{
        record(1, "lo", V4, "224.0.0.1", 1),
        record(3, "mfx0", V4, "239.77.1.1", 1, true),
        record(1, "lo", V6, "ff02::1", 1),
        record(3, "mfx0", V6, "ff3e::8000:1", 2, false, {{"2001:db8::5", true, 1}, {"2001:db8::6", false, 1}}),
        record(5, "v6only", V6, "ff0e::1234", 1, true),
    };
    // Under ff3e::8000:1 the group row counts 2 users, while each source row shows its own count
    // of 1. The include flag picks the word, Include for ::5 and Exclude for ::6.
    const std::string expected =
        "\n"
        "Interface 1: lo\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    1  No    224.0.0.1\n"
        "0                    1  No    ff02::1\n"
        "\n"
        "Interface 3: mfx0\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    1  Yes   239.77.1.1\n"
        "0                    2  No    ff3e::8000:1\n"
        "Source               1  Include  2001:db8::5\n"
        "Source               1  Exclude  2001:db8::6\n"
        "\n"
        "Interface 5: v6only\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    1  Yes   ff0e::1234\n";
    QCOMPARE(QString::fromStdString(platform::render_joins_listing(records)), QString::fromStdString(expected));
}

void TestMembershipRecords::monitor_hands_over_records()
{
    // A stand-in query's listing reaches the records signal read back as netsh's would.
    const std::string listing = fixture("tests/fixtures/joins/windows/ipv6_show_joins.txt");
    // The monitor is not started on a pool, so the 60 seconds do not matter; the two direct calls
    // below make the queries.
    JoinsMonitor monitor(std::chrono::seconds(60), [&] { return std::variant<std::string, platform::JoinsListingError>(listing); });
    QSignalSpy texts(monitor.signals_carrier(), &JoinsSignals::joins);
    // The records travel on a signal of their own, beside the raw text. Both are watched to see
    // that they are sent together and held back together.
    QSignalSpy records(monitor.signals_carrier(), &JoinsSignals::memberships);
    monitor.force_refresh();
    monitor.get_current_joins(false);  // unchanged: neither is handed over again
    QCOMPARE(texts.size(), 1);
    QCOMPARE(records.size(), 1);
    QCOMPARE(texts.at(0).at(0).toByteArray().toStdString(), listing);
    // The records must equal what the parser makes of the same bytes, so the text and the records
    // handed over describe one and the same query.
    QVERIFY(records.at(0).at(0).value<MembershipRecords>() == platform::parse_joins_listing(listing));
    QCOMPARE(records.at(0).at(0).value<MembershipRecords>().size(), std::size_t(6));
}

QTEST_GUILESS_MAIN(TestMembershipRecords)
#include "test_membership_records.moc"
