// libFuzzer entry for the reader of Linux's /proc/net/igmp and
// /proc/net/mcfilter texts. The input is the igmp text, then (after the first
// NUL byte, if any) the mcfilter text. Besides "never crash, never read
// outside the input", every line it renders must have the listing's shape,
// so the joins tree and the watch can read it: blank, an interface header,
// the heading, the dashes, or a row of four fields whose address is a dotted
// IPv4 address.

#include "platform/ipv4_text.h"
#include "platform/joins_listing.h"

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

bool is_row(std::string_view line)
{
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() != 4 || !all_digits(f[1]) || !platform::parse_dotted_ipv4(f[3]))
        return false;
    if (f[0] == "0")
        return f[2] == "Yes" || f[2] == "No";
    if (f[0] == "Source")
        return f[2] == "Include" || f[2] == "Exclude";
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view igmp = input.substr(0, nul);
    const std::string_view mcfilter = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    const std::string listing = platform::render_igmp_listing(igmp, mcfilter);
    if (platform::render_igmp_listing(igmp, mcfilter) != listing)
        std::abort(); // pure: the same text renders the same
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string_view line = std::string_view(listing).substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line != HEADING && line != DASHES && !is_header(line) && !is_row(line))
            std::abort();
    }
    return 0;
}
