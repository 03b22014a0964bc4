/*
 * Gathers Linux's view of one multicast group from /proc, the ip and nft tools, a UDP socket and a
 * packet tap. The collecting function at the end drives it: it reads the adapter, counters and
 * firewall, opens the tap and then the socket, polls both until the deadline, drains them, and
 * reads the counters and tables again. The helpers write into the fact structures passed to them,
 * and most failures become an empty value or an error text instead of stopping the run. Both
 * descriptors stay open until the collection returns, because the later table reads look for the
 * socket's own membership and inode.
 */
#include "platform/diagnosis_facts.h"

#include "platform/ipv4_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// <linux/if.h> has it but clashes with <net/if.h>; the value is the kernel's ABI.
#ifndef IFF_LOWER_UP
#define IFF_LOWER_UP 0x10000
#endif

namespace platform {
namespace {

// Each sender kept can later cost one run of ip, so this also limits how long the route lookups
// take.
constexpr std::size_t MAX_SENDERS_KEPT = 8;
// A ruleset of some megabytes is already far beyond a host's firewall.
constexpr std::size_t MAX_COMMAND_OUTPUT = 16 * 1024 * 1024;
// Covers one whole run of a command, not each wait for its output.
constexpr int COMMAND_TIME_LIMIT_MS = 3000;

std::string errno_text(int error) { return std::strerror(error); }

// Owns one descriptor and closes it at the end of its scope. Copying is deleted, since two owners
// would close the same number twice; a negative value means there is nothing to close.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Sets the error text only when the file cannot be opened; otherwise it is left as it was.
std::optional<std::string> read_file(const std::string &path, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + errno_text(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<long> read_number_file(const std::string &path)
{
    std::string error;
    const std::optional<std::string> text = read_file(path, error);
    if (!text)
        return std::nullopt;
    char *end = nullptr;
    // strtol reports overflow only through errno and does not reset it on success, so an old value
    // must be cleared first. An end pointer still at the start means no digits were found; the
    // newline after the number is accepted.
    errno = 0;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str())
        return std::nullopt;
    return value;
}

// Device names come from the command line into /proc paths: they must be a
// name and nothing that climbs out of the folder.
bool safe_device_name(const std::string &name)
{
    // IFNAMSIZ counts the terminating zero, so the longest name allowed is one character shorter.
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

// A counter of /proc/net/netstat or /proc/net/snmp: a line of names after
// "Section:" followed by a line of values in the same order.
std::optional<std::uint64_t> read_counter(const std::string &path, const std::string &section, const std::string &name)
{
    std::string error;
    const std::optional<std::string> text = read_file(path, error);
    if (!text)
        return std::nullopt;
    std::istringstream in(*text);
    std::string names, values;
    const std::string prefix = section + ":";
    while (std::getline(in, names)) {
        // The colon belongs to the prefix, so "Udp:" does not match a "UdpLite:" line. The line of
        // values is consumed here together with its names.
        if (names.rfind(prefix, 0) != 0 || !std::getline(in, values))
            continue;
        const std::vector<std::string> n = fields_of(names), v = fields_of(values);
        // Field 0 is the section label on both lines, so names and values pair up from index 1.
        // The shorter line sets the limit.
        for (std::size_t i = 1; i < n.size() && i < v.size(); ++i) {
            if (n[i] == name)
                return std::strtoull(v[i].c_str(), nullptr, 10);
        }
    }
    return std::nullopt;
}

std::string dotted_from_network_word(std::uint32_t word)
{
    // format_ipv4 is given host order, hence the swap; callers pass the word just as it stands in
    // a sockaddr or a packet.
    return format_ipv4(ntohl(word));
}

// The kernel's tables print an address's network-order word with %08X.
std::optional<std::uint32_t> network_word_from_hex(const std::string &hex)
{
    if (hex.empty() || hex.size() > 8)
        return std::nullopt;
    char *end = nullptr;
    const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
    if (*end != '\0')
        return std::nullopt;
    return std::uint32_t(value);
}

// Runs a program by its full path with an argument vector (no shell, a bare
// environment) and collects its output, within a time limit.
struct CommandResult {
    bool ran = false;
    // Stays -1 when the program was not started or did not exit by itself.
    int status = -1;
    std::string out, err;
};

// Starts the first executable candidate and reads both its output pipes until they close, the time
// runs out or the output grows too long. The child is reaped on each path after a successful fork.
// Callers must check both ran and status, since a program that ran may still have failed.
CommandResult run_command(const std::vector<std::string> &candidates, const std::vector<std::string> &arguments)
{
    CommandResult result;
    std::string path;
    for (const std::string &candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        result.err = candidates.front().substr(candidates.front().rfind('/') + 1) + " is not installed";
        return result;
    }
    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the original pipe ends vanish at execve, while the copies that dup2 makes on
    // stdout and stderr stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return result.err = "cannot run " + path + ": " + errno_text(errno), result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = "cannot run " + path + ": " + errno_text(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // The argument strings and the pointers to them are made before the fork, so the child needs
    // no allocation between fork and execve. argv points into argv_text, which must not change
    // after this.
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C";
    char search[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *environment[] = {locale, search, nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Standard input becomes /dev/null, so a tool that tries to read gets end of file instead
        // of waiting on the caller's terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        ::execve(path.c_str(), argv.data(), environment);
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (child < 0) {
        result.err = "cannot run " + path + ": " + errno_text(errno);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(COMMAND_TIME_LIMIT_MS);
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full. The parent has closed its write ends by now, as
    // otherwise end of file would never arrive.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    bool timed_out = false, too_long = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (::poll(fds, 2, int(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP
            // and still has to be read to see its end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // The limit holds for each stream separately, and a chunk that would pass it is
            // dropped whole.
            if (n > 0 && sinks[i]->size() + std::size_t(n) <= MAX_COMMAND_OUTPUT) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n > 0) {
                too_long = true;
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the loop ends once both are -1.
                fds[i].fd = -1;
            }
        }
        if (too_long)
            break;
    }
    // Closes what a timeout, a poll failure or too much output left open; pipes that reached their
    // end are already marked -1.
    for (pollfd &fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    // Must come before waitpid, which would otherwise wait for a child that is still running.
    if (timed_out || too_long)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        result.err = path + " did not answer within " + std::to_string(COMMAND_TIME_LIMIT_MS / 1000) + " s";
        return result;
    }
    if (too_long) {
        result.err = path + " printed more than " + std::to_string(MAX_COMMAND_OUTPUT / 1024 / 1024) + " MiB";
        return result;
    }
    // 127 is the code the child exits with when execve fails, so it counts as not having run. A
    // child ended by a signal does not count as run either.
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) != 127;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Text without a newline is taken whole, and trailing spaces and carriage returns are cut, so the
// result fits into a one-line message.
std::string first_line(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

AdapterFacts read_adapter(const std::string &name)
{
    AdapterFacts facts;
    // Index 0 is never a real interface, so it doubles as the sign that the name is unknown.
    facts.index = ::if_nametoindex(name.c_str());
    facts.exists = facts.index != 0;
    if (!facts.exists)
        return facts;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return facts;
    // The list has an entry for each address of an adapter, so one name can turn up several times;
    // its flags are simply read again while the IPv4 addresses add up. If the list cannot be had,
    // carrier stays empty and only the index is known.
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || name != entry->ifa_name)
            continue;
        facts.up = (entry->ifa_flags & IFF_UP) != 0;
        facts.carrier = (entry->ifa_flags & IFF_LOWER_UP) != 0;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            facts.ipv4.push_back(dotted_from_network_word(address->sin_addr.s_addr));
        }
    }
    ::freeifaddrs(list);
    // Derived from the flags: not up gives "down", up without a link gives "no carrier", and up
    // with a link gives "up". An adapter with no entry in the list ends up as "down".
    facts.operational_state = !facts.up ? "down" : (facts.carrier.value_or(true) ? "up" : "no carrier");
    return facts;
}

// Looks for the group under the adapter's own heading in the kernel's IGMP table. The listed fact
// has three states: empty when the table, the adapter or the group could not be used, false when
// the search found nothing, and true when it did.
MembershipFacts read_membership(const AdapterFacts &adapter, const std::string &group, const std::string &device)
{
    MembershipFacts facts;
    facts.force_igmp_version = read_number_file("/proc/sys/net/ipv4/conf/" + device + "/force_igmp_version");
    facts.max_memberships = read_number_file("/proc/sys/net/ipv4/igmp_max_memberships");
    facts.max_source_filter = read_number_file("/proc/sys/net/ipv4/igmp_max_msf");
    const std::optional<std::uint32_t> group_address = parse_dotted_ipv4(group);
    std::string error;
    const std::optional<std::string> table = read_file("/proc/net/igmp", error);
    if (!table) {
        facts.table_error = error;
        return facts;
    }
    if (!adapter.exists || !group_address)
        return facts;
    // The comparison is made in network order, the form in which the table's words are parsed.
    const std::uint32_t wanted = htonl(*group_address);
    std::istringstream in(*table);
    std::string line;
    bool in_adapter = false;
    facts.listed = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const std::vector<std::string> fields = fields_of(line);
        // A line that starts without a blank opens an adapter's section, and the indented lines
        // after it are that adapter's groups. The table's heading also starts without a blank, but
        // its first field is not a number and so matches no index.
        if (line[0] != '\t' && line[0] != ' ') {
            // "7\tveth0     :     2      V3"
            in_adapter = !fields.empty() && fields[0] == std::to_string(adapter.index);
            // In the line above the fields are 7, veth0, the colon, 2 and V3, which puts the
            // version at index 4.
            if (in_adapter && fields.size() >= 5)
                facts.igmp_version = fields[4];
            continue;
        }
        if (in_adapter && !fields.empty() && network_word_from_hex(fields[0]) == wanted)
            facts.listed = true;
    }
    return facts;
}

// Asks the ip tool which way the kernel would send to this sender. A result with an error has no
// usable device.
RouteBack route_back(const std::string &sender)
{
    RouteBack route;
    route.sender = sender;
    // Only text that parses as an address gets into the argument list, so ip cannot take it for an
    // option or a keyword.
    if (!parse_dotted_ipv4(sender)) {
        route.error = "not an IPv4 address";
        return route;
    }
    const CommandResult result = run_command({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"},
                                             {"-o", "-4", "route", "get", sender});
    if (!result.ran || result.status != 0) {
        route.error = first_line(result.err.empty() ? result.out : result.err);
        if (route.error.empty())
            route.error = "ip route get gave no answer";
        return route;
    }
    const std::vector<std::string> fields = fields_of(first_line(result.out));
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        if (fields[i] == "dev")
            route.device = fields[i + 1];
        else if (fields[i] == "via")
            route.via = fields[i + 1];
    }
    if (route.device.empty())
        route.error = "no route back: " + first_line(result.out);
    return route;
}

void read_firewall(std::string &into, DiagnosisFacts &facts)
{
    const CommandResult result = run_command({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}, {"-j", "list", "ruleset"});
    if (result.ran && result.status == 0) {
        into = result.out;
        return;
    }
    into.clear();
    // This runs once before and once after the listening, and both runs share one error text. The
    // first reason is kept, and a later success does not clear it.
    if (facts.firewall_error.empty()) {
        const std::string why = first_line(result.err.empty() ? result.out : result.err);
        facts.firewall_error = why.empty() ? "nft list ruleset failed" : why;
    }
}

// The sockets of this namespace bound to `port`, and the program that holds each.
std::vector<PortHolder> read_port_holders(std::uint16_t port, std::uint64_t our_inode)
{
    std::vector<PortHolder> holders;
    std::string error;
    const std::optional<std::string> table = read_file("/proc/net/udp", error);
    if (!table)
        return holders;
    std::istringstream in(*table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = fields_of(line);
        // The columns used are 1 for the local address and port, 9 for the inode and 12 for the
        // drops, so a line needs at least 13 fields.
        if (fields.size() < 13)
            continue;
        const std::size_t colon = fields[1].find(':');
        if (colon == std::string::npos)
            continue;
        // The port is printed in hexadecimal and in host order: 1388 after the colon is port 5000,
        // with no byte swap needed.
        const unsigned long local_port = std::strtoul(fields[1].c_str() + colon + 1, nullptr, 16);
        if (local_port != port)
            continue;
        PortHolder holder;
        const std::optional<std::uint32_t> word = network_word_from_hex(fields[1].substr(0, colon));
        holder.local_address = word ? dotted_from_network_word(*word) : fields[1].substr(0, colon);
        holder.inode = std::strtoull(fields[9].c_str(), nullptr, 10);
        holder.drops = std::strtoull(fields[12].c_str(), nullptr, 10);
        // Inode 0 means no socket of ours is known, as in the call made before listening, and must
        // not match anything.
        holder.ours = holder.inode != 0 && holder.inode == our_inode;
        holders.push_back(holder);
    }
    // Which process holds each socket: its descriptors name the socket's inode.
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return holders;
    while (const dirent *entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the folders of /proc whose names are all digits are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fd_folder = "/proc/" + pid + "/fd";
        DIR *fds = ::opendir(fd_folder.c_str());
        // A process may have ended or belong to another user. Its sockets then keep pid 0 unless
        // another process that can be read holds them too.
        if (!fds)
            continue;
        while (const dirent *fd = ::readdir(fds)) {
            char target[64];
            const std::string link = fd_folder + "/" + fd->d_name;
            // readlink adds no terminating zero, so one byte of the array is kept free for it.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long long inode = 0;
            if (std::sscanf(target, "socket:[%llu]", &inode) != 1)
                continue;
            for (PortHolder &holder : holders) {
                // A socket shared by several processes is credited to the first one found.
                if (holder.inode == inode && holder.pid == 0) {
                    holder.pid = std::atoi(pid.c_str());
                    std::string comm_error;
                    holder.program = first_line(read_file("/proc/" + pid + "/comm", comm_error).value_or(""));
                }
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holders;
}

// Keeps the order of first appearance and ignores repeats and whatever comes after the list is
// full.
void keep_sender(std::vector<std::string> &senders, const std::string &sender)
{
    if (senders.size() < MAX_SENDERS_KEPT && std::find(senders.begin(), senders.end(), sender) == senders.end())
        senders.push_back(sender);
}

// A socket of our own, set up as the program's receive socket is: bound to
// group:port on the adapter only, asking for the same buffer, joined as asked.
int open_listen_socket(const DiagnosisRequest &request, const AdapterFacts &adapter, ListenFacts &facts)
{
    const std::optional<std::uint32_t> group = parse_dotted_ipv4(request.group);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || !group) {
        facts.bind_errno = errno;
        facts.bind_error = "cannot open a UDP socket: " + errno_text(errno);
        return fd;
    }
    // SO_REUSEADDR allows the bind beside a receiver that set it as well. IP_MULTICAST_ALL off
    // means datagrams come only through this socket's own joins, so another program's membership
    // cannot hide a refused one. IP_RECVTTL and SO_RXQ_OVFL order the control messages that
    // read_listen takes the TTL and the drop count from.
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (adapter.exists) {
        const int index = int(adapter.index);
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request.requested_buffer, sizeof request.requested_buffer);
    // The kernel caps the request at rmem_max without an error, so the size is read back. With
    // rmem_max at 212992, asking for 4194304 reads back as 425984, and 212992 is stored.
    int granted = 0;
    socklen_t length = sizeof granted;
    // Linux reports twice what it counts against the buffer (its own bookkeeping).
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        facts.granted_buffer = granted / 2;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(request.port);
    // Binding to the group's address rather than to any address keeps out datagrams sent to other
    // groups on the same port.
    local.sin_addr.s_addr = htonl(*group);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        facts.bind_errno = errno;
        facts.bind_error = "cannot bind " + request.group + ":" + std::to_string(request.port) + ": " + errno_text(errno);
        return fd;
    }
    facts.bound = true;
    if (request.sources.empty()) {
        ip_mreqn membership{};
        membership.imr_multiaddr.s_addr = htonl(*group);
        // Joining by index also works for an adapter that has no IPv4 address.
        membership.imr_ifindex = int(adapter.index);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            facts.join_errno = errno;
            facts.join_error = "join of " + request.group + " refused: " + errno_text(errno);
            return fd;
        }
    } else {
        // ip_mreq_source has no field for an index, so the adapter is named by its first IPv4
        // address. Without one, INADDR_ANY leaves the choice of interface to the kernel.
        std::uint32_t interface_address = INADDR_ANY;
        if (!adapter.ipv4.empty())
            interface_address = htonl(parse_dotted_ipv4(adapter.ipv4.front()).value_or(0));
        // Each source is a join of its own. The first refusal ends the loop, with joined still
        // false and the earlier sources still in force.
        for (const std::string &source : request.sources) {
            ip_mreq_source membership{};
            membership.imr_multiaddr.s_addr = htonl(*group);
            membership.imr_sourceaddr.s_addr = htonl(parse_dotted_ipv4(source).value_or(0));
            membership.imr_interface.s_addr = interface_address;
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &membership, sizeof membership) != 0) {
                facts.join_errno = errno;
                facts.join_error = "join of " + request.group + " from " + source + " refused: " + errno_text(errno);
                return fd;
            }
        }
    }
    facts.joined = true;
    return fd;
}

// A packet socket that sees every IPv4 packet of the host before the host's
// own filters, with a classic BPF program that passes only the group's
// datagrams to the port and IGMP: counting only, the payload is cut off.
int open_tap(const DiagnosisRequest &request, TapFacts &facts)
{
    const std::optional<std::uint32_t> group = parse_dotted_ipv4(request.group);
    // Protocol 0 first: nothing queues before the filter is in place.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == EPERM || errno == EACCES)
            facts.not_run_why = "the packet tap needs CAP_NET_RAW: run as root, or grant it once with "
                                "'setcap cap_net_raw+ep' on the program";
        else
            facts.not_run_why = "cannot open a packet tap: " + errno_text(errno);
        return -1;
    }
    // SOCK_DGRAM strips the link header, so offsets count from the IP header. Jump numbers are
    // instructions to skip: IGMP skips 8 to reach the accepting return, and the failed tests lead
    // to the last line, so adding an instruction means recounting them. Later fragments carry no
    // UDP header and are rejected, so a fragmented datagram counts once. Loads yield host order,
    // which is why group and port go in unswapped. The 96 bytes hold the longest IP header, 60
    // bytes, plus the start of what follows.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                          // IP protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_IGMP, 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16),                         // destination
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, group.value_or(0), 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                          // fragment offset
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                         // header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                          // destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, request.port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 96),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The interface index stays 0, which means every adapter; that is how datagrams arriving on
    // the wrong one are noticed. Binding to a protocol starts the delivery, so the filter has to
    // be attached first.
    sockaddr_ll any{};
    any.sll_family = AF_PACKET;
    any.sll_protocol = htons(ETH_P_IP);
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        facts.not_run_why = "cannot set up the packet tap: " + errno_text(errno);
        ::close(fd);
        return -1;
    }
    // A burst must not overflow the tap sooner than our socket: the count of
    // "on the wire" is the yardstick for what the host dropped.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    facts.ran = true;
    return fd;
}

std::string adapter_name_of_index(int index)
{
    char name[IF_NAMESIZE] = {};
    // An adapter can disappear between the packet and this lookup; the count then goes under a
    // name such as "adapter 7".
    return ::if_indextoname(unsigned(index), name) ? std::string(name) : "adapter " + std::to_string(index);
}

// Packets read at one wake-up; the readers return how many they took.
constexpr int READ_BATCH = 256;

// Takes up to one batch from the tap without blocking. IGMP queries and the group's datagrams are
// counted apart. A result below READ_BATCH means the queue had nothing more to give, which the
// final draining relies on; skipped packets count toward the batch too.
int read_tap(int fd, unsigned adapter_index, TapFacts &facts)
{
    int i = 0;
    for (; i < READ_BATCH; ++i) {
        unsigned char packet[96];
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd, packet, sizeof packet, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0)
            return i;
        // Leaves out what this host sends itself and anything too short for the smallest IPv4
        // header.
        if (from.sll_pkttype == PACKET_OUTGOING || n < 20)
            continue;
        // The low four bits give the header length in 32-bit words: a first byte of 0x45 means 5 *
        // 4 = 20 bytes.
        const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
        const int ttl = packet[8];
        std::uint32_t source;
        std::memcpy(&source, packet + 12, 4);
        const bool here = unsigned(from.sll_ifindex) == adapter_index;
        if (packet[9] == IPPROTO_IGMP) {
            // Type 0x11 is a membership query. The length test comes first, so the type byte is
            // read only if it was captured.
            if (!here || header + 1 > std::size_t(std::min<ssize_t>(n, sizeof packet)) || packet[header] != 0x11)
                continue;
            ++facts.queries;
            facts.querier = dotted_from_network_word(source);
            // Uses the length in the IP header, since a short Ethernet frame may be padded. A
            // total of 36 with a 24-byte header leaves 12, which is version 3. Shorter queries are
            // version 2 when the response time in the second byte is not zero, and version 1 when
            // it is.
            const std::size_t igmp_length = std::size_t((packet[2] << 8) | packet[3]) - header;
            facts.query_version = igmp_length >= 12 ? 3 : (header + 1 < sizeof packet && packet[header + 1] != 0 ? 2 : 1);
            continue;
        }
        if (here) {
            ++facts.on_adapter;
            keep_sender(facts.senders, dotted_from_network_word(source));
            facts.min_ttl = std::min(facts.min_ttl.value_or(ttl), ttl);
        } else {
            ++facts.on_other_adapters[adapter_name_of_index(from.sll_ifindex)];
        }
    }
    return i;
}

// Reads up to one batch from the non-blocking socket, with the same meaning of the result as
// read_tap. The payload is thrown away; a datagram longer than the array is cut but still counted.
int read_listen(int fd, ListenFacts &facts)
{
    int i = 0;
    for (; i < READ_BATCH; ++i) {
        char payload[2048];
        iovec vector{payload, sizeof payload};
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint32_t)) + 64];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, 0) < 0)
            return i;
        ++facts.datagrams;
        keep_sender(facts.senders, dotted_from_network_word(from.sin_addr.s_addr));
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                int ttl = 0;
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                facts.min_ttl = std::min(facts.min_ttl.value_or(ttl), ttl);
                facts.max_ttl = std::max(facts.max_ttl.value_or(ttl), ttl);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t drops = 0;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                // The kernel reports a running total for the socket, so the largest value is kept
                // and not a sum: 3, 3, 7 means 7 drops. It travels with a received datagram, so
                // drops after the last one show up only in the port table read later.
                facts.drops = std::max<std::uint64_t>(facts.drops, drops);
            }
        }
    }
    return i;
}

} // namespace

std::string adapter_name_for_address(const std::string &dotted)
{
    const std::optional<std::uint32_t> wanted = parse_dotted_ipv4(dotted);
    if (!wanted)
        return {};
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string name;
    // Stops at the first match. The name is copied into a string, since freeifaddrs releases the
    // entries it came from.
    for (const ifaddrs *entry = list; entry && name.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && entry->ifa_name &&
            reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr == htonl(*wanted))
            name = entry->ifa_name;
    }
    ::freeifaddrs(list);
    return name;
}

DiagnosisFacts collect_diagnosis_facts(const DiagnosisRequest &request,
                                       const std::function<void(const std::string &)> &progress)
{
    const auto say = [&progress](const std::string &text) {
        if (progress)
            progress(text);
    };
    DiagnosisFacts facts;
    facts.system = "linux";
    facts.firewall_command = "nft list ruleset (rules made with iptables-legacy: iptables -L -v -n)";
    // A name that cannot safely go into a path becomes empty; the adapter then counts as missing
    // and its own /proc settings are not read.
    const std::string device = safe_device_name(request.adapter) ? request.adapter : std::string();
    facts.adapter = read_adapter(device);
    if (!device.empty()) {
        facts.rp_filter_adapter = read_number_file("/proc/sys/net/ipv4/conf/" + device + "/rp_filter");
    }
    facts.rp_filter_all = read_number_file("/proc/sys/net/ipv4/conf/all/rp_filter");
    facts.rmem_max = read_number_file("/proc/sys/net/core/rmem_max");

    say("reading the counters before listening");
    facts.rp_drops_before = read_counter("/proc/net/netstat", "TcpExt", "IPReversePathFilter");
    facts.buffer_errors_before = read_counter("/proc/net/snmp", "Udp", "RcvbufErrors");
    read_firewall(facts.firewall_before, facts);
    // Other receivers on the port: a full buffer shows as their drops rising.
    const std::vector<PortHolder> holders_before = read_port_holders(request.port, 0);

    // The tap first, and drained last: every datagram our socket counts then
    // passed the tap inside its window, so "on the wire" is never below
    // "received" on a healthy group.
    Fd tap(open_tap(request, facts.tap));
    Fd listen(open_listen_socket(request, facts.adapter, facts.listen));
    std::uint64_t our_inode = 0;
    struct stat status {};
    // The inode that fstat gives for a socket is the number /proc/net/udp lists, which lets our
    // own entry be told from the program's.
    if (listen.get() >= 0 && ::fstat(listen.get(), &status) == 0)
        our_inode = status.st_ino;

    say("listening for " + std::to_string(request.listen_ms / 1000) + " s on " + request.adapter +
        (facts.tap.ran ? " (socket and packet tap)" : " (socket only)"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.listen_ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // A descriptor of -1 is ignored by poll, so a missing tap or an unbound socket just stays
        // silent. With neither in use the loop still waits out the full time.
        pollfd fds[2] = {{facts.listen.bound ? listen.get() : -1, POLLIN, 0}, {tap.get(), POLLIN, 0}};
        if (::poll(fds, 2, int(std::min<long long>(left, 100))) < 0 && errno != EINTR)
            break;
        if (fds[0].fd >= 0 && (fds[0].revents & POLLIN))
            read_listen(listen.get(), facts.listen);
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN))
            read_tap(tap.get(), facts.adapter.index, facts.tap);
    }
    // What is still queued arrived inside the window: the socket's first,
    // then the tap's, which saw each of those datagrams before the socket did.
    // Bounded, so a flood cannot hold the diagnosis here.
    for (int round = 0; facts.listen.bound && round < 64 && read_listen(listen.get(), facts.listen) == READ_BATCH; ++round) {
    }
    // At most 64 rounds of 256, so 16384 packets, are taken after the deadline.
    for (int round = 0; tap.get() >= 0 && round < 64 && read_tap(tap.get(), facts.adapter.index, facts.tap) == READ_BATCH;
         ++round) {
    }

    say("reading the counters and tables after listening");
    facts.rp_drops_after = read_counter("/proc/net/netstat", "TcpExt", "IPReversePathFilter");
    facts.buffer_errors_after = read_counter("/proc/net/snmp", "Udp", "RcvbufErrors");
    read_firewall(facts.firewall_after, facts);
    // While our socket still holds the membership.
    facts.membership = read_membership(facts.adapter, request.group, device.empty() ? "all" : device);
    // Our socket must still be open here, or its entry and its final drop count would be gone from
    // the table.
    facts.port_holders = read_port_holders(request.port, our_inode);
    for (PortHolder &holder : facts.port_holders) {
        // Catches drops that no later datagram was there to report.
        if (holder.ours)
            facts.listen.drops = std::max(facts.listen.drops, holder.drops);
        for (const PortHolder &earlier : holders_before) {
            // The inode identifies the same socket in both readings. One opened in between finds
            // no partner and keeps 0.
            if (earlier.inode == holder.inode)
                holder.drops_before = earlier.drops;
        }
    }

    // The requested sources come first, so their routes are looked up even if they sent nothing.
    // Senders that were heard are added only while the list is below its limit.
    std::vector<std::string> senders = request.sources;
    for (const std::string &sender : facts.tap.senders)
        keep_sender(senders, sender);
    for (const std::string &sender : facts.listen.senders)
        keep_sender(senders, sender);
    if (!senders.empty())
        say("asking for the routes back to the senders");
    for (const std::string &sender : senders)
        facts.routes_back.push_back(route_back(sender));
    if (!facts.tap.ran)
        facts.notes.push_back("Without the packet tap, \"not on the wire here\" cannot be told from \"dropped by this host\".");
    return facts;
}

} // namespace platform
