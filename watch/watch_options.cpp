/*
 * Turns the command-line arguments into a set of options, a request for help or version, or an
 * error text. parse_arguments hands them to a new Parser, whose run goes from left to right:
 * options are looked up in OPTIONS and stored by apply, the rest are taken as groups. A step that
 * fails leaves its text in error_ and returns false, which ends the walk. What depends on several
 * options together is checked by finish, after the last argument, so their order does not matter.
 * Addresses are kept as text rebuilt from the parsed value, which lets duplicates and IP versions
 * be told by comparing strings.
 */
#include "watch/watch_options.h"

#include "platform/ip_address.h"
#include "platform/ipv4_text.h"
#include "watch/metrics_server.h"

#include <QLocale>
#include <cmath>

namespace watch {

namespace {

// Ties a row of OPTIONS to its case in Parser::apply; a new option needs an entry in both.
enum class OptionId { interface, port, source, json, quiet, duration, metrics, min_rate, max_loss, record, diagnose, help, version };

struct OptionSpec {
    OptionId id;
    char short_name;  // 0 when there is none
    // Without the leading dashes, since it is compared with what follows them.
    const char *long_name;
    bool takes_value;
};

// The order of rows shows only in the list of possibilities for an ambiguous name. A new long name
// can make an abbreviation ambiguous that worked before: "--me" means --metrics as long as no
// other name starts so.
constexpr OptionSpec OPTIONS[] = {
    {OptionId::interface, 'i', "interface", true}, {OptionId::port, 'p', "port", true},
    {OptionId::json, 0, "json", false},             {OptionId::quiet, 'q', "quiet", false},
    {OptionId::duration, 't', "duration", true},    {OptionId::metrics, 0, "metrics", true},
    {OptionId::min_rate, 0, "min-rate", true},      {OptionId::max_loss, 0, "max-loss", true},
    {OptionId::help, 'h', "help", false},           {OptionId::version, 0, "version", false},
    {OptionId::source, 0, "source", true},          {OptionId::record, 0, "record", true},
    {OptionId::diagnose, 0, "diagnose", false},
};

// A plain decimal number: digits with at most one full stop, nothing else,
// so "1e3", "0x10", "inf" and "nan" are refused rather than read oddly.
std::optional<double> parse_decimal(const QString &text)
{
    // The cap on length bounds the work for a value typed by hand; no sensible figure here needs
    // 32 characters.
    if (text.isEmpty() || text.size() > 32)
        return std::nullopt;
    int dots = 0, digits = 0;
    // A sign is refused here too, so a result is never negative and callers need test only for
    // zero and their upper limit.
    for (const QChar c : text) {
        if (c == QLatin1Char('.'))
            ++dots;
        else if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else
            return std::nullopt;
    }
    // "1.2.3" fails on its dots, "." on its lack of digits.
    if (dots > 1 || digits == 0)
        return std::nullopt;
    bool ok = false;
    // The C locale reads the full stop as the decimal point whatever the user's own locale uses.
    const double value = QLocale::c().toDouble(text, &ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// "1000", "2.5k", "1M": datagrams per second.
std::optional<double> parse_rate(QString text)
{
    // "2.5k" sets the factor to 1000, leaves "2.5" and gives 2500. Case is ignored, so "1m" is a
    // million as well.
    double factor = 1;
    if (text.endsWith(QLatin1Char('k'), Qt::CaseInsensitive))
        factor = 1e3;
    else if (text.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        factor = 1e6;
    // Exact comparison works because factor holds one of three literals. One suffix is cut at
    // most: "1kk" leaves "1k" and "k" leaves nothing, and parse_decimal refuses both.
    if (factor != 1)
        text.chop(1);
    const std::optional<double> value = parse_decimal(text);
    if (!value)
        return std::nullopt;
    return *value * factor;
}

bool is_multicast(quint32 address) { return (address >> 28) == 0xE; }

// An IPv6 address text ("ff0e::1234"), strict: no IPv4 shorthand, no zone
// (the adapter is -i's). Empty when the text is not one.
std::optional<platform::IpAddress> parse_ipv6(const QString &text)
{
    // Without a colon the text cannot be IPv6, and callers go on to try it as IPv4.
    if (!text.contains(QLatin1Char(':')))
        return std::nullopt;
    const auto bytes = platform::parse_ipv6_text(text.toStdString());
    if (!bytes)
        return std::nullopt;
    return platform::IpAddress::ipv6(*bytes);
}

// One text for one address, however it was typed. Lists of groups and sources are searched by this
// text, so an address stored as typed could slip past the duplicate checks.
QString canonical(const platform::IpAddress &address) { return QString::fromStdString(platform::format_ip(address)); }

// A sender's own address: not 0.0.0.0, and below 224.0.0.0 (multicast, the
// reserved block and the broadcast address never send).
bool is_unicast_source(quint32 address) { return address != 0 && (address >> 28) < 0xE; }

// Meant for a single run: options_ gathers values as the arguments go by and is not reset.
class Parser {
public:
    ParseOutcome run(const QStringList &arguments);

private:
    // `index` is advanced when the value is the following argument, so that run does not read that
    // value again as a group.
    bool take_long(const QStringList &arguments, qsizetype &index);
    bool take_short_cluster(const QStringList &arguments, qsizetype &index);
    // `shown_name` is the option's spelling for messages, such as "-i" or "--interface".
    bool apply(OptionId id, const QString &shown_name, const QString &value);
    bool take_group(const QString &text);
    bool finish();
    // Returns false so that a caller can store the message and leave in one statement.
    bool fail(const QString &text)
    {
        error_ = text;
        return false;
    }

    WatchOptions options_;
    // Lets finish tell a missing -p without relying on what options_.port holds by default.
    bool port_given_ = false;
    // Set by --help and --version; run looks at it after each argument and take_short_cluster
    // after each flag.
    std::optional<ParseAction> early_exit_;
    QString error_;
};

// The first thing that ends the walk wins: "--help -p x" shows the help, while "-p x --help" is an
// error.
ParseOutcome Parser::run(const QStringList &arguments)
{
    bool options_ended = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        bool ok = true;
        // The size test comes before argument[0], which an empty argument does not have. An empty
        // argument and a lone "-" go to take_group, which refuses them with a message. After "--"
        // even text with a leading dash is taken as a group.
        if (options_ended || argument == QLatin1String("-") || argument.size() < 2 || argument[0] != QLatin1Char('-'))
            ok = take_group(argument);
        else if (argument == QLatin1String("--"))
            options_ended = true;
        else if (argument.startsWith(QLatin1String("--")))
            ok = take_long(arguments, i);
        else
            ok = take_short_cluster(arguments, i);
        if (!ok)
            return {ParseAction::error, {}, error_};
        // Leaves before finish, so --help works without a port; options read so far are discarded.
        if (early_exit_)
            return {*early_exit_, {}, {}};
    }
    if (!finish())
        return {ParseAction::error, {}, error_};
    return {ParseAction::run, options_, {}};
}

// Accepts a full name or a prefix that fits one option alone, with the value after "=" or in the
// next argument.
bool Parser::take_long(const QStringList &arguments, qsizetype &index)
{
    const QString body = arguments[index].mid(2);
    const qsizetype equals = body.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? body : body.left(equals);

    const OptionSpec *match = nullptr;
    QStringList candidates;
    for (const OptionSpec &spec : OPTIONS) {
        const QString long_name = QLatin1String(spec.long_name);
        // An exact name beats prefixes found earlier and resets the candidates to one, so a name
        // that is also the start of a longer one stays usable.
        if (long_name == name) {
            match = &spec;
            candidates = {long_name};
            break;
        }
        // An empty name, as in "--=5", would be a prefix of all names; skipping it reports an
        // unrecognized option instead of an ambiguous one.
        if (!name.isEmpty() && long_name.startsWith(name)) {
            match = &spec;
            candidates << QStringLiteral("'--") + long_name + QLatin1Char('\'');
        }
    }
    if (!match)
        return fail(QStringLiteral("unrecognized option '--%1'").arg(name));
    // Must come before `match` is used, which holds just the last prefix found: "--m" fits
    // metrics, min-rate and max-loss.
    if (candidates.size() > 1)
        return fail(QStringLiteral("option '--%1' is ambiguous; possibilities: %2").arg(name, candidates.join(QLatin1Char(' '))));
    // Messages name the option in full even when it was abbreviated.
    const QString shown = QStringLiteral("--") + QLatin1String(match->long_name);
    if (!match->takes_value) {
        // "--json=" is refused as well, since the "=" counts and not what follows it.
        if (equals >= 0)
            return fail(QStringLiteral("option '%1' doesn't allow an argument").arg(shown));
        return apply(match->id, shown, {});
    }
    // "--record=" passes an empty value on to apply and does not reach for the next argument.
    if (equals >= 0)
        return apply(match->id, shown, body.mid(equals + 1));
    if (index + 1 >= arguments.size())
        return fail(QStringLiteral("option '%1' requires an argument").arg(shown));
    // The next argument is the value whatever it looks like: "--port --json" tries "--json" as the
    // port and fails there.
    return apply(match->id, shown, arguments[++index]);
}

// Reads letters until one takes a value, which uses up the rest: "-qp5000" is -q and then port
// 5000. An "=" is not stripped as in the long form, so "-p=5000" hands "=5000" to apply and is
// refused.
bool Parser::take_short_cluster(const QStringList &arguments, qsizetype &index)
{
    const QString cluster = arguments[index];
    // Starts behind the dash; run sends nothing shorter than two characters here.
    for (qsizetype k = 1; k < cluster.size(); ++k) {
        const QChar letter = cluster[k];
        const OptionSpec *match = nullptr;
        for (const OptionSpec &spec : OPTIONS) {
            // The zero test keeps rows without a short name from matching a null character.
            if (spec.short_name != 0 && QLatin1Char(spec.short_name) == letter)
                match = &spec;
        }
        if (!match)
            return fail(QStringLiteral("invalid option -- '%1'").arg(letter));
        const QString shown = QStringLiteral("-") + letter;
        if (!match->takes_value) {
            if (!apply(match->id, shown, {}))
                return false;
            // Letters after -h are not looked at, so "-hx" shows the help.
            if (early_exit_)
                return true;
            continue;
        }
        // The rest of the cluster is the value ("-p5000"), else the next argument.
        if (k + 1 < cluster.size())
            return apply(match->id, shown, cluster.mid(k + 1));
        if (index + 1 >= arguments.size())
            return fail(QStringLiteral("option requires an argument -- '%1'").arg(letter));
        return apply(match->id, shown, arguments[++index]);
    }
    return true;
}

// Checks one value by itself and stores it. A repeated --port, --duration or other single setting
// replaces the earlier one, while sources and rate expectations are added to a list.
bool Parser::apply(OptionId id, const QString &shown_name, const QString &value)
{
    switch (id) {
    case OptionId::interface:
        // Only the length is checked here, not whether such an adapter exists.
        if (value.isEmpty() || value.size() > 256)
            return fail(QStringLiteral("%1 needs an adapter name or address, such as eth0 or 192.168.1.20").arg(shown_name));
        options_.interface = value;
        return true;
    case OptionId::port: {
        bool ok = false;
        const uint port = value.toUInt(&ok);
        // toUInt accepts a leading "+", hence the extra test. The range is checked before the
        // narrowing to 16 bits, where 65536 would turn into 0.
        if (!ok || port < 1 || port > 65535 || value.startsWith(QLatin1Char('+')))
            return fail(QStringLiteral("invalid port '%1': give a whole number from 1 to 65535").arg(value));
        options_.port = quint16(port);
        port_given_ = true;
        return true;
    }
    case OptionId::source: {
        if (const std::optional<platform::IpAddress> v6 = parse_ipv6(value)) {
            // The address made from empty bytes is "::", which names no sender.
            if (platform::is_multicast(*v6) || *v6 == platform::IpAddress::ipv6({}))
                return fail(QStringLiteral("invalid --source '%1': give the IPv6 address a sender sends from, such "
                                           "as 2001:db8::5 (not :: or a multicast group)")
                                .arg(value));
            const QString source = canonical(*v6);
            if (options_.sources.contains(source))
                return fail(QStringLiteral("source %1 is given twice").arg(source));
            options_.sources.append(source);
            return true;
        }
        const std::optional<quint32> address = parse_dotted_ipv4(value);
        if (!address || !is_unicast_source(*address))
            return fail(QStringLiteral("invalid --source '%1': give the IPv4 address a sender sends from, such as "
                                       "10.0.0.2 (not 0.0.0.0, a multicast group or a broadcast address)")
                            .arg(value));
        const QString source = QString::fromStdString(platform::format_ipv4(*address));
        if (options_.sources.contains(source))
            return fail(QStringLiteral("source %1 is given twice").arg(source));
        options_.sources.append(source);
        return true;
    }
    case OptionId::record:
        if (value.isEmpty())
            return fail(QStringLiteral("--record needs a file name, such as night.csv or night.jsonl"));
        options_.record_file = value;
        return true;
    case OptionId::json:
        options_.json = true;
        return true;
    case OptionId::quiet:
        options_.quiet = true;
        return true;
    case OptionId::duration: {
        const std::optional<double> seconds = parse_decimal(value);
        // parse_decimal gives no negative number, so the lower test is there for "0" and "0.0".
        if (!seconds || *seconds <= 0 || *seconds > MAX_DURATION_SECONDS)
            return fail(QStringLiteral("invalid duration '%1': give seconds greater than 0, such as 10 or 0.5").arg(value));
        options_.duration_seconds = *seconds;
        return true;
    }
    case OptionId::metrics: {
        QString error;
        const std::optional<ListenAddress> listen = parse_listen_address(value, &error);
        // The message from parse_listen_address is already complete and is passed on unchanged.
        if (!listen)
            return fail(error);
        // The address being set is what marks the endpoint as wanted; the port cannot, since 0 is
        // a valid request for a free one.
        options_.metrics_address = listen->address;
        options_.metrics_port = listen->port;
        return true;
    }
    case OptionId::min_rate: {
        const qsizetype equals = value.indexOf(QLatin1Char('='));
        RateExpectation expectation;
        if (const std::optional<platform::IpAddress> v6 = equals >= 0 ? parse_ipv6(value.left(equals)) : std::nullopt) {
            expectation.group = canonical(*v6);
        } else if (equals >= 0) {
            // Need not be multicast: with no GROUP given, the expectation may name the adapter's
            // own address. finish compares it with the groups.
            const std::optional<quint32> group = parse_dotted_ipv4(value.left(equals));
            if (!group)
                return fail(QStringLiteral("invalid --min-rate '%1': the part before '=' must be an address such as 239.1.2.3").arg(value));
            expectation.group = QString::fromStdString(platform::format_ipv4(*group));
        }
        const std::optional<double> rate = parse_rate(value.mid(equals + 1));
        if (!rate || *rate <= 0)
            return fail(QStringLiteral("invalid --min-rate '%1': give datagrams per second greater than 0, such as 1000, 2.5k or 239.1.2.3=1000").arg(value));
        expectation.per_second = *rate;
        options_.min_rates.push_back(expectation);
        return true;
    }
    case OptionId::max_loss: {
        QString text = value;
        // One percent sign is optional, so "0.5%" equals "0.5" and "5%%" is refused.
        if (text.endsWith(QLatin1Char('%')))
            text.chop(1);
        const std::optional<double> percent = parse_decimal(text);
        // 0 is allowed, unlike for rates and durations: it asks for no loss at all.
        if (!percent || *percent > 100)
            return fail(QStringLiteral("invalid --max-loss '%1': give a percentage from 0 to 100, such as 0 or 0.5").arg(value));
        options_.max_loss_percent = *percent;
        return true;
    }
    case OptionId::diagnose:
        options_.diagnose = true;
        return true;
    case OptionId::help:
        early_exit_ = ParseAction::show_help;
        return true;
    case OptionId::version:
        early_exit_ = ParseAction::show_version;
        return true;
    }
    return fail(QStringLiteral("unknown option"));
}

// The colon picks the IP version first, so that the message fits the kind of address that was
// meant.
bool Parser::take_group(const QString &text)
{
    if (text.contains(QLatin1Char(':'))) {
        const std::optional<platform::IpAddress> v6 = parse_ipv6(text);
        if (!v6 || !platform::is_multicast(*v6))
            return fail(QStringLiteral("'%1' is not an IPv6 multicast group: give one in ff00::/8, such as ff0e::1234")
                            .arg(text));
        const QString group = canonical(*v6);
        if (options_.groups.contains(group))
            return fail(QStringLiteral("group %1 is given twice").arg(group));
        options_.groups.append(group);
        return true;
    }
    const std::optional<quint32> address = parse_dotted_ipv4(text);
    if (!address || !is_multicast(*address))
        return fail(QStringLiteral("'%1' is not an IPv4 multicast group: give one from 224.0.0.0 to 239.255.255.255, "
                                   "such as 239.254.12.16")
                        .arg(text));
    const QString group = QString::fromStdString(platform::format_ipv4(*address));
    if (options_.groups.contains(group))
        return fail(QStringLiteral("group %1 is given twice").arg(group));
    options_.groups.append(group);
    return true;
}

// Checks that need the whole command line. Later checks lean on earlier ones: once sources are
// known to come with groups, the first group can stand for the run's IP version.
bool Parser::finish()
{
    if (!port_given_)
        return fail(QStringLiteral("no port given: use -p PORT"));
    if (!options_.sources.isEmpty() && options_.groups.isEmpty())
        return fail(QStringLiteral("--source needs a GROUP: the sources apply to every group given"));
    // One socket listens on one address, IPv4 or IPv6: its groups and
    // sources are all of that version.
    const auto is_v6 = [](const QString &address) { return address.contains(QLatin1Char(':')); };
    // The stored texts come from parsed addresses, so a colon is enough to tell IPv6. With no
    // groups this is false, and then there are no sources left to compare either.
    const bool v6_groups = !options_.groups.isEmpty() && is_v6(options_.groups.first());
    for (const QString &group : options_.groups) {
        if (is_v6(group) != v6_groups)
            return fail(QStringLiteral("groups %1 and %2 are of different IP versions: watch IPv4 and IPv6 groups "
                                       "in two runs")
                            .arg(options_.groups.first(), group));
    }
    for (const QString &source : options_.sources) {
        if (is_v6(source) != v6_groups)
            return fail(QStringLiteral("source %1 is not of the groups' IP version").arg(source));
    }
    if (options_.diagnose && options_.groups.isEmpty())
        return fail(QStringLiteral("--diagnose needs a GROUP to look at"));
    if (options_.diagnose && (options_.metrics_address || !options_.min_rates.empty() || options_.max_loss_percent))
        return fail(QStringLiteral("--diagnose looks once and ends: it takes no --metrics, --min-rate or --max-loss"));
    for (const RateExpectation &expectation : options_.min_rates) {
        // A plain text comparison works because apply and take_group both store rebuilt text.
        // Without groups the name passes unchecked, since the adapter's address is not known here.
        if (!expectation.group.isEmpty() && !options_.groups.isEmpty() && !options_.groups.contains(expectation.group))
            return fail(QStringLiteral("--min-rate names %1, which is not one of the groups watched").arg(expectation.group));
    }
    return true;
}

} // namespace

// `arguments` must not include the program's name: the first entry is read like the others and
// would be taken for a group.
ParseOutcome parse_arguments(const QStringList &arguments) { return Parser().run(arguments); }

std::optional<quint32> parse_dotted_ipv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    // split keeps empty parts: "1.2.3." has four, the last one empty and refused below, and
    // "1.2.3.4." has five.
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QString &part : parts) {
        // A leading zero is refused because some programs read such a part as octal, where 010 is
        // 8; a single "0" is fine.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == QLatin1Char('0')))
            return std::nullopt;
        for (const QChar c : part) {
            // Compares with ASCII digits, so signs, blanks and digits of other scripts are refused
            // before toUInt sees them.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        // Cannot overflow: three digits are at most 999, which leaves just the test against 255.
        const uint value = part.toUInt();
        if (value > 255)
            return std::nullopt;
        address = (address << 8) | value;
    }
    return address;
}

QString usage_error_text(const QString &error)
{
    // Both texts go into one arg call, which fills the places in a single pass; with two chained
    // calls, a "%2" typed by the user and quoted in the error could be replaced.
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(QLatin1String(PROGRAM_NAME), error);
}

QString version_text()
{
    return QStringLiteral("%1 %2\nCopyright (c) The Gravelin authors\nLicense: MIT\n")
        .arg(QLatin1String(PROGRAM_NAME), QLatin1String(GRAVELIN_WATCH_VERSION));
}

// Written by hand apart from OPTIONS and the limits in apply, so a change to an option has to be
// made here too.
QString usage_text()
{
    // The HELP delimiter is needed because the text itself holds a closing parenthesis followed by
    // a quote, after "1 reference", which would end a plain raw string.
    return QStringLiteral(R"HELP(Usage: gravelin-watch [OPTION]... -p PORT [GROUP]...
Receive on one adapter and UDP port, join each IPv4 multicast GROUP there
(from the --source senders only, when given), and report every flow (one
sender to one group, or to the adapter's own address for unicast) as the
Gravelin window counts it: datagrams, rate, the payload kind, and for
numbered payloads lost, out of order, duplicates, continuity errors and
jitter. Without a GROUP only unicast to the adapter is received.

  -i, --interface=NAME|ADDRESS
                           the adapter, by name (such as eth0) or by one of
                           its IPv4 addresses (default: the first adapter
                           with an IPv4 address that is not loopback)
  -p, --port=PORT          UDP port, 1-65535 (required)
      --source=ADDRESS     join every GROUP from the sender at ADDRESS only
                           (a source-specific join, as 232.0.0.0/8 needs);
                           may be given more than once to name more senders
      --json               JSON Lines on standard output even on a terminal
  -q, --quiet              print only the summary at the end
  -t, --duration=SECONDS   stop after SECONDS, decimals allowed (default: run
                           until interrupted)
      --metrics=[ADDRESS:]PORT
                           serve the figures at http://ADDRESS:PORT/metrics in
                           the Prometheus text format (ADDRESS defaults to
                           127.0.0.1; :PORT alone for every address, IPv4 and
                           IPv6; [::1]:PORT for IPv6; PORT 0 picks a free
                           port, printed on standard error)
      --min-rate=[GROUP=]N expect at least N datagrams per second at GROUP
                           (k and M allowed: 2.5k), or at every group watched
                           (at the adapter's address for unicast) when no
                           GROUP is named; may be given more than once
      --max-loss=PERCENT   expect at most PERCENT lost (0-100, decimals
                           allowed) in every flow whose payload is numbered
                           (gravelin-send, RTP, RTP/MPEG-TS)
      --record=FILE        write each flow's seconds (datagrams, bytes, lost,
                           out of order, duplicates, continuity errors,
                           restarts, marks) to FILE as they end, and the table
                           with exact totals at the end: JSON Lines when FILE
                           ends in .jsonl, .ndjson or .json, CSV otherwise;
                           FILE is emptied first
      --diagnose           look once at why each GROUP does or does not
                           arrive (the adapter, the socket, the membership,
                           a packet tap, the reverse-path filter, the
                           firewall, the TTL), listening --duration seconds
                           (default 3); print each check with its verdict,
                           evidence and what to do (JSON Lines with --json)
  -h, --help               display this help and exit
      --version            output version information and exit

On a terminal a table is redrawn once a second: one row per flow, busiest
first, above it each group with its membership as the system lists it
("joined (1 reference)", "joined (1 reference) from 10.0.0.2" or "not
listed"). Otherwise, or with --json, one
JSON object per flow is printed each second, and one summary object at the
end. Ctrl-C or SIGTERM ends the run after printing the summary.

A rate is measured from a destination's first datagram to the end of the
run; a destination that received nothing has rate 0. --max-loss judges
flows whose kind carries sequence numbers; add --min-rate to require that
anything arrives at all.

Exit status:
  0    every expectation held (or none was given)
  1    an expectation did not hold, or the socket could not be opened, a
       group could not be joined or the metrics port could not be listened on,
       or the adapter went away and its groups were not joined again
  2    bad command line, or an adapter that does not exist or has no IPv4
       address

With --diagnose the exit status is instead 0 when every group arrives,
1 when a cause was found, 2 when it could not tell (or a bad command line).
The packet tap needs CAP_NET_RAW (root, or setcap cap_net_raw+ep); without
it the other checks still answer.

Examples:
  gravelin-watch -i eth0 -p 5000 239.254.12.16
  gravelin-watch -i eth0 -p 5000 --diagnose 239.254.12.16
  gravelin-watch -p 5000 -t 10 --min-rate 1000 --max-loss 0 239.254.12.16
  gravelin-watch -i eth0 -p 5000 --metrics 0.0.0.0:9105 239.254.12.16
  gravelin-watch -i eth0 -p 5000 --source 10.0.0.2 232.1.1.1
  gravelin-watch -i eth0 -p 5000 -q --record night.csv 239.254.12.16
)HELP");
}

} // namespace watch
