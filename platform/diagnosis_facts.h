#pragma once

// What the system says about one group that does not arrive, gathered in one
// go: the adapter, the kernel's settings and counters on the way in, a short
// listen on a socket of our own, a packet tap when allowed, and the firewall's
// rules when they can be read. Only facts here, read as the system gives them;
// what they mean is decided elsewhere, so the judging can be tested on facts
// a test writes down.
//
// A fact that this system does not have, or that could not be read, is empty;
// where it could not be read the matching *_error says why in plain words.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DiagnosisRequest {
    std::string group;               // dotted decimal
    std::uint16_t port = 0;
    std::string adapter;             // its name (eth0); an adapter that is down is still named
    std::vector<std::string> sources;  // source-specific joins; empty for any sender
    int listen_ms = 3000;            // how long the socket and the tap wait for datagrams
    int requested_buffer = 4 * 1024 * 1024;  // what the program's receive socket asks for
};

struct AdapterFacts {
    bool exists = false;
    unsigned index = 0;
    bool up = false;                  // administratively
    std::optional<bool> carrier;      // empty when the system does not say
    std::string operational_state;    // "up", "down", "lowerlayerdown", ... as the system names it
    std::vector<std::string> ipv4;    // dotted decimal
};

struct ListenFacts {
    bool bound = false;
    int bind_errno = 0;
    std::string bind_error;
    bool joined = false;
    int join_errno = 0;
    std::string join_error;  // which join failed and why
    std::uint64_t datagrams = 0;
    std::uint64_t drops = 0;          // the kernel's count of datagrams dropped for a full buffer
    std::optional<int> min_ttl, max_ttl;
    int granted_buffer = 0;           // what the system really gave, in bytes
    std::vector<std::string> senders; // first few, dotted decimal
};

struct TapFacts {
    bool ran = false;
    std::string not_run_why;          // "needs CAP_NET_RAW", ...
    std::uint64_t on_adapter = 0;     // the group's datagrams that reached the adapter
    std::map<std::string, std::uint64_t> on_other_adapters;  // by adapter name
    std::vector<std::string> senders; // first few seen on the adapter
    std::optional<int> min_ttl;       // of those on the adapter
    std::uint64_t queries = 0;        // IGMP membership queries heard on the adapter
    std::string querier;              // the last one's sender
    int query_version = 0;            // 1, 2 or 3; 0 when none was heard
};

struct PortHolder {
    std::string local_address;        // dotted decimal, 0.0.0.0 for every address
    std::uint64_t inode = 0;
    std::uint64_t drops = 0;          // the kernel's drop count for that socket, after listening
    std::uint64_t drops_before = 0;   // ... and before (0 for a socket opened in between)
    int pid = 0;                      // 0 when no process of ours can see it
    std::string program;
    bool ours = false;                // the diagnosis's own listening socket
};

struct MembershipFacts {
    std::optional<bool> listed;       // the group in the kernel's table for the adapter
    std::string table_error;
    std::string igmp_version;         // the adapter's version in force ("V2", "V3")
    std::optional<long> force_igmp_version;
    std::optional<long> max_memberships;
    std::optional<long> max_source_filter;
};

struct RouteBack {
    std::string sender;
    std::string device;               // where the route back to the sender leads
    std::string via;                  // its gateway, when there is one
    std::string error;                // no route, or the route could not be asked for
};

struct DiagnosisFacts {
    std::string system;               // "linux" or "windows"
    AdapterFacts adapter;
    ListenFacts listen;
    TapFacts tap;
    std::vector<PortHolder> port_holders;
    MembershipFacts membership;

    // Reverse-path filter: the kernel uses the larger of the two.
    std::optional<long> rp_filter_all, rp_filter_adapter;
    std::optional<std::uint64_t> rp_drops_before, rp_drops_after;  // IPReversePathFilter
    std::vector<RouteBack> routes_back;

    // Datagrams the whole host dropped for full receive buffers (UDP RcvbufErrors).
    std::optional<std::uint64_t> buffer_errors_before, buffer_errors_after;
    std::optional<long> rmem_max;

    // The firewall as its own tool prints it: nftables' JSON on Linux (before
    // and after the listen, so counters that rose can be told), netsh's text
    // on Windows. Empty with firewall_error when it could not be read.
    std::string firewall_before, firewall_after;
    std::string firewall_error;
    std::string firewall_profile;     // Windows: netsh's text of the profile in force
    std::string firewall_command;     // what shows the rules by hand

    std::vector<std::string> notes;   // what this system cannot look at, in plain words
};

// Reads everything for `request`. Takes about request.listen_ms; `progress`,
// when given, is told in a few words what is being waited for.
DiagnosisFacts collect_diagnosis_facts(const DiagnosisRequest &request,
                                       const std::function<void(const std::string &)> &progress = {});

// The adapter's name for one of its IPv4 addresses, or empty.
std::string adapter_name_for_address(const std::string &dotted);

} // namespace platform
