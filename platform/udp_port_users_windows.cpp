#include "platform/udp_port_users.h"

namespace platform {

std::vector<UdpPortUser> parse_proc_net_udp(const std::string &, int)
{
    return {};
}

std::vector<UdpPortUser> other_udp_port_users(int)
{
    // Not asked on Windows yet (GetExtendedUdpTable would tell): no notice.
    return {};
}

} // namespace platform
