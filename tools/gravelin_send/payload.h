#pragma once

// What every datagram of gravelin-send carries, so a receiver can tell its
// datagrams from other traffic, count losses and reordering by sequence number,
// and estimate one-way delay when both clocks are synchronised.
//
// Layout, all numbers big-endian (network byte order):
//
//   offset  size  field
//        0     4  magic, the bytes 'G' 'R' 'V' 'S' (0x47525653)
//        4     8  sequence number: 0 for the first datagram of a run, +1 per
//                 datagram; a datagram whose send failed keeps its number, so
//                 the receiver sees the gap
//       12     8  send time: nanoseconds since 1970-01-01 00:00 UTC
//                 (CLOCK_REALTIME), two's complement
//       20   ...  filler: the byte at offset k holds k mod 256
//
// The filler depends only on the offset, so a receiver can check it without
// state and a hex dump shows at a glance where a datagram was cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace gravelin_send {

inline constexpr uint32_t PAYLOAD_MAGIC = 0x47525653; // "GRVS"
inline constexpr std::size_t PAYLOAD_HEADER_SIZE = 20;
inline constexpr std::size_t MIN_PAYLOAD_SIZE = PAYLOAD_HEADER_SIZE;
// The largest UDP payload IPv4 can carry: 65535 - 20 (IP header) - 8 (UDP header).
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 65507;

struct PayloadHeader {
    uint64_t sequence = 0;
    int64_t send_time_ns = 0;

    bool operator==(const PayloadHeader &) const = default;
};

// Writes the filler over the whole datagram; the header area is overwritten
// per datagram by write_payload_header().
void fill_payload_pattern(std::span<uint8_t> datagram);

// Writes magic, sequence and send time into the first PAYLOAD_HEADER_SIZE
// bytes. The datagram must be at least that long.
void write_payload_header(std::span<uint8_t> datagram, const PayloadHeader &header);

// The header of a received datagram; nullopt when it is too short or does not
// start with the magic (not one of ours).
std::optional<PayloadHeader> read_payload_header(std::span<const uint8_t> datagram);

// Whether every byte after the header holds the filler.
bool payload_pattern_intact(std::span<const uint8_t> datagram);

} // namespace gravelin_send
