// The real program binary as a user starts and ends it: the first start in a
// fresh application-data folder, an interrupt, and closing the window with
// its close button and with File > Exit.
//
// The close paths need a real window system: the program runs on a private
// Xvfb server that this test starts and ends, and the test speaks X itself
// (libxcb, loaded at run time; the program's own xcb platform plugin needs it
// anyway) to send what a window manager's close button sends and to press
// the menu.

#include "settings/settings_stream.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QtTest>
#include <csignal>
#include <unistd.h>
#include <cstdlib>
#include <dlfcn.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace {

const QString TITLE = QStringLiteral("Gravelin v0.0.1");
// The first adapter list has been applied: the event loop runs and every
// worker is in its loop.
const QByteArray RUNNING_LINE = QByteArrayLiteral("CRITICAL:Gravelin:Interface changed to index 0");

// ---------------------------------------------------------------- the program

// One run of the real binary with its own application-data folder, whose
// parents do not exist before the program starts.
class ProgramRun {
public:
    explicit ProgramRun(const QString &platform, const QString &display = {})
    {
        app_data_ = dir_.path() + QStringLiteral("/missing/parents/AppData");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("APPDATA"), app_data_);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(dir_.path());
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { stderr_ += process_.readAllStandardError(); });
    }
    ~ProgramRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    bool start(const QStringList &arguments = {})
    {
        const QString binary = qEnvironmentVariable("GRAVELIN_BINARY");
        if (binary.isEmpty() || !QFileInfo(binary).isExecutable())
            return false;
        process_.start(binary, arguments);
        return process_.waitForStarted(5000);
    }

    // Starts the program in a mount namespace of its own whose /var/lib/dhcp
    // holds a dhclient lease file that is a FIFO with no writer: the interface
    // monitor's first read of it blocks for good, as on a hung file system.
    bool start_with_stuck_lease_file()
    {
        const QString binary = qEnvironmentVariable("GRAVELIN_BINARY");
        if (binary.isEmpty() || !QFileInfo(binary).isExecutable() || !QDir(dir_.path()).mkpath("upper") ||
            !QDir(dir_.path()).mkpath("work"))
            return false;
        // An overlay keeps the rest of /var/lib visible; the namespace and
        // everything mounted in it go with the process.
        const QString script = QStringLiteral(
            "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=%1/upper,workdir=%1/work /var/lib "
            "|| mount -t tmpfs none /var/lib || exit 97; "
            "mkdir -p /var/lib/dhcp && mkfifo /var/lib/dhcp/dhclient.leases || exit 98; exec \"$0\"")
                                   .arg(dir_.path());
        process_.start(QStringLiteral("unshare"),
                       {"--mount", "--propagation", "private", "sh", "-c", script, binary});
        return process_.waitForStarted(5000);
    }

    void unset_environment(const QStringList &names)
    {
        QProcessEnvironment environment = process_.processEnvironment();
        for (const QString &name : names)
            environment.remove(name);
        process_.setProcessEnvironment(environment);
    }
    QByteArray standard_output() { return process_.readAllStandardOutput(); }

    QString folder() const { return app_data_ + QStringLiteral("/Gravelin"); }
    QString app_data() const { return app_data_; }
    QString settings_path() const { return folder() + QStringLiteral("/Gravelin.json"); }
    QByteArray settings_bytes() const
    {
        QFile file(settings_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool wait_for_running(int timeout_ms = 15000)
    {
        return QTest::qWaitFor([this] { return stderr_.contains(RUNNING_LINE) || !running(); }, timeout_ms) &&
               stderr_.contains(RUNNING_LINE);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }

    // Waits for the end, at most timeout_ms; how long it took in elapsed_ms.
    bool wait_for_end(int timeout_ms, qint64 *elapsed_ms)
    {
        QElapsedTimer timer;
        timer.start();
        const bool ended = QTest::qWaitFor([this] { return !running(); }, timeout_ms);
        *elapsed_ms = timer.elapsed();
        return ended;
    }
    QProcess::ExitStatus exit_status() const { return process_.exitStatus(); }
    int exit_code() const { return process_.exitCode(); }
    QByteArray error_output() const { return stderr_; }
    // Also what is still unread after the process ended.
    QByteArray all_error_output()
    {
        stderr_ += process_.readAllStandardError();
        return stderr_;
    }

private:
    QTemporaryDir dir_;
    QString app_data_;
    QProcess process_;
    QByteArray stderr_;
};

// ---------------------------------------------------------------- X

// A private X server on a display number it picks itself.
class VirtualDisplay {
public:
    ~VirtualDisplay()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(5000)) {
                server_.kill();
                server_.waitForFinished(2000);
            }
        }
    }

    // Empty on success, else why not.
    QString start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        // -displayfd: the server picks a free display and writes its number.
        server_.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
        if (!server_.waitForStarted(5000))
            return QStringLiteral("Xvfb did not start");
        QByteArray out;
        QDeadlineTimer deadline(15000);
        while (!out.contains('\n') && !deadline.hasExpired() && server_.state() == QProcess::Running) {
            server_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            out += server_.readAllStandardOutput();
        }
        bool ok = false;
        const int number = out.trimmed().toInt(&ok);
        if (!ok)
            return QStringLiteral("Xvfb named no display: %1").arg(QString::fromLatin1(server_.readAllStandardError()));
        display_ = QStringLiteral(":%1").arg(number);
        return {};
    }
    QString display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

// The few requests of libxcb this test makes, resolved at run time.
struct XcbApi {
    void *library = nullptr;
#define GRAVELIN_XCB(name) decltype(&::name) name = nullptr
    GRAVELIN_XCB(xcb_connect);
    GRAVELIN_XCB(xcb_connection_has_error);
    GRAVELIN_XCB(xcb_disconnect);
    GRAVELIN_XCB(xcb_get_setup);
    GRAVELIN_XCB(xcb_setup_roots_iterator);
    GRAVELIN_XCB(xcb_flush);
    GRAVELIN_XCB(xcb_intern_atom);
    GRAVELIN_XCB(xcb_intern_atom_reply);
    GRAVELIN_XCB(xcb_query_tree);
    GRAVELIN_XCB(xcb_query_tree_reply);
    GRAVELIN_XCB(xcb_query_tree_children);
    GRAVELIN_XCB(xcb_query_tree_children_length);
    GRAVELIN_XCB(xcb_get_property);
    GRAVELIN_XCB(xcb_get_property_reply);
    GRAVELIN_XCB(xcb_get_property_value);
    GRAVELIN_XCB(xcb_get_property_value_length);
    GRAVELIN_XCB(xcb_get_window_attributes);
    GRAVELIN_XCB(xcb_get_window_attributes_reply);
    GRAVELIN_XCB(xcb_get_geometry);
    GRAVELIN_XCB(xcb_get_geometry_reply);
    GRAVELIN_XCB(xcb_get_keyboard_mapping);
    GRAVELIN_XCB(xcb_get_keyboard_mapping_reply);
    GRAVELIN_XCB(xcb_get_keyboard_mapping_keysyms);
    GRAVELIN_XCB(xcb_send_event);
#undef GRAVELIN_XCB

    bool load()
    {
        library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        bool all = true;
        const auto resolve = [&](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            all = all && function;
        };
#define GRAVELIN_RESOLVE(name) resolve(name, #name)
        GRAVELIN_RESOLVE(xcb_connect);
        GRAVELIN_RESOLVE(xcb_connection_has_error);
        GRAVELIN_RESOLVE(xcb_disconnect);
        GRAVELIN_RESOLVE(xcb_get_setup);
        GRAVELIN_RESOLVE(xcb_setup_roots_iterator);
        GRAVELIN_RESOLVE(xcb_flush);
        GRAVELIN_RESOLVE(xcb_intern_atom);
        GRAVELIN_RESOLVE(xcb_intern_atom_reply);
        GRAVELIN_RESOLVE(xcb_query_tree);
        GRAVELIN_RESOLVE(xcb_query_tree_reply);
        GRAVELIN_RESOLVE(xcb_query_tree_children);
        GRAVELIN_RESOLVE(xcb_query_tree_children_length);
        GRAVELIN_RESOLVE(xcb_get_property);
        GRAVELIN_RESOLVE(xcb_get_property_reply);
        GRAVELIN_RESOLVE(xcb_get_property_value);
        GRAVELIN_RESOLVE(xcb_get_property_value_length);
        GRAVELIN_RESOLVE(xcb_get_window_attributes);
        GRAVELIN_RESOLVE(xcb_get_window_attributes_reply);
        GRAVELIN_RESOLVE(xcb_get_geometry);
        GRAVELIN_RESOLVE(xcb_get_geometry_reply);
        GRAVELIN_RESOLVE(xcb_get_keyboard_mapping);
        GRAVELIN_RESOLVE(xcb_get_keyboard_mapping_reply);
        GRAVELIN_RESOLVE(xcb_get_keyboard_mapping_keysyms);
        GRAVELIN_RESOLVE(xcb_send_event);
#undef GRAVELIN_RESOLVE
        return all;
    }
    ~XcbApi()
    {
        if (library)
            ::dlclose(library);
    }
};

// A client of the virtual display that finds the program's windows and sends
// them what a window manager and a user would.
class XClient {
public:
    // Empty on success.
    QString open(const QString &display)
    {
        if (!x_.load())
            return QStringLiteral("libxcb.so.1 could not be loaded");
        connection_ = x_.xcb_connect(display.toLatin1().constData(), nullptr);
        if (!connection_ || x_.xcb_connection_has_error(connection_))
            return QStringLiteral("cannot connect to display ") + display;
        const xcb_setup_t *setup = x_.xcb_get_setup(connection_);
        root_ = x_.xcb_setup_roots_iterator(setup).data->root;
        min_keycode_ = setup->min_keycode;
        max_keycode_ = setup->max_keycode;
        wm_protocols_ = atom("WM_PROTOCOLS");
        wm_delete_window_ = atom("WM_DELETE_WINDOW");
        net_wm_name_ = atom("_NET_WM_NAME");
        return {};
    }
    ~XClient()
    {
        if (connection_)
            x_.xcb_disconnect(connection_);
    }

    struct Window {
        xcb_window_t id = 0;
        QString name;
        bool override_redirect = false;
        QRect geometry;
    };

    // The viewable top-level windows, in stacking order (bottom first).
    QList<Window> viewable_windows()
    {
        QList<Window> windows;
        xcb_query_tree_reply_t *tree = x_.xcb_query_tree_reply(connection_, x_.xcb_query_tree(connection_, root_), nullptr);
        if (!tree)
            return windows;
        const xcb_window_t *children = x_.xcb_query_tree_children(tree);
        const int count = x_.xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            xcb_get_window_attributes_reply_t *attributes = x_.xcb_get_window_attributes_reply(
                connection_, x_.xcb_get_window_attributes(connection_, children[i]), nullptr);
            if (!attributes)
                continue;
            const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            Window window{children[i], {}, bool(attributes->override_redirect), {}};
            std::free(attributes);
            if (!viewable)
                continue;
            window.name = text_property(children[i], net_wm_name_);
            if (window.name.isEmpty())
                window.name = text_property(children[i], XCB_ATOM_WM_NAME);
            if (xcb_get_geometry_reply_t *geometry =
                    x_.xcb_get_geometry_reply(connection_, x_.xcb_get_geometry(connection_, children[i]), nullptr)) {
                window.geometry = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
                std::free(geometry);
            }
            windows.append(window);
        }
        std::free(tree);
        return windows;
    }

    // The viewable window titled `name`; 0 when none appeared within timeout_ms.
    Window wait_for_window(const QString &name, int timeout_ms)
    {
        Window found;
        (void)QTest::qWaitFor(
            [&] {
                for (const Window &window : viewable_windows()) {
                    if (window.name == name)
                        found = window;
                }
                return found.id != 0;
            },
            timeout_ms);
        return found;
    }

    // A viewable override-redirect window (a popup) other than those in `known`.
    Window wait_for_popup(const QList<xcb_window_t> &known, int timeout_ms)
    {
        Window found;
        (void)QTest::qWaitFor(
            [&] {
                for (const Window &window : viewable_windows()) {
                    if (window.override_redirect && !known.contains(window.id))
                        found = window;
                }
                return found.id != 0;
            },
            timeout_ms);
        return found;
    }

    // What a window manager sends when the user presses the close button.
    bool send_delete_window(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = wm_protocols_;
        event.data.data32[0] = wm_delete_window_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        return send(window, &event);
    }

    // A left click at (x, y) inside window.
    bool click(const Window &window, int x, int y)
    {
        for (const bool press : {true, false}) {
            xcb_button_press_event_t event{};
            event.response_type = press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
            event.detail = 1;
            event.time = XCB_CURRENT_TIME;
            event.root = root_;
            event.event = window.id;
            event.root_x = int16_t(window.geometry.x() + x);
            event.root_y = int16_t(window.geometry.y() + y);
            event.event_x = int16_t(x);
            event.event_y = int16_t(y);
            event.state = press ? 0 : XCB_BUTTON_MASK_1;
            event.same_screen = 1;
            if (!send(window.id, &event))
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    // Presses and releases the key that carries keysym, without modifiers.
    bool key(const Window &window, uint32_t keysym)
    {
        const xcb_keycode_t code = keycode(keysym);
        if (code == 0)
            return false;
        for (const bool press : {true, false}) {
            xcb_key_press_event_t event{};
            event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
            event.detail = code;
            event.time = XCB_CURRENT_TIME;
            event.root = root_;
            event.event = window.id;
            event.root_x = int16_t(window.geometry.x() + 5);
            event.root_y = int16_t(window.geometry.y() + 5);
            event.event_x = 5;
            event.event_y = 5;
            event.same_screen = 1;
            if (!send(window.id, &event))
                return false;
            QTest::qWait(50);
        }
        return true;
    }

private:
    template <typename Event>
    bool send(xcb_window_t window, const Event *event)
    {
        static_assert(sizeof(Event) == 32, "X events are 32 bytes");
        // No event mask: the event goes to the client that made the window.
        x_.xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(event));
        return x_.xcb_flush(connection_) > 0;
    }

    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = x_.xcb_intern_atom_reply(
            connection_, x_.xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    QString text_property(xcb_window_t window, xcb_atom_t property)
    {
        xcb_get_property_reply_t *reply = x_.xcb_get_property_reply(
            connection_, x_.xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        if (!reply)
            return {};
        const QString text = QString::fromUtf8(static_cast<const char *>(x_.xcb_get_property_value(reply)),
                                                x_.xcb_get_property_value_length(reply));
        std::free(reply);
        return text;
    }

    xcb_keycode_t keycode(uint32_t keysym)
    {
        const int count = max_keycode_ - min_keycode_ + 1;
        xcb_get_keyboard_mapping_reply_t *reply = x_.xcb_get_keyboard_mapping_reply(
            connection_, x_.xcb_get_keyboard_mapping(connection_, min_keycode_, uint8_t(count)), nullptr);
        if (!reply)
            return 0;
        const xcb_keysym_t *keysyms = x_.xcb_get_keyboard_mapping_keysyms(reply);
        const int per_code = reply->keysyms_per_keycode;
        xcb_keycode_t found = 0;
        for (int code = 0; code < count && found == 0; ++code) {
            if (keysyms[code * per_code] == keysym)
                found = xcb_keycode_t(min_keycode_ + code);
        }
        std::free(reply);
        return found;
    }

    XcbApi x_;
    xcb_connection_t *connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_keycode_t min_keycode_ = 0, max_keycode_ = 0;
    xcb_atom_t wm_protocols_ = XCB_ATOM_NONE, wm_delete_window_ = XCB_ATOM_NONE, net_wm_name_ = XCB_ATOM_NONE;
};

constexpr uint32_t KEYSYM_UP = 0xff52;
constexpr uint32_t KEYSYM_RETURN = 0xff0d;

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

    std::unique_ptr<VirtualDisplay> display_;

private slots:
    void initTestCase()
    {
        const QString binary = qEnvironmentVariable("GRAVELIN_BINARY");
        QVERIFY2(QFileInfo(binary).isExecutable(), qPrintable(QStringLiteral("GRAVELIN_BINARY: ") + binary));
    }
    void cleanupTestCase() { display_.reset(); }

    // Starts the shared virtual display once; skips (fails under CI) when it
    // cannot. False when the test must end.
    bool start_display()
    {
        if (display_)
            return true;
        display_ = std::make_unique<VirtualDisplay>();
        const QString error = display_->start();
        if (error.isEmpty())
            return true;
        display_.reset();
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        else
            QTest::qSkip(qPrintable(error), __FILE__, __LINE__);
        return false;
    }

    void first_start_creates_folder_and_settings()
    {
        ProgramRun run(QStringLiteral("offscreen"));
        QVERIFY(!QFileInfo::exists(QFileInfo(run.folder()).path()));
        QVERIFY(run.start());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(run.settings_path()).size() == 159, 15000);
        QVERIFY(QFileInfo(run.folder()).isDir());
        // The start-up save comes before the selectors are seeded: empty
        // histories, the dark theme.
        const std::optional<Preferences> stored = read_settings_stream(run.settings_bytes());
        QVERIFY(stored);
        QCOMPARE(stored->last_palette_index, qint64(1));
        QVERIFY(stored->join.isEmpty());
        QVERIFY(stored->port.isEmpty());
        QVERIFY2(run.wait_for_running(), run.error_output().constData());
        QVERIFY(run.running());
    }

    void interrupt_ends_at_once()
    {
        ProgramRun run(QStringLiteral("offscreen"));
        QVERIFY(run.start());
        QVERIFY2(run.wait_for_running(), run.error_output().constData());
        const QByteArray before = run.settings_bytes();
        QCOMPARE(before.size(), 159);
        QCOMPARE(::kill(pid_t(run.pid()), SIGINT), 0);
        qint64 elapsed = 0;
        QVERIFY2(run.wait_for_end(1000, &elapsed), "the program outlived SIGINT by a second");
        qInfo("SIGINT to process end: %lld ms", elapsed);
        // Ended by the signal itself, not by a shutdown of its own.
        QCOMPARE(run.exit_status(), QProcess::CrashExit);
        QCOMPARE(run.settings_bytes(), before);
        QVERIFY(read_settings_stream(run.settings_bytes()));
    }

    // Over SSH without a display: --help and --version answer, and a start
    // without a display says what to do instead of Qt's abort. None of these
    // touches the application-data folder.
    void command_line_without_display_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; null: not set
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("on_stdout");
        QTest::addColumn<QStringList>("on_stderr");

        const QStringList version{"Gravelin v0.0.1\n", "Copyright (c) The Gravelin authors\n", "License: MIT\n"};
        const QStringList help{"Usage: ", " [options]", "-h, --help", "-v, --version", "multicast"};
        const QStringList no_display{"Gravelin needs a graphical session", "ssh -X", "gravelin-watch"};
        QTest::newRow("--version") << QStringList{"--version"} << QString() << 0 << version << QStringList{};
        QTest::newRow("-v") << QStringList{"-v"} << QString() << 0 << version << QStringList{};
        QTest::newRow("--help") << QStringList{"--help"} << QString() << 0 << help << QStringList{};
        QTest::newRow("-h beside Qt's own options")
            << QStringList{"-stylesheet", "x.qss", "-h"} << QString() << 0 << help << QStringList{};
        QTest::newRow("--version, X named") << QStringList{"--version"} << "xcb" << 0 << version << QStringList{};
        QTest::newRow("no display") << QStringList{} << QString() << 1 << QStringList{} << no_display;
        QTest::newRow("X named, no display") << QStringList{} << "xcb" << 1 << QStringList{} << no_display;
        QTest::newRow("Wayland then X, neither there")
            << QStringList{} << "wayland;xcb" << 1 << QStringList{} << no_display;
        QTest::newRow("-platform xcb over offscreen")
            << QStringList{"-platform", "xcb"} << "offscreen" << 1 << QStringList{} << no_display;
    }
    void command_line_without_display()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, platform);
        QFETCH(int, status);
        QFETCH(QStringList, on_stdout);
        QFETCH(QStringList, on_stderr);

        ProgramRun run(platform.isNull() ? QStringLiteral("unset") : platform);
        run.unset_environment({"DISPLAY", "WAYLAND_DISPLAY"});
        if (platform.isNull())
            run.unset_environment({"QT_QPA_PLATFORM"});
        QVERIFY(run.start(arguments));
        qint64 elapsed = 0;
        QVERIFY2(run.wait_for_end(10000, &elapsed), "the program did not end by itself");
        const QByteArray out = run.standard_output();
        const QByteArray err = run.all_error_output();
        QCOMPARE(run.exit_status(), QProcess::NormalExit);
        QCOMPARE(run.exit_code(), status);
        for (const QString &text : on_stdout)
            QVERIFY2(out.contains(text.toUtf8()), out.constData());
        for (const QString &text : on_stderr)
            QVERIFY2(err.contains(text.toUtf8()), err.constData());
        // One plain sentence, not Qt's plugin report.
        QVERIFY2(!err.contains("Reinstalling") && !err.contains("qt.qpa"), err.constData());
        if (status != 0)
            QCOMPARE(err.count('\n'), 1);
        QVERIFY(!QFileInfo::exists(run.app_data()));
    }

    void close_ends_with_status_0_data()
    {
        QTest::addColumn<bool>("use_menu");
        QTest::newRow("close button") << false;
        QTest::newRow("File > Exit") << true;
    }
    void close_ends_with_status_0()
    {
        QFETCH(bool, use_menu);
        if (!start_display())
            return;
        XClient x;
        const QString error = x.open(display_->display());
        QVERIFY2(error.isEmpty(), qPrintable(error));

        ProgramRun run(QStringLiteral("xcb"), display_->display());
        QVERIFY(run.start());
        const XClient::Window window = x.wait_for_window(TITLE, 15000);
        QVERIFY2(window.id != 0, run.error_output().constData());
        QVERIFY2(run.wait_for_running(), run.error_output().constData());
        QVERIFY(window.geometry.width() >= 1017 && window.geometry.height() >= 800);
        const QByteArray settings = run.settings_bytes();
        QCOMPARE(settings.size(), 159);
        // Let the first paint and any late layout settle.
        QTest::qWait(300);

        QElapsedTimer timer;
        if (use_menu) {
            QList<xcb_window_t> known;
            for (const XClient::Window &w : x.viewable_windows())
                known.append(w.id);
            // "File" is the menu bar's first entry, at the window's top left.
            QVERIFY(x.click(window, 18, 10));
            const XClient::Window menu = x.wait_for_popup(known, 5000);
            QVERIFY2(menu.id != 0, "the File menu did not open");
            QVERIFY(menu.geometry.height() > 0);
            // Opening the menu alone ends nothing.
            QTest::qWait(200);
            QVERIFY(run.running());
            // Up from no current entry goes to the last one, Exit.
            QVERIFY(x.key(menu, KEYSYM_UP));
            timer.start();
            QVERIFY(x.key(menu, KEYSYM_RETURN));
        } else {
            timer.start();
            QVERIFY(x.send_delete_window(window.id));
        }
        qint64 elapsed = 0;
        QVERIFY2(run.wait_for_end(6000, &elapsed), "the program did not end after its window closed");
        qInfo("%s to process end: %lld ms", use_menu ? "File > Exit" : "close button", qint64(timer.elapsed()));
        QCOMPARE(run.exit_status(), QProcess::NormalExit);
        QCOMPARE(run.exit_code(), 0);
        QVERIFY(elapsed <= 5000);
        // Closing saves nothing: the file holds what the last change left.
        QCOMPARE(run.settings_bytes(), settings);
    }

    // A worker blocked in a read that never returns does not keep the process
    // alive after its window closed: the program waits a few seconds, names
    // what did not finish in the log, and ends.
    void a_stuck_worker_does_not_keep_the_process()
    {
        if (::geteuid() != 0) {
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                QFAIL("a mount namespace needs root");
            QSKIP("a mount namespace needs root");
        }
        if (!start_display())
            return;
        XClient x;
        const QString error = x.open(display_->display());
        QVERIFY2(error.isEmpty(), qPrintable(error));

        ProgramRun run(QStringLiteral("xcb"), display_->display());
        QVERIFY(run.start_with_stuck_lease_file());
        const XClient::Window window = x.wait_for_window(TITLE, 15000);
        QVERIFY2(window.id != 0, run.all_error_output().constData());
        // The interface monitor is inside its first query, so no adapter list
        // ever arrives.
        QTest::qWait(1000);
        QVERIFY2(run.running(), run.all_error_output().constData());
        QVERIFY(!run.error_output().contains(RUNNING_LINE));

        QVERIFY(x.send_delete_window(window.id));
        qint64 elapsed = 0;
        QVERIFY2(run.wait_for_end(20000, &elapsed), "a stuck worker kept the process alive");
        qInfo("close to process end with a stuck worker: %lld ms", elapsed);
        QCOMPARE(run.exit_status(), QProcess::NormalExit);
        QCOMPARE(run.exit_code(), 0);
        const QByteArray log = run.all_error_output();
        QVERIFY2(log.contains("ERROR:Gravelin:") && log.contains("still running"), log.constData());
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
