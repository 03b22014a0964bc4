#pragma once

// Who else has a UDP port open: a socket bound to the port with address reuse
// hands its unicast datagrams to the newest socket on it (our Start), and the
// other program then hears nothing; the user should know at Start.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct UdpPortUser {
    std::string local_address;  // dotted IPv4 ("0.0.0.0" for every address)
    std::uint64_t inode = 0;    // the socket's inode (Linux); 0 where unknown
    int pid = 0;                // 0 when the system does not tell
    std::string program;        // the program's name, when the system tells
};

// The IPv4 UDP sockets of other processes bound to `port`. Empty where none
// or where the system cannot be asked.
std::vector<UdpPortUser> other_udp_port_users(int port);

// The sockets bound to `port` in the text of /proc/net/udp (Linux's table),
// without owners: the parser on its own, for tests.
std::vector<UdpPortUser> parse_proc_net_udp(const std::string &table, int port);

} // namespace platform
