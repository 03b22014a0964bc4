// libFuzzer entry for the readers of Linux's membership tables: the input is
// /proc/net/igmp, then (each after a NUL byte, when there is one) mcfilter,
// igmp6 and mcfilter6. Besides "never crash, never read outside the input":
// every line rendered from the records has the listing's shape, so the joins
// tree can read it (blank, an interface header, the heading, the dashes, or a
// row of four fields whose address is an IPv4 or IPv6 address in its own
// canonical text), and the listing reads back into the same records.

#include "platform/ipv4_text.h"
#include "platform/joins_listing.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view HEADING = "Scope       References  Last  Address";
constexpr std::string_view DASHES = "----------  ----------  ----  ---------------------------------";

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// "Interface 3: eth0"
bool is_header(std::string_view line)
{
    constexpr std::string_view word = "Interface ";
    if (line.substr(0, word.size()) != word)
        return false;
    const std::size_t colon = line.find(": ", word.size());
    return colon != std::string_view::npos && all_digits(line.substr(word.size(), colon - word.size())) &&
           colon + 2 < line.size();
}

// An IPv6 text as glibc reads it and, read back, writes it.
bool is_canonical_ipv6(std::string_view text)
{
    const std::string copy(text);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, copy.c_str(), bytes) != 1)
        return false;
    return platform::format_ipv6(bytes) == copy;
}

bool is_row(std::string_view line)
{
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() != 4 || !all_digits(f[1]) || (!platform::parse_dotted_ipv4(f[3]) && !is_canonical_ipv6(f[3])))
        return false;
    if (f[0] == "0")
        return f[2] == "Yes" || f[2] == "No";
    if (f[0] == "Source")
        return f[2] == "Include" || f[2] == "Exclude";
    return false;
}

std::string_view take_part(std::string_view &input)
{
    const std::size_t nul = input.find('\0');
    const std::string_view part = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string_view igmp = take_part(input);
    const std::string_view mcfilter = take_part(input);
    const std::string_view igmp6 = take_part(input);
    const std::string_view mcfilter6 = take_part(input);

    const std::string listing = platform::render_igmp_listing(igmp, mcfilter);
    if (platform::render_igmp_listing(igmp, mcfilter) != listing)
        std::abort(); // pure: the same text renders the same

    platform::MembershipRecords records = platform::parse_proc_igmp(igmp, mcfilter);
    for (const platform::MembershipRecord &record : records) {
        if (record.sources_unknown && !record.sources.empty())
            std::abort();  // sources the table showed are known
    }
    for (platform::MembershipRecord &record : platform::parse_proc_igmp6(igmp6, mcfilter6)) {
        if (record.sources_unknown && !record.sources.empty())
            std::abort();
        if (record.family != platform::MembershipFamily::ipv6 || !is_canonical_ipv6(record.group))
            std::abort();
        records.push_back(std::move(record));
    }
    const std::string both = platform::render_joins_listing(records);
    for (const std::string *text : {&listing, &both}) {
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            const std::string_view line = std::string_view(*text).substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line != HEADING && line != DASHES && !is_header(line) && !is_row(line))
                std::abort();
        }
    }
    // The listing keeps every record: read back and written again, it is the same text.
    if (platform::render_joins_listing(platform::parse_joins_listing(both)) != both)
        std::abort();
    return 0;
}
