#include "platform/adapter_state.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

AdapterState adapter_state(std::uint32_t interface_index, const std::string &ipv4_address)
{
    AdapterState state;
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(interface_index, name))
        return state;  // no such index: gone
    state.name = name;

    // The administrative state; an interface renamed since its index was
    // learnt is asked under its new name.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ifreq request{};
        static_assert(sizeof request.ifr_name == sizeof name);
        std::memcpy(request.ifr_name, name, sizeof name);  // if_indextoname ended it within the buffer
        if (::ioctl(probe, SIOCGIFFLAGS, &request) == 0)
            state.presence = (request.ifr_flags & IFF_UP) ? AdapterState::Presence::up : AdapterState::Presence::down;
        ::close(probe);
    }
    if (state.presence == AdapterState::Presence::gone)
        state.presence = AdapterState::Presence::down;  // listed by index, but its flags unreadable

    in_addr wanted{};
    const bool wanted_valid = ::inet_pton(AF_INET, ipv4_address.c_str(), &wanted) == 1;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            // An address with a label ("eth0:1") belongs to eth0.
            const std::string label = entry->ifa_name;
            if (label.substr(0, label.find(':')) != state.name)
                continue;
            state.has_ipv4 = true;
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            if (wanted_valid && address->sin_addr.s_addr == wanted.s_addr)
                state.has_address = true;
        }
        ::freeifaddrs(list);
    }
    return state;
}

} // namespace platform
