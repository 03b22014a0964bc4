/*
 * Fills, stamps and checks the bytes of a datagram. The sender's filler is laid down over the
 * whole buffer first and a header then overwrites its start, which works because a filler byte
 * depends on its offset alone. Reading and checking go through the shared gravelin_datagram
 * functions, so both directions use one layout.
 */
#include "payload.h"

#include <chrono>
#include <random>

namespace gravelin_send {

namespace {

uint8_t pattern_byte(std::size_t offset)
{
    // Wraps every 256 bytes: offset 255 holds 255, offset 256 holds 0 again.
    return static_cast<uint8_t>(offset & 0xFF);
}

} // namespace

void fill_payload_pattern(std::span<uint8_t> datagram)
{
    for (std::size_t k = 0; k < datagram.size(); ++k)
        datagram[k] = pattern_byte(k);
}

void write_payload_header(std::span<uint8_t> datagram, const PayloadHeader &header)
{
    gravelin_datagram::write_header(datagram.data(), datagram.size(), header);
}

std::optional<PayloadHeader> read_payload_header(std::span<const uint8_t> datagram)
{
    PayloadHeader header;
    if (!gravelin_datagram::read_header(datagram.data(), datagram.size(), header))
        return std::nullopt;
    return header;
}

bool payload_pattern_intact(std::span<const uint8_t> datagram)
{
    const std::size_t header = gravelin_datagram::header_size(datagram.data(), datagram.size());
    // header_size() can return 0; the check then starts at PAYLOAD_HEADER_SIZE. A datagram that
    // ends there has no filler and counts as intact.
    for (std::size_t k = header == 0 ? PAYLOAD_HEADER_SIZE : header; k < datagram.size(); ++k) {
        if (datagram[k] != pattern_byte(k))
            return false;
    }
    return true;
}

void write_rtp_header(std::span<uint8_t> datagram, const RtpFields &fields)
{
    uint8_t *out = datagram.data();
    out[0] = 0x80; // version 2
    // One byte holds both fields: type 96 with the marker gives 0x80 | 0x60 = 0xE0.
    out[1] = static_cast<uint8_t>((fields.marker ? 0x80 : 0) | (fields.payload_type & 0x7F));
    gravelin_datagram::detail::put_be(out + 2, fields.sequence, 2);
    gravelin_datagram::detail::put_be(out + 4, fields.timestamp, 4);
    gravelin_datagram::detail::put_be(out + 8, fields.ssrc, 4);
}

uint64_t new_run_id()
{
    // random_device alone may be a fixed sequence on some platforms; the
    // steady clock at start tells two runs apart there.
    std::random_device device;
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t id = (uint64_t(device()) << 32 | device()) ^ (clock * 0x9E3779B97F4A7C15ull);
    // SplitMix64's finaliser, so nearby clock readings give unrelated ids.
    id ^= id >> 30;
    id *= 0xBF58476D1CE4E5B9ull;
    id ^= id >> 27;
    id *= 0x94D049BB133111EBull;
    id ^= id >> 31;
    return id == 0 ? 1 : id;
}

} // namespace gravelin_send
