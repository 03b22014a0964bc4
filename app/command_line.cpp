#include "app/command_line.h"

#include "app/project_config.h"

#include <QCommandLineOption>
#include <QCoreApplication>
#include <cstdlib>
#include <QCommandLineParser>

namespace {

const QString PLATFORM_OPTION = QStringLiteral("platform");
const QString DISPLAY_OPTION = QStringLiteral("display");

// Holds the options; the parser refers to them by name, so they are made once.
void describe(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Checks IPv4 multicast delivery on this host: open a UDP socket on an adapter and a port, "
                       "join and leave groups, watch who sends what, and watch the system's own table of group "
                       "memberships. It opens a window and needs a graphical session; the user guide is under "
                       "Help > Documentation."));
    // "-stylesheet" must stay one unknown word for Qt, not "-s -t ... -h".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    // Qt's own options that decide where the window goes, read here only to know
    // whether a display is needed; Qt still takes them from the command line.
    QCommandLineOption platform(PLATFORM_OPTION, QStringLiteral("Qt platform plugin"), QStringLiteral("name"));
    platform.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption display(DISPLAY_OPTION, QStringLiteral("X display"), QStringLiteral("display"));
    display.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(platform);
    parser.addOption(display);
}

// Whether one platform plugin name (options after ':' removed) can draw here.
bool platform_usable(const QString &entry, const DisplayEnvironment &environment, const QString &display_argument)
{
    const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
    if (name == QLatin1String("xcb"))
        return !environment.display.isEmpty() || !display_argument.isEmpty();
    if (name.startsWith(QLatin1String("wayland")))
        return !environment.wayland_display.isEmpty();
    return !name.isEmpty();
}

} // namespace

QString version_text()
{
    return QStringLiteral("Gravelin %1\nCopyright (c) The Gravelin authors\nLicense: MIT\n")
        .arg(QLatin1String(APP_VERSION));
}

CommandLine parse_command_line(const QStringList &arguments)
{
    QCommandLineParser parser;
    describe(parser);
    // An unknown option is not an error here: Qt's own (-style, -reverse...)
    // reach the application object after this.
    (void)parser.parse(arguments);
    CommandLine result;
    result.help = parser.isSet(QStringLiteral("help"));
    result.help_all = parser.isSet(QStringLiteral("help-all"));
    result.version = parser.isSet(QStringLiteral("version"));
    result.platform = parser.value(PLATFORM_OPTION);
    result.display = parser.value(DISPLAY_OPTION);
    return result;
}

QString help_text(const QString &program)
{
    QCommandLineParser parser;
    describe(parser);
    (void)parser.parse({program});
    const QString text = parser.helpText();
    // The parser names the program only when an application object exists,
    // which help must not need: the usage line is written here.
    return QStringLiteral("Usage: %1 [options]").arg(program) + text.mid(text.indexOf(QLatin1Char('\n')));
}

void show_help_all(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    // Qt's parser prints Qt's options and ends the process on --help-all.
    parser.process(application);
    std::exit(0);
}

std::optional<QString> missing_display_message(const CommandLine &command_line, const DisplayEnvironment &environment)
{
    const QString platforms = !command_line.platform.isEmpty() ? command_line.platform : environment.qpa_platform;
    bool usable = false;
    if (platforms.trimmed().isEmpty()) {
        // Qt picks X or Wayland by itself when nothing is named.
        usable = !environment.display.isEmpty() || !environment.wayland_display.isEmpty() ||
                 !command_line.display.isEmpty();
    } else {
        for (const QString &entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            usable = usable || platform_usable(entry, environment, command_line.display);
    }
    if (usable)
        return std::nullopt;
    return QStringLiteral(
        "Gravelin needs a graphical session and found none (DISPLAY, or WAYLAND_DISPLAY under Wayland, names "
        "it): start it from a desktop, connect with \"ssh -X\" to show its window on your own screen, or use the "
        "headless receiver gravelin-watch on this machine instead.");
}
