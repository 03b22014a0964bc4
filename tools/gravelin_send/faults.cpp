#include "faults.h"

namespace gravelin_send {

namespace {

// SplitMix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// 53 bits of the hash as a fraction in [0, 1).
double unit_fraction(uint64_t seed, uint64_t sequence)
{
    return static_cast<double>(mix(mix(seed) ^ sequence) >> 11) * 0x1.0p-53;
}

bool periodic_hit(const FaultRate &rate, uint64_t sequence)
{
    // The Nth, 2Nth, ... datagram of the run: numbers N-1, 2N-1, ...
    return rate.every != 0 && (sequence + 1) % rate.every == 0;
}

} // namespace

FaultPlan::FaultPlan(const FaultOptions &options, uint64_t seed, std::optional<uint64_t> last_sequence)
    : options_(options), last_(last_sequence), seed_(seed)
{
}

Fault FaultPlan::decide(uint64_t sequence) const
{
    if (sequence == 0 || (last_ && sequence >= *last_))
        return Fault::none;
    const double draw = unit_fraction(seed_, sequence);
    // The random shares lie side by side in [0, 1), so one draw picks at most
    // one kind; a periodic hit wins in the order skip, repeat, swap.
    const double skip_end = options_.skip.share;
    const double repeat_end = skip_end + options_.repeat.share;
    const double swap_end = repeat_end + options_.swap.share;
    if (periodic_hit(options_.skip, sequence) || draw < skip_end)
        return Fault::skip;
    if (periodic_hit(options_.repeat, sequence) || (draw >= skip_end && draw < repeat_end))
        return Fault::repeat;
    if (periodic_hit(options_.swap, sequence) || (draw >= repeat_end && draw < swap_end))
        return Fault::swap;
    return Fault::none;
}

} // namespace gravelin_send
