#include "app/resource_folder.h"

#include "app/project_config.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

QString &chosen_folder()
{
    static QString folder;
    return folder;
}

// Writes the file only when its content differs, through a temporary file and
// a rename, so a second instance starting at the same moment never reads half a file.
bool write_if_changed(const QString &path, const QByteArray &content)
{
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == content.size() && existing.readAll() == content)
        return true;
    existing.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

bool unpack_tree(const QString &resource_root, const QString &target)
{
    QDirIterator it(resource_root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        if (!write_if_changed(target + source.mid(resource_root.size()), file.readAll()))
            return false;
    }
    return true;
}

} // namespace

QString unpack_resources()
{
    // One folder per user and version, reused from run to run: an interrupted
    // run (Ctrl+C ends the process at once) leaves nothing new behind.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const QString folder = cache + QStringLiteral("/resources-") + QLatin1String(APP_VERSION);
    bool ok = !cache.isEmpty();
    for (const char *name : {"icon", "help"}) {
        if (ok)
            ok = unpack_tree(QStringLiteral(":/") + QLatin1String(name), folder + QLatin1Char('/') + QLatin1String(name));
    }
    chosen_folder() = QDir::toNativeSeparators(ok ? folder : QDir::currentPath());
    return chosen_folder();
}

QString resource_folder()
{
    if (chosen_folder().isEmpty())
        return QDir::toNativeSeparators(QDir::currentPath());
    return chosen_folder();
}
