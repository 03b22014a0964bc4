#pragma once

// What the benchmarks of the real window share: the figures' arithmetic, the
// process's own counters, and the set-up of a window that runs offscreen with
// its settings kept out of the user's folder.

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The window's widgets that are driven here; the window's header only names them.
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>

class GravelinWindow;

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
// CPU time the calling thread has used, in milliseconds.
double thread_cpu_ms();
double median(std::vector<double> values);
double maximum(const std::vector<double> &values);

// The three load averages of /proc/loadavg, so a figure can be read against
// what else the machine was doing.
std::string load_average();
// A field of /proc/self/status in KiB (for example "VmHWM"); -1 when absent.
long status_kib(const char *field);

// Lets everything the last handler left behind happen: layout, painting and
// the deferred deletion of the widgets that went with removed rows.
void drain_events();

// What the window's traffic table counted: the totals of the flows its rows
// show, as of the latest snapshot it took (rows come and go at the ticks).
struct Counted {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::size_t flows = 0;
};
Counted counted(const GravelinWindow &window);

// The application of a window benchmark: offscreen unless QT_QPA_PLATFORM
// says otherwise, the Fusion style, and APPDATA pointed at a temporary folder
// for as long as it lives, because the window loads and saves its settings.
class WindowBenchApplication {
public:
    WindowBenchApplication(int &argc, char **argv);

private:
    // Set before the application exists: the platform is chosen when it is made.
    struct Environment {
        Environment();
        QTemporaryDir app_data;
    };
    Environment environment_;
    QApplication app_;
};

// Waits (at most 15 s) for the window's first adapter list and joins listing,
// then cuts both monitors off from the window: from here on only the
// benchmark hands it listings, and no adapter list stops the socket and
// clears the table in the middle of a measurement.
void hold_off_monitors(GravelinWindow &window);

// Shows the window offscreen at 900x700 and lets its first layout and painting
// happen, so they are not counted in the first figure.
void show_for_measuring(GravelinWindow &window);

// Stops the window's workers and waits for the pool, so the program ends
// with no worker thread still running.
void shut_down(GravelinWindow &window);

} // namespace bench
