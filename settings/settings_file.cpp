#include "settings/settings_file.h"

#include "base/logging.h"
#include "settings/settings_stream.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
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

// How many "-2", "-3"... names are tried when one second sets aside several files.
constexpr int MAX_SET_ASIDE_SUFFIX = 1000;

struct ReadOutcome {
    std::optional<Preferences> preferences;
    QString error;
    bool keep = false;  // the file holds something worth keeping from the next save
};

ReadOutcome read_preferences_file(const QString &path)
{
    ReadOutcome outcome;
    const QFileInfo info(path);
    if (!info.exists() || info.isDir()) {
        outcome.error = QStringLiteral("%1: %2").arg(path, info.isDir() ? QStringLiteral("is a folder")
                                                                        : QStringLiteral("no such file"));
        return outcome;
    }
    // An empty file holds no history to lose.
    outcome.keep = info.size() > 0;
    // Checked before reading: a huge file is not ours and would cost seconds
    // and its size in memory.
    if (info.size() > MAX_SETTINGS_FILE_BYTES) {
        outcome.error = QStringLiteral("%1: %2 bytes, more than the %3 a settings file may have")
                            .arg(path)
                            .arg(info.size())
                            .arg(MAX_SETTINGS_FILE_BYTES);
        return outcome;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        outcome.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return outcome;
    }
    // Read up to one byte past the limit, in case the file grew since it was measured.
    const QByteArray data = file.read(MAX_SETTINGS_FILE_BYTES + 1);
    if (file.error() != QFileDevice::NoError) {
        outcome.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return outcome;
    }
    if (data.size() > MAX_SETTINGS_FILE_BYTES) {
        outcome.error = QStringLiteral("%1: more than %2 bytes").arg(path).arg(MAX_SETTINGS_FILE_BYTES);
        return outcome;
    }
    outcome.keep = !data.isEmpty();
    outcome.preferences = read_settings_stream(data, &outcome.error);
    return outcome;
}

// Renames the file to a name of its own beside it; the new path, or empty when
// it could not be moved.
QString set_aside(const QString &path)
{
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int suffix = 1; suffix <= MAX_SET_ASIDE_SUFFIX; ++suffix) {
        const QString candidate = suffix == 1 ? stem : stem + QStringLiteral("-%1").arg(suffix);
        if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink())
            continue;
        // rename() never replaces an existing file, so a name taken meanwhile is not lost either.
        return QFile::rename(path, candidate) ? candidate : QString();
    }
    return {};
}

} // namespace

Preferences load_preferences_file(const QString &path)
{
    ReadOutcome outcome = read_preferences_file(path);
    if (outcome.preferences)
        return *outcome.preferences;
    root_log().debug(QStringLiteral("unable to load plk: ") + outcome.error);
    if (outcome.keep) {
        const QString kept = set_aside(path);
        if (!kept.isEmpty())
            root_log().warning(QStringLiteral("The settings file could not be read (%1); it was kept as %2 and "
                                              "the defaults are used")
                                   .arg(outcome.error, kept));
        else
            root_log().warning(QStringLiteral("The settings file could not be read (%1) and could not be moved "
                                              "aside; the defaults will replace it")
                                   .arg(outcome.error));
    }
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
