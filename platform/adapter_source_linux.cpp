// Linux adapter records from rtnetlink. A netlink socket belongs to the network
// namespace of the thread that opens it, so each query opens its own socket and
// sees the namespace its caller is in at that moment.

#include "platform/adapter_source.h"
#include "platform/dhclient_leases.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace platform {

// Empty because nothing is carried from one query to the next here; make_unique in the constructor
// still needs a complete type.
struct AdapterSource::Impl {};

AdapterSource::AdapterSource() : impl_(std::make_unique<Impl>()) {}
AdapterSource::~AdapterSource() = default;

namespace {

// The lifetime the kernel reports for an address that does not expire. take_address also starts
// from it, so a message without IFA_CACHEINFO counts as unlimited.
constexpr uint32_t INFINITE_LIFETIME = 0xFFFFFFFFu;

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

// One link from the RTM_GETLINK dump. Its interface index is the key in Tables::links, and flags
// holds the IFF_ bits that query tests.
struct Link {
    std::string name;
    unsigned flags = 0;
};

// Each address is stored with its own mask or prefix length, so the two parallel lists that query
// builds from the pairs stay aligned. A single address with a limited lifetime sets dynamic for
// the whole interface.
struct LinkAddresses {
    std::vector<std::pair<std::string, std::string>> ipv4;  // address, dotted mask
    std::vector<std::pair<std::string, std::string>> ipv6;  // address, prefix length
    bool dynamic = false;
};

struct LinkGateways {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

// One reading of the kernel's state, with all three maps keyed by interface index. A link without
// addresses or without a default gateway has no entry in the matching map, so query looks both up
// with find.
struct Tables {
    std::map<int, Link> links;
    std::map<int, LinkAddresses> addresses;
    std::map<int, LinkGateways> gateways;
};

// Thrown inside a dump when the kernel's table changed while it was being read.
struct DumpInterrupted {};

// Owns one rtnetlink socket and runs dumps over it one after another. open must have succeeded
// before dump is called. Dumps share the receive buffer, so a message handed to the callback is
// valid only during that call.
class NetlinkSocket {
public:
    NetlinkSocket() = default;
    ~NetlinkSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is barred because two objects would each close the same descriptor.
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    bool open(std::string &error)
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            error = "cannot open an rtnetlink socket: " + errno_text(errno);
            return false;
        }
        // A kernel that never answers must not hold the monitor forever.
        timeval timeout{};
        // The limit applies to each recvmsg and not to the whole dump. When it runs out, recvmsg
        // fails with EAGAIN, which dump reports as an error.
        timeout.tv_sec = 5;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // nl_pid stays 0, so the kernel assigns a unique port id and several of these sockets can
        // exist in one process.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            // The descriptor stays in fd_ on this path, and the destructor closes it.
            error = "cannot bind the rtnetlink socket: " + errno_text(errno);
            return false;
        }
        return true;
    }

    // Sends one dump request (header struct `Request` with its family set) and
    // hands every answer message to `each`. False with error filled on failure;
    // throws DumpInterrupted when the kernel marks the dump inconsistent.
    template <typename Request>
    bool dump(uint16_t type, const char *what, const Request &request_body,
              const std::function<void(const nlmsghdr &)> &each, std::string &error)
    {
        // Header and body travel as one message, and value initialisation zeroes the fields not
        // set below. For an rtmsg body of 12 bytes, NLMSG_LENGTH gives 16 + 12 = 28.
        struct {
            nlmsghdr header;
            Request body;
        } request{};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Request));
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A new number for each dump lets the receive loop tell this answer from the remains of an
        // earlier one.
        request.header.nlmsg_seq = ++sequence_;
        request.body = request_body;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) < 0) {
            error = std::string("rtnetlink ") + what + " request failed: " + errno_text(errno);
            return false;
        }

        char *const buffer = buffer_.data();
        bool interrupted = false;
        // A dump may span many datagrams, each holding many messages: the outer loop receives, the
        // inner one walks the messages. Only NLMSG_DONE ends it with success; a datagram that runs
        // out just leads to the next recvmsg.
        for (;;) {
            iovec vector{buffer, buffer_.size()};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            const ssize_t received = ::recvmsg(fd_, &message, 0);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                error = std::string("rtnetlink ") + what + " dump failed: " + errno_text(errno);
                return false;
            }
            // The part of a datagram that does not fit is lost, so reading on would silently drop
            // entries. The dump fails instead.
            if (message.msg_flags & MSG_TRUNC) {
                error = std::string("rtnetlink ") + what + " dump failed: answer larger than the buffer";
                return false;
            }
            if (received == 0) {
                error = std::string("rtnetlink ") + what + " dump failed: the socket was closed";
                return false;
            }
            // Signed, as the netlink macros expect. NLMSG_NEXT subtracts each message's aligned
            // size, so this holds the bytes still to be walked.
            int length = int(received);
            for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != request.header.nlmsg_seq)
                    continue;  // an answer to an earlier request
                // Only noted here and thrown at NLMSG_DONE. By then the callback has already
                // received entries of the inconsistent dump, so the caller must discard what it
                // collected.
                if (header->nlmsg_flags & NLM_F_DUMP_INTR)
                    interrupted = true;
                if (header->nlmsg_type == NLMSG_DONE) {
                    if (interrupted)
                        throw DumpInterrupted{};
                    return true;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto *failure = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
                    // The length is tested first, so error is not read from a message too short to
                    // hold it. Zero is an acknowledgement and not a failure. Real failures are
                    // negative errno values: -1 becomes errno 1, EPERM, in the text below.
                    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || failure->error == 0)
                        continue;
                    error = std::string("rtnetlink ") + what + " dump failed: " + errno_text(-failure->error);
                    return false;
                }
                each(*header);
            }
        }
    }

private:
    // -1 means that no socket is open, which tells the destructor there is nothing to close.
    int fd_ = -1;
    uint32_t sequence_ = 0;
    // Dump answers come in parts of at most 32 KiB; operator new aligns for nlmsghdr.
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// Gives an empty string when inet_ntop refuses the family. take_address and add_gateway drop empty
// texts. The buffer has the IPv6 size, which also holds the shorter IPv4 form.
std::string address_text(int family, const void *bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text))
        return {};
    return text;
}

std::string dotted_mask(unsigned prefix_length)
{
    // Prefix 24 shifts by 8 and gives 0xFFFFFF00, that is 255.255.255.0. Zero is handled apart
    // because shifting a 32-bit value by 32 is undefined, and min keeps 32 - prefix from wrapping
    // below zero.
    const uint32_t mask = prefix_length == 0 ? 0 : ~uint32_t(0) << (32 - std::min(prefix_length, 32u));
    const uint32_t network_order = htonl(mask);
    return address_text(AF_INET, &network_order);
}

// Size in bytes of a binary address. gateway_from_via relies on the 0 to refuse other families;
// take_address and take_route have already limited the family to these two when they call it.
std::size_t address_size(int family)
{
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// Keeps the order of first appearance. Two default routes through the same gateway, differing only
// in metric, thus give one entry.
void add_unique(std::vector<std::string> &list, const std::string &value)
{
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

void take_link(const nlmsghdr &header, Tables &tables)
{
    // The type and the minimum length are checked before the body is read, since a shorter message
    // would not hold a whole ifinfomsg. take_address and take_route start the same way.
    if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(&header));
    Link link;
    link.flags = info->ifi_flags;
    int length = int(IFLA_PAYLOAD(&header));
    for (const rtattr *attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME && RTA_PAYLOAD(attribute) > 0) {
            const char *name = static_cast<const char *>(RTA_DATA(attribute));
            // The name normally ends in a zero byte, but strnlen stops at the payload's end even
            // if it does not.
            link.name.assign(name, strnlen(name, RTA_PAYLOAD(attribute)));
        }
    }
    tables.links[info->ifi_index] = std::move(link);
}

// Turns one RTM_NEWADDR message into an entry for its interface. Attributes may come in any order,
// so the loop only collects them and the decisions follow once all have been seen.
void take_address(const nlmsghdr &header, Tables &tables)
{
    if (header.nlmsg_type != RTM_NEWADDR || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(&header));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
        return;
    const std::size_t size = address_size(info->ifa_family);
    const void *local = nullptr;
    const void *address = nullptr;
    uint32_t flags = info->ifa_flags;
    uint32_t valid_lifetime = INFINITE_LIFETIME;
    int length = int(IFA_PAYLOAD(&header));
    for (const rtattr *attribute = IFA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type) {
        case IFA_LOCAL:
            // A payload shorter than the family's address is ignored, because address_text will
            // read the full 4 or 16 bytes.
            if (RTA_PAYLOAD(attribute) >= size)
                local = RTA_DATA(attribute);
            break;
        case IFA_ADDRESS:
            if (RTA_PAYLOAD(attribute) >= size)
                address = RTA_DATA(attribute);
            break;
        case IFA_FLAGS:  // the full flag word; ifa_flags holds only its low 8 bits
            if (RTA_PAYLOAD(attribute) >= sizeof(uint32_t))
                std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
            break;
        case IFA_CACHEINFO:
            if (RTA_PAYLOAD(attribute) >= sizeof(ifa_cacheinfo)) {
                ifa_cacheinfo cache{};
                std::memcpy(&cache, RTA_DATA(attribute), sizeof cache);
                valid_lifetime = cache.ifa_valid;
            }
            break;
        default:
            break;
        }
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const void *own = local ? local : address;
    if (!own)
        return;
    const std::string text = address_text(info->ifa_family, own);
    if (text.empty())
        return;
    // The map entry is created only now, after the address has proved readable, so an interface
    // gets one only together with an address.
    LinkAddresses &entry = tables.addresses[int(info->ifa_index)];
    if (info->ifa_family == AF_INET)
        entry.ipv4.emplace_back(text, dotted_mask(info->ifa_prefixlen));
    else
        entry.ipv6.emplace_back(text, std::to_string(info->ifa_prefixlen));
    // An address counts as fixed only if it is flagged permanent and has an unlimited lifetime.
    // One with 3600 seconds left marks the interface as dynamic, and a later permanent address
    // does not clear that.
    if (!(flags & IFA_F_PERMANENT) || valid_lifetime != INFINITE_LIFETIME)
        entry.dynamic = true;
}

std::string gateway_from_via(const rtattr *attribute)
{
    // struct rtvia: a family word followed by the address.
    const std::size_t payload = RTA_PAYLOAD(attribute);
    if (payload < sizeof(unsigned short))
        return {};
    unsigned short family = 0;
    std::memcpy(&family, RTA_DATA(attribute), sizeof family);
    const std::size_t size = address_size(family);
    // The payload must hold the family word and the whole address: at least 2 + 4 = 6 bytes for
    // IPv4 and 2 + 16 = 18 for IPv6.
    if (size == 0 || payload < sizeof family + size)
        return {};
    return address_text(family, static_cast<const char *>(RTA_DATA(attribute)) + sizeof family);
}

// Files a gateway under its interface, ignoring a route that names no interface or no gateway. The
// family is read from the text, where only IPv6 has colons, so an IPv4 route whose RTA_VIA names
// an IPv6 next hop lands in the ipv6 list.
void add_gateway(Tables &tables, int ifindex, const std::string &gateway)
{
    if (ifindex <= 0 || gateway.empty())
        return;
    LinkGateways &entry = tables.gateways[ifindex];
    add_unique(gateway.find(':') == std::string::npos ? entry.ipv4 : entry.ipv6, gateway);
}

// Takes the gateways of one default route. A destination length of 0 marks the default route,
// RTN_UNICAST leaves out types such as blackhole and unreachable, and RTM_F_CLONED marks cached
// copies.
void take_route(const nlmsghdr &header, Tables &tables)
{
    if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto *info = static_cast<const rtmsg *>(NLMSG_DATA(&header));
    // Default routes of the main table, as `ip route` and /proc/net/route show them.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST || (info->rtm_flags & RTM_F_CLONED))
        return;
    if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6)
        return;
    // rtm_table has only 8 bits, so RTA_TABLE replaces it when present. This is why the table is
    // compared only after the loop.
    uint32_t table = info->rtm_table;
    int output_interface = 0;
    std::string gateway;
    const rtattr *multipath = nullptr;
    int length = int(RTM_PAYLOAD(&header));
    for (const rtattr *attribute = RTM_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type) {
        case RTA_TABLE:
            if (RTA_PAYLOAD(attribute) >= sizeof table)
                std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            break;
        case RTA_OIF:
            if (RTA_PAYLOAD(attribute) >= sizeof output_interface)
                std::memcpy(&output_interface, RTA_DATA(attribute), sizeof output_interface);
            break;
        case RTA_GATEWAY:
            if (RTA_PAYLOAD(attribute) >= address_size(info->rtm_family))
                gateway = address_text(info->rtm_family, RTA_DATA(attribute));
            break;
        case RTA_VIA:
            gateway = gateway_from_via(attribute);
            break;
        case RTA_MULTIPATH:
            // Only remembered here, as the next hops may be used only once the table is known to
            // be the main one.
            multipath = attribute;
            break;
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return;
    add_gateway(tables, output_interface, gateway);
    if (!multipath)
        return;
    // Each next hop names its own interface and gateway.
    const char *cursor = static_cast<const char *>(RTA_DATA(multipath));
    // Walks the packed rtnexthop records. With two IPv4 hops of 16 bytes each, remaining starts at
    // 32, drops to 16 after the first, and the second ends the loop because its step reaches the
    // end.
    std::size_t remaining = RTA_PAYLOAD(multipath);
    while (remaining >= sizeof(rtnexthop)) {
        rtnexthop hop{};
        std::memcpy(&hop, cursor, sizeof hop);
        // A length below the header size would stall the walk or make hop_length negative, and one
        // above remaining would read past the attribute.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > remaining)
            break;
        std::string hop_gateway;
        // rtnh_len counts the record's header as well, so a 16-byte hop leaves 16 - 8 = 8 bytes:
        // one RTA_GATEWAY with a 4-byte header and a 4-byte IPv4 address.
        int hop_length = int(hop.rtnh_len - RTNH_LENGTH(0));
        for (auto *attribute = reinterpret_cast<const rtattr *>(cursor + RTNH_LENGTH(0)); RTA_OK(attribute, hop_length);
             attribute = RTA_NEXT(attribute, hop_length)) {
            if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) >= address_size(info->rtm_family))
                hop_gateway = address_text(info->rtm_family, RTA_DATA(attribute));
            else if (attribute->rta_type == RTA_VIA)
                hop_gateway = gateway_from_via(attribute);
        }
        add_gateway(tables, hop.rtnh_ifindex, hop_gateway);
        const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
        if (step >= remaining)
            break;
        cursor += step;
        remaining -= step;
    }
}

// Fills tables over one socket, which is closed on return. On false, or when DumpInterrupted
// passes through, tables may be partly filled and must not be used.
bool read_tables(Tables &tables, std::string &error)
{
    NetlinkSocket socket;
    if (!socket.open(error))
        return false;
    ifinfomsg link_request{};
    link_request.ifi_family = AF_UNSPEC;
    ifaddrmsg address_request{};
    address_request.ifa_family = AF_UNSPEC;
    rtmsg route4_request{};
    route4_request.rtm_family = AF_INET;
    rtmsg route6_request{};
    route6_request.rtm_family = AF_INET6;
    // && runs the dumps strictly in turn and stops at the first failure, leaving that dump's
    // message in error. Routes are asked for once per address family, and both answers go to
    // take_route.
    return socket.dump(RTM_GETLINK, "RTM_GETLINK", link_request,
                       [&](const nlmsghdr &h) { take_link(h, tables); }, error) &&
           socket.dump(RTM_GETADDR, "RTM_GETADDR", address_request,
                       [&](const nlmsghdr &h) { take_address(h, tables); }, error) &&
           socket.dump(RTM_GETROUTE, "RTM_GETROUTE", route4_request,
                       [&](const nlmsghdr &h) { take_route(h, tables); }, error) &&
           socket.dump(RTM_GETROUTE, "RTM_GETROUTE", route6_request,
                       [&](const nlmsghdr &h) { take_route(h, tables); }, error);
}

// --- DHCP client leases kept on disk --------------------------------------

std::optional<std::string> read_small_file(const std::filesystem::path &path)
{
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string. The
    // whole content is held in memory.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Looks for traces of a DHCP client in three places: systemd-networkd by interface index,
// NetworkManager by file name, dhclient by file content. A missing or unreadable folder counts as
// no lease, since the error codes only end the loops.
bool dhcp_lease_held(const std::string &interface_name, int ifindex)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (fs::exists(fs::path("/run/systemd/netif/leases") / std::to_string(ifindex), ignored))
        return true;

    // NetworkManager names its lease files "<client>-<connection uuid>-<interface>.lease".
    const std::string manager_suffix = "-" + interface_name + ".lease";
    for (fs::directory_iterator it("/var/lib/NetworkManager", ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        // The strict comparison asks for something before the suffix. For eth0 the suffix is
        // "-eth0.lease"; its leading dash keeps a file for "myeth0" from matching.
        if (name.size() > manager_suffix.size() &&
            name.compare(name.size() - manager_suffix.size(), manager_suffix.size(), manager_suffix) == 0)
            return true;
    }

    // Taken once, so that all dhclient files are judged against the same moment.
    const std::time_t now = std::time(nullptr);
    for (const char *folder : {"/var/lib/dhcp", "/var/lib/dhclient"}) {
        std::error_code listing_error;
        for (fs::directory_iterator it(folder, listing_error), end; !listing_error && it != end;
             it.increment(listing_error)) {
            const std::string name = it->path().filename().string();
            // dhclient files do not have to carry the interface in their names, so the name only
            // selects candidates and the interface is passed on with the text.
            const bool lease_file = name.rfind("dhclient", 0) == 0 &&
                                    (name.ends_with(".leases") || name.ends_with(".lease"));
            if (!lease_file)
                continue;
            const auto text = read_small_file(it->path());
            if (text && dhclient_lease_current(*text, interface_name, now))
                return true;
        }
    }
    return false;
}

// firsts and seconds keep the order of the pairs, so element i of one result belongs to element i
// of the other.
std::vector<std::string> firsts(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::vector<std::string> result;
    for (const auto &pair : pairs)
        result.push_back(pair.first);
    return result;
}

std::vector<std::string> seconds(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::vector<std::string> result;
    for (const auto &pair : pairs)
        result.push_back(pair.second);
    return result;
}

} // namespace

// Reads the tables, then joins them by interface index into one adapter and one configuration for
// each usable link. It returns nullopt with error filled when the tables cannot be read; a system
// with no usable link gives an empty snapshot.
std::optional<AdapterSnapshot> AdapterSource::query(std::string &error)
{
    Tables tables;
    // A table that changed while being dumped is read again from the start.
    for (int attempt = 0;; ++attempt) {
        // Cleared on each attempt because take_address appends: entries from an interrupted
        // reading would otherwise appear twice.
        tables = Tables{};
        try {
            // Only an interrupted dump is tried again; any other failure ends the query at once.
            if (!read_tables(tables, error))
                return std::nullopt;
            break;
        } catch (const DumpInterrupted &) {
            // Attempts count from 0, so the fifth interrupted reading gives up.
            if (attempt == 4) {
                error = "rtnetlink dumps kept changing while being read";
                return std::nullopt;
            }
        }
    }

    AdapterSnapshot snapshot;
    // Loopback last, as Windows lists adapters (its loopback is none): the
    // first entry, the one a selector starts on, is then a real adapter.
    std::vector<std::pair<int, const Link *>> ordered;
    // The pointers stay valid because tables.links is not changed after this point.
    for (const auto &[ifindex, link] : tables.links) {  // std::map: ordered by ifindex
        if (!(link.flags & IFF_LOOPBACK))
            ordered.emplace_back(ifindex, &link);
    }
    for (const auto &[ifindex, link] : tables.links) {
        if (link.flags & IFF_LOOPBACK)
            ordered.emplace_back(ifindex, &link);
    }
    for (const auto &[ifindex, link_pointer] : ordered) {
        const Link &link = *link_pointer;
        const auto found = tables.addresses.find(ifindex);
        // A link is listed only when it is administratively up and has at least one address.
        if (!(link.flags & IFF_UP) || found == tables.addresses.end())
            continue;
        const LinkAddresses &addresses = found->second;
        if (addresses.ipv4.empty() && addresses.ipv6.empty())
            continue;

        NetworkAdapter adapter;
        // Linux has a single index, so it serves as both numbers here and again as
        // configuration.Index, which ties the two records together.
        adapter.Index = uint32_t(ifindex);
        adapter.InterfaceIndex = uint32_t(ifindex);
        adapter.NetConnectionID = link.name;
        snapshot.adapters.push_back(adapter);

        AdapterConfiguration configuration;
        configuration.Index = uint32_t(ifindex);
        configuration.Description = link.name;
        std::vector<std::string> ip = firsts(addresses.ipv4);
        std::vector<std::string> subnet = seconds(addresses.ipv4);
        for (const std::string &value : firsts(addresses.ipv6))
            ip.push_back(value);
        for (const std::string &value : seconds(addresses.ipv6))
            subnet.push_back(value);
        configuration.IPAddress = std::move(ip);
        configuration.IPSubnet = std::move(subnet);
        if (const auto gateways = tables.gateways.find(ifindex); gateways != tables.gateways.end()) {
            std::vector<std::string> all = gateways->second.ipv4;
            all.insert(all.end(), gateways->second.ipv6.begin(), gateways->second.ipv6.end());
            configuration.DefaultIPGateway = std::move(all);
        }
        // The lease files are searched only when no address has already shown a limited lifetime.
        configuration.DHCPEnabled = addresses.dynamic || dhcp_lease_held(link.name, ifindex);
        snapshot.configurations.push_back(std::move(configuration));
    }
    return snapshot;
}

} // namespace platform
