// The window's use of the settings: first start, seeding and Clear History.
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "settings/settings_stream.h"
#include "window_support.h"

#include <QDir>
#include <QFile>
#include <QtTest/QtTest>

namespace {

// A file that can't be opened gives an empty array, the same as an empty file, so a missing
// settings file shows up as a failed comparison in the calling test.
QByteArray file_bytes(const TempAppData &app_data)
{
    QFile file(app_data.settings_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Call this before the window is built, since the tests rely on the window reading its settings
// while it is constructed. A failed QVERIFY is recorded but returns only from this helper, not
// from the test that called it.
void store(const TempAppData &app_data, const Preferences &preferences)
{
    QDir().mkpath(app_data.root() + QStringLiteral("/Gravelin"));
    // The local QFile closes when the function returns, which flushes the bytes to disk before the
    // caller builds a window.
    QFile file(app_data.settings_path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(write_settings_stream(preferences));
}

QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts.append(combo->itemText(i));
    return texts;
}

} // namespace

// TempAppData comes first in these tests, so the window built after it finds its settings there.
// QtTest runs a slot ending in _data first and then calls the matching slot once per row, with a
// new window for that row.
class TestWindowSettings : public QObject {
    Q_OBJECT
private slots:
    void first_start_writes_the_default_file()
    {
        TempAppData app_data;
        LogCapture log;
        GravelinWindow window;
        const QByteArray bytes = file_bytes(app_data);
        // The size is pinned as a literal because the next comparison uses the same writer as the
        // application and would not notice a change in the format.
        QCOMPARE(bytes.size(), 159);
        QCOMPARE(bytes, write_settings_stream(Preferences{}));
        QCOMPARE(window.join_cmb->currentText(), QStringLiteral("239.254.12.16"));
        QCOMPARE(window.port_cmb->currentText(), QStringLiteral("50019"));
        // Seeding ran before the selector's handlers were connected.
        QVERIFY(!log.lines().contains(QStringLiteral("CRITICAL:Gravelin:IN join txt changed")));
        QCOMPARE(window.join_cmb->styleSheet(), QString());
    }

    void seeding_merges_the_lists_data()
    {
        QTest::addColumn<QStringList>("join");
        QTest::addColumn<QStringList>("leave");
        QTest::addColumn<QList<qint64>>("ports");
        QTest::addColumn<QStringList>("join_entries");
        QTest::addColumn<QStringList>("port_entries");
        QTest::newRow("join then leave, no repeats")
            << QStringList{"239.1.1.1", "239.2.2.2"} << QStringList{"239.2.2.2", "239.3.3.3"} << QList<qint64>{5000}
            << QStringList{"239.1.1.1", "239.2.2.2", "239.3.3.3"} << QStringList{"5000"};
        QTest::newRow("empty port only") << QStringList{"239.1.1.1"} << QStringList{} << QList<qint64>{}
                                         << QStringList{"239.1.1.1"} << QStringList{"50019"};
        // With no join entry the default group goes in front of the leave entries. Ports are not
        // range checked on the way in: -1 and 70000 are shown as they were stored.
        QTest::newRow("empty join gets the default first")
            << QStringList{} << QStringList{"239.5.5.5"} << QList<qint64>{-1, 70000}
            << QStringList{"239.254.12.16", "239.5.5.5"} << QStringList{"-1", "70000"};
    }
    void seeding_merges_the_lists()
    {
        QFETCH(QStringList, join);
        QFETCH(QStringList, leave);
        QFETCH(QList<qint64>, ports);
        QFETCH(QStringList, join_entries);
        QFETCH(QStringList, port_entries);
        TempAppData app_data;
        Preferences stored;
        stored.join = join;
        stored.leave = leave;
        stored.port = ports;
        store(app_data, stored);
        GravelinWindow window;
        QCOMPARE(combo_texts(window.join_cmb), join_entries);
        QCOMPARE(combo_texts(window.port_cmb), port_entries);
        QCOMPARE(window.join_cmb->currentIndex(), 0);
        // The merge only fills the selector; the stored leave list keeps its own content.
        QCOMPARE(window.preferences().leave, leave);
    }

    void clear_history_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
        // Closing the box without choosing a button must count as No. The buttons travel through
        // the table as int and are cast back when the answerer is built.
        QTest::newRow("escape") << int(QMessageBox::NoButton) << false;
    }
    void clear_history()
    {
        QFETCH(int, answer);
        QFETCH(bool, cleared);
        TempAppData app_data;
        Preferences stored;
        stored.join = {"239.1.1.1", "239.254.12.16"};
        stored.leave = {"239.3.3.3"};
        stored.port = {5000, 6000};
        // 7 lies beyond the three merged entries. Clearing must carry the index over unchanged, as
        // the expected record shows.
        stored.last_join_index = 7;
        store(app_data, stored);
        GravelinWindow window;
        // The default group counts as joined: it is coloured again after the reseed.
        GroupResult joined;
        joined.join = QStringLiteral("239.254.12.16");
        window.socket_controls().on_group_result(joined);
        const QByteArray before = file_bytes(app_data);
        // Created after the set-up, so the text changes counted below are those of the clearing
        // and reseeding.
        LogCapture log;
        // The answerer must exist before the trigger, because the modal question blocks until it
        // is answered.
        ModalAnswerer answerer{QMessageBox::StandardButton(answer)};
        window.actionClearHistory->trigger();
        QCOMPARE(answerer.seen().size(), 1);
        const SeenBox box = answerer.seen()[0];
        QCOMPARE(box.title, QStringLiteral("Clear History"));
        QCOMPARE(box.text, QStringLiteral("Clear saved Join/Leave address and Port history? This cannot be undone."));
        QCOMPARE(box.icon, QMessageBox::Question);
        QCOMPARE(box.default_button, QMessageBox::No);
        if (!cleared) {
            QCOMPARE(file_bytes(app_data), before);
            QCOMPARE(combo_texts(window.join_cmb), (QStringList{"239.1.1.1", "239.254.12.16", "239.3.3.3"}));
            return;
        }
        QCOMPARE(combo_texts(window.join_cmb), QStringList{"239.254.12.16"});
        QCOMPARE(combo_texts(window.port_cmb), QStringList{"50019"});
        // Unlike the seeding at start-up, this reseed runs with the selector's handlers connected,
        // so its text changes are logged.
        QCOMPARE(log.count(QStringLiteral("CRITICAL:Gravelin:IN join txt changed")), 2);
        QCOMPARE(window.join_cmb->styleSheet(), QStringLiteral("background-color: #2e7d32; color: white;"));
        // The defaults are written out as real entries here, while the leave list stays empty.
        Preferences expected;
        expected.join = {"239.254.12.16"};
        expected.port = {50019};
        expected.last_join_index = 7;
        expected.last_palette_index = 1;
        QCOMPARE(file_bytes(app_data), write_settings_stream(expected));
    }

    void cleared_default_record_is_the_180_byte_file()
    {
        TempAppData app_data;
        GravelinWindow window;
        ModalAnswerer answerer(QMessageBox::Yes);
        window.on_clear_history();
        const QByteArray bytes = file_bytes(app_data);
        QCOMPARE(bytes.size(), 180);
        QVERIFY(bytes.contains(QByteArray("\x4D\x63\xC3\x61", 4)));
        // The literal is split after \x0D because a hex escape would otherwise swallow the digits
        // that follow. This run is 2 + 13 + 2 = 17 bytes; with the 4 above it accounts for the 21
        // bytes between this file and the 159-byte first-start file.
        QVERIFY(bytes.contains(QByteArray("\x8C\x0D" "239.254.12.16" "\x94\x61")));
    }

    void unwritable_settings_are_reported_once()
    {
        TempAppData app_data;
        // A file where the folder should be: nothing can be saved there.
        QFile blocker(app_data.root() + QStringLiteral("/Gravelin"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Capturing starts before the window exists, since the first failed save already happens
        // while the window is built.
        LogCapture log;
        GravelinWindow window;
        window.apply_theme(QStringLiteral("light"));
        window.apply_theme(QStringLiteral("dark"));
        int reports = 0;
        for (const QString &line : log.lines())
            reports += line.startsWith(QLatin1String("WARNING:Gravelin:Cannot save the settings")) ? 1 : 0;
        QCOMPARE(reports, 1);
        // The choice still takes effect in memory although no save succeeded.
        QCOMPARE(window.preferences().last_palette_index, qint64(1));
    }
};

QTEST_MAIN(TestWindowSettings)
#include "test_window_settings.moc"
