#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the group selector's text asks for: a group, and, when the text names
// them, the sources it is to be received from:
//
//   "239.254.12.16"                      the group, from every source
//   "232.1.1.1 from 10.0.0.2, 10.0.0.3"  the group, from these two senders only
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
// Sources are separated by commas or blanks and must be unicast IPv4
// addresses (not 0.0.0.0, not multicast, not reserved or broadcast).
GroupText parse_group_text(const QString &text);

// The IPv4 address a group text names, by the classic parser's rules.
std::optional<quint32> parse_group(const QString &text);
// Whether an address (host byte order) lies in 224.0.0.0/4.
bool is_multicast(quint32 address);
