#include "platform/udp_socket.h"

#include "platform/windows_text_windows.h"

// winsock2.h must come before windows.h, or the old Winsock 1 names win.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The membership options of Winsock 2. Winsock 1 used 5 and 6 for them; a
// header mix-up that picked those would silently set some other option.
static_assert(IP_ADD_MEMBERSHIP == 12 && IP_DROP_MEMBERSHIP == 13, "Winsock 2 option numbers expected");
static_assert(sizeof(ip_mreq) == 8, "the membership value is two IPv4 addresses");
static_assert(IP_ADD_SOURCE_MEMBERSHIP == 15 && IP_DROP_SOURCE_MEMBERSHIP == 16, "Winsock 2 source options expected");
static_assert(sizeof(ip_mreq_source) == 12, "the source membership value is three IPv4 addresses");

namespace platform {

namespace {

constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
// The largest UDP payload over IPv4. Winsock discards what does not fit and
// says only that something did not, so every datagram is read whole here and
// its true length is known; the batch keeps its first bytes.
constexpr std::size_t LARGEST_DATAGRAM = 65507;

std::int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// WSARecvMsg is an extension: its address is asked of the provider per socket.
LPFN_WSARECVMSG find_recvmsg(SOCKET s)
{
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &returned,
                   nullptr, nullptr) != 0)
        return nullptr;
    return function;
}

// One WSAStartup for the life of the process and one WSACleanup at its end,
// however many sockets come and go.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        status_ = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession()
    {
        if (status_ == 0)
            ::WSACleanup();
    }
    WinsockSession(const WinsockSession &) = delete;
    WinsockSession &operator=(const WinsockSession &) = delete;

    int status() const { return status_; }  // 0, or the WSAStartup error

private:
    int status_ = 0;
};

int winsock_started()
{
    static WinsockSession session;
    return session.status();
}

SocketError error_from(int code) { return SocketError{code, system_error_text(code)}; }

SocketError last_error() { return error_from(::WSAGetLastError()); }

SocketError conflict(MembershipConflict kind)
{
    SocketError error = error_from(WSAEINVAL);
    error.conflict = kind;
    return error;
}

sockaddr_in socket_address(uint32_t address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

int family_of(const IpAddress &address) { return address.is_ipv4() ? AF_INET : AF_INET6; }

// The socket address of `address`:port, IPv4 or IPv6; `length` is what bind() takes.
sockaddr_storage socket_address(const IpAddress &address, uint16_t port, int &length)
{
    sockaddr_storage result{};
    if (address.is_ipv4()) {
        sockaddr_in in = socket_address(address.ipv4(), port);
        std::memcpy(&result, &in, sizeof in);
        length = sizeof in;
        return result;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = address.scope_id;
    std::memcpy(&result, &in6, sizeof in6);
    length = sizeof in6;
    return result;
}

// A received datagram's sender; an IPv6 one without its zone.
void read_sender(const sockaddr_storage &from, IpAddress &address, uint16_t &port)
{
    if (from.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &from, sizeof in6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        address = IpAddress::ipv6(bytes);
        port = ntohs(in6.sin6_port);
        return;
    }
    sockaddr_in in{};
    std::memcpy(&in, &from, sizeof in);
    address = IpAddress(ntohl(in.sin_addr.s_addr));
    port = ntohs(in.sin_port);
}

// The IPv6 interface index of the adapter that holds `address` (the zone of a
// link-local one says it already); 0 when no adapter holds it. IPv6 names the
// interface of a membership by this index.
unsigned ipv6_index_of(const IpAddress &address)
{
    if (address.scope_id != 0)
        return address.scope_id;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        // AF_UNSPEC: wine answers no list for AF_INET6 alone.
        status = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                      GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (status != NO_ERROR)
        return 0;
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr *found = unicast->Address.lpSockaddr;
            if (!found || found->sa_family != AF_INET6)
                continue;
            sockaddr_in6 in6{};
            std::memcpy(&in6, found, sizeof in6);
            // Windows gives the IPv6 index; wine leaves it 0 and gives IfIndex, which is the same number.
            if (std::memcmp(&in6.sin6_addr, address.bytes.data(), 16) == 0)
                return adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : adapter->IfIndex;
        }
    }
    return 0;
}

// The key of a membership in this socket's own record: the group and the
// interface address, as texts (one group is one key however it was typed).
std::string membership_key(const IpAddress &group, const IpAddress &interface_address)
{
    return format_ip(group) + ' ' + format_ip(interface_address);
}

bool set_int_option(SOCKET s, int level, int name, int value)
{
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

bool make_non_blocking(SOCKET s)
{
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(SOCKET s) : s_(s) {}
    ~SocketHandle() { reset(); }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    SocketHandle(SocketHandle &&other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
    SocketHandle &operator=(SocketHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            s_ = other.s_;
            other.s_ = INVALID_SOCKET;
        }
        return *this;
    }

    SOCKET get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCKET; }
    void reset()
    {
        if (s_ != INVALID_SOCKET)
            ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

// The socket that interrupt() writes one byte to and wait_readable() polls
// beside the real one: WSAPoll has no other way to be woken from outside.
// Bound exclusively so no other program on the host can bind the same port and
// take the wake-ups away; a stray datagram from elsewhere only costs one
// early return of a wait.
SocketHandle open_wake_socket(sockaddr_in &address)
{
    SocketHandle s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!s.valid())
        return s;
    address = socket_address(INADDR_LOOPBACK, 0);
    int length = sizeof address;
    if (!set_int_option(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1) || !make_non_blocking(s.get()) ||
        ::bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        s.reset();
    return s;
}

} // namespace

struct UdpSocket::Impl {
    SocketHandle sock;
    // Invalid when loopback refused a socket: waits then end only at their
    // timeout and interrupt() does nothing.
    SocketHandle wake;
    sockaddr_in wake_address{};
    uint16_t port = 0;
    IpAddress address;  // the bound adapter address, without a zone: the destination when the packet does not say
    // Present when the provider offers WSARecvMsg and IP_PKTINFO: then each
    // datagram names the address it was sent to (the group, or the adapter).
    LPFN_WSARECVMSG recvmsg = nullptr;
    std::vector<char> scratch = std::vector<char>(LARGEST_DATAGRAM + 1);

    // The sources of each group joined from chosen sources, keyed by (group,
    // interface address), and the groups joined for every source. Only join
    // and leave touch them, and they run on one thread.
    std::map<std::string, std::vector<IpAddress>> source_groups;
    std::set<std::string> any_source_groups;

    // IPv4 names the interface by its address, as it always has; IPv6 by the
    // adapter's index (MCAST_JOIN_GROUP and its kin).
    std::optional<SocketError> set_membership(bool add, const IpAddress &group, const IpAddress &interface_address)
    {
        if (group.is_ipv4()) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = htonl(group.ipv4());
            request.imr_interface.s_addr = htonl(interface_address.ipv4());
            if (::setsockopt(sock.get(), IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                             reinterpret_cast<const char *>(&request), sizeof request) != 0)
                return last_error();
            return std::nullopt;
        }
        const unsigned index = ipv6_index_of(interface_address);
        if (index == 0)
            return error_from(WSAEADDRNOTAVAIL);
        // IPV6_ADD_MEMBERSHIP names the interface by index as MCAST_JOIN_GROUP
        // does; Windows takes both, wine only this one (10042 for the other).
        ipv6_mreq request{};
        std::memcpy(&request.ipv6mr_multiaddr, group.bytes.data(), 16);
        request.ipv6mr_interface = index;
        if (::setsockopt(sock.get(), IPPROTO_IPV6, add ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                         reinterpret_cast<const char *>(&request), sizeof request) != 0)
            return last_error();
        return std::nullopt;
    }

    std::optional<SocketError> set_source_membership(bool add, const IpAddress &group, const IpAddress &source,
                                                     const IpAddress &interface_address)
    {
        if (group.is_ipv4()) {
            ip_mreq_source request{};
            request.imr_multiaddr.s_addr = htonl(group.ipv4());
            request.imr_sourceaddr.s_addr = htonl(source.ipv4());
            request.imr_interface.s_addr = htonl(interface_address.ipv4());
            if (::setsockopt(sock.get(), IPPROTO_IP, add ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP,
                             reinterpret_cast<const char *>(&request), sizeof request) != 0)
                return last_error();
            return std::nullopt;
        }
        const unsigned index = ipv6_index_of(interface_address);
        if (index == 0)
            return error_from(WSAEADDRNOTAVAIL);
        GROUP_SOURCE_REQ request{};
        request.gsr_interface = index;
        int length = 0;
        request.gsr_group = socket_address(group, 0, length);
        request.gsr_source = socket_address(source, 0, length);
        if (::setsockopt(sock.get(), IPPROTO_IPV6, add ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP,
                         reinterpret_cast<const char *>(&request), sizeof request) != 0)
            return last_error();
        return std::nullopt;
    }

    void drain_wake()
    {
        char scratch[64];
        while (::recv(wake.get(), scratch, sizeof scratch, 0) >= 0) {
        }
    }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() = default;

std::unique_ptr<UdpSocket> UdpSocket::open(const IpAddress &address, int port, SocketError &error)
{
    if (const int status = winsock_started(); status != 0) {
        error = error_from(status);
        return nullptr;
    }
    // The port is never wrapped into 16 bits: 65536 is no alias of port 0.
    if (port < 0 || port > 65535) {
        error = error_from(WSAEINVAL);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->sock = SocketHandle(::socket(family_of(address), SOCK_DGRAM, IPPROTO_UDP));
    if (!impl->sock.valid()) {
        error = last_error();
        return nullptr;
    }
    const SOCKET s = impl->sock.get();
    if (!set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1) || !make_non_blocking(s) ||
        (address.is_ipv6() && !set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 1))) {
        error = last_error();
        return nullptr;
    }
    // A wish, not a requirement: a smaller buffer only loses datagrams sooner.
    set_int_option(s, SOL_SOCKET, SO_RCVBUF, RECEIVE_BUFFER_BYTES);

    int length = 0;
    sockaddr_storage local = socket_address(address, uint16_t(port), length);
    if (::bind(s, reinterpret_cast<sockaddr *>(&local), length) != 0) {
        error = last_error();
        return nullptr;
    }
    length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        error = last_error();
        return nullptr;
    }
    IpAddress bound;
    read_sender(local, bound, impl->port);
    impl->address = address.without_scope();
    if (address.is_ipv4() ? set_int_option(s, IPPROTO_IP, IP_PKTINFO, 1)
                          : set_int_option(s, IPPROTO_IPV6, IPV6_PKTINFO, 1))
        impl->recvmsg = find_recvmsg(s);
    impl->wake = open_wake_socket(impl->wake_address);
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

// The two modes are kept apart from this socket's own record, before the
// system is asked, so every stack (and every platform) refuses a mix alike.
// A group or source of the other family than the socket is refused before
// the system is asked, alike on every platform.
std::optional<SocketError> UdpSocket::join(const IpAddress &group_text, const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    if (group.family != impl_->address.family)
        return error_from(WRONG_FAMILY_ERROR);
    const auto key = membership_key(group, interface_address);
    if (impl_->source_groups.count(key))
        return conflict(MembershipConflict::joined_with_sources);
    auto error = impl_->set_membership(true, group, interface_address);
    if (!error)
        impl_->any_source_groups.insert(key);
    return error;
}

std::optional<SocketError> UdpSocket::leave(const IpAddress &group_text, const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    if (group.family != impl_->address.family)
        return error_from(WRONG_FAMILY_ERROR);
    const auto key = membership_key(group, interface_address);
    if (impl_->source_groups.count(key))
        return conflict(MembershipConflict::joined_with_sources);
    auto error = impl_->set_membership(false, group, interface_address);
    if (!error)
        impl_->any_source_groups.erase(key);
    return error;
}

std::optional<SocketError> UdpSocket::join_source(const IpAddress &group_text, const IpAddress &source_text,
                                                  const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    const IpAddress source = source_text.without_scope();
    if (group.family != impl_->address.family || source.family != impl_->address.family)
        return error_from(WRONG_FAMILY_ERROR);
    const auto key = membership_key(group, interface_address);
    if (impl_->any_source_groups.count(key))
        return conflict(MembershipConflict::joined_without_source);
    auto &sources = impl_->source_groups[key];
    std::optional<SocketError> error;
    if (std::find(sources.begin(), sources.end(), source) != sources.end())
        error = error_from(WSAEINVAL);  // as a second join of a group
    else
        error = impl_->set_source_membership(true, group, source, interface_address);
    if (!error)
        sources.push_back(source);
    else if (sources.empty())
        impl_->source_groups.erase(key);
    return error;
}

std::optional<SocketError> UdpSocket::leave_source(const IpAddress &group_text, const IpAddress &source_text,
                                                   const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    const IpAddress source = source_text.without_scope();
    if (group.family != impl_->address.family || source.family != impl_->address.family)
        return error_from(WRONG_FAMILY_ERROR);
    const auto key = membership_key(group, interface_address);
    if (impl_->any_source_groups.count(key))
        return conflict(MembershipConflict::joined_without_source);
    const auto found = impl_->source_groups.find(key);
    if (found == impl_->source_groups.end() ||
        std::find(found->second.begin(), found->second.end(), source) == found->second.end())
        return error_from(WSAEADDRNOTAVAIL);
    auto error = impl_->set_source_membership(false, group, source, interface_address);
    if (!error) {
        auto &sources = found->second;
        sources.erase(std::find(sources.begin(), sources.end(), source));
        if (sources.empty())
            impl_->source_groups.erase(found);
    }
    return error;
}

bool UdpSocket::wait_readable(int timeout_ms)
{
    WSAPOLLFD set[2] = {};
    set[0].fd = impl_->sock.get();
    set[0].events = POLLRDNORM;
    ULONG count = 1;
    if (impl_->wake.valid()) {
        set[1].fd = impl_->wake.get();
        set[1].events = POLLRDNORM;
        count = 2;
    }
    const int ready = ::WSAPoll(set, count, timeout_ms);
    if (ready == SOCKET_ERROR) {
        // Not a reason to spin: the caller would come straight back here.
        ::Sleep(DWORD(timeout_ms < 0 ? 0 : timeout_ms));
        return true;
    }
    if (count == 2 && set[1].revents != 0)
        impl_->drain_wake();
    return ready > 0;
}

void UdpSocket::interrupt()
{
    if (!impl_->wake.valid())
        return;
    // A failure here (the wake socket's buffer is full) means a wake-up is
    // already pending, which is all that is wanted.
    const char byte = 1;
    ::sendto(impl_->wake.get(), &byte, 1, 0, reinterpret_cast<const sockaddr *>(&impl_->wake_address),
             sizeof impl_->wake_address);
}

// A plain loop of single receives: Winsock's batch reads (registered I/O)
// need buffers registered up front and a completion queue, more than this
// socket's one reader gains from.
std::optional<SocketError> UdpSocket::receive_batch(ReceiveBatch &batch)
{
    Impl &d = *impl_;
    batch.set_size(0);
    std::size_t filled = 0;
    while (filled < batch.capacity()) {
        sockaddr_storage sender{};
        IpAddress destination = d.address;
        std::size_t got = 0;
        if (d.recvmsg) {
            char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
            WSABUF data{ULONG(d.scratch.size()), d.scratch.data()};
            WSAMSG message{};
            message.name = reinterpret_cast<sockaddr *>(&sender);
            message.namelen = sizeof sender;
            message.lpBuffers = &data;
            message.dwBufferCount = 1;
            message.Control = WSABUF{sizeof control, control};
            DWORD received = 0;
            if (d.recvmsg(d.sock.get(), &message, &received, nullptr, nullptr) == SOCKET_ERROR) {
                const int code = ::WSAGetLastError();
                if (code == WSAEWOULDBLOCK)
                    break;
                // A cut datagram (WSAEMSGSIZE) can only be one IPv4 cannot
                // carry, since the scratch buffer holds the largest there is;
                // it counts as what was read.
                if (code != WSAEMSGSIZE)
                    return error_from(code);
            }
            got = received;
            for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&message); c; c = WSA_CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    IN_PKTINFO info{};
                    std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                    destination = IpAddress(ntohl(info.ipi_addr.s_addr));
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    IN6_PKTINFO info{};
                    std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                    std::array<std::uint8_t, 16> bytes{};
                    std::memcpy(bytes.data(), &info.ipi6_addr, 16);
                    destination = IpAddress::ipv6(bytes);
                }
            }
        } else {
            int sender_length = sizeof sender;
            const int result = ::recvfrom(d.sock.get(), d.scratch.data(), int(d.scratch.size()), 0,
                                          reinterpret_cast<sockaddr *>(&sender), &sender_length);
            if (result == SOCKET_ERROR) {
                const int code = ::WSAGetLastError();
                if (code == WSAEWOULDBLOCK)
                    break;
                if (code != WSAEMSGSIZE)
                    return error_from(code);
                got = d.scratch.size();
            } else {
                got = std::size_t(result);
            }
        }
        BatchDatagram &out = batch.entry(filled);
        out.data = batch.slot(filled);
        out.length = got;
        out.stored = std::min(got, batch.slot_bytes());
        std::memcpy(batch.slot(filled), d.scratch.data(), out.stored);
        read_sender(sender, out.sender_address, out.sender_port);
        out.destination_address = destination;
        out.arrival_ns = steady_now_ns();
        batch.set_size(++filled);
    }
    return std::nullopt;
}

int UdpSocket::local_port() const { return impl_->port; }

// Winsock keeps no drop count per socket; the system's UDP statistics
// (GetUdpStatisticsEx, "datagrams received with errors") count every socket
// of the host together, with other faults mixed in.
std::optional<std::uint64_t> UdpSocket::dropped_datagrams() const { return std::nullopt; }

std::string system_error_text(int native_code)
{
    if (auto text = system_message(DWORD(native_code)))
        return *text;
    const bool winsock = native_code >= WSABASEERR && native_code < WSABASEERR + 2000;
    return (winsock ? "Windows Sockets error " : "Windows error ") + std::to_string(native_code);
}

} // namespace platform
