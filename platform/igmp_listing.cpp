#include "platform/joins_listing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\v\f";

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(WHITE_SPACE, i);
        if (i == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(WHITE_SPACE, i);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(i, end - i));
        i = end;
    }
    return fields;
}

std::optional<uint32_t> parse_number(std::string_view text, int base, std::size_t max_digits)
{
    if (text.empty() || text.size() > max_digits)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return uint32_t(value);
}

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

std::string row(const char *scope, uint32_t references, const char *last, const std::string &address)
{
    char text[96];
    std::snprintf(text, sizeof text, "%-10s  %10u  %-4s  %s\n", scope, unsigned(references), last, address.c_str());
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

struct SourceFilter {
    uint32_t interface_index;
    std::string group;  // dotted
    std::string source;
    uint32_t include_count;
    uint32_t exclude_count;
};

// "%3d %6.6s 0x%08x 0x%08x %6lu %6lu": index, device (cut to six characters,
// so the index is what identifies it), group, source, and how many sockets
// include and exclude that source.
std::vector<SourceFilter> parse_mcfilter(std::string_view text)
{
    std::vector<SourceFilter> filters;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::vector<std::string_view> fields = split_fields(text.substr(start, end - start));
        start = end + 1;
        if (fields.size() != 6)
            continue;
        const auto index = parse_number(fields[0], 10, 10);
        const auto group = parse_hex_word(fields[2]);
        const auto source = parse_hex_word(fields[3]);
        const auto include = parse_number(fields[4], 10, 10);
        const auto exclude = parse_number(fields[5], 10, 10);
        if (!index || !group || !source || !include || !exclude)
            continue;  // the heading, or a line of another shape
        filters.push_back({*index, dotted_host_order(*group), dotted_host_order(*source), *include, *exclude});
    }
    return filters;
}

std::string source_rows(const std::vector<SourceFilter> &filters, uint32_t index, const std::string &group)
{
    std::string rows;
    for (const SourceFilter &f : filters) {
        if (f.interface_index != index || f.group != group)
            continue;
        if (f.include_count > 0)
            rows += row("Source", f.include_count, "Include", f.source);
        if (f.exclude_count > 0)
            rows += row("Source", f.exclude_count, "Exclude", f.source);
    }
    return rows;
}

} // namespace

std::string render_igmp_listing(std::string_view proc_text, std::string_view mcfilter_text)
{
    const std::vector<SourceFilter> filters = parse_mcfilter(mcfilter_text);
    std::string listing;
    bool in_device = false;  // group lines belong to the device line above them
    uint32_t device_index = 0;

    std::size_t start = 0;
    while (start < proc_text.size()) {
        std::size_t end = proc_text.find('\n', start);
        if (end == std::string_view::npos)
            end = proc_text.size();
        const std::string_view line = proc_text.substr(start, end - start);
        start = end + 1;

        if (line.empty())
            continue;
        if (line.front() >= '0' && line.front() <= '9') {
            // "%d\t%-10s: %5d %7s": index, device name padded to the colon.
            in_device = false;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::vector<std::string_view> fields = split_fields(line.substr(0, colon));
            if (fields.size() != 2)
                continue;
            const auto index = parse_number(fields[0], 10, 10);
            if (!index)
                continue;
            listing += "\nInterface " + std::to_string(*index) + ": " + std::string(fields[1]) + "\n\n";
            listing += "Scope       References  Last  Address\n";
            listing += "----------  ----------  ----  ---------------------------------\n";
            in_device = true;
            device_index = *index;
            continue;
        }
        if (!in_device || (line.front() != '\t' && line.front() != ' '))
            continue;  // the column heading, or a group line without its device
        // "\t\t\t\t%08X %5d %d:%08lX\t\t%d": group, users, timer, reporter.
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 4)
            continue;
        const auto group = parse_number(fields[0], 16, 8);
        const auto users = parse_number(fields[1], 10, 10);
        if (!group || !users)
            continue;
        const std::string address = dotted_group(*group);
        listing += row("0", *users, fields[3] == "1" ? "Yes" : "No", address);
        listing += source_rows(filters, device_index, address);
    }
    return listing;
}

} // namespace platform
