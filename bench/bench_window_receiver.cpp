// The real window as a receiver, driven offscreen: Start on the adapter that
// holds --address, Join --group, then count what arrives, as a user would see
// it. bench/run_receive_compare.sh runs it inside a network namespace beside
// other receivers and asks it for its totals through standard input:
//
//   report LABEL   once the count has been still for 500 ms: a line
//                  "report LABEL datagrams=... bytes=... ..." with the datagrams
//                  and bytes counted since the last report (the totals of the
//                  flows the traffic table's rows show, after a final tick),
//                  the longest event-loop stall and the peak memory since the
//                  last report; then both start over
//   quit           Stop, and end
//
// --size is the sender's datagram size: a report whose bytes are not its
// datagrams times that size says so on standard error. Everything else goes
// to standard error. Needs nothing but the address to be on an adapter of the
// namespace it runs in.

#include "app/gravelin_window.h"
#include "app/socket_controls.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"
#include "bench_support.h"
#include "workers/multicast_group_control.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace bench;

namespace {

struct Options {
    QString address;
    QString group = QStringLiteral("239.77.0.1");
    QString port = QStringLiteral("5000");
    long size = 1000;
};

bool parse(const QStringList &arguments, Options &options)
{
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &key = arguments[i], &value = arguments[i + 1];
        if (key == QLatin1String("--address"))
            options.address = value;
        else if (key == QLatin1String("--group"))
            options.group = value;
        else if (key == QLatin1String("--port"))
            options.port = value;
        else if (key == QLatin1String("--size"))
            options.size = value.toLong();
        else
            return false;
    }
    return arguments.size() % 2 == 1 && !options.address.isEmpty() && options.size > 0;
}

// Starts the peak-RSS mark (VmHWM) over from the current RSS.
void reset_peak_rss()
{
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
}

// The longest lateness of a 10 ms timer: how long the GUI thread went
// without getting back to its event loop.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            const double late = std::chrono::duration<double, std::milli>(now - last_).count() - 10;
            longest_ms = std::max(longest_ms, late);
            if (late > 100)
                ++over_100ms;
            last_ = now;
        });
        last_ = Clock::now();
        timer_.start(10);
    }
    void restart()
    {
        longest_ms = 0;
        over_100ms = 0;
    }
    double longest_ms = 0;
    int over_100ms = 0;

private:
    QTimer timer_;
    Clock::time_point last_;
};

// Closes any message box the window opens, reporting what it said.
void answer_boxes()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        std::fprintf(stderr, "bench_window_receiver: the window showed \"%s\": %s\n", qPrintable(box->windowTitle()),
                     qPrintable(box->text()));
        box->reject();
    });
    timer->start(20);
}

} // namespace

int main(int argc, char **argv)
{
    WindowBenchApplication app(argc, argv);
    Options options;
    if (!parse(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "usage: %s --address A [--group G] [--port P] [--size BYTES]\n", argv[0]);
        return 2;
    }
    answer_boxes();

    GravelinWindow window;
    window.show();
    // Start on the adapter whose first address is --address, once the adapter list is in.
    int adapter = -1;
    QElapsedTimer waited;
    waited.start();
    while (adapter < 0 && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        for (int i = 0; i < window.interfaces().size(); ++i) {
            if (window.interfaces()[i].ip_addresses.value(0) == options.address)
                adapter = i;
        }
    }
    if (adapter < 0) {
        std::fprintf(stderr, "bench_window_receiver: no adapter has %s as its first address\n",
                     qPrintable(options.address));
        return 1;
    }
    window.interface_cmb->setCurrentIndex(adapter);
    window.port_cmb->setEditText(options.port);
    window.start_stop_btn->click();
    if (window.start_stop_btn->text().remove(QLatin1Char('&')) != QLatin1String("Stop") || !window.socket_worker().is_open()) {
        std::fprintf(stderr, "bench_window_receiver: Start did not open the socket\n");
        return 1;
    }
    window.join_cmb->setEditText(options.group);
    window.join_btn->click();
    if (!window.socket_controls().is_joined(options.group)) {
        std::fprintf(stderr, "bench_window_receiver: Join %s failed\n", qPrintable(options.group));
        return 1;
    }

    StallProbe probe;
    reset_peak_rss();
    Counted reported;
    std::printf("ready port=%d\n", window.socket_worker().bound_port());
    std::fflush(stdout);

    // One command at a time; a report waits until the count is still.
    QString pending_label;
    std::uint64_t last_seen = 0;
    QElapsedTimer still;
    QElapsedTimer waiting;
    QTimer settle;
    QObject::connect(&settle, &QTimer::timeout, [&] {
        Counted now = counted(window);
        if (now.bytes != last_seen) {
            last_seen = now.bytes;
            still.restart();
            if (waiting.elapsed() < 60000)
                return;
        } else if (still.elapsed() < 500) {
            return;
        }
        // A final tick, so a flow first heard since the last one has its row.
        window.traffic_table().on_packet_rate_tick();
        now = counted(window);
        if (now.bytes != last_seen && waiting.elapsed() < 60000) {
            last_seen = now.bytes;
            still.restart();
            return;
        }
        settle.stop();
        const std::uint64_t datagrams = now.datagrams - reported.datagrams;
        const std::uint64_t bytes = now.bytes - reported.bytes;
        reported = now;
        if (bytes != datagrams * std::uint64_t(options.size))
            std::fprintf(stderr, "bench_window_receiver: %llu bytes in %llu datagrams, not %ld B each\n",
                         (unsigned long long)bytes, (unsigned long long)datagrams, options.size);
        // The traffic table's own view of the busiest flow, as the user sees it.
        QString table_total = QStringLiteral("-");
        if (window.traffic_table().model()->rowCount() > 0)
            table_total = window.traffic_table()
                              .model()
                              ->index(0, TrafficModel::Total)
                              .data()
                              .toString()
                              .replace(QLatin1Char(' '), QString());
        std::printf("report %s datagrams=%llu bytes=%llu flows=%zu table_total=%s longest_stall_ms=%.1f "
                    "stalls_over_100ms=%d vmhwm_kib=%ld vmrss_kib=%ld\n",
                    qPrintable(pending_label), (unsigned long long)datagrams, (unsigned long long)bytes, now.flows,
                    qPrintable(table_total), probe.longest_ms, probe.over_100ms, status_kib("VmHWM"),
                    status_kib("VmRSS"));
        std::fflush(stdout);
        probe.restart();
        reset_peak_rss();
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string line_buffer;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {  // the script went away: stop as on quit
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        line_buffer.append(chunk, std::size_t(got));
        for (std::size_t end; (end = line_buffer.find('\n')) != std::string::npos;) {
            const QString line = QString::fromStdString(line_buffer.substr(0, end)).trimmed();
            line_buffer.erase(0, end + 1);
            if (line.startsWith(QLatin1String("report"))) {
                pending_label = line.mid(6).trimmed();
                last_seen = counted(window).bytes;
                still.restart();
                waiting.restart();
                settle.start(50);
            } else if (line == QLatin1String("quit")) {
                QCoreApplication::quit();
            }
        }
    });

    QApplication::exec();
    window.start_stop_btn->click();  // Stop
    shut_down(window);
    return 0;
}
