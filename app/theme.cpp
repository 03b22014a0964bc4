/*
 * Reads each theme's style sheet from the program's resources on the first request and keeps it
 * for the run; a failed open leaves an empty sheet.
 */
#include "app/theme.h"

#include <QFile>

namespace {

QString read_sheet(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString dark_style_sheet()
{
    static const QString sheet = read_sheet(QStringLiteral(":/themes/dark.qss"));
    return sheet;
}

QString light_style_sheet()
{
    static const QString sheet = read_sheet(QStringLiteral(":/themes/light.qss"));
    return sheet;
}
