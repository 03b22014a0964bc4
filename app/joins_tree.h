#pragma once

// The joins tree's item roles and the widget-free decisions of its rebuild.

#include "workers/interface_config.h"
#include "workers/joins_monitor.h"  // is_source_row

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <Qt>

inline constexpr int FADE_ROLE = Qt::UserRole + 1;
inline constexpr int INTERFACE_KEY_ROLE = Qt::UserRole + 2;
inline constexpr int FADE_COLOR_ROLE = Qt::UserRole + 3;

// Splits an interface key into its index (group 1) and name (group 2).
const QRegularExpression &INTERFACE_LINE_RE();

enum class RowChange {
    Unchanged,
    Joined,   // new, or the reference count went up: green
    Left,     // the reference count went down: red
    Changed,  // texts differ but not as two different numbers: no colour
};

// How a group row compares with the references text it had before (none when
// the address is new under this interface key).
RowChange compare_references(const std::optional<QString> &old_text, const QString &new_text);

// The interface node's text: "name -- ['addr', ...]" when an adapter with the
// key's index has IPv4 addresses, the bare name otherwise, the whole key when it
// does not match the pattern.
QString interface_label(const QString &interface_key, const QHash<quint32, InterfaceConfig> &adapters_by_index);

// The text a source row is compared by from one listing to the next: its
// group, source and filter mode, so it never meets a group's address.
QString source_row_key(const QString &group, const QStringList &row);

// Drops every byte sequence that is not valid UTF-8 instead of replacing it.
QString decode_utf8_dropping_invalid(const QByteArray &bytes);

// What a group row whose sources the system does not list says of them, as
// its tooltip: the row is shown without source rows, which is not "none".
QString unlisted_sources_tip();

// The key of a group row under the node `interface_key`: the node's interface
// index and the group's address in one canonical text, so netsh's spelling of
// an IPv6 group meets the record's.
QString group_row_key(const QString &interface_key, const QString &address);

// The group_row_key() of each record whose sources the system does not list.
QSet<QString> unlisted_source_groups(const platform::MembershipRecords &records);
