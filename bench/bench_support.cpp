/*
 * Gives the benchmark programs their timing, statistics and /proc readings, and brings a real
 * window into a state where it can be measured. WindowBenchApplication has to exist before the
 * window does. The window then goes through hold_off_monitors and show_for_measuring, and through
 * shut_down at the end. These steps run the event loop by hand, so they belong on the GUI thread.
 */
#include "bench_support.h"

#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QStandardItemModel>
#include <QThreadPool>
#include <algorithm>
#include <ctime>
#include <fstream>

namespace bench {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Only the difference between two readings taken on the same thread means anything.
double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Sorts its own copy, so the caller's order survives. For 4, 1, 3, 2 the middle pair is 2 and 3,
// giving 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double maximum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long status_kib(const char *field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        // The colon keeps a longer field name from matching; stol skips the padding and stops at
        // the unit.
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void drain_events()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Outside a running event loop processEvents leaves deferred deletions queued, so they are
    // sent explicitly; the second pass handles what they post.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::uint64_t counted_bytes(const GravelinWindow &window)
{
    // Flow ids count up from 0, and every flow the model knows has datagrams.
    std::uint64_t sum = 0;
    for (std::uint64_t id = 0;; ++id) {
        const std::optional<FlowSnapshot> flow = window.traffic_table().model()->flow(id);
        if (!flow)
            return sum;
        sum += flow->bytes;
    }
}

WindowBenchApplication::Environment::Environment()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("APPDATA", app_data.path().toUtf8());
}

// Members are destroyed in reverse order, so the temporary folder outlives app_.
WindowBenchApplication::WindowBenchApplication(int &argc, char **argv) : app_(argc, argv)
{
    QApplication::setStyle(QStringLiteral("Fusion"));
}

void hold_off_monitors(GravelinWindow &window)
{
    QElapsedTimer waited;
    waited.start();
    while ((window.interfaces().isEmpty() || window.joins_panel().model()->rowCount() == 0) && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The null signal and slot act as wildcards, and this happens even if the wait timed out.
    QObject::disconnect(window.interface_monitor().signals_carrier(), nullptr, &window, nullptr);
    QObject::disconnect(window.joins_monitor().signals_carrier(), nullptr, &window.joins_panel(), nullptr);
}

void show_for_measuring(GravelinWindow &window)
{
    window.resize(900, 700);
    window.show();
    drain_events();
}

void shut_down(GravelinWindow &window)
{
    window.shutdown_workers();
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace bench
