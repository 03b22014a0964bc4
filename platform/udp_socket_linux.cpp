#include "platform/udp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Linux delivers no multicast to a socket bound to the adapter's unicast
// address, which is what the tool binds on Windows. To receive exactly what
// Windows would, each joined group gets a socket of its own, bound to
// group:port, tied to the adapter (SO_BINDTOIFINDEX) and deaf to memberships of
// other sockets (IP_MULTICAST_ALL off). That socket holds the membership, so a
// leave is a drop plus a close, and closing the UdpSocket ends them all.
//
// Source-specific memberships live on the same per-group socket: the kernel
// filters by source per socket, so the group's socket receives exactly the
// sources it included, whatever other sockets (ours or other programs') hold
// for the same group. The kernel would quietly turn an any-source membership
// into a source-filtered one on a source join (measured: it allows a mode
// switch while the filter list is empty), so the modes are kept apart here,
// from the emulation's own record of each group, before the kernel is asked.
//
// IPv6 behaves the same way (measured): a socket bound to the adapter's IPv6
// address receives no multicast, a wildcard one receives every group any
// socket joined on the port (IPV6_MULTICAST_ALL is on by default). So an IPv6
// group gets its own socket bound to [group]:port just as an IPv4 one, joined
// by the adapter's index (MCAST_JOIN_GROUP), which is how IPv6 names an
// interface.

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace platform {

namespace {

constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
// Room for the kernel's receive time of one datagram (SCM_TIMESTAMPNS).
constexpr std::size_t CONTROL_BYTES = CMSG_SPACE(sizeof(timespec));

constexpr int WSAEINVAL = 10022;
constexpr int WSAEADDRNOTAVAIL = 10049;

int winsock_code(int native)
{
    switch (native) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EPERM:
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return WSAEINVAL;
    case ENFILE:
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL:
    case ENODEV: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOMEM:
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default:
        // WSASYSCALLFAILURE: a code of its own, so an unforeseen errno never
        // poses as one of the two conditions that have friendly texts.
        return 10107;
    }
}

SocketError error_from(int native) { return SocketError{winsock_code(native), system_error_text(native)}; }

// The same condition Windows names with `winerror`, worded by this platform.
SocketError error_as(int winerror, int native) { return SocketError{winerror, system_error_text(native)}; }

int family_of(const IpAddress &address) { return address.is_ipv4() ? AF_INET : AF_INET6; }

// The socket address of `address`:port; `length` is what bind() takes.
sockaddr_storage socket_address(const IpAddress &address, uint16_t port, socklen_t &length)
{
    sockaddr_storage result{};
    if (address.is_ipv4()) {
        auto *in = reinterpret_cast<sockaddr_in *>(&result);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(address.ipv4());
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&result);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
        in6->sin6_port = htons(port);
        in6->sin6_scope_id = address.scope_id;
        length = sizeof(sockaddr_in6);
    }
    return result;
}

// The sender of a received datagram; an IPv6 sender without its zone, so one
// sender has one text whichever socket heard it.
void read_sender(const sockaddr_storage &from, IpAddress &address, uint16_t &port)
{
    if (from.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&from);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        address = IpAddress::ipv6(bytes);
        port = ntohs(in6->sin6_port);
        return;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&from);
    address = IpAddress(ntohl(in->sin_addr.s_addr));
    port = ntohs(in->sin_port);
}

// Asks for a large receive buffer: the loop sleeps up to 50 ms between drains
// and the default buffer holds about 90 datagrams of 1000 bytes. FORCE passes
// rmem_max when privileged; otherwise the kernel caps the plain request.
void enlarge_receive_buffer(int fd)
{
    const int bytes = RECEIVE_BUFFER_BYTES;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool set_int_option(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The kernel stamps each datagram when it arrives, so a batch read later still
// tells when each of its datagrams came in (the integrity figures need that).
// Only a wish: without it a datagram is stamped when it is read.
void ask_for_arrival_times(int fd) { set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1); }

// The kernel counts the datagrams it drops for each socket (mostly for a full
// receive buffer): the host's own loss, apart from the network's. SO_MEMINFO
// gives the count as it is now; the count that SO_RXQ_OVFL attaches to
// datagrams would lag until the next datagram is queued, which after a burst
// that filled the buffer may be never. Empty where the kernel cannot tell.
std::optional<std::uint32_t> drop_count(int fd)
{
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof info[0])
        return std::nullopt;
    return info[SK_MEMINFO_DROPS];
}

std::int64_t clock_ns(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The ifindex of the adapter that holds `address`, 0 when no adapter does.
// A link-local IPv6 address counts only on the adapter its zone names.
unsigned adapter_index_of(const IpAddress &address)
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    unsigned index = 0;
    for (const ifaddrs *entry = list; entry && index == 0; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family_of(address) || !entry->ifa_name)
            continue;
        if (address.is_ipv4()) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            if (ntohl(in->sin_addr.s_addr) != address.ipv4())
                continue;
        } else {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            if (std::memcmp(&in6->sin6_addr, address.bytes.data(), 16) != 0)
                continue;
            if (address.scope_id != 0 && in6->sin6_scope_id != 0 && in6->sin6_scope_id != address.scope_id)
                continue;
        }
        // IPv4 entries carry the address label ("eth0:1"); the device is the part before the colon.
        std::string name(entry->ifa_name);
        if (const auto colon = name.find(':'); colon != std::string::npos)
            name.resize(colon);
        index = ::if_nametoindex(name.c_str());
    }
    ::freeifaddrs(list);
    return index;
}

struct Membership {
    IpAddress group;
    IpAddress interface_address;
    int fd = -1;
    std::vector<IpAddress> sources;  // empty: joined for every source
    std::uint32_t drops_seen = 0;    // the socket's drop count as last read
    unsigned adapter_index = 0;     // the adapter the membership was made on
};

// An adapter deleted (and perhaps made again under a new index) takes its
// memberships with it; the kernel then refuses to drop them, and the group's
// socket, tied to the old index, receives nothing more. Leaving is then only
// closing that socket, so that a join can make the membership anew.
bool adapter_gone(const Membership &membership)
{
    return adapter_index_of(membership.interface_address) != membership.adapter_index;
}

SocketError conflict(MembershipConflict kind)
{
    SocketError error = error_as(WSAEINVAL, EINVAL);
    error.conflict = kind;
    return error;
}

// Makes (add) or drops a membership of `group` on fd, from `source` only when
// one is given. IPv4 names the interface by its address, as it always has;
// IPv6 by the adapter's index. Returns setsockopt's result, errno set.
int set_membership(int fd, bool add, const IpAddress &group, const IpAddress *source,
                   const IpAddress &interface_address, unsigned index)
{
    if (group.is_ipv4() && interface_address.is_ipv4()) {
        if (!source) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = htonl(group.ipv4());
            request.imr_interface.s_addr = htonl(interface_address.ipv4());
            return ::setsockopt(fd, IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                                sizeof request);
        }
        ip_mreq_source request{};
        request.imr_multiaddr.s_addr = htonl(group.ipv4());
        request.imr_sourceaddr.s_addr = htonl(source->ipv4());
        request.imr_interface.s_addr = htonl(interface_address.ipv4());
        return ::setsockopt(fd, IPPROTO_IP, add ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &request,
                            sizeof request);
    }
    // By the adapter's index: every IPv6 membership, and an IPv4 one on a
    // socket that listens on the adapter's IPv6 address.
    const int level = group.is_ipv4() ? IPPROTO_IP : IPPROTO_IPV6;
    socklen_t length = 0;
    if (!source) {
        group_req request{};
        request.gr_interface = index;
        request.gr_group = socket_address(group.without_scope(), 0, length);
        return ::setsockopt(fd, level, add ? MCAST_JOIN_GROUP : MCAST_LEAVE_GROUP, &request, sizeof request);
    }
    group_source_req request{};
    request.gsr_interface = index;
    request.gsr_group = socket_address(group.without_scope(), 0, length);
    request.gsr_source = socket_address(source->without_scope(), 0, length);
    return ::setsockopt(fd, level, add ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP, &request,
                        sizeof request);
}

// A source of the other family than its group: refused before the kernel is
// asked, which would say only EINVAL. Groups of both families live side by
// side, each on its own socket, whichever address the unicast socket holds.
bool family_differs(const IpAddress &a, const IpAddress &b) { return a.family != b.family; }

SocketError wrong_family() { return error_as(WRONG_FAMILY_ERROR, EAFNOSUPPORT); }

} // namespace

struct UdpSocket::Impl {
    ~Impl()
    {
        for (const Membership &m : groups)
            ::close(m.fd);
        for (int fd : retired)
            ::close(fd);
        if (unicast_fd >= 0)
            ::close(unicast_fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // Guards everything below except `pollset`, which only the waiting thread uses.
    std::mutex mutex;
    int unicast_fd = -1;
    int wake_fd = -1;
    uint16_t port = 0;
    std::vector<Membership> groups;
    // Descriptors left while a wait_readable polled them: closed when the poll
    // is over, so the poll never holds a number the system has handed out again.
    std::vector<int> retired;
    bool polling = false;
    std::size_t next = 0;  // where receive_batch() starts: 0 unicast, i + 1 groups[i]
    // What the latest wait saw readable, per descriptor, while no join or
    // leave changed the set since: the next receive_batch() reads only those,
    // which spares an empty read of every quiet descriptor per wake-up.
    std::vector<std::uint8_t> ready;
    bool ready_fresh = false;
    std::uint64_t layout = 0;  // raised by every join and leave
    IpAddress address;  // the bound adapter address, without a zone: the destination of unicast
    // Drops of every descriptor, read from their 32-bit counts, added up in
    // 64 bits (counts of sockets since closed included).
    std::uint64_t dropped = 0;
    bool drops_known = true;  // false once the kernel would not tell
    std::uint32_t unicast_drops_seen = 0;
    std::uint32_t &drops_seen(std::size_t i) { return i == 0 ? unicast_drops_seen : groups[i - 1].drops_seen; }
    // Adds what descriptor i dropped since it was last read.
    void count_drops(std::size_t i)
    {
        const std::optional<std::uint32_t> count = drop_count(descriptor(i));
        if (!count) {
            drops_known = false;
            return;
        }
        std::uint32_t &seen = drops_seen(i);
        dropped += std::uint32_t(*count - seen);  // the kernel's count wraps at 2^32
        seen = *count;
    }

    std::vector<pollfd> pollset;
    // What one recvmmsg needs per slot, kept from one batch to the next.
    std::vector<mmsghdr> headers;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> senders;
    std::vector<unsigned char> control;

    // Opens the group's own socket with the membership on it: for every
    // source, or from `sources` (one) only.
    std::optional<SocketError> add_group(const IpAddress &group, const IpAddress &interface_address,
                                         std::vector<IpAddress> sources);
    void remove_group(std::vector<Membership>::iterator it);

    const IpAddress &destination(std::size_t i) const { return i == 0 ? address : groups[i - 1].group; }

    std::size_t descriptor_count() const { return groups.size() + 1; }
    int descriptor(std::size_t i) const { return i == 0 ? unicast_fd : groups[i - 1].fd; }

    std::vector<Membership>::iterator find(const IpAddress &group, const IpAddress &interface_address)
    {
        return std::find_if(groups.begin(), groups.end(), [&](const Membership &m) {
            return m.group == group && m.interface_address == interface_address;
        });
    }

    void close_later(int fd)
    {
        if (polling)
            retired.push_back(fd);
        else
            ::close(fd);
    }

    void wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() = default;

std::unique_ptr<UdpSocket> UdpSocket::open(const IpAddress &address, int port, SocketError &error)
{
    if (port < 0 || port > 65535) {
        error = error_from(EINVAL);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->unicast_fd = ::socket(family_of(address), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->unicast_fd < 0) {
        error = error_from(errno);
        return nullptr;
    }
    // An IPv6 socket of the IPv6 adapter address only: never IPv4 through mapped addresses.
    if (!set_int_option(impl->unicast_fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        (address.is_ipv6() && !set_int_option(impl->unicast_fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))) {
        error = error_from(errno);
        return nullptr;
    }
    enlarge_receive_buffer(impl->unicast_fd);
    socklen_t length = 0;
    sockaddr_storage local = socket_address(address, uint16_t(port), length);
    if (::bind(impl->unicast_fd, reinterpret_cast<sockaddr *>(&local), length) != 0) {
        error = error_from(errno);
        return nullptr;
    }
    length = sizeof local;
    if (::getsockname(impl->unicast_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        error = error_from(errno);
        return nullptr;
    }
    IpAddress bound;
    read_sender(local, bound, impl->port);
    impl->address = address.without_scope();
    ask_for_arrival_times(impl->unicast_fd);
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) {
        error = error_from(errno);
        return nullptr;
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

std::optional<SocketError> UdpSocket::Impl::add_group(const IpAddress &group, const IpAddress &interface_address,
                                                      std::vector<IpAddress> sources)
{
    const int fd = ::socket(family_of(group), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return error_from(errno);
    auto fail = [fd](SocketError e) {
        ::close(fd);
        return std::optional<SocketError>(std::move(e));
    };
    const IpAddress *source = sources.empty() ? nullptr : &sources.front();
    unsigned index = 0;
    if (group.is_ipv4() && interface_address.is_ipv4()) {
        // Joining before binding lets the kernel judge the group and the
        // interface first (EINVAL for a group that is not multicast, ENODEV
        // for an address no adapter holds), the conditions Windows reports
        // from its own join.
        if (set_membership(fd, true, group, source, interface_address, 0) != 0)
            return fail(error_from(errno));
        index = adapter_index_of(interface_address);
        if (index == 0)
            return fail(error_from(ENODEV));
    } else {
        // By the adapter's index (IPv6, or an IPv4 group beside an IPv6
        // address): an address no adapter holds is the same ENODEV before
        // the kernel is asked.
        index = adapter_index_of(interface_address);
        if (index == 0)
            return fail(error_from(ENODEV));
        if ((group.is_ipv6() && !set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) ||
            set_membership(fd, true, group, source, interface_address, index) != 0)
            return fail(error_from(errno));
    }
    const bool deaf_to_others = group.is_ipv4() ? set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)
                                                : set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    if (!set_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, int(index)) || !deaf_to_others ||
        !set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        return fail(error_from(errno));
    enlarge_receive_buffer(fd);
    ask_for_arrival_times(fd);
    // A link-scoped IPv6 group is bound in the adapter's zone; others ignore it.
    socklen_t length = 0;
    IpAddress bound = group;
    if (bound.is_ipv6())
        bound.scope_id = index;
    sockaddr_storage local = socket_address(bound, port, length);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), length) != 0)
        return fail(error_from(errno));

    groups.push_back(Membership{.group = group, .interface_address = interface_address, .fd = fd,
                                .sources = std::move(sources), .adapter_index = index});
    ++layout;
    ready_fresh = false;
    // A running wait does not watch the new descriptor yet; let it start over.
    if (polling)
        wake();
    return std::nullopt;
}

void UdpSocket::Impl::remove_group(std::vector<Membership>::iterator it)
{
    // What the group's socket dropped stays counted once it is closed.
    count_drops(std::size_t(it - groups.begin()) + 1);
    const int fd = it->fd;
    groups.erase(it);
    next = 0;
    ++layout;
    ready_fresh = false;
    close_later(fd);
    if (polling)
        wake();
}

std::optional<SocketError> UdpSocket::join(const IpAddress &group_text, const IpAddress &interface_address)
{
    // The group's zone says nothing the adapter does not: the membership is
    // on the socket's adapter, and one group is one membership there.
    const IpAddress group = group_text.without_scope();
    std::lock_guard lock(impl_->mutex);
    // Windows refuses a second join of a group on one socket with WSAEINVAL.
    if (const auto it = impl_->find(group, interface_address); it != impl_->groups.end())
        return it->sources.empty() ? error_as(WSAEINVAL, EINVAL) : conflict(MembershipConflict::joined_with_sources);
    return impl_->add_group(group, interface_address, {});
}

std::optional<SocketError> UdpSocket::join_source(const IpAddress &group_text, const IpAddress &source_text,
                                                  const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    const IpAddress source = source_text.without_scope();
    std::lock_guard lock(impl_->mutex);
    if (family_differs(group, source))
        return wrong_family();
    const auto it = impl_->find(group, interface_address);
    if (it == impl_->groups.end())
        return impl_->add_group(group, interface_address, {source});
    if (it->sources.empty())
        return conflict(MembershipConflict::joined_without_source);
    if (std::find(it->sources.begin(), it->sources.end(), source) != it->sources.end())
        return error_as(WSAEINVAL, EINVAL);  // as a second join of a group
    // The group's socket already receives; one more source in its filter.
    if (set_membership(it->fd, true, group, &source, interface_address, it->adapter_index) != 0)
        return error_from(errno);
    it->sources.push_back(source);
    return std::nullopt;
}

std::optional<SocketError> UdpSocket::leave(const IpAddress &group_text, const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->find(group, interface_address);
    if (it == impl_->groups.end())
        return error_as(WSAEADDRNOTAVAIL, EADDRNOTAVAIL);
    // The kernel would drop every source at once; the sources are left by name.
    if (!it->sources.empty())
        return conflict(MembershipConflict::joined_with_sources);
    if (set_membership(it->fd, false, group, nullptr, interface_address, it->adapter_index) != 0) {
        const int error = errno;
        if (!adapter_gone(*it))
            return error_from(error);
    }
    impl_->remove_group(it);
    return std::nullopt;
}

std::optional<SocketError> UdpSocket::leave_source(const IpAddress &group_text, const IpAddress &source_text,
                                                   const IpAddress &interface_address)
{
    const IpAddress group = group_text.without_scope();
    const IpAddress source = source_text.without_scope();
    std::lock_guard lock(impl_->mutex);
    if (family_differs(group, source))
        return wrong_family();
    const auto it = impl_->find(group, interface_address);
    if (it == impl_->groups.end())
        return error_as(WSAEADDRNOTAVAIL, EADDRNOTAVAIL);
    if (it->sources.empty())
        return conflict(MembershipConflict::joined_without_source);
    const auto known = std::find(it->sources.begin(), it->sources.end(), source);
    if (known == it->sources.end())
        return error_as(WSAEADDRNOTAVAIL, EADDRNOTAVAIL);
    if (set_membership(it->fd, false, group, &source, interface_address, it->adapter_index) != 0) {
        const int error = errno;
        if (!adapter_gone(*it))
            return error_from(error);
    }
    it->sources.erase(known);
    // Dropping the last source has left the group (the kernel treats an empty
    // include list as a leave); its socket has nothing more to receive.
    if (it->sources.empty())
        impl_->remove_group(it);
    return std::nullopt;
}

bool UdpSocket::wait_readable(int timeout_ms)
{
    std::uint64_t layout = 0;
    {
        std::lock_guard lock(impl_->mutex);
        layout = impl_->layout;
        impl_->pollset.clear();
        impl_->pollset.push_back(pollfd{impl_->wake_fd, POLLIN, 0});
        for (std::size_t i = 0; i < impl_->descriptor_count(); ++i)
            impl_->pollset.push_back(pollfd{impl_->descriptor(i), POLLIN, 0});
        impl_->polling = true;
    }
    const int ready = ::poll(impl_->pollset.data(), nfds_t(impl_->pollset.size()), timeout_ms);
    bool readable = ready != 0;  // an error (EINTR) is reported as "look again"
    if (ready > 0 && (impl_->pollset[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(impl_->wake_fd, &count, sizeof count);
    }
    std::lock_guard lock(impl_->mutex);
    impl_->polling = false;
    impl_->ready_fresh = ready > 0 && layout == impl_->layout;
    if (impl_->ready_fresh) {
        impl_->ready.resize(impl_->descriptor_count());
        for (std::size_t i = 0; i < impl_->ready.size(); ++i)
            impl_->ready[i] = impl_->pollset[i + 1].revents != 0;
    }
    for (int fd : impl_->retired)
        ::close(fd);
    impl_->retired.clear();
    return readable;
}

void UdpSocket::interrupt() { impl_->wake(); }

std::optional<SocketError> UdpSocket::receive_batch(ReceiveBatch &batch)
{
    std::lock_guard lock(impl_->mutex);
    Impl &d = *impl_;
    batch.set_size(0);
    const std::size_t capacity = batch.capacity();
    if (d.headers.size() < capacity) {
        d.headers.resize(capacity);
        d.vectors.resize(capacity);
        d.senders.resize(capacity);
        d.control.resize(capacity * CONTROL_BYTES);
    }
    // Kernel receive times are on the system clock; the figures use the steady one.
    const std::int64_t steady_minus_real = clock_ns(CLOCK_MONOTONIC) - clock_ns(CLOCK_REALTIME);

    std::optional<SocketError> error;
    std::size_t filled = 0;
    const std::size_t count = d.descriptor_count();
    std::size_t i = d.next < count ? d.next : 0;
    // Each descriptor in turn, starting after the one that filled the previous
    // batch: a busy group fills a batch, then the others have theirs.
    const bool only_ready = d.ready_fresh;
    d.ready_fresh = false;
    for (std::size_t tried = 0; tried < count && filled < capacity; ++tried, i = (i + 1) % count) {
        if (only_ready && !d.ready[i])
            continue;
        const std::size_t room = capacity - filled;
        for (std::size_t k = 0; k < room; ++k) {
            d.vectors[k] = iovec{batch.slot(filled + k), batch.slot_bytes()};
            msghdr &m = d.headers[k].msg_hdr;
            m = msghdr{};
            m.msg_name = &d.senders[k];
            m.msg_namelen = sizeof(sockaddr_storage);
            m.msg_iov = &d.vectors[k];
            m.msg_iovlen = 1;
            m.msg_control = d.control.data() + k * CONTROL_BYTES;
            m.msg_controllen = CONTROL_BYTES;
        }
        // MSG_TRUNC: each msg_len is the datagram's real length, also when
        // only its first slot_bytes fit.
        const int got = ::recvmmsg(d.descriptor(i), d.headers.data(), unsigned(room), MSG_DONTWAIT | MSG_TRUNC,
                                   nullptr);
        if (got < 0) {
            const int native = errno;
            if (native != EAGAIN && native != EWOULDBLOCK && !error)
                error = error_from(native);
            continue;
        }
        const std::int64_t read_at = clock_ns(CLOCK_MONOTONIC);
        for (int k = 0; k < got; ++k) {
            const mmsghdr &h = d.headers[std::size_t(k)];
            BatchDatagram &out = batch.entry(filled + std::size_t(k));
            out.data = batch.slot(filled + std::size_t(k));
            out.length = h.msg_len;
            out.stored = std::min<std::size_t>(h.msg_len, batch.slot_bytes());
            read_sender(d.senders[std::size_t(k)], out.sender_address, out.sender_port);
            out.destination_address = d.destination(i);
            out.arrival_ns = read_at;
            msghdr &m = d.headers[std::size_t(k)].msg_hdr;
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    out.arrival_ns = std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec + steady_minus_real;
                }
            }
        }
        filled += std::size_t(got);
    }
    d.next = i;
    batch.set_size(filled);
    return error;
}

int UdpSocket::local_port() const { return impl_->port; }

std::optional<std::uint64_t> UdpSocket::dropped_datagrams() const
{
    std::lock_guard lock(impl_->mutex);
    for (std::size_t i = 0; i < impl_->descriptor_count(); ++i)
        impl_->count_drops(i);
    if (!impl_->drops_known)
        return std::nullopt;
    return impl_->dropped;
}

std::string system_error_text(int native_code)
{
    char scratch[256];
    // GNU strerror_r: returns the text, which may or may not live in scratch.
    std::string text = ::strerror_r(native_code, scratch, sizeof scratch);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "Error " + std::to_string(native_code);
    return text;
}

} // namespace platform
