#include "platform/ipv4_text.h"

#include <array>

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The C locale's isspace: the only characters allowed to end the address early.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads one part the way strtoul(..., 0) does once a digit is known to start it:
// "0x" followed by a hex digit is hexadecimal, a leading 0 is octal, else decimal.
// A part that does not fit 32 bits rejects the whole text, as glibc does.
bool read_part(std::string_view text, std::size_t &pos, uint32_t &value)
{
    int base = 10;
    if (text[pos] == '0') {
        const bool hex_prefix = pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
                                hex_value(text[pos + 2]) >= 0;
        if (hex_prefix) {
            base = 16;
            pos += 2;
        } else {
            base = 8;
        }
    }
    uint64_t accumulated = 0;
    while (pos < text.size()) {
        const int digit = hex_value(text[pos]);
        if (digit < 0 || digit >= base)
            break;
        accumulated = accumulated * uint64_t(base) + uint64_t(digit);
        if (accumulated > 0xFFFFFFFFu)
            return false;
        ++pos;
    }
    value = uint32_t(accumulated);
    return true;
}

} // namespace

std::optional<uint32_t> parse_ipv4_text(std::string_view text)
{
    // A C string ends at its first NUL; the text never reaches past it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    std::array<uint32_t, 3> leading{};
    std::size_t parts = 0;
    std::size_t pos = 0;
    uint32_t value = 0;
    for (;;) {
        if (pos >= text.size() || !is_digit(text[pos]))
            return std::nullopt;
        if (!read_part(text, pos, value))
            return std::nullopt;
        if (pos < text.size() && text[pos] == '.') {
            if (parts >= leading.size() || value > 0xFF)
                return std::nullopt;
            leading[parts++] = value;
            ++pos;
            continue;
        }
        break;
    }
    if (pos < text.size() && !is_c_space(text[pos]))
        return std::nullopt;

    // The last part fills every byte the earlier parts left: "1.2.3" is 1.2.0.3.
    static constexpr std::array<uint32_t, 4> last_part_max{0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    if (value > last_part_max[parts])
        return std::nullopt;
    uint32_t address = value;
    for (std::size_t i = 0; i < parts; ++i)
        address |= leading[i] << (24 - 8 * i);
    return address;
}

std::optional<uint32_t> parse_dotted_ipv4(std::string_view text)
{
    uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3)
            value = value * 10 + unsigned(text[pos++] - '0');
        const std::size_t length = pos - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0'))
            return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

std::string format_ipv4(uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

} // namespace platform
