/*
 * Scoped helpers and lookups for tests that drive a real window. The guard classes change
 * process-wide state in their constructors (the environment, the log sink, a polling timer) and
 * undo it in their destructors, so the lifetime of the object bounds the effect. make_window()
 * runs the event loop until queued results have arrived, and loopback_index() then reads the
 * adapter list they filled.
 */
#include "window_support.h"

#include "base/logging.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"

#include <QAbstractButton>
#include <QApplication>
#include <QStandardItemModel>
#include <QTimer>
#include <QtTest/QtTest>

TempAppData::TempAppData()
{
    // qgetenv() gives an empty array both for an unset and for an empty variable; the flag lets
    // the destructor tell them apart.
    had_previous_ = qEnvironmentVariableIsSet("APPDATA");
    previous_ = qgetenv("APPDATA");
    qputenv("APPDATA", dir_.path().toUtf8());
}

TempAppData::~TempAppData()
{
    if (had_previous_)
        qputenv("APPDATA", previous_);
    else
        qunsetenv("APPDATA");
}

QString TempAppData::settings_path() const
{
    return dir_.path() + QStringLiteral("/Gravelin/Gravelin.json");
}

LogCapture::LogCapture()
{
    set_log_sink([this](const QString &line) {
        QMutexLocker lock(&mutex_);
        lines_.append(line);
    });
}

LogCapture::~LogCapture()
{
    // The installed lambda holds this, so it is replaced before the members go.
    set_log_sink({});
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&mutex_);
    return lines_;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex_);
    lines_.clear();
}

ModalAnswerer::ModalAnswerer(QMessageBox::StandardButton answer) : answer_(answer), timer_(new QTimer)
{
    // A modal box runs its own event loop, in which this timer still fires while the code that
    // opened the box waits.
    QObject::connect(timer_, &QTimer::timeout, [this] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}, QMessageBox::NoButton};
        for (QAbstractButton *button : box->buttons())
            seen.buttons.append(box->standardButton(button));
        if (box->defaultButton())
            seen.default_button = box->standardButton(box->defaultButton());
        // Recorded before the answer, since answering closes the box.
        seen_.append(seen);
        if (answer_ == QMessageBox::NoButton || !box->button(answer_))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(answer_)->click();
    });
    timer_->start(20);
}

ModalAnswerer::~ModalAnswerer()
{
    delete timer_;
}

std::unique_ptr<GravelinWindow> make_window()
{
    auto window = std::make_unique<GravelinWindow>();
    // Both first deliveries are queued to this thread; let them be handled.
    // Every host has loopback, and loopback always holds 224.0.0.1.
    const bool delivered = QTest::qWaitFor(
        [&] { return !window->interfaces().isEmpty() && window->joins_panel().model()->rowCount() > 0; }, 15000);
    if (!delivered)
        qWarning("make_window: the first adapter list or joins listing did not arrive");
    QTest::qWait(50);
    return window;
}

int loopback_index(const GravelinWindow &window)
{
    for (int i = 0; i < window.interfaces().size(); ++i) {
        // value(0) gives an empty string for an adapter without addresses.
        if (window.interfaces()[i].ip_addresses.value(0) == QLatin1String("127.0.0.1"))
            return i;
    }
    return -1;
}
