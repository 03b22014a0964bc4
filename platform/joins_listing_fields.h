#pragma once

// Small readers shared by the membership-table parsers: lines, fields split at
// blanks, and bounded numbers that never overflow on hostile text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::listing_fields {

inline constexpr std::string_view WHITE_SPACE = " \t\r\v\f";

inline std::vector<std::string_view> split_fields(std::string_view line)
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

// Calls `take` with each line of `text`, without its line feed; the last line
// needs none.
template <typename Take>
void for_each_line(std::string_view text, Take take)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        take(text.substr(start, end - start));
        start = end + 1;
    }
}

// Decimal or hexadecimal digits only (no sign, no prefix), at most
// `max_digits` of them, and the value within 32 bits.
inline std::optional<uint32_t> parse_number(std::string_view text, int base, std::size_t max_digits)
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

} // namespace platform::listing_fields
