// What one rebuild of the joins tree costs the GUI thread: on_joins_updated
// with a listing of 1,000 memberships on 10 interfaces, unchanged and with
// changes, and what the fades it starts cost while they run. Runs the real
// window offscreen; no network is used.
//
// Usage: bench_joins_rebuild [--interfaces N] [--groups-per-interface N] [--repeats N]

#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "bench_support.h"

#include <QEventLoop>
#include <QStandardItemModel>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

struct Options {
    int interfaces = 10;
    int groups = 100;  // per interface
    int repeats = 9;
};

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::stoi(argv[i + 1]);
        if (key == "--interfaces")
            options.interfaces = value;
        else if (key == "--groups-per-interface")
            options.groups = value;
        else if (key == "--repeats")
            options.repeats = value;
        else
            return false;
    }
    return argc % 2 == 1 && options.interfaces > 0 && options.interfaces <= 1000 && options.groups > 0 &&
           options.groups <= 10000 && options.repeats > 0 && options.repeats <= 100;
}

// A listing in the shape the joins monitor hands over. `references` gives the
// references count of row g on interface i.
QByteArray listing(const Options &options, const std::function<int(int, int)> &references)
{
    QByteArray out;
    for (int i = 0; i < options.interfaces; ++i) {
        out += "\nInterface " + QByteArray::number(i + 20) + ": bench" + QByteArray::number(i) + "\n\n";
        out += "Scope       References  Last  Address\n";
        out += "----------  ----------  ----  ---------------------------------\n";
        for (int g = 0; g < options.groups; ++g) {
            char row[96];
            std::snprintf(row, sizeof row, "%-10s  %10d  %-4s  239.%d.%d.%d\n", "0", references(i, g),
                          g % 3 ? "No" : "Yes", 100 + i % 100, g / 250, g % 250 + 1);
            out += row;
        }
    }
    return out;
}

struct Figures {
    std::vector<double> handler_ms;  // on_joins_updated itself
    std::vector<double> stall_ms;    // plus the layout and painting it leaves behind
};

void print(const char *label, const Figures &f)
{
    std::printf("%-46s %5zu %11.1f (%7.1f) %11.1f (%7.1f)\n", label, f.handler_ms.size(), median(f.handler_ms),
                maximum(f.handler_ms), median(f.stall_ms), maximum(f.stall_ms));
    std::fflush(stdout);
}

void rebuild(GravelinWindow &window, const QByteArray &joins, Figures &figures)
{
    const auto start = Clock::now();
    window.joins_panel().on_joins_updated(joins);
    figures.handler_ms.push_back(ms_since(start));
    drain_events();
    figures.stall_ms.push_back(ms_since(start));
}

int expanded_nodes(const GravelinWindow &window)
{
    int open = 0;
    for (int i = 0; i < window.joins_panel().model()->rowCount(); ++i)
        open += window.current_joins_tree->isExpanded(window.joins_panel().model()->index(i, 0)) ? 1 : 0;
    return open;
}

// Runs the event loop while the fades of the last rebuild play out: the
// longest lateness of a 10 ms timer and the GUI thread's CPU over that time.
struct FadeFigures {
    double longest_gap_ms = 0;
    double cpu_share = 0;  // of one core
    std::size_t animations_at_start = 0;
};

FadeFigures play_fades(GravelinWindow &window, int milliseconds)
{
    FadeFigures figures;
    figures.animations_at_start = window.joins_panel().running_fades();
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    auto last = Clock::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        figures.longest_gap_ms =
            std::max(figures.longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count() - 10);
        last = now;
    });
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    probe.start(10);
    last = Clock::now();
    loop.exec();
    figures.cpu_share = (thread_cpu_ms() - cpu_start) / ms_since(start);
    return figures;
}

void run_all(GravelinWindow &window, const Options &options, const QByteArray &base, const QByteArray &tenth,
             const QByteArray &all)
{
    const int rows = options.interfaces * options.groups;
    std::printf("%-46s %5s %21s %21s\n", "rebuild", "runs", "handler ms med (max)", "stall ms med (max)");

    Figures first;
    for (int r = 0; r < options.repeats; ++r) {
        window.joins_panel().clear();
        drain_events();
        rebuild(window, base, first);
    }
    print("first render (fit columns, all collapsed)", first);

    Figures unchanged;
    for (int r = 0; r < options.repeats; ++r)
        rebuild(window, base, unchanged);
    print("unchanged, nodes collapsed", unchanged);

    Figures some;
    for (int r = 0; r < options.repeats; ++r)
        rebuild(window, r % 2 ? base : tenth, some);
    print("10 % of rows changed (400 fades), nodes open", some);
    const int open_after_changes = expanded_nodes(window);

    Figures unchanged_open;
    for (int r = 0; r < options.repeats; ++r)
        rebuild(window, base, unchanged_open);
    print("unchanged, nodes open", unchanged_open);

    Figures every;
    for (int r = 0; r < options.repeats; ++r)
        rebuild(window, r % 2 ? base : all, every);
    print("every row changed (4 fades a row), nodes open", every);

    std::printf("\n(nodes open after the changes: %d of %d; rows shown: %d)\n", open_after_changes,
                window.joins_panel().model()->rowCount(), rows);

    std::printf("\nWhile the fades of one rebuild play out (2.2 s of event loop after the rebuild)\n");
    std::printf("%-46s %10s %18s %14s\n", "rebuild", "fades", "longest gap ms", "GUI CPU share");
    for (const auto &[label, changed] : {std::pair<const char *, const QByteArray *>{"10 % of rows changed", &tenth},
                                         std::pair<const char *, const QByteArray *>{"every row changed", &all}}) {
        window.joins_panel().on_joins_updated(base);
        drain_events();
        window.joins_panel().on_joins_updated(*changed);
        const FadeFigures f = play_fades(window, 2200);
        std::printf("%-46s %10zu %18.1f %13.0f%%\n", label, f.animations_at_start, f.longest_gap_ms,
                    100 * f.cpu_share);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    WindowBenchApplication app(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--interfaces N<=1000] [--groups-per-interface N<=10000] [--repeats N<=100]\n",
                     argv[0]);
        return 2;
    }

    GravelinWindow window;
    hold_off_monitors(window);
    show_for_measuring(window);

    const int rows = options.interfaces * options.groups;
    // The base listing; one with every tenth row's count one higher (so going
    // back and forth flashes 10 % of the rows green, then red); one with every
    // row's count one higher.
    const QByteArray base = listing(options, [](int, int g) { return 1 + g % 3; });
    const QByteArray tenth = listing(options, [](int, int g) { return 1 + g % 3 + (g % 10 == 0 ? 1 : 0); });
    const QByteArray all = listing(options, [](int, int g) { return 2 + g % 3; });

    std::printf("bench_joins_rebuild: Qt %s, platform %s, %u CPUs, load %s\n", qVersion(),
                qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(),
                load_average().c_str());
    std::printf("listing: %d memberships on %d interfaces, %lld bytes; window shown offscreen at 900x700\n", rows,
                options.interfaces, static_cast<long long>(base.size()));
    for (const bool uniform : {false, true}) {
        // The second pass shows a one-line change to the window: with uniform
        // row heights a cell's data change no longer asks the delegate for the
        // size of its whole row, which each fade step does as built.
        window.current_joins_tree->setUniformRowHeights(uniform);
        std::printf(uniform ? "\n== experiment, not the window as built: current_joins_tree->setUniformRowHeights(true)\n"
                            : "\n== the window as built\n");
        run_all(window, options, base, tenth, all);
    }
    std::printf("\nload after the run: %s\n", load_average().c_str());

    shut_down(window);
    return 0;
}
