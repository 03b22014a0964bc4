// The traffic table of the real window fed by real senders: two hosts of
// namespace b (10.77.0.2 and 10.77.0.3 on gvb0) send to the group that the
// window joined on gva0 in namespace a, where the test process lives.
//
// The table's timer is stopped and the ticks are driven by hand once every
// datagram has been counted, so each tick's rates are known exactly.

#include "window_netns_support.h"

#include "engine/flow_analysis_text.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest/QtTest>
#include <atomic>
#include <map>
#include <thread>

using namespace window_netns;

namespace {

const QString SENDER_2 = QStringLiteral("10.77.0.2");
const QString SENDER_3 = QStringLiteral("10.77.0.3");
constexpr std::size_t SIZE = 500;
constexpr int GAP_US = 300;  // keeps the socket's queue short; bounded by the count

const QString GROUP_2 = QStringLiteral("239.254.12.17");
const QString GROUP_3 = QStringLiteral("239.254.12.18");

struct Table {
    QStringList addresses, groups, totals, rates;
    int view_buttons = 0;
};

Table table(const GravelinWindow &window)
{
    Table t;
    const TrafficModel *model = window.traffic_table().model();
    for (int r = 0; r < model->rowCount(); ++r) {
        t.addresses.append(traffic_cell(window, r, TrafficModel::Address));
        t.groups.append(traffic_cell(window, r, TrafficModel::Group));
        t.totals.append(traffic_cell(window, r, TrafficModel::Total));
        t.rates.append(traffic_cell(window, r, TrafficModel::Rate));
        auto *button = qobject_cast<QPushButton *>(window.packet_table_view->indexWidget(model->index(r, TrafficModel::View)));
        if (button && button->text() == QLatin1String("View"))
            ++t.view_buttons;
    }
    return t;
}

// The Rate cell in bytes per second, read from its text ("976.6 KB/s").
double rate_of(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    const QString unit = parts.value(1);
    const double scale = unit.startsWith(QLatin1String("GB")) ? 1073741824.0
                         : unit.startsWith(QLatin1String("MB")) ? 1048576.0
                         : unit.startsWith(QLatin1String("KB")) ? 1024.0
                                                                : 1.0;
    return parts.value(0).toDouble() * scale;
}

// gravelin-send in namespace b, at real-time priority so that its own pacing
// is not what the test measures; "ip netns exec" execs it, so the process is
// the sender itself.
class Sender {
public:
    Sender(const NetnsPair &pair, const QString &from, const QString &group, int port, int per_second, int size,
           int seconds)
    {
        process_.start(QStringLiteral("ip"),
                       {"netns", "exec", pair.name_b(), "chrt", "-f", "20", qEnvironmentVariable("GRAVELIN_SEND_BINARY"),
                        "-q", "-i", from, "-p", QString::number(port), "-r", QString::number(per_second), "-s",
                        QString::number(size), "-t", QString::number(seconds), group});
    }
    ~Sender()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool running() const { return process_.state() == QProcess::Running; }
    // The sender's own account of its rate, from its summary line
    // ("sent 7000 datagrams (...) in 7.00 s: 1000.0 datagrams/s, ..."); 0 when it failed.
    double datagrams_per_second()
    {
        process_.waitForFinished(20000);
        const QString out = QString::fromUtf8(process_.readAllStandardOutput());
        static const QRegularExpression rate(QStringLiteral(": ([0-9.]+) datagrams/s"));
        output_ = out + QString::fromUtf8(process_.readAllStandardError());
        return rate.match(out).captured(1).toDouble();
    }
    QString output() const { return output_; }

private:
    QProcess process_;
    QString output_;
};

} // namespace

class NetnsWindowTraffic : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TempAppData> app_data_;
    std::unique_ptr<GravelinWindow> window_;
    int port_ = 47200;

    // Sends count datagrams of SIZE bytes from one of b's addresses to the group.
    std::size_t send(const QString &from, int count, const std::string &tag, int source_port = 0,
                     const QString &group = GROUP)
    {
        return send_udp_from(*pair_, pair_->name_b(), from.toStdString(), group.toStdString(), port_,
                             payloads(tag, count, SIZE), GAP_US, source_port);
    }

    // Whether the window's model has counted exactly `bytes` from sender (over
    // all its flows), waiting for the snapshots on their way.
    bool counted(const QString &sender, std::uint64_t bytes)
    {
        return QTest::qWaitFor([&] { return sender_bytes(*window_, sender) >= bytes; }, 5000) &&
               sender_bytes(*window_, sender) == bytes;
    }

    bool join(const QString &group)
    {
        window_->join_cmb->setEditText(group);
        window_->join_btn->click();
        return window_->socket_controls().is_joined(group);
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
        QTRY_VERIFY_WITH_TIMEOUT(sender_bytes(*window_, first) > 0, 5000);
        QCOMPARE(send(second, second_count, "second"), std::size_t(second_count));
        QVERIFY(counted(first, std::uint64_t(first_count) * SIZE));
        QVERIFY(counted(second, std::uint64_t(second_count) * SIZE));
        const std::vector<FlowSnapshot> flows = known_flows(*window_);
        QCOMPARE(flows.size(), std::size_t(2));
        QCOMPARE(flows[0].sender_address, first);
        QCOMPARE(flows[0].datagrams, std::uint64_t(first_count));
        QCOMPARE(flows[1].datagrams, std::uint64_t(second_count));

        // Nothing is drawn until the tick; the first tick's rate is the total.
        QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
        window_->traffic_table().on_packet_rate_tick();
        const Table t = table(*window_);
        QCOMPARE(t.addresses, order);
        QCOMPARE(t.totals, totals);
        QCOMPARE(t.rates, (QStringList{totals[0] + "/s", totals[1] + "/s"}));
        QCOMPARE(t.groups, (QStringList{GROUP, GROUP}));
        QCOMPARE(t.view_buttons, 2);
        // The rows' flows carry the exact totals.
        for (int r = 0; r < 2; ++r) {
            const std::optional<std::uint64_t> id = window_->traffic_table().model()->flow_id(r);
            QVERIFY(id);
            const std::optional<FlowSnapshot> flow = window_->traffic_table().model()->flow(*id);
            QVERIFY(flow);
            QCOMPARE(flow->sender_address, order[r]);
            const int count = order[r] == first ? first_count : second_count;
            QCOMPARE(flow->datagrams, std::uint64_t(count));
            QCOMPARE(flow->bytes, std::uint64_t(count) * SIZE);
        }
        // Each sender's latest datagram is the one it sent last.
        QCOMPARE(last_payload(*window_, first, GROUP),
                 QByteArray::fromStdString(payloads("first", first_count, SIZE).back()));
        QCOMPARE(last_payload(*window_, second, GROUP),
                 QByteArray::fromStdString(payloads("second", second_count, SIZE).back()));
    }

    void later_ticks_follow_the_rates()
    {
        // One source port per sender: each is one stream, so one row, across the sends.
        QCOMPARE(send(SENDER_2, 100, "a", 41010), std::size_t(100));
        QCOMPARE(send(SENDER_3, 300, "b", 41011), std::size_t(300));
        QVERIFY(counted(SENDER_2, 50000));
        QVERIFY(counted(SENDER_3, 150000));
        window_->traffic_table().on_packet_rate_tick();
        QCOMPARE(table(*window_).addresses, (QStringList{SENDER_3, SENDER_2}));

        // Both silent: rate 0 for both, the larger total first.
        QElapsedTimer since_silent_tick;
        since_silent_tick.start();
        window_->traffic_table().on_packet_rate_tick();
        Table t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{SENDER_3, SENDER_2}));
        QCOMPARE(t.totals, (QStringList{"146.5 KB", "48.8 KB"}));
        QCOMPARE(t.rates, (QStringList{"0 B/s", "0 B/s"}));

        // A second later, as the window's timer would tick, the smaller
        // sender speaks again: its rate puts it first. Its 25000 B count
        // over the time the counts are known to span: from the counts at
        // the silent tick (or up to the hand-over bound of 0.2 s before it)
        // to this tick (or up to the bound before it).
        QTest::qWait(1000);
        QCOMPARE(send(SENDER_2, 50, "c", 41010), std::size_t(50));
        QVERIFY(counted(SENDER_2, 75000));
        const double this_tick_s = double(since_silent_tick.elapsed()) / 1000.0;
        window_->traffic_table().on_packet_rate_tick();
        t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{SENDER_2, SENDER_3}));
        QCOMPARE(t.totals, (QStringList{"73.2 KB", "146.5 KB"}));
        QCOMPARE(t.rates[1], QStringLiteral("0 B/s"));
        const double rate = rate_of(t.rates[0]);
        QVERIFY2(rate >= 25000 / (this_tick_s + 0.25) * 0.99 && rate <= 25000 / (this_tick_s - 0.2) * 1.01,
                 qPrintable(QStringLiteral("%1 after %2 s").arg(t.rates[0]).arg(this_tick_s)));

        // Stop empties the table at once; after a new Start every sender
        // counts from zero.
        window_->start_stop_btn->click();
        QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
        QVERIFY(known_flows(*window_).empty());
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

    // Two sockets of one host are two streams (two encoders, say): one row
    // each, told apart by the source port.
    void one_row_per_source_port()
    {
        QCOMPARE(send(SENDER_2, 20, "p1", 41001), std::size_t(20));
        QCOMPARE(send(SENDER_2, 30, "p2", 41002), std::size_t(30));
        QVERIFY(counted(SENDER_2, 25000));
        window_->traffic_table().on_packet_rate_tick();
        const Table t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{SENDER_2, SENDER_2}));
        QCOMPARE(t.totals, (QStringList{"14.6 KB", "9.8 KB"}));
    }

    // One row per sender and group it reached, named in the Group column; a
    // joined group that nothing reached has its own "nothing received" row,
    // which gives way to the flows once traffic arrives.
    void group_column_data()
    {
        QTest::addColumn<QString>("to_group_1_from");  // 100 datagrams to GROUP
        QTest::addColumn<QString>("to_group_2_from");  // 300 datagrams to GROUP_2
        QTest::addColumn<QStringList>("addresses");
        QTest::newRow("one sender per group") << SENDER_2 << SENDER_3
                                              << QStringList{SENDER_3, SENDER_2, "nothing received"};
        QTest::newRow("one sender to both groups") << SENDER_2 << SENDER_2
                                                   << QStringList{SENDER_2, SENDER_2, "nothing received"};
    }
    void group_column()
    {
        QFETCH(QString, to_group_1_from);
        QFETCH(QString, to_group_2_from);
        QFETCH(QStringList, addresses);
        QVERIFY(join(GROUP_2));
        QVERIFY(join(GROUP_3));

        // Before any traffic every joined group says so, in the order joined.
        window_->traffic_table().on_packet_rate_tick();
        Table t = table(*window_);
        QCOMPARE(t.addresses, (QStringList{"nothing received", "nothing received", "nothing received"}));
        QCOMPARE(t.groups, (QStringList{GROUP, GROUP_2, GROUP_3}));
        QCOMPARE(t.totals, (QStringList{"0 B", "0 B", "0 B"}));
        QCOMPARE(t.view_buttons, 0);

        QCOMPARE(send(to_group_1_from, 100, "g1", 0, GROUP), std::size_t(100));
        QCOMPARE(send(to_group_2_from, 300, "g2", 0, GROUP_2), std::size_t(300));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const std::optional<FlowSnapshot> one = known_flow(*window_, to_group_1_from, GROUP);
                const std::optional<FlowSnapshot> two = known_flow(*window_, to_group_2_from, GROUP_2);
                return one && one->datagrams >= 100 && two && two->datagrams >= 300;
            },
            5000));
        QCOMPARE(known_flows(*window_).size(), std::size_t(2));
        window_->traffic_table().on_packet_rate_tick();
        t = table(*window_);
        QCOMPARE(t.addresses, addresses);
        QCOMPARE(t.groups, (QStringList{GROUP_2, GROUP, GROUP_3}));
        QCOMPARE(t.totals, (QStringList{"146.5 KB", "48.8 KB", "0 B"}));
        QCOMPARE(t.view_buttons, 2);
        QVERIFY(!window_->traffic_table().model()->flow_id(2));
        QCOMPARE(last_payload(*window_, to_group_1_from, GROUP), QByteArray::fromStdString(payloads("g1", 100, SIZE).back()));
        QCOMPARE(last_payload(*window_, to_group_2_from, GROUP_2),
                 QByteArray::fromStdString(payloads("g2", 300, SIZE).back()));
    }

    // Two real senders of equal streams, 1000 datagrams/s of 1000 B each:
    // every full second the table reads each at its sender's own rate
    // (within 0.5 %), and their rows keep their order. Beside it the test
    // works out what a difference of totals from tick to tick would have
    // read, which is how the rate was taken before.
    void steady_senders_read_steady()
    {
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer every step of the window runs many times
        // slower, so its ticks, not the rates, are what would be measured.
        QSKIP("rate accuracy is not measured under ThreadSanitizer");
#endif
        REQUIRE_TOOLS({qEnvironmentVariable("GRAVELIN_SEND_BINARY"), "chrt"});
        constexpr int PER_SECOND = 1000, SIZE_B = 1000, SECONDS = 9;
        Sender first(*pair_, SENDER_2, GROUP, port_, PER_SECOND, SIZE_B, SECONDS);
        QVERIFY(QTest::qWaitFor([&] { return sender_bytes(*window_, SENDER_2) > 0; }, 5000));
        Sender second(*pair_, SENDER_3, GROUP, port_, PER_SECOND, SIZE_B, SECONDS);
        QVERIFY(QTest::qWaitFor([&] { return sender_bytes(*window_, SENDER_3) > 0; }, 5000));

        struct Reading {
            QStringList order;
            std::map<QString, double> shown;     // B/s, from the Rate cells
            std::map<QString, double> per_tick;  // the difference of totals since the tick before
        };
        std::vector<Reading> readings;
        std::map<QString, std::uint64_t> totals_before;
        TrafficModel *model = window_->traffic_table().model();
        // Ticks while both send; the first follows a second in which the
        // second sender started, so it is left out.
        while (first.running() && second.running() && readings.size() < std::size_t(SECONDS)) {
            QTest::qWait(1000);
            window_->traffic_table().on_packet_rate_tick();
            if (!first.running() || !second.running())
                break;  // the interval may hold the end of a stream
            Reading reading;
            for (int r = 0; r < model->rowCount(); ++r) {
                const QString sender = model->index(r, TrafficModel::Address).data().toString();
                reading.order << sender;
                reading.shown[sender] = rate_of(model->index(r, TrafficModel::Rate).data().toString());
                const std::uint64_t total = model->flow(*model->flow_id(r))->bytes;
                reading.per_tick[sender] = double(total - totals_before[sender]);
                totals_before[sender] = total;
            }
            readings.push_back(reading);
        }
        const double truth_2 = first.datagrams_per_second() * SIZE_B;
        const double truth_3 = second.datagrams_per_second() * SIZE_B;
        QVERIFY2(truth_2 > 0 && truth_3 > 0, qPrintable(first.output() + second.output()));
        QVERIFY2(readings.size() >= 5, qPrintable(QStringLiteral("only %1 full seconds").arg(readings.size())));

        double worst_shown = 0, worst_per_tick = 0;
        QString lines;
        for (std::size_t i = 1; i < readings.size(); ++i) {
            const Reading &reading = readings[i];
            QCOMPARE(reading.order, (QStringList{SENDER_2, SENDER_3}));
            for (const auto &[sender, truth] : {std::pair{SENDER_2, truth_2}, std::pair{SENDER_3, truth_3}}) {
                worst_shown = std::max(worst_shown, std::abs(reading.shown.at(sender) / truth - 1));
                worst_per_tick = std::max(worst_per_tick, std::abs(reading.per_tick.at(sender) / truth - 1));
            }
            lines += QStringLiteral("  %1: shown %2 / %3 B/s, per tick %4 / %5 B/s\n")
                         .arg(i)
                         .arg(reading.shown.at(SENDER_2), 0, 'f', 0)
                         .arg(reading.shown.at(SENDER_3), 0, 'f', 0)
                         .arg(reading.per_tick.at(SENDER_2), 0, 'f', 0)
                         .arg(reading.per_tick.at(SENDER_3), 0, 'f', 0);
        }
        qInfo("senders' own rates %.0f and %.0f B/s; worst reading %.3f %% off (per tick differences: %.3f %%)\n%s",
              truth_2, truth_3, worst_shown * 100, worst_per_tick * 100, qPrintable(lines));
        QVERIFY2(worst_shown <= 0.005, qPrintable(lines));
        // The rows carry the exact counts beside the rates.
        QCOMPARE(model->index(0, TrafficModel::Datagrams).data().toString(),
                 QString::fromStdString(engine::grouped_count(model->flow(*model->flow_id(0))->datagrams)));
    }

    // Stop while a sender keeps sending at a high rate: snapshots of the
    // closed socket still on their way to the window must not bring a row
    // back, however many ticks follow.
    void nothing_reaches_the_table_after_stop()
    {
        // Bounded in count; the pause between datagrams makes it last at
        // least 2.5 s, well past the ticks below.
        constexpr int COUNT = 50000;
        constexpr int FAST_GAP_US = 50;
        const std::vector<std::string> data = payloads("flood", COUNT, SIZE);
        std::atomic_bool sending{true};
        std::thread sender([&] {
            send_udp_from(*pair_, pair_->name_b(), SENDER_2.toStdString(), GROUP.toStdString(), port_, data,
                          FAST_GAP_US);
            sending = false;
        });
        const auto join_sender = qScopeGuard([&] { sender.join(); });

        QVERIFY(QTest::qWaitFor([&] { return sender_bytes(*window_, SENDER_2) > 0; }, 5000));
        window_->traffic_table().on_packet_rate_tick();
        QCOMPARE(table(*window_).addresses, QStringList{SENDER_2});

        // The GUI thread busy for a while, as under load: snapshots of the
        // open socket wait in its queue when Stop comes.
        QThread::msleep(4 * MulticastGroupControl::SNAPSHOT_INTERVAL_MS);
        window_->start_stop_btn->click();
        QVERIFY(!window_->socket_worker().is_open());
        QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
        int ticks_while_sending = 0;
        QElapsedTimer since_stop;
        since_stop.start();
        while (since_stop.elapsed() < 1500) {
            QTest::qWait(250);
            if (sending)
                ++ticks_while_sending;
            window_->traffic_table().on_packet_rate_tick();
            QCOMPARE(window_->traffic_table().model()->rowCount(), 0);
            QVERIFY(known_flows(*window_).empty());
        }
        // The check means something only if datagrams kept coming meanwhile.
        QVERIFY2(ticks_while_sending >= 2,
                 qPrintable(QStringLiteral("the sender ended too early: %1 ticks while it sent").arg(ticks_while_sending)));
    }
};

QTEST_MAIN(NetnsWindowTraffic)
#include "netns_window_traffic.moc"
