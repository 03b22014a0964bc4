#pragma once

// What gravelin-send needs from the operating system beyond standard C++: the
// sending UDP socket and a precise sleep. This is the one file pair that knows
// which system it runs on (Winsock on Windows, BSD sockets elsewhere).

#include "platform/ip_address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gravelin_send {

// Winsock must be started before the first socket call and cleaned up after
// the last; elsewhere there is nothing to do. Keep one alive around all use.
class NetworkLibrary {
public:
    NetworkLibrary();
    ~NetworkLibrary();
    NetworkLibrary(const NetworkLibrary &) = delete;
    NetworkLibrary &operator=(const NetworkLibrary &) = delete;

    // Empty when the socket calls are ready.
    const std::string &error() const { return error_; }

private:
    std::string error_;
    [[maybe_unused]] bool started_ = false; // only Winsock needs cleaning up
};

struct SocketSettings {
    platform::IpAddress destination; // its family is the socket's
    uint16_t port = 0;
    std::optional<platform::IpAddress> interface_address; // IPv4: bound and, for multicast, IP_MULTICAST_IF
    // IPv6: the adapter to send through (IPV6_MULTICAST_IF, and the zone of a
    // link-scoped destination); 0 leaves it to the routes.
    unsigned interface_index = 0;
    bool multicast = false;
    // IP_MULTICAST_TTL / IPV6_MULTICAST_HOPS for multicast, IP_TTL /
    // IPV6_UNICAST_HOPS otherwise; nullopt keeps the default
    std::optional<int> ttl;
    bool loopback = false;  // IP_MULTICAST_LOOP / IPV6_MULTICAST_LOOP, multicast only
};

enum class SendStatus {
    sent,
    // Lack of buffer space, a send timeout or a network that is away for now:
    // later datagrams may well go.
    transient_error,
    // Every later datagram would fail the same way (no permission, too big, ...).
    fatal_error,
};

struct SendResult {
    SendStatus status = SendStatus::sent;
    int code = 0; // errno, or the Winsock error number
};

// One datagram of a batch: bytes the caller keeps until the send returns.
struct DatagramView {
    const uint8_t *data = nullptr;
    std::size_t size = 0;
};

// What became of a batch: the first `sent` datagrams went. When fewer went
// than were given, `failure` says why the next one did not (status sent: the
// system simply took fewer, send the rest again).
struct BatchResult {
    std::size_t sent = 0;
    SendResult failure;
};

struct BatchBuffers; // the system's message arrays, kept between calls

class UdpSender {
public:
    UdpSender();
    ~UdpSender();
    UdpSender(const UdpSender &) = delete;
    UdpSender &operator=(const UdpSender &) = delete;

    // Creates and configures the socket; returns an error text naming the
    // failed step, empty on success.
    std::string open(const SocketSettings &settings);
    // One datagram to the destination. A send blocks for at most about a
    // second (send timeout), so a stuck device cannot hold the run.
    SendResult send(const uint8_t *data, std::size_t size);
    // Several datagrams in as few system calls as the system allows: one
    // sendmmsg on Linux for up to 1024; on Windows, which has no batch send
    // for UDP short of registered I/O, one sendto each.
    BatchResult send_batch(std::span<const DatagramView> datagrams);

private:
    void close();
    std::string open_ipv6(const SocketSettings &settings);

    std::unique_ptr<BatchBuffers> batch_;

    std::uintptr_t handle_ = 0;
    bool open_ = false;
    // sockaddr_in or sockaddr_in6 of the destination, kept as bytes so this
    // header needs no system header.
    alignas(8) unsigned char destination_[32] = {};
    int destination_length_ = 0;
};

struct InterfaceLookup {
    std::optional<uint32_t> address; // host byte order
    std::string error;               // why there is none, for the user
};

// The first IPv4 address of the adapter called `name`: on Linux its kernel
// name ("eth0"), on Windows its friendly name ("Ethernet 2") or its GUID name.
InterfaceLookup interface_address_by_name(const std::string &name);

struct InterfaceIndexLookup {
    unsigned index = 0; // 0: none
    std::string error;  // why there is none, for the user
};
// The index of the adapter called `name` (as above), which IPv6 sends through.
InterfaceIndexLookup interface_index_by_name(const std::string &name);
// The index of the adapter that holds the IPv6 address.
InterfaceIndexLookup interface_index_by_address(const platform::IpAddress &address);

// The adapters on which this host (its network namespace, on Linux) has
// joined `group`; nullopt where the system cannot tell.
std::optional<std::vector<std::string>> devices_joined_to(uint32_t group);
// The adapters that the text of Linux's /proc/net/igmp lists under `group`.
std::vector<std::string> devices_in_igmp_table(const std::string &table, uint32_t group);

// The system's own text for errno or a Winsock error number, without a
// trailing full stop or line break.
std::string system_error_text(int code);

// Sets up the calling thread for short sleeps (Linux: 1 ns timer slack).
void prepare_precise_sleep();
// Sleeps until the steady clock reaches `until`, or somewhat later (see
// sleep_lateness_margin()); a signal may end the sleep early.
void sleep_until(std::chrono::steady_clock::time_point until);
// How late sleep_until() may wake here. The pacer spins through this last
// stretch before a datagram is due instead of sleeping.
std::chrono::nanoseconds sleep_lateness_margin();

} // namespace gravelin_send
