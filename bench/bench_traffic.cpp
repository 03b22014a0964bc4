// What the traffic table costs the GUI thread: one received datagram, handed
// over from a worker thread through the socket worker's carrier exactly as the
// receive loop does it, and one once-a-second tick with many senders. Runs the
// real window offscreen; no network is used.
//
// Usage: bench_traffic [--batch N] [--ticks N] [--senders 100,1000,10000] [--parts delivery,window,ways]

#include "app/format_bytes.h"
#include "app/gravelin_window.h"
#include "app/sender_totals.h"
#include "app/traffic_table.h"
#include "bench_support.h"
#include "platform/ipv4_text.h"
#include "workers/multicast_group_control.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

struct Options {
    long batch = 50000;
    int ticks = 7;
    std::vector<int> senders{100, 1000, 10000};
    // Which parts run: delivery (one datagram), window (the window's tick),
    // ways (the same tick built other ways, on a copy of the table).
    std::vector<std::string> parts{"delivery", "window", "ways"};
    bool runs(const std::string &part) const { return std::find(parts.begin(), parts.end(), part) != parts.end(); }
};

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (key == "--batch")
            options.batch = std::stol(value);
        else if (key == "--ticks")
            options.ticks = std::stoi(value);
        else if (key == "--senders") {
            options.senders.clear();
            std::istringstream list(value);
            for (std::string n; std::getline(list, n, ',');)
                options.senders.push_back(std::stoi(n));
        } else if (key == "--parts") {
            options.parts.clear();
            std::istringstream list(value);
            for (std::string part; std::getline(list, part, ',');) {
                if (part != "delivery" && part != "window" && part != "ways")
                    return false;
                options.parts.push_back(part);
            }
        } else
            return false;
    }
    return options.batch > 0 && options.batch <= 1000000 && options.ticks > 0 && options.ticks <= 100 &&
           !options.senders.empty() &&
           std::all_of(options.senders.begin(), options.senders.end(), [](int n) { return n > 0 && n <= 100000; });
}

// The address of sender i: 10.x.y.z, distinct for every i below 2^24.
uint32_t sender_address(int i) { return 0x0A000000u + uint32_t(i) + 1; }

void clear_traffic(GravelinWindow &window)
{
    window.traffic_table().clear();
    drain_events();
}

// ---------------------------------------------------------------- one datagram

struct DeliveryFigures {
    double emit_us = 0;     // worker thread: building the datagram and emitting it
    double gui_wall_us = 0; // GUI thread: taking it from the queue and counting it
    double gui_cpu_us = 0;
};

ReceivedDatagram make_datagram(int sender, const char *payload, int size)
{
    // Built the way the receive loop builds it: address text from the numeric
    // address, payload copied out of the receive buffer.
    ReceivedDatagram datagram;
    datagram.num_bytes = size;
    datagram.sender_address = QString::fromStdString(platform::format_ipv4(sender_address(sender)));
    datagram.sender_port = 5000;
    datagram.payload = QByteArray(payload, size);
    return datagram;
}

// The worker thread queues a whole batch while the GUI thread is busy; then
// the GUI thread takes it from the queue. What that takes, per datagram, is
// the GUI thread's cost of one datagram.
DeliveryFigures queued_batch(GravelinWindow &window, int senders, long count)
{
    clear_traffic(window);
    double emit_cpu = 0;
    std::thread worker([&] {
        std::vector<char> payload(1000, 'p');
        const double start = thread_cpu_ms();
        for (long i = 0; i < count; ++i)
            QMetaObject::invokeMethod(
                &window, [&window, d = make_datagram(int(i % senders), payload.data(), 1000)] { window.on_data_received(d); },
                Qt::QueuedConnection);
        emit_cpu = thread_cpu_ms() - start;
    });
    worker.join();

    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    const std::uint64_t expected = std::uint64_t(count) * 1000;
    while (counted_bytes(window) < expected)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double wall = ms_since(start);
    const double cpu = thread_cpu_ms() - cpu_start;
    if (window.traffic_table().data_senders().size() != std::size_t(std::min<long>(senders, count)) || counted_bytes(window) != expected)
        std::fprintf(stderr, "warning: counted %llu bytes from %zu senders, expected %llu from %d\n",
                     (unsigned long long)counted_bytes(window), window.traffic_table().data_senders().size(),
                     (unsigned long long)expected, senders);
    return {emit_cpu * 1000 / double(count), wall * 1000 / double(count), cpu * 1000 / double(count)};
}

// Emitting and counting at the same time, the GUI thread in its event loop:
// how fast the GUI thread takes datagrams when the worker never waits.
struct StreamFigures {
    double emit_per_second = 0;
    double counted_per_second = 0;
    double gui_cpu_us = 0;
    double longest_gap_ms = 0;  // lateness of a 10 ms timer during the stream
};

StreamFigures concurrent_stream(GravelinWindow &window, int senders, long count)
{
    clear_traffic(window);
    std::atomic<double> emit_seconds{0};
    QEventLoop loop;
    QTimer check;
    const std::uint64_t expected = std::uint64_t(count) * 1000;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (counted_bytes(window) >= expected)
            loop.quit();
    });
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    Clock::time_point last_probe = Clock::now();
    double longest_gap = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest_gap = std::max(longest_gap, std::chrono::duration<double, std::milli>(now - last_probe).count() - 10);
        last_probe = now;
    });
    check.start(5);
    probe.start(10);
    last_probe = Clock::now();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    std::thread worker([&] {
        std::vector<char> payload(1000, 'p');
        const auto begin = Clock::now();
        for (long i = 0; i < count; ++i)
            QMetaObject::invokeMethod(
                &window, [&window, d = make_datagram(int(i % senders), payload.data(), 1000)] { window.on_data_received(d); },
                Qt::QueuedConnection);
        emit_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);  // a stuck run ends anyway
    loop.exec();
    const double wall = ms_since(start);
    const double cpu = thread_cpu_ms() - cpu_start;
    worker.join();
    return {double(count) / emit_seconds, double(count) * 1000 / wall, cpu * 1000 / double(count), longest_gap};
}

// ---------------------------------------------------------------- one tick

// Gives every sender one datagram of a random size, so the order changes from
// tick to tick as it does with live traffic.
void feed_one_second(GravelinWindow &window, int senders, std::mt19937 &random)
{
    std::uniform_int_distribution<int> size(1, 1400);
    static const QByteArray payload(1400, 'q');
    for (int i = 0; i < senders; ++i) {
        const int bytes = size(random);
        window.traffic_table().on_data_received(
            {bytes, QString::fromStdString(platform::format_ipv4(sender_address(i))), 5000, payload.left(bytes)});
    }
}

struct TickFigures {
    std::vector<double> handler_ms;  // on_packet_rate_tick itself
    std::vector<double> stall_ms;    // handler plus the layout, paint and deletes it causes
};

TickFigures window_ticks(GravelinWindow &window, int senders, int ticks, bool warm_up)
{
    clear_traffic(window);
    std::mt19937 random(12345);
    if (warm_up) {
        feed_one_second(window, senders, random);
        window.traffic_table().on_packet_rate_tick();  // the first tick has no rows to remove
        drain_events();
    }
    TickFigures figures;
    for (int t = 0; t < ticks; ++t) {
        feed_one_second(window, senders, random);
        const auto start = Clock::now();
        window.traffic_table().on_packet_rate_tick();
        figures.handler_ms.push_back(ms_since(start));
        drain_events();
        figures.stall_ms.push_back(ms_since(start));
        if (figures.stall_ms.back() > 20000 && t >= 1)
            break;  // enough to tell
    }
    if (window.traffic_table().model()->rowCount() != senders)
        std::fprintf(stderr, "warning: the table shows %d rows for %d senders\n", window.traffic_table().model()->rowCount(),
                     senders);
    return figures;
}

// ---------------------------------------------------------------- other ways to build the table

// The View "button" painted by a delegate and clicked through the view, so a
// tick creates no widgets.
class ViewButtonDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (index.column() != 3) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionButton button;
        button.rect = option.rect.adjusted(6, 2, -6, -2);
        button.text = QStringLiteral("View");
        button.state = QStyle::State_Enabled | QStyle::State_Raised;
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
    }
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        if (index.column() == 3 && event->type() == QEvent::MouseButtonRelease) {
            clicked_address = model->index(index.row(), 0).data().toString();
            return true;
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    QString clicked_address;
};

// A copy of the traffic table (same set-up, same style sheet, same ordering and
// formatting) built in one of four ways, to show where a tick's time goes.
class ReplicaTable {
public:
    enum class Mode {
        AsWindow,         // the window's way: remove all rows, append each row and set its button right away
        RowsThenButtons,  // the same widgets, but all rows appended before any button is set
        VisibleButtons,   // rows first, real buttons only on the rows in sight (more made on scrolling)
        InPlace,          // rows rewritten in place, View painted by a delegate, no widget per row
    };
    static const char *name(Mode mode)
    {
        switch (mode) {
        case Mode::AsWindow: return "replica, as the window";
        case Mode::RowsThenButtons: return "rows first, then one button per row";
        case Mode::VisibleButtons: return "rows first, buttons on rows in sight";
        case Mode::InPlace: return "rows in place, View painted by a delegate";
        }
        return "";
    }

    ReplicaTable(const QString &style_sheet, Mode mode) : mode_(mode)
    {
        host_.setStyleSheet(style_sheet);
        auto *layout = new QVBoxLayout(&host_);
        view_ = new QTableView(&host_);
        layout->addWidget(view_);
        model_ = new QStandardItemModel(0, 4, &host_);
        model_->setHorizontalHeaderLabels(
            {QStringLiteral("Address"), QStringLiteral("Total"), QStringLiteral("Rate"), QString()});
        view_->setModel(model_);
        if (mode_ == Mode::InPlace) {
            delegate_ = new ViewButtonDelegate(view_);
            view_->setItemDelegate(delegate_);
        }
        view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view_->verticalHeader()->setVisible(false);
        view_->verticalHeader()->setDefaultSectionSize(30);
        view_->horizontalHeader()->setStretchLastSection(false);
        view_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        host_.resize(900, 400);
        host_.show();
        if (mode_ == Mode::InPlace || mode_ == Mode::VisibleButtons)
            view_->setColumnWidth(3, 80);  // once; nothing in the column changes width
        if (mode_ == Mode::VisibleButtons)
            QObject::connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, &host_,
                             [this] { buttons_in_sight(); });
    }

    void tick()
    {
        const QList<SenderRow> rows = advance_rates(totals, last_total, rate);
        switch (mode_) {
        case Mode::AsWindow:
            model_->removeRows(0, model_->rowCount());
            for (int r = 0; r < rows.size(); ++r) {
                append_row(rows[r]);
                set_button(r, rows[r].address);
            }
            fit_button_column();
            break;
        case Mode::RowsThenButtons:
            model_->removeRows(0, model_->rowCount());
            for (const SenderRow &row : rows)
                append_row(row);
            for (int r = 0; r < rows.size(); ++r)
                set_button(r, rows[r].address);
            fit_button_column();
            break;
        case Mode::VisibleButtons:
            model_->removeRows(0, model_->rowCount());
            for (const SenderRow &row : rows)
                append_row(row);
            buttons_in_sight();
            break;
        case Mode::InPlace:
            if (model_->rowCount() < rows.size()) {
                const int first = model_->rowCount();
                model_->insertRows(first, int(rows.size()) - first);
                for (int r = first; r < rows.size(); ++r) {
                    for (int c = 0; c < 4; ++c)
                        model_->setItem(r, c, new QStandardItem);
                }
            }
            for (int r = 0; r < rows.size(); ++r) {
                set_text(r, 0, rows[r].address);
                set_text(r, 1, format_bytes(rows[r].total));
                set_text(r, 2, format_bytes(rows[r].rate) + QStringLiteral("/s"));
            }
            break;
        }
    }

    void clear()
    {
        totals.clear();
        last_total.clear();
        rate.clear();
        model_->removeRows(0, model_->rowCount());
        drain_events();
    }

    int row_count() const { return model_->rowCount(); }

    SenderTotals totals;
    QHash<QString, std::uint64_t> last_total;
    QHash<QString, std::uint64_t> rate;

private:
    void append_row(const SenderRow &row)
    {
        model_->appendRow({new QStandardItem(row.address), new QStandardItem(format_bytes(row.total)),
                           new QStandardItem(format_bytes(row.rate) + QStringLiteral("/s")),
                           new QStandardItem(QString())});
    }
    void set_button(int r, const QString &address)
    {
        auto *button = new QPushButton(QStringLiteral("View"));
        button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
        QObject::connect(button, &QPushButton::clicked, &host_, [this, address] { clicked_address_ = address; });
        view_->setIndexWidget(model_->index(r, 3), button);
    }
    // Gives each row in the viewport its button, once.
    void buttons_in_sight()
    {
        const int first = std::max(0, view_->rowAt(0));
        int last = view_->rowAt(view_->viewport()->height() - 1);
        if (last < 0)
            last = model_->rowCount() - 1;
        for (int r = first; r <= last; ++r) {
            if (!view_->indexWidget(model_->index(r, 3)))
                set_button(r, model_->item(r, 0)->text());
        }
    }
    void fit_button_column()
    {
        view_->resizeColumnToContents(3);
        view_->setColumnWidth(3, view_->columnWidth(3) + 12);
    }
    void set_text(int r, int c, const QString &text)
    {
        QStandardItem *item = model_->item(r, c);
        if (item->text() != text)
            item->setText(text);
    }

    Mode mode_;
    QWidget host_;
    QTableView *view_ = nullptr;
    QStandardItemModel *model_ = nullptr;
    ViewButtonDelegate *delegate_ = nullptr;
    QString clicked_address_;
};

TickFigures replica_ticks(ReplicaTable &table, int senders, int ticks, bool warm_up)
{
    table.clear();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> size(1, 1400);
    auto feed = [&] {
        for (int i = 0; i < senders; ++i)
            table.totals.add(QString::fromStdString(platform::format_ipv4(sender_address(i))),
                             std::uint64_t(size(random)));
    };
    if (warm_up) {
        feed();
        table.tick();
        drain_events();
    }
    TickFigures figures;
    for (int t = 0; t < ticks; ++t) {
        feed();
        const auto start = Clock::now();
        table.tick();
        figures.handler_ms.push_back(ms_since(start));
        drain_events();
        figures.stall_ms.push_back(ms_since(start));
        if (figures.stall_ms.back() > 20000 && t >= 1)
            break;
    }
    if (table.row_count() != senders)
        std::fprintf(stderr, "warning: the replica shows %d rows for %d senders\n", table.row_count(), senders);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    WindowBenchApplication app(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--batch N<=1000000] [--ticks N<=100] [--senders 100,1000,10000]\n"
                     "       [--parts delivery,window,ways]\n",
                     argv[0]);
        return 2;
    }

    GravelinWindow window;
    hold_off_monitors(window);
    window.packet_rate_timer()->stop();  // this program ticks by hand
    show_for_measuring(window);

    std::printf("bench_traffic: Qt %s, platform %s, %u CPUs, load %s\n", qVersion(),
                qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(),
                load_average().c_str());

    if (options.runs("delivery")) {
    std::printf("\nOne datagram of 1000 B, emitted on a worker thread through the carrier's received signal\n"
                "into on_data_received (queued), %ld per batch, 5 batches; median (max) per datagram\n",
                options.batch);
    std::printf("%-8s %18s %18s %18s\n", "senders", "GUI wall us", "GUI CPU us", "worker emit us");
    for (const int senders : {1, 1000}) {
        std::vector<double> emit_us, wall_us, cpu_us;
        for (int run = 0; run < 5; ++run) {
            const DeliveryFigures f = queued_batch(window, senders, options.batch);
            emit_us.push_back(f.emit_us);
            wall_us.push_back(f.gui_wall_us);
            cpu_us.push_back(f.gui_cpu_us);
        }
        std::printf("%-8d %9.2f (%6.2f) %9.2f (%6.2f) %9.2f (%6.2f)\n", senders, median(wall_us), maximum(wall_us),
                    median(cpu_us), maximum(cpu_us), median(emit_us), maximum(emit_us));
        std::fflush(stdout);
    }

    std::printf("\nThe same, the worker emitting as fast as it can while the GUI thread runs its loop\n"
                "(200000 datagrams, 1 sender, 3 runs)\n");
    std::printf("%-5s %14s %16s %12s %18s %10s\n", "run", "emitted/s", "counted/s", "GUI CPU us", "longest gap ms",
                "VmHWM MiB");
    for (int run = 0; run < 3; ++run) {
        const StreamFigures f = concurrent_stream(window, 1, 200000);
        std::printf("%-5d %14.0f %16.0f %12.2f %18.1f %10.1f\n", run + 1, f.emit_per_second, f.counted_per_second,
                    f.gui_cpu_us, f.longest_gap_ms, double(status_kib("VmHWM")) / 1024);
        std::fflush(stdout);
    }
    }

    if (options.runs("window")) {
    std::printf("\nOne tick (on_packet_rate_tick), window shown offscreen at 900x700, every sender heard in each\n"
                "second; handler alone, and handler plus the layout, painting and deletions it leaves behind\n");
    std::printf("%-8s %6s %22s %22s\n", "senders", "ticks", "handler ms med (max)", "stall ms med (max)");
    for (const int senders : options.senders) {
        // One row and button at a time is quadratic in the senders: past a few
        // thousand a tick takes minutes, so there the first tick (nothing to
        // remove) and the second are measured, without a warm-up.
        const bool slow = senders > 2000;
        const TickFigures f = window_ticks(window, senders, slow ? std::min(options.ticks, 2) : options.ticks, !slow);
        std::printf("%-8d %6zu %11.1f (%8.1f) %11.1f (%8.1f)\n", senders, f.handler_ms.size(), median(f.handler_ms),
                    maximum(f.handler_ms), median(f.stall_ms), maximum(f.stall_ms));
        std::fflush(stdout);
    }
    clear_traffic(window);
    }

    if (options.runs("ways")) {
        std::printf("\nThe same ticks on a copy of the table (same set-up and style sheet, not the window),\n"
                    "built four ways\n");
        std::printf("%-42s %-8s %6s %22s %22s\n", "way", "senders", "ticks", "handler ms med (max)",
                    "stall ms med (max)");
        for (const ReplicaTable::Mode mode : {ReplicaTable::Mode::AsWindow, ReplicaTable::Mode::RowsThenButtons,
                                              ReplicaTable::Mode::VisibleButtons, ReplicaTable::Mode::InPlace}) {
            ReplicaTable table(window.styleSheet(), mode);
            for (const int senders : options.senders) {
                // The copy of the window's way only shows that the copy behaves like
                // the window; past a few thousand senders it takes minutes a tick.
                if (mode == ReplicaTable::Mode::AsWindow && senders > 2000) {
                    std::printf("%-42s %-8d %6s   (skipped: see the window above)\n", ReplicaTable::name(mode),
                                senders, "-");
                    continue;
                }
                const TickFigures f = replica_ticks(table, senders, options.ticks, true);
                std::printf("%-42s %-8d %6zu %11.1f (%8.1f) %11.1f (%8.1f)\n", ReplicaTable::name(mode), senders,
                            f.handler_ms.size(), median(f.handler_ms), maximum(f.handler_ms), median(f.stall_ms),
                            maximum(f.stall_ms));
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nload after the run: %s; peak RSS %.1f MiB\n", load_average().c_str(), double(status_kib("VmHWM")) / 1024);

    shut_down(window);
    return 0;
}
