/*
 * Turns the command line into a checked SendOptions, a request for help or version, or an error
 * text, and builds the texts the program prints about itself. Parser::run() walks the words in
 * order and hands them to the long-option, short-option or destination reader; options of both
 * spellings meet in apply(), which checks a value by itself and stores it. Rules that span several
 * settings wait for finish(), so options can come in any order. The first failure ends the parse:
 * its text stays in error_ while false travels back up to run().
 */
#include "send_options.h"

#include "payload.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#ifndef GRAVELIN_SEND_VERSION
// version_text() joins this to the string literals beside it, so a build that defines it has to
// supply a quoted literal, not a bare word or number.
#define GRAVELIN_SEND_VERSION "unknown"
#endif

namespace gravelin_send {

namespace {

// Links the rows of OPTIONS to the cases of apply(). A new option needs a value here, a row in the
// table, a case in the switch and its lines in usage_text().
enum class OptionId {
    group, port, interface, size, rate, bitrate, count, duration, ttl, loopback, quiet,
    skip, repeat, swap, seed, batch, rtp, payload_type, clock_rate, frame_rate, help, version
};

// One option in both its spellings. The long and the short reader search the same table, so they
// agree on whether a value follows.
struct OptionSpec {
    OptionId id;
    char short_name; // 0: long form only
    std::string_view long_name;
    // When true, the rest of the word or else the next word is consumed as the value. When false,
    // a long option refuses '=' and a short one lets the letters after it be read as further
    // options.
    bool takes_value;
};

// The row order shows in the message for an ambiguous name: "--r" lists '--rate', '--repeat' and
// '--rtp' in that order. A new long name can break an abbreviation that worked before: "--d" means
// duration as long as no other name starts with d.
constexpr OptionSpec OPTIONS[] = {
    {OptionId::group, 'g', "group", true},
    {OptionId::port, 'p', "port", true},
    {OptionId::interface, 'i', "interface", true},
    {OptionId::size, 's', "size", true},
    {OptionId::rate, 'r', "rate", true},
    {OptionId::bitrate, 'b', "bitrate", true},
    {OptionId::count, 'n', "count", true},
    {OptionId::duration, 't', "duration", true},
    {OptionId::ttl, 0, "ttl", true},
    {OptionId::loopback, 0, "loopback", true},
    {OptionId::quiet, 'q', "quiet", false},
    {OptionId::skip, 0, "skip", true},
    {OptionId::repeat, 0, "repeat", true},
    {OptionId::swap, 0, "swap", true},
    {OptionId::seed, 0, "seed", true},
    {OptionId::batch, 0, "batch", true},
    {OptionId::rtp, 0, "rtp", false},
    {OptionId::payload_type, 0, "payload-type", true},
    {OptionId::clock_rate, 0, "clock-rate", true},
    {OptionId::frame_rate, 0, "frame-rate", true},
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
    // from_chars() accepts a minus sign when T is signed, so the first character has to be a digit
    // before it runs. This is what refuses "-1" for the TTL and the payload type, which are parsed
    // as int.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Covers a number too large for T, such as 18446744073709551616 for uint64_t, and text left
    // over after the number, such as "50x", where from_chars() stops at the x.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decimal number such as "20000" or "2.5": digits with at most one point, no
// sign, exponent, "inf" or "nan".
std::optional<double> parse_decimal(std::string_view text)
{
    // The characters are checked first because from_chars() by itself would take "inf", "nan" and
    // a minus sign. The digit count refuses an empty text and a lone ".", the point count refuses
    // "1.2.3".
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
    // A number beyond the range of a double fails here, so callers get a finite value that is not
    // negative. Zero passes; callers that need more than 0 check for it themselves.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A decimal number with an optional k, M or G (either case) for thousands,
// millions or billions, as network rates are written: "50k", "2.5M".
std::optional<double> parse_scaled(std::string_view text)
{
    double factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k': case 'K': factor = 1e3; break;
        case 'm': case 'M': factor = 1e6; break;
        case 'g': case 'G': factor = 1e9; break;
        }
        // The factor is still 1 when there was no suffix, and then the text stays whole. "2.5M" is
        // cut to "2.5" and gives 2.5 * 1e6 = 2500000. Just one suffix is removed, so "5kk" fails
        // on the k that is left, and a lone "k" fails as an empty number.
        if (factor != 1)
            text.remove_suffix(1);
    }
    const std::optional<double> value = parse_decimal(text);
    if (!value)
        return std::nullopt;
    // A product too large for a double becomes infinity. The comparison with MAX_RATE refuses it,
    // in apply() for a rate and in finish() for a bit rate.
    return *value * factor;
}

// "P%" (a share of the numbers, at random) or "1/N" (every Nth).
std::optional<FaultRate> parse_fault_rate(std::string_view text)
{
    // One of the two fields is filled and the other keeps its 0: "0.5%" gives a share of 0.005,
    // "1/500" gives every = 500. "0%" is accepted and leaves the fault inactive.
    FaultRate rate;
    if (text.ends_with('%')) {
        const std::optional<double> percent = parse_decimal(text.substr(0, text.size() - 1));
        if (!percent || *percent > 100)
            return std::nullopt;
        rate.share = *percent / 100;
        return rate;
    }
    if (!text.starts_with("1/"))
        return std::nullopt;
    const std::optional<uint64_t> every = parse_whole<uint64_t>(text.substr(2));
    // 0 is FaultRate's mark for no periodic fault, so it cannot also be a period, and a period of
    // 1 would hit every number.
    if (!every || *every < 2)
        return std::nullopt;
    rate.every = *every;
    return rate;
}

// Frames over seconds, not reduced to lowest terms. The denominator starts at 1, so a whole number
// such as "50" needs no further step to be 50/1.
struct Ratio {
    uint64_t numerator = 0;
    uint64_t denominator = 1;
};

// Frames per second: a decimal with at most 6 places ("50", "29.97") or a
// ratio of whole numbers up to 10^9 ("30000/1001"), as the broadcast rates
// are defined; kept as a ratio, so that nothing is rounded.
std::optional<Ratio> parse_frame_rate(std::string_view text)
{
    constexpr uint64_t LARGEST = 1'000'000'000;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        const std::optional<uint64_t> numerator = parse_whole<uint64_t>(text.substr(0, slash));
        const std::optional<uint64_t> denominator = parse_whole<uint64_t>(text.substr(slash + 1));
        // The limit on both parts keeps the later product in apply(), the largest frame rate times
        // the denominator, well inside 64 bits: 1000 * 10^9 is 10^12. A numerator of 0 passes here
        // and is refused there.
        if (!numerator || !denominator || *denominator == 0 || *numerator > LARGEST || *denominator > LARGEST)
            return std::nullopt;
        return Ratio{*numerator, *denominator};
    }
    const std::size_t point = text.find('.');
    // Without a point the position is npos, and substr() then returns the whole text.
    const std::string_view whole = text.substr(0, point);
    const std::string_view places = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Nine digits before the point and six after it keep the numerator below 10^15, so the loops
    // below cannot overflow. "50." is refused for its missing places, while ".5" is read as 5/10.
    if ((whole.empty() && places.empty()) || whole.size() > 9 || places.size() > 6 ||
        (point != std::string_view::npos && places.empty()))
        return std::nullopt;
    Ratio ratio;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ratio.numerator = ratio.numerator * 10 + uint64_t(c - '0');
    }
    // Each place extends the numerator and scales the denominator with it: "29.97" goes from 29/1
    // to 299/10 to 2997/100. A second point ends up in this loop and is refused because it is no
    // digit.
    for (const char c : places) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ratio.numerator = ratio.numerator * 10 + uint64_t(c - '0');
        ratio.denominator *= 10;
    }
    return ratio;
}

// The state of one parse: the options as they fill up, and beside them what finish() and the
// messages need but the result does not carry. Nothing is reset between runs, so one object serves
// one command line.
class Parser {
public:
    ParseOutcome run(const std::vector<std::string> &arguments);

private:
    // Each returns false after setting error_.
    bool take_long(const std::vector<std::string> &arguments, std::size_t &index);
    bool take_short_cluster(const std::vector<std::string> &arguments, std::size_t &index);
    bool apply(OptionId id, std::string_view shown_name, std::string_view value);
    bool take_destination(std::string_view text, std::string_view from);
    bool take_ipv6_destination(std::string_view text, const std::string &what);
    bool finish();
    // Returns false so that a check can set the message and leave in one statement.
    bool fail(std::string text)
    {
        error_ = std::move(text);
        return false;
    }

    bool take_fault_rate(FaultRate &rate, std::string_view kind, std::string_view value);

    SendOptions options_;
    // The accepted destination as the user typed it, for quoting in messages. Having a value is
    // also the mark that a destination was given, which both the check for a second one and the
    // check for a missing one use.
    std::optional<std::string> destination_text_;
    // The adapter named after '%'. It is held back until finish() because an -i further along the
    // line may name an adapter too, and the two have to agree.
    std::optional<std::string> destination_zone_;
    // Kept as typed, because finish() may have to refuse the bit rate long after the text has
    // become a number.
    std::string bit_rate_text_;
    // Set by help and version. run() then returns without calling finish(), so "--help" alone does
    // not complain about a missing destination.
    std::optional<ParseAction> early_exit_;
    std::string error_;
    bool rtp_ = false;
    // Filled whether or not --rtp has been seen yet, so "--payload-type=97 --rtp" works in either
    // order. finish() copies it into the result.
    RtpOptions rtp_options_;
    // The first RTP setting given, to name it when --rtp is missing.
    std::string rtp_setting_given_;
};

ParseOutcome Parser::run(const std::vector<std::string> &arguments)
{
    bool options_ended = false;
    // The option readers get i by reference and move it on when they take the next word as a
    // value; the increment here then steps past that value.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        bool ok = true;
        // After "--" a word is a destination even if it starts with a dash. An empty word and a
        // lone "-" go the same way, so the short-option reader gets at least one letter.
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
        // Looked at after each word, so the order decides: "-p 0 --help" reports the port, while
        // "--help -p 0" prints the help and never reads the port.
        if (early_exit_)
            return {*early_exit_, {}, {}};
    }
    if (!finish())
        return {ParseAction::error, {}, error_};
    return {ParseAction::run, options_, {}};
}

// Accepts a full name or an unambiguous beginning of one, in the manner of GNU getopt_long, with
// the value after '=' or in the next word: "--dur 5" and "--duration=5" do the same.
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
        // An exact name wins and ends the search. Setting the count to 1 drops longer names that
        // start with it and were counted earlier, which would otherwise make a correctly spelled
        // option ambiguous.
        if (spec.long_name == name) {
            match = &spec;
            prefix_matches = 1;
            break;
        }
        // An empty name, as in "--=5", is the beginning of everything. Leaving it out makes that
        // word unrecognized rather than ambiguous.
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

    // From here on messages use the full name, even when the user typed an abbreviation.
    const std::string shown = "--" + std::string(match->long_name);
    if (!match->takes_value) {
        if (equals != std::string_view::npos)
            return fail("option " + quoted(shown) + " doesn't allow an argument");
        return apply(match->id, shown, {});
    }
    // An empty value after '=' is passed on as it is, so "--port=" is reported as an invalid port
    // and does not swallow the next word.
    if (equals != std::string_view::npos)
        return apply(match->id, shown, body.substr(equals + 1));
    if (index + 1 >= arguments.size())
        return fail("option " + quoted(shown) + " requires an argument");
    // The next word is taken whatever it looks like: "--port --quiet" reports '--quiet' as an
    // invalid port.
    return apply(match->id, shown, arguments[++index]);
}

// Reads letters until one takes a value, which uses up the rest of the word. "-qp5000" is -q
// followed by port 5000, whereas "-pq" hands "q" to the port and fails.
bool Parser::take_short_cluster(const std::vector<std::string> &arguments, std::size_t &index)
{
    const std::string_view argument = arguments[index];
    for (std::size_t j = 1; j < argument.size(); ++j) {
        const char letter = argument[j];
        const OptionSpec *match = nullptr;
        for (const OptionSpec &spec : OPTIONS) {
            // 0 stands for "no short form" in the table, so it is ruled out before the comparison
            // and cannot match a character.
            if (spec.short_name != 0 && spec.short_name == letter)
                match = &spec;
        }
        if (!match)
            return fail("invalid option -- " + quoted(std::string_view(&letter, 1)));
        const std::string shown{'-', letter};
        if (!match->takes_value) {
            if (!apply(match->id, shown, {}))
                return false;
            // Help or version ends the cluster at once; in "-hx" the x is not looked at.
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

// Serves the bare word, for which from is empty, and -g or --group, whose name then appears in the
// messages. Both count towards the one destination allowed, so a bare address beside -g is
// refused.
bool Parser::take_destination(std::string_view text, std::string_view from)
{
    if (destination_text_)
        return fail("more than one destination: " + quoted(*destination_text_) + " and " + quoted(text));
    const std::string what = from.empty() ? std::string("destination") : std::string(from);
    // A colon makes it IPv6; everything else keeps the strict dotted rules.
    if (text.find(':') != std::string_view::npos)
        return take_ipv6_destination(text, what);
    const std::optional<uint32_t> address = parse_dotted_ipv4(std::string(text));
    if (!address)
        return fail("invalid " + what + " address " + quoted(text) + " (expected dotted decimal such as 239.1.2.3)");
    if (*address == 0)
        return fail("invalid " + what + " address " + quoted(text) + ": 0.0.0.0 is no destination");
    destination_text_ = std::string(text);
    options_.destination = *address;
    return true;
}

// Called for text with a colon in it. The zone is split off first because the address parser gets
// the address part alone.
bool Parser::take_ipv6_destination(std::string_view text, const std::string &what)
{
    const auto [address_text, zone] = platform::split_zone(text);
    const auto bytes = platform::parse_ipv6_text(address_text);
    if (!bytes)
        return fail("invalid " + what + " address " + quoted(text) + " (expected an IPv6 address such as ff0e::1234)");
    const platform::IpAddress address = platform::IpAddress::ipv6(*bytes);
    if (address == platform::IpAddress::ipv6({}))
        return fail("invalid " + what + " address " + quoted(text) + ": :: is no destination");
    // The lengths differ when a '%' was split off. Testing the zone for being empty would not do
    // instead: "ff02::1%" has an empty zone too, but there a name was announced and is missing.
    if (address_text.size() != text.size()) {
        if (zone.empty() || zone.size() > MAX_INTERFACE_NAME)
            return fail("invalid " + what + " address " + quoted(text) +
                        " (expected the name of an adapter after '%', such as ff02::1%eth0)");
        destination_zone_ = std::string(zone);
    }
    destination_text_ = std::string(text);
    options_.destination = address;
    return true;
}

// Checks one value and then stores it, so a refused value changes nothing. A repeated option
// overwrites the earlier one, with the destination as the exception. shown_name is the spelling
// for messages, such as "-g" or "--group".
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
        // A colon makes it an IPv6 source address: the datagrams leave from it,
        // through the adapter that holds it.
        if (value.find(':') != std::string_view::npos) {
            const auto bytes = platform::parse_ipv6_text(value);
            const platform::IpAddress address = bytes ? platform::IpAddress::ipv6(*bytes) : platform::IpAddress();
            // bytes is tested first because the address is just a placeholder when the text did
            // not parse. A link-local address is refused since the same one can exist on several
            // links, and the text does not say which is meant.
            if (!bytes || platform::is_multicast(address) || address == platform::IpAddress::ipv6({}) ||
                platform::is_link_local(address))
                return fail("invalid interface address " + quoted(value) +
                            " (expected a local IPv6 address such as 2001:db8::5; name the adapter for a "
                            "link-local one)");
            // The address and the name replace each other, here and in the branches below, so of
            // several -i the last one counts whichever form it has.
            options_.interface_address = address;
            options_.interface_name.reset();
            return true;
        }
        // Digits and dots are meant as an address (and refused when they are
        // not one); anything else names an adapter, such as "eth0.100".
        if (value.find_first_not_of("0123456789.") != std::string_view::npos) {
            if (value.size() > MAX_INTERFACE_NAME)
                return fail("invalid interface name " + quoted(std::string(value.substr(0, 20)) + "...") + " (longer than " +
                        std::to_string(MAX_INTERFACE_NAME) + " characters)");
            options_.interface_name = std::string(value);
            options_.interface_address.reset();
            return true;
        }
        const std::optional<uint32_t> address = parse_dotted_ipv4(std::string(value));
        if (!address || *address == 0 || *address == 0xFFFFFFFFu || is_multicast_ipv4(*address))
            return fail("invalid interface address " + quoted(value) + " (expected a local IPv4 address such as 192.168.1.20)");
        options_.interface_address = *address;
        options_.interface_name.reset();
        return true;
    }
    case OptionId::size: {
        const auto size = parse_whole<std::size_t>(value);
        // At the lower bound the header fills the whole datagram and no filler follows.
        if (!size || *size < MIN_PAYLOAD_SIZE || *size > MAX_PAYLOAD_SIZE)
            return fail("invalid size " + quoted(value) + " (expected " + std::to_string(MIN_PAYLOAD_SIZE) + " to " +
                        std::to_string(MAX_PAYLOAD_SIZE) + " bytes; the header takes " + std::to_string(MIN_PAYLOAD_SIZE) + ")");
        options_.size = *size;
        return true;
    }
    case OptionId::rate: {
        if (value == "max") {
            options_.max_rate = true;
            // finish() derives the rate from bit_rate whenever that is set, so one left over from
            // an earlier -b would override this choice. "-b 10M -r max" therefore runs at max.
            options_.bit_rate.reset();
            return true;
        }
        const auto rate = parse_scaled(value);
        // parse_scaled() lets 0 through. It has to stop here because the schedule divides by the
        // rate to get its period.
        if (!rate || *rate <= 0 || *rate > MAX_RATE)
            return fail("invalid rate " + quoted(value) + " (expected datagrams per second, more than 0 and at most 10000000, or 'max')");
        options_.max_rate = false;
        options_.rate = *rate;
        options_.bit_rate.reset();
        return true;
    }
    case OptionId::bitrate: {
        const auto bits = parse_scaled(value);
        if (!bits || *bits <= 0)
            return fail("invalid bit rate " + quoted(value) +
                        " (expected bits of UDP payload per second, more than 0, such as 800k or 10M)");
        // Made into datagrams per second at the end, when the size is known.
        options_.max_rate = false;
        // The datagram rate is left alone here: a --size further along the line would make a rate
        // computed now wrong.
        options_.bit_rate = *bits;
        bit_rate_text_ = std::string(value);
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
        // Durations take no k or M, so "10k" is refused as no decimal number.
        if (!seconds || *seconds <= 0 || *seconds > MAX_DURATION_SECONDS)
            return fail("invalid duration " + quoted(value) + " (expected seconds, more than 0 and at most 100000000; runs are always bounded)");
        options_.duration_seconds = *seconds;
        return true;
    }
    case OptionId::ttl: {
        const auto ttl = parse_whole<int>(value);
        // 0 passes here because whether it is allowed depends on the destination, which may not
        // have been read yet; finish() decides.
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
    case OptionId::skip:
        return take_fault_rate(options_.faults.skip, "skip", value);
    case OptionId::repeat:
        return take_fault_rate(options_.faults.repeat, "repeat", value);
    case OptionId::swap:
        return take_fault_rate(options_.faults.swap, "swap", value);
    case OptionId::seed: {
        const auto seed = parse_whole<uint64_t>(value);
        // 0 is a valid seed. "No seed given" is the empty optional, for which main() draws a
        // random one when faults are asked for.
        if (!seed)
            return fail("invalid seed " + quoted(value) + " (expected a whole number from 0 to 18446744073709551615)");
        options_.seed = *seed;
        return true;
    }
    case OptionId::batch: {
        const auto batch = parse_whole<std::size_t>(value);
        if (!batch || *batch < 1 || *batch > MAX_BATCH)
            return fail("invalid batch " + quoted(value) + " (expected a whole number of datagrams from 1 to " +
                        std::to_string(MAX_BATCH) + ")");
        options_.batch = *batch;
        return true;
    }
    case OptionId::rtp:
        rtp_ = true;
        return true;
    case OptionId::payload_type: {
        const auto type = parse_whole<int>(value);
        // parse_whole() has already refused a sign, so the upper bound is the only one to check.
        if (!type || *type > 127)
            return fail("invalid payload type " + quoted(value) + " (expected a whole number from 0 to 127)");
        // With the marker bit set these read as RTCP packet types 200-204,
        // and receivers that share a port with RTCP take them for it.
        if (*type >= 72 && *type <= 76)
            return fail("invalid payload type " + quoted(value) + " (72 to 76 are taken by RTCP)");
        rtp_options_.payload_type = *type;
        if (rtp_setting_given_.empty())
            rtp_setting_given_ = name;
        return true;
    }
    case OptionId::clock_rate: {
        const auto hertz = parse_whole<uint64_t>(value);
        if (!hertz || *hertz < 1 || *hertz > MAX_RTP_CLOCK_RATE)
            return fail("invalid clock rate " + quoted(value) + " (expected timestamp units per second, a whole number from 1 to " +
                        std::to_string(MAX_RTP_CLOCK_RATE) + ")");
        rtp_options_.clock_rate = static_cast<uint32_t>(*hertz);
        if (rtp_setting_given_.empty())
            rtp_setting_given_ = name;
        return true;
    }
    case OptionId::frame_rate: {
        const std::optional<Ratio> frames = parse_frame_rate(value);
        // Compares by multiplying and not by dividing, so the check stays in whole numbers like
        // the ratio itself: for 30000/1001 it sets 30000 against MAX_FRAME_RATE * 1001.
        if (!frames || frames->numerator == 0 || frames->numerator > MAX_FRAME_RATE * frames->denominator)
            return fail("invalid frame rate " + quoted(value) +
                        " (expected frames per second, more than 0 and at most 1000, such as 50, 29.97 or 30000/1001)");
        rtp_options_.frames = frames->numerator;
        rtp_options_.per_seconds = frames->denominator;
        if (rtp_setting_given_.empty())
            rtp_setting_given_ = name;
        return true;
    }
    case OptionId::help:
        early_exit_ = ParseAction::show_help;
        return true;
    case OptionId::version:
        early_exit_ = ParseAction::show_version;
        return true;
    }
    // Every OptionId has a case that returns, so this is reached only if a value is added without
    // one.
    return fail("internal error: unhandled option " + quoted(shown_name));
}

// Replaces the whole rate, not one field of it: "--skip=1% --skip=1/500" leaves the periodic rate
// alone in force. kind is the option's bare name for the message.
bool Parser::take_fault_rate(FaultRate &rate, std::string_view kind, std::string_view value)
{
    const std::optional<FaultRate> parsed = parse_fault_rate(value);
    if (!parsed)
        return fail("invalid " + std::string(kind) + " rate " + quoted(value) +
                    " (expected a share such as 1% or 0.5%, at most 100%, or 1/N for every Nth datagram, N at least 2)");
    rate = *parsed;
    return true;
}

// Runs after the last word and applies the rules that need several settings at once. It also
// completes the options: the default count, the adapter from the zone, the rate from the bit rate,
// and the RTP settings.
bool Parser::finish()
{
    if (!destination_text_)
        return fail("missing destination address");
    // apply() refuses port 0, so 0 here means that no port was given.
    if (options_.port == 0)
        return fail("missing destination port (--port)");
    // The default applies when neither bound was given, so a run cannot go on forever. With
    // --duration alone the count stays empty.
    if (!options_.count && !options_.duration_seconds)
        options_.count = DEFAULT_COUNT;
    if (options_.destination.is_ipv6()) {
        // IPv6 leaves through an adapter named by -i or by the zone; an IPv4
        // address says nothing about it.
        if (options_.interface_address && options_.interface_address->is_ipv4())
            return fail("an IPv6 destination takes an IPv6 source address or the adapter's name (-i eth0), not an "
                        "IPv4 address");
        if (destination_zone_) {
            // Naming the same adapter twice is fine: "-i eth0 ff02::1%eth0" passes, "-i eth1" with
            // that destination does not.
            if (options_.interface_name && *options_.interface_name != *destination_zone_)
                return fail("the destination's zone " + quoted(*destination_zone_) + " and -i " +
                            quoted(*options_.interface_name) + " name different adapters");
            // From here on the zone is treated like an adapter given with -i, and main() looks up
            // its index in the same way.
            options_.interface_name = destination_zone_;
        }
        // The same link-scoped group exists on every link, so the address alone does not say where
        // to send. This comes after the zone was taken over, so a name after '%' satisfies it.
        if (platform::is_link_scoped_group(options_.destination) && !options_.interface_name &&
            !options_.interface_address)
            return fail("the group " + quoted(*destination_text_) +
                        " is link-scoped: name the adapter with -i NAME or as " +
                        format_ip(options_.destination) + "%NAME");
    }
    if (options_.bit_rate) {
        // 10M with a size of 1000 gives 10000000 / 8000 = 1250 datagrams per second. 2G with a
        // size of 20 would need 12500000, which the check below refuses.
        options_.rate = *options_.bit_rate / (8.0 * static_cast<double>(options_.size));
        if (options_.rate > MAX_RATE)
            return fail("bit rate " + quoted(bit_rate_text_) + " needs more than 10000000 datagrams per second of " +
                        std::to_string(options_.size) + " bytes (use a larger --size, or --rate=max)");
    }
    // FaultPlan lays the shares side by side in [0, 1), so a sum above 1 would cut off the last
    // one. The 1e-12 allows for rounding when percentages that add up to exactly 100 are divided
    // and summed. A 1/N rate has a share of 0 and does not count here.
    const FaultOptions &faults = options_.faults;
    // Shares are parts of one random draw per number, so together they cannot exceed the whole.
    if (faults.skip.share + faults.repeat.share + faults.swap.share > 1.0 + 1e-12)
        return fail("--skip, --repeat and --swap together exceed 100%");
    // Linux and Windows refuse a unicast TTL of 0; say so before any socket exists.
    if (options_.destination.is_ipv4() && options_.interface_address && options_.interface_address->is_ipv6())
        return fail("an IPv4 destination takes an IPv4 source address, not " +
                    quoted(format_ip(*options_.interface_address)));
    // A TTL that was not given is an empty optional, which does not compare equal to 0, so plain
    // unicast runs pass.
    if (options_.ttl == 0 && !options_.destination_is_multicast())
        return fail("TTL 0 is only valid for a multicast destination");
    // A setting that changes nothing is more likely a forgotten --rtp than intended.
    if (!rtp_ && !rtp_setting_given_.empty())
        return fail("option " + quoted(rtp_setting_given_) + " applies only with --rtp");
    // Copied only with --rtp, so the result carries RTP settings just when RTP was asked for.
    // Without further options these are the defaults of RtpOptions.
    if (rtp_)
        options_.rtp = rtp_options_;
    return true;
}

} // namespace

bool SendOptions::destination_is_multicast() const
{
    return platform::is_multicast(destination);
}

// A given value wins, including 0. For unicast without one the result is empty, and main() hands
// that on to the socket settings in place of a number, which leaves the system default in force.
std::optional<int> SendOptions::effective_ttl() const
{
    if (ttl)
        return ttl;
    if (destination_is_multicast())
        return DEFAULT_MULTICAST_TTL;
    return std::nullopt;
}

std::string endpoint_text(const platform::IpAddress &address, uint16_t port)
{
    const std::string text = format_ip(address);
    return (address.is_ipv6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

// Each call gets its own Parser, so calls do not influence one another.
ParseOutcome parse_arguments(const std::vector<std::string> &arguments)
{
    return Parser().run(arguments);
}

// Two lines: the error behind the program name, then where to find help. main() writes them to
// standard error and exits with 2.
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
    // The limits and defaults are written out by hand in this text, so a change to a constant such
    // as MAX_PAYLOAD_SIZE, MAX_BATCH or DEFAULT_COUNT has to be repeated here. The literal is raw:
    // line breaks and spaces print as they stand, and a closing parenthesis directly followed by a
    // double quote would end it.
    return R"(Usage: gravelin-send [OPTION]... DESTINATION
Send numbered UDP datagrams at a steady rate to DESTINATION, an IPv4 or IPv6
multicast group or unicast address, so that Gravelin (or any receiver) can
check that they arrive. IPv4 addresses are dotted decimal, such as
239.254.12.16; IPv6 ones as RFC 4291 writes them, such as ff0e::1234, with
the adapter after '%' where the address needs one (ff02::1%eth0).

  -g, --group=ADDRESS      destination address (instead of DESTINATION)
  -p, --port=PORT          destination UDP port, 1-65535 (required)
  -i, --interface=ADDRESS|NAME
                           local IPv4 address to send from, or the name of an
                           adapter (such as eth0) to send from its first IPv4
                           address: multicast leaves through that adapter,
                           and the address is the source address, so two
                           senders on one host can send to one group from
                           two addresses. For an IPv6 destination, a local
                           IPv6 address, or the name of the adapter to send
                           through
  -s, --size=BYTES         UDP payload size, 20-65507 (default 1000)
  -r, --rate=N|max         datagrams per second, decimals allowed, k or M for
                           thousands or millions (50k), at most 10000000;
                           max sends as fast as the socket takes them
                           (default 1)
  -b, --bitrate=BITS       bits of UDP payload per second, k, M or G allowed
                           (10M): sent as BITS / (8 x size) datagrams per
                           second; IP and UDP headers are not counted. The
                           last of --rate and --bitrate counts
  -n, --count=N            send N datagrams (default 10 without --duration)
  -t, --duration=SECONDS   stop after SECONDS, decimals allowed, even when
                           the rate could not be kept; with --count the run
                           ends at whichever bound comes first
      --ttl=N              time to live (IPv6: hop limit), 0-255 (default 1
                           for multicast; a unicast destination keeps the
                           system default)
      --loopback=on|off    also deliver multicast to receivers on this host
                           (IP_MULTICAST_LOOP, IPV6_MULTICAST_LOOP; default
                           off)
  -q, --quiet              no progress lines, only errors and the summary
      --batch=N            datagrams handed to the system in one call
                           (sendmmsg on Linux; one send each on Windows),
                           1-1024 (default 64); also the longest burst
      --rtp                send RTP (RFC 3550) as a video sender does: a
                           12-byte header, then the filler; see below
      --payload-type=N     RTP payload type, 0-127 but not 72-76 (default 96)
      --clock-rate=HZ      RTP timestamp units per second (default 90000)
      --frame-rate=FPS     frames per second, such as 50, 29.97 or
                           30000/1001 (default 50)
  -h, --help               display this help and exit
      --version            output version information and exit

Faults on purpose, to check a receiver's loss figures without a lossy
network. RATE is a share such as 1% or 0.5% (numbers chosen at random), or
1/N for every Nth datagram (numbers N-1, 2N-1, ...):
      --skip=RATE          leave sequence numbers out: the number is used
                           up, nothing is sent
      --repeat=RATE        send sequence numbers twice, the copy right after
      --swap=RATE          send a number after the next one, so the pair
                           arrives in swapped order
      --seed=N             seed of the random choices, 0-18446744073709551615
                           (default: a new one each run, shown with the
                           counts); the same seed gives the same faults
The shares together are at most 100%; one number gets at most one fault (skip
before repeat before swap). Number 0 and, with --count, the last number are
never faulted, so a receiver sees every gap. A second summary line gives the
exact counts: a receiver should find as many lost as skipped, as many
duplicates as repeated, and one number out of order per swapped pair.

Pacing follows an absolute schedule (datagram k is due k/rate seconds after
the start), so a late datagram is caught up and the rate does not drift. What
is due goes in one batch: what falls due in 50 microseconds (one datagram at
20000/s, 12 at 250000/s), more after a delay, never more than --batch. Until
then the sender sleeps to an absolute time on the steady clock, and spins
through the last 100 microseconds, which a sleep may overshoot.
A progress line goes to standard error once a second; the summary goes to
standard output, both with datagrams/s and Mbit/s of UDP payload. Sending
multicast with loopback off to a group that this host has joined prints a
one-line hint on standard error (not with --quiet): receivers on this host
see none of the datagrams then. A send refused for lack of buffer space, a
timeout or an unreachable network (ENOBUFS, EAGAIN, ...) is counted as an
error and the run goes on; any other send failure ends the run.

Payload layout, numbers big-endian (network byte order):
  bytes  0-3   magic "GRVS" (0x47525653), or "GRVR" (0x47525652) with a run id
  bytes  4-11  sequence number, 0 for the first datagram; a datagram whose
               send failed keeps its number, so a receiver sees the gap
  bytes 12-19  send stamp: nanoseconds of the sender's steady clock
               (CLOCK_MONOTONIC on Linux); only the difference between two
               stamps of one run means anything
  bytes 20-27  run id (only with "GRVR", in datagrams of 28 bytes or more):
               random, not 0, the same for the whole run
  bytes 28-    filler: the byte at offset k holds k mod 256

With --rtp, the datagram is RTP instead, numbers big-endian:
  byte   0     0x80: version 2, no padding, extension or CSRC
  byte   1     marker bit (set on the last datagram of a frame) and the
               payload type
  bytes  2-3   sequence number: a random start, +1 per sequence number (the
               faults act on it as above)
  bytes  4-7   timestamp: a random start, the same for every datagram of a
               frame, + HZ/FPS per frame
  bytes  8-11  SSRC: random, the same for the whole run
  bytes 12-    filler: the byte at offset k holds k mod 256
A paced run has rate/FPS datagrams in a frame; with --rate=max a frame ends
with the batch sent after its 1/FPS seconds are up, and the next frame takes
the timestamp of the time it starts in.

Exit status:
  0    the run ended with no failed send
  1    some sends failed, or the socket could not be set up
  2    bad command line, or an interface name that no adapter with an IPv4
       address has
  130  interrupted by Ctrl-C (128 + the signal number for SIGTERM), after
       printing the summary

Examples:
  gravelin-send -p 5000 -r 20000 -t 10 239.254.12.16
  gravelin-send -i 192.168.1.20 -p 5000 -n 100 --loopback=on 239.254.12.16
  gravelin-send -i eth0 -p 5000 -b 10M -t 10 239.254.12.16
  gravelin-send -p 5000 -r 1k -n 5000 --skip 1% --swap 1/500 239.254.12.16
  gravelin-send -p 5004 -s 1400 -r 240k -t 10 --rtp 239.254.12.16
  gravelin-send -i eth0 -p 5000 -n 100 ff0e::1234
)";
}

} // namespace gravelin_send
