#include "send_options.h"

#include "payload.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#ifndef GRAVELIN_SEND_VERSION
#define GRAVELIN_SEND_VERSION "unknown"
#endif

namespace gravelin_send {

namespace {

enum class OptionId { group, port, interface, size, rate, count, duration, ttl, loopback, quiet, help, version };

struct OptionSpec {
    OptionId id;
    char short_name; // 0: long form only
    std::string_view long_name;
    bool takes_value;
};

constexpr OptionSpec OPTIONS[] = {
    {OptionId::group, 'g', "group", true},
    {OptionId::port, 'p', "port", true},
    {OptionId::interface, 'i', "interface", true},
    {OptionId::size, 's', "size", true},
    {OptionId::rate, 'r', "rate", true},
    {OptionId::count, 'n', "count", true},
    {OptionId::duration, 't', "duration", true},
    {OptionId::ttl, 0, "ttl", true},
    {OptionId::loopback, 0, "loopback", true},
    {OptionId::quiet, 'q', "quiet", false},
    {OptionId::help, 'h', "help", false},
    {OptionId::version, 0, "version", false},
};

std::string quoted(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '\'';
    result += text;
    result += '\'';
    return result;
}

// Whole decimal number without sign, blanks or anything after it.
template <typename T>
std::optional<T> parse_whole(std::string_view text)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decimal number such as "20000" or "2.5": digits with at most one point, no
// sign, exponent, "inf" or "nan".
std::optional<double> parse_decimal(std::string_view text)
{
    int digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    if (digits == 0 || points > 1)
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

class Parser {
public:
    ParseOutcome run(const std::vector<std::string> &arguments);

private:
    // Each returns false after setting error_.
    bool take_long(const std::vector<std::string> &arguments, std::size_t &index);
    bool take_short_cluster(const std::vector<std::string> &arguments, std::size_t &index);
    bool apply(OptionId id, std::string_view shown_name, std::string_view value);
    bool take_destination(std::string_view text, std::string_view from);
    bool finish();
    bool fail(std::string text)
    {
        error_ = std::move(text);
        return false;
    }

    SendOptions options_;
    std::optional<std::string> destination_text_;
    std::optional<ParseAction> early_exit_;
    std::string error_;
};

ParseOutcome Parser::run(const std::vector<std::string> &arguments)
{
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        bool ok = true;
        if (options_ended || argument == "-" || argument.size() < 2 || argument[0] != '-')
            ok = take_destination(argument, {});
        else if (argument == "--")
            options_ended = true;
        else if (argument.starts_with("--"))
            ok = take_long(arguments, i);
        else
            ok = take_short_cluster(arguments, i);
        if (!ok)
            return {ParseAction::error, {}, error_};
        if (early_exit_)
            return {*early_exit_, {}, {}};
    }
    if (!finish())
        return {ParseAction::error, {}, error_};
    return {ParseAction::run, options_, {}};
}

bool Parser::take_long(const std::vector<std::string> &arguments, std::size_t &index)
{
    const std::string_view argument = arguments[index];
    const std::string_view body = argument.substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);

    const OptionSpec *match = nullptr;
    std::string candidates;
    int prefix_matches = 0;
    for (const OptionSpec &spec : OPTIONS) {
        if (spec.long_name == name) {
            match = &spec;
            prefix_matches = 1;
            break;
        }
        if (!name.empty() && spec.long_name.starts_with(name)) {
            match = &spec;
            ++prefix_matches;
            candidates += " '--" + std::string(spec.long_name) + "'";
        }
    }
    if (prefix_matches == 0)
        return fail("unrecognized option " + quoted("--" + std::string(name)));
    if (prefix_matches > 1)
        return fail("option " + quoted("--" + std::string(name)) + " is ambiguous; possibilities:" + candidates);

    const std::string shown = "--" + std::string(match->long_name);
    if (!match->takes_value) {
        if (equals != std::string_view::npos)
            return fail("option " + quoted(shown) + " doesn't allow an argument");
        return apply(match->id, shown, {});
    }
    if (equals != std::string_view::npos)
        return apply(match->id, shown, body.substr(equals + 1));
    if (index + 1 >= arguments.size())
        return fail("option " + quoted(shown) + " requires an argument");
    return apply(match->id, shown, arguments[++index]);
}

bool Parser::take_short_cluster(const std::vector<std::string> &arguments, std::size_t &index)
{
    const std::string_view argument = arguments[index];
    for (std::size_t j = 1; j < argument.size(); ++j) {
        const char letter = argument[j];
        const OptionSpec *match = nullptr;
        for (const OptionSpec &spec : OPTIONS) {
            if (spec.short_name != 0 && spec.short_name == letter)
                match = &spec;
        }
        if (!match)
            return fail("invalid option -- " + quoted(std::string_view(&letter, 1)));
        const std::string shown{'-', letter};
        if (!match->takes_value) {
            if (!apply(match->id, shown, {}))
                return false;
            if (early_exit_)
                return true;
            continue;
        }
        // The rest of the word is the value ("-p5000"), else the next word.
        if (j + 1 < argument.size())
            return apply(match->id, shown, argument.substr(j + 1));
        if (index + 1 >= arguments.size())
            return fail("option requires an argument -- " + quoted(std::string_view(&letter, 1)));
        return apply(match->id, shown, arguments[++index]);
    }
    return true;
}

bool Parser::take_destination(std::string_view text, std::string_view from)
{
    if (destination_text_)
        return fail("more than one destination: " + quoted(*destination_text_) + " and " + quoted(text));
    const std::optional<uint32_t> address = parse_dotted_ipv4(std::string(text));
    const std::string what = from.empty() ? std::string("destination") : std::string(from);
    if (!address)
        return fail("invalid " + what + " address " + quoted(text) + " (expected dotted decimal such as 239.1.2.3)");
    if (*address == 0)
        return fail("invalid " + what + " address " + quoted(text) + ": 0.0.0.0 is no destination");
    destination_text_ = std::string(text);
    options_.destination = *address;
    return true;
}

bool Parser::apply(OptionId id, std::string_view shown_name, std::string_view value)
{
    const std::string name(shown_name);
    switch (id) {
    case OptionId::group:
        return take_destination(value, name);
    case OptionId::port: {
        const auto port = parse_whole<unsigned>(value);
        if (!port || *port < 1 || *port > 65535)
            return fail("invalid port " + quoted(value) + " (expected a whole number from 1 to 65535)");
        options_.port = static_cast<uint16_t>(*port);
        return true;
    }
    case OptionId::interface: {
        const std::optional<uint32_t> address = parse_dotted_ipv4(std::string(value));
        if (!address || *address == 0 || *address == 0xFFFFFFFFu || is_multicast_ipv4(*address))
            return fail("invalid interface address " + quoted(value) + " (expected a local IPv4 address such as 192.168.1.20)");
        options_.interface_address = *address;
        return true;
    }
    case OptionId::size: {
        const auto size = parse_whole<std::size_t>(value);
        if (!size || *size < MIN_PAYLOAD_SIZE || *size > MAX_PAYLOAD_SIZE)
            return fail("invalid size " + quoted(value) + " (expected " + std::to_string(MIN_PAYLOAD_SIZE) + " to " +
                        std::to_string(MAX_PAYLOAD_SIZE) + " bytes; the header takes " + std::to_string(MIN_PAYLOAD_SIZE) + ")");
        options_.size = *size;
        return true;
    }
    case OptionId::rate: {
        if (value == "max") {
            options_.max_rate = true;
            return true;
        }
        const auto rate = parse_decimal(value);
        if (!rate || *rate <= 0 || *rate > MAX_RATE)
            return fail("invalid rate " + quoted(value) + " (expected datagrams per second, more than 0 and at most 10000000, or 'max')");
        options_.max_rate = false;
        options_.rate = *rate;
        return true;
    }
    case OptionId::count: {
        const auto count = parse_whole<uint64_t>(value);
        if (!count || *count == 0)
            return fail("invalid count " + quoted(value) + " (expected a whole number of datagrams, at least 1; runs are always bounded)");
        options_.count = *count;
        return true;
    }
    case OptionId::duration: {
        const auto seconds = parse_decimal(value);
        if (!seconds || *seconds <= 0 || *seconds > MAX_DURATION_SECONDS)
            return fail("invalid duration " + quoted(value) + " (expected seconds, more than 0 and at most 100000000; runs are always bounded)");
        options_.duration_seconds = *seconds;
        return true;
    }
    case OptionId::ttl: {
        const auto ttl = parse_whole<int>(value);
        if (!ttl || *ttl < 0 || *ttl > 255)
            return fail("invalid TTL " + quoted(value) + " (expected a whole number from 0 to 255)");
        options_.ttl = *ttl;
        return true;
    }
    case OptionId::loopback:
        if (value == "on")
            options_.loopback = true;
        else if (value == "off")
            options_.loopback = false;
        else
            return fail("invalid loopback " + quoted(value) + " (expected 'on' or 'off')");
        return true;
    case OptionId::quiet:
        options_.quiet = true;
        return true;
    case OptionId::help:
        early_exit_ = ParseAction::show_help;
        return true;
    case OptionId::version:
        early_exit_ = ParseAction::show_version;
        return true;
    }
    return fail("internal error: unhandled option " + quoted(shown_name));
}

bool Parser::finish()
{
    if (!destination_text_)
        return fail("missing destination address");
    if (options_.port == 0)
        return fail("missing destination port (--port)");
    if (!options_.count && !options_.duration_seconds)
        options_.count = DEFAULT_COUNT;
    // Linux and Windows refuse a unicast TTL of 0; say so before any socket exists.
    if (options_.ttl == 0 && !options_.destination_is_multicast())
        return fail("TTL 0 is only valid for a multicast destination");
    return true;
}

} // namespace

bool SendOptions::destination_is_multicast() const
{
    return is_multicast_ipv4(destination);
}

std::optional<int> SendOptions::effective_ttl() const
{
    if (ttl)
        return ttl;
    if (destination_is_multicast())
        return DEFAULT_MULTICAST_TTL;
    return std::nullopt;
}

ParseOutcome parse_arguments(const std::vector<std::string> &arguments)
{
    return Parser().run(arguments);
}

std::optional<uint32_t> parse_dotted_ipv4(const std::string &text)
{
    uint32_t address = 0;
    int parts = 0;
    std::size_t position = 0;
    while (parts < 4) {
        std::size_t end = position;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const std::size_t length = end - position;
        // A leading zero would read as octal in other tools; refuse the doubt.
        if (length == 0 || length > 3 || (length > 1 && text[position] == '0'))
            return std::nullopt;
        const unsigned part = static_cast<unsigned>(std::stoul(text.substr(position, length)));
        if (part > 255)
            return std::nullopt;
        address = (address << 8) | part;
        ++parts;
        if (parts < 4) {
            if (end >= text.size() || text[end] != '.')
                return std::nullopt;
            position = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return address;
}

std::string format_ipv4(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_multicast_ipv4(uint32_t address)
{
    return (address >> 28) == 0xE;
}

std::string usage_error_text(const std::string &error)
{
    return std::string(PROGRAM_NAME) + ": " + error + "\nTry '" + PROGRAM_NAME + " --help' for more information.\n";
}

std::string version_text()
{
    return std::string(PROGRAM_NAME) + " " GRAVELIN_SEND_VERSION "\n";
}

std::string usage_text()
{
    return R"(Usage: gravelin-send [OPTION]... DESTINATION
Send numbered UDP datagrams at a steady rate to DESTINATION, an IPv4 multicast
group or unicast address, so that Gravelin (or any receiver) can check that
they arrive. Addresses are dotted decimal, such as 239.254.12.16.

  -g, --group=ADDRESS      destination address (instead of DESTINATION)
  -p, --port=PORT          destination UDP port, 1-65535 (required)
  -i, --interface=ADDRESS  local IPv4 address to send from: multicast leaves
                           through its adapter, and it is the source address
  -s, --size=BYTES         UDP payload size, 20-65507 (default 1000)
  -r, --rate=N|max         datagrams per second, decimals allowed, at most
                           10000000; max sends as fast as the socket takes
                           them (default 1)
  -n, --count=N            send N datagrams (default 10 without --duration)
  -t, --duration=SECONDS   stop after SECONDS, decimals allowed, even when
                           the rate could not be kept; with --count the run
                           ends at whichever bound comes first
      --ttl=N              time to live, 0-255 (default 1 for multicast; a
                           unicast destination keeps the system default)
      --loopback=on|off    also deliver multicast to receivers on this host
                           (IP_MULTICAST_LOOP; default off)
  -q, --quiet              no progress lines, only errors and the summary
  -h, --help               display this help and exit
      --version            output version information and exit

Pacing follows an absolute schedule (datagram k is due k/rate seconds after
the start), so a late datagram is caught up and the rate does not drift.
A progress line goes to standard error once a second; the summary goes to
standard output. A send refused for lack of buffer space, a timeout or an
unreachable network (ENOBUFS, EAGAIN, ...) is counted as an error and the run
goes on; any other send failure ends the run.

Payload layout, numbers big-endian (network byte order):
  bytes  0-3   magic "GRVS" (0x47525653)
  bytes  4-11  sequence number, 0 for the first datagram; a datagram whose
               send failed keeps its number, so a receiver sees the gap
  bytes 12-19  send time, nanoseconds since 1970-01-01 00:00 UTC
               (CLOCK_REALTIME)
  bytes 20-    filler: the byte at offset k holds k mod 256

Exit status:
  0    the run ended with no failed send
  1    some sends failed, or the socket could not be set up
  2    bad command line
  130  interrupted by Ctrl-C (128 + the signal number for SIGTERM), after
       printing the summary

Examples:
  gravelin-send -p 5000 -r 20000 -t 10 239.254.12.16
  gravelin-send -i 192.168.1.20 -p 5000 -n 100 --loopback=on 239.254.12.16
)";
}

} // namespace gravelin_send
