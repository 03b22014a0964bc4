/*
 * Turns IPv4 and IPv6 addresses into a tagged 16-byte value and back into text, and tests and
 * hashes that value. Text comes in through parse_ip_text, which tries the IPv4 rules and, if they
 * fail, splits off the zone, reads the groups with parse_ipv6_text and turns the zone into an
 * interface index. format_ip goes the other way, choosing the notation from the family and the
 * groups. The functions share no mutable state, so they can be called in any order.
 */
#include "platform/ip_address.h"

#include "platform/adapter_index.h"
#include "platform/ipv4_text.h"

#include <charconv>

namespace platform {

IpAddress::IpAddress(std::uint32_t ipv4_host_order)
{
    // The highest byte goes first: 0xEF010203 becomes 239, 1, 2, 3. The other twelve bytes keep
    // the zeros of the member initializer, which the defaulted comparison relies on.
    bytes[0] = std::uint8_t(ipv4_host_order >> 24);
    bytes[1] = std::uint8_t(ipv4_host_order >> 16);
    bytes[2] = std::uint8_t(ipv4_host_order >> 8);
    bytes[3] = std::uint8_t(ipv4_host_order);
}

IpAddress IpAddress::ipv6(const std::array<std::uint8_t, 16> &bytes, std::uint32_t scope_id)
{
    IpAddress address;
    address.family = Family::ipv6;
    address.bytes = bytes;
    address.scope_id = scope_id;
    return address;
}

std::uint32_t IpAddress::ipv4() const
{
    if (!is_ipv4())
        return 0;
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

IpAddress IpAddress::without_scope() const
{
    IpAddress copy = *this;
    copy.scope_id = 0;
    return copy;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Reads one group per turn of the loop, into head before a "::" and into tail after it. The gap's
// length is known only at the end, so groups get their final places after the loop. For "::" alone
// the loop never runs and all eight groups stay zero.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text)
{
    // Up to eight 16-bit groups; the ones after "::" are collected apart and
    // moved to the end once the whole text is read.
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    int head_count = 0;
    int tail_count = 0;
    bool compressed = false;
    std::size_t pos = 0;
    if (text.empty())
        return std::nullopt;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        pos = 2;
    } else if (text[0] == ':') {
        return std::nullopt;
    }
    std::optional<std::uint32_t> ipv4_tail;
    while (pos < text.size()) {
        const int used = head_count + tail_count;
        // A dotted IPv4 tail takes the last two groups.
        const std::size_t next_colon = text.find(':', pos);
        const std::string_view part = text.substr(pos, next_colon == std::string_view::npos ? text.npos : next_colon - pos);
        if (next_colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            ipv4_tail = parse_dotted_ipv4(part);
            if (!ipv4_tail || used + 2 > 8)
                return std::nullopt;
            pos = text.size();
            break;
        }
        // The limit of four digits keeps the value within 16 bits, and the limit on used keeps the
        // writes inside head and tail. An empty part comes from a third colon, as in "1:::2".
        if (part.empty() || part.size() > 4 || used >= 8)
            return std::nullopt;
        std::uint16_t value = 0;
        for (const char c : part) {
            const int digit = hex_digit(c);
            if (digit < 0)
                return std::nullopt;
            value = std::uint16_t(value << 4 | digit);
        }
        (compressed ? tail[std::size_t(tail_count++)] : head[std::size_t(head_count++)]) = value;
        pos += part.size();
        if (pos == text.size())
            break;
        // At a colon: "::" once, or a single colon followed by another group.
        if (text.substr(pos, 2) == "::") {
            if (compressed)
                return std::nullopt;
            compressed = true;
            pos += 2;
        } else {
            ++pos;
            if (pos == text.size())
                return std::nullopt;  // "1::2:" ends in a lone colon
        }
    }
    std::array<std::uint16_t, 8> groups{};
    const int tail_groups = tail_count + (ipv4_tail ? 2 : 0);
    const int head_groups = compressed ? head_count : head_count + (ipv4_tail ? 2 : 0);
    // A "::" has to stand for at least one group: "1:2:3:4:5:6:7::" passes with seven,
    // "1:2:3:4:5:6:7::8" fails with eight.
    if (compressed ? head_count + tail_groups > 7 : head_groups != 8)
        return std::nullopt;
    for (int i = 0; i < head_count; ++i)
        groups[std::size_t(i)] = head[std::size_t(i)];
    // Without "::" the groups and the IPv4 tail fill all eight in order.
    const int tail_start = compressed ? 8 - tail_groups : head_count;
    for (int i = 0; i < tail_count; ++i)
        groups[std::size_t(tail_start + i)] = tail[std::size_t(i)];
    if (ipv4_tail) {
        groups[6] = std::uint16_t(*ipv4_tail >> 16);
        groups[7] = std::uint16_t(*ipv4_tail & 0xFFFF);
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = std::uint8_t(groups[i] >> 8);
        bytes[2 * i + 1] = std::uint8_t(groups[i]);
    }
    return bytes;
}

std::pair<std::string_view, std::string_view> split_zone(std::string_view text)
{
    // The first '%' splits the text; a later one stays in the zone.
    const std::size_t percent = text.find('%');
    if (percent == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, percent), text.substr(percent + 1)};
}

std::optional<IpAddress> parse_ip_text(std::string_view text)
{
    // IPv4 first, as it has always been read: "239.1" stays 239.0.0.1.
    if (const std::optional<std::uint32_t> v4 = parse_ipv4_text(text))
        return IpAddress(*v4);
    const auto [address_text, zone] = split_zone(text);
    const std::optional<std::array<std::uint8_t, 16>> bytes = parse_ipv6_text(address_text);
    if (!bytes)
        return std::nullopt;
    std::uint32_t scope = 0;
    // The sizes differ exactly when there was a '%'. The zone alone can't tell "fe80::1%" from
    // "fe80::1", as it is empty for both, and the first must fail.
    if (address_text.size() != text.size()) {
        if (zone.empty())
            return std::nullopt;
        // The zone counts as an index only if the number uses all of it and fits 32 bits. A name
        // that starts with digits stops the conversion early and is looked up as an adapter,
        // replacing the partial number in scope.
        const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
        if (error != std::errc() || end != zone.data() + zone.size()) {
            scope = adapter_index_by_name(std::string(zone));
            if (scope == 0)
                return std::nullopt;
        } else if (scope == 0) {
            // "%0" is refused because a scope_id of 0 already means no zone.
            return std::nullopt;
        }
    }
    return IpAddress::ipv6(*bytes, scope);
}

std::string format_ip(const IpAddress &address)
{
    if (address.is_ipv4())
        return format_ipv4(address.ipv4());
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = std::uint16_t(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
    static constexpr char digits[] = "0123456789abcdef";
    const auto hex = [](std::uint16_t value) {
        std::string out;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (value >> shift) & 0xF;
            // Leading zeros are skipped, but zeros after the first digit stay: 0x0a0b gives "a0b".
            // The test for shift 0 makes a zero group print "0" and not nothing.
            if (digit != 0 || started || shift == 0) {
                out += digits[digit];
                started = true;
            }
        }
        return out;
    };
    std::string text;
    // An IPv4 address inside IPv6 keeps its dotted tail, as inet_ntop and
    // RFC 5952 write it: mapped (::ffff:a.b.c.d) and the old compatible
    // form (::a.b.c.d, not :: or ::1).
    const bool leading_zeros = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0;
    const bool mapped = leading_zeros && groups[5] == 0xFFFF;
    const bool compatible = leading_zeros && groups[5] == 0 && groups[6] != 0;
    if (mapped || compatible) {
        text = (mapped ? "::ffff:" : "::") + format_ipv4(std::uint32_t(groups[6]) << 16 | groups[7]);
    } else {
        // RFC 5952: the longest run of two or more zero groups, the first of equals.
        int best_start = -1;
        // Starting at 1 keeps a lone zero group from being shortened.
        int best_length = 1;
        for (int i = 0; i < 8;) {
            if (groups[std::size_t(i)] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[std::size_t(j)] == 0)
                ++j;
            if (j - i > best_length) {
                best_start = i;
                best_length = j - i;
            }
            i = j;
        }
        for (int i = 0; i < 8; ++i) {
            if (i == best_start) {
                text += "::";
                // The loop's own ++i steps over the last group of the run.
                i += best_length - 1;
                continue;
            }
            // No separator is needed at the start or right after "::", which already ends in a
            // colon.
            if (!text.empty() && text.back() != ':')
                text += ':';
            text += hex(groups[std::size_t(i)]);
        }
    }
    if (address.scope_id != 0)
        text += '%' + std::to_string(address.scope_id);
    return text;
}

bool is_multicast(const IpAddress &address)
{
    return address.is_ipv4() ? is_multicast_ipv4(address.ipv4()) : address.bytes[0] == 0xFF;
}

bool is_link_local(const IpAddress &address)
{
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return address.is_ipv6() && address.bytes[0] == 0xFE && (address.bytes[1] & 0xC0) == 0x80;
}

bool is_link_scoped_group(const IpAddress &address)
{
    // The low four bits hold the scope and the high four the flags, so ff12:: counts like ff02::.
    const int scope = address.bytes[1] & 0x0F;
    return address.is_ipv6() && address.bytes[0] == 0xFF && (scope == 1 || scope == 2);
}

std::size_t IpAddressHash::operator()(const IpAddress &address) const
{
    // FNV-1a over the bytes and the family: cheap, and no two families mix.
    std::uint64_t hash = 1469598103934665603ull ^ std::uint64_t(address.family);
    for (const std::uint8_t byte : address.bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    // The zone is mixed in last, so the hash draws on the same three fields that equality
    // compares, and equal addresses hash alike.
    return std::size_t(hash ^ address.scope_id);
}

} // namespace platform
