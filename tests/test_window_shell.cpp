// The window as a whole: its form, identity, shutdown, theme and help.
#include "app/documentation_url.h"
#include "app/preferences_dialog.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "app/settings_stream.h"
#include "app/theme.h"
#include "window_support.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QDialogButtonBox>
#include <QTableView>
#include <QThreadPool>
#include <QTreeView>
#include <QtTest/QtTest>

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

class TestWindowShell : public QObject {
    Q_OBJECT
private slots:
    void form_widgets_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("klass");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("min_width");
        QTest::newRow("Joins") << "Joins" << "QFrame" << "" << 540;
        QTest::newRow("groupBox_3") << "groupBox_3" << "QGroupBox" << "Current Joins" << 0;
        QTest::newRow("current_joins_tree") << "current_joins_tree" << "QTreeView" << "" << 0;
        QTest::newRow("refresh_btn") << "refresh_btn" << "QPushButton" << "Refresh" << 0;
        QTest::newRow("Controls") << "Controls" << "QFrame" << "" << 320;
        QTest::newRow("Interface") << "Interface" << "QGroupBox" << "Open Socket" << 0;
        QTest::newRow("label_2") << "label_2" << "QLabel" << "Interface" << 0;
        QTest::newRow("interface_cmb") << "interface_cmb" << "QComboBox" << "" << 240;
        QTest::newRow("label") << "label" << "QLabel" << "Port" << 0;
        QTest::newRow("port_cmb") << "port_cmb" << "QComboBox" << "" << 110;
        QTest::newRow("start_stop_btn") << "start_stop_btn" << "QPushButton" << "Start" << 90;
        QTest::newRow("Join") << "Join" << "QGroupBox" << "Multicast Group" << 0;
        QTest::newRow("join_cmb") << "join_cmb" << "QComboBox" << "" << 150;
        QTest::newRow("join_btn") << "join_btn" << "QPushButton" << "Join" << 90;
        QTest::newRow("leave_btn") << "leave_btn" << "QPushButton" << "Leave" << 90;
        QTest::newRow("packet_table_view") << "packet_table_view" << "QTableView" << "" << 0;
        QTest::newRow("menuFile") << "menuFile" << "QMenu" << "File" << 0;
        QTest::newRow("menuHelp") << "menuHelp" << "QMenu" << "Help" << 0;
    }
    void form_widgets()
    {
        QFETCH(QString, object);
        QFETCH(QString, klass);
        QFETCH(QString, text);
        QFETCH(int, min_width);
        TempAppData app_data;
        GravelinWindow window;
        auto *widget = window.findChild<QWidget *>(object);
        QVERIFY2(widget, qPrintable(object));
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), klass);
        QString shown;
        if (auto *button = qobject_cast<QPushButton *>(widget))
            shown = button->text();
        else if (auto *box = qobject_cast<QGroupBox *>(widget))
            shown = box->title();
        else if (auto *label = qobject_cast<QLabel *>(widget))
            shown = label->text();
        else if (auto *menu = qobject_cast<QMenu *>(widget))
            shown = menu->title();
        QCOMPARE(shown, text);
        QCOMPARE(widget->minimumWidth(), min_width);
    }

    void form_layout_and_identity()
    {
        TempAppData app_data;
        GravelinWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Gravelin v0.0.1"));
        QCOMPARE(window.size(), QSize(1017, 800));
        QVERIFY(!window.join_btn->isEnabled());
        QVERIFY(!window.leave_btn->isEnabled());
        QVERIFY(window.start_stop_btn->isEnabled());
        QVERIFY(!window.interface_cmb->isEditable());
        QVERIFY(window.port_cmb->isEditable());
        QVERIFY(window.join_cmb->isEditable());
        QCOMPARE(window.interface_cmb->sizeAdjustPolicy(), QComboBox::AdjustToContents);
        QVERIFY(window.findChildren<QStatusBar *>().isEmpty());
        const QList<QAction *> file = window.menuFile->actions();
        QCOMPARE(file.size(), 4);
        QCOMPARE(file[0]->text(), QStringLiteral("Preferences"));
        QCOMPARE(file[1]->text(), QStringLiteral("Clear History"));
        QVERIFY(file[2]->isSeparator());
        QCOMPARE(file[3]->text(), QStringLiteral("Exit"));
        QCOMPARE(window.menuHelp->actions().value(0)->text(), QStringLiteral("Documentation"));

        // Extra width goes to the joins side only.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(1600, 800);
        QTRY_COMPARE(window.width(), 1600);
        const int controls_width = window.Controls->width();
        const int joins_width = window.Joins->width();
        window.resize(1900, 800);
        QTRY_COMPARE(window.width(), 1900);
        QCOMPARE(window.Controls->width(), controls_width);
        QCOMPARE(window.Joins->width(), joins_width + 300);
        QVERIFY(window.Joins->width() >= 540);
    }

    void exit_and_close_stop_every_worker_data()
    {
        QTest::addColumn<bool>("use_menu");
        QTest::newRow("File > Exit") << true;
        QTest::newRow("close button") << false;
    }
    void exit_and_close_stop_every_worker()
    {
        QFETCH(bool, use_menu);
        TempAppData app_data;
        auto window = make_window();
        window->show();
        if (use_menu)
            window->actionExit->trigger();
        else
            window->close();
        QVERIFY(!window->isVisible());
        QVERIFY(window->interface_monitor().shutdown_now);
        QVERIFY(window->joins_monitor().shutdown_now);
        QVERIFY(window->socket_worker().shutdown_now);
        // Every loop notices its flag within one pause.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(6000));
        // Running the shutdown again (about-to-quit does) changes nothing.
        window->shutdown_workers();
        QVERIFY(window->interface_monitor().shutdown_now);
    }

    void data_folder_and_parents_are_created()
    {
        TempAppData app_data;
        const QByteArray nested = (app_data.root() + QStringLiteral("/missing/parents")).toUtf8();
        qputenv("APPDATA", nested);
        GravelinWindow window;
        QVERIFY(QFileInfo(QString::fromUtf8(nested) + QStringLiteral("/Gravelin")).isDir());
        // The start-up theme save wrote the settings file there.
        QVERIFY(QFileInfo::exists(QString::fromUtf8(nested) + QStringLiteral("/Gravelin/Gravelin.json")));
    }

    void missing_icon_is_silent()
    {
        TempAppData app_data;
        LogCapture log;
        GravelinWindow window;
        // Tests run without unpacked resources: the folder is the working directory.
        QCOMPARE(window.resource_path(QStringLiteral("icon/gravelin.ico")),
                 QDir::toNativeSeparators(QDir::currentPath() + QStringLiteral("/icon/gravelin.ico")));
        for (const QString &line : log.lines())
            QVERIFY2(!line.startsWith(QLatin1String("WARNING")) && !line.startsWith(QLatin1String("ERROR")),
                     qPrintable(line));
    }

    void theme_at_start_up_data()
    {
        QTest::addColumn<int>("stored");  // -1: no settings file
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("saved");
        QTest::newRow("no file") << -1 << true << 1;
        QTest::newRow("light") << 0 << false << 0;
        QTest::newRow("dark") << 1 << true << 1;
        QTest::newRow("unknown index") << 2 << false << 0;
    }
    void theme_at_start_up()
    {
        QFETCH(int, stored);
        QFETCH(bool, dark);
        QFETCH(int, saved);
        TempAppData app_data;
        if (stored >= 0) {
            Preferences preferences;
            preferences.last_palette_index = stored;
            QDir().mkpath(app_data.root() + QStringLiteral("/Gravelin"));
            QFile file(app_data.settings_path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(write_settings_stream(preferences));
        }
        GravelinWindow window;
        QCOMPARE(window.styleSheet(), dark ? dark_style_sheet() : light_style_sheet());
        QFile file(app_data.settings_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto read = read_settings_stream(file.readAll());
        QVERIFY(read);
        QCOMPARE(read->last_palette_index, qint64(saved));
    }

    void preferences_dialog_applies_at_once()
    {
        TempAppData app_data;
        GravelinWindow window;
        QFile file(app_data.settings_path());
        const auto stored_theme = [&] {
            QFile f(app_data.settings_path());
            f.open(QIODevice::ReadOnly);
            return read_settings_stream(f.readAll()).value_or(Preferences{}).last_palette_index;
        };
        const QDateTime written = QFileInfo(app_data.settings_path()).lastModified();

        // Opening and closing without a change applies and saves nothing.
        QList<QString> applied;
        {
            PreferencesDialog dialog(&window, 1, [&](const QString &name) { applied.append(name); });
            QCOMPARE(dialog.palette_cmb->currentText(), QStringLiteral("dark"));
            QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
            dialog.exec();
        }
        QVERIFY(applied.isEmpty());
        QCOMPARE(QFileInfo(app_data.settings_path()).lastModified(), written);

        // Choosing light restyles and saves before the dialog closes.
        QTimer::singleShot(0, &window, [&] {
            auto *dialog = qobject_cast<PreferencesDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->palette_cmb->setCurrentIndex(0);
            QCOMPARE(window.styleSheet(), light_style_sheet());
            QCOMPARE(stored_theme(), qint64(0));
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close)->click();
        });
        window.on_preferences();
        QCOMPARE(window.preferences().last_palette_index, qint64(0));
        QCOMPARE(window.styleSheet(), light_style_sheet());

        // Reopened, the dialog shows the choice.
        QTimer::singleShot(0, &window, [&] {
            auto *dialog = qobject_cast<PreferencesDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->palette_cmb->currentText(), QStringLiteral("light"));
            dialog->close();
        });
        window.on_preferences();
    }

    void documentation_url_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::newRow("windows folder") << "C:\\Temp\\res\\help\\user_guide.html"
                                        << "file:///C:/Temp/res/help/user_guide.html";
        QTest::newRow("unix folder") << "/tmp/res/help/user_guide.html" << "file:///tmp/res/help/user_guide.html";
        QTest::newRow("network share") << "\\\\server\\res\\help\\user_guide.html"
                                       << "file://///server/res/help/user_guide.html";
        QTest::newRow("blank kept") << "/tmp/my res/help/user_guide.html" << "file:///tmp/my res/help/user_guide.html";
    }
    void documentation_url()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        QCOMPARE(::documentation_url(path), url);
    }

    void documentation_goes_to_the_browser()
    {
        TempAppData app_data;
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        GravelinWindow window;
        window.actionDocumentation->trigger();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls[0].toLocalFile(), QDir::currentPath() + QStringLiteral("/help/user_guide.html"));
    }
};

QTEST_MAIN(TestWindowShell)
#include "test_window_shell.moc"
