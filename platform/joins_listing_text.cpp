#include "platform/joins_listing.h"

#include "platform/ip_address.h"
#include "platform/ipv4_text.h"
#include "platform/joins_listing_fields.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>

// The listing shape "netsh ... show joins" prints, written from records and
// read back into them.

namespace platform {
namespace {

using listing_fields::for_each_line;
using listing_fields::parse_number;
using listing_fields::split_fields;
using listing_fields::WHITE_SPACE;

constexpr std::string_view HEADING = "Scope       References  Last  Address\n";
constexpr std::string_view DASHES = "----------  ----------  ----  ---------------------------------\n";

std::string row(std::string_view scope, uint32_t references, std::string_view last, const std::string &address)
{
    char columns[48];
    std::snprintf(columns, sizeof columns, "%-10.*s  %10u  %-4.*s  ", int(scope.size()), scope.data(),
                  unsigned(references), int(last.size()), last.data());
    return columns + address + '\n';
}

std::string_view trimmed(std::string_view line)
{
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    const std::size_t begin = line.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos)
        return {};
    const std::size_t end = line.find_last_not_of(BLANKS);
    return line.substr(begin, end - begin + 1);
}

// An address of the listing in the form records carry it, and its family.
std::optional<std::pair<std::string, MembershipFamily>> listed_address(std::string_view text)
{
    if (text.find(':') == std::string_view::npos) {
        const auto ipv4 = parse_dotted_ipv4(text);
        if (!ipv4)
            return std::nullopt;
        return std::pair{format_ipv4(*ipv4), MembershipFamily::ipv4};
    }
    // A zone ("%eth0") names the adapter the row is already under.
    const auto ipv6 = parse_ipv6_text(split_zone(text).first);
    if (!ipv6)
        return std::nullopt;
    return std::pair{format_ip(IpAddress::ipv6(*ipv6)), MembershipFamily::ipv6};
}

// "Interface 7: Ethernet": the index and the name after the colon.
bool read_header(std::string_view line, uint32_t &index, std::string &name)
{
    constexpr std::string_view WORD = "Interface";
    if (line.substr(0, WORD.size()) != WORD)
        return false;
    std::size_t i = WORD.size();
    const std::size_t digits = line.find_first_not_of(WHITE_SPACE, i);
    if (digits == std::string_view::npos || digits == i)
        return false;
    const std::size_t colon = line.find(':', digits);
    if (colon == std::string_view::npos)
        return false;
    const auto number = parse_number(line.substr(digits, colon - digits), 10, 10);
    if (!number)
        return false;
    index = *number;
    name = std::string(trimmed(line.substr(colon + 1)));
    return true;
}

} // namespace

std::optional<std::string> canonical_group(std::string_view address)
{
    auto listed = listed_address(address);
    if (!listed)
        return std::nullopt;
    return std::move(listed->first);
}

std::string format_ipv6(const unsigned char (&address)[16])
{
    std::array<std::uint8_t, 16> bytes;
    std::copy(std::begin(address), std::end(address), bytes.begin());
    return format_ip(IpAddress::ipv6(bytes));
}

std::string render_joins_listing(const MembershipRecords &records)
{
    // Interfaces in the order their first record comes, so the IPv4 table's
    // order stays as the kernel gives it; IPv6 groups after the IPv4 ones.
    std::vector<uint32_t> order;
    for (const MembershipRecord &record : records) {
        if (std::find(order.begin(), order.end(), record.interface_index) == order.end())
            order.push_back(record.interface_index);
    }
    std::string listing;
    for (const uint32_t index : order) {
        const auto first = std::find_if(records.begin(), records.end(),
                                        [&](const MembershipRecord &r) { return r.interface_index == index; });
        listing += "\nInterface " + std::to_string(index) + ":";
        if (!first->interface_name.empty())
            listing += " " + first->interface_name;
        listing += "\n\n";
        listing += HEADING;
        listing += DASHES;
        for (const MembershipFamily family : {MembershipFamily::ipv4, MembershipFamily::ipv6}) {
            for (const MembershipRecord &record : records) {
                if (record.interface_index != index || record.family != family)
                    continue;
                listing += row("0", record.users, record.last_reporter ? "Yes" : "No", record.group);
                for (const MembershipSource &source : record.sources)
                    listing += row("Source", source.sockets, source.include ? "Include" : "Exclude", source.address);
            }
        }
    }
    return listing;
}

MembershipRecords parse_joins_listing(std::string_view text)
{
    MembershipRecords records;
    bool in_block = false;
    uint32_t index = 0;
    std::string name;
    bool after_group = false;  // a source row belongs to the group row above it
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trimmed(raw);
        if (line.empty())
            return;
        if (read_header(line, index, name)) {
            in_block = true;
            after_group = false;
            return;
        }
        const std::vector<std::string_view> fields = split_fields(line);
        if (!in_block || fields.size() < 4)
            return;
        const auto references = parse_number(fields[1], 10, 10);
        const auto address = listed_address(fields[3]);
        if (!references || !address)
            return;  // the heading, the dashes, or a line of another shape
        if (fields[0] == "Source") {
            if (!after_group || (fields[2] != "Include" && fields[2] != "Exclude"))
                return;
            records.back().sources.push_back({address->first, fields[2] == "Include", *references});
            records.back().sources_unknown = false;
            return;
        }
        MembershipRecord record;
        record.interface_index = index;
        record.interface_name = name;
        record.family = address->second;
        record.group = address->first;
        record.users = *references;
        record.last_reporter = fields[2] == "Yes";
        // Until a Source row says otherwise: netsh prints none, whatever the
        // group's filter, so its rows say nothing of sources.
        record.sources_unknown = true;
        records.push_back(std::move(record));
        after_group = true;
    });
    return records;
}

JoinsReading joins_from_netsh(std::string ipv4_output, std::string_view ipv6_output)
{
    JoinsReading reading;
    reading.records = parse_joins_listing(ipv4_output);
    MembershipRecords ipv6;
    for (MembershipRecord &record : parse_joins_listing(ipv6_output)) {
        if (record.family == MembershipFamily::ipv6)
            ipv6.push_back(std::move(record));
    }
    // Without IPv6 rows the listing stays netsh's own bytes. With them, the
    // two families are one block per interface, rendered from the records;
    // unless netsh's IPv4 text was unreadable (another language), which then
    // stays as it is so the joins tree warns of it instead of going blank.
    const bool ipv4_unread = reading.records.empty() && !trimmed(ipv4_output).empty();
    const bool render = !ipv6.empty() && !ipv4_unread;
    reading.records.insert(reading.records.end(), std::make_move_iterator(ipv6.begin()),
                           std::make_move_iterator(ipv6.end()));
    reading.listing = render ? render_joins_listing(reading.records) : std::move(ipv4_output);
    return reading;
}

} // namespace platform
