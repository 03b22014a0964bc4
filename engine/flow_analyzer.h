#pragma once

// Tells whether one flow arrives whole: recognises its payload from the first
// datagrams (gravelin-send's own, RTP, MPEG-TS in RTP, MPEG-TS straight over
// UDP), then counts loss, reordering, duplicates, continuity errors and jitter
// datagram by datagram. Runs on the receiving thread for every datagram, so
// the steady state does no allocation and only a few dozen operations; memory
// is taken only while a kind is being recognised (the first datagrams are kept
// to be counted once the kind is known) and for the MPEG-TS PID table.

#include "engine/flow_figures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

namespace flow_analysis {

// The counts of one numbered stream: sequence numbers of `bits` bits (16 for
// RTP, 64 for gravelin-send), extended to 64 bits as RFC 3550 appendix A.1
// does. A jump that the limits do not allow is held back until the next
// datagram confirms it (a restart of the numbering, or for 64-bit numbers a
// long outage); an unconfirmed one is a stray and counts nowhere.
class SequenceCounter {
public:
    struct Limits {
        int bits;                    // 16 or 64
        std::uint64_t max_dropout;   // largest forward step taken without confirmation
        std::uint64_t max_misorder;  // farthest back a datagram counts as late
        bool confirmed_forward_jump_is_loss;  // 64-bit numbers never wrap, so a jump ahead is a loss
    };
    // What became of one sequence number.
    enum class Outcome : std::uint8_t { first, next, late, duplicate, held, restarted };

    // The window of recent numbers that tells a late datagram from a copy;
    // larger than any max_misorder, so every late one is within it.
    static constexpr std::uint64_t WINDOW = 1024;

    explicit SequenceCounter(Limits limits) : limits_(limits) {}

    Outcome add(std::uint64_t number);
    // Starts a new count at `number` (a new RTP source); what the old count
    // saw is kept in the totals.
    void restart_at(std::uint64_t number);
    // Forgets the current count (kept in the totals) without starting a new one.
    void close();

    std::uint64_t expected() const { return closed_expected_ + (started_ ? max_ - base_ + 1 : 0); }
    std::uint64_t received() const { return closed_received_ + distinct_; }
    std::uint64_t lost() const
    {
        const std::uint64_t e = expected(), r = received();
        return e > r ? e - r : 0;
    }
    // Whether a 64-bit number was received, as far as the recent window tells.
    bool has_seen(std::uint64_t number) const;
    std::uint64_t out_of_order() const { return out_of_order_; }
    std::uint64_t duplicates() const { return duplicates_; }
    std::uint32_t restarts() const { return restarts_; }

private:
    void start(std::uint64_t extended);
    void advance_to(std::uint64_t extended);
    bool test_and_set(std::uint64_t extended);

    Limits limits_;
    bool started_ = false;
    std::uint64_t base_ = 0, max_ = 0, distinct_ = 0;
    std::uint64_t closed_expected_ = 0, closed_received_ = 0;
    std::uint64_t out_of_order_ = 0, duplicates_ = 0;
    std::uint32_t restarts_ = 0;
    bool has_probe_ = false;
    std::uint64_t probe_ = 0;  // the held number, as received
    std::array<std::uint64_t, WINDOW / 64> seen_{};
};

// RFC 3550 section 6.4.1 interarrival jitter, J += (|D| - J) / 16, where D is
// how much the gap between two arrivals differs from the gap between their
// send times. Only differences of the sender's clock are used, so its offset
// from the receiver's clock cancels.
class JitterEstimator {
public:
    // source_step_ns: the sender's time of this datagram minus that of the
    // previous sample (ignored for the first sample after reset()).
    void sample(std::int64_t arrival_ns, double source_step_ns);
    void reset() { has_previous_ = false; }
    double jitter_ns() const { return jitter_ns_; }

private:
    bool has_previous_ = false;
    std::int64_t previous_arrival_ns_ = 0;
    double jitter_ns_ = 0.0;
};

// The 4-bit continuity counter of every PID in a transport stream, by the
// rules of ISO/IEC 13818-1: only packets with payload count; one identical
// copy of a packet is allowed; a discontinuity indicator restarts the count;
// the null PID and packets marked with a transport error are skipped.
class ContinuityChecker {
public:
    // PIDs beyond this many are not checked (a stream rarely has more than a
    // few dozen; a table this size is searched in a few nanoseconds).
    static constexpr std::size_t MAX_PIDS = 64;

    // Takes the table's memory; called when a flow is recognised as MPEG-TS.
    void prepare();
    // One 188-byte packet that starts with the sync byte.
    void check(const std::uint8_t *packet);

    std::uint64_t errors() const { return errors_; }
    std::uint64_t packets() const { return packets_; }
    std::uint64_t unchecked_pids_packets() const { return untracked_; }

private:
    struct PidState {
        std::uint16_t pid;
        std::uint8_t last_cc;
        bool has_last;
        bool copy_seen;  // the last packet was already repeated once
        std::uint64_t payload_hash;
    };
    PidState *find(std::uint16_t pid);

    std::vector<PidState> pids_;
    std::size_t last_hit_ = 0;
    std::uint64_t errors_ = 0, packets_ = 0, untracked_ = 0;
};

} // namespace flow_analysis

class FlowAnalyzer {
public:
    // Datagrams in a row that must look alike before a kind is taken.
    static constexpr int DETECT_COUNT = 3;
    // Datagrams in a row that no longer fit the kind before the flow is
    // treated as unrecognised again.
    static constexpr int REDETECT_AFTER = 8;

    FlowAnalyzer();

    // Once per datagram, in arrival order. data: the stored bytes, length:
    // their count; arrival_ns: any steady clock in nanoseconds.
    void add(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns);
    const FlowFigures &figures() const { return figures_; }

private:
    struct Candidate {
        PayloadKind kind = PayloadKind::Unknown;
        std::uint32_t ssrc = 0;
        std::uint64_t sequence = 0;
    };
    struct Held {
        std::uint32_t offset, length;
        std::int64_t arrival_ns;
    };

    static Candidate classify(const std::uint8_t *data, std::size_t length);
    static bool follows(const Candidate &previous, const Candidate &next);
    void detect(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns);
    void take_kind(PayloadKind kind);
    // Count one datagram under the current kind; false when it does not fit it.
    bool analyse(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns);
    void analyse_gravelin(const std::uint8_t *data, std::int64_t arrival_ns);
    bool analyse_rtp(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns);
    void check_transport_packets(const std::uint8_t *data, std::size_t length);
    void publish();

    PayloadKind kind_ = PayloadKind::Unknown;
    int misfits_in_row_ = 0;
    int shape_run_ = 0;  // RTP datagrams in a row whose payload says the other RTP kind
    std::uint64_t analysed_ = 0;

    // Recognition: the run of datagrams that look like one kind, kept whole
    // so they are counted once the kind is taken.
    Candidate last_candidate_;
    int candidates_in_row_ = 0;
    std::array<Held, DETECT_COUNT - 1> held_{};
    std::vector<std::uint8_t> held_bytes_;

    flow_analysis::SequenceCounter gravelin_sequence_;
    flow_analysis::SequenceCounter rtp_sequence_;
    flow_analysis::JitterEstimator jitter_;
    flow_analysis::ContinuityChecker continuity_;
    // gravelin-send: the previous sample's send time, and the highest number
    // so far with its send time.
    std::int64_t previous_send_ns_ = 0;
    bool has_highest_ = false;
    std::uint64_t highest_sequence_ = 0;
    std::int64_t highest_send_ns_ = 0;

    // RTP: the source being counted, and a new one waiting for a second
    // datagram before it replaces it.
    std::uint32_t ssrc_ = 0;
    bool has_ssrc_ = false;
    std::uint32_t previous_timestamp_ = 0;
    double clock_rate_hz_ = 90000.0;
    bool has_new_ssrc_ = false;
    std::uint32_t new_ssrc_ = 0;
    std::uint16_t new_ssrc_sequence_ = 0;

    FlowFigures figures_;
};

} // namespace engine
