#include "payload.h"

namespace gravelin_send {

namespace {

void put_be(uint8_t *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

uint64_t get_be(const uint8_t *in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

uint8_t pattern_byte(std::size_t offset)
{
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
    if (datagram.size() < PAYLOAD_HEADER_SIZE)
        return;
    put_be(datagram.data(), PAYLOAD_MAGIC, 4);
    put_be(datagram.data() + 4, header.sequence, 8);
    put_be(datagram.data() + 12, static_cast<uint64_t>(header.send_time_ns), 8);
}

std::optional<PayloadHeader> read_payload_header(std::span<const uint8_t> datagram)
{
    if (datagram.size() < PAYLOAD_HEADER_SIZE || get_be(datagram.data(), 4) != PAYLOAD_MAGIC)
        return std::nullopt;
    PayloadHeader header;
    header.sequence = get_be(datagram.data() + 4, 8);
    header.send_time_ns = static_cast<int64_t>(get_be(datagram.data() + 12, 8));
    return header;
}

bool payload_pattern_intact(std::span<const uint8_t> datagram)
{
    for (std::size_t k = PAYLOAD_HEADER_SIZE; k < datagram.size(); ++k) {
        if (datagram[k] != pattern_byte(k))
            return false;
    }
    return true;
}

} // namespace gravelin_send
