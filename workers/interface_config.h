#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

// One IP-enabled adapter as the interface selector and Start see it. Compared by
// value over every field: any difference is a changed adapter list.
struct InterfaceConfig {
    quint32 index = 0;
    quint32 interface_index = 0;
    QString description;  // the display name
    QStringList ip_addresses;
    QStringList subnet_addresses;
    std::optional<QStringList> gateway_addresses = QStringList{};  // null differs from empty
    bool dhcp_enabled = true;

    // The entries of ip_addresses without a ':', in their order.
    QStringList ipv4_addresses() const;
    // The IPv6 address a socket of this adapter binds: the first that is not
    // link-local, else the link-local one with the adapter's index as its
    // zone ("fe80::1%7"); empty when the adapter has no IPv6 address.
    QString ipv6_listening_address() const;

    bool operator==(const InterfaceConfig &) const = default;
};

// The bracketed list form shown to the user: ['10.0.0.5', '192.168.56.1'], or [].
QString bracketed_list(const QStringList &addresses);

Q_DECLARE_METATYPE(InterfaceConfig)
Q_DECLARE_METATYPE(QList<InterfaceConfig>)
