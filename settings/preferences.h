#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The persisted preferences: histories and theme. The index fields and `leave`
// are part of the stored format and travel through every load and save.
struct Preferences {
    QList<qint64> port;
    qint64 last_port_index = 0;
    QStringList join;
    qint64 last_join_index = 0;
    QStringList leave;
    qint64 last_leave_index = 0;
    qint64 last_palette_index = 1;  // 1 dark, 0 light

    bool operator==(const Preferences &) const = default;
};

// Defaults that seeding puts into empty histories.
inline const QString DEFAULT_GROUP_ADDRESS = QStringLiteral("239.254.12.16");
inline constexpr qint64 DEFAULT_PORT = 50019;
