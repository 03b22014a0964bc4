#pragma once

// What the receive engine knows about one flow (one sender address sending to
// one destination: a joined group, or the adapter's own address for unicast),
// as handed to the window and the headless watch in snapshots. Plain values, no
// Qt, so the analysis can be tested and benchmarked alone.

#include <cstdint>

namespace engine {

// The payload a flow was recognised as, from its first datagrams.
enum class PayloadKind : std::uint8_t {
    Unknown,     // bytes and rate only
    Gravelin,    // gravelin-send's own: magic, sequence number, send time
    Rtp,         // RTP version 2 (RFC 3550)
    MpegTs,      // MPEG transport stream straight over UDP
    RtpMpegTs,   // MPEG transport stream inside RTP
};

// Integrity figures of one flow. Which ones mean something depends on the kind:
// sequence figures for Gravelin and the RTP kinds, continuity errors for the
// MPEG-TS kinds, jitter for Gravelin (delay variation) and the RTP kinds.
struct FlowFigures {
    PayloadKind kind = PayloadKind::Unknown;
    std::uint64_t expected = 0;        // datagrams the sequence numbers say were sent
    std::uint64_t lost = 0;            // expected minus distinct datagrams received, never below 0
    std::uint64_t out_of_order = 0;    // arrived after a later sequence number
    std::uint64_t duplicates = 0;      // a sequence number seen again
    std::uint64_t continuity_errors = 0;  // MPEG-TS continuity counter gaps
    double jitter_ms = 0.0;            // RFC 3550 interarrival jitter, or delay variation
    bool has_sequence = false;         // expected/lost/out_of_order/duplicates mean something
    bool has_continuity = false;       // continuity_errors means something
    bool has_jitter = false;           // jitter_ms means something
    std::uint64_t analysed = 0;        // datagrams counted under the kind (all kinds it had)
    std::uint64_t ts_packets = 0;      // MPEG-TS packets whose continuity counter was read
    std::uint32_t restarts = 0;        // new RTP sources and restarted numbering, each a new count

    bool operator==(const FlowFigures &) const = default;
};

} // namespace engine
