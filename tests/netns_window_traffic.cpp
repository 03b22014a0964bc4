// The traffic table of the real window fed by real senders: two hosts of
// namespace b (10.77.0.2 and 10.77.0.3 on gvb0) send to the group that the
// window joined on gva0 in namespace a, where the test process lives.
//
// The table's timer is stopped and the ticks are driven by hand once every
// datagram has been counted, so each tick's rates are known exactly.

#include "window_netns_support.h"

#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QtTest/QtTest>

using namespace window_netns;

namespace {

const QString SENDER_2 = QStringLiteral("10.77.0.2");
const QString SENDER_3 = QStringLiteral("10.77.0.3");
constexpr std::size_t SIZE = 500;
constexpr int GAP_US = 300;  // keeps the socket's queue short; bounded by the count

struct Table {
    QStringList addresses, totals, rates;
    int view_buttons = 0;
};

Table table(const GravelinWindow &window)
{
    Table t;
    for (int r = 0; r < window.traffic_table().model()->rowCount(); ++r) {
        t.addresses.append(window.traffic_table().model()->item(r, 0)->text());
        t.totals.append(window.traffic_table().model()->item(r, 1)->text());
        t.rates.append(window.traffic_table().model()->item(r, 2)->text());
        auto *button = qobject_cast<QPushButton *>(window.packet_table_view->indexWidget(window.traffic_table().model()->index(r, 3)));
        if (button && button->text() == QLatin1String("View"))
            ++t.view_buttons;
    }
    return t;
}

} // namespace

class NetnsWindowTraffic : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TempAppData> app_data_;
    std::unique_ptr<GravelinWindow> window_;
    int port_ = 47200;

    // Sends count datagrams of SIZE bytes from one of b's addresses to the group.
    std::size_t send(const QString &from, int count, const std::string &tag, int source_port = 0)
    {
        return send_udp_from(*pair_, pair_->name_b(), from.toStdString(), GROUP.toStdString(), port_,
                             payloads(tag, count, SIZE), GAP_US, source_port);
    }

    bool counted(const QString &sender, std::uint64_t bytes)
    {
        return QTest::qWaitFor([&] { return window_->traffic_table().data_senders().value(sender) >= bytes; }, 5000) &&
               window_->traffic_table().data_senders().value(sender) == bytes;
    }

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->ip(pair_->name_b(), {"addr", "add", "10.77.0.3/24", "dev", NetnsPair::VETH_B}));
        const QString error = enter_namespace_a(*pair_);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { pair_.reset(); }

    // A window started on gva0 and joined to the group, its timer stopped.
    void init()
    {
        ++port_;
        app_data_ = std::make_unique<TempAppData>();
        window_ = make_window();
        window_->packet_rate_timer()->stop();
        const QString error = start_on_veth(*window_, port_);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        window_->join_btn->click();
        QVERIFY(window_->socket_controls().is_joined(GROUP));
    }
    void cleanup()
    {
        window_.reset();
        app_data_.reset();
    }

    void busiest_first_data()
    {
        QTest::addColumn<QString>("first");       // heard first
        QTest::addColumn<int>("first_count");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("second_count");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QStringList>("totals");
        // 100 x 500 B = 50000 B = 48.8 KB; 300 x 500 B = 150000 B = 146.5 KB.
        QTest::newRow("busier sender heard second") << SENDER_2 << 100 << SENDER_3 << 300
                                                    << QStringList{SENDER_3, SENDER_2}
                                                    << QStringList{"146.5 KB", "48.8 KB"};
        QTest::newRow("busier sender heard first") << SENDER_2 << 300 << SENDER_3 << 100
                                                   << QStringList{SENDER_2, SENDER_3}
                                                   << QStringList{"146.5 KB", "48.8 KB"};
        QTest::newRow("equal, .3 heard first") << SENDER_3 << 100 << SENDER_2 << 100
                                               << QStringList{SENDER_3, SENDER_2}
                                               << QStringList{"48.8 KB", "48.8 KB"};
        QTest::newRow("equal, .2 heard first") << SENDER_2 << 100 << SENDER_3 << 100
                                               << QStringList{SENDER_2, SENDER_3}
                                               << QStringList{"48.8 KB", "48.8 KB"};
    }
    void busiest_first()
    {
        QFETCH(QString, first);
        QFETCH(int, first_count);
        QFETCH(QString, second);
        QFETCH(int, second_count);
        QFETCH(QStringList, order);
        QFETCH(QStringList, totals);
        QCOMPARE(send(first, first_count, "first"), std::size_t(first_count));
        // The second sender starts only once the first is known to the window,
        // so the order in which they were first heard is the order they sent in.
        QTRY_VERIFY_WITH_TIMEOUT(window_->traffic_table().data_senders().contains(first), 5000);
        QCOMPARE(send(second, second_count, "second"), std::size_t(second_count));
        QVERIFY(counted(first, std::uint64_t(first_count) * SIZE));
        QVERIFY(counted(second, std::uint64_t(second_count) * SIZE));
        QCOMPARE(window_->traffic_table().data_senders().size(), std::size_t(2));
        QCOMPARE(window_->traffic_table().data_senders().entries()[0].address, first);

        // Nothing is drawn until the tick; the first tick's rate is the total.
        QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
        window_->traffic_table().on_packet_rate_tick();
        const Table t = table(*window_);
        QCOMPARE(t.addresses, order);
        QCOMPARE(t.totals, totals);
        QCOMPARE(t.rates, (QStringList{totals[0] + "/s", totals[1] + "/s"}));
        QCOMPARE(t.view_buttons, 2);
        // Each sender's latest datagram is the one it sent last.
        QCOMPARE(window_->traffic_table().sender_last_payload().value(first),
                 QByteArray::fromStdString(payloads("first", first_count, SIZE).back()));
        QCOMPARE(window_->traffic_table().sender_last_payload().value(second),
                 QByteArray::fromStdString(payloads("second", second_count, SIZE).back()));
    }

    void later_ticks_follow_the_rates()
    {
        QCOMPARE(send(SENDER_2, 100, "a"), std::size_t(100));
        QCOMPARE(send(SENDER_3, 300, "b"), std::size_t(300));
        QVERIFY(counted(SENDER_2, 50000));
        QVERIFY(counted(SENDER_3, 150000));
        window_->traffic_table().on_packet_rate_tick();
        QCOMPARE(table(*window_).addresses, (QStringList{SENDER_3, SENDER_2}));

        // Both silent: rate 0 for both, the larger total first.
        window_->traffic_table().on_packet_rate_tick();
        Table t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{SENDER_3, SENDER_2}));
        QCOMPARE(t.totals, (QStringList{"146.5 KB", "48.8 KB"}));
        QCOMPARE(t.rates, (QStringList{"0 B/s", "0 B/s"}));

        // The smaller sender speaks again: its rate puts it first.
        QCOMPARE(send(SENDER_2, 50, "c"), std::size_t(50));
        QVERIFY(counted(SENDER_2, 75000));
        window_->traffic_table().on_packet_rate_tick();
        t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{SENDER_2, SENDER_3}));
        QCOMPARE(t.totals, (QStringList{"73.2 KB", "146.5 KB"}));
        QCOMPARE(t.rates, (QStringList{"24.4 KB/s", "0 B/s"}));
        QCOMPARE(t.view_buttons, 2);

        // Stop empties the table at once; after a new Start every sender
        // counts from zero.
        window_->start_stop_btn->click();
        QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
        QVERIFY(window_->traffic_table().data_senders().empty());
        window_->start_stop_btn->click();
        window_->join_btn->click();
        QCOMPARE(send(SENDER_3, 10, "d"), std::size_t(10));
        QVERIFY(counted(SENDER_3, 5000));
        window_->traffic_table().on_packet_rate_tick();
        t = table(*window_);
        QCOMPARE(t.addresses, QStringList{SENDER_3});
        QCOMPARE(t.totals, QStringList{"4.9 KB"});
        QCOMPARE(t.rates, QStringList{"4.9 KB/s"});
    }

    void one_row_per_address_across_ports()
    {
        QCOMPARE(send(SENDER_2, 20, "p1", 41001), std::size_t(20));
        QCOMPARE(send(SENDER_2, 30, "p2", 41002), std::size_t(30));
        QVERIFY(counted(SENDER_2, 25000));
        window_->traffic_table().on_packet_rate_tick();
        const Table t = table(*window_);
        QCOMPARE(t.addresses, QStringList{SENDER_2});
        QCOMPARE(t.totals, QStringList{"24.4 KB"});
        QCOMPARE(window_->traffic_table().sender_last_payload().value(SENDER_2),
                 QByteArray::fromStdString(payloads("p2", 30, SIZE).back()));
    }
};

QTEST_MAIN(NetnsWindowTraffic)
#include "netns_window_traffic.moc"
