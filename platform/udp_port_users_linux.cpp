/*
 * Finds the other processes on an IPv4 UDP port by matching two views of /proc on the socket
 * inode. The table in /proc/net/udp gives addresses, ports and inodes but no process; the links in
 * each process's fd folder give the inodes it holds. The table is parsed first, then owners are
 * sought for the matching sockets only, this process's own sockets are left out and the rest are
 * named. Processes and sockets can come and go between these reads, so a socket without a known
 * owner is an ordinary result.
 */
#include "platform/udp_port_users.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>

namespace platform {

std::vector<UdpPortUser> parse_proc_net_udp(const std::string &table, int port)
{
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ..."
    // "   0: 0100007F:1392 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 12345 ..."
    std::vector<UdpPortUser> users;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.find(':');
        // Eight hex digits, a colon and four more: "0100007F:1392" has its colon at 8 and is 13
        // long, and its port 1392 is 5010 in decimal.
        if (colon != 8 || local.size() != 13)
            continue;
        unsigned long address = 0, local_port = 0;
        std::uint64_t inode_number = 0;
        try {
            address = std::stoul(local.substr(0, 8), nullptr, 16);
            local_port = std::stoul(local.substr(9), nullptr, 16);
            inode_number = std::stoull(inode);
        } catch (...) {
            continue;
        }
        if (int(local_port) != port)
            continue;
        // The kernel prints the address's network-order bytes as a native number.
        in_addr bytes{};
        // On a little-endian machine 0100007F is stored as the bytes 7F 00 00 01, which inet_ntop
        // prints as 127.0.0.1.
        bytes.s_addr = std::uint32_t(address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &bytes, text, sizeof text);
        users.push_back(UdpPortUser{text, inode_number, 0, {}});
    }
    return users;
}

namespace {

// Every socket inode a process holds, to the process's id; only the
// processes this one may look into (all of them as root).
std::map<std::uint64_t, int> socket_owners(const std::vector<UdpPortUser> &wanted)
{
    std::map<std::uint64_t, int> owners;
    std::error_code ignored;
    for (std::filesystem::directory_iterator process("/proc", ignored), end; !ignored && process != end;
         process.increment(ignored)) {
        const std::string name = process->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fd_error;
        // A process that has ended, or whose fd folder may not be read, sets fd_error and is
        // passed over without ending the outer walk.
        for (std::filesystem::directory_iterator fd(process->path() / "fd", fd_error), fd_end;
             !fd_error && fd != fd_end; fd.increment(fd_error)) {
            std::error_code link_error;
            const std::string target = std::filesystem::read_symlink(fd->path(), link_error).string();
            if (link_error || target.rfind("socket:[", 0) != 0)
                continue;
            // The number starts after the 8 characters of "socket:[" and strtoull stops at the
            // closing bracket.
            const std::uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
            for (const UdpPortUser &user : wanted) {
                if (user.inode == inode)
                    owners.emplace(inode, std::stoi(name));
            }
        }
    }
    return owners;
}

std::string program_name(int pid)
{
    // If the process has ended meanwhile, the read fails and the name stays empty.
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

} // namespace

std::vector<UdpPortUser> other_udp_port_users(int port)
{
    std::ifstream file("/proc/net/udp");
    if (!file)
        return {};
    std::ostringstream table;
    table << file.rdbuf();
    std::vector<UdpPortUser> found = parse_proc_net_udp(table.str(), port);
    if (found.empty())
        return {};
    const std::map<std::uint64_t, int> owners = socket_owners(found);
    const int self = int(::getpid());
    std::vector<UdpPortUser> others;
    for (UdpPortUser &user : found) {
        // A socket whose owner was not found stays in the result, with pid 0 and no program name.
        if (const auto owner = owners.find(user.inode); owner != owners.end()) {
            if (owner->second == self)
                continue;  // our own socket
            user.pid = owner->second;
            user.program = program_name(user.pid);
        }
        others.push_back(user);
    }
    return others;
}

} // namespace platform
