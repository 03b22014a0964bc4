#pragma once

// What the system says of one adapter now, asked by its interface index: the
// adapter list leaves out an adapter whose link is down, and the window must
// tell a link that went down (the socket and its memberships survive it) from
// an adapter that is gone or lost its address.

#include <cstdint>
#include <string>

namespace platform {

struct AdapterState {
    enum class Presence { gone, down, up };
    Presence presence = Presence::gone;
    std::string name;           // the adapter's current name; empty when gone
    bool has_address = false;   // it still holds the address asked about
    bool has_ipv4 = false;      // it holds any IPv4 address
};

// Where the system cannot tell (Windows), the adapter counts as gone, as the
// adapter list already said.
AdapterState adapter_state(std::uint32_t interface_index, const std::string &ipv4_address);

} // namespace platform
