// The traffic table on its own (fed snapshots as the receiving thread hands
// them over), and in the window: its set-up, the tick, the View buttons, the
// hex viewer and Stop.
#include "app/gravelin_window.h"
#include "app/hex_viewer_dialog.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "engine/flow_analysis_text.h"
#include "workers/multicast_group_control.h"
#include "window_support.h"

#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QMainWindow>
#include <QStatusBar>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QtTest/QtTest>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>

namespace {

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Stands in for the receiving side: running totals per flow, handed over as
// snapshots of what changed, and each flow's latest datagram on demand.
class Feed {
public:
    std::uint64_t generation = 7;

    // Counts one datagram of `length` bytes (its first bytes `payload`).
    void datagram(const QString &sender, const QString &destination, std::uint64_t length,
                  const QByteArray &payload = {}, std::optional<std::int64_t> at_ms = std::nullopt)
    {
        const QString key = sender + QLatin1Char('>') + destination;
        auto found = ids_.find(key);
        if (found == ids_.end())
            found = ids_.emplace(key, flows_.size()).first;
        const std::uint64_t id = found->second;
        if (id == flows_.size()) {
            FlowSnapshot flow;
            flow.id = id;
            flow.serial = id + 1;
            flow.sender_address = sender;
            flow.sender_port = 5000;
            flow.destination = destination;
            flows_.push_back(flow);
        }
        FlowSnapshot &flow = flows_[id];
        flow.bytes += length;
        ++flow.datagrams;
        last_[id] = LastDatagram{payload, length};
        heard(id, at_ms.value_or(now_ms()));
    }

    // Sets when the flow was last heard, as a snapshot would report it.
    void heard(std::uint64_t id, std::int64_t at_ms)
    {
        flows_[id].last_heard_ms = at_ms;
        if (std::find(changed_.begin(), changed_.end(), id) == changed_.end())
            changed_.push_back(id);
    }

    // Each snapshot is stamped one second after the one before, as if the
    // ticks fell exactly between them: a tick's rate is then what its
    // snapshot added, per second.
    TrafficSnapshot take()
    {
        TrafficSnapshot snapshot;
        snapshot.socket_generation = generation;
        snapshot.taken_ns = next_stamp_ns_;
        next_stamp_ns_ += 1'000'000'000;
        std::sort(changed_.begin(), changed_.end());
        for (std::uint64_t id : changed_)
            snapshot.flows.push_back(flows_[id]);
        changed_.clear();
        return snapshot;
    }

    FlowSnapshot &flow(std::uint64_t id) { return flows_[id]; }

    TrafficTable::LastDatagramSource source()
    {
        return [this](std::uint64_t id) -> std::optional<LastDatagram> {
            const auto found = last_.find(id);
            if (found == last_.end())
                return std::nullopt;
            return found->second;
        };
    }

private:
    std::map<QString, std::uint64_t> ids_;
    std::vector<FlowSnapshot> flows_;
    std::vector<std::uint64_t> changed_;
    std::map<std::uint64_t, LastDatagram> last_;
    std::int64_t next_stamp_ns_ = now_ms() * 1'000'000;
};

// The traffic table alone on a view of its own.
struct Table {
    Feed feed;
    QWidget parent;
    QTableView *view = new QTableView(&parent);
    TrafficTable table{view, &parent, feed.source()};

    Table()
    {
        parent.resize(900, 500);
        view->resize(900, 500);
        table.on_socket_opened(feed.generation);
    }
    void tick()
    {
        table.on_traffic(feed.take());
        table.on_packet_rate_tick();
    }
    QList<QStringList> rows(QList<int> columns = {TrafficModel::Address, TrafficModel::Total, TrafficModel::Rate}) const
    {
        QList<QStringList> out;
        for (int r = 0; r < table.model()->rowCount(); ++r) {
            QStringList row;
            for (int c : columns)
                row.append(table.model()->index(r, c).data().toString());
            out.append(row);
        }
        return out;
    }
    QPushButton *button(int row) const
    {
        return qobject_cast<QPushButton *>(view->indexWidget(table.model()->index(row, TrafficModel::View)));
    }
};

// Streams whose truth is built here, and what the receiving side would hand
// over for them: a snapshot of the changed flows every 40 ms plus up to 10 ms
// of polling delay, each stamped when taken and reaching the model 1 ms
// later; the one-second timer fires up to 4 ms late. The model sees only
// what the window would.
struct Stream {
    QString sender;
    double per_second = 1000;
    std::uint64_t size = 1000;
    double start_s = 0;      // first datagram
    double stop_s = 1e9;     // no datagram after this
};

class SimulatedReceiver {
public:
    explicit SimulatedReceiver(std::vector<Stream> streams) : streams_(std::move(streams)), counted_(streams_.size(), 0) {}

    // Runs to the next tick and ticks the model; returns the tick's time in seconds.
    double tick(TrafficModel &model)
    {
        tick_s_ += 1.0 + jitter(0.004);
        while (handed_s_ + 0.001 <= tick_s_) {
            TrafficSnapshot snapshot;
            snapshot.socket_generation = 1;
            snapshot.taken_ns = ns(handed_s_);
            for (std::size_t i = 0; i < streams_.size(); ++i) {
                const std::uint64_t count = datagrams(streams_[i], handed_s_);
                if (count == counted_[i])
                    continue;
                counted_[i] = count;
                FlowSnapshot flow;
                flow.id = i;
                flow.sender_address = streams_[i].sender;
                flow.destination = QStringLiteral("239.1.2.3");
                flow.datagrams = count;
                flow.bytes = count * streams_[i].size;
                flow.last_heard_ms = ns(streams_[i].start_s + double(count - 1) / streams_[i].per_second) / 1'000'000;
                snapshot.flows.push_back(flow);
            }
            if (!snapshot.flows.empty())  // the receiving side hands over changes only
                model.apply(snapshot);
            handed_s_ += 0.040 + jitter(0.010);
        }
        model.tick(ns(tick_s_) / 1'000'000);
        return tick_s_;
    }

private:
    static std::uint64_t datagrams(const Stream &stream, double at_s)
    {
        if (at_s < stream.start_s)
            return 0;
        return std::uint64_t(std::floor((std::min(at_s, stream.stop_s) - stream.start_s) * stream.per_second)) + 1;
    }
    // Seconds of the simulation on a steady clock that is well under way.
    static std::int64_t ns(double seconds) { return 5'000'000'000'000 + std::int64_t(std::llround(seconds * 1e9)); }
    double jitter(double most) { return std::uniform_real_distribution<double>(0, most)(random_); }

    std::vector<Stream> streams_;
    std::vector<std::uint64_t> counted_;
    std::mt19937 random_{2026};
    double tick_s_ = 0, handed_s_ = 0.013;
};

// The Rate cell in bytes per second, as read from its text ("976.6 KB/s").
double shown_rate(const TrafficModel &model, int row)
{
    const QString text = model.index(row, TrafficModel::Rate).data().toString();
    const QStringList parts = text.split(QLatin1Char(' '));
    const double number = parts.value(0).toDouble();
    const QString unit = parts.value(1);
    const double scale = unit.startsWith(QLatin1String("GB")) ? 1073741824.0
                         : unit.startsWith(QLatin1String("MB")) ? 1048576.0
                         : unit.startsWith(QLatin1String("KB")) ? 1024.0
                                                                : 1.0;
    return number * scale;
}

const QString GROUP = QStringLiteral("239.1.2.3");

} // namespace

class TestWindowTraffic : public QObject {
    Q_OBJECT
private slots:
    // Two streams of one host are two rows, told apart by the Port column;
    // the overflow row has no port.
    void source_port_column()
    {
        Table t;
        TrafficSnapshot snapshot;
        snapshot.socket_generation = t.feed.generation;
        for (std::uint16_t port : {41000, 41002}) {
            FlowSnapshot f;
            f.id = port - 41000u;
            f.serial = f.id + 1;
            f.sender_address = QStringLiteral("10.0.0.1");
            f.sender_port = port;
            f.destination = GROUP;
            f.datagrams = 10;
            f.bytes = 1000u * (port - 40999u);  // 41002 the busier by far, whatever the rate's rounding
            snapshot.flows.push_back(f);
        }
        FlowSnapshot overflow;
        overflow.id = 3;
        overflow.serial = 9;
        overflow.overflow = true;
        overflow.sender_address = QStringLiteral("other senders (over 10,000)");
        overflow.destination = GROUP;
        overflow.datagrams = 1;
        overflow.bytes = 1;
        snapshot.flows.push_back(overflow);
        t.table.on_traffic(snapshot);
        t.table.on_packet_rate_tick();
        QCOMPARE(t.rows({TrafficModel::Address, TrafficModel::Port}),
                 (QList<QStringList>{{"10.0.0.1", "41002"}, {"10.0.0.1", "41000"}, {"other senders (over 10,000)", ""}}));
        QVERIFY(!t.view->isColumnHidden(TrafficModel::Port));
    }

    // At the engine's bound a row passes to another flow (a new serial): the
    // model starts that row over, so the new flow's rate is its own.
    void a_row_given_to_another_flow_starts_over()
    {
        Table t;
        TrafficSnapshot snapshot;
        snapshot.socket_generation = t.feed.generation;
        FlowSnapshot f;
        f.id = 0;
        f.serial = 1;
        f.sender_address = QStringLiteral("10.0.0.1");
        f.destination = GROUP;
        f.datagrams = 100;
        f.bytes = 100000;
        snapshot.flows = {f};
        // Ticks a second apart on the model's own clock: the rate is then
        // the count over one second, however slowly the test runs.
        t.table.on_traffic(snapshot);
        t.table.model()->tick(10'000);
        f.serial = 2;
        f.sender_address = QStringLiteral("10.0.0.9");
        f.datagrams = 1;
        f.bytes = 300;
        snapshot.flows = {f};
        t.table.on_traffic(snapshot);
        t.table.model()->tick(11'000);
        QCOMPARE(t.rows(), (QList<QStringList>{{"10.0.0.9", "300 B", "300 B/s"}}));
    }

    // The host's drops: shown once a snapshot tells them, hidden again by a stop.
    void host_drops_in_the_status_bar()
    {
        QMainWindow window;
        auto *view = new QTableView(&window);
        window.setCentralWidget(view);
        TrafficTable table(view, &window, {});
        table.on_socket_opened(3);
        QCOMPARE(table.drops_label()->parentWidget(), window.statusBar());
        QVERIFY(table.drops_label()->isHidden());
        TrafficSnapshot snapshot;
        snapshot.socket_generation = 3;
        snapshot.socket_dropped = 21027;
        table.on_traffic(snapshot);
        QVERIFY(!table.drops_label()->isHidden());
        QCOMPARE(table.drops_label()->text(), QStringLiteral("Dropped by this host: 21,027"));
        snapshot.socket_generation = 2;  // a closed socket's: ignored
        snapshot.socket_dropped = 5;
        table.on_traffic(snapshot);
        QCOMPARE(table.drops_label()->text(), QStringLiteral("Dropped by this host: 21,027"));
        table.clear();
        QVERIFY(table.drops_label()->isHidden());
    }

    void window_sets_the_table_up()
    {
        TempAppData app_data;
        GravelinWindow window;
        QStringList headers;
        for (int c = 0; c < TrafficModel::ColumnCount; ++c)
            headers.append(window.traffic_table().model()->headerData(c, Qt::Horizontal).toString());
        QCOMPARE(headers, (QStringList{"Address", "Port", "Group", "Diagnosis", "Kind", "Total", "Datagrams", "Rate", "Bit rate",
                                       "Lost", "Out of order", "Duplicates", "CC errors", "Jitter", "Last heard", ""}));
        // With no flow, only the columns every flow fills are shown.
        QStringList shown;
        for (int c = 0; c < TrafficModel::ColumnCount; ++c) {
            if (!window.packet_table_view->isColumnHidden(c))
                shown.append(headers[c]);
        }
        QCOMPARE(shown, (QStringList{"Address", "Group", "Total", "Datagrams", "Rate", "Bit rate", ""}));
        QVERIFY(!window.packet_table_view->verticalHeader()->isVisible());
        QCOMPARE(window.packet_table_view->verticalHeader()->defaultSectionSize(), 30);
        QCOMPARE(window.packet_table_view->horizontalHeader()->sectionResizeMode(TrafficModel::Address), QHeaderView::ResizeToContents);
        QCOMPARE(window.packet_table_view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(window.packet_rate_timer()->isActive());
        QCOMPARE(window.packet_rate_timer()->interval(), 1000);
    }

    void tick_orders_and_counts()
    {
        Table t;
        t.parent.show();
        // Tick 1: equal rates, the larger total wins; equal both, first heard wins.
        t.feed.datagram("10.0.0.1", GROUP, 100);
        t.feed.datagram("10.0.0.2", GROUP, 300);
        t.feed.datagram("10.0.0.3", GROUP, 300);
        t.tick();
        QCOMPARE(t.rows(), (QList<QStringList>{{"10.0.0.2", "300 B", "300 B/s"},
                                               {"10.0.0.3", "300 B", "300 B/s"},
                                               {"10.0.0.1", "100 B", "100 B/s"}}));
        // Tick 2: silent senders sink to 0 B/s, the one with the larger total first.
        t.feed.datagram("10.0.0.1", GROUP, 1000);
        t.feed.datagram("10.0.0.1", GROUP, 536);
        t.tick();
        QCOMPARE(t.rows(), (QList<QStringList>{{"10.0.0.1", "1.6 KB", "1.5 KB/s"},
                                               {"10.0.0.2", "300 B", "0 B/s"},
                                               {"10.0.0.3", "300 B", "0 B/s"}}));
        // A snapshot that arrives between ticks shows at the next tick only.
        t.feed.datagram("10.0.0.3", GROUP, 5000);
        t.table.on_traffic(t.feed.take());
        QCOMPARE(t.rows()[2], (QStringList{"10.0.0.3", "300 B", "0 B/s"}));
        t.table.on_packet_rate_tick();
        QCOMPARE(t.rows()[0], (QStringList{"10.0.0.3", "5.2 KB", "4.9 KB/s"}));
        // An empty datagram makes a sender known with 0 B.
        t.feed.datagram("10.0.0.4", GROUP, 0);
        t.tick();
        QCOMPARE(t.rows().last(), (QStringList{"10.0.0.4", "0 B", "0 B/s"}));
        // One View button per flow, fitted column.
        for (int r = 0; r < t.table.model()->rowCount(); ++r) {
            QVERIFY(t.button(r));
            QCOMPARE(t.button(r)->text(), QStringLiteral("View"));
            QCOMPARE(t.button(r)->styleSheet(), QStringLiteral("margin: 2px 6px;"));
        }
        QVERIFY(t.view->columnWidth(TrafficModel::View) >= t.button(0)->sizeHint().width() + 12);
        // Counters are 64-bit.
        for (int i = 0; i < 5; ++i)
            t.feed.datagram("10.0.0.9", GROUP, std::uint64_t(INT_MAX));
        t.tick();
        QCOMPARE(t.table.model()->flow(4)->bytes, std::uint64_t(INT_MAX) * 5);
    }

    void rows_and_buttons_stay_with_their_flows()
    {
        // A tick moves rows, it does not rebuild them: a button (and a press on
        // it) outlives the tick, and still opens its own flow.
        Table t;
        t.parent.show();
        t.feed.datagram("10.0.0.1", GROUP, 100, QByteArray("one"));
        t.feed.datagram("10.0.0.2", GROUP, 50, QByteArray("two"));
        t.tick();
        QPointer<QPushButton> second = t.button(1);
        QVERIFY(second);
        QTest::mousePress(second, Qt::LeftButton);
        t.feed.datagram("10.0.0.2", GROUP, 1000, QByteArray("two"));
        t.tick();
        QCOMPARE(t.rows(QList<int>{TrafficModel::Address}), (QList<QStringList>{{"10.0.0.2"}, {"10.0.0.1"}}));
        QVERIFY(second);
        QCOMPARE(t.button(0), second.data());
        QTest::mouseRelease(second, Qt::LeftButton);
        QVERIFY(t.table.hex_viewer());
        QCOMPARE(t.table.hex_viewer()->windowTitle(), QStringLiteral("Packet from 10.0.0.2:5000 to 239.1.2.3"));
    }

    void flows_are_per_group_and_silent_groups_show()
    {
        Table t;
        t.table.set_joined_groups({GROUP, QStringLiteral("239.9.9.9")});
        t.tick();
        // Nothing yet: each joined group says so.
        const QList<int> columns = {TrafficModel::Address, TrafficModel::Group, TrafficModel::Total};
        QCOMPARE(t.rows(columns), (QList<QStringList>{{"nothing received", GROUP, "0 B"},
                                                      {"nothing received", "239.9.9.9", "0 B"}}));
        QVERIFY(!t.button(0));
        // One sender to the first group, the same sender as unicast.
        t.feed.datagram("10.0.0.1", GROUP, 300);
        t.feed.datagram("10.0.0.1", QStringLiteral("10.77.0.1"), 100);
        t.tick();
        QCOMPARE(t.rows(columns), (QList<QStringList>{{"10.0.0.1", GROUP, "300 B"},
                                                      {"10.0.0.1", "10.77.0.1", "100 B"},
                                                      {"nothing received", "239.9.9.9", "0 B"}}));
        // Left: the silent group's row goes.
        t.table.set_joined_groups({GROUP});
        t.tick();
        QCOMPARE(t.table.model()->rowCount(), 2);
    }

    void rows_of_a_left_group_are_marked()
    {
        Table t;
        t.table.set_joined_groups({GROUP, QStringLiteral("239.9.9.9")});
        t.feed.datagram("10.0.0.1", GROUP, 300);
        t.feed.datagram("10.0.0.2", QStringLiteral("239.9.9.9"), 200);
        t.tick();
        const QList<int> columns = {TrafficModel::Address, TrafficModel::Group};
        QCOMPARE(t.rows(columns), (QList<QStringList>{{"10.0.0.1", GROUP}, {"10.0.0.2", "239.9.9.9"}}));
        // 239.9.9.9 left: its row stays, marked, with its figures.
        t.table.set_joined_groups({GROUP});
        t.tick();
        QCOMPARE(t.rows(columns), (QList<QStringList>{{"10.0.0.1", GROUP}, {"10.0.0.2", "239.9.9.9 (left)"}}));
        QVERIFY(t.table.model()->index(1, TrafficModel::Group).data(Qt::ToolTipRole).toString().contains("left"));
        QCOMPARE(t.rows({TrafficModel::Total}).value(1), QStringList{"200 B"});
        // Joined again: the mark goes.
        t.table.set_joined_groups({GROUP, QStringLiteral("239.9.9.9")});
        t.tick();
        QCOMPARE(t.rows(columns).value(1), (QStringList{"10.0.0.2", "239.9.9.9"}));
        // Stop forgets it all.
        t.table.set_joined_groups({GROUP});
        t.table.clear();
        t.table.on_socket_opened(t.feed.generation);
        t.table.set_joined_groups({QStringLiteral("239.9.9.9")});
        t.feed.datagram("10.0.0.2", QStringLiteral("239.9.9.9"), 10);
        t.tick();
        for (const QStringList &row : t.rows(columns))
            QVERIFY(!row.join(' ').contains("(left)"));
    }

    void selected_rows_copy_as_tab_separated_text()
    {
        Table t;
        t.parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t.parent));
        t.feed.datagram("10.0.0.1", GROUP, 3000);
        t.feed.datagram("10.0.0.2", GROUP, 2000);
        t.feed.datagram("10.0.0.3", GROUP, 1000);
        t.tick();
        QVERIFY(t.table.selection_text().isEmpty());
        // Rows 0 and 2, picked in reverse: copied in the table's order.
        t.view->selectionModel()->select(t.table.model()->index(2, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
        t.view->selectionModel()->select(t.table.model()->index(0, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QStringList header;
        QList<int> shown;
        for (int c = 0; c < TrafficModel::ColumnCount; ++c) {
            if (c != TrafficModel::View && !t.view->isColumnHidden(c)) {
                header << t.table.model()->headerData(c, Qt::Horizontal).toString();
                shown << c;
            }
        }
        QVERIFY(header.contains("Address") && header.contains("Total"));
        QVERIFY(!header.contains(QString()));
        const QStringList lines = t.table.selection_text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], header.join('\t'));
        const QStringList first = lines[1].split('\t');
        QCOMPARE(first.size(), header.size());
        QCOMPARE(first[header.indexOf("Address")], QStringLiteral("10.0.0.1"));
        QCOMPARE(first[header.indexOf("Total")], QStringLiteral("2.9 KB"));
        QCOMPARE(lines[2].split('\t')[header.indexOf("Address")], QStringLiteral("10.0.0.3"));
        // Ctrl+C on the table puts the same text on the clipboard.
        QApplication::clipboard()->clear();
        t.view->setFocus();
        QTest::keySequence(t.view, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), t.table.selection_text());
    }

    void columns_follow_what_the_flows_carry()
    {
        Table t;
        t.feed.datagram("10.0.0.1", GROUP, 100);
        t.tick();
        QVERIFY(t.view->isColumnHidden(TrafficModel::Lost));
        QVERIFY(t.view->isColumnHidden(TrafficModel::Kind));
        engine::FlowFigures &rtp = t.feed.flow(0).figures;
        rtp.kind = engine::PayloadKind::Rtp;
        rtp.has_sequence = rtp.has_jitter = true;
        rtp.expected = 10000;
        rtp.lost = 12;
        rtp.out_of_order = 3;
        rtp.jitter_ms = 0.41;
        t.feed.datagram("10.0.0.1", GROUP, 100);
        t.tick();
        for (int c : {TrafficModel::Kind, TrafficModel::Lost, TrafficModel::OutOfOrder, TrafficModel::Duplicates,
                      TrafficModel::Jitter})
            QVERIFY2(!t.view->isColumnHidden(c), qPrintable(QString::number(c)));
        QVERIFY(t.view->isColumnHidden(TrafficModel::ContinuityErrors));
        QCOMPARE(t.rows({TrafficModel::Kind, TrafficModel::Lost, TrafficModel::OutOfOrder, TrafficModel::Jitter}),
                 (QList<QStringList>{{"RTP", "12 (0.12 %)", "3", "0.41 ms"}}));
        // Silent for a minute: the row says since when, and the column appears.
        QVERIFY(t.view->isColumnHidden(TrafficModel::LastHeard));
        t.feed.heard(0, now_ms() - 61'000);
        t.tick();
        QVERIFY(!t.view->isColumnHidden(TrafficModel::LastHeard));
        QCOMPARE(t.table.model()->index(0, TrafficModel::LastHeard).data().toString(), QStringLiteral("61 s ago"));
        // Heard again: the cell empties.
        t.feed.datagram("10.0.0.1", GROUP, 100);
        t.tick();
        QCOMPARE(t.table.model()->index(0, TrafficModel::LastHeard).data().toString(), QString());
    }

    void other_generations_are_dropped()
    {
        Table t;
        t.feed.datagram("10.0.0.1", GROUP, 10);
        t.feed.generation = 6;  // a socket closed before the one opened last
        t.tick();
        QCOMPARE(t.table.model()->rowCount(), 0);
        // After clear (Stop), nothing counts until a socket is opened again.
        t.feed.generation = 7;
        t.feed.datagram("10.0.0.1", GROUP, 10);
        t.table.clear();
        t.tick();
        QCOMPARE(t.table.model()->rowCount(), 0);
        t.table.on_socket_opened(8);
        t.feed.generation = 8;
        t.feed.datagram("10.0.0.1", GROUP, 10);
        t.tick();
        QCOMPARE(t.table.model()->rowCount(), 1);
    }

    void rows_in_view_get_buttons_as_they_scroll_in()
    {
        Table t;
        t.parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t.parent));
        for (int i = 0; i < 500; ++i)
            t.feed.datagram(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), GROUP, 1000 - i);
        t.tick();
        QCOMPARE(t.table.model()->rowCount(), 500);
        QVERIFY(t.button(0));
        QVERIFY(!t.button(499));  // far below the view: no widget yet
        t.view->scrollToBottom();
        QPushButton *last = t.button(499);
        QVERIFY(last);
        last->click();
        QVERIFY(t.table.hex_viewer());
        // The quietest sender, heard last, stands last.
        QCOMPARE(t.table.hex_viewer()->windowTitle(), QStringLiteral("Packet from 10.1.1.243:5000 to 239.1.2.3"));
    }

    // A steady stream reads steady: each tick's rate is the bytes between two
    // snapshots over the time between their stamps, whichever number of
    // snapshots fell into the tick. Checked against the stream's own rate.
    void steady_stream_reads_steady_data()
    {
        QTest::addColumn<double>("per_second");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<double>("tolerance");  // of the true rate, at every tick
        // One datagram more or less in a second is 0.1 % at 1000/s, 1 % at 100/s.
        QTest::newRow("1000/s of 1000 B") << 1000.0 << quint64(1000) << 0.005;
        QTest::newRow("10,000/s of 1316 B") << 10000.0 << quint64(1316) << 0.005;
        QTest::newRow("100/s of 188 B") << 100.0 << quint64(188) << 0.025;
    }
    void steady_stream_reads_steady()
    {
        QFETCH(double, per_second);
        QFETCH(quint64, size);
        QFETCH(double, tolerance);
        TrafficModel model;
        SimulatedReceiver receiver({{QStringLiteral("10.0.0.1"), per_second, size, 0.2}});
        receiver.tick(model);  // the first tick holds the stream's first 0.8 s only
        const double truth = per_second * double(size);
        double lowest = truth, highest = truth;
        for (int tick = 0; tick < 60; ++tick) {
            receiver.tick(model);
            const double shown = shown_rate(model, 0);
            lowest = std::min(lowest, shown);
            highest = std::max(highest, shown);
        }
        QVERIFY2(lowest >= truth * (1 - tolerance) && highest <= truth * (1 + tolerance),
                 qPrintable(QStringLiteral("true rate %1 B/s, shown %2 to %3 B/s").arg(truth).arg(lowest).arg(highest)));
        // The exact count and the bit rate beside the bytes.
        QCOMPARE(model.index(0, TrafficModel::Datagrams).data().toString(),
                 QString::fromStdString(engine::grouped_count(model.flow(0)->datagrams)));
        const QString bits = model.index(0, TrafficModel::BitRate).data().toString();
        QCOMPARE(bits, QString::fromStdString(engine::bit_rate_text(truth * 8)));
        QVERIFY2(model.index(0, TrafficModel::Rate).data(Qt::ToolTipRole).toString().endsWith(" datagrams/s"),
                 qPrintable(model.index(0, TrafficModel::Rate).data(Qt::ToolTipRole).toString()));
    }

    // Equal streams keep their places: the one heard first stays first, tick
    // after tick, though their counts in a tick differ by a datagram; a
    // clearly busier one still goes first, and silent ones sink.
    void equal_streams_keep_their_order()
    {
        TrafficModel model;
        SimulatedReceiver receiver({{QStringLiteral("10.0.0.1"), 1000, 1000, 0.3},
                                    {QStringLiteral("10.0.0.2"), 1000, 1000, 0.3004},
                                    {QStringLiteral("10.0.0.3"), 1000, 1000, 0.3002},
                                    {QStringLiteral("10.0.0.4"), 1100, 1000, 5.5},
                                    {QStringLiteral("10.0.0.5"), 2000, 1000, 0.1, 20.5}});
        int changes = 0;
        QStringList previous;
        for (int tick = 0; tick < 40; ++tick) {
            const double at = receiver.tick(model);
            QStringList order;
            for (int r = 0; r < model.rowCount(); ++r)
                order << model.index(r, TrafficModel::Address).data().toString();
            if (at > 7 && at < 20) {
                QCOMPARE(order, (QStringList{"10.0.0.5", "10.0.0.4", "10.0.0.1", "10.0.0.2", "10.0.0.3"}));
            } else if (at > 22) {
                QCOMPARE(order, (QStringList{"10.0.0.4", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"}));
                QCOMPARE(model.index(4, TrafficModel::Rate).data().toString(), QStringLiteral("0 B/s"));
            }
            if (at > 8 && order != previous) {
                ++changes;
                qInfo("%.2f s: %s", at, qPrintable(order.join(' ')));
            }
            previous = order;
        }
        QCOMPARE(changes, 1);  // when 10.0.0.5 fell silent, and only then
    }

    // A stream that starts after a long silence is not averaged over the
    // silence, and reads true from its second tick on.
    void stream_after_silence()
    {
        TrafficModel model;
        SimulatedReceiver receiver({{QStringLiteral("10.0.0.1"), 1000, 1000, 0.1, 0.5},
                                    {QStringLiteral("10.0.0.1"), 1000, 1000, 30.5}});
        for (int tick = 0; tick < 30; ++tick)
            receiver.tick(model);
        receiver.tick(model);  // 30.5 s to 31 s of the second stream
        const engine::FlowRates first = model.rates(1);
        QVERIFY2(first.bytes_per_second() > 0.2e6 && first.bytes_per_second() < 1.0e6,
                 qPrintable(QString::number(first.bytes_per_second())));
        receiver.tick(model);
        QVERIFY2(std::abs(model.rates(1).bytes_per_second() - 1.0e6) <= 0.005e6,
                 qPrintable(QString::number(model.rates(1).bytes_per_second())));
        QCOMPARE(model.rates(0).bytes_per_second(), 0.0);
    }

    void stop_empties_the_table()
    {
        TempAppData app_data;
        auto window = make_window();
        window->packet_rate_timer()->stop();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        const std::uint64_t generation = window->socket_worker().socket_generation();
        QVERIFY(generation > 0);
        TrafficSnapshot snapshot;
        snapshot.socket_generation = generation;
        FlowSnapshot flow;
        flow.sender_address = QStringLiteral("10.0.0.1");
        flow.destination = QStringLiteral("127.0.0.1");
        flow.bytes = 10;
        flow.datagrams = 1;
        snapshot.flows.push_back(flow);
        window->traffic_table().on_traffic(snapshot);
        window->traffic_table().on_packet_rate_tick();
        QCOMPARE(window->traffic_table().model()->rowCount(), 1);
        QPointer<QPushButton> button = qobject_cast<QPushButton *>(window->packet_table_view->indexWidget(
            window->traffic_table().model()->index(0, TrafficModel::View)));
        QVERIFY(button);
        window->start_stop_btn->click();
        QCOMPARE(window->traffic_table().model()->rowCount(), 0);
        QTRY_VERIFY(!button);
        // A snapshot of the closed socket that was still queued counts nowhere.
        window->traffic_table().on_traffic(snapshot);
        window->traffic_table().on_packet_rate_tick();
        QCOMPARE(window->traffic_table().model()->rowCount(), 0);
    }

    void viewer_is_one_reusable_dialog()
    {
        Table t;
        t.parent.show();
        t.feed.datagram("10.0.0.1", GROUP, 3, QByteArray("abc"));
        t.feed.datagram("10.0.0.2", GROUP, 0, QByteArray());
        t.tick();

        t.table.on_view_packet_clicked(99);  // unknown flow
        QVERIFY(!t.table.hex_viewer());

        t.button(0)->click();
        QPointer<HexViewerDialog> first = t.table.hex_viewer();
        QVERIFY(first && first->isVisible());
        QVERIFY(!first->isModal());
        QCOMPARE(first->height(), 400);
        QVERIFY(first->width() >= 600);
        QCOMPARE(first->windowTitle(), QStringLiteral("Packet from 10.0.0.1:5000 to 239.1.2.3"));
        QVERIFY(first->text_view->toPlainText().endsWith(QLatin1String("  abc")));
        QVERIFY(first->text_view->isReadOnly());
        QCOMPARE(first->summary_label->text(), QStringLiteral("payload not recognised: bytes and rate only"));
        const QFontMetricsF metrics(first->text_view->font());
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("WWWW")));

        // Another row retitles the same viewer.
        t.table.on_view_packet_clicked(1);
        QCOMPARE(t.table.hex_viewer(), first.data());
        QCOMPARE(first->windowTitle(), QStringLiteral("Packet from 10.0.0.2:5000 to 239.1.2.3"));
        QCOMPARE(first->text_view->toPlainText(), QStringLiteral("(empty packet)"));

        // Later datagrams and ticks leave it as it is; View again shows the latest.
        t.feed.datagram("10.0.0.2", GROUP, 1, QByteArray("z"));
        t.tick();
        QCOMPARE(first->text_view->toPlainText(), QStringLiteral("(empty packet)"));
        t.table.on_view_packet_clicked(1);
        QVERIFY(first->text_view->toPlainText().endsWith(QLatin1String("  z")));

        // Closed, it is replaced by a new one.
        first->close();
        t.table.on_view_packet_clicked(0);
        QVERIFY(t.table.hex_viewer());
        QVERIFY(t.table.hex_viewer() != first.data());
        QVERIFY(t.table.hex_viewer()->isVisible());
    }

    void viewer_says_when_it_shows_part_of_a_datagram()
    {
        Table t;
        t.feed.datagram("10.0.0.1", GROUP, 8000, QByteArray(6000, 'p'));
        t.tick();
        t.table.on_view_packet_clicked(0);
        HexViewerDialog *viewer = t.table.hex_viewer();
        QVERIFY(viewer);
        QVERIFY(viewer->summary_label->text().endsWith(
            QStringLiteral("Showing the first 6,000 of 8,000 bytes of this datagram.")));
        QVERIFY(viewer->text_view->toPlainText().startsWith(QLatin1String("00000000")));
        QCOMPARE(viewer->text_view->toPlainText().count(QLatin1Char('\n')) + 1, 375);
    }

    void viewer_fits_a_whole_line()
    {
        Table t;
        t.feed.datagram("10.1.1.7", GROUP, 40, QByteArray(40, 'x'));
        t.tick();
        t.table.on_view_packet_clicked(0);
        HexViewerDialog *viewer = t.table.hex_viewer();
        QVERIFY(viewer);
        QCoreApplication::processEvents();
        const QString first_line = viewer->text_view->toPlainText().section(QLatin1Char('\n'), 0, 0);
        QVERIFY(viewer->text_view->viewport()->width() >
                QFontMetrics(viewer->text_view->font()).horizontalAdvance(first_line));
    }
};

QTEST_MAIN(TestWindowTraffic)
#include "test_window_traffic.moc"
