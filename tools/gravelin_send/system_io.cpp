/*
 * Sends UDP datagrams to one fixed destination and wraps the system calls this needs on Windows,
 * Linux and other POSIX systems. UdpSender::open creates the socket, applies the options and
 * stores the destination address as raw bytes; send and send_batch then reuse that address and the
 * handle, so open has to succeed before either is called. On Windows a NetworkLibrary must be
 * alive first, because it starts Winsock. Failed sends are sorted into transient and fatal by one
 * shared table of error codes, while setup and lookup failures come back as text. The remaining
 * functions find adapters and group memberships and sleep until a given time.
 */
#include "system_io.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace gravelin_send {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
// The code is overwritten by later failing calls on the same thread, so callers read it straight
// after the failure.
int last_socket_error() { return WSAGetLastError(); }
int close_native(NativeSocket s) { return closesocket(s); }
using OptionValue = DWORD; // Winsock takes DWORD for these options
#else
using NativeSocket = int;
constexpr NativeSocket NO_SOCKET = -1;
int last_socket_error() { return errno; }
int close_native(NativeSocket s) { return ::close(s); }
using OptionValue = int;
#endif

// Decides whether a failed send may be followed by further sends. The listed codes are conditions
// that can pass, such as full buffers, a timeout, or a network or host that is down or
// unreachable; a code not listed is fatal.
bool is_transient(int code)
{
#ifdef _WIN32
    switch (code) {
    case WSAENOBUFS: case WSAEWOULDBLOCK: case WSAETIMEDOUT: case WSAEINTR: case WSAENETUNREACH:
    case WSAEHOSTUNREACH: case WSAENETDOWN: case WSAEHOSTDOWN: case WSAECONNRESET: case WSAECONNREFUSED:
        return true;
    }
#else
    switch (code) {
    case ENOBUFS: case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second case label would not compile,
    // hence the preprocessor test.
    case EWOULDBLOCK:
#endif
    case ENOMEM: case EINTR: case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN: case EHOSTDOWN: case ECONNREFUSED:
        return true;
    }
#endif
    return false;
}

sockaddr_in make_address(uint32_t address, uint16_t port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

// Joins the failed step and the system's reason for it. It reads the last socket error itself, so
// it has to be called before another system call can replace that error.
std::string step_error(const std::string &step)
{
    return step + ": " + system_error_text(last_socket_error());
}

// The size passed to the system is that of T, so the caller must choose the exact type the option
// expects, for instance OptionValue, in_addr or timeval. The cast to const char * is what
// Winsock's prototype wants; elsewhere it converts to const void *.
template <typename T>
bool set_option(NativeSocket s, int level, int name, const T &value)
{
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

std::string dotted(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

} // namespace

// Scratch arrays for sendmmsg, kept between calls so that a steady stream of batches does not
// allocate each time. Entry i of messages points at entry i of parts. Empty where sendmmsg is not
// used.
struct BatchBuffers {
#if defined(__linux__)
    std::vector<mmsghdr> messages;
    std::vector<iovec> parts;
#endif
};

NetworkLibrary::NetworkLibrary()
{
#ifdef _WIN32
    WSADATA data;
    // WSAStartup returns its error code directly, so WSAGetLastError is not consulted here.
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0)
        error_ = "cannot start Winsock: " + system_error_text(result);
    else
        started_ = true;
#endif
}

NetworkLibrary::~NetworkLibrary()
{
#ifdef _WIN32
    // WSACleanup has to balance a successful WSAStartup, so a failed start is not cleaned up.
    if (started_)
        WSACleanup();
#endif
}

// Constructor and destructor are defined below BatchBuffers, where its complete type is known for
// destroying batch_.
UdpSender::UdpSender() = default;

UdpSender::~UdpSender()
{
    close();
}

// May be called repeatedly: open_ alone says whether handle_ is a live socket, so a second call
// does nothing and the stale handle value is not closed again.
void UdpSender::close()
{
    if (open_)
        close_native(static_cast<NativeSocket>(handle_));
    open_ = false;
}

// Returns an empty string on success, otherwise the step that failed and why. After a failure past
// socket creation the socket stays open until the next open, a close or the destructor.
std::string UdpSender::open(const SocketSettings &settings)
{
    close();
    const bool ipv6 = settings.destination.is_ipv6();
    const NativeSocket s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == NO_SOCKET)
        return step_error("cannot create a UDP socket");
    // Stored before any option is set, so that close releases the socket on every later error
    // return, and so that open_ipv6 can pick it up from handle_.
    handle_ = static_cast<std::uintptr_t>(s);
    open_ = true;

#ifdef _WIN32
    // Limits how long one blocked send can hold up the run to a second. When it expires the send
    // fails with WSAETIMEDOUT here or EAGAIN on POSIX, both of which is_transient accepts. Winsock
    // takes milliseconds in a DWORD, POSIX a timeval.
    const DWORD timeout_ms = 1000;
    if (!set_option(s, SOL_SOCKET, SO_SNDTIMEO, timeout_ms))
#else
    const timeval timeout{1, 0};
    if (!set_option(s, SOL_SOCKET, SO_SNDTIMEO, timeout))
#endif
        return step_error("cannot set the send timeout");

    if (ipv6)
        return open_ipv6(settings);
    if (settings.interface_address) {
        // Bound first: for an address that is not this host's, bind gives the
        // clearest error.
        const uint32_t interface_address = settings.interface_address->ipv4();
        // Port 0 lets the system pick the source port.
        const sockaddr_in local = make_address(interface_address, 0);
        if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return step_error("cannot bind to " + dotted(interface_address));
        // Binding sets the source address; the adapter for outgoing multicast is a separate
        // option.
        if (settings.multicast) {
            in_addr interface_in;
            interface_in.s_addr = htonl(interface_address);
            if (!set_option(s, IPPROTO_IP, IP_MULTICAST_IF, interface_in))
                return step_error("cannot send multicast through " + dotted(interface_address));
        }
    }
    // Multicast and unicast have separate TTL options, so setting the wrong one would have no
    // effect on these datagrams. Without a TTL in the settings the system default stays.
    if (settings.multicast) {
        if (settings.ttl && !set_option(s, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<OptionValue>(*settings.ttl)))
            return step_error("cannot set the multicast TTL to " + std::to_string(*settings.ttl));
        // Set in both directions, because loopback is on by default and leaving it alone would not
        // turn it off.
        if (!set_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<OptionValue>(settings.loopback ? 1 : 0)))
            return step_error(std::string("cannot turn multicast loopback ") + (settings.loopback ? "on" : "off"));
    } else if (settings.ttl && !set_option(s, IPPROTO_IP, IP_TTL, static_cast<OptionValue>(*settings.ttl))) {
        return step_error("cannot set the TTL to " + std::to_string(*settings.ttl));
    }

    const sockaddr_in destination = make_address(settings.destination.ipv4(), settings.port);
    // destination_ is raw storage shared by both address families; destination_length_ records how
    // much of it is used, and the send calls pass both on.
    static_assert(sizeof destination <= sizeof destination_);
    std::memcpy(destination_, &destination, sizeof destination);
    destination_length_ = sizeof destination;
    return {};
}

// Second half of open for IPv6 destinations. It expects handle_ to hold the new socket with its
// send timeout already set, and reports errors the same way.
std::string UdpSender::open_ipv6(const SocketSettings &settings)
{
    const NativeSocket s = static_cast<NativeSocket>(handle_);
    const std::string through = "adapter " + std::to_string(settings.interface_index);
    if (settings.interface_address) {
        // Bound first, as for IPv4: the datagrams leave from this address.
        sockaddr_in6 local;
        std::memset(&local, 0, sizeof local);
        local.sin6_family = AF_INET6;
        std::memcpy(&local.sin6_addr, settings.interface_address->bytes.data(), 16);
        if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return step_error("cannot bind to " + platform::format_ip(*settings.interface_address));
    }
    if (settings.multicast) {
        // Index 0 means no adapter was chosen, which leaves the choice to the system.
        if (settings.interface_index != 0 &&
            !set_option(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<OptionValue>(settings.interface_index)))
            return step_error("cannot send multicast through " + through);
        if (settings.ttl &&
            !set_option(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<OptionValue>(*settings.ttl)))
            return step_error("cannot set the multicast hop limit to " + std::to_string(*settings.ttl));
        if (!set_option(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, static_cast<OptionValue>(settings.loopback ? 1 : 0)))
            return step_error(std::string("cannot turn multicast loopback ") + (settings.loopback ? "on" : "off"));
    } else if (settings.ttl &&
               !set_option(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, static_cast<OptionValue>(*settings.ttl))) {
        return step_error("cannot set the hop limit to " + std::to_string(*settings.ttl));
    }
    sockaddr_in6 destination;
    // Clearing everything also leaves the scope id at 0, which stays that way for addresses that
    // are not tied to a link.
    std::memset(&destination, 0, sizeof destination);
    destination.sin6_family = AF_INET6;
    destination.sin6_port = htons(settings.port);
    std::memcpy(&destination.sin6_addr, settings.destination.bytes.data(), 16);
    // A link-scoped group or link-local address is meaningful only with its adapter.
    if (platform::is_link_scoped_group(settings.destination) || platform::is_link_local(settings.destination))
        destination.sin6_scope_id = settings.interface_index;
    static_assert(sizeof destination <= sizeof destination_);
    std::memcpy(destination_, &destination, sizeof destination);
    destination_length_ = sizeof destination;
    return {};
}

// Sends one datagram to the stored destination. UDP sends a datagram whole or not at all, so only
// failure is checked, not the byte count.
SendResult UdpSender::send(const uint8_t *data, std::size_t size)
{
    const NativeSocket s = static_cast<NativeSocket>(handle_);
    const auto *to = reinterpret_cast<const sockaddr *>(destination_);
#ifdef _WIN32
    const int result = ::sendto(s, reinterpret_cast<const char *>(data), static_cast<int>(size), 0, to, destination_length_);
    const bool failed = result == SOCKET_ERROR;
#else
    const ssize_t result = ::sendto(s, data, size, 0, to, static_cast<socklen_t>(destination_length_));
    const bool failed = result < 0;
#endif
    if (!failed)
        return {SendStatus::sent, 0};
    const int code = last_socket_error();
    return {is_transient(code) ? SendStatus::transient_error : SendStatus::fatal_error, code};
}

// Returns how many datagrams from the front of the span were sent, plus the error that stopped it,
// if one is known. The count can be short without an error, so the caller has to offer the rest
// again: of 1500 datagrams, one Linux call takes at most 1024.
BatchResult UdpSender::send_batch(std::span<const DatagramView> datagrams)
{
    if (datagrams.empty())
        return {};
#if defined(__linux__)
    if (!batch_)
        batch_ = std::make_unique<BatchBuffers>();
    // Linux refuses more than UIO_MAXIOV (1024) messages in one call.
    const std::size_t count = std::min<std::size_t>(datagrams.size(), 1024);
    // The arrays grow but do not shrink. Resizing comes before the loop because the headers store
    // pointers into parts, which a later reallocation would leave dangling.
    if (batch_->messages.size() < count) {
        batch_->messages.resize(count);
        batch_->parts.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        iovec &part = batch_->parts[i];
        // iov_base is not const because receiving uses the same struct; sending only reads through
        // it.
        part.iov_base = const_cast<uint8_t *>(datagrams[i].data);
        part.iov_len = datagrams[i].size;
        msghdr &header = batch_->messages[i].msg_hdr;
        // The entry may hold values from an earlier batch, so control data and flags are cleared
        // as well.
        header = msghdr{};
        header.msg_name = destination_;
        header.msg_namelen = static_cast<socklen_t>(destination_length_);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
    }
    const int result = ::sendmmsg(static_cast<NativeSocket>(handle_), batch_->messages.data(),
                                  static_cast<unsigned>(count), 0);
    if (result < 0) {
        // The first datagram failed; sendmmsg reports an error only then.
        const int code = last_socket_error();
        return {0, {is_transient(code) ? SendStatus::transient_error : SendStatus::fatal_error, code}};
    }
    // If a later datagram fails, sendmmsg returns the number sent before it and no error. When the
    // caller retries from there, that datagram is first and its error, if it persists, is
    // reported.
    return {static_cast<std::size_t>(result), {}};
#else
    // One system call per datagram. A failure at index 3 returns 3 sent and that error, and the
    // datagrams after it are not tried.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const SendResult result = send(datagrams[i].data, datagrams[i].size);
        if (result.status != SendStatus::sent)
            return {i, result};
    }
    return {datagrams.size(), {}};
#endif
}

// Gives the first IPv4 address of the named adapter in host order, or an error that tells an
// unknown name from an adapter without IPv4. On Windows the name may be the friendly name or the
// adapter's internal one.
InterfaceLookup interface_address_by_name(const std::string &name)
{
    const std::string unknown = "no network interface named '" + name + "'";
    const std::string no_address = "network interface '" + name + "' has no IPv4 address";
#ifdef _WIN32
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // This starting value makes the loop run the first time. Each call that finds the buffer too
    // small writes the needed size to size, which the next attempt allocates.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA)
        return {std::nullopt, unknown};
    if (result != NO_ERROR)
        return {std::nullopt, "cannot list the network interfaces: " + system_error_text(static_cast<int>(result))};
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        std::string friendly;
        if (adapter->FriendlyName) {
            const int length = WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, nullptr, 0, nullptr, nullptr);
            // The length includes the terminating zero, so 1 means an empty name. "Ethernet" gives
            // 9: the string is sized to 9 for the conversion, then cut to 8 so that it compares
            // equal to name.
            if (length > 1) {
                friendly.resize(static_cast<std::size_t>(length));
                WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, friendly.data(), length, nullptr, nullptr);
                friendly.resize(static_cast<std::size_t>(length - 1));
            }
        }
        if (friendly != name && (adapter->AdapterName == nullptr || name != adapter->AdapterName))
            continue;
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr *address = unicast->Address.lpSockaddr;
            if (address && address->sa_family == AF_INET)
                return {ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr), {}};
        }
        return {std::nullopt, no_address};
    }
    return {std::nullopt, unknown};
#else
    // Checked first, since the address list alone cannot tell a missing interface from one without
    // an address.
    if (::if_nametoindex(name.c_str()) == 0)
        return {std::nullopt, unknown};
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {std::nullopt, "cannot list the network interfaces: " + system_error_text(errno)};
    InterfaceLookup found{std::nullopt, no_address};
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // An entry can have no address at all, so the pointer is tested before its family.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && name == entry->ifa_name) {
            found = {ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr), {}};
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
#endif
}

// Gives the index that IPv6 needs to name an adapter, or 0 with an error text.
InterfaceIndexLookup interface_index_by_name(const std::string &name)
{
    const std::string unknown = "no network interface named '" + name + "'";
#ifdef _WIN32
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        // Both families are listed here, so an adapter is found by name even if it has no IPv4
        // address.
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA)
        return {0, unknown};
    if (result != NO_ERROR)
        return {0, "cannot list the network interfaces: " + system_error_text(static_cast<int>(result))};
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        std::string friendly;
        if (adapter->FriendlyName) {
            const int length = WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, nullptr, 0, nullptr, nullptr);
            if (length > 1) {
                friendly.resize(static_cast<std::size_t>(length));
                WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, friendly.data(), length, nullptr, nullptr);
                friendly.resize(static_cast<std::size_t>(length - 1));
            }
        }
        // Windows keeps separate IPv4 and IPv6 indexes. The IPv6 one is preferred; it is 0 on an
        // adapter without IPv6, and then the other is used.
        if (friendly == name || (adapter->AdapterName != nullptr && name == adapter->AdapterName))
            return {adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : adapter->IfIndex, {}};
    }
    return {0, unknown};
#else
    // A zone may also be the index itself ("ff02::1%3").
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
        // At most nine digits get here, so the largest value, 999999999, fits in 32 bits and stoul
        // cannot throw.
        const unsigned index = static_cast<unsigned>(std::stoul(name));
        char found[IF_NAMESIZE] = {};
        // A number counts only if an interface has that index now; 0 is refused because it stands
        // for no interface.
        if (index != 0 && ::if_indextoname(index, found))
            return {index, {}};
        return {0, unknown};
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return {0, unknown};
    return {index, {}};
#endif
}

// Compares all 16 address bytes with the IPv6 addresses of this host and returns the index of the
// first adapter that matches. If two adapters share a link-local address, the first one listed
// wins.
InterfaceIndexLookup interface_index_by_address(const platform::IpAddress &address)
{
    const std::string none = "no network interface has the address " + platform::format_ip(address);
#ifdef _WIN32
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return {0, none};
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr *found = unicast->Address.lpSockaddr;
            if (found && found->sa_family == AF_INET6 &&
                std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(found)->sin6_addr, address.bytes.data(), 16) == 0)
                return {adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : adapter->IfIndex, {}};
        }
    }
    return {0, none};
#else
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {0, "cannot list the network interfaces: " + system_error_text(errno)};
    InterfaceIndexLookup found{0, none};
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6 && entry->ifa_name &&
            std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, address.bytes.data(),
                        16) == 0) {
            // The name belongs to the list, so the index is looked up before the list is freed.
            found = {::if_nametoindex(entry->ifa_name), {}};
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
#endif
}

// Works on text alone, without touching the system. device remembers the latest device line, and
// the group lines below it are credited to that device. group is in host order.
std::vector<std::string> devices_in_igmp_table(const std::string &table, uint32_t group)
{
    // A device line ("2\teth0      :     3      V3") is followed by one
    // indented line per group ("\t\t\t\t100CFEEF     1 0:00000000\t\t0"),
    // the group written as the hexadecimal of its network-order word.
    std::vector<std::string> devices;
    std::istringstream lines(table);
    std::string line, device;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::istringstream words(line);
        if (line[0] >= '0' && line[0] <= '9') {
            std::string index;
            words >> index >> device;
            // The colon may directly follow the name, as in "eth0:", and is cut off.
            if (const std::size_t colon = device.find(':'); colon != std::string::npos)
                device.resize(colon);
            continue;
        }
        // Skips the table's heading, which starts with a letter, and group lines that come before
        // a device.
        if (line[0] != '\t' || device.empty())
            continue;
        std::string word;
        words >> word;
        unsigned long value = 0;
        try {
            std::size_t used = 0;
            value = std::stoul(word, &used, 16);
            // A group is exactly eight hexadecimal digits; a longer, shorter or partly numeric
            // word is passed over, as is one on which stoul throws.
            if (used != word.size() || word.size() != 8)
                continue;
        } catch (const std::exception &) {
            continue;
        }
        // On a little-endian host 100CFEEF becomes 0xEFFE0C10, which is 239.254.12.16. A device's
        // groups stand together, so comparing with the last entry is enough to avoid listing it
        // twice.
        if (ntohl(static_cast<uint32_t>(value)) == group && (devices.empty() || devices.back() != device))
            devices.push_back(device);
    }
    return devices;
}

// An empty list means the table was read and no device has joined; nullopt means the answer is
// unknown.
std::optional<std::vector<std::string>> devices_joined_to(uint32_t group)
{
#ifdef __linux__
    std::ifstream file("/proc/net/igmp");
    if (!file)
        return std::nullopt;
    const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return devices_in_igmp_table(table, group);
#else
    // Windows lists memberships only through netsh; too slow and too
    // wordy to run before every send.
    (void)group;
    return std::nullopt;
#endif
}

std::string system_error_text(int code)
{
    std::string text;
#ifdef _WIN32
    // The system allocates this buffer, so it has to be released with LocalFree, after the text
    // has been taken from it.
    char *buffer = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
        LocalFree(buffer);
#else
    text = std::strerror(code);
#endif
    // Windows messages end in a full stop and a line break, which would break up the line this
    // text is put into: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "error " + std::to_string(code);
    return text;
}

void prepare_precise_sleep()
{
#ifdef __linux__
    // The default 50 us slack would make every wake-up late by up to that much.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

#ifdef _WIN32

namespace {
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
// Windows 10 1803 and later; older systems fall back to Sleep() and its
// scheduler-tick granularity.
HANDLE high_resolution_timer()
{
    // Created on first use and kept for the life of the process. A failed creation is remembered
    // too, as a null handle, so later calls go straight to the fallback. All callers share the one
    // timer, and setting it again replaces the earlier due time.
    static const HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    return timer;
}
} // namespace

void sleep_until(std::chrono::steady_clock::time_point until)
{
    const auto remaining = until - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds::zero())
        return;
    if (const HANDLE timer = high_resolution_timer()) {
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: 1.5 ms becomes -15000.
        due.QuadPart = -static_cast<LONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count() / 100);
        // Less than 100 ns rounds to 0, which would be read as an absolute time; -1 is the
        // shortest relative wait.
        if (due.QuadPart == 0)
            due.QuadPart = -1;
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, INFINITE);
            return;
        }
    }
    // Whole milliseconds, rounded down: 1.9 ms sleeps for 1, and under a millisecond only yields.
    // This can return before the target, so the caller still has to watch the clock.
    Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count()));
}

// How late a wake-up may be, for callers that stop sleeping this long before the target and spin
// through the rest. Without the fine timer it has to cover a scheduler tick of about 16 ms.
std::chrono::nanoseconds sleep_lateness_margin()
{
    using namespace std::chrono_literals;
    return high_resolution_timer() ? std::chrono::nanoseconds(2ms) : std::chrono::nanoseconds(20ms);
}

#else

// Returns at once when the time has passed. A signal can also end the sleep early, since an
// interrupted sleep is not resumed, so callers should check the clock afterwards.
void sleep_until(std::chrono::steady_clock::time_point until)
{
    const auto remaining = until - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds::zero())
        return;
    // An absolute wake-up, so a preemption between working out the target and
    // going to sleep does not lengthen the sleep.
    timespec target;
    ::clock_gettime(CLOCK_MONOTONIC, &target);
    // The sum can exceed a second and is carried over: 900,000,000 plus 250,000,000 adds 1 to
    // tv_sec and leaves 150,000,000, because clock_nanosleep rejects a tv_nsec of a full second or
    // more.
    const int64_t nanoseconds = target.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    target.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    target.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
}

std::chrono::nanoseconds sleep_lateness_margin()
{
    using namespace std::chrono_literals;
    // Much smaller than the Windows margins, so less of each wait is spent spinning.
    return std::chrono::nanoseconds(100us);
}

#endif

} // namespace gravelin_send
