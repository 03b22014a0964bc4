#include "engine/flow_analyzer.h"

#include "engine/gravelin_datagram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine {

namespace {

constexpr std::size_t RTP_HEADER_SIZE = 12;
constexpr std::size_t TS_PACKET_SIZE = 188;
constexpr std::uint8_t TS_SYNC_BYTE = 0x47;

// RFC 3550 appendix A.1's limits for 16-bit RTP numbers: a step ahead this
// short is always loss; a new source's second datagram follows its first by
// less. gravelin-send's numbers take the same; a longer step ahead is loss
// when the time since the last datagram allows it.
constexpr std::uint64_t MAX_DROPOUT = 3000;
constexpr std::uint64_t RTP_MAX_MISORDER = 100;

std::uint32_t be16(const std::uint8_t *p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t *p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

bool is_gravelin(const std::uint8_t *data, std::size_t length)
{
    return gravelin_datagram::header_size(data, length) != 0;
}

bool is_transport_stream(const std::uint8_t *data, std::size_t length)
{
    if (length == 0 || length % TS_PACKET_SIZE != 0)
        return false;
    for (std::size_t at = 0; at < length; at += TS_PACKET_SIZE) {
        if (data[at] != TS_SYNC_BYTE)
            return false;
    }
    return true;
}

struct RtpHeader {
    std::uint16_t sequence;
    std::uint8_t payload_type;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
    std::size_t payload_offset;
    std::size_t payload_length;
};

// RFC 3550 section 5.1, strictly: version 2, the CSRC list, the extension and
// the padding all inside the datagram, and not an RTCP packet type.
bool parse_rtp(const std::uint8_t *data, std::size_t length, RtpHeader &out)
{
    if (length < RTP_HEADER_SIZE || (data[0] >> 6) != 2)
        return false;
    const std::uint8_t payload_type = data[1] & 0x7F;
    // 72..76 with the marker bit are RTCP's 200..204 (RFC 5761).
    if (payload_type >= 72 && payload_type <= 76)
        return false;
    std::size_t header = RTP_HEADER_SIZE + 4 * std::size_t(data[0] & 0x0F);
    if (header > length)
        return false;
    if (data[0] & 0x10) {
        if (header + 4 > length)
            return false;
        header += 4 + 4 * std::size_t(be16(data + header + 2));
        if (header > length)
            return false;
    }
    std::size_t padding = 0;
    if (data[0] & 0x20) {
        padding = data[length - 1];
        if (padding == 0 || header + padding > length)
            return false;
    }
    out.sequence = std::uint16_t(be16(data + 2));
    out.payload_type = payload_type;
    out.timestamp = be32(data + 4);
    out.ssrc = be32(data + 8);
    out.payload_offset = header;
    out.payload_length = length - header - padding;
    return true;
}

// The RTP clock of the static payload types of RFC 3551; dynamic and unknown
// ones are taken as 90 kHz, the clock of every video payload, since multicast
// RTP is nearly always video or MPEG-TS.
double rtp_clock_rate(std::uint8_t payload_type)
{
    switch (payload_type) {
    case 0: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 13: case 15: case 18:
        return 8000.0;
    case 6:
        return 16000.0;
    case 10: case 11:
        return 44100.0;
    case 16:
        return 11025.0;
    case 17:
        return 22050.0;
    default:
        return 90000.0;
    }
}

// A fingerprint of a TS packet's payload, to tell an allowed copy of a packet
// from a different packet carrying the same continuity counter.
// Four independent lanes, so the multiplications overlap: this runs for
// every packet with payload, seven per datagram.
std::uint64_t hash_bytes(const std::uint8_t *p, std::size_t n)
{
    constexpr std::uint64_t K = 0xFF51AFD7ED558CCDull;
    std::uint64_t a = 0x9E3779B97F4A7C15ull ^ n, b = 0xC2B2AE3D27D4EB4Full, c = 0x165667B19E3779F9ull,
                  d = 0x27D4EB2F165667C5ull;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        a = (a ^ w[0]) * K;
        b = (b ^ w[1]) * K;
        c = (c ^ w[2]) * K;
        d = (d ^ w[3]) * K;
    }
    std::uint64_t h = (a ^ (a >> 29)) ^ ((b ^ (b >> 31)) * 3) ^ ((c ^ (c >> 27)) * 5) ^ ((d ^ (d >> 33)) * 7);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = (h ^ word) * K;
        h ^= h >> 29;
    }
    for (; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

} // namespace

namespace flow_analysis {

// ---- SequenceCounter -------------------------------------------------------

namespace {

// No single jump is taken as loss beyond this (a million datagrams a second
// for twelve days), and no count spans more than this, so that no sum of
// counts can wrap whatever numbers and times arrive.
constexpr std::uint64_t MAX_JUMP = std::uint64_t(1) << 40;
constexpr std::uint64_t MAX_SPAN = std::uint64_t(1) << 62;
// A stream may number this many times faster during a quiet spell than its
// average so far: bursts, and a rate measured over a short start.
constexpr double PACE_MARGIN = 2.0;
// Numbers an implausible datagram may be ahead of the one before in a run
// that renumbers the stream.
constexpr std::uint64_t RESYNC_STEP = 16;
// How far before the first number received a late datagram may be (RFC 3550's
// misorder limit); farther, it is no more likely late than a stray.
constexpr std::uint64_t MAX_MISORDER_BEFORE_START = 100;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > ~std::uint64_t(0) - b ? ~std::uint64_t(0) : a + b;
}

// Nanoseconds from `from` to `to` on the receiver's clock; 0 when it went back.
std::uint64_t elapsed_ns(std::int64_t from, std::int64_t to)
{
    return to > from ? std::uint64_t(to) - std::uint64_t(from) : 0;
}

} // namespace

SequenceCounter::SequenceCounter(Limits limits)
    : limits_(limits)
    , mask_(limits.bits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << limits.bits) - 1)
{
}

std::uint64_t SequenceCounter::expected() const
{
    return saturating_add(closed_expected_, started_ ? max_ - base_ + 1 : 0);
}

std::uint64_t SequenceCounter::received() const
{
    return saturating_add(closed_received_, distinct_);
}

SequenceCounter::Outcome SequenceCounter::add(std::uint64_t number, std::int64_t arrival_ns)
{
    number &= mask_;
    if (!started_) {
        // Short numbers start high in the 64-bit space, so datagrams from
        // before the first one received still extend below it.
        start(limits_.bits >= 64 ? number : (std::uint64_t(1) << 32) + number, arrival_ns);
        return Outcome::first;
    }
    // The pace is that up to the datagram before: the quiet since is what it
    // is measured against. Worked out only for a jump, so the usual datagram
    // costs no division.
    const std::int64_t previous_ns = last_arrival_ns_;
    const std::uint64_t quiet = elapsed_ns(previous_ns, arrival_ns);
    last_arrival_ns_ = arrival_ns;
    const std::uint64_t step = (number - max_) & mask_;

    if (quiet >= long_quiet_ns_) {
        // Quiet long enough for 16-bit numbers to have gone round: nothing
        // now is late; the stream's pace says how many times they wrapped.
        const double pace = numbers_per_ns(previous_ns);
        const double ahead = pace * double(quiet);
        if (ahead >= double(mask_ / 4 + 1)) {
            const double turns = std::floor((ahead - double(step)) / double(mask_ + 1) + 0.5);
            const std::uint64_t unwrapped =
                turns <= 0 ? step : turns >= double(MAX_JUMP >> limits_.bits) ? MAX_JUMP
                                                                               : step + std::uint64_t(turns) * (mask_ + 1);
            if (unwrapped != 0 && plausible_step(unwrapped, quiet, pace)) {
                probe_count_ = 0;
                advance_to(max_ + unwrapped);
                return Outcome::next;
            }
            return hold(number, arrival_ns);
        }
    }
    if (step == 0) {
        probe_count_ = 0;
        ++duplicates_;
        return Outcome::duplicate;
    }
    if (step < limits_.max_dropout && max_ - base_ + step < MAX_SPAN) {
        probe_count_ = 0;
        advance_to(max_ + step);
        return Outcome::next;
    }
    // Late: behind the highest, within the window, and no farther before the
    // first number received than RFC 3550 lets a datagram be late.
    const std::uint64_t back = (mask_ - step) + 1;
    if (back < WINDOW && back <= max_ && (max_ - back >= base_ || base_ - (max_ - back) <= MAX_MISORDER_BEFORE_START)) {
        probe_count_ = 0;
        const std::uint64_t extended = max_ - back;
        if (test_and_set(extended)) {
            ++duplicates_;
            return Outcome::duplicate;
        }
        ++distinct_;
        ++out_of_order_;
        base_ = std::min(base_, extended);
        return Outcome::late;
    }
    if (plausible_step(step, quiet, numbers_per_ns(previous_ns))) {
        probe_count_ = 0;
        advance_to(max_ + step);
        return Outcome::next;
    }
    return hold(number, arrival_ns);
}

// An implausible number: nowhere yet; a run of them that follow one another
// is the stream's new numbering.
SequenceCounter::Outcome SequenceCounter::hold(std::uint64_t number, std::int64_t arrival_ns)
{
    if (probe_count_ > 0) {
        const std::uint64_t from_last = (number - probe_[std::size_t(probe_count_ - 1)]) & mask_;
        if (from_last == 0 || from_last > RESYNC_STEP)
            probe_count_ = 0;
    }
    probe_[std::size_t(probe_count_++)] = number;
    if (probe_count_ < RESYNC_RUN)
        return Outcome::held;
    const std::array<std::uint64_t, RESYNC_RUN> run = probe_;
    restart_at(run[0], arrival_ns);
    for (int i = 1; i < RESYNC_RUN; ++i)
        advance_to(max_ + ((run[std::size_t(i)] - run[std::size_t(i - 1)]) & mask_));
    return Outcome::restarted;
}

bool SequenceCounter::plausible_step(std::uint64_t step, std::uint64_t quiet_ns, double pace) const
{
    if (step > MAX_JUMP || max_ - base_ + step >= MAX_SPAN || step > ~std::uint64_t(0) - max_)
        return false;
    if (step < limits_.max_dropout)
        return true;
    return double(step) <= double(limits_.max_dropout) + PACE_MARGIN * pace * double(quiet_ns);
}

// Numbers per nanosecond since the count started: the sender's pace,
// losses included (its numbers go on while datagrams are lost).
double SequenceCounter::numbers_per_ns(std::int64_t until_ns) const
{
    const std::uint64_t span_ns = elapsed_ns(start_ns_, until_ns);
    if (span_ns == 0)
        return 0.0;
    return double(max_ - start_number_) / double(span_ns);
}

void SequenceCounter::restart_at(std::uint64_t number, std::int64_t arrival_ns)
{
    close();
    ++restarts_;
    number &= mask_;
    start(limits_.bits >= 64 ? number : (std::uint64_t(1) << 32) + number, arrival_ns);
}

void SequenceCounter::close()
{
    if (started_) {
        closed_expected_ = saturating_add(closed_expected_, max_ - base_ + 1);
        closed_received_ = saturating_add(closed_received_, distinct_);
    }
    started_ = false;
    probe_count_ = 0;
    distinct_ = 0;
}

void SequenceCounter::start(std::uint64_t extended, std::int64_t arrival_ns)
{
    started_ = true;
    probe_count_ = 0;
    base_ = max_ = extended;
    distinct_ = 1;
    start_number_ = extended;
    start_ns_ = last_arrival_ns_ = arrival_ns;
    long_quiet_ns_ = ~std::uint64_t(0);
    seen_.fill(0);
    test_and_set(extended);
}

bool SequenceCounter::has_seen(std::uint64_t number) const
{
    if (!started_ || limits_.bits < 64 || number > max_ || number < base_ || max_ - number >= WINDOW)
        return false;
    return (seen_[(number % WINDOW) / 64] >> (number % 64)) & 1;
}

void SequenceCounter::advance_to(std::uint64_t extended)
{
    const std::uint64_t step = extended - max_;
    if (step >= WINDOW) {
        seen_.fill(0);
    } else {
        // The numbers skipped over leave the window's far end as "not seen".
        for (std::uint64_t n = max_ + 1; n < extended; ++n)
            seen_[(n % WINDOW) / 64] &= ~(std::uint64_t(1) << (n % 64));
        seen_[(extended % WINDOW) / 64] &= ~(std::uint64_t(1) << (extended % 64));
    }
    test_and_set(extended);
    max_ = extended;
    ++distinct_;
    // Short numbers: now and then, the quiet after which they may have gone
    // round at the pace so far (a quarter of the space, so the estimate
    // may be off by half and still unwrap right).
    if (limits_.bits < 64 && (distinct_ & 255) == 0) {
        const double pace = numbers_per_ns(last_arrival_ns_);
        const double quiet = pace > 0 ? double(mask_ / 4 + 1) / pace : 0;
        long_quiet_ns_ = pace > 0 && quiet < 1.8e19 ? std::uint64_t(quiet) : ~std::uint64_t(0);
    }
}

bool SequenceCounter::test_and_set(std::uint64_t extended)
{
    std::uint64_t &word = seen_[(extended % WINDOW) / 64];
    const std::uint64_t bit = std::uint64_t(1) << (extended % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
}

// ---- JitterEstimator -------------------------------------------------------

void JitterEstimator::sample(std::int64_t arrival_ns, double source_step_ns)
{
    if (has_previous_) {
        // Two's complement difference: exact for any two readings of one
        // clock less than 292 years apart, and defined for any others.
        const auto arrival_step = std::int64_t(std::uint64_t(arrival_ns) - std::uint64_t(previous_arrival_ns_));
        const double d = double(arrival_step) - source_step_ns;
        if (std::fabs(d) <= MAX_SAMPLE_NS)
            jitter_ns_ += (std::fabs(d) - jitter_ns_) / 16.0;
    }
    has_previous_ = true;
    previous_arrival_ns_ = arrival_ns;
}

// ---- ContinuityChecker -----------------------------------------------------

namespace {

constexpr std::uint16_t PID_SEEN = 0x8000;
constexpr std::uint16_t PID_COPY_SEEN = 0x4000;
constexpr std::uint16_t PID_FINGERPRINT = 0x3FF0;

} // namespace

void ContinuityChecker::prepare()
{
    if (pids_.empty())
        pids_.assign(PID_COUNT, 0);
    else
        std::fill(pids_.begin(), pids_.end(), std::uint16_t(0));
}

void ContinuityChecker::check(const std::uint8_t *packet)
{
    ++packets_;
    if (pids_.empty())
        prepare();
    if (packet[1] & 0x80)  // transport_error_indicator: nothing in it can be trusted
        return;
    const std::uint16_t pid = std::uint16_t((packet[1] & 0x1F) << 8 | packet[2]);
    if (pid == 0x1FFF)  // null packets carry no counter worth checking
        return;
    const int adaptation_field_control = (packet[3] >> 4) & 0x3;
    if (adaptation_field_control == 0)  // reserved: a decoder discards it
        return;
    const std::uint8_t cc = packet[3] & 0x0F;
    std::size_t payload_start = 4;
    bool discontinuity = false;
    if (adaptation_field_control & 0x2) {
        const std::size_t field_length = packet[4];
        discontinuity = field_length > 0 && (packet[5] & 0x80) != 0;
        payload_start = 5 + field_length;
    }
    std::uint16_t &state = pids_[pid];
    if (!(adaptation_field_control & 0x1)) {
        // Adaptation field only: the counter does not advance, and its value
        // is not checked (muxers differ in what they put there).
        if (discontinuity)
            state = 0;
        return;
    }
    if (payload_start > TS_PACKET_SIZE)  // adaptation field longer than the packet
        return;
    const std::uint64_t hash = hash_bytes(packet + payload_start, TS_PACKET_SIZE - payload_start);
    const auto fingerprint = std::uint16_t((hash >> 50) << 4 & PID_FINGERPRINT);
    if ((state & PID_SEEN) && !discontinuity) {
        const std::uint8_t last_cc = state & 0x0F;
        if (cc == last_cc) {
            if (!(state & PID_COPY_SEEN) && fingerprint == (state & PID_FINGERPRINT)) {
                state |= PID_COPY_SEEN;
                return;
            }
            // A third copy, or a different packet where a copy was due
            // (fifteen packets of this PID lost).
            ++errors_;
        } else if (cc != ((last_cc + 1) & 0x0F)) {
            ++errors_;
        }
    }
    state = std::uint16_t(PID_SEEN | fingerprint | cc);
}

} // namespace flow_analysis

// ---- FlowAnalyzer ----------------------------------------------------------

FlowAnalyzer::FlowAnalyzer()
    : gravelin_sequence_({64, MAX_DROPOUT})
    , rtp_sequence_({16, MAX_DROPOUT})
{
}

void FlowAnalyzer::add(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns)
{
    if (kind_ != PayloadKind::Unknown) {
        if (analyse(data, length, arrival_ns)) {
            misfits_in_row_ = 0;
            candidates_in_row_ = 0;
            ++analysed_;
            publish();
            return;
        }
        if (++misfits_in_row_ >= REDETECT_AFTER) {
            // The flow is something else now; what was counted stays in the totals.
            take_kind(PayloadKind::Unknown);
        }
    }
    detect(data, length, arrival_ns);
    publish();
}

FlowAnalyzer::Candidate FlowAnalyzer::classify(const std::uint8_t *data, std::size_t length)
{
    Candidate c;
    if (is_gravelin(data, length)) {
        c.kind = PayloadKind::Gravelin;
        c.sequence = be64(data + 4);
        return c;
    }
    RtpHeader rtp;
    const bool is_rtp = parse_rtp(data, length, rtp);
    if (is_rtp && is_transport_stream(data + rtp.payload_offset, rtp.payload_length))
        c.kind = PayloadKind::RtpMpegTs;
    else if (is_transport_stream(data, length))
        c.kind = PayloadKind::MpegTs;
    else if (is_rtp)
        c.kind = PayloadKind::Rtp;
    if (is_rtp) {
        c.ssrc = rtp.ssrc;
        c.sequence = rtp.sequence;
    }
    return c;
}

// Whether `next` continues the stream `previous` belongs to. Random bytes pass
// the header checks now and then; they do not keep one SSRC and neighbouring
// sequence numbers over several datagrams.
bool FlowAnalyzer::follows(const Candidate &previous, const Candidate &next)
{
    if (previous.kind != next.kind)
        return false;
    switch (next.kind) {
    case PayloadKind::Gravelin: {
        const std::uint64_t step = next.sequence - previous.sequence;
        return step <= flow_analysis::SequenceCounter::WINDOW || ~step < flow_analysis::SequenceCounter::WINDOW;
    }
    case PayloadKind::Rtp:
    case PayloadKind::RtpMpegTs: {
        const std::uint16_t step = std::uint16_t(next.sequence - previous.sequence);
        return next.ssrc == previous.ssrc && (step <= RTP_MAX_MISORDER || step >= 65536 - RTP_MAX_MISORDER);
    }
    default:
        return true;
    }
}

void FlowAnalyzer::detect(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns)
{
    const Candidate candidate = classify(data, length);
    if (candidate.kind == PayloadKind::Unknown) {
        candidates_in_row_ = 0;
        return;
    }
    if (candidates_in_row_ > 0 && !follows(last_candidate_, candidate))
        candidates_in_row_ = 0;
    if (candidates_in_row_ + 1 >= DETECT_COUNT) {
        take_kind(candidate.kind);
        const int held = candidates_in_row_;
        candidates_in_row_ = 0;
        for (int i = 0; i < held; ++i) {
            if (analyse(held_bytes_.data() + held_[i].offset, held_[i].length, held_[i].arrival_ns))
                ++analysed_;
        }
        if (analyse(data, length, arrival_ns))
            ++analysed_;
        misfits_in_row_ = 0;
        std::vector<std::uint8_t>().swap(held_bytes_);  // the steady state needs none of it
        return;
    }
    if (candidates_in_row_ == 0)
        held_bytes_.clear();
    held_[candidates_in_row_] = Held{std::uint32_t(held_bytes_.size()), std::uint32_t(length), arrival_ns};
    held_bytes_.insert(held_bytes_.end(), data, data + length);
    ++candidates_in_row_;
    last_candidate_ = candidate;
}

void FlowAnalyzer::take_kind(PayloadKind kind)
{
    // Counts go on into the totals; the jitter estimate and the stream's
    // state belong to the stream that ended.
    gravelin_sequence_.close();
    rtp_sequence_.close();
    jitter_ = flow_analysis::JitterEstimator();
    has_highest_ = false;
    has_run_ = false;
    run_change_ = SourceChange();
    has_ssrc_ = false;
    ssrc_change_ = SourceChange();
    shape_run_ = 0;
    if (kind == PayloadKind::MpegTs || kind == PayloadKind::RtpMpegTs)
        continuity_.prepare();
    kind_ = kind;
}

bool FlowAnalyzer::analyse(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns)
{
    switch (kind_) {
    case PayloadKind::Gravelin: {
        gravelin_datagram::Header header;
        if (!gravelin_datagram::read_header(data, length, header))
            return false;
        analyse_gravelin(header, arrival_ns);
        return true;
    }
    case PayloadKind::Rtp:
    case PayloadKind::RtpMpegTs:
        return analyse_rtp(data, length, arrival_ns);
    case PayloadKind::MpegTs:
        if (!is_transport_stream(data, length))
            return false;
        check_transport_packets(data, length);
        return true;
    default:
        return false;
    }
}

bool FlowAnalyzer::SourceChange::offer(std::uint64_t source, std::uint64_t number, std::uint64_t mask)
{
    if (pending && source == id && count > 0) {
        const std::uint64_t step = (number - numbers[std::size_t(count - 1)]) & mask;
        if (step == 0 || step >= MAX_DROPOUT || count >= int(numbers.size()))
            count = 0;
    } else {
        pending = true;
        id = source;
        count = 0;
    }
    numbers[std::size_t(count++)] = number;
    const int needed = has_old && source == old_id ? flow_analysis::SequenceCounter::RESYNC_RUN : 2;
    return count >= needed;
}

void FlowAnalyzer::SourceChange::replaced(std::uint64_t counted_id)
{
    pending = false;
    has_old = true;
    old_id = counted_id;
}

void FlowAnalyzer::restart_with(flow_analysis::SequenceCounter &counter, const SourceChange &change,
                                std::int64_t arrival_ns)
{
    counter.restart_at(change.numbers[0], arrival_ns);
    for (int i = 1; i < change.count; ++i)
        counter.add(change.numbers[std::size_t(i)], arrival_ns);
}

void FlowAnalyzer::analyse_gravelin(const gravelin_datagram::Header &header, std::int64_t arrival_ns)
{
    using Outcome = flow_analysis::SequenceCounter::Outcome;
    const std::uint64_t sequence = header.sequence;
    const std::int64_t send_ns = header.send_time_ns;

    Outcome outcome;
    if (!has_run_) {
        has_run_ = true;
        run_id_ = header.run_id;
        outcome = gravelin_sequence_.add(sequence, arrival_ns);
    } else if (header.run_id != run_id_) {
        if (!run_change_.offer(header.run_id, sequence, ~std::uint64_t(0)))
            return;
        run_change_.replaced(run_id_);
        run_id_ = header.run_id;
        restart_with(gravelin_sequence_, run_change_, arrival_ns);
        outcome = Outcome::restarted;
    } else if (run_id_ == 0) {
        run_change_.clear();
        // A sender without run ids numbers every run from 0. A number already
        // passed but sent after the highest one is either a new run or the
        // lower number of a pair the sender swapped on purpose. A new run
        // starts at 0, reaches back farther than any reordering, or repeats a
        // number already received; the swapped number was never received and
        // is simply late.
        const bool sent_later_than_highest =
            has_highest_ && sequence < highest_sequence_ && send_ns > highest_send_ns_;
        if (sent_later_than_highest &&
            (sequence == 0 || highest_sequence_ - sequence >= flow_analysis::SequenceCounter::WINDOW - 1 ||
             gravelin_sequence_.has_seen(sequence))) {
            gravelin_sequence_.restart_at(sequence, arrival_ns);
            outcome = Outcome::restarted;
        } else {
            outcome = gravelin_sequence_.add(sequence, arrival_ns);
        }
    } else {
        run_change_.clear();
        outcome = gravelin_sequence_.add(sequence, arrival_ns);
    }
    if (outcome == Outcome::duplicate || outcome == Outcome::held)
        return;
    if (outcome != Outcome::late) {
        has_highest_ = true;
        highest_sequence_ = sequence;
        highest_send_ns_ = send_ns;
    }
    if (outcome == Outcome::restarted)
        jitter_.reset();
    // Two's complement difference: defined for any two stamps; a forged one
    // far off is dropped by the estimator as a break, not taken as jitter.
    jitter_.sample(arrival_ns, double(std::int64_t(std::uint64_t(send_ns) - std::uint64_t(previous_send_ns_))));
    previous_send_ns_ = send_ns;
}

bool FlowAnalyzer::analyse_rtp(const std::uint8_t *data, std::size_t length, std::int64_t arrival_ns)
{
    using Outcome = flow_analysis::SequenceCounter::Outcome;
    RtpHeader rtp;
    if (!parse_rtp(data, length, rtp))
        return false;

    Outcome outcome;
    if (!has_ssrc_) {
        has_ssrc_ = true;
        ssrc_ = rtp.ssrc;
        clock_rate_hz_ = rtp_clock_rate(rtp.payload_type);
        outcome = rtp_sequence_.add(rtp.sequence, arrival_ns);
    } else if (rtp.ssrc != ssrc_) {
        if (!ssrc_change_.offer(rtp.ssrc, rtp.sequence, 0xFFFF))
            return true;
        ssrc_change_.replaced(ssrc_);
        ssrc_ = rtp.ssrc;
        clock_rate_hz_ = rtp_clock_rate(rtp.payload_type);
        restart_with(rtp_sequence_, ssrc_change_, arrival_ns);
        outcome = Outcome::restarted;
    } else {
        ssrc_change_.clear();
        outcome = rtp_sequence_.add(rtp.sequence, arrival_ns);
    }
    if (outcome == Outcome::duplicate || outcome == Outcome::held)
        return true;
    if (outcome == Outcome::restarted)
        jitter_.reset();
    jitter_.sample(arrival_ns, double(std::int32_t(rtp.timestamp - previous_timestamp_)) * 1e9 / clock_rate_hz_);
    previous_timestamp_ = rtp.timestamp;

    // The payload decides between RTP and RTP/MPEG-TS; a change counts once
    // it holds for several datagrams, and the RTP count goes on through it.
    const bool transport_stream = is_transport_stream(data + rtp.payload_offset, rtp.payload_length);
    if (transport_stream == (kind_ == PayloadKind::RtpMpegTs)) {
        shape_run_ = 0;
    } else if (++shape_run_ >= REDETECT_AFTER) {
        shape_run_ = 0;
        kind_ = transport_stream ? PayloadKind::RtpMpegTs : PayloadKind::Rtp;
        if (transport_stream)
            continuity_.prepare();
    }
    if (transport_stream && kind_ == PayloadKind::RtpMpegTs)
        check_transport_packets(data + rtp.payload_offset, rtp.payload_length);
    return true;
}

void FlowAnalyzer::check_transport_packets(const std::uint8_t *data, std::size_t length)
{
    for (std::size_t at = 0; at + TS_PACKET_SIZE <= length; at += TS_PACKET_SIZE)
        continuity_.check(data + at);
}

void FlowAnalyzer::publish()
{
    FlowFigures &f = figures_;
    f.kind = kind_;
    f.expected = gravelin_sequence_.expected() + rtp_sequence_.expected();
    f.lost = gravelin_sequence_.lost() + rtp_sequence_.lost();
    f.out_of_order = gravelin_sequence_.out_of_order() + rtp_sequence_.out_of_order();
    f.duplicates = gravelin_sequence_.duplicates() + rtp_sequence_.duplicates();
    f.continuity_errors = continuity_.errors();
    f.jitter_ms = jitter_.jitter_ns() / 1e6;
    f.has_sequence = kind_ == PayloadKind::Gravelin || kind_ == PayloadKind::Rtp || kind_ == PayloadKind::RtpMpegTs;
    f.has_continuity = kind_ == PayloadKind::MpegTs || kind_ == PayloadKind::RtpMpegTs;
    f.has_jitter = f.has_sequence;
    f.analysed = analysed_;
    f.ts_packets = continuity_.packets();
    f.restarts = gravelin_sequence_.restarts() + rtp_sequence_.restarts();
}

} // namespace engine
