#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the window program does with its command line before any window (and so
// any display) is needed: --help and --version answer and end the program, and
// a missing graphical session is said in plain words instead of Qt's abort.

// The three lines of --version: name and version, copyright, licence.
QString version_text();

// The options the program reads, and Qt's own -platform/-display that decide
// whether a display is needed. Unknown options are left to Qt.
struct CommandLine {
    bool help = false;
    bool help_all = false;  // --help-all: help with Qt's own options
    bool version = false;
    QString platform;  // -platform's value, empty when not given
    QString display;   // -display's value, empty when not given
};
CommandLine parse_command_line(const QStringList &arguments);

// The text of --help for the program started as `program` (argv[0]).
QString help_text(const QString &program);

// Prints --help-all (Qt's own options too) and ends the process with status 0,
// as Qt's parser does; it needs an application object but no display.
[[noreturn]] void show_help_all(int argc, char *argv[]);

// The environment that decides whether a window can open on Linux.
struct DisplayEnvironment {
    QString qpa_platform;     // QT_QPA_PLATFORM
    QString display;          // DISPLAY
    QString wayland_display;  // WAYLAND_DISPLAY
};

// One sentence for standard error when no platform the program would try has
// what it needs (xcb an X display, wayland a compositor); empty when a window
// can open. The -platform argument wins over QT_QPA_PLATFORM, as in Qt; a list
// ("wayland;xcb") is usable when any entry is; platforms that draw without a
// display server (offscreen, minimal, vnc, linuxfb, eglfs...) need nothing.
std::optional<QString> missing_display_message(const CommandLine &command_line, const DisplayEnvironment &environment);
