#pragma once

#include "platform/ip_address.h"

#include <QString>
#include <QStringList>
#include <optional>

// What the group selector's text asks for: a group, and, when the text names
// them, the sources it is to be received from:
//
//   "239.254.12.16"                      the group, from every source
//   "232.1.1.1 from 10.0.0.2, 10.0.0.3"  the group, from these two senders only
//   "ff0e::1234"                         an IPv6 group, from every source
//   "ff02::1%eth0"                       an IPv6 group with its zone
//   "ff3e::8000:1 from 2001:db8::5"      an IPv6 group from one sender
//
// Kept as plain text so the group history and the settings file hold these
// entries as they hold any other group text.
struct GroupText {
    // The group part as typed; the whole text, unchanged, when no source is named.
    QString group;
    // The source texts in the order typed, each address once; empty: every source.
    QStringList sources;
    // Not empty when the text names sources that cannot be used: why, for the user.
    QString problem;

    bool operator==(const GroupText &) const = default;
};

// Splits the text at the first word "from" (any case, blanks before it).
// Sources are separated by commas or blanks and must be unicast addresses of
// the group's IP version (IPv4: not 0.0.0.0, not multicast, not reserved or
// broadcast; IPv6: not ::, not multicast).
GroupText parse_group_text(const QString &text);

// The address a group text names: IPv4 by the classic parser's rules, else
// IPv6 with an optional zone ("ff02::1%eth0").
std::optional<platform::IpAddress> parse_group(const QString &text);
// The text of the "Not a Multicast Group" box for a unicast address.
QString not_multicast_message(const QString &text, const platform::IpAddress &address);
