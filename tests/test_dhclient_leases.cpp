// Whether a dhclient lease database holds a current lease for an interface.

#include "platform/dhclient_leases.h"

#include <QtTest/QtTest>

namespace {

// 2024-05-02 10:11:12 UTC
constexpr std::time_t NOW = 1714644672;

// The expire text goes in as it is, before the closing semicolon, so a row can pass a date,
// "never" or an epoch. The renew and rebind times both lie before NOW, so a reader that took one
// of them for the expiry would fail the rows that expect a current lease.
QByteArray lease(const char *interface_name, const char *expire)
{
    return QByteArray("lease {\n  interface \"") + interface_name +
           "\";\n  fixed-address 10.0.0.5;\n  option subnet-mask 255.255.255.0;\n"
           "  renew 4 2024/05/02 09:00:00;\n  rebind 4 2024/05/02 09:30:00;\n  expire " +
           expire + ";\n}\n";
}

} // namespace

class TestDhclientLeases : public QObject {
    Q_OBJECT

private slots:
    void current_lease_data();
    void current_lease();
};

void TestDhclientLeases::current_lease_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("current");

    QTest::newRow("expires tomorrow") << lease("eth0", "5 2024/05/03 10:11:12") << true;
    QTest::newRow("expired a second ago") << lease("eth0", "4 2024/05/02 10:11:11") << false;
    // The expiry has to be later than NOW: a lease that ends at that second is over.
    QTest::newRow("expires this very second") << lease("eth0", "4 2024/05/02 10:11:12") << false;
    QTest::newRow("expires next year") << lease("eth0", "5 2025/01/02 00:00:00") << true;
    QTest::newRow("never expires") << lease("eth0", "never") << true;
    // One second after NOW. The semicolon that lease() adds ends up inside the # comment, so the
    // row brings its own.
    QTest::newRow("epoch in the future") << lease("eth0", "epoch 1714644673; # Thu May  2 10:11:13 2024") << true;
    QTest::newRow("epoch in the past") << lease("eth0", "epoch 1714644000") << false;
    QTest::newRow("another interface") << lease("eth1", "never") << false;
    QTest::newRow("longer name with the same start") << lease("eth00", "never") << false;
    // An expired entry must not end the search, as a later block for the same interface may be
    // current.
    QTest::newRow("old lease then current one")
        << lease("eth0", "1 2020/01/06 00:00:00") + lease("eth0", "5 2024/05/03 00:00:00") << true;
    // The interface and the expiry have to come from the same block; eth1's "never" must not be
    // lent to eth0.
    QTest::newRow("current lease of another interface, old of this")
        << lease("eth1", "never") + lease("eth0", "1 2020/01/06 00:00:00") << false;
    QTest::newRow("broken date") << lease("eth0", "5 2024/13/03 00:00:00") << false;
    QTest::newRow("no expire line")
        << QByteArray("lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n}\n") << false;
    // Start plus max-life is 1714651200, later than NOW, yet a lease6 block does not count as a
    // current lease here.
    QTest::newRow("DHCPv6 lease")
        << QByteArray("lease6 {\n  interface \"eth0\";\n  ia-na 1a2b3c4d {\n    starts 1714644000;\n"
                      "    iaaddr 2001:db8::5 {\n      max-life 7200;\n    }\n  }\n}\n")
        << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("CR LF lines") << lease("eth0", "never").replace("\n", "\r\n") << true;
}

void TestDhclientLeases::current_lease()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, current);
    // The view borrows the bytes of text, which outlives the call.
    QCOMPARE(platform::dhclient_lease_current(std::string_view(text.constData(), std::size_t(text.size())), "eth0", NOW),
             current);
}

QTEST_GUILESS_MAIN(TestDhclientLeases)
#include "test_dhclient_leases.moc"
