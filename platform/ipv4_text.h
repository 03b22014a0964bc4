#pragma once

// IPv4 address texts by the classic inet_aton rules, in one portable function so
// every platform reads "239.1" as 239.0.0.1 and "010.0.0.1" as 8.0.0.1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Host byte order. Accepts one to four parts, each decimal, octal (leading 0) or
// hexadecimal (0x); a blank ends the address and anything after it is ignored.
std::optional<uint32_t> parse_ipv4_text(std::string_view text);

// Host byte order. Strictly four decimal parts of 0 to 255, without leading
// zeros, signs, blanks or anything after them: for command lines, where
// "239.1" or "010.0.0.1" is more likely a slip than meant the inet_aton way.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text);

// Dotted decimal text of a host-order address.
std::string format_ipv4(uint32_t address);

// 224.0.0.0/4, host byte order.
constexpr bool is_multicast_ipv4(uint32_t address) { return (address >> 28) == 0xE; }

} // namespace platform
