#pragma once

// Faults made on purpose: sequence numbers left out, sent twice, or sent in
// swapped order, so a receiver's loss, duplicate and reordering figures can
// be checked against exact counts without a lossy network.

#include <cstdint>
#include <optional>

namespace gravelin_send {

// How often one kind of fault happens: a share of the sequence numbers chosen
// at random, exactly every Nth one, or never.
struct FaultRate {
    double share = 0;   // 0 to 1
    uint64_t every = 0; // 0: no periodic fault

    bool active() const { return share > 0 || every > 0; }
    bool operator==(const FaultRate &) const = default;
};

struct FaultOptions {
    FaultRate skip;   // consume the number, send nothing
    FaultRate repeat; // send the number a second time right after the first
    FaultRate swap;   // send the number after the next one

    bool any() const { return skip.active() || repeat.active() || swap.active(); }
    bool operator==(const FaultOptions &) const = default;
};

enum class Fault { none, skip, repeat, swap };

// Decides the fault of each sequence number. The decision is a function of the
// options, the seed and the number alone (a SplitMix64 hash of seed and number,
// no library distribution, whose results differ between implementations), so
// a run can be repeated exactly, on any platform.
class FaultPlan {
public:
    // last_sequence: the run's last number when known (a run bounded by
    // count); it is always sent as it is, so a receiver sees every gap.
    FaultPlan(const FaultOptions &options, uint64_t seed, std::optional<uint64_t> last_sequence);

    // The number that follows a swapped one travels with it and is not asked
    // about. Number 0 and the last number are never faulted, so a receiver
    // counts from the first to the last and sees every gap; a swap may end on
    // the last, since both halves arrive.
    Fault decide(uint64_t sequence) const;

private:
    FaultOptions options_;
    std::optional<uint64_t> last_;
    uint64_t seed_;
};

} // namespace gravelin_send
