// The window as a whole: its form, identity, shutdown, theme and help.
#include "app/about_box.h"
#include "app/documentation_url.h"
#include "app/preferences_shortcut.h"
#include "app/project_config.h"
#include "app/preferences_dialog.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "settings/settings_stream.h"
#include "app/theme.h"
#include "window_support.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QDialogButtonBox>
#include <QTableView>
#include <QTextBlock>
#include <QTextCharFormat>
#include <cmath>
#include <QTextDocument>
#include <QThreadPool>
#include <QTreeView>
#include <QtTest/QtTest>

// Stands in for the web browser. QDesktopServices calls the handler's slot by name, so this has to
// be a QObject with "open" declared as a slot.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Closes every modal dialog that opens while it lives, recording its class,
// title and parent; for dialogs that are not plain message boxes.
class ModalCloser {
public:
    // Class and title are copied as text because the dialog may be gone by the time a test looks.
    // The parent is kept for comparing addresses.
    struct Seen {
        QString klass;
        QString title;
        QWidget *parent = nullptr;
    };
    ModalCloser()
    {
        // The timer also fires inside the nested event loop of a modal dialog, which is what lets
        // this code run while the test itself is blocked in the call that opened the dialog. The
        // timer is a member, so the connection ends with this object.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            // A dialog that is not yet shown, or is already hidden, is left for a later tick, so
            // it is not recorded before it really appeared.
            if (!dialog || !dialog->isVisible())
                return;
            seen.append({QString::fromLatin1(dialog->metaObject()->className()), dialog->windowTitle(),
                         dialog->parentWidget()});
            // Rejecting ends the dialog's exec(), and the blocked call in the test returns.
            dialog->reject();
        });
        timer_.start(20);
    }
    QList<Seen> seen;

private:
    QTimer timer_;
};

// The one link of a rich-text label, read the way the label reads it.
static QString only_link(const QString &html)
{
    // The document is parsed as rich text rather than searched as a string, so entities in the
    // address are decoded as they would be for a click.
    QTextDocument document;
    document.setHtml(html);
    QStringList hrefs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            // Formatting inside a link splits it into several fragments with the same address;
            // those count as one link.
            if (!href.isEmpty() && !hrefs.contains(href))
                hrefs.append(href);
        }
    }
    // Any other number of links gives a text such as "<0 links>", which can't equal a real address
    // and explains the mismatch in the failure message.
    return hrefs.size() == 1 ? hrefs[0] : QStringLiteral("<%1 links>").arg(hrefs.size());
}

// WCAG contrast ratio of two colours, 1 (same) to 21 (black on white).
static double contrast(const QColor &a, const QColor &b)
{
    // The channels are made linear before they are weighted. A channel of 0.5 becomes ((0.5 +
    // 0.055) / 1.055) ^ 2.4, about 0.214. The three weights add up to 1, so white has luminance 1
    // and black 0.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments doesn't matter. White on half
    // grey gives 1.05 / 0.264, about 4.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour the guide's link is drawn in.
static QColor link_colour(const QString &html)
{
    // Takes the first anchor that carries a colour of its own. Anchors without a brush are passed
    // over.
    QTextDocument document;
    document.setHtml(html);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && format.foreground().style() != Qt::NoBrush)
                return format.foreground().color();
        }
    }
    // A default QColor is invalid, so the caller can tell "no coloured link" from a real colour.
    return {};
}

// Gives the text as a reader sees it, with tags removed and entities decoded, so the tests can
// search for a path that holds markup characters.
static QString plain(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// Window tests create TempAppData before the window, so that settings are written there. Helpers
// that answer or close a modal dialog must be alive before the action that opens it, since that
// call blocks. Slots ending in _data supply the rows for the slot of the same name. Where a test
// slot shares its name with the free function it checks, the call needs a leading "::" to reach
// the function.
class TestWindowShell : public QObject {
    Q_OBJECT
private slots:
    // Object names are the key here: the test looks widgets up by them, so renaming a widget in
    // the form breaks its row. A width of 0 means that the widget has no minimum of its own.
    void form_widgets_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("klass");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("min_width");
        QTest::newRow("Joins") << "Joins" << "QFrame" << "" << 200;
        QTest::newRow("groupBox_3") << "groupBox_3" << "QGroupBox" << "Current Joins" << 0;
        QTest::newRow("current_joins_tree") << "current_joins_tree" << "QTreeView" << "" << 0;
        QTest::newRow("refresh_btn") << "refresh_btn" << "QPushButton" << "&Refresh" << 0;
        QTest::newRow("Controls") << "Controls" << "QFrame" << "" << 320;
        QTest::newRow("Interface") << "Interface" << "QGroupBox" << "Open Socket" << 0;
        QTest::newRow("label_2") << "label_2" << "QLabel" << "&Interface" << 0;
        QTest::newRow("interface_cmb") << "interface_cmb" << "QComboBox" << "" << 240;
        QTest::newRow("label") << "label" << "QLabel" << "&Port" << 0;
        QTest::newRow("port_cmb") << "port_cmb" << "QComboBox" << "" << 110;
        QTest::newRow("start_stop_btn") << "start_stop_btn" << "QPushButton" << "&Start" << 90;
        QTest::newRow("Join") << "Join" << "QGroupBox" << "Multicast &Group" << 0;
        QTest::newRow("join_cmb") << "join_cmb" << "QComboBox" << "" << 150;
        QTest::newRow("join_btn") << "join_btn" << "QPushButton" << "&Join" << 90;
        QTest::newRow("leave_btn") << "leave_btn" << "QPushButton" << "&Leave" << 90;
        QTest::newRow("packet_table_view") << "packet_table_view" << "QTableView" << "" << 0;
        QTest::newRow("menuFile") << "menuFile" << "QMenu" << "&File" << 0;
        QTest::newRow("menuHelp") << "menuHelp" << "QMenu" << "&Help" << 0;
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
        // The exact class name is compared, so a subclass put in place of a plain Qt widget fails
        // too.
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), klass);
        // Frames, selectors, the tree and the table match none of the casts and leave this empty,
        // which is what their rows expect.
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
        // With this policy the width follows the minimum contents length and not the longest
        // entry, so a long entry can't widen the form.
        QCOMPARE(window.interface_cmb->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
        QCOMPARE(window.join_cmb->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // One status bar, for where the socket listens and why it stopped; empty at start.
        QCOMPARE(window.findChildren<QStatusBar *>().size(), 1);
        QVERIFY(window.statusBar()->currentMessage().isEmpty());
        const QList<QAction *> file = window.menuFile->actions();
        // Separators are actions too and count towards the six entries and their positions.
        QCOMPARE(file.size(), 6);
        QCOMPARE(file[0], window.actionPreferences);
        QCOMPARE(file[1], window.actionClearHistory);
        QVERIFY(file[2]->isSeparator());
        QCOMPARE(file[3], window.actionExport);
        QCOMPARE(file[3]->text(), QStringLiteral("Export…"));
        QVERIFY(file[4]->isSeparator());
        QCOMPARE(file[5], window.actionExit);
        const QList<QAction *> help = window.menuHelp->actions();
        QCOMPARE(help.size(), 5);
        QCOMPARE(help[0]->text(), QStringLiteral("Why Does Nothing Arrive…"));
        QCOMPARE(help[1], window.actionDocumentation);
        QVERIFY(help[2]->isSeparator());
        QCOMPARE(help[3], window.actionAboutGravelin);
        QCOMPARE(help[4], window.actionAboutQt);

        // The tree and the traffic side share a splitter; the table side is
        // the wider at the form's size, and extra width goes to it only.
        QCOMPARE(window.Joins->parentWidget(), window.joins_traffic_splitter);
        QCOMPARE(window.Controls->parentWidget(), window.joins_traffic_splitter);
        // Widths are only meaningful once the window has been shown and its layouts have run.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.packet_table_view->width() > window.current_joins_tree->width());
        window.resize(1600, 800);
        // A resize may reach the window later through the window system, so the test waits for it
        // before measuring.
        QTRY_COMPARE(window.width(), 1600);
        const int controls_width = window.Controls->width();
        const int joins_width = window.Joins->width();
        window.resize(1900, 800);
        QTRY_COMPARE(window.width(), 1900);
        QCOMPARE(window.Joins->width(), joins_width);
        // The whole growth of 1900 - 1600 = 300 pixels lands on the traffic side.
        QCOMPARE(window.Controls->width(), controls_width + 300);
    }

    void splitter_position_is_kept()
    {
        // Where the user put the divider stays through resizes and adapter
        // lists; only the traffic side follows the window's width.
        TempAppData app_data;
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Read after the window is shown, because the splitter has its real width only then. The
        // divider is then put at 450, with the remainder given to the traffic side.
        const int total = window->joins_traffic_splitter->width();
        window->joins_traffic_splitter->setSizes({450, total - 450});
        QCOMPARE(window->Joins->width(), 450);
        const int controls_width = window->Controls->width();
        window->resize(window->width() + 200, window->height());
        QTRY_COMPARE(window->Controls->width(), controls_width + 200);
        // A repeated adapter list and then an empty one both refresh the interface selector's
        // side, and neither may move the divider.
        window->on_interface_list(window->interfaces());
        window->on_interface_list({});
        // Posted layout requests have to run first; otherwise the width would be checked before a
        // new layout could disturb it.
        QCoreApplication::processEvents();
        QCOMPARE(window->Joins->width(), 450);
    }

    // Both ways of leaving must reach the same shutdown, so they share one test body.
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
        // The three flags are checked straight after the close, without running the event loop, so
        // they have to be set during the close itself.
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
        // Set after TempAppData, so that this deeper path wins. Neither "missing" nor "parents"
        // exists yet, so the window has to create the whole chain before it can save.
        qputenv("APPDATA", nested);
        GravelinWindow window;
        QVERIFY(QFileInfo(QString::fromUtf8(nested) + QStringLiteral("/Gravelin")).isDir());
        // The start-up theme save wrote the settings file there.
        QVERIFY(QFileInfo::exists(QString::fromUtf8(nested) + QStringLiteral("/Gravelin/Gravelin.json")));
    }

    void missing_icon_is_silent()
    {
        TempAppData app_data;
        // Capturing starts before the window is built, since a complaint about the icon would come
        // from the constructor.
        LogCapture log;
        GravelinWindow window;
        // Tests run without unpacked resources: the folder is the working directory.
        QCOMPARE(window.resource_path(QStringLiteral("icon/gravelin.ico")),
                 QDir::toNativeSeparators(QDir::currentPath() + QStringLiteral("/icon/gravelin.ico")));
        // Only the WARNING and ERROR levels are ruled out; other lines may appear during a normal
        // start.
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
        // An index outside the two themes falls back to light, and the file is corrected to 0 at
        // the same start. That differs from a missing file, which gives dark and 1.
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
            // This QFile lives only in the inner block, so it is closed and its content is on disk
            // before the window reads it.
            QFile file(app_data.settings_path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(write_settings_stream(preferences));
        }
        GravelinWindow window;
        QCOMPARE(window.styleSheet(), dark ? dark_style_sheet() : light_style_sheet());
        QFile file(app_data.settings_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto read = read_settings_stream(file.readAll());
        // The reader returns an empty optional for content it can't read; checking it first keeps
        // the dereference below valid.
        QVERIFY(read);
        QCOMPARE(read->last_palette_index, qint64(saved));
    }

    void preferences_dialog_applies_at_once()
    {
        TempAppData app_data;
        GravelinWindow window;
        QFile file(app_data.settings_path());
        // The file is opened anew on each call, so the result is what is on disk at that moment
        // and not what the window holds in memory. An unreadable stream gives the default record,
        // whose index is 1, so it can't pass for the light theme's 0.
        const auto stored_theme = [&] {
            QFile f(app_data.settings_path());
            f.open(QIODevice::ReadOnly);
            return read_settings_stream(f.readAll()).value_or(Preferences{}).last_palette_index;
        };
        // The time stamp serves as the evidence that nothing was saved: it is compared again after
        // the dialog has closed.
        const QDateTime written = QFileInfo(app_data.settings_path()).lastModified();

        // Opening and closing without a change applies and saves nothing.
        QList<QString> applied;
        {
            // The callback only records names here, so a call to it would show up in the list
            // without the window being restyled.
            PreferencesDialog dialog(&window, 1, [&](const QString &name) { applied.append(name); });
            QCOMPARE(dialog.palette_cmb->currentText(), QStringLiteral("dark"));
            // exec() blocks, so the key press is queued beforehand and delivered by the dialog's
            // own event loop.
            QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
            dialog.exec();
        }
        QVERIFY(applied.isEmpty());
        QCOMPARE(QFileInfo(app_data.settings_path()).lastModified(), written);

        // Choosing light restyles and saves before the dialog closes.
        QTimer::singleShot(0, &window, [&] {
            // The window creates this dialog itself, so the test has to find it as the active
            // modal widget.
            auto *dialog = qobject_cast<PreferencesDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            // The checks that follow run while the dialog is still open, which proves that the
            // choice is applied by the selection and not by closing.
            dialog->palette_cmb->setCurrentIndex(0);
            QCOMPARE(window.styleSheet(), light_style_sheet());
            QCOMPARE(stored_theme(), qint64(0));
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close)->click();
        });
        // Returns only after the queued lambda has clicked Close.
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
        // The blank is expected as it stands, not percent-encoded.
        QTest::newRow("blank kept") << "/tmp/my res/help/user_guide.html" << "file:///tmp/my res/help/user_guide.html";
    }
    void documentation_url()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        // The leading "::" is needed because this slot hides the free function of the same name.
        QCOMPARE(::documentation_url(path), url);
    }

    void documentation_goes_to_the_browser()
    {
        TempAppData app_data;
        UrlCatcher catcher;
        // The handler is registered for the whole process and for the "file" scheme, so the
        // guide's address goes to the catcher and no browser is started.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        GravelinWindow window;
        window.actionDocumentation->trigger();
        // Unset before the checks, because a failed QCOMPARE returns at once and would skip this
        // call.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 1);
        // Compared as a local path, so the way the address spells its slashes doesn't matter here.
        QCOMPARE(catcher.urls[0].toLocalFile(), QDir::currentPath() + QStringLiteral("/help/user_guide.html"));
    }

    void actions_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QKeySequence>>("shortcuts");
        QTest::addColumn<int>("role");
        // Qt's table has no Preferences key on Windows or any Linux desktop.
        const QList<QKeySequence> platform_preferences = QKeySequence::keyBindings(QKeySequence::Preferences);
        const QList<QKeySequence> preferences =
            platform_preferences.isEmpty() ? QList<QKeySequence>{QKeySequence(QStringLiteral("Ctrl+,"))}
                                           : platform_preferences;
        QTest::newRow("actionPreferences") << "actionPreferences" << "&Preferences" << preferences
                                           << int(QAction::PreferencesRole);
        // TextHeuristicRole is Qt's default, so these rows say that the action was given no
        // special role. The other roles let macOS move an action to its application menu.
        QTest::newRow("actionClearHistory") << "actionClearHistory" << "&Clear History" << QList<QKeySequence>{}
                                            << int(QAction::TextHeuristicRole);
        QTest::newRow("actionExit") << "actionExit" << "E&xit" << QList<QKeySequence>{QKeySequence(QStringLiteral("Ctrl+Q"))}
                                    << int(QAction::QuitRole);
        QTest::newRow("actionDocumentation") << "actionDocumentation" << "&Documentation"
                                             << QList<QKeySequence>{QKeySequence(QStringLiteral("F1"))}
                                             << int(QAction::TextHeuristicRole);
        QTest::newRow("actionAboutGravelin") << "actionAboutGravelin" << "&About Gravelin" << QList<QKeySequence>{}
                                             << int(QAction::AboutRole);
        QTest::newRow("actionAboutQt") << "actionAboutQt" << "About &Qt" << QList<QKeySequence>{}
                                       << int(QAction::AboutQtRole);
    }
    void actions()
    {
        QFETCH(QString, object);
        QFETCH(QString, text);
        QFETCH(QList<QKeySequence>, shortcuts);
        QFETCH(int, role);
        TempAppData app_data;
        GravelinWindow window;
        auto *action = window.findChild<QAction *>(object);
        QVERIFY2(action, qPrintable(object));
        QCOMPARE(action->text(), text);
        // The whole list is compared, so an extra shortcut or a different order fails, and an
        // empty list means no shortcut at all.
        QCOMPARE(action->shortcuts(), shortcuts);
        QCOMPARE(int(action->menuRole()), role);
        QVERIFY(action->icon().isNull());
        QVERIFY(!action->isCheckable());
        // Every action is reachable from exactly one menu.
        const int menus = int(window.menuFile->actions().count(action) + window.menuHelp->actions().count(action));
        QCOMPARE(menus, 1);
    }

    // The platform's list is passed in by hand, so the fallback and the pass-through are both
    // tested whatever system the test runs on.
    void preferences_shortcuts_data()
    {
        QTest::addColumn<QList<QKeySequence>>("platform");
        QTest::addColumn<QList<QKeySequence>>("expected");
        const QKeySequence ctrl_comma(Qt::CTRL | Qt::Key_Comma);
        const QKeySequence ctrl_shift_comma(Qt::CTRL | Qt::SHIFT | Qt::Key_Comma);
        const QKeySequence ctrl_p(Qt::CTRL | Qt::Key_P);
        QTest::newRow("none: Ctrl+,") << QList<QKeySequence>{} << QList<QKeySequence>{ctrl_comma};
        QTest::newRow("platform's one kept") << QList<QKeySequence>{ctrl_shift_comma}
                                             << QList<QKeySequence>{ctrl_shift_comma};
        // Ctrl+P stays in front, which shows that the list is neither sorted nor given a second
        // Ctrl+, by the fallback.
        QTest::newRow("platform's several kept in order") << QList<QKeySequence>{ctrl_p, ctrl_comma}
                                                          << QList<QKeySequence>{ctrl_p, ctrl_comma};
    }
    void preferences_shortcuts()
    {
        QFETCH(QList<QKeySequence>, platform);
        QFETCH(QList<QKeySequence>, expected);
        QCOMPARE(::preferences_shortcuts(platform), expected);
    }

    void shortcuts_trigger_their_actions_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QKeySequence>("keys");
        QTest::newRow("Ctrl+Q quits") << "actionExit" << QKeySequence(QStringLiteral("Ctrl+Q"));
        QTest::newRow("F1 opens the guide") << "actionDocumentation" << QKeySequence(QStringLiteral("F1"));
        // value(0) gives an empty sequence for an empty list, where indexing would be invalid.
        QTest::newRow("Preferences") << "actionPreferences" << ::preferences_shortcuts().value(0);
    }
    void shortcuts_trigger_their_actions()
    {
        QFETCH(QString, object);
        QFETCH(QKeySequence, keys);
        TempAppData app_data;
        UrlCatcher catcher;
        // Keeps the F1 row from starting a real browser and lets the test count the request.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        // The Preferences row opens a modal dialog from within the key press; without the closer
        // the call that sends the keys would not return.
        ModalCloser closer;
        GravelinWindow window;
        window.show();
        // Shortcuts are delivered only to the active window, so being exposed is not enough here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QList<QAction *> fired;
        // The test listens to all the window's actions and not just the expected one, so a key
        // that also fires a second action is caught. An ambiguous shortcut, which fires none,
        // fails the count as well.
        for (QAction *action : window.findChildren<QAction *>())
            connect(action, &QAction::triggered, &window, [&fired, action] { fired.append(action); });
        QTest::keySequence(&window, keys);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(fired.size(), 1);
        QCOMPARE(fired[0]->objectName(), object);
        if (object == QLatin1String("actionExit"))
            QVERIFY(!window.isVisible());
        if (object == QLatin1String("actionDocumentation"))
            QCOMPARE(catcher.urls.size(), 1);
        if (object == QLatin1String("actionPreferences")) {
            QCOMPARE(closer.seen.size(), 1);
            QCOMPARE(closer.seen[0].klass, QStringLiteral("PreferencesDialog"));
        }
    }

    void mnemonics_reach_their_widgets_data()
    {
        QTest::addColumn<QChar>("letter");
        QTest::addColumn<QString>("target");
        // The effect selects the check: a label passes focus to its selector, a button is clicked,
        // and a menu title opens its menu.
        QTest::addColumn<QString>("effect");  // focus, click or menu
        QTest::newRow("Alt+I") << QChar(u'I') << "interface_cmb" << "focus";
        QTest::newRow("Alt+P") << QChar(u'P') << "port_cmb" << "focus";
        QTest::newRow("Alt+G") << QChar(u'G') << "join_cmb" << "focus";
        QTest::newRow("Alt+R") << QChar(u'R') << "refresh_btn" << "click";
        QTest::newRow("Alt+J") << QChar(u'J') << "join_btn" << "click";
        QTest::newRow("Alt+L") << QChar(u'L') << "leave_btn" << "click";
        QTest::newRow("Alt+F") << QChar(u'F') << "menuFile" << "menu";
        QTest::newRow("Alt+H") << QChar(u'H') << "menuHelp" << "menu";
    }
    void mnemonics_reach_their_widgets()
    {
        QFETCH(QChar, letter);
        QFETCH(QString, target);
        QFETCH(QString, effect);
        TempAppData app_data;
        GravelinWindow window;
        // Only the key's route is under test here, not what the buttons do.
        for (QPushButton *button : {window.refresh_btn, window.join_btn, window.leave_btn}) {
            // Cuts the clicked signal off from the application, so pressing Join or Leave here
            // starts no work.
            QObject::disconnect(button, nullptr, nullptr, nullptr);
            // Join and Leave are disabled in a new window, and a disabled button doesn't react to
            // its mnemonic.
            button->setEnabled(true);
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Focus starts on a widget that is no row's target, so the focus check can't pass without
        // the key having moved it.
        window.start_stop_btn->setFocus();
        auto *widget = window.findChild<QWidget *>(target);
        QVERIFY(widget);
        auto *button = qobject_cast<QPushButton *>(widget);
        // The spy needs a real button even in the rows that expect focus or a menu; there it
        // watches Refresh, and its count is not used.
        QSignalSpy clicks(button ? button : window.refresh_btn, &QPushButton::clicked);
        // Qt's key codes for A to Z equal the capital letters' character codes, so the letter from
        // the table converts directly.
        QTest::keyClick(&window, Qt::Key(letter.unicode()), Qt::AltModifier);
        if (effect == QLatin1String("focus")) {
            QTRY_COMPARE(QApplication::focusWidget(), widget);
        } else if (effect == QLatin1String("click")) {
            // A mnemonic animates the click: the signal comes when the press ends.
            QTRY_COMPARE(clicks.size(), 1);
        } else {
            QTRY_VERIFY(widget->isVisible());
            // An open popup menu holds on to the keyboard and mouse, so it is closed before the
            // test ends.
            static_cast<QMenu *>(widget)->close();
        }
    }

    void mnemonics_are_unique_where_they_meet()
    {
        TempAppData app_data;
        GravelinWindow window;
        // The window's own: menu titles, buttons, labels, group boxes.
        QStringList window_texts;
        for (QAction *menu : window.menubar->actions())
            window_texts.append(menu->text());
        // The search starts at the central widget, which leaves out the entries inside the menus;
        // those are checked menu by menu further down.
        for (QPushButton *button : window.centralwidget->findChildren<QPushButton *>())
            window_texts.append(button->text());
        for (QLabel *label : window.centralwidget->findChildren<QLabel *>())
            window_texts.append(label->text());
        for (QGroupBox *box : window.centralwidget->findChildren<QGroupBox *>())
            window_texts.append(box->title());
        // Letters must be unique only among texts that can be reached at the same time. "&Port" in
        // the window and "&Preferences" in the File menu both use P and don't clash, because they
        // are checked in separate calls.
        const auto check = [](const QStringList &texts, const char *where) {
            // Maps a mnemonic to the first text that used it, so the failure message can name both
            // texts.
            QMap<QKeySequence, QString> seen;
            for (const QString &text : texts) {
                const QKeySequence key = QKeySequence::mnemonic(text);
                // Texts without a marked letter, such as "Open Socket" or a separator's empty
                // text, have nothing to collide with.
                if (key.isEmpty())
                    continue;
                QVERIFY2(!seen.contains(key), qPrintable(QStringLiteral("%1: %2 and %3 share %4")
                                                             .arg(QLatin1String(where), seen[key], text,
                                                                  key.toString())));
                seen.insert(key, text);
            }
        };
        check(window_texts, "window");
        for (QMenu *menu : {window.menuFile, window.menuHelp}) {
            QStringList texts;
            for (QAction *action : menu->actions())
                texts.append(action->text());
            check(texts, qPrintable(menu->objectName()));
        }
        // Labels lend their mnemonic to the selector they name.
        QCOMPARE(window.label_2->buddy(), window.interface_cmb);
        // Without a buddy the label's letter would have no selector to move the focus to.
        QCOMPARE(window.label->buddy(), window.port_cmb);
    }

    void open_documentation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("opened");
        QTest::newRow("opened") << "/tmp/res/help/user_guide.html" << true;
        QTest::newRow("refused: box names the file") << "/tmp/res/help/user_guide.html" << false;
        // The last two paths hold characters that rich text would swallow or decode, to show that
        // the box still gives the path literally.
        QTest::newRow("refused, windows path") << "C:\\Temp\\R&D <1>\\help\\user_guide.html" << false;
        QTest::newRow("refused, markup characters in the path") << "/tmp/<b>x</b>/help/user_guide.html" << false;
    }
    void open_documentation()
    {
        QFETCH(QString, path);
        QFETCH(bool, opened);
        QWidget parent;
        QList<QUrl> handed;
        ModalAnswerer answerer;
        // The opener is passed in, so its return value can play both a desktop that accepts the
        // address and one that refuses it.
        const bool result = ::open_documentation(&parent, path, [&](const QUrl &url) {
            handed.append(url);
            return opened;
        });
        QCOMPARE(result, opened);
        // The address is handed over exactly once in both cases; a refusal is reported, not tried
        // again.
        QCOMPARE(handed, QList<QUrl>{QUrl(::documentation_url(path))});
        const QList<SeenBox> seen = answerer.seen();
        if (opened) {
            QVERIFY(seen.isEmpty());
            return;
        }
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].title, QStringLiteral("Cannot Open the User Guide"));
        QCOMPARE(seen[0].icon, QMessageBox::Information);
        // The path is looked for in its raw form with the system's separators, so a version with
        // escaped characters would fail.
        QVERIFY2(seen[0].text.contains(QDir::toNativeSeparators(path)), qPrintable(seen[0].text));
        QVERIFY(seen[0].text.contains(QLatin1String("web browser")));
        // There is nothing to decide, so the box offers OK and no other button.
        QCOMPARE(seen[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    }

    void documentation_without_a_browser_says_where_the_guide_is()
    {
        // The offscreen platform has no URL opener at all, as a desktop
        // without xdg-open: openUrl fails.
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QSKIP("needs a platform whose openUrl fails");
        TempAppData app_data;
        GravelinWindow window;
        ModalAnswerer answerer;
        window.actionDocumentation->trigger();
        QCOMPARE(answerer.seen().size(), 1);
        // The box must give the full path the window resolves for the guide, so the user can open
        // it by hand.
        QVERIFY(answerer.seen()[0].text.contains(window.resource_path(QStringLiteral("help/user_guide.html"))));
    }

    void about_box_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("opens");
        QTest::newRow("plain") << "v1.2.3" << "/opt/gravelin/help/user_guide.html" << true;
        // "#" would start a fragment in an address, and the quote and angle brackets would end an
        // attribute or open a tag, so this row checks both the address and the HTML around it.
        QTest::newRow("markup and fragment marks in the path")
            << "v0.0.1" << "/tmp/R&D <\"x\"> #1/help/user_guide.html" << true;
        QTest::newRow("no browser") << "v0.0.1" << "C:\\Temp\\res\\help\\user_guide.html" << false;
    }
    void about_box()
    {
        QFETCH(QString, version);
        QFETCH(QString, path);
        QFETCH(bool, opens);
        QWidget parent;
        QList<QUrl> handed;
        // The opener is recorded instead of run, and its answer comes from the row, so the box is
        // tested without a browser.
        AboutBox box(&parent, version, path, [&](const QUrl &url) {
            handed.append(url);
            return opens;
        });
        QCOMPARE(box.windowTitle(), QStringLiteral("About Gravelin"));
        // Tags are stripped first, so the checks depend on the wording and not on how the label is
        // marked up.
        const QString text = plain(box.text_label->text());
        QVERIFY2(text.contains(QStringLiteral("Gravelin ") + version), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Copyright \u00a9 The Gravelin authors")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("MIT licence")), qPrintable(text));
        QVERIFY2(text.contains(QString::fromLatin1(qVersion())), qPrintable(text));
        // With openExternalLinks on, the label would open the address by itself and never emit
        // linkActivated, bypassing the opener given to the box.
        QVERIFY(!box.guide_label->openExternalLinks());
        QVERIFY(plain(box.guide_label->text()).contains(QDir::toNativeSeparators(path)));
        const QString href = only_link(box.guide_label->text());
        // The address is read back out of the label's HTML, so it matches only if the special
        // characters survived the escaping.
        QCOMPARE(href, ::documentation_url(path));
        // Building the box must not open anything; the opener is called only for an activated
        // link.
        QVERIFY(handed.isEmpty());

        ModalAnswerer answerer;
        // Emitting the label's signal takes the same route as a click, without having to find the
        // link's position on screen.
        emit box.guide_label->linkActivated(href);
        QCOMPARE(handed, QList<QUrl>{QUrl(::documentation_url(path))});
        // A refused address brings up one message box, and an accepted one stays silent. The
        // answerer is created before the signal because that message is modal.
        QCOMPARE(answerer.seen().size(), opens ? 0 : 1);
    }

    void about_box_link_reads_on_either_theme_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void about_box_link_reads_on_either_theme()
    {
        QFETCH(QString, theme);
        TempAppData app_data;
        GravelinWindow window;
        window.apply_theme(theme);
        // The window is passed as the parent so that the box inherits the theme's style sheet.
        AboutBox box(&window, QStringLiteral("v0.0.1"), QStringLiteral("/tmp/help/user_guide.html"),
                     [](const QUrl &) { return true; });
        // The style sheet reaches the palette only when the widget is polished, which normally
        // happens on showing. Forcing it here lets the background be read without opening the box.
        box.ensurePolished();
        const QColor link = link_colour(box.guide_label->text());
        // An invalid colour reads as black in contrast() and would pass on a light background, so
        // it is ruled out first.
        QVERIFY(link.isValid());
        const QColor background = box.palette().color(QPalette::Window);
        // 3:1 is the least for text that is also marked by its underline.
        QVERIFY2(contrast(link, background) >= 3.0,
                 qPrintable(QStringLiteral("%1 on %2: %3").arg(link.name(), background.name()).arg(contrast(link, background))));
    }

    void help_menu_opens_the_about_boxes_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("klass");
        QTest::addColumn<QString>("title");
        QTest::newRow("About Gravelin") << "actionAboutGravelin" << "AboutBox" << "About Gravelin";
        QTest::newRow("About Qt") << "actionAboutQt" << "QMessageBox" << "About Qt";
    }
    void help_menu_opens_the_about_boxes()
    {
        QFETCH(QString, object);
        QFETCH(QString, klass);
        QFETCH(QString, title);
        TempAppData app_data;
        GravelinWindow window;
        window.show();
        QString link;
        QString text;
        // Due at once, while the closer waits 20 ms for its first tick, so the labels are read
        // before the box is closed.
        QTimer::singleShot(0, &window, [&] {
            // For About Qt the cast gives null and both texts stay empty; that row skips the
            // checks on them at the end.
            auto *box = qobject_cast<AboutBox *>(QApplication::activeModalWidget());
            if (box) {
                link = only_link(box->guide_label->text());
                text = plain(box->text_label->text());
            }
        });
        // Created just before the trigger, so that it is running when the modal box blocks the
        // test.
        ModalCloser closer;
        window.findChild<QAction *>(object)->trigger();
        QCOMPARE(closer.seen.size(), 1);
        QCOMPARE(closer.seen[0].klass, klass);
        QCOMPARE(closer.seen[0].title, title);
        // The right parent keeps the box in front of the main window and makes it modal to it.
        QCOMPARE(closer.seen[0].parent, &window);
        if (klass == QLatin1String("AboutBox")) {
            QVERIFY2(text.contains(QStringLiteral("Gravelin ") + QString::fromLatin1(APP_VERSION)), qPrintable(text));
            // The link must lead to the same path that the Documentation action resolves, so the
            // two ways to the guide can't drift apart.
            QCOMPARE(link, ::documentation_url(window.resource_path(QStringLiteral("help/user_guide.html"))));
        }
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because classes with Q_OBJECT are declared in this source and not in a header.
QTEST_MAIN(TestWindowShell)
#include "test_window_shell.moc"
