#pragma once

// Reading the lease database an ISC dhclient keeps on disk. Pure text work, so
// it is portable and tests feed it fixtures; the Linux adapter source uses it to
// tell whether a DHCP client holds a lease for an interface.

#include <ctime>
#include <string_view>

namespace platform {

// True when `lease_text` (a dhclient*.leases file) holds a lease block that names
// `interface_name` and has not expired at `now`. dhclient keeps old leases too,
// so naming the interface alone is not enough.
bool dhclient_lease_current(std::string_view lease_text, std::string_view interface_name, std::time_t now);

} // namespace platform
