/*
 * Gathers what a multicast diagnosis on Windows needs: the adapter's state, the firewall's text, a
 * trial listen on the group, and the route back to each sender. collect_diagnosis_facts drives it
 * in order. The adapter is read first, because its first IPv4 address is what the trial socket
 * binds to and joins on; the senders heard while listening then join the requested sources for the
 * route lookups. Failures are mostly written into the facts as text or codes, so one failed step
 * does not stop the later ones.
 */
#include "platform/diagnosis_facts.h"

#include "platform/ipv4_text.h"
#include "platform/process_capture_windows.h"
#include "platform/windows_text_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace platform {
namespace {

constexpr int NETSH_TIME_LIMIT_MS = 10'000;
constexpr std::size_t MAX_SENDERS_KEPT = 8;

std::vector<unsigned char> adapter_addresses()
{
    // The call writes the size it needs back into this variable, so the next attempt resizes to
    // fit. Several attempts are allowed because the adapter list can grow between two calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    // A failure leaves an empty buffer, which for_each_adapter treats as a list without adapters.
    if (result != NO_ERROR)
        buffer.clear();
    return buffer;
}

template <typename Visit>
void for_each_adapter(const std::vector<unsigned char> &buffer, Visit visit)
{
    // The size has to be tested, not the pointer: after clear() the vector may still hold its old
    // storage, and data() would lead to stale records.
    if (buffer.empty())
        return;
    for (auto *adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next)
        visit(*adapter);
}

// The adapter list names an adapter by its description.
std::string adapter_name(const IP_ADAPTER_ADDRESSES &adapter)
{
    return adapter.Description ? utf8_from_wide(std::wstring(adapter.Description)) : std::string();
}

AdapterFacts read_adapter(const std::string &name)
{
    AdapterFacts facts;
    for_each_adapter(adapter_addresses(), [&](const IP_ADAPTER_ADDRESSES &adapter) {
        // The first adapter with this exact description wins. If none matches, the facts keep
        // their initial values.
        if (facts.exists || adapter_name(adapter) != name)
            return;
        facts.exists = true;
        facts.index = unsigned(adapter.IfIndex);
        // A disabled adapter is not listed at all; a listed one is enabled,
        // and its operational state tells whether it has a link.
        facts.up = true;
        facts.carrier = adapter.OperStatus == IfOperStatusUp;
        facts.operational_state = adapter.OperStatus == IfOperStatusUp ? "up" : "no carrier (media disconnected)";
        for (const IP_ADAPTER_UNICAST_ADDRESS *address = adapter.FirstUnicastAddress; address; address = address->Next) {
            if (address->Address.lpSockaddr && address->Address.lpSockaddr->sa_family == AF_INET) {
                const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address->Address.lpSockaddr);
                // Socket addresses hold the number in network order, while format_ipv4 takes host
                // order.
                facts.ipv4.push_back(format_ipv4(ntohl(ipv4->sin_addr.s_addr)));
            }
        }
    });
    return facts;
}

// Winsock's codes as the errno values the judging compares with.
int errno_of(int wsa_error)
{
    switch (wsa_error) {
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEACCES:
        return EACCES;
    case WSAEINVAL:
        return EINVAL;
    default:
        // Codes without a pair above pass through unchanged: WSAEADDRINUSE (10048) becomes
        // EADDRINUSE, but WSAENETUNREACH stays 10051.
        return wsa_error;
    }
}

std::string wsa_text(int error)
{
    wchar_t *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this argument, hence the cast of a pointer to a pointer. The buffer must be released
    // with LocalFree.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, DWORD(error), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = length && buffer ? utf8_from_wide(buffer, length) : "error " + std::to_string(error);
    if (buffer)
        ::LocalFree(buffer);
    // System messages usually end in a full stop and a line break; both go, so the text can close
    // a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

void keep_sender(std::vector<std::string> &senders, const std::string &sender)
{
    // Keeps the order of first appearance. A list that already holds eight or more entries is left
    // as it is, not shortened.
    if (senders.size() < MAX_SENDERS_KEPT && std::find(senders.begin(), senders.end(), sender) == senders.end())
        senders.push_back(sender);
}

// A socket set up as the program's own: bound to the adapter's address and
// the port (Windows delivers a group's datagrams there), joined as asked.
SOCKET open_listen_socket(const DiagnosisRequest &request, const AdapterFacts &adapter, ListenFacts &facts)
{
    // The caller owns the returned socket and must close it unless it is INVALID_SOCKET, even when
    // the bind or a join failed; facts.bound and facts.joined tell how far the setup came.
    const std::optional<std::uint32_t> group = parse_dotted_ipv4(request.group);
    const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET || !group) {
        facts.bind_errno = errno_of(::WSAGetLastError());
        facts.bind_error = "cannot open a UDP socket: " + wsa_text(::WSAGetLastError());
        return fd;
    }
    // Address reuse has to be set before bind, so that the port can be shared with another socket
    // that also allows it.
    const BOOL yes = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes), sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&request.requested_buffer), sizeof request.requested_buffer);
    int granted = 0;
    int length = sizeof granted;
    // The size is read back because the system need not grant what was requested.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&granted), &length) == 0)
        facts.granted_buffer = granted;
    // Without an IPv4 address on the adapter this is 0, which binds to any address and leaves the
    // choice of interface for the join to the system.
    const std::uint32_t interface_address = adapter.ipv4.empty() ? 0 : parse_dotted_ipv4(adapter.ipv4.front()).value_or(0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(request.port);
    local.sin_addr.s_addr = htonl(interface_address);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // Saved at once, since later calls may replace the thread's last error.
        const int error = ::WSAGetLastError();
        facts.bind_errno = errno_of(error);
        facts.bind_error = "cannot bind " + format_ipv4(interface_address) + ":" + std::to_string(request.port) + ": " + wsa_text(error);
        return fd;
    }
    facts.bound = true;
    // Reads the last error itself, so it must run before any other Winsock call follows the failed
    // join.
    const auto refused = [&](const std::string &what) {
        const int error = ::WSAGetLastError();
        facts.join_errno = errno_of(error);
        facts.join_error = "join of " + what + " refused: " + wsa_text(error);
    };
    // No sources means a join open to any sender; otherwise each source gets a membership of its
    // own on the same socket.
    if (request.sources.empty()) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = htonl(*group);
        membership.imr_interface.s_addr = htonl(interface_address);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char *>(&membership), sizeof membership) != 0) {
            refused(request.group);
            return fd;
        }
    } else {
        for (const std::string &source : request.sources) {
            ip_mreq_source membership{};
            membership.imr_multiaddr.s_addr = htonl(*group);
            membership.imr_sourceaddr.s_addr = htonl(parse_dotted_ipv4(source).value_or(0));
            membership.imr_interface.s_addr = htonl(interface_address);
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, reinterpret_cast<const char *>(&membership),
                             sizeof membership) != 0) {
                refused(request.group + " from " + source);
                // One refused source ends the setup with joined not set, though earlier sources
                // were accepted; those memberships end when the caller closes the socket.
                return fd;
            }
        }
    }
    facts.joined = true;
    return fd;
}

void listen_for(SOCKET fd, int listen_ms, ListenFacts &facts)
{
    // A steady clock keeps the listening time right if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(listen_ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return;
        // Each wait lasts at most 100 ms, or less near the end: with 30 ms left it waits 30.
        WSAPOLLFD poll{fd, POLLRDNORM, 0};
        if (::WSAPoll(&poll, 1, int(std::min<long long>(left, 100))) <= 0)
            continue;
        // The bound brings a busy stream back to the deadline check after 256 datagrams; without
        // it, constant traffic could hold the loop past the end.
        for (int i = 0; i < 256; ++i) {
            u_long pending = 0;
            // The socket is blocking, so recvfrom with nothing queued would wait beyond the
            // deadline.
            if (::ioctlsocket(fd, FIONREAD, &pending) != 0 || pending == 0)
                break;
            char payload[2048];
            sockaddr_in from{};
            int from_length = sizeof from;
            // WSAEMSGSIZE means the datagram was longer than the buffer and was cut. It did arrive
            // and its sender is filled in, so it counts.
            if (::recvfrom(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&from), &from_length) == SOCKET_ERROR &&
                ::WSAGetLastError() != WSAEMSGSIZE)
                break;
            ++facts.datagrams;
            keep_sender(facts.senders, format_ipv4(ntohl(from.sin_addr.s_addr)));
        }
    }
}

std::optional<long> igmp_level()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // A missing value, or one that is not a DWORD, gives no level, and the caller then leaves the
    // IGMP version unset.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", L"IGMPLevel",
                       RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return long(value);
}

std::string run_netsh(const std::wstring &arguments, std::string &error)
{
    const std::wstring netsh = system_program_path(L"netsh.exe");
    if (netsh.empty()) {
        error = "the system folder could not be found";
        return {};
    }
    const CapturedRun run = run_captured(netsh, arguments, NETSH_TIME_LIMIT_MS);
    if (const std::optional<std::string> failed = describe_failed_run("netsh " + utf8_from_wide(arguments), run, NETSH_TIME_LIMIT_MS)) {
        // Both netsh runs share one error string, and the first failed run's description is kept.
        if (error.empty())
            error = *failed;
        return {};
    }
    return run.output;
}

RouteBack route_back(const std::string &sender, const std::vector<unsigned char> &adapters)
{
    RouteBack route;
    route.sender = sender;
    const std::optional<std::uint32_t> address = parse_dotted_ipv4(sender);
    DWORD index = 0;
    // GetBestInterface takes the address in network order. A sender that cannot be parsed gets the
    // same error as one without a route.
    if (!address || ::GetBestInterface(IPAddr(htonl(*address)), &index) != NO_ERROR) {
        route.error = "no route back";
        return route;
    }
    for_each_adapter(adapters, [&](const IP_ADAPTER_ADDRESSES &adapter) {
        if (adapter.IfIndex == index)
            route.device = adapter_name(adapter);
    });
    // An index that is not in the adapter list, or whose adapter has no description, is still
    // reported by number, such as "interface 12".
    if (route.device.empty())
        route.device = "interface " + std::to_string(index);
    return route;
}

} // namespace

std::string adapter_name_for_address(const std::string &dotted)
{
    std::string name;
    // An address that cannot be parsed matches no adapter, and the result is then an empty name,
    // as when no adapter holds the address.
    const std::optional<std::uint32_t> wanted = parse_dotted_ipv4(dotted);
    for_each_adapter(adapter_addresses(), [&](const IP_ADAPTER_ADDRESSES &adapter) {
        for (const IP_ADAPTER_UNICAST_ADDRESS *address = adapter.FirstUnicastAddress; address && name.empty() && wanted;
             address = address->Next) {
            if (address->Address.lpSockaddr && address->Address.lpSockaddr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in *>(address->Address.lpSockaddr)->sin_addr.s_addr == htonl(*wanted))
                name = adapter_name(adapter);
        }
    });
    return name;
}

DiagnosisFacts collect_diagnosis_facts(const DiagnosisRequest &request,
                                       const std::function<void(const std::string &)> &progress)
{
    const auto say = [&progress](const std::string &text) {
        // The progress callback may be empty, and calling an empty std::function would throw.
        if (progress)
            progress(text);
    };
    DiagnosisFacts facts;
    facts.system = "windows";
    facts.firewall_command = "netsh advfirewall show currentprofile; netsh advfirewall firewall show rule name=all dir=in verbose";
    facts.adapter = read_adapter(request.adapter);
    if (const std::optional<long> level = igmp_level())
        facts.membership.igmp_version = "IGMPLevel " + std::to_string(*level);
    facts.tap.not_run_why = "a packet tap on Windows needs a capture driver (such as Npcap), which Gravelin does not install";
    facts.notes.push_back("Windows gives no packet tap without a capture driver, so \"not on the wire here\" cannot be "
                          "told from \"dropped by this host\"; the firewall's rules are the nearest look.");

    say("reading the firewall's profile and rules");
    facts.firewall_profile = run_netsh(L"advfirewall show currentprofile", facts.firewall_error);
    facts.firewall_after = run_netsh(L"advfirewall firewall show rule name=all dir=in verbose", facts.firewall_error);

    WSADATA data;
    const bool started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (started) {
        const SOCKET fd = open_listen_socket(request, facts.adapter, facts.listen);
        if (fd != INVALID_SOCKET) {
            // Listening needs a completed join, but the socket is closed either way.
            if (facts.listen.joined) {
                say("listening for " + std::to_string(request.listen_ms / 1000) + " s on " + request.adapter);
                listen_for(fd, request.listen_ms, facts.listen);
            }
            ::closesocket(fd);
        }
    } else {
        facts.listen.bind_error = "Winsock could not be started";
    }
    // Requested sources come first and are all kept; heard ones fill up to eight. With six
    // requested and five new ones heard, two are added.
    std::vector<std::string> senders = request.sources;
    for (const std::string &sender : facts.listen.senders)
        keep_sender(senders, sender);
    // Read once and shared by all route lookups.
    const std::vector<unsigned char> adapters = adapter_addresses();
    for (const std::string &sender : senders)
        facts.routes_back.push_back(route_back(sender, adapters));
    // WSACleanup must pair with a successful WSAStartup, and comes after the socket is closed.
    if (started)
        ::WSACleanup();
    return facts;
}

} // namespace platform
