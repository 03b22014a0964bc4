// What the flow timelines cost the GUI thread: 100 flows at 1000 datagrams a
// second each, handed over 25 times a second as the receive loop does (every
// flow changed in every hand-over), the one-second tick, and the timeline of
// the selected flow drawn once a second. The same run without the timelines
// gives the table's own cost beside it. The real window, offscreen; no
// network: the snapshots are built here, 60 seconds of them as fast as the
// GUI thread takes them.
//
// Usage: bench_timeline [--flows N] [--seconds N]

#include "app/gravelin_window.h"
#include "app/timeline_view.h"
#include "app/traffic_table.h"
#include "engine/traffic_snapshot.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int HAND_OVERS_PER_SECOND = 25;
constexpr std::uint64_t DATAGRAMS_PER_SECOND = 1000;

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Cost {
    double apply_ms = 0, tick_ms = 0, draw_ms = 0;
    std::size_t memory = 0;  // the timelines' bytes at the end
};

Cost run(GravelinWindow &window, int flow_count, int seconds, bool timelines)
{
    TrafficTable &table = window.traffic_table();
    TimelinePanel &panel = window.timeline_panel();
    const std::uint64_t generation = 1000 + std::uint64_t(timelines);
    table.on_socket_opened(generation);
    panel.on_socket_opened(generation);
    std::vector<FlowSnapshot> flows(static_cast<std::size_t>(flow_count));
    for (int i = 0; i < flow_count; ++i) {
        FlowSnapshot &flow = flows[std::size_t(i)];
        flow.id = std::uint64_t(i);
        flow.serial = std::uint64_t(i) + 1;
        flow.sender_address = QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1);
        flow.sender_port = 5000;
        flow.destination = QStringLiteral("239.1.1.1");
        flow.figures.kind = engine::PayloadKind::Gravelin;
        flow.figures.has_sequence = true;
    }
    // The simulated run ends now; its hand-overs are stamped in the past.
    const std::int64_t start_ms = steady_ms() - std::int64_t(seconds) * 1000;
    const std::uint64_t per_hand_over = DATAGRAMS_PER_SECOND / HAND_OVERS_PER_SECOND;
    Cost cost;
    QElapsedTimer clock;
    for (int s = 0; s < seconds; ++s) {
        clock.start();
        for (int h = 0; h < HAND_OVERS_PER_SECOND; ++h) {
            const std::int64_t at_ms = start_ms + s * 1000 + (h + 1) * (1000 / HAND_OVERS_PER_SECOND);
            TrafficSnapshot snapshot;
            snapshot.socket_generation = generation;
            snapshot.taken_ns = at_ms * 1'000'000;
            for (FlowSnapshot &flow : flows) {
                flow.datagrams += per_hand_over;
                flow.bytes += per_hand_over * 1316;
                flow.figures.expected += per_hand_over + (s % 10 == 3 ? 1 : 0);
                flow.figures.lost += s % 10 == 3 ? 1 : 0;
                flow.last_heard_ms = at_ms;
            }
            snapshot.flows = flows;
            table.on_traffic(snapshot);
            if (timelines)
                panel.on_traffic(snapshot);
        }
        cost.apply_ms += double(clock.nsecsElapsed()) / 1e6;
        clock.start();
        table.on_packet_rate_tick();
        if (timelines)
            panel.on_tick();
        cost.tick_ms += double(clock.nsecsElapsed()) / 1e6;
        clock.start();
        if (timelines)
            panel.view()->repaint();
        QCoreApplication::processEvents();
        cost.draw_ms += double(clock.nsecsElapsed()) / 1e6;
    }
    cost.memory = panel.timelines().memory_bytes();
    table.clear();
    panel.clear();
    cost.apply_ms /= seconds;
    cost.tick_ms /= seconds;
    cost.draw_ms /= seconds;
    return cost;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int flows = 100, seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--flows"))
            flows = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
    }
    QApplication app(argc, argv);
    GravelinWindow window;
    window.resize(1100, 800);
    window.show();
    QCoreApplication::processEvents();
    window.packet_rate_timer()->stop();  // the ticks are this program's

    const Cost without = run(window, flows, seconds, false);
    const Cost with = run(window, flows, seconds, true);
    const auto line = [](const char *what, const Cost &c) {
        const double total = c.apply_ms + c.tick_ms + c.draw_ms;
        std::printf("%-22s hand-overs %7.2f ms  tick %6.2f ms  draw %6.2f ms  total %7.2f ms per second (%.2f %% of a core)\n",
                    what, c.apply_ms, c.tick_ms, c.draw_ms, total, total / 10.0);
    };
    std::printf("%d flows x %llu datagrams/s, %d hand-overs/s, %d simulated seconds\n", flows,
                static_cast<unsigned long long>(DATAGRAMS_PER_SECOND), HAND_OVERS_PER_SECOND, seconds);
    line("table only", without);
    line("table and timelines", with);
    std::printf("timelines' memory: %zu bytes for %d flows after %d s\n", with.memory, flows, seconds);
    return 0;
}
