#pragma once

// The adapter facility: the property values of the two management queries
// (all network adapters; the IP-enabled adapter configurations), exactly as the
// Windows management service names them. Record building, equality and change
// detection are shared code on top of this; each OS fills these values its own way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetworkAdapter {  // one instance of the adapters query
    uint32_t Index = 0;
    uint32_t InterfaceIndex = 0;
    std::optional<std::string> NetConnectionID;  // null when the service has none
};

struct AdapterConfiguration {  // one instance of the IP-enabled configurations query
    uint32_t Index = 0;
    std::string Description;
    std::optional<std::vector<std::string>> IPAddress;        // null when missing
    std::optional<std::vector<std::string>> IPSubnet;         // null when missing
    std::optional<std::vector<std::string>> DefaultIPGateway; // null when no gateway
    bool DHCPEnabled = false;
};

struct AdapterSnapshot {
    std::vector<NetworkAdapter> adapters;
    std::vector<AdapterConfiguration> configurations;  // in the order delivered
};

// One per querying thread: whatever per-thread set-up the OS needs (COM on
// Windows) lives from construction to destruction on that thread.
class AdapterSource {
public:
    AdapterSource();
    ~AdapterSource();
    AdapterSource(const AdapterSource &) = delete;
    AdapterSource &operator=(const AdapterSource &) = delete;

    // One pass of both queries. Empty with error filled when the source cannot be read.
    std::optional<AdapterSnapshot> query(std::string &error);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
