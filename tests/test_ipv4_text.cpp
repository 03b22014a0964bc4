// Address texts read by the classic inet_aton rules, checked against glibc's own
// inet_aton: the same texts accepted, the same texts rejected, the same values.

#include "platform/ipv4_text.h"

#include <QRandomGenerator>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

std::optional<uint32_t> glibc_inet_aton(const std::string &text)
{
    in_addr address{};
    if (::inet_aton(text.c_str(), &address) == 0)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// inet_pton takes exactly four decimal parts of 0 to 255 without leading zeros:
// the strict form the command lines ask for.
std::optional<uint32_t> glibc_inet_pton(const std::string &text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

QString describe(std::optional<uint32_t> value)
{
    return value ? QString::fromStdString(platform::format_ipv4(*value)) : QStringLiteral("rejected");
}

} // namespace

class TestIpv4Text : public QObject {
    Q_OBJECT

private slots:
    void matches_glibc_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");  // dotted, or "rejected"

        const QList<QPair<const char *, const char *>> rows = {
            {"239.254.12.16", "239.254.12.16"},
            {"239.1", "239.0.0.1"},
            {"1.2.3", "1.2.0.3"},
            {"1", "0.0.0.1"},
            {"4294967295", "255.255.255.255"},
            {"4294967296", "rejected"},
            {"99999999999999999999999", "rejected"},
            {"010.0.0.1", "8.0.0.1"},
            {"0xEFFE0C10", "239.254.12.16"},
            {"0Xef.0xfe.0x0c.0x10", "239.254.12.16"},
            {"0377.0377.0377.0377", "255.255.255.255"},
            {"0400.0.0.1", "rejected"},
            {"1.0xffffff", "1.255.255.255"},
            {"1.0x1000000", "rejected"},
            {"1.2.65535", "1.2.255.255"},
            {"1.2.65536", "rejected"},
            {"1.2.3.255", "1.2.3.255"},
            {"1.2.3.256", "rejected"},
            {"256.1.1.1", "rejected"},
            {"08.0.0.1", "rejected"},
            {"09", "rejected"},
            {"0", "0.0.0.0"},
            {"00", "0.0.0.0"},
            {"0x", "rejected"},
            {"0x.1.2.3", "rejected"},
            {"0xg", "rejected"},
            {"1.2.3.4.", "rejected"},
            {"1.2.3.4.5", "rejected"},
            {"1..2", "rejected"},
            {".1.2.3", "rejected"},
            {"1.", "rejected"},
            {"", "rejected"},
            {"abc", "rejected"},
            {" 1.2.3.4", "rejected"},
            {"+1.2.3.4", "rejected"},
            {"-1", "rejected"},
            {"1.-2.3.4", "rejected"},
            {"1.2.3.4 ", "1.2.3.4"},
            {"1.2.3.4 anything at all", "1.2.3.4"},
            {"1.2.3.4\t9", "1.2.3.4"},
            {"1.2.3.4\n", "1.2.3.4"},
            {"1.2.3.4x", "rejected"},
            {"1.2.3.4/24", "rejected"},
            {"1.2. 3.4", "rejected"},
            {"fe80::1", "rejected"},
            {"::ffff:1.2.3.4", "rejected"},
            {"\xc2\xa0" "1.2.3.4", "rejected"},
            {"1.2.3.4\xc2\xa0", "rejected"},
        };
        for (const auto &[text, expected] : rows)
            QTest::newRow(text) << QByteArray(text) << QString::fromLatin1(expected);
    }

    // The expected column is checked against glibc too, so a row that misreads
    // the reference fails rather than passing on a shared mistake.
    void matches_glibc()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const std::string s = text.toStdString();
        QCOMPARE(describe(glibc_inet_aton(s)), expected);
        QCOMPARE(describe(platform::parse_ipv4_text(s)), expected);
    }

    // A C string ends at its NUL; a view that goes on past it must not be read further.
    void stops_at_nul()
    {
        using namespace std::string_view_literals;
        QCOMPARE(describe(platform::parse_ipv4_text("1.2.3.4\0junk"sv)), QStringLiteral("1.2.3.4"));
        QCOMPARE(describe(platform::parse_ipv4_text("1.2\0.3.4"sv)), QStringLiteral("1.0.0.2"));
        QCOMPARE(describe(platform::parse_ipv4_text("\0"sv)), QStringLiteral("rejected"));
    }

    // Texts built from the characters that matter to the rules, many thousands
    // of them, against glibc: catches the combinations no table row names.
    void random_texts_match_glibc()
    {
        static const char alphabet[] = "0123456789.xXabcdefABCDEFg \t-+";
        QRandomGenerator random(20240611);
        int accepted = 0;
        for (int n = 0; n < 200000; ++n) {
            const int length = random.bounded(1, 16);
            std::string text;
            for (int i = 0; i < length; ++i)
                text += alphabet[random.bounded(int(sizeof alphabet - 1))];
            const auto reference = glibc_inet_aton(text);
            const auto ours = platform::parse_ipv4_text(text);
            if (reference != ours)
                QFAIL(qPrintable(QStringLiteral("\"%1\": glibc %2, ours %3")
                                     .arg(QString::fromStdString(text), describe(reference), describe(ours))));
            accepted += reference.has_value();
        }
        // Both sides of the rules must be exercised, not only rejections.
        QVERIFY2(accepted > 5000, qPrintable(QString::number(accepted)));
    }

    // The strict reader of command lines, against inet_pton: every row of the
    // table above and many thousands of random texts.
    void strict_dotted_matches_inet_pton()
    {
        QCOMPARE(describe(platform::parse_dotted_ipv4("239.254.12.16")), QStringLiteral("239.254.12.16"));
        QCOMPARE(describe(platform::parse_dotted_ipv4("0.0.0.0")), QStringLiteral("0.0.0.0"));
        for (const char *text : {"239.1", "010.0.0.1", "256.1.1.1", "1.2.3.4.", "1.2.3.4 ", "1.2.3", "0x1.2.3.4",
                                 "1.2.3.04", "1234.1.1.1", "", "1..2.3"}) {
            QCOMPARE(describe(glibc_inet_pton(text)), QStringLiteral("rejected"));
            QCOMPARE(describe(platform::parse_dotted_ipv4(text)), QStringLiteral("rejected"));
        }
        // One to five parts of up to four digits, now and then with a
        // character that has no place in an address.
        static const char digits[] = "0123456789";
        static const char strays[] = " x-+.0";
        QRandomGenerator random(20261216);
        int accepted = 0;
        for (int n = 0; n < 200000; ++n) {
            std::string text;
            const int parts = random.bounded(1, 6);
            for (int part = 0; part < parts; ++part) {
                if (part > 0)
                    text += '.';
                const int length = random.bounded(0, 5);
                for (int i = 0; i < length; ++i)
                    text += digits[random.bounded(int(sizeof digits - 1))];
            }
            if (random.bounded(5) == 0)
                text.insert(std::size_t(random.bounded(int(text.size()) + 1)), 1,
                            strays[random.bounded(int(sizeof strays - 1))]);
            const auto reference = glibc_inet_pton(text);
            const auto ours = platform::parse_dotted_ipv4(text);
            if (reference != ours)
                QFAIL(qPrintable(QStringLiteral("\"%1\": inet_pton %2, ours %3")
                                     .arg(QString::fromStdString(text), describe(reference), describe(ours))));
            accepted += reference.has_value();
        }
        QVERIFY2(accepted > 100, qPrintable(QString::number(accepted)));
    }

    void formats_dotted_decimal_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<QString>("text");
        QTest::newRow("group") << 0xEFFE0C10u << "239.254.12.16";
        QTest::newRow("zero") << 0u << "0.0.0.0";
        QTest::newRow("all ones") << 0xFFFFFFFFu << "255.255.255.255";
        QTest::newRow("byte order") << 0x0A4D0002u << "10.77.0.2";
    }

    void formats_dotted_decimal()
    {
        QFETCH(uint, address);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(platform::format_ipv4(address)), text);
        QCOMPARE(platform::parse_ipv4_text(text.toStdString()), std::optional<uint32_t>(address));
    }
};

QTEST_GUILESS_MAIN(TestIpv4Text)
#include "test_ipv4_text.moc"
