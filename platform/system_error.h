#pragma once

// The words a user of this system knows for a socket error: on Linux the
// errno's name ("ENOBUFS") and the kernel settings that set the limits
// behind some of them; on Windows nothing here (its boxes name the Winsock
// number, as its users know it).

#include <optional>
#include <string>

namespace platform {

// The errno name for a condition reported under a Winsock code with the
// system's own text ("ENOBUFS" for 10055, "No buffer space available");
// empty where the system has no such names (Windows) or none fits.
std::string system_error_name(int winerror, const std::string &text);

// A whole-number kernel setting by its sysctl name ("net.ipv4.igmp_max_msf");
// empty where there is none or it cannot be read.
std::optional<long> kernel_setting(const std::string &name);

} // namespace platform
