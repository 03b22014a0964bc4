#pragma once

// An IPv4 or IPv6 address as the socket, the flow table and the sender use it:
// a value compared byte for byte, so "FF0E::1234" and "ff0e:0::1234" are one
// group. Plain C++ like the rest of the OS layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct IpAddress {
    enum class Family : std::uint8_t { ipv4, ipv6 };

    Family family = Family::ipv4;
    // Network byte order; an IPv4 address fills the first four bytes, the
    // rest stay zero so that equal addresses compare equal.
    std::array<std::uint8_t, 16> bytes{};
    // IPv6 only: the zone, that is the index of the interface a link-local
    // address or a link-scoped group belongs to; 0 for none.
    std::uint32_t scope_id = 0;

    IpAddress() = default;
    // An IPv4 address in host byte order: what every IPv4 caller already holds.
    IpAddress(std::uint32_t ipv4_host_order);  // NOLINT: implicit on purpose
    static IpAddress ipv6(const std::array<std::uint8_t, 16> &bytes, std::uint32_t scope_id = 0);

    bool is_ipv4() const { return family == Family::ipv4; }
    bool is_ipv6() const { return family == Family::ipv6; }
    // Host byte order; 0 for an IPv6 address.
    std::uint32_t ipv4() const;
    // The same address without its zone.
    IpAddress without_scope() const;

    bool operator==(const IpAddress &) const = default;
};

// IPv6 text as RFC 4291 writes it (hexadecimal groups, one "::", an IPv4
// tail such as "::ffff:10.0.0.1"), without a zone. Nothing before or after.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text);

// An address text: IPv4 by the classic inet_aton rules (as every IPv4 text
// has always been read), otherwise IPv6 with an optional zone after '%', by
// interface index ("fe80::1%3") or by adapter name ("ff02::1%eth0"). Empty
// when it is neither, or when the zone names no adapter.
std::optional<IpAddress> parse_ip_text(std::string_view text);

// Splits "address%zone" into the address and the zone; the zone is empty when
// there is none. For texts that must say which part was wrong.
std::pair<std::string_view, std::string_view> split_zone(std::string_view text);

// The canonical text: dotted decimal for IPv4; RFC 5952 for IPv6 (lower
// case, no leading zeros, the longest run of zero groups shortened to "::",
// "::ffff:a.b.c.d" and "::a.b.c.d" for IPv4 inside IPv6, as inet_ntop writes
// them), with "%index" when it has a zone.
std::string format_ip(const IpAddress &address);

// 224.0.0.0/4 for IPv4, ff00::/8 for IPv6.
bool is_multicast(const IpAddress &address);

// IPv6 link-local unicast (fe80::/10): meaningful only with its zone.
bool is_link_local(const IpAddress &address);

// IPv6 multicast of interface-local or link-local scope (ff01::/16,
// ff02::/16 and their flag variants): meaningful only on one interface.
bool is_link_scoped_group(const IpAddress &address);

struct IpAddressHash {
    std::size_t operator()(const IpAddress &address) const;
};

} // namespace platform
