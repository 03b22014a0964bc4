#include "base/logging.h"
#include "app/command_line.h"
#include "app/gravelin_window.h"
#include "app/resource_folder.h"
#include "platform/display_server.h"

#include <QApplication>
#include <QThreadPool>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// How long the end of the program waits for its workers after the window has
// closed. Each leaves its loop within one pause (at most 5 s for the interface
// monitor's query, far less otherwise) once its flag is set.
constexpr int WORKER_SHUTDOWN_WAIT_MS = 6000;

QStringList argument_list(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    attach_log_output();
    // Ctrl+C ends the process at once; everything worth keeping is already saved.
    std::signal(SIGINT, SIG_DFL);

    // Answered before any application object, so they work over SSH without a display.
    const QStringList arguments = argument_list(argc, argv);
    const CommandLine command_line = parse_command_line(arguments);
    if (command_line.help) {
        print(stdout, help_text(arguments.value(0, QStringLiteral("gravelin"))));
        return 0;
    }
    if (command_line.help_all)
        show_help_all(argc, argv);
    if (command_line.version) {
        print(stdout, version_text());
        return 0;
    }
    if (platform::window_needs_display_server()) {
        const DisplayEnvironment environment{qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
                                             qEnvironmentVariable("WAYLAND_DISPLAY")};
        if (const std::optional<QString> message = missing_display_message(command_line, environment)) {
            print(stderr, *message + QLatin1Char('\n'));
            return 1;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Gravelin"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    unpack_resources();

    auto window = std::make_unique<GravelinWindow>();
    window->show();
    QObject::connect(&app, &QApplication::aboutToQuit, window.get(), &GravelinWindow::shutdown_workers);

    app.exec();

    // Every worker leaves its loop within one pause once its flag is set; the
    // window owns them, so it goes only after they have all finished.
    const QStringList stuck = window->workers().wait(QDeadlineTimer(WORKER_SHUTDOWN_WAIT_MS));
    if (!stuck.isEmpty()) {
        // A worker blocked in the system (a read on a hung file system, a hung
        // query) would keep the process alive with no window, and an ordinary
        // return would wait for it again in the window's destructor. The
        // settings were saved at their last change, so nothing is lost by
        // ending here without the destructors.
        window_log().error(QStringLiteral("%1 still running %2 s after the window closed; ending without it")
                               .arg(stuck.join(QStringLiteral(", ")))
                               .arg(WORKER_SHUTDOWN_WAIT_MS / 1000));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    window.reset();
    return 0;
}
