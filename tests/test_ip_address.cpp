// IPv6 address texts, checked against glibc's inet_pton (which texts are
// addresses, and which bytes) and inet_ntop (the canonical text); IPv4 texts
// keep the classic rules.

#include "platform/ip_address.h"
#include "platform/ipv4_text.h"

#include <QRandomGenerator>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// The reference for parsing. inet_pton returns 1 for a valid text, and any other result becomes
// nullopt. The bytes come out in network order, the first group first.
std::optional<std::array<std::uint8_t, 16>> glibc_pton(const std::string &text)
{
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &address, 16);
    return bytes;
}

std::string glibc_ntop(const std::array<std::uint8_t, 16> &bytes)
{
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its closing zero, so inet_ntop does
    // not run short of space.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

} // namespace

// Checks the platform's address functions in two ways. The IPv6 parser and formatter are compared
// with glibc at run time, on chosen texts and on random addresses, so those tests hold no expected
// values. Mixed IPv4 and IPv6 texts, equality, hashing and the address kinds are checked against
// values written out here.
class TestIpAddress : public QObject {
    Q_OBJECT

private slots:
    void ipv6_text_matches_glibc_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The text serves as row name and as data. Valid and invalid forms stand side by side,
        // since the reference decides which is which.
        for (const char *text :
             {"ff0e::1234", "FF0E::1234", "ff0e:0:0:0:0:0:0:1234", "ff3e::8000:1", "2001:db8::5", "::", "::1",
              "1::", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1::2::3",
              ":::", ":1::2", "1::2:", "1:2:3:4:5:6:7", "12345::1", "g::1", "::ffff:10.0.0.1", "::10.0.0.1",
              "1:2:3:4:5:6:10.0.0.1", "1:2:3:4:5:6:7:10.0.0.1", "::ffff:10.0.0", "::ffff:10.0.0.256",
              "::ffff:010.0.0.1", "::1.2.3.4:5", "", " ::1", "::1 ", "fe80::1%eth0", "ff02::1/64", "0:0::0:0",
              "00000::1", "0000::1", "1:0:0:2:0:0:0:3", "a:b:c:d:e:f:a:b"})
            QTest::newRow(text) << QByteArray(text);
    }
    void ipv6_text_matches_glibc()
    {
        QFETCH(QByteArray, text);
        const auto ours = platform::parse_ipv6_text(text.toStdString());
        const auto reference = glibc_pton(text.toStdString());
        // Both must agree on whether the text is an address. A mismatch leaves the function here,
        // so *reference below has a value whenever ours has one.
        QCOMPARE(ours.has_value(), reference.has_value());
        if (ours) {
            QVERIFY(*ours == *reference);
            QCOMPARE(QString::fromStdString(platform::format_ip(platform::IpAddress::ipv6(*ours))),
                     QString::fromStdString(glibc_ntop(*reference)));
        }
    }

    // Random addresses, with runs of zero groups that make compression matter:
    // the canonical text is glibc's and reads back as the same bytes.
    void canonical_text_matches_glibc_on_random_addresses()
    {
        // The fixed seed gives the same addresses on every run, so a failure can be repeated.
        QRandomGenerator random(27);
        for (int round = 0; round < 20000; ++round) {
            std::array<std::uint8_t, 16> bytes{};
            for (std::size_t group = 0; group < 8; ++group) {
                // About half of the groups stay zero, which makes runs of different lengths and
                // positions common. Evenly random bytes would hardly ever contain a zero group.
                if (random.bounded(2) == 0)
                    continue;  // a zero group
                // The upper bound is exclusive, so the value covers 0 to 0xFFFF.
                const auto value = std::uint16_t(random.bounded(0x10000));
                // The high byte goes first: 0x1234 is stored as 0x12, then 0x34.
                bytes[2 * group] = std::uint8_t(value >> 8);
                bytes[2 * group + 1] = std::uint8_t(value);
            }
            const std::string text = platform::format_ip(platform::IpAddress::ipv6(bytes));
            QCOMPARE(QString::fromStdString(text), QString::fromStdString(glibc_ntop(bytes)));
            const auto back = platform::parse_ipv6_text(text);
            QVERIFY2(back && *back == bytes, text.c_str());
        }
    }

    // IPv4 texts are read as they always were; IPv6 only where IPv4 fails.
    void ip_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // the canonical text, or "rejected"
        QTest::newRow("dotted") << "239.254.12.16" << "239.254.12.16";
        // In the short form the last number fills the remaining bytes, so the 1 ends up in the
        // fourth one.
        QTest::newRow("classic short") << "239.1" << "239.0.0.1";
        // A leading zero means octal, so 010 is 8.
        QTest::newRow("classic octal") << "010.0.0.1" << "8.0.0.1";
        // For IPv4, what follows the blank is ignored; an IPv6 text, in a row further down, is
        // refused for a trailing blank alone.
        QTest::newRow("classic trailing blank") << "239.1.2.3 x" << "239.1.2.3";
        QTest::newRow("ipv6 group") << "FF0E:0::1234" << "ff0e::1234";
        QTest::newRow("ipv6 zone by index") << "ff02::1%1" << "ff02::1%1";
        // A zone given by name is turned into its index and written back as a number.
        QTest::newRow("ipv6 zone by name") << "fe80::1%lo" << "fe80::1%1";
        QTest::newRow("ipv6 unknown zone") << "ff02::1%nosuchadapter0" << "rejected";
        QTest::newRow("ipv6 empty zone") << "ff02::1%" << "rejected";
        // Index 0 names no adapter, so it is refused as a zone and not treated as if none had been
        // given.
        QTest::newRow("ipv6 zone 0") << "ff02::1%0" << "rejected";
        QTest::newRow("ipv6 trailing blank") << "ff0e::1 " << "rejected";
        QTest::newRow("neither") << "abc" << "rejected";
    }
    void ip_text()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(::if_nametoindex("lo"), 1u);  // the zone rows assume lo is adapter 1
        const auto address = platform::parse_ip_text(text.toStdString());
        QCOMPARE(address ? QString::fromStdString(platform::format_ip(*address)) : QStringLiteral("rejected"),
                 expected);
    }

    void compared_as_addresses()
    {
        QVERIFY(*platform::parse_ip_text("FF0E::1234") == *platform::parse_ip_text("ff0e:0:0:0::1234"));
        // The texts differ in the last digit alone, so the comparison has to reach the final byte.
        QVERIFY(!(*platform::parse_ip_text("ff0e::1234") == *platform::parse_ip_text("ff0e::1235")));
        // The same group in another zone is another membership.
        QVERIFY(!(*platform::parse_ip_text("ff02::1%1") == *platform::parse_ip_text("ff02::1")));
        // IPv4 and an IPv6 address with the same first bytes are different.
        const platform::IpAddress v4(0xEF010203u);
        // Taking over the whole array leaves the family as the difference between the two
        // addresses.
        auto v6bytes = v4.bytes;
        QVERIFY(!(v4 == platform::IpAddress::ipv6(v6bytes)));
        // Unequal values may share a hash in general; this pair checks that the family goes into
        // it.
        QVERIFY(platform::IpAddressHash{}(v4) != platform::IpAddressHash{}(platform::IpAddress::ipv6(v6bytes)));
        QCOMPARE(v4.ipv4(), 0xEF010203u);
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("multicast");
        QTest::addColumn<bool>("link_local");
        QTest::addColumn<bool>("link_scoped_group");
        QTest::newRow("ipv4 group") << "239.1.2.3" << true << false << false;
        QTest::newRow("ipv4 unicast") << "10.0.0.1" << false << false << false;
        QTest::newRow("global group") << "ff0e::1234" << true << false << false;
        QTest::newRow("ssm group") << "ff3e::8000:1" << true << false << false;
        QTest::newRow("link group") << "ff02::1" << true << false << true;
        // Groups that stay within one adapter's own host count as link-scoped too, while ff05, two
        // rows down in scope, does not.
        QTest::newRow("interface-local group") << "ff01::1" << true << false << true;
        QTest::newRow("site group") << "ff05::2" << true << false << false;
        QTest::newRow("link-local") << "fe80::1" << false << true << false;
        // The link-local range fe80::/10 fixes the first ten bits, so it runs from fe80 to febf;
        // fec0 in the next row is the first value outside it.
        QTest::newRow("febf") << "febf::1" << false << true << false;
        QTest::newRow("fec0") << "fec0::1" << false << false << false;
        QTest::newRow("ula") << "fd00::1" << false << false << false;
    }
    void kinds()
    {
        QFETCH(QString, text);
        const auto address = platform::parse_ip_text(text.toStdString());
        QVERIFY(address);
        // QTEST compares the result with the named column of the current row, so these columns
        // need no QFETCH.
        QTEST(platform::is_multicast(*address), "multicast");
        QTEST(platform::is_link_local(*address), "link_local");
        QTEST(platform::is_link_scoped_group(*address), "link_scoped_group");
    }
};

QTEST_GUILESS_MAIN(TestIpAddress)
#include "test_ip_address.moc"
