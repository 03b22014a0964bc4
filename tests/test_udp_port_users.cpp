// The reader of the system's UDP socket table that tells, at Start, which
// other program has the port open.

#include "platform/udp_port_users.h"

#include <QtTest/QtTest>

// Gives parse_proc_net_udp a fixed table and checks the local address and inode of each entry it
// returns for a port. The expected addresses and inodes are two lists in table order and must be
// equally long. No socket of the host is looked at.
Q_DECLARE_METATYPE(std::string)

class TestUdpPortUsers : public QObject {
    Q_OBJECT
private slots:
    void parses_the_kernel_table_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QList<quint64>>("inodes");
        QTest::newRow("any address") << 5010 << QStringList{"0.0.0.0", "10.77.0.1"} << QList<quint64>{4242, 77};
        QTest::newRow("loopback") << 53 << QStringList{"127.0.0.53"} << QList<quint64>{1001};
        // 5011 is 0x1393, which entry 103 has as its remote port; only local ports may count.
        QTest::newRow("nobody") << 5011 << QStringList{} << QList<quint64>{};
    }
    void parses_the_kernel_table()
    {
        QFETCH(int, port);
        QFETCH(QStringList, addresses);
        QFETCH(QList<quint64>, inodes);
        // As /proc/net/udp prints it on a little-endian host: 5010 is 0x1392,
        // 10.77.0.1 is 01004D0A, 127.0.0.53 is 3500007F.
        const std::string table =
            "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
            "  101: 00000000:1392 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4242 2 0000000000000000 0\n"
            "  102: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 1001 2 0000000000000000 0\n"
            "  103: 01004D0A:1392 0200004D:1393 01 00000000:00000000 00:00000000 00000000     0        0 77 2 0000000000000000 0\n"
            "  104: garbage line\n"
            "  105: 01004D0A:ZZZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 78 2 0 0\n";
        // Entry 104 has no columns and 105 a port that is not hexadecimal; both must be skipped.
        const std::vector<platform::UdpPortUser> users = platform::parse_proc_net_udp(table, port);
        // Comes first because a failed QCOMPARE leaves the function, so the loop cannot run past
        // the expected lists.
        QCOMPARE(int(users.size()), addresses.size());
        for (std::size_t i = 0; i < users.size(); ++i) {
            QCOMPARE(QString::fromStdString(users[i].local_address), addresses[int(i)]);
            QCOMPARE(quint64(users[i].inode), inodes[int(i)]);
        }
    }
};

QTEST_MAIN(TestUdpPortUsers)
#include "test_udp_port_users.moc"
