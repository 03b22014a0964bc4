#include "app/documentation_url.h"

#include <QUrl>

QString documentation_url(const QString &guide_path)
{
    QString path = guide_path;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Pasting the path after "file:///" lost everything after a '#' (read as
    // a fragment) or a '?' (a query), and turned "%41" into "A".
    const QString url = QUrl::fromLocalFile(path).toString();
    // Qt writes a network path with the server as host (file://server/...);
    // the share form with the server in the path is the one this program has
    // always handed over.
    if (path.startsWith(QLatin1String("//")))
        return QStringLiteral("file:///") + QStringLiteral("//") + url.mid(int(qstrlen("file://")));
    return url;
}
