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

std::string row(uint32_t references, bool reporter, const std::string &address)
{
    char text[96];
    std::snprintf(text, sizeof text, "%-10s  %10u  %-4s  %s\n", "0", unsigned(references), reporter ? "Yes" : "No",
                  address.c_str());
    return text;
}

} // namespace

std::string render_igmp_listing(std::string_view proc_text)
{
    std::string listing;
    bool in_device = false;  // group lines belong to the device line above them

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
        listing += row(*users, fields[3] == "1", dotted_group(*group));
    }
    return listing;
}

} // namespace platform
