#include "base/logging.h"
#include "app/gravelin_window.h"
#include "app/resource_folder.h"

#include <QApplication>
#include <QThreadPool>
#include <csignal>
#include <memory>

int main(int argc, char *argv[])
{
    attach_log_output();
    // Ctrl+C ends the process at once; everything worth keeping is already saved.
    std::signal(SIGINT, SIG_DFL);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Gravelin"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    unpack_resources();

    auto window = std::make_unique<GravelinWindow>();
    window->show();
    QObject::connect(&app, &QApplication::aboutToQuit, window.get(), &GravelinWindow::shutdown_workers);

    app.exec();

    // Every worker leaves its loop within one pause once its flag is set; the
    // window owns them, so it goes only after the pool is empty.
    QThreadPool::globalInstance()->waitForDone();
    window.reset();
    return 0;
}
