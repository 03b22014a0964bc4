// The window program's command line: which options it reads, and when it
// knows, before any window exists, that no display can take one.

#include "app/command_line.h"

#include <QtTest/QtTest>

// Tables of arguments and environments go through parse_command_line() and
// missing_display_message(), and the version and help texts are checked as plain strings. Qt Test
// runs a slot once per row of the slot with the same name plus _data, and the column names are
// what QFETCH looks up. The environment is handed over in a DisplayEnvironment, so the display
// variables of the machine that runs the tests do not decide a result.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void reads_its_options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("help");
        QTest::addColumn<bool>("version");
        QTest::addColumn<QString>("platform");
        QTest::newRow("nothing") << QStringList{} << false << false << QString();
        QTest::newRow("--help") << QStringList{"--help"} << true << false << QString();
        QTest::newRow("-h") << QStringList{"-h"} << true << false << QString();
        QTest::newRow("--version") << QStringList{"--version"} << false << true << QString();
        // One word for Qt, not -s -t -y -l -e -s -h -e -e -t.
        QTest::newRow("-stylesheet is not -h") << QStringList{"-stylesheet", "x.qss"} << false << false << QString();
        // The word holds a v, so reading it letter by letter would set the version flag.
        QTest::newRow("-reverse is not -v") << QStringList{"-reverse"} << false << false << QString();
        QTest::newRow("-platform") << QStringList{"-platform", "offscreen"} << false << false << "offscreen";
        // The platform's value takes up one argument and no more: -v right after "xcb" must still
        // be read as an option.
        QTest::newRow("--platform and -v") << QStringList{"--platform", "xcb", "-v"} << false << true << "xcb";
    }
    void reads_its_options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, help);
        QFETCH(bool, version);
        QFETCH(QString, platform);
        // The program's name goes first, as in argv, so a row's own arguments begin at index 1.
        const CommandLine line = parse_command_line(QStringList{"gravelin"} + arguments);
        QCOMPARE(line.help, help);
        QCOMPARE(line.version, version);
        QCOMPARE(line.platform, platform);
    }

    // The first two columns fill the CommandLine, the next three the DisplayEnvironment. A row is
    // usable when no message comes back.
    void knows_when_no_display_can_take_a_window_data()
    {
        QTest::addColumn<QString>("platform_argument");
        QTest::addColumn<QString>("display_argument");
        QTest::addColumn<QString>("qpa_platform");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland_display");
        QTest::addColumn<bool>("usable");

        QTest::newRow("nothing set") << "" << "" << "" << "" << "" << false;
        QTest::newRow("X display") << "" << "" << "" << ":0" << "" << true;
        QTest::newRow("Wayland display") << "" << "" << "" << "" << "wayland-0" << true;
        QTest::newRow("-display alone") << "" << ":1" << "" << "" << "" << true;
        QTest::newRow("offscreen") << "" << "" << "offscreen" << "" << "" << true;
        QTest::newRow("minimal") << "" << "" << "minimal" << "" << "" << true;
        // What follows the colon is the plugin's options; the name before it has to be recognised
        // without them.
        QTest::newRow("vnc with options") << "" << "" << "vnc:size=800x600" << "" << "" << true;
        // A named platform is judged by its own display: the Wayland socket does not help xcb
        // here, and the X display does not help wayland three rows down.
        QTest::newRow("xcb without X") << "" << "" << "xcb" << "" << "wayland-0" << false;
        QTest::newRow("xcb with X") << "" << "" << "xcb" << ":0" << "" << true;
        QTest::newRow("xcb with -display") << "" << ":0" << "xcb" << "" << "" << true;
        QTest::newRow("wayland without a compositor") << "" << "" << "wayland" << ":0" << "" << false;
        QTest::newRow("wayland-egl with one") << "" << "" << "wayland-egl" << "" << "wayland-0" << true;
        // One usable entry is enough: wayland has no compositor here, but xcb, after the
        // semicolon, has :0.
        QTest::newRow("a list, the second usable") << "" << "" << "wayland;xcb" << ":0" << "" << true;
        QTest::newRow("a list, none usable") << "" << "" << "wayland;xcb" << "" << "" << false;
        // The argument replaces the variable in both directions: offscreen makes a hopeless xcb
        // usable, and in the next row xcb makes a usable offscreen hopeless.
        QTest::newRow("-platform wins over the variable") << "offscreen" << "" << "xcb" << "" << "" << true;
        QTest::newRow("-platform xcb over offscreen") << "xcb" << "" << "offscreen" << "" << "" << false;
    }
    void knows_when_no_display_can_take_a_window()
    {
        QFETCH(QString, platform_argument);
        QFETCH(QString, display_argument);
        QFETCH(QString, qpa_platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland_display);
        QFETCH(bool, usable);
        CommandLine line;
        line.platform = platform_argument;
        line.display = display_argument;
        const std::optional<QString> message =
            missing_display_message(line, DisplayEnvironment{qpa_platform, display, wayland_display});
        // An empty optional means that a window can open, hence the negation.
        QCOMPARE(!message.has_value(), usable);
        if (message) {
            QVERIFY(message->startsWith("Gravelin needs a graphical session"));
            QVERIFY(message->contains("ssh -X") && message->contains("gravelin-watch"));
            QVERIFY(!message->contains('\n'));
        }
    }

    void version_names_the_licence()
    {
        // The empty last element stands for the newline that ends the text; an additional line
        // would make the lists differ.
        QCOMPARE(version_text().split('\n'),
                 (QStringList{"Gravelin v0.0.1", "Copyright (c) The Gravelin authors", "License: MIT", ""}));
    }

    void help_names_the_program()
    {
        const QString text = help_text("/usr/bin/gravelin");
        QVERIFY2(text.startsWith("Usage: /usr/bin/gravelin [options]\n"), qPrintable(text));
        QVERIFY(text.contains("--version"));
        // Qt's options that only decide where the window goes stay out of it.
        QVERIFY(!text.contains("-platform"));
    }
};

// Runs on a QCoreApplication, so the tests themselves need no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
