#pragma once

// What every datagram of gravelin-send carries, so a receiver can tell its
// datagrams from other traffic, count losses and reordering by sequence
// number, tell a restarted sender from late datagrams, and estimate the
// variation of the delay. The layout is defined once, with the receiving
// analysis, in engine/gravelin_datagram.h; here are the sender's helpers
// around it (the filler, and the checks the tests make).
//
// The filler depends only on the offset, so a receiver can check it without
// state and a hex dump shows at a glance where a datagram was cut.

// Relative, so the sender also builds on its own (cmake -S tools).
#include "../../engine/gravelin_datagram.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace gravelin_send {

inline constexpr uint32_t PAYLOAD_MAGIC = gravelin_datagram::MAGIC;
inline constexpr uint32_t PAYLOAD_MAGIC_WITH_RUN = gravelin_datagram::MAGIC_WITH_RUN;
inline constexpr std::size_t PAYLOAD_HEADER_SIZE = gravelin_datagram::HEADER_SIZE;
inline constexpr std::size_t MIN_PAYLOAD_SIZE = PAYLOAD_HEADER_SIZE;
// The largest UDP payload IPv4 can carry: 65535 - 20 (IP header) - 8 (UDP header).
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 65507;

using PayloadHeader = gravelin_datagram::Header;

// Writes the filler over the whole datagram; the header area is overwritten
// per datagram by write_payload_header().
void fill_payload_pattern(std::span<uint8_t> datagram);

// Writes the header into the start of the datagram (with the run id when the
// header has one and the datagram has room for it). The datagram must be at
// least PAYLOAD_HEADER_SIZE long.
void write_payload_header(std::span<uint8_t> datagram, const PayloadHeader &header);

// The header of a received datagram; nullopt when it is too short or does not
// start with one of the magics (not one of ours).
std::optional<PayloadHeader> read_payload_header(std::span<const uint8_t> datagram);

// Whether every byte after the header holds the filler.
bool payload_pattern_intact(std::span<const uint8_t> datagram);

// A run id for a new run: random, never 0.
uint64_t new_run_id();

// RTP (RFC 3550): the fixed 12-byte header, version 2, no padding, extension
// or contributing sources. The payload after it is the filler, by offset in
// the datagram like the rest.
inline constexpr std::size_t RTP_HEADER_SIZE = 12;

struct RtpFields {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t payload_type = 0; // 0-127
    bool marker = false;

    bool operator==(const RtpFields &) const = default;
};

// Writes the header into the start of the datagram, which must be at least
// RTP_HEADER_SIZE long.
void write_rtp_header(std::span<uint8_t> datagram, const RtpFields &fields);

} // namespace gravelin_send
