#pragma once

// The joins-listing facility: the system's own table of multicast group
// memberships, IPv4 and IPv6, read once into typed records, and the listing
// text "netsh int ip show joins" prints, which the joins tree shows. Windows
// runs netsh for each family; Linux reads /proc/net/igmp, igmp6, mcfilter and
// mcfilter6 and renders the listing from the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct JoinsListingError {
    std::string description;  // why the listing could not be taken, in plain words
};

enum class MembershipFamily { ipv4, ipv6 };

// One source of a source-filtered membership: how many sockets on the
// interface receive from it (include) or block it (exclude).
struct MembershipSource {
    std::string address;  // dotted IPv4, or IPv6 in its canonical text (RFC 5952)
    bool include = true;
    uint32_t sockets = 0;
    bool operator==(const MembershipSource &) const = default;
};

// One group membership of one interface, as the system keeps it.
struct MembershipRecord {
    uint32_t interface_index = 0;
    std::string interface_name;  // bytes as the system gave them
    MembershipFamily family = MembershipFamily::ipv4;
    std::string group;           // dotted IPv4, or IPv6 in its canonical text
    uint32_t users = 0;          // the listing's References: sockets and the system itself
    bool last_reporter = false;  // this host sent the last report for the group (the listing's Last)
    std::vector<MembershipSource> sources;  // in the system's order; empty when no socket filters
    // The system's table cannot show this group's sources, so an empty
    // `sources` says nothing: the group may well be filtered. netsh lists no
    // sources at all; Linux's filter tables skip some groups (see parse_proc_igmp).
    bool sources_unknown = false;
    bool operator==(const MembershipRecord &) const = default;
};

using MembershipRecords = std::vector<MembershipRecord>;

// What one reading of the table gives: the records, and the listing the joins
// tree shows (rendered from the records, or netsh's own bytes where they are
// the whole truth, see read_joins()).
struct JoinsReading {
    MembershipRecords records;
    std::string listing;
};

// Reads the table of the calling thread's network namespace (Linux) or runs
// netsh (Windows). Fails only when the IPv4 table cannot be read; an IPv6 or
// source-filter table that cannot be read costs only its own rows.
std::variant<JoinsReading, JoinsListingError> read_joins();

// The listing of read_joins() alone: bytes exactly as produced, no decoding.
std::variant<std::string, JoinsListingError> read_joins_listing();

// ---------------------------------------------------------------- /proc texts
// Pure and portable, so every platform's tests and fuzzers can feed them
// fixtures. Lines they do not recognise are left out.

// /proc/net/igmp, with the sources of /proc/net/mcfilter under their group
// (matched by interface index and group). An empty filter text is a table
// that lists nothing.
//
// The kernel's filter tables do not list every source: they begin at the
// first device whose newest group has sources and go on from there through
// every later device, so the older groups of the devices before it show no
// sources whatever they hold (a source join, then a plain join on the same
// adapter, hides the first). The membership tables list each device's groups
// newest first, in the same device order, so those groups are known: their
// records have sources_unknown set. A device's newest group before that point
// has no sources, or the filter table would have begun with it.
MembershipRecords parse_proc_igmp(std::string_view igmp_text, std::string_view mcfilter_text = {});

// /proc/net/igmp6, with the sources of /proc/net/mcfilter6 under their group;
// the same gaps as above.
MembershipRecords parse_proc_igmp6(std::string_view igmp6_text, std::string_view mcfilter6_text = {});

// ---------------------------------------------------------------- listing text

// The listing of these records: per interface (in the order its first record
// comes) a blank line, "Interface {Idx}: {Device}", a blank line, the column
// heading and dashes, then one row per group (scope, references, last,
// address), its sources right below it as rows of the same four columns,
// which a reader of the listing shape takes in like any row:
//
//   0                    1  Yes   232.1.1.1
//   Source               1  Include  10.0.0.2
//
// Scope "Source", References the number of sockets that filter by that source,
// Last "Include" (received from it) or "Exclude" (blocked), Address the source.
// A source both included and excluded by different sockets gives two rows.
// IPv6 groups of an interface follow its IPv4 groups, in the same block.
// "netsh int ip show joins" on Windows lists groups only.
std::string render_joins_listing(const MembershipRecords &records);

// render_joins_listing(parse_proc_igmp(proc_text, mcfilter_text)).
std::string render_igmp_listing(std::string_view proc_text, std::string_view mcfilter_text = {});

// Reads the listing shape back into records: netsh's output for either family
// ("netsh int ip show joins", "netsh interface ipv6 show joins"), or a listing
// rendered above. The family of each row is that of its address. Headers of
// another language, rows whose references are no number or whose address is
// no IPv4 or IPv6 text are left out. Source rows belong to the group row above.
// netsh prints no Source rows at all, so a group without them has its
// sources unknown (sources_unknown), not "none".
MembershipRecords parse_joins_listing(std::string_view text);

// What Windows' two listings give: records of both, and as the listing the
// IPv4 output's own bytes, or, when IPv6 rows are there to show beside them,
// both families rendered in one block per interface (Windows numbers an
// interface alike in both). IPv4 text that gives no records but is not blank
// (netsh in another language) stays as it is, for the joins tree to warn of.
JoinsReading joins_from_netsh(std::string ipv4_output, std::string_view ipv6_output);

// The text records carry for an address of the listing: dotted IPv4, or
// IPv6 in its canonical text (a zone is dropped); empty when it is neither.
std::optional<std::string> canonical_group(std::string_view address);

// The canonical text of an IPv6 address (RFC 5952: lower case, no leading
// zeros, the longest run of two or more zero groups as "::", the first when
// two runs are as long). Portable, so every platform names a group alike.
std::string format_ipv6(const unsigned char (&address)[16]);

} // namespace platform
