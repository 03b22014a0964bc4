#include "app/resource_folder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

namespace {

QString &chosen_folder()
{
    static QString folder;
    return folder;
}

// Lives until exit, like a single-file package's unpack folder, and is removed then.
std::unique_ptr<QTemporaryDir> &unpack_dir()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

bool copy_tree(const QString &resource_root, const QString &target)
{
    QDirIterator it(resource_root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = source.mid(resource_root.size() + 1);
        const QString destination = target + QLatin1Char('/') + relative;
        if (!QDir().mkpath(QFileInfo(destination).absolutePath()))
            return false;
        if (!QFile::copy(source, destination))
            return false;
    }
    return true;
}

} // namespace

QString unpack_resources()
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/gravelin-XXXXXX"));
    bool ok = dir->isValid();
    for (const char *folder : {"icon", "help"}) {
        if (ok)
            ok = copy_tree(QStringLiteral(":/") + QLatin1String(folder), dir->path() + QLatin1Char('/') + QLatin1String(folder));
    }
    if (ok) {
        chosen_folder() = QDir::toNativeSeparators(dir->path());
        unpack_dir() = std::move(dir);
    } else {
        chosen_folder() = QDir::toNativeSeparators(QDir::currentPath());
    }
    return chosen_folder();
}

QString resource_folder()
{
    if (chosen_folder().isEmpty())
        return QDir::toNativeSeparators(QDir::currentPath());
    return chosen_folder();
}
