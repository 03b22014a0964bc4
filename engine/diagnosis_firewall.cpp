/*
 * Turns firewall listings into records and answers questions about them. For nftables, the JSON
 * becomes a list of rules, each with a rebuilt text line, a verdict and perhaps a packet count;
 * one query compares two such lists by counter, the other searches the rebuilt text, so both
 * depend on how that text and verdict are put together. For netsh, the text is read line by line
 * into rules or a profile, and a port list is tested against one port. Nothing is kept between
 * calls.
 */
#include "engine/diagnosis_firewall.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

namespace engine {
namespace {

// Expression keys that read_rule stores as a rule's verdict. A key outside this list still appears
// in the rule's text but leaves the verdict unset, so is_drop will not see it.
const QStringList VERDICTS = {"drop", "reject", "accept", "jump", "goto", "return", "continue", "queue"};

// A match operand: a value, a payload or meta field, a set of values.
QString operand_text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // JSON numbers are doubles here; 15 significant digits keep whole numbers plain, where the
    // default of 6 would turn 1234567 into 1.23457e+06.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    if (value.isArray()) {
        QStringList parts;
        for (const QJsonValue &part : value.toArray())
            parts << operand_text(part);
        return parts.join(QLatin1String(", "));
    }
    const QJsonObject object = value.toObject();
    if (object.contains(QLatin1String("payload"))) {
        const QJsonObject payload = object.value(QLatin1String("payload")).toObject();
        return payload.value(QLatin1String("protocol")).toString() + QLatin1Char(' ') +
               payload.value(QLatin1String("field")).toString();
    }
    if (object.contains(QLatin1String("meta")))
        return QStringLiteral("meta ") + object.value(QLatin1String("meta")).toObject().value(QLatin1String("key")).toString();
    // The set's members go through the array branch, so {"set": [5000, 5001]} becomes "{5000,
    // 5001}". drop_rules_naming looks for these braces.
    if (object.contains(QLatin1String("set")))
        return QLatin1Char('{') + operand_text(object.value(QLatin1String("set"))) + QLatin1Char('}');
    if (object.contains(QLatin1String("prefix"))) {
        const QJsonObject prefix = object.value(QLatin1String("prefix")).toObject();
        return operand_text(prefix.value(QLatin1String("addr"))) + QLatin1Char('/') +
               QString::number(prefix.value(QLatin1String("len")).toInt());
    }
    if (object.contains(QLatin1String("range"))) {
        const QJsonArray range = object.value(QLatin1String("range")).toArray();
        return operand_text(range.at(0)) + QLatin1Char('-') + operand_text(range.at(1));
    }
    // An operand of another kind is shown by its key alone, so the rule's text still hints at it.
    if (!object.isEmpty())
        return object.begin().key();
    return {};
}

// Rebuilds the rule's text word by word while picking out the counter and verdict. A match on UDP
// port 5000, a counter and a drop give "udp dport 5000 counter drop".
NftRule read_rule(const QJsonObject &rule)
{
    NftRule read;
    read.family = rule.value(QLatin1String("family")).toString();
    read.table = rule.value(QLatin1String("table")).toString();
    read.chain = rule.value(QLatin1String("chain")).toString();
    read.handle = rule.value(QLatin1String("handle")).toInteger(-1);
    QStringList words;
    for (const QJsonValue &item : rule.value(QLatin1String("expr")).toArray()) {
        const QJsonObject expression = item.toObject();
        if (expression.isEmpty())
            continue;
        const QString key = expression.begin().key();
        const QJsonValue value = expression.begin().value();
        if (key == QLatin1String("match")) {
            const QJsonObject match = value.toObject();
            QString op = match.value(QLatin1String("op")).toString();
            words << operand_text(match.value(QLatin1String("left")));
            // Equality and set membership are left unwritten, so the value directly follows the
            // field. The port pattern in drop_rules_naming needs "dport 5000" in that form; other
            // operators stay visible between the two.
            if (op != QLatin1String("==") && op != QLatin1String("in"))
                words << op;
            words << operand_text(match.value(QLatin1String("right")));
        } else if (key == QLatin1String("counter")) {
            const QJsonObject counter = value.toObject();
            // Assigned only when a counter is present, so a rule without one stays distinct from a
            // rule that counted zero packets.
            read.packets = std::uint64_t(counter.value(QLatin1String("packets")).toInteger());
            words << QStringLiteral("counter");
        } else if (VERDICTS.contains(key)) {
            // Should a rule hold several verdict expressions, the last one stands. A jump or goto
            // also carries its target, as in "jump input_udp".
            read.verdict = key;
            if (value.isObject() && value.toObject().contains(QLatin1String("target")))
                read.verdict += QLatin1Char(' ') + value.toObject().value(QLatin1String("target")).toString();
            words << read.verdict;
        } else {
            words << key;
        }
    }
    read.text = words.join(QLatin1Char(' '));
    return read;
}

bool is_drop(const NftRule &rule)
{
    return rule.verdict == QLatin1String("drop") || rule.verdict.startsWith(QLatin1String("reject"));
}

} // namespace

// A readable ruleset without rules also gives an empty list, but leaves *error untouched. Callers
// that must tell the two apart should pass an empty string and check it afterwards.
QList<NftRule> parse_nft_ruleset(const QByteArray &json, QString *error)
{
    QList<NftRule> rules;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parse_error);
    if (!document.isObject()) {
        if (error)
            *error = json.trimmed().isEmpty() ? QStringLiteral("no ruleset was read")
                                              : QStringLiteral("the ruleset is not JSON: ") + parse_error.errorString();
        return rules;
    }
    for (const QJsonValue &item : document.object().value(QLatin1String("nftables")).toArray()) {
        const QJsonObject entry = item.toObject();
        // The listing mixes rules with other entries such as tables and chains; those are passed
        // over.
        if (entry.contains(QLatin1String("rule")))
            rules << read_rule(entry.value(QLatin1String("rule")).toObject());
    }
    return rules;
}

// Reports growth between two readings: 10 packets before and 25 after give 15. A counter that
// stood still or fell, for instance after a reset, is not reported, which also keeps the unsigned
// subtraction from wrapping.
QList<RuleDrops> rising_drop_rules(const QList<NftRule> &before, const QList<NftRule> &after)
{
    QList<RuleDrops> rising;
    for (const NftRule &rule : after) {
        if (!is_drop(rule) || !rule.packets)
            continue;
        std::uint64_t earlier = 0;
        for (const NftRule &old : before) {
            // A handle identifies a rule only within its table, so family and table must agree as
            // well.
            if (old.family == rule.family && old.table == rule.table && old.chain == rule.chain &&
                old.handle == rule.handle && old.packets) {
                earlier = *old.packets;
                break;
            }
        }
        // A rule new since the first reading counted everything in between.
        if (*rule.packets > earlier)
            rising << RuleDrops{rule, *rule.packets - earlier};
    }
    return rising;
}

QList<NftRule> drop_rules_naming(const QList<NftRule> &rules, const QString &group, quint16 port)
{
    QList<NftRule> named;
    // The optional group lets the port stand inside a set: for 5000, both "dport 5000" and "dport
    // {4000, 5000}" match. The word boundaries keep 50001 and 15000 out.
    const QRegularExpression port_word(QStringLiteral("\\bdport (\\{[^}]*\\b)?%1\\b").arg(port));
    for (const NftRule &rule : rules) {
        if (is_drop(rule) && (rule.text.contains(group) || port_word.match(rule.text).hasMatch()))
            named << rule;
    }
    return named;
}

QList<NetshRule> parse_netsh_rules(const QString &text)
{
    // Blocks of "Field:   value" lines, each block starting with "Rule Name:",
    // separated by a line of dashes.
    QList<NetshRule> rules;
    std::optional<NetshRule> current;
    // Stores the rule being collected, if there is one. It runs when the next rule begins and once
    // more after the loop, since no further heading follows the last rule.
    const auto finish = [&] {
        if (current)
            rules << *current;
        current.reset();
    };
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Skips blank lines, dashes and lines without a field name. Cutting at the first colon
        // keeps later ones in the value, so a program path such as C:\app.exe survives whole.
        if (colon <= 0)
            continue;
        const QString field = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (field == QLatin1String("Rule Name")) {
            finish();
            current = NetshRule{};
            current->name = value;
            continue;
        }
        // Fields ahead of the first rule name belong to no rule.
        if (!current)
            continue;
        if (field == QLatin1String("Enabled"))
            current->enabled = value.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0;
        else if (field == QLatin1String("Direction"))
            current->direction = value;
        else if (field == QLatin1String("Action"))
            current->action = value;
        else if (field == QLatin1String("Protocol"))
            current->protocol = value;
        else if (field == QLatin1String("LocalPort"))
            current->local_port = value;
        else if (field == QLatin1String("Program"))
            current->program = value;
    }
    finish();
    return rules;
}

// Returns nothing when no profile heading is found. With several headings, each starts a fresh
// profile and the last one is returned.
std::optional<NetshProfile> parse_netsh_profile(const QString &text)
{
    std::optional<NetshProfile> profile;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.endsWith(QLatin1String("Profile Settings:"))) {
            profile = NetshProfile{};
            // Cuts the ending but keeps the word Profile: "Public Profile Settings:" gives "Public
            // Profile".
            profile->name = line.left(line.size() - int(qstrlen(" Settings:")));
            continue;
        }
        if (!profile)
            continue;
        const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        if (words[0] == QLatin1String("State"))
            profile->on = words[1].compare(QLatin1String("ON"), Qt::CaseInsensitive) == 0;
        else if (words[0] == QLatin1String("Firewall") && words[1] == QLatin1String("Policy") && words.size() >= 3)
            profile->blocks_inbound = words[2].startsWith(QLatin1String("BlockInbound"));
    }
    return profile;
}

// Both ends of a range are included: "5000-5010,6000" matches 5000, 5010 and 6000 but not 5011. An
// empty list matches nothing.
bool netsh_port_matches(const QString &ports, quint16 port)
{
    for (const QString &part : ports.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        if (item.compare(QLatin1String("Any"), Qt::CaseInsensitive) == 0)
            return true;
        const qsizetype dash = item.indexOf(QLatin1Char('-'));
        bool ok_low = false, ok_high = false;
        const uint low = (dash < 0 ? item : item.left(dash)).toUInt(&ok_low);
        // A single port is treated as a range of one, with high equal to low; ok_high then stays
        // false and the test below does not ask for it. Items that are not numbers fail the
        // conversion and are passed over.
        const uint high = dash < 0 ? low : item.mid(dash + 1).toUInt(&ok_high);
        if (ok_low && (dash < 0 || ok_high) && low <= port && port <= high)
            return true;
    }
    return false;
}

} // namespace engine
