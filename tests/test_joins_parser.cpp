// The listing parser, and the rendering of Linux's /proc/net/igmp into the
// listing shape the parser reads.

#include "platform/joins_listing.h"
#include "workers/joins_monitor.h"

#include <QtTest/QtTest>

// Makes QList<InterfaceBlock> usable as a test data column as well, since Qt derives the list's
// metatype from that of its element.
Q_DECLARE_METATYPE(InterfaceBlock)

namespace {

QString describe(const QList<InterfaceBlock> &blocks)
{
    QStringList out;
    for (const InterfaceBlock &block : blocks) {
        out.append(QLatin1Char('<') + block.key + QLatin1Char('>'));
        for (const QStringList &row : block.rows)
            out.append(QStringLiteral("  (%1)").arg(row.join(QLatin1String(" | "))));
    }
    return out.join(QLatin1Char('\n'));
}

// A two-interface listing held without line breaks, so that example() can join the same lines with
// whichever separator a row wants to try.
const char *const EXAMPLE_LINES[] = {
    "",
    "Interface 1: Loopback Pseudo-Interface 1",
    "",
    "Scope       References  Last  Address",
    "----------  ----------  ----  ---------------------------------",
    "0                    1  Yes   239.255.255.250",
    "",
    "Interface 7: Ethernet",
    "",
    "Scope       References  Last  Address",
    "----------  ----------  ----  ---------------------------------",
    "0                    0  Yes   224.0.0.1",
    "0                    2  Yes   224.0.0.251",
    "0                    1  Yes   239.254.12.16",
};

// Puts the break between the lines and once more after the last one. The row without a final break
// chops that one off again.
QString example(const QString &line_break)
{
    QStringList lines;
    for (const char *line : EXAMPLE_LINES)
        lines.append(QString::fromLatin1(line));
    return lines.join(line_break) + line_break;
}

// What is left of EXAMPLE_LINES after parsing: the blank, "Scope" and dashed lines are gone, the
// header line is the key as written, and each row is split at its runs of blanks. Keep it in step
// with the lines above.
QList<InterfaceBlock> example_blocks()
{
    return {
        {"Interface 1: Loopback Pseudo-Interface 1", {{"0", "1", "Yes", "239.255.255.250"}}},
        {"Interface 7: Ethernet",
         {{"0", "0", "Yes", "224.0.0.1"}, {"0", "2", "Yes", "224.0.0.251"}, {"0", "1", "Yes", "239.254.12.16"}}},
    };
}

} // namespace

class TestJoinsParser : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void render_igmp();
    void render_igmp_skips_what_it_does_not_know();
    void render_sources_under_their_group();
};

void TestJoinsParser::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<InterfaceBlock>>("expected");

    // The row text and its parsed form, shared by the cases below. The double blanks check that a
    // run of blanks is one separator and yields no empty fields.
    const QString row = QStringLiteral("0  1  Yes  239.1.1.1");
    const QStringList one_row{"0", "1", "Yes", "239.1.1.1"};

    QTest::newRow("example") << example("\r\n") << example_blocks();
    // Each separator has to end a line on its own. Those outside ASCII are built from QChar,
    // because a narrow literal such as "\x85" would be read as UTF-8 and is not a valid character
    // there.
    const QList<QPair<const char *, QString>> breaks = {
        {"LF", "\n"},          {"CR", "\r"},           {"VT", "\v"},           {"FF", "\f"},
        {"U+001C", "\x1c"},    {"U+001D", "\x1d"},     {"U+001E", "\x1e"},     {"U+0085", QString(QChar(0x85))},
        {"U+2028", QString(QChar(0x2028))}, {"U+2029", QString(QChar(0x2029))},
    };
    for (const auto &[name, line_break] : breaks)
        QTest::addRow("example, %s", name) << example(line_break) << example_blocks();
    // With "\n" as the separator, chopping one character removes just the final break; the last
    // row must still be taken in.
    QTest::newRow("example, no final break") << example("\n").chopped(1) << example_blocks();

    QTest::newRow("empty") << QString() << QList<InterfaceBlock>{};
    QTest::newRow("blank lines only") << QStringLiteral("\r\n  \n\t\r\n") << QList<InterfaceBlock>{};
    // Blanks around the header are trimmed from the key, while the text between them stays as it
    // is.
    QTest::newRow("indented header") << QStringLiteral("   \tInterface 3: eth0  \n") + row
                                     << QList<InterfaceBlock>{{"Interface 3: eth0", {one_row}}};
    // The colon is enough to make a header. The key keeps it, and a block without rows is still
    // reported.
    QTest::newRow("nothing after the colon") << QStringLiteral("Interface 12:\n")
                                             << QList<InterfaceBlock>{{"Interface 12:", {}}};
    // "Interface12:" is no header, and with two fields it is no row either, so it vanishes and the
    // following row lands in the block that is still open.
    QTest::newRow("no blank before the digits")
        << QStringLiteral("Interface 1: lo\nInterface12: Ethernet\n") + row
        << QList<InterfaceBlock>{{"Interface 1: lo", {one_row}}};
    QTest::newRow("lower case, three fields")
        << QStringLiteral("Interface 1: lo\ninterface 12: Ethernet\n")
        << QList<InterfaceBlock>{{"Interface 1: lo", {}}};
    // Header matching is case-sensitive, so this line falls through to the row rule. It splits
    // into five fields, of which the first four are kept: "interface", "3:", "Local", "Area".
    QTest::newRow("lower case, four fields is a row")
        << QStringLiteral("Interface 1: lo\ninterface 3: Local Area Connection\n")
        << QList<InterfaceBlock>{{"Interface 1: lo", {{"interface", "3:", "Local", "Area"}}}};
    // Both lines have enough fields for a row. They are dropped for how they begin, and "Scopes"
    // shows that the beginning is matched, not the whole word.
    QTest::newRow("Scopes is skipped") << QStringLiteral("Interface 1: lo\nScopes 1 2 3\n----- a b c d\n")
                                       << QList<InterfaceBlock>{{"Interface 1: lo", {}}};
    QTest::newRow("five fields keep four")
        << QStringLiteral("Interface 1: lo\n0 1 Yes 239.1.1.1 extra\n") << QList<InterfaceBlock>{{"Interface 1: lo", {one_row}}};
    // A row needs an open block to go into. Rows ahead of the first header are discarded, not held
    // back for it.
    QTest::newRow("rows before the first header")
        << QStringLiteral("0 9 No 224.0.0.9\nInterface 1: lo\n") + row
        << QList<InterfaceBlock>{{"Interface 1: lo", {one_row}}};
    QTest::newRow("rows and no header") << QStringLiteral("0 9 No 224.0.0.9\n0 8 No 224.0.0.8\n")
                                        << QList<InterfaceBlock>{};
    QTest::newRow("two headers in a row") << QStringLiteral("Interface 1: lo\nInterface 2: eth0\n") + row
                                          << QList<InterfaceBlock>{{"Interface 1: lo", {}},
                                                                   {"Interface 2: eth0", {one_row}}};
    QTest::newRow("tabs and unicode blanks split fields")
        << QStringLiteral("Interface 1: lo\n\u00a00\t1\u3000Yes 239.1.1.1\u00a0\n")
        << QList<InterfaceBlock>{{"Interface 1: lo", {one_row}}};
    // Without the colon the line is treated as a row, and as no block is open it leaves nothing
    // behind.
    QTest::newRow("header needs the colon") << QStringLiteral("Interface 5 eth0 x y\n") << QList<InterfaceBlock>{};
}

void TestJoinsParser::parse()
{
    QFETCH(QString, text);
    QFETCH(QList<InterfaceBlock>, expected);
    const QList<InterfaceBlock> blocks = parse_interfaces(text);
    // Compared as text first for a readable failure, then by value, because joined text could hide
    // a difference such as a field that itself contains the " | " separator.
    QCOMPARE(describe(blocks), describe(expected));
    QVERIFY(blocks == expected);
}

void TestJoinsParser::render_igmp()
{
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the fixture holds group words as a little-endian kernel prints them");
    // The kernel prints the group's network-order word as a number, so on a little-endian machine
    // the bytes read backwards: 100CFEEF is EF FE 0C 10, or 239.254.12.16. Users becomes
    // References and Reporter becomes Last; the running timer of the third group has no effect on
    // its row.
    const std::string proc =
        "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
        "1\tlo        :     1      V3\n"
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
        "7\tveth0     :     2      V3\n"
        "\t\t\t\t100CFEEF     2 0:00000000\t\t1\n"
        "\t\t\t\tFBFFFFEF    12 1:000001F4\t\t0\n";
    // The layout is fixed to the character: a blank line opens each block, and the count is
    // right-aligned under References, so 12 takes one blank fewer than 2.
    const std::string expected =
        "\n"
        "Interface 1: lo\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    1  No    224.0.0.1\n"
        "\n"
        "Interface 7: veth0\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    2  Yes   239.254.12.16\n"
        "0                   12  No    239.255.255.251\n";
    const std::string listing = platform::render_igmp_listing(proc);
    QCOMPARE(QString::fromStdString(listing), QString::fromStdString(expected));

    const QList<InterfaceBlock> expected_blocks{
        {"Interface 1: lo", {{"0", "1", "No", "224.0.0.1"}}},
        {"Interface 7: veth0", {{"0", "2", "Yes", "239.254.12.16"}, {"0", "12", "No", "239.255.255.251"}}},
    };
    // The rendered text must also go through the parser, since the rest of the program reads Linux
    // memberships in this same shape.
    QVERIFY(parse_interfaces(QString::fromStdString(listing)) == expected_blocks);
}

void TestJoinsParser::render_igmp_skips_what_it_does_not_know()
{
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the fixture holds group words as a little-endian kernel prints them");
    const std::string proc =
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n"  // a group before any device
        "x\tbad       :     1      V3\n"
        "\t\t\t\t020000E0     1 0:00000000\t\t0\n"  // belongs to the bad device line
        "2\teth0      :     3      V2\n"
        "\t\t\t\tZZ0000E0     1 0:00000000\t\t0\n"  // not hex
        "\t\t\t\t1234567890   1 0:00000000\t\t0\n"  // too long for a word
        "\t\t\t\t030000E0     1\n"                  // truncated
        "\t\t\t\t040000E0     5 0:00000000\t\t1";   // no final line break
    const std::string listing = platform::render_igmp_listing(proc);
    const QList<InterfaceBlock> expected{{"Interface 2: eth0", {{"0", "5", "Yes", "224.0.0.4"}}}};
    QCOMPARE(describe(parse_interfaces(QString::fromStdString(listing))), describe(expected));
    // No devices means no text at all, not a heading without rows.
    QCOMPARE(platform::render_igmp_listing(""), std::string());
}

// The source filters of /proc/net/mcfilter follow their group's row as
// "Source" rows; the parser takes them in as rows of four texts.
void TestJoinsParser::render_sources_under_their_group()
{
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the fixture holds group words as a little-endian kernel prints them");
    const std::string igmp =
        "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
        "1\tlo        :     2      V3\n"
        "\t\t\t\t010101E8     1 0:00000000\t\t0\n"
        "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
        "3\tveth-recv0:     3      V3\n"
        "\t\t\t\t010101E8     3 0:00000000\t\t1\n"
        "\t\t\t\t100CFEEF     1 0:00000000\t\t0\n"
        "\t\t\t\t020202E8     1 0:00000000\t\t0\n";
    // Addresses in host order (the kernel applies ntohl), the device cut to
    // six characters: the index is what names the interface.
    const std::string mcfilter =
        "Idx Device        MCA        SRC    INC    EXC\n"
        "  3 veth-r 0xe8010101 0x0a000002      2      0\n"
        "  3 veth-r 0xe8010101 0x0a000003      1      1\n"
        "  1     lo 0xe8010101 0x0a000009      1      0\n"
        "  3 veth-r 0xe8030303 0x0a000004      1      0\n"  // a group the igmp table does not list
        "  3 veth-r 0xe8020202 0x0a000005      0      1\n"  // excluded only
        "  3 veth-r 0xe8010101 0x0a00000Z      1      0\n"  // not hex
        "  3 veth-r e8010101 0x0a000006      1      0\n"    // no 0x
        "  3 veth-r 0xe8010101 0x0a000007      1\n";        // truncated
    const std::string expected =
        "\n"
        "Interface 1: lo\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    1  No    232.1.1.1\n"
        "Source               1  Include  10.0.0.9\n"
        "0                    1  No    224.0.0.1\n"
        "\n"
        "Interface 3: veth-recv0\n"
        "\n"
        "Scope       References  Last  Address\n"
        "----------  ----------  ----  ---------------------------------\n"
        "0                    3  Yes   232.1.1.1\n"
        "Source               2  Include  10.0.0.2\n"
        "Source               1  Include  10.0.0.3\n"
        "Source               1  Exclude  10.0.0.3\n"
        "0                    1  No    239.254.12.16\n"
        "0                    1  No    232.2.2.2\n"
        "Source               1  Exclude  10.0.0.5\n";
    const std::string listing = platform::render_igmp_listing(igmp, mcfilter);
    QCOMPARE(QString::fromStdString(listing), QString::fromStdString(expected));
    // Without the filter table the listing is the groups alone, as before.
    QVERIFY(platform::render_igmp_listing(igmp).find("Source") == std::string::npos);

    // To the parser a "Source" row is like the others. What ties it to a group is its place after
    // that group's row, so the order of rows must survive parsing.
    const QList<InterfaceBlock> expected_blocks{
        {"Interface 1: lo", {{"0", "1", "No", "232.1.1.1"}, {"Source", "1", "Include", "10.0.0.9"},
                             {"0", "1", "No", "224.0.0.1"}}},
        {"Interface 3: veth-recv0",
         {{"0", "3", "Yes", "232.1.1.1"},
          {"Source", "2", "Include", "10.0.0.2"},
          {"Source", "1", "Include", "10.0.0.3"},
          {"Source", "1", "Exclude", "10.0.0.3"},
          {"0", "1", "No", "239.254.12.16"},
          {"0", "1", "No", "232.2.2.2"},
          {"Source", "1", "Exclude", "10.0.0.5"}}},
    };
    const QList<InterfaceBlock> blocks = parse_interfaces(QString::fromStdString(listing));
    QCOMPARE(describe(blocks), describe(expected_blocks));
}

QTEST_GUILESS_MAIN(TestJoinsParser)
#include "test_joins_parser.moc"
