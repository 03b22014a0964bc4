#include "app/documentation_url.h"

QString documentation_url(const QString &guide_path)
{
    QString path = guide_path;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A Unix absolute path brings its own leading slash; a network path (two
    // slashes) keeps the form that browsers read as a share.
    if (path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1String("//")))
        path.remove(0, 1);
    return QStringLiteral("file:///") + path;
}
