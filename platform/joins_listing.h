#pragma once

// The joins-listing facility: the system's own table of IPv4 multicast group
// memberships as the raw bytes of the listing "netsh int ip show joins" prints.
// Windows runs that command; Linux renders /proc/net/igmp in the same shape.

#include <string>
#include <string_view>
#include <variant>

namespace platform {

struct JoinsListingError {
    std::string description;  // why the listing could not be taken, in plain words
};

// The listing bytes exactly as produced (no decoding, no line-end conversion),
// or why there are none.
std::variant<std::string, JoinsListingError> read_joins_listing();

// Renders the text of Linux's /proc/net/igmp in the listing shape above: per
// device a blank line, "Interface {Idx}: {Device}", a blank line, the column
// heading and dashes, then one row per group (scope, references, last, address).
// Pure and portable so every platform's tests can feed it fixtures; lines it
// does not recognise are left out.
//
// The sources of source-filtered memberships (the text of /proc/net/mcfilter)
// follow their group's row as rows of the same four columns, which a reader of
// the listing shape takes in like any row:
//
//   0                    1  Yes   232.1.1.1
//   Source               1  Include  10.0.0.2
//
// Scope "Source", References the number of sockets that filter by that source,
// Last "Include" (received from it) or "Exclude" (blocked), Address the source.
// A source both included and excluded by different sockets gives two rows.
// "netsh int ip show joins" on Windows lists groups only.
std::string render_igmp_listing(std::string_view proc_text, std::string_view mcfilter_text = {});

} // namespace platform
