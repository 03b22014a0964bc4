#include "workers/interface_config.h"

QStringList InterfaceConfig::ipv4_addresses() const
{
    QStringList result;
    for (const QString &address : ip_addresses) {
        if (!address.contains(QLatin1Char(':')))
            result.append(address);
    }
    return result;
}

QString bracketed_list(const QStringList &addresses)
{
    QStringList quoted;
    quoted.reserve(addresses.size());
    for (const QString &address : addresses)
        quoted.append(QLatin1Char('\'') + address + QLatin1Char('\''));
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}
