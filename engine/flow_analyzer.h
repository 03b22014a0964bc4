#pragma once

// Tells whether one flow arrives whole: recognises its payload from the first
// datagrams (gravelin-send's own, RTP, MPEG-TS in RTP, MPEG-TS straight over
// UDP), then counts loss, reordering, duplicates, continuity errors and jitter
// datagram by datagram. Runs on the receiving thread for every datagram, so
// the steady state does no allocation and only a few dozen operations; memory
// is taken only while a kind is being recognised (the first datagrams are kept
// to be counted once the kind is known) and for the MPEG-TS PID table (16 KB,
// every PID).

#include "engine/flow_figures.h"
#include "engine/gravelin_datagram.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

namespace flow_analysis {

// The counts of one numbered stream: sequence numbers of `bits` bits (16 for
// RTP, 64 for gravelin-send), extended to 64 bits as RFC 3550 appendix A.1
// does. The rule that tells a late datagram from a jump:
//  - a number at most WINDOW - 1 behind the highest is late, or a copy when
//    it was received already, however many such come, in a row or not;
//  - a number ahead is taken, the numbers skipped counted as lost, when the
//    stream can have gone that far in the time since its last datagram (its
//    own rate of numbering so far, with margin, times the time; a few
//    thousand ahead always); after a long quiet the 16-bit numbers are
//    unwrapped by the same estimate, so an outage of any length is counted;
//  - anything else (a jump no stream makes in the time, or from farther back
//    than the window) counts nowhere; RESYNC_RUN such datagrams in a row that
//    follow one another are a renumbered stream: a new count, one restart.
// Arrival times come from the receiver's steady clock; every difference of
// them and of the numbers is taken without overflow, and no count can wrap.
class SequenceCounter {
public:
    struct Limits {
        int bits;                    // 16 or 64
        std::uint64_t max_dropout;   // a step ahead this short is always loss
    };
    // What became of one sequence number.
    enum class Outcome : std::uint8_t { first, next, late, duplicate, held, restarted };

    // The window of recent numbers that tells a late datagram from a copy.
    static constexpr std::uint64_t WINDOW = 1024;
    // Datagrams in a row, each a little ahead of the one before, that make an
    // implausible number the stream's new numbering.
    static constexpr int RESYNC_RUN = 4;

    explicit SequenceCounter(Limits limits);

    Outcome add(std::uint64_t number, std::int64_t arrival_ns);
    // Starts a new count at `number` (a new RTP source, a new run of the
    // sender); what the old count saw is kept in the totals.
    void restart_at(std::uint64_t number, std::int64_t arrival_ns);
    // Forgets the current count (kept in the totals) without starting a new one.
    void close();

    std::uint64_t expected() const;
    std::uint64_t received() const;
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
    void start(std::uint64_t extended, std::int64_t arrival_ns);
    void advance_to(std::uint64_t extended);
    bool test_and_set(std::uint64_t extended);
    // How far ahead the stream can plausibly have gone in `quiet_ns`.
    bool plausible_step(std::uint64_t step, std::uint64_t quiet_ns, double pace) const;
    double numbers_per_ns(std::int64_t until_ns) const;
    Outcome hold(std::uint64_t number, std::int64_t arrival_ns);

    Limits limits_;
    std::uint64_t mask_;
    bool started_ = false;
    std::uint64_t base_ = 0, max_ = 0, distinct_ = 0;
    std::uint64_t closed_expected_ = 0, closed_received_ = 0;
    std::uint64_t out_of_order_ = 0, duplicates_ = 0;
    std::uint32_t restarts_ = 0;
    // The stream's pace: where and when the count started, the last arrival,
    // and (16-bit numbers) the quiet after which the numbers may have wrapped.
    std::uint64_t start_number_ = 0;
    std::int64_t start_ns_ = 0, last_arrival_ns_ = 0;
    std::uint64_t long_quiet_ns_ = ~std::uint64_t(0);
    // Implausible numbers in a row, each a little ahead of the one before.
    int probe_count_ = 0;
    std::array<std::uint64_t, RESYNC_RUN> probe_{};
    std::array<std::uint64_t, WINDOW / 64> seen_{};
};

// RFC 3550 section 6.4.1 interarrival jitter, J += (|D| - J) / 16, where D is
// how much the gap between two arrivals differs from the gap between their
// send times. Only differences of the sender's clock are used, so its offset
// from the receiver's clock cancels.
class JitterEstimator {
public:
    // A sample whose |D| is beyond this is a break in the sender's clock or
    // the arrivals (a restart, a forged stamp), not jitter: it starts afresh.
    static constexpr double MAX_SAMPLE_NS = 10e9;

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
    // Every PID of the 13-bit space has its entry, so no PID goes unchecked.
    static constexpr std::size_t PID_COUNT = 8192;
    static constexpr std::size_t TABLE_BYTES = PID_COUNT * sizeof(std::uint16_t);

    // Takes the table's memory (or clears it); called when a flow is
    // recognised as MPEG-TS.
    void prepare();
    // One 188-byte packet that starts with the sync byte.
    void check(const std::uint8_t *packet);

    std::uint64_t errors() const { return errors_; }
    std::uint64_t packets() const { return packets_; }

private:
    // One PID in 16 bits: bit 15 a counter seen, bit 14 the last packet
    // already repeated once, bits 13..4 a fingerprint of its payload (a
    // different packet where a copy was due goes unnoticed once in 1,024),
    // bits 3..0 its continuity counter.
    std::vector<std::uint16_t> pids_;
    std::uint64_t errors_ = 0, packets_ = 0;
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
    void analyse_gravelin(const gravelin_datagram::Header &header, std::int64_t arrival_ns);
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
    // A source other than the counted one (a new RTP SSRC, a new run of
    // gravelin-send): it replaces the counted one once a second datagram of it
    // follows the first (RFC 3550 probation), so a lone stray does not. The
    // source replaced last must show RESYNC_RUN datagrams in a row instead,
    // so its late datagrams do not bring it back, while a real return does.
    struct SourceChange {
        bool pending = false;
        std::uint64_t id = 0;
        int count = 0;
        std::array<std::uint64_t, flow_analysis::SequenceCounter::RESYNC_RUN> numbers{};
        bool has_old = false;
        std::uint64_t old_id = 0;

        // True when the source `id` is confirmed; numbers[0..count) are its.
        bool offer(std::uint64_t id, std::uint64_t number, std::uint64_t mask);
        // The counted source no longer differs from the candidate.
        void clear() { pending = false; }
        void replaced(std::uint64_t counted_id);
    };
    void restart_with(flow_analysis::SequenceCounter &counter, const SourceChange &change, std::int64_t arrival_ns);

    // gravelin-send's run being counted (0: a sender without run ids).
    bool has_run_ = false;
    std::uint64_t run_id_ = 0;
    SourceChange run_change_;

    // RTP: the source being counted.
    std::uint32_t ssrc_ = 0;
    bool has_ssrc_ = false;
    std::uint32_t previous_timestamp_ = 0;
    double clock_rate_hz_ = 90000.0;
    SourceChange ssrc_change_;

    FlowFigures figures_;
};

} // namespace engine
