#pragma once

#include "settings/preferences.h"

#include <QString>

// The settings file on disk: read once at start-up, replaced atomically at every save.

// APPDATA when set, else the per-user configuration folder, joined with "Gravelin".
QString application_data_folder(const QString &display_name);

// The file name: the display name trimmed, inner whitespace runs as one '_', ".json".
QString settings_file_name(const QString &display_name);

// Far above any real history (a few kilobytes), far below what would hurt to
// read at start-up. A larger file is refused without being read.
inline constexpr qint64 MAX_SETTINGS_FILE_BYTES = 8 * 1024 * 1024;

// Never fails: a missing or unreadable file gives the defaults and the debug
// line. A file that exists and holds something but cannot be read as settings
// (corrupt, another program's, over MAX_SETTINGS_FILE_BYTES, not openable) is
// first renamed to "<name>.unreadable-YYYYMMDD-HHMMSS" beside it (a "-2", "-3"...
// added rather than replacing an earlier one), with a warning in the log, so the
// save that follows cannot destroy it.
Preferences load_preferences_file(const QString &path);

// Writes through a temporary file and a rename, so a crash leaves the old file or
// the new one. Creates the folder itself when missing. Returns false with error
// filled when the file could not be written.
bool save_preferences_file(const QString &folder, const QString &path, const Preferences &preferences,
                           QString *error);
