// What the traffic table costs the GUI thread: taking a snapshot of changed
// flows from the receiving side (queued through the socket worker's carrier,
// as the receive loop hands it over), and the once-a-second tick that
// publishes the figures, with 100 to 10,000 flows. Runs the real window
// offscreen; no network is used: the snapshots are built here.
//
// Usage: bench_traffic [--ticks N] [--flows 100,1000,10000] [--parts apply,tick]

#include "app/gravelin_window.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"
#include "bench_support.h"
#include "engine/traffic_snapshot.h"
#include "platform/ipv4_text.h"
#include "workers/multicast_group_control.h"

#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <algorithm>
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
    int ticks = 7;
    std::vector<int> flows{100, 1000, 10000};
    // Which parts run: apply (snapshots taken from the carrier), tick (the window's tick).
    std::vector<std::string> parts{"apply", "tick"};
    bool runs(const std::string &part) const { return std::find(parts.begin(), parts.end(), part) != parts.end(); }
};

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (key == "--ticks")
            options.ticks = std::stoi(value);
        else if (key == "--flows") {
            options.flows.clear();
            std::istringstream list(value);
            for (std::string n; std::getline(list, n, ',');)
                options.flows.push_back(std::stoi(n));
        } else if (key == "--parts") {
            options.parts.clear();
            std::istringstream list(value);
            for (std::string part; std::getline(list, part, ',');) {
                if (part != "apply" && part != "tick")
                    return false;
                options.parts.push_back(part);
            }
        } else
            return false;
    }
    return options.ticks > 0 && options.ticks <= 100 && !options.flows.empty() &&
           std::all_of(options.flows.begin(), options.flows.end(), [](int n) {
               return n > 0 && std::size_t(n) <= engine::FlowTable::MAX_FLOWS;
           });
}

// The flows are spread over this many joined groups.
constexpr int GROUPS = 4;
// The socket generation the benchmark's snapshots carry.
constexpr std::uint64_t GENERATION = 1;

QString group_text(int g) { return QStringLiteral("239.1.1.%1").arg(g + 1); }

// Empties the table and makes it take snapshots of GENERATION for the GROUPS groups.
void reset_traffic(GravelinWindow &window)
{
    window.traffic_table().clear();
    window.traffic_table().on_socket_opened(GENERATION);
    QStringList groups;
    for (int g = 0; g < GROUPS; ++g)
        groups.append(group_text(g));
    window.traffic_table().set_joined_groups(groups);
    drain_events();
}

// The running totals of `count` flows, as the receiving side keeps them. Every
// other flow is a stream with sequence numbers and jitter, so every column of
// the table is in use.
class Flows {
public:
    explicit Flows(int count) : random_(12345)
    {
        flows_.resize(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            FlowSnapshot &flow = flows_[std::size_t(i)];
            flow.id = std::uint64_t(i);
            // 10.x.y.z, distinct for every i below 2^24, as the receive loop formats it.
            flow.sender_address = QString::fromStdString(platform::format_ipv4(0x0A000000u + std::uint32_t(i) + 1));
            flow.destination = group_text(i % GROUPS);
            if (i % 2) {
                flow.figures.kind = engine::PayloadKind::Gravelin;
                flow.figures.has_sequence = true;
                flow.figures.has_jitter = true;
            }
        }
    }

    // Gives every flow a second of traffic of a random size, so the order
    // changes from tick to tick as it does with live traffic, and returns the
    // snapshot that says so.
    TrafficSnapshot one_second()
    {
        std::uniform_int_distribution<int> datagrams(1, 50);
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        for (FlowSnapshot &flow : flows_) {
            const int n = datagrams(random_);
            flow.datagrams += std::uint64_t(n);
            flow.bytes += std::uint64_t(n) * 1000;
            flow.last_heard_ms = now_ms;
            if (flow.figures.has_sequence) {
                flow.figures.expected += std::uint64_t(n) + 1;
                flow.figures.lost += 1;
                flow.figures.analysed += std::uint64_t(n);
                flow.figures.jitter_ms = double(n) / 10;
            }
        }
        return {GENERATION, flows_, 0, {}};
    }

    std::uint64_t datagrams() const
    {
        std::uint64_t sum = 0;
        for (const FlowSnapshot &flow : flows_)
            sum += flow.datagrams;
        return sum;
    }

private:
    std::vector<FlowSnapshot> flows_;
    std::mt19937 random_;
};

// ---------------------------------------------------------------- taking snapshots

// The receiving side hands over at most one snapshot every 40 ms, 25 a second.
constexpr int SNAPSHOTS_PER_SECOND = 1000 / MulticastGroupControl::SNAPSHOT_INTERVAL_MS;

struct ApplyFigures {
    double gui_wall_ms = 0;  // GUI thread, per snapshot: taking it from the queue and applying it
    double gui_cpu_ms = 0;
    double emit_ms = 0;      // worker thread, per snapshot: copying it into the queued call
};

// A second's worth of snapshots, every flow changed in each, emitted on a
// worker thread through the carrier's traffic signal while the GUI thread is
// busy; then the GUI thread takes them from its queue.
ApplyFigures queued_second(GravelinWindow &window, int flow_count)
{
    reset_traffic(window);
    Flows flows(flow_count);
    std::vector<TrafficSnapshot> snapshots;
    for (int s = 0; s < SNAPSHOTS_PER_SECOND; ++s)
        snapshots.push_back(flows.one_second());
    const std::uint64_t expected = flows.datagrams();
    const auto last_id = std::uint64_t(flow_count - 1);

    MulticastGroupSignals *carrier = window.socket_worker().signals_carrier();
    double emit_cpu = 0;
    std::thread worker([&] {
        const double start = thread_cpu_ms();
        for (const TrafficSnapshot &snapshot : snapshots)
            emit carrier->traffic(snapshot);
        emit_cpu = thread_cpu_ms() - start;
    });
    worker.join();

    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    const auto taken = [&] {
        const std::optional<FlowSnapshot> last = window.traffic_table().model()->flow(last_id);
        return last && last->datagrams == snapshots.back().flows.back().datagrams;
    };
    while (!taken() && ms_since(start) < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double wall = ms_since(start);
    const double cpu = thread_cpu_ms() - cpu_start;

    window.traffic_table().on_packet_rate_tick();
    const Counted shown = counted(window);
    if (shown.datagrams != expected || shown.flows != std::size_t(flow_count))
        std::fprintf(stderr, "warning: the table counted %llu datagrams in %zu flows, expected %llu in %d\n",
                     (unsigned long long)shown.datagrams, shown.flows, (unsigned long long)expected, flow_count);
    return {wall / SNAPSHOTS_PER_SECOND, cpu / SNAPSHOTS_PER_SECOND, emit_cpu / SNAPSHOTS_PER_SECOND};
}

// ---------------------------------------------------------------- one tick

struct TickFigures {
    std::vector<double> handler_ms;  // on_packet_rate_tick itself
    std::vector<double> stall_ms;    // handler plus the layout, paint and deletes it causes
};

TickFigures window_ticks(GravelinWindow &window, int flow_count, int ticks)
{
    reset_traffic(window);
    Flows flows(flow_count);
    // The first tick makes every row; the ones measured update them.
    window.traffic_table().on_traffic(flows.one_second());
    window.traffic_table().on_packet_rate_tick();
    drain_events();
    TickFigures figures;
    for (int t = 0; t < ticks; ++t) {
        window.traffic_table().on_traffic(flows.one_second());
        const auto start = Clock::now();
        window.traffic_table().on_packet_rate_tick();
        figures.handler_ms.push_back(ms_since(start));
        drain_events();
        figures.stall_ms.push_back(ms_since(start));
    }
    const Counted shown = counted(window);
    if (shown.flows != std::size_t(flow_count) || shown.datagrams != flows.datagrams())
        std::fprintf(stderr, "warning: the table shows %zu flows with %llu datagrams, expected %d with %llu\n",
                     shown.flows, (unsigned long long)shown.datagrams, flow_count,
                     (unsigned long long)flows.datagrams());
    return figures;
}

// The first tick alone: every row is new.
double first_tick_ms(GravelinWindow &window, int flow_count)
{
    reset_traffic(window);
    Flows flows(flow_count);
    window.traffic_table().on_traffic(flows.one_second());
    const auto start = Clock::now();
    window.traffic_table().on_packet_rate_tick();
    drain_events();
    return ms_since(start);
}

} // namespace

int main(int argc, char **argv)
{
    WindowBenchApplication app(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--ticks N<=100] [--flows 100,1000,10000] [--parts apply,tick]\n", argv[0]);
        return 2;
    }

    GravelinWindow window;
    hold_off_monitors(window);
    window.packet_rate_timer()->stop();  // this program ticks by hand
    show_for_measuring(window);

    std::printf("bench_traffic: Qt %s, platform %s, %u CPUs, load %s\n", qVersion(),
                qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(),
                load_average().c_str());

    if (options.runs("apply")) {
        std::printf("\nSnapshots of changed flows, every flow changed in each, emitted on a worker thread through\n"
                    "the carrier's traffic signal (queued), %d (one second's worth) per run, 5 runs;\n"
                    "median (max) per snapshot\n",
                    SNAPSHOTS_PER_SECOND);
        std::printf("%-8s %20s %20s %20s\n", "flows", "GUI wall ms", "GUI CPU ms", "worker emit ms");
        for (const int flows : options.flows) {
            std::vector<double> wall, cpu, emitted;
            for (int run = 0; run < 5; ++run) {
                const ApplyFigures f = queued_second(window, flows);
                wall.push_back(f.gui_wall_ms);
                cpu.push_back(f.gui_cpu_ms);
                emitted.push_back(f.emit_ms);
            }
            std::printf("%-8d %9.3f (%8.3f) %9.3f (%8.3f) %9.3f (%8.3f)\n", flows, median(wall), maximum(wall),
                        median(cpu), maximum(cpu), median(emitted), maximum(emitted));
            std::fflush(stdout);
        }
    }

    if (options.runs("tick")) {
        std::printf("\nOne tick (on_packet_rate_tick), window shown offscreen at 900x700, every flow changed in\n"
                    "each second (%d groups joined, half the flows with sequence and jitter figures); handler\n"
                    "alone, and handler plus the layout, painting and deletions it leaves behind. The first\n"
                    "tick (every row new) is measured apart.\n",
                    GROUPS);
        std::printf("%-8s %6s %22s %22s %16s\n", "flows", "ticks", "handler ms med (max)", "stall ms med (max)",
                    "first tick ms");
        for (const int flows : options.flows) {
            const double first = first_tick_ms(window, flows);
            const TickFigures f = window_ticks(window, flows, options.ticks);
            std::printf("%-8d %6zu %11.2f (%8.2f) %11.2f (%8.2f) %16.2f\n", flows, f.handler_ms.size(),
                        median(f.handler_ms), maximum(f.handler_ms), median(f.stall_ms), maximum(f.stall_ms), first);
            std::fflush(stdout);
        }
    }
    window.traffic_table().clear();
    std::printf("\nload after the run: %s; peak RSS %.1f MiB\n", load_average().c_str(), double(status_kib("VmHWM")) / 1024);

    shut_down(window);
    return 0;
}
