// libFuzzer entry for the per-flow analysis. The input is read as a run of
// datagrams, each with its arrival time: bytes as they come, or gravelin-send,
// RTP and MPEG-TS datagrams built from numbers the input chooses (so the
// fuzzer reaches every kind's counting quickly), with arrival times that may
// be anything: steady steps, long silences, or any 64-bit value at all.
// After every datagram the figures must make sense whatever came before.

#include "engine/flow_analysis_text.h"
#include "engine/flow_analyzer.h"
#include "engine/gravelin_datagram.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint64_t take(int bytes)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
        return value;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_, at_ = 0;
};

void put_be(std::uint8_t *out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = std::uint8_t(value & 0xFF);
        value >>= 8;
    }
}

void add_ts_packets(Input &in, std::vector<std::uint8_t> &d, int packets)
{
    for (int p = 0; p < packets; ++p) {
        const std::size_t at = d.size();
        d.resize(at + 188, std::uint8_t(in.take(1)));
        d[at] = 0x47;
        const std::uint64_t pid_and_flags = in.take(2);
        d[at + 1] = std::uint8_t(pid_and_flags >> 8);
        d[at + 2] = std::uint8_t(pid_and_flags);
        d[at + 3] = std::uint8_t(in.take(1));
        d[at + 4] = std::uint8_t(in.take(1));  // adaptation field length, when there is one
        d[at + 5] = std::uint8_t(in.take(1));
    }
}

void check(const engine::FlowFigures &f)
{
    if (f.lost > f.expected)
        std::abort();
    if (f.expected - f.lost > f.analysed)  // received
        std::abort();
    if (f.out_of_order > f.analysed || f.duplicates > f.analysed)
        std::abort();
    if (f.continuity_errors > f.ts_packets)
        std::abort();
    if (!std::isfinite(f.jitter_ms) || f.jitter_ms < 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    engine::FlowAnalyzer analyzer;
    std::int64_t now = 0;
    std::vector<std::uint8_t> d;
    while (!in.empty()) {
        const auto op = std::uint8_t(in.take(1));
        // Arrival: a step of up to 65 ms, a silence of up to 18 hours, or any time.
        // The steps wrap past the largest time (unsigned arithmetic) instead
        // of overflowing: a clock that jumps back is one of the inputs.
        switch (op >> 6) {
        case 0: now = std::int64_t(std::uint64_t(now) + in.take(2) * 1000); break;
        case 1: now = std::int64_t(std::uint64_t(now) + in.take(2) * 1'000'000'000); break;
        case 2: now = std::int64_t(in.take(8)); break;
        default: break;  // same instant
        }
        d.clear();
        switch (op & 0x7) {
        case 0:
        case 1: {  // bytes as they come
            const std::size_t length = std::size_t(in.take(op & 1 ? 2 : 1)) % 9000;
            for (std::size_t i = 0; i < length; ++i)
                d.push_back(std::uint8_t(in.take(1)));
            break;
        }
        case 2:
        case 3: {  // gravelin-send, with or without a run id
            gravelin_datagram::Header h;
            h.sequence = in.take(op & 0x8 ? 8 : 2);
            h.send_time_ns = std::int64_t(in.take(op & 0x10 ? 8 : 4));
            h.run_id = (op & 1) ? in.take(1) : 0;
            d.resize(32 + std::size_t(in.take(1)));
            gravelin_datagram::write_header(d.data(), d.size(), h);
            break;
        }
        case 4:
        case 5: {  // RTP, carrying MPEG-TS or not
            d.resize(12);
            d[0] = 0x80;
            d[1] = std::uint8_t(in.take(1) & 0x7F);
            put_be(d.data() + 2, in.take(2), 2);
            put_be(d.data() + 4, in.take(4), 4);
            put_be(d.data() + 8, in.take(1), 4);
            if (op & 1)
                add_ts_packets(in, d, 1 + int(in.take(1) % 7));
            else
                d.resize(12 + 1 + std::size_t(in.take(1)), 0);
            break;
        }
        default:  // MPEG-TS over UDP
            add_ts_packets(in, d, 1 + int(in.take(1) % 7));
            break;
        }
        analyzer.add(d.data(), d.size(), now);
        check(analyzer.figures());
    }
    if (engine::figures_summary(analyzer.figures()).empty())
        std::abort();
    return 0;
}
