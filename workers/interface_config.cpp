/*
 * Splits an adapter's address texts by family, picks one IPv6 address to listen on, and renders
 * address lists as text.
 */
#include "workers/interface_config.h"

#include "platform/ip_address.h"

QStringList InterfaceConfig::ipv4_addresses() const
{
    QStringList result;
    for (const QString &address : ip_addresses) {
        // IPv6 text always holds a colon and dotted IPv4 never does, so no parse is needed.
        if (!address.contains(QLatin1Char(':')))
            result.append(address);
    }
    return result;
}

// The first IPv6 address that is not link-local wins; otherwise the first link-local one, or a
// null string without any.
QString InterfaceConfig::ipv6_listening_address() const
{
    QString link_local;
    for (const QString &text : ip_addresses) {
        const std::optional<platform::IpAddress> address = platform::parse_ip_text(text.toStdString());
        if (!address || !address->is_ipv6())
            continue;
        if (!platform::is_link_local(*address))
            return text;
        // A link-local address is ambiguous without its zone, so any zone present is replaced by
        // this adapter's index: fe80::1%eth0 with index 7 gives fe80::1%7.
        if (link_local.isEmpty())
            link_local = text.section(QLatin1Char('%'), 0, 0) + QLatin1Char('%') + QString::number(interface_index);
    }
    return link_local;
}

QString bracketed_list(const QStringList &addresses)
{
    QStringList quoted;
    quoted.reserve(addresses.size());
    for (const QString &address : addresses)
        quoted.append(QLatin1Char('\'') + address + QLatin1Char('\''));
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}
