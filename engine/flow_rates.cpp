#include "engine/flow_rates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>

namespace engine {

namespace {

constexpr double STEP = 1.01;

// Keeps the rank while `rate` stays inside its step widened by `noise`, so a
// count that wavers by a datagram does not move a flow up and down. The
// step's edges are kept with it: no logarithm or power while a rate holds.
void next_rank(FlowRates::Rank &rank, double rate, double noise)
{
    if (!(rate > 0)) {
        rank = FlowRates::Rank{};
        return;
    }
    if (rank.step != FlowRates::SILENT && rate >= rank.low - noise && rate < rank.high + noise)
        return;
    rank.step = rate_step(rate);
    rank.low = std::pow(STEP, double(rank.step));
    rank.high = rank.low * STEP;
}

} // namespace

std::int32_t rate_step(double rate)
{
    if (!(rate > 0))
        return FlowRates::SILENT;
    const double step = std::floor(std::log(rate) / std::log(STEP));
    return std::int32_t(std::clamp(step, -1.0e9, 1.0e9));
}

std::string bit_rate_text(double bits_per_second)
{
    if (!(bits_per_second >= 0.5))  // also NaN
        return "0 bit/s";
    if (bits_per_second < 999.5)
        return std::to_string(std::llround(bits_per_second)) + " bit/s";
    static constexpr std::array<const char *, 4> units{"kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
    double value = bits_per_second / 1000.0;
    std::size_t unit = 0;
    int decimals = 0;
    for (;;) {
        decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
        // The unit is chosen on the rounded value: 999.7 kbit/s reads 1.00 Mbit/s.
        if (decimals == 0 && value >= 999.5 && unit + 1 < units.size()) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        break;
    }
    // to_chars, not printf: the locale's decimal comma must not creep in.
    std::array<char, 64> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
    return std::string(text.data(), written.ptr) + " " + units[unit];
}

void CountsClock::counted(std::int64_t taken_ns)
{
    counted_ = true;
    latest_ns_ = std::max(latest_ns_, taken_ns);
}

double CountsClock::end_interval(std::int64_t now_ns)
{
    // The counts are known to hold at the latest stamp, and, since a change
    // is handed over within the bound, also until the bound before now.
    std::int64_t to = now_ns - HAND_OVER_BOUND_NS;
    if (counted_)
        to = std::max(to, latest_ns_ > 0 ? latest_ns_ : now_ns);
    const bool counted = counted_;
    counted_ = false;
    latest_ns_ = 0;
    if (!from_ns_) {
        from_ns_ = to;
        // Counts from before the first tick of a run: taken as one tick's.
        return counted ? double(nominal_ns_) / 1e9 : 0;
    }
    const std::int64_t span = to - *from_ns_;
    from_ns_ = std::max(*from_ns_, to);
    if (!counted)
        return 0;
    // Stamps out of step with the ticks (a snapshot that waited longer than
    // the bound): the counts are taken as one tick's.
    return double(span > 0 ? span : nominal_ns_) / 1e9;
}

void CountsClock::reset()
{
    from_ns_.reset();
    latest_ns_ = 0;
    counted_ = false;
}

void FlowRates::end_interval(std::uint64_t bytes, std::uint64_t datagrams, double seconds)
{
    const std::uint64_t new_bytes = bytes - std::min(bytes, bytes_before_);
    const std::uint64_t new_datagrams = datagrams - std::min(datagrams, datagrams_before_);
    bytes_before_ = bytes;
    datagrams_before_ = datagrams;
    if (!(seconds > 0) || new_datagrams == 0) {
        bytes_per_second_ = datagrams_per_second_ = 0;
        bytes_rank_ = datagrams_rank_ = Rank{};
        return;
    }
    bytes_per_second_ = double(new_bytes) / seconds;
    datagrams_per_second_ = double(new_datagrams) / seconds;
    // One datagram more or less in the interval is the count's own noise.
    const double datagram_noise = 2.0 / seconds;
    const double mean_size = double(new_bytes) / double(new_datagrams);
    next_rank(bytes_rank_, bytes_per_second_, datagram_noise * mean_size);
    next_rank(datagrams_rank_, datagrams_per_second_, datagram_noise);
}

void FlowRates::reset(std::uint64_t bytes, std::uint64_t datagrams)
{
    *this = FlowRates{};
    bytes_before_ = bytes;
    datagrams_before_ = datagrams;
}

} // namespace engine
