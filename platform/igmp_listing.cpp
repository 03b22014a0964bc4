#include "platform/joins_listing.h"
#include "platform/joins_listing_fields.h"

#include <cstdio>
#include <cstring>
#include <optional>

// Linux's membership tables, as the kernel prints them (net/ipv4/igmp.c and
// net/ipv6/mcast.c), read into records.

namespace platform {
namespace {

using listing_fields::for_each_line;
using listing_fields::parse_number;
using listing_fields::split_fields;

// The kernel prints the group's network-order word as a host integer with %08X,
// so its bytes in host memory order are the address octets in order.
std::string dotted_group(uint32_t word)
{
    unsigned char octets[4];
    std::memcpy(octets, &word, sizeof octets);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

// mcfilter prints addresses with ntohl applied: 0xe8010101 is 232.1.1.1.
std::string dotted_host_order(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                  value & 0xFF);
    return text;
}

std::optional<uint32_t> parse_hex_word(std::string_view text)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    return parse_number(text.substr(2), 16, 8);
}

// "%pi6": the sixteen bytes as 32 hex digits, no colons.
std::optional<std::string> ipv6_from_hex(std::string_view text)
{
    if (text.size() != 32)
        return std::nullopt;
    unsigned char address[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const auto byte = parse_number(text.substr(2 * i, 2), 16, 2);
        if (!byte)
            return std::nullopt;
        address[i] = static_cast<unsigned char>(*byte);
    }
    return format_ipv6(address);
}

struct SourceFilter {
    uint32_t interface_index;
    std::string group;
    std::string source;
    uint32_t include_count;
    uint32_t exclude_count;
};

// One line of mcfilter or mcfilter6: index, device (cut to six characters,
// so the index is what identifies it), group, source, and how many sockets
// include and exclude that source. `address` reads the two address fields.
template <typename ReadAddress>
std::vector<SourceFilter> parse_filters(std::string_view text, ReadAddress address)
{
    std::vector<SourceFilter> filters;
    for_each_line(text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() != 6)
            return;
        const auto index = parse_number(fields[0], 10, 10);
        const std::optional<std::string> group = address(fields[2]);
        const std::optional<std::string> source = address(fields[3]);
        const auto include = parse_number(fields[4], 10, 10);
        const auto exclude = parse_number(fields[5], 10, 10);
        if (!index || !group || !source || !include || !exclude)
            return;  // the heading, or a line of another shape
        filters.push_back({*index, *group, *source, *include, *exclude});
    });
    return filters;
}

// Both directions of a source are rows of their own, include first, in the
// order the filter table lists the sources.
void attach_sources(MembershipRecords &records, const std::vector<SourceFilter> &filters)
{
    if (filters.empty())
        return;
    for (MembershipRecord &record : records) {
        for (const SourceFilter &f : filters) {
            if (f.interface_index != record.interface_index || f.group != record.group)
                continue;
            if (f.include_count > 0)
                record.sources.push_back({f.source, true, f.include_count});
            if (f.exclude_count > 0)
                record.sources.push_back({f.source, false, f.exclude_count});
        }
    }
}

// Which groups the filter table could not show (see parse_proc_igmp in the
// header): the table begins with the first device whose newest group has
// sources, so every device before that one shows its newest group only, and
// that one without sources. `records` are one table's, in its order, each
// device's groups together and newest first. A filter table that begins on a
// device the membership table did not have (the two are read one after the
// other) begins nowhere here: more unknown, never a wrong "none".
void mark_unlisted_sources(MembershipRecords &records, const std::vector<SourceFilter> &filters)
{
    const std::optional<uint32_t> first_listed =
        filters.empty() ? std::nullopt : std::optional<uint32_t>(filters.front().interface_index);
    bool listing_begun = false;
    const MembershipRecord *previous = nullptr;
    for (MembershipRecord &record : records) {
        const bool newest = !previous || previous->interface_index != record.interface_index;
        previous = &record;
        if (newest && record.interface_index == first_listed)
            listing_begun = true;
        if (!listing_begun && !newest && record.sources.empty())
            record.sources_unknown = true;
    }
}

} // namespace

MembershipRecords parse_proc_igmp(std::string_view igmp_text, std::string_view mcfilter_text)
{
    MembershipRecords records;
    bool in_device = false;  // group lines belong to the device line above them
    uint32_t device_index = 0;
    std::string device_name;

    for_each_line(igmp_text, [&](std::string_view line) {
        if (line.empty())
            return;
        if (line.front() >= '0' && line.front() <= '9') {
            // "%d\t%-10s: %5d %7s": index, device name padded to the colon.
            in_device = false;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return;
            const std::vector<std::string_view> fields = split_fields(line.substr(0, colon));
            if (fields.size() != 2)
                return;
            const auto index = parse_number(fields[0], 10, 10);
            if (!index)
                return;
            in_device = true;
            device_index = *index;
            device_name = std::string(fields[1]);
            return;
        }
        if (!in_device || (line.front() != '\t' && line.front() != ' '))
            return;  // the column heading, or a group line without its device
        // "\t\t\t\t%08X %5d %d:%08lX\t\t%d": group, users, timer, reporter.
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 4)
            return;
        const auto group = parse_number(fields[0], 16, 8);
        const auto users = parse_number(fields[1], 10, 10);
        if (!group || !users)
            return;
        MembershipRecord record;
        record.interface_index = device_index;
        record.interface_name = device_name;
        record.family = MembershipFamily::ipv4;
        record.group = dotted_group(*group);
        record.users = *users;
        record.last_reporter = fields[3] == "1";
        records.push_back(std::move(record));
    });
    const std::vector<SourceFilter> filters =
        parse_filters(mcfilter_text, [](std::string_view field) -> std::optional<std::string> {
            const auto word = parse_hex_word(field);
            if (!word)
                return std::nullopt;
            return dotted_host_order(*word);
        });
    attach_sources(records, filters);
    mark_unlisted_sources(records, filters);
    return records;
}

MembershipRecords parse_proc_igmp6(std::string_view igmp6_text, std::string_view mcfilter6_text)
{
    // The flag the kernel sets when this host sent the group's last report
    // (MAF_LAST_REPORTER in include/net/if_inet6.h).
    constexpr uint32_t LAST_REPORTER = 0x02;
    MembershipRecords records;
    for_each_line(igmp6_text, [&](std::string_view line) {
        // "%-4d %-15s %pi6 %5d %08X %ld": index, device, group, users, flags,
        // timer. One line per membership, no heading.
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() != 6)
            return;
        const auto index = parse_number(fields[0], 10, 10);
        const std::optional<std::string> group = ipv6_from_hex(fields[2]);
        const auto users = parse_number(fields[3], 10, 10);
        const auto flags = parse_number(fields[4], 16, 8);
        if (!index || !group || !users || !flags)
            return;
        MembershipRecord record;
        record.interface_index = *index;
        record.interface_name = std::string(fields[1]);
        record.family = MembershipFamily::ipv6;
        record.group = *group;
        record.users = *users;
        record.last_reporter = (*flags & LAST_REPORTER) != 0;
        records.push_back(std::move(record));
    });
    const std::vector<SourceFilter> filters = parse_filters(mcfilter6_text, ipv6_from_hex);
    attach_sources(records, filters);
    mark_unlisted_sources(records, filters);
    return records;
}

std::string render_igmp_listing(std::string_view proc_text, std::string_view mcfilter_text)
{
    return render_joins_listing(parse_proc_igmp(proc_text, mcfilter_text));
}

} // namespace platform
