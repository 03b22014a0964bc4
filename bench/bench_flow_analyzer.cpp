// What the integrity analysis costs the receiving thread per datagram, for
// each payload kind, against the cost of only writing the numbers into the
// datagrams (the loop's own overhead). No network is used.
//
// Usage: bench_flow_analyzer [--datagrams N] [--only TEXT]
//   N per run (the best of five runs is shown); --only runs the payload kinds
//   whose name holds TEXT, so a profiler's count covers one kind:
//     valgrind --tool=callgrind --toggle-collect='engine::FlowAnalyzer::add*' \
//         bench_flow_analyzer --datagrams 20000 --only "RTP 1200"
//   gives the instructions of 5 x 0.99 x N analysed datagrams, whatever else
//   the machine is doing.

#include "engine/flow_analyzer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int POOL = 64;  // datagrams cycled through, as a receive buffer would be

void put_be(std::uint8_t *out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = std::uint8_t(value & 0xFF);
        value >>= 8;
    }
}

struct Case {
    const char *name;
    std::size_t size;
    std::function<void(std::uint8_t *)> fill;                   // once per pool buffer
    std::function<void(std::uint8_t *, std::uint64_t)> number;  // per datagram
};

// Drops one datagram in a hundred, as a lossy path would.
bool dropped(std::uint64_t i) { return i % 100 == 37; }

double run(const Case &c, std::uint64_t datagrams, bool analyse, engine::FlowFigures *figures)
{
    std::vector<std::vector<std::uint8_t>> pool(POOL, std::vector<std::uint8_t>(c.size));
    for (auto &b : pool)
        c.fill(b.data());
    engine::FlowAnalyzer analyzer;
    std::uint64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t now = 0;
    for (std::uint64_t i = 0; i < datagrams; ++i) {
        std::uint8_t *d = pool[i % POOL].data();
        c.number(d, i);
        now += 1000;
        if (analyse) {
            if (!dropped(i))
                analyzer.add(d, c.size, now);
        } else {
            sink += d[i % c.size];
        }
    }
    const auto end = std::chrono::steady_clock::now();
    if (figures)
        *figures = analyzer.figures();
    if (sink == 42)
        std::puts("");
    return std::chrono::duration<double, std::nano>(end - start).count() / double(datagrams);
}

void fill_ts(std::uint8_t *d, std::size_t length, std::size_t offset)
{
    for (std::size_t at = offset; at + 188 <= length; at += 188) {
        std::memset(d + at, 0xA5, 188);
        d[at] = 0x47;
        const std::uint16_t pid = (at - offset) / 188 == 3 ? 0x101 : 0x100;  // audio in the middle
        d[at + 1] = std::uint8_t(pid >> 8);
        d[at + 2] = std::uint8_t(pid);
        d[at + 3] = 0x10;
    }
}

void number_ts(std::uint8_t *d, std::size_t length, std::size_t offset, std::uint64_t i)
{
    // Six video packets and one audio packet per datagram.
    for (std::size_t k = 0, at = offset; at + 188 <= length; at += 188, ++k) {
        const std::uint64_t cc = k == 3 ? i : i * 6 + (k < 3 ? k : k - 1);
        d[at + 3] = std::uint8_t(0x10 | (cc & 0x0F));
        d[at + 100] = std::uint8_t(i);  // payloads differ
    }
}

void fill_rtp(std::uint8_t *d, std::uint8_t payload_type)
{
    d[0] = 0x80;
    d[1] = payload_type;
    put_be(d + 8, 0x12345678, 4);
}

void number_rtp(std::uint8_t *d, std::uint64_t i)
{
    put_be(d + 2, i & 0xFFFF, 2);
    put_be(d + 4, (i * 3600) & 0xFFFFFFFF, 4);
}

} // namespace

int main(int argc, char **argv)
{
    std::uint64_t datagrams = 2'000'000;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--datagrams") == 0)
            datagrams = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }

    std::mt19937 random(1);
    const std::vector<Case> cases = {
        {"gravelin-send 1000 B", 1000,
         [](std::uint8_t *d) { put_be(d, 0x47525653, 4); },
         [](std::uint8_t *d, std::uint64_t i) {
             put_be(d + 4, i, 8);
             put_be(d + 12, i * 1000, 8);
         }},
        {"RTP 1200 B", 1200, [](std::uint8_t *d) { fill_rtp(d, 96); }, number_rtp},
        {"RTP/MPEG-TS 7x188", 12 + 7 * 188,
         [](std::uint8_t *d) {
             fill_rtp(d, 33);
             fill_ts(d, 12 + 7 * 188, 12);
         },
         [](std::uint8_t *d, std::uint64_t i) {
             number_rtp(d, i);
             number_ts(d, 12 + 7 * 188, 12, i);
         }},
        {"MPEG-TS 7x188", 7 * 188, [](std::uint8_t *d) { fill_ts(d, 7 * 188, 0); },
         [](std::uint8_t *d, std::uint64_t i) { number_ts(d, 7 * 188, 0, i); }},
        {"unrecognised 1000 B", 1000,
         [&random](std::uint8_t *d) {
             for (int k = 0; k < 1000; ++k)
                 d[k] = std::uint8_t(random());
             d[0] = 0x80;  // looks like RTP version 2 until the SSRC disagrees
         },
         [](std::uint8_t *, std::uint64_t) {}},
    };

    std::printf("%-22s %12s %12s %12s %10s %10s %12s\n", "payload", "ns/datagram", "loop only", "analysis",
                "lost", "expected", "cc errors");
    for (const Case &c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
            continue;
        // The best of five runs: on a shared machine the slower runs measure
        // the neighbours, not the analysis.
        engine::FlowFigures figures;
        double baseline = 1e300, total = 1e300;
        for (int repeat = 0; repeat < 5; ++repeat) {
            baseline = std::min(baseline, run(c, datagrams, false, nullptr));
            total = std::min(total, run(c, datagrams, true, &figures));
        }
        std::printf("%-22s %12.1f %12.1f %12.1f %10llu %10llu %12llu\n", c.name, total, baseline, total - baseline,
                    static_cast<unsigned long long>(figures.lost), static_cast<unsigned long long>(figures.expected),
                    static_cast<unsigned long long>(figures.continuity_errors));
    }
    std::printf("(one datagram in 100 is not handed to the analysis, so lost = expected / 100)\n");
    std::printf("memory per flow: %zu bytes, plus %zu for an MPEG-TS PID table\n", sizeof(engine::FlowAnalyzer),
                engine::flow_analysis::ContinuityChecker::TABLE_BYTES);
    return 0;
}
