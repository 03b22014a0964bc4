#pragma once

// The datagram gravelin-send sends, as the sender writes it and the receiving
// analysis reads it: one definition for both. Plain C++ without Qt, so the
// sender still builds on its own.
//
// Layout, all numbers big-endian (network byte order):
//
//   offset  size  field
//        0     4  magic: 'G' 'R' 'V' 'R' with a run id, 'G' 'R' 'V' 'S' without
//        4     8  sequence number: 0 for the first datagram of a run, +1 per
//                 datagram; a datagram whose send failed keeps its number, so
//                 the receiver sees the gap
//       12     8  send stamp: nanoseconds of the sender's steady clock, two's
//                 complement. Only the difference between two datagrams of one
//                 run means anything (their spacing at the sender); the value
//                 itself is no time of day. (Senders before the run id stamped
//                 UTC wall-clock time; receivers use differences only, so both
//                 read alike.)
//       20     8  run id ('GRVR' only): a random number other than 0, drawn
//                 when the sender starts, the same for every datagram of the run
//   20 or 28 ...  filler: the byte at offset k holds k mod 256
//
// A datagram too short for the run id (20 to 27 bytes) goes without it. The
// run id tells a restarted sender from datagrams that arrive late: a new id is
// a new run, whatever its numbers say.

#include <cstddef>
#include <cstdint>

namespace gravelin_datagram {

inline constexpr std::uint32_t MAGIC = 0x47525653;          // "GRVS": no run id
inline constexpr std::uint32_t MAGIC_WITH_RUN = 0x47525652; // "GRVR": run id after the stamp
inline constexpr std::size_t HEADER_SIZE = 20;
inline constexpr std::size_t HEADER_WITH_RUN_SIZE = 28;

struct Header {
    std::uint64_t sequence = 0;
    std::int64_t send_time_ns = 0; // the send stamp
    std::uint64_t run_id = 0;      // 0: the datagram carries none

    bool operator==(const Header &) const = default;
};

namespace detail {

inline std::uint64_t get_be(const std::uint8_t *in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

inline void put_be(std::uint8_t *out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

} // namespace detail

// The size of the header a datagram of `length` bytes starting with `data`
// has; 0 when it is not one of ours (too short, or another magic).
inline std::size_t header_size(const std::uint8_t *data, std::size_t length)
{
    if (length < HEADER_SIZE)
        return 0;
    const std::uint64_t magic = detail::get_be(data, 4);
    if (magic == MAGIC)
        return HEADER_SIZE;
    if (magic == MAGIC_WITH_RUN && length >= HEADER_WITH_RUN_SIZE)
        return HEADER_WITH_RUN_SIZE;
    return 0;
}

// Reads the header; false when the datagram is not one of ours.
inline bool read_header(const std::uint8_t *data, std::size_t length, Header &out)
{
    const std::size_t size = header_size(data, length);
    if (size == 0)
        return false;
    out.sequence = detail::get_be(data + 4, 8);
    out.send_time_ns = static_cast<std::int64_t>(detail::get_be(data + 12, 8));
    out.run_id = size == HEADER_WITH_RUN_SIZE ? detail::get_be(data + 20, 8) : 0;
    return true;
}

// Writes the header and returns its size: with the run id when there is one
// and the datagram has room for it, without otherwise; 0 (nothing written)
// when the datagram is shorter than the smallest header.
inline std::size_t write_header(std::uint8_t *data, std::size_t length, const Header &header)
{
    if (length < HEADER_SIZE)
        return 0;
    const bool with_run = header.run_id != 0 && length >= HEADER_WITH_RUN_SIZE;
    detail::put_be(data, with_run ? MAGIC_WITH_RUN : MAGIC, 4);
    detail::put_be(data + 4, header.sequence, 8);
    detail::put_be(data + 12, static_cast<std::uint64_t>(header.send_time_ns), 8);
    if (!with_run)
        return HEADER_SIZE;
    detail::put_be(data + 20, header.run_id, 8);
    return HEADER_WITH_RUN_SIZE;
}

} // namespace gravelin_datagram
