/*
 * Reads the text typed for a group, splits off the sources named after "from" and words the
 * messages for input that cannot be used. parse_group_text cuts the text first, then lets the
 * group's IP version decide which kind of source it accepts. It stops at the first bad source and
 * reports it in problem, so sources may already hold the names before it; problem has to be looked
 * at before sources is used.
 */
#include "app/group_text.h"

#include "platform/ip_address.h"
#include "platform/ipv4_text.h"

#include <QList>
#include <QRegularExpression>

GroupText parse_group_text(const QString &text)
{
    static const QRegularExpression from(QStringLiteral("\\s+from(?:\\s+|$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));

    const QRegularExpressionMatch match = from.match(text);
    if (!match.hasMatch())
        return GroupText{text, {}, {}};

    GroupText result;
    result.group = text.left(match.capturedStart());
    const QStringList names = text.mid(match.capturedEnd()).split(separators, Qt::SkipEmptyParts);
    if (names.isEmpty()) {
        result.problem = QStringLiteral("Name at least one source after \"from\", as in \"%1 from 10.0.0.2\".")
                             .arg(result.group.trimmed());
        return result;
    }
    // An IPv6 group takes IPv6 sources; everything else keeps the IPv4 words.
    const std::optional<platform::IpAddress> group = parse_group(result.group.trimmed());
    if (group && group->is_ipv6()) {
        QList<platform::IpAddress> seen;
        for (const QString &name : names) {
            const std::optional<platform::IpAddress> address = platform::parse_ip_text(name.toStdString());
            if (!address || !address->is_ipv6()) {
                // Both texts go into one arg() call: with chained calls a "%2" typed inside the
                // name would be filled with the group.
                result.problem = QStringLiteral("\"%1\" is not an IPv6 address. An IPv6 group is received from "
                                                "IPv6 senders: name each by its address, separated by commas, as in "
                                                "\"%2 from 2001:db8::5, 2001:db8::6\".")
                                     .arg(name, result.group.trimmed());
                return result;
            }
            // The zone is ignored when comparing, so fe80::1%eth0 and fe80::1%eth1 count as one
            // source; the first is kept as typed, zone included.
            const platform::IpAddress source = address->without_scope();
            if (platform::is_multicast(source) || source == platform::IpAddress::ipv6({})) {
                result.problem = QStringLiteral("%1 cannot be a source: a source is the unicast address of the "
                                                "sender, such as 2001:db8::5.")
                                     .arg(name);
                return result;
            }
            if (seen.contains(source))
                continue;
            seen.append(source);
            result.sources.append(name);
        }
        return result;
    }
    QList<uint32_t> seen;
    for (const QString &name : names) {
        const std::optional<uint32_t> address = platform::parse_ipv4_text(name.toStdString());
        if (!address) {
            result.problem = QStringLiteral("\"%1\" is not an IPv4 address. Name each source by its address, "
                                            "separated by commas, as in \"%2 from 10.0.0.2, 10.0.0.3\".")
                                 .arg(name, result.group.trimmed());
            return result;
        }
        // A sender's own address is unicast: 0.0.0.0, multicast, reserved and
        // broadcast addresses send nothing (the system would take them all the same).
        if (*address == 0 || *address >= 0xE0000000u) {
            result.problem = QStringLiteral("%1 cannot be a source: a source is the unicast address of the "
                                            "sender, such as 10.0.0.2.")
                                 .arg(name);
            return result;
        }
        // Duplicates are found by value, not by spelling, and the first spelling stays.
        if (seen.contains(*address))
            continue;
        seen.append(*address);
        result.sources.append(name);
    }
    return result;
}

std::optional<platform::IpAddress> parse_group(const QString &text)
{
    // Does no trimming of its own; parse_group_text trims the group before it calls this.
    return platform::parse_ip_text(text.toStdString());
}

QString not_multicast_message(const QString &text, const platform::IpAddress &address)
{
    // The "%eth0" in this text survives arg(), which replaces only a "%" followed by a number.
    if (address.is_ipv6())
        return QStringLiteral("%1 is not a multicast group address. IPv6 multicast groups begin with ff "
                              "(ff00::/8); type a group such as ff0e::1234, or ff02::1%eth0 for a group of "
                              "one link.")
            .arg(text.trimmed());
    return QStringLiteral("%1 is not a multicast group address. IPv4 multicast groups lie between "
                          "224.0.0.0 and 239.255.255.255 (224.0.0.0/4); type a group such as "
                          "239.254.12.16.")
        .arg(text.trimmed());
}
