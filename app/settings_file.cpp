#include "app/settings_file.h"

#include "base/logging.h"
#include "app/settings_stream.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

QString application_data_folder(const QString &display_name)
{
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(display_name);
}

QString settings_file_name(const QString &display_name)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return display_name.trimmed().replace(whitespace, QStringLiteral("_")) + QStringLiteral(".json");
}

namespace {

std::optional<Preferences> read_preferences_file(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // The stream format cannot describe more than 4 GiB; such a file is not
    // ours, and reading it whole first would only exhaust memory.
    if (file.size() >= qint64(0xFFFFFFFF)) {
        *error = QStringLiteral("%1: file too large").arg(path);
        return std::nullopt;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return read_settings_stream(data, error);
}

} // namespace

Preferences load_preferences_file(const QString &path)
{
    QString error;
    if (std::optional<Preferences> preferences = read_preferences_file(path, &error))
        return *preferences;
    root_log().debug(QStringLiteral("unable to load plk: ") + error);
    return Preferences{};
}

bool save_preferences_file(const QString &folder, const QString &path, const Preferences &preferences,
                           QString *error)
{
    const auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("cannot create the folder %1").arg(folder));

    // The new content goes to a temporary file beside the old one and replaces
    // it by a rename only when complete, so a crash or a full disk in the middle
    // leaves the previous settings in place instead of a cut-off stream.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    const QByteArray data = write_settings_stream(preferences);
    if (file.write(data) != data.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return failed(QStringLiteral("cannot write %1: %2").arg(path, why));
    }
    if (!file.commit())
        return failed(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    if (error)
        error->clear();
    return true;
}
