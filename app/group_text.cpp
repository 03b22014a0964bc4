#include "app/group_text.h"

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
        if (seen.contains(*address))
            continue;
        seen.append(*address);
        result.sources.append(name);
    }
    return result;
}

std::optional<quint32> parse_group(const QString &text)
{
    const std::optional<uint32_t> address = platform::parse_ipv4_text(text.toStdString());
    if (!address)
        return std::nullopt;
    return quint32(*address);
}

bool is_multicast(quint32 address)
{
    return platform::is_multicast_ipv4(address);
}
