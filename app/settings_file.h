#pragma once

#include "app/preferences.h"

#include <QString>

// The settings file on disk: read once at start-up, replaced atomically at every save.

// APPDATA when set, else the per-user configuration folder, joined with "Gravelin".
QString application_data_folder(const QString &display_name);

// The file name: the display name trimmed, inner whitespace runs as one '_', ".json".
QString settings_file_name(const QString &display_name);

// Never fails: a missing or unreadable file gives the defaults and the debug line.
Preferences load_preferences_file(const QString &path);

// Writes through a temporary file and a rename, so a crash leaves the old file or
// the new one. Creates the folder itself when missing. Returns false with error
// filled when the file could not be written.
bool save_preferences_file(const QString &folder, const QString &path, const Preferences &preferences,
                           QString *error);
