/*
 * Scans lease text line by line and answers whether one complete lease block both names an
 * interface and is still valid at a given time. The public function tracks the block it is in and
 * hands the rest of each expire line to a small parser, which turns a date or an epoch number into
 * seconds since 1970. Text that cannot be parsed counts as expired.
 */
#include "platform/dhclient_leases.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {
namespace {

std::string_view trim(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

std::string_view next_word(std::string_view &text)
{
    text = trim(text);
    // Stops at a semicolon too and leaves it in the text, so a missing further word comes back
    // empty.
    const std::size_t end = std::min(text.find_first_of(" \t;"), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::optional<int64_t> parse_int(std::string_view text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" and an empty word both fail.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes month 10 of
    // 1969: era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// "yyyy/mm/dd" and "hh:mm:ss", in UTC as dhclient writes them.
std::optional<int64_t> parse_utc(std::string_view date, std::string_view time)
{
    const auto split3 = [](std::string_view text, char separator) -> std::optional<std::array<int64_t, 3>> {
        std::array<int64_t, 3> parts{};
        for (int i = 0; i < 3; ++i) {
            // The last part takes all that remains, so a fourth part makes parse_int fail.
            const std::size_t end = i < 2 ? text.find(separator) : text.size();
            if (end == std::string_view::npos)
                return std::nullopt;
            const auto value = parse_int(text.substr(0, end));
            if (!value)
                return std::nullopt;
            parts[std::size_t(i)] = *value;
            text.remove_prefix(i < 2 ? end + 1 : end);
        }
        return parts;
    };
    const auto ymd = split3(date, '/');
    const auto hms = split3(time, ':');
    if (!ymd || !hms || (*ymd)[1] < 1 || (*ymd)[1] > 12 || (*ymd)[2] < 1 || (*ymd)[2] > 31)
        return std::nullopt;
    return days_from_civil((*ymd)[0], (*ymd)[1], (*ymd)[2]) * 86400 + (*hms)[0] * 3600 + (*hms)[1] * 60 + (*hms)[2];
}

// The words after "expire": "4 2031/05/02 10:11:12", "epoch 1714644672", "never".
bool expiry_after(std::string_view rest, std::time_t now)
{
    const std::string_view first = next_word(rest);
    if (first == "never")
        return true;
    if (first == "epoch") {
        const auto seconds = parse_int(next_word(rest));
        return seconds && *seconds > int64_t(now);
    }
    // The first word was the weekday, which the date makes redundant.
    const std::string_view date = next_word(rest);
    const std::string_view time = next_word(rest);
    const auto seconds = parse_utc(date, time);
    return seconds && *seconds > int64_t(now);
}

} // namespace

// The verdict falls at the closing brace, so the interface and expire lines may come in either
// order and a block cut off at the end of the text does not count.
bool dhclient_lease_current(std::string_view lease_text, std::string_view interface_name, std::time_t now)
{
    const std::string interface_line = "interface \"" + std::string(interface_name) + "\";";
    bool in_lease = false, names_interface = false, current = false;
    while (!lease_text.empty()) {
        const std::size_t end = std::min(lease_text.find('\n'), lease_text.size());
        const std::string_view line = trim(lease_text.substr(0, end));
        // The last line may lack a newline; the min keeps the prefix within the text.
        lease_text.remove_prefix(std::min(end + 1, lease_text.size()));

        if (line == "lease {") {  // not "lease6 {": DHCPv6 has no say here
            in_lease = true;
            // Nothing learned from an earlier block may carry over into this one.
            names_interface = current = false;
        } else if (!in_lease) {
            continue;
        } else if (line == interface_line) {
            names_interface = true;
        } else if (line.starts_with("expire ")) {
            current = expiry_after(line.substr(7), now);
        } else if (line == "}") {
            if (names_interface && current)
                return true;
            in_lease = false;
        }
    }
    return false;
}

} // namespace platform
