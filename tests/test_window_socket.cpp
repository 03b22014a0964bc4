// Start and Stop, Join and Leave results, and the adapter list in the window.
// The socket is real and lives on loopback.
#include "app/gravelin_window.h"
#include "app/group_result_box.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "platform/adapter_state.h"
#include "settings/settings_stream.h"
#include "window_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QtTest/QtTest>

namespace {

// Reads the port history back from the settings file rather than from the window, so a test sees
// what was saved. A file that can't be opened, as when nothing has been saved yet, gives an empty
// list, and the tests use that to tell "not saved" from "saved".
QList<qint64> stored_ports(const TempAppData &app_data)
{
    QFile file(app_data.settings_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Bytes that don't parse fall back to a default Preferences, so damage to the file shows up as
    // a failed comparison and not as a crash here.
    return read_settings_stream(file.readAll()).value_or(Preferences{}).port;
}

// Gives the entries in selector order with duplicates kept, so one comparison checks order, count
// and spelling together.
QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts.append(combo->itemText(i));
    return texts;
}

// Puts settings in place for a window that is still to be built. Call it before make_window, as
// long_entries_never_widen_past_the_screen does, so that the new window starts from this history.
void write_preferences(const TempAppData &app_data, const Preferences &stored)
{
    // QFile creates the file but not its directories, so without this step the open below would
    // fail in a fresh temporary directory and the history would silently stay unwritten.
    QDir().mkpath(QFileInfo(app_data.settings_path()).path());
    QFile file(app_data.settings_path());
    if (file.open(QIODevice::WriteOnly))
        file.write(write_settings_stream(stored));
}

// Builds an adapter by hand, with the same number for index and interface_index. The default of 1
// suits lists that replace the host's own. Tests that add an adapter beside the real ones pass a
// large number such as 999 or 4242, because 1 is normally the loopback's own index on Linux and
// the two could then be mistaken for each other.
InterfaceConfig adapter(const QString &name, const QStringList &addresses, quint32 index = 1)
{
    InterfaceConfig config;
    config.index = index;
    config.interface_index = index;
    config.description = name;
    config.ip_addresses = addresses;
    return config;
}

} // namespace

// Qt Test runs the private slots as tests and feeds a slot from the one with the same name plus
// _data, once per row. The tests build TempAppData before the window and so destroy it after the
// window, which keeps the settings location in place for the window's whole life. Where a box is
// expected, a ModalAnswerer has to exist before the click, since a modal box holds click() until
// something answers it.
class TestWindowSocket : public QObject {
    Q_OBJECT
private slots:
    // The rows start from a history of 50019 alone. The history keeps numbers while the selector
    // keeps the text as typed, so "05000" adds 5000 to one and "05000" to the other.
    void start_with_port_text_data()
    {
        // The column names and types must match the QFETCH calls in start_with_port_text, and the
        // values in a row follow the order of these lines.
        QTest::addColumn<QString>("port_text");
        QTest::addColumn<QList<qint64>>("history");   // the port history afterwards
        QTest::addColumn<QStringList>("entries");     // the port selector afterwards
        QTest::addColumn<int>("bind_port");            // 0: no socket opened
        QTest::addColumn<QString>("box_title");        // empty: no box
        using P = QList<qint64>;
        QTest::newRow("known") << "50019" << P{50019} << QStringList{"50019"} << 50019 << "";
        QTest::newRow("new with zero") << "05000" << P{50019, 5000} << QStringList{"50019", "05000"} << 5000 << "";
        QTest::newRow("blanks") << " 7000 " << P{50019, 7000} << QStringList{"50019", " 7000 "} << 7000 << "";
        QTest::newRow("plus sign") << "+7001" << P{50019, 7001} << QStringList{"50019", "+7001"} << 7001 << "";
        // Duplicates are judged by number: "050019" reads as 50019, which the history already has,
        // so neither list grows although the text is new.
        QTest::newRow("known written differently") << "050019" << P{50019} << QStringList{"50019"} << 50019 << "";
        QTest::newRow("letters") << "abc" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        // Ports are 16 bits wide, so the largest is 65535 and 70000 has to be refused, not cut
        // down to 4464 (70000 - 65536).
        QTest::newRow("too large") << "70000" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        QTest::newRow("negative") << "-1" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        QTest::newRow("empty") << "" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
    }
    // Types a port, presses Start and checks the history, the settings file, the controls, the
    // socket and the box together. A refused port must leave all of them as they were, apart from
    // the one box.
    void start_with_port_text()
    {
        QFETCH(QString, port_text);
        QFETCH(QList<qint64>, history);
        QFETCH(QStringList, entries);
        QFETCH(int, bind_port);
        QFETCH(QString, box_title);
        // A bind_port of 0 marks the rows where no socket opens, so this flag yields the expected
        // state of the buttons and the selectors alike.
        const bool started = bind_port != 0;
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        // Without a loopback adapter the index is negative and the rest of the test would have
        // nothing to bind to, so it ends here.
        QVERIFY(lo >= 0);
        window->interface_cmb->setCurrentIndex(lo);
        window->port_cmb->setEditText(port_text);
        // The capture starts after the window is built and the adapter chosen, so the first line
        // it holds comes from the click and value(0) can be compared exactly.
        LogCapture log;
        ModalAnswerer answerer;
        window->start_stop_btn->click();

        // value(0) gives an empty string when nothing was logged, so a missing line fails the
        // comparison and doesn't index past the end.
        QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:Gravelin:In on start stop"));
        QCOMPARE(window->preferences().port, history);
        QCOMPARE(combo_texts(window->port_cmb), entries);
        // The file holds the history whenever it changed; seeding alone never saves.
        QCOMPARE(stored_ports(app_data), history.size() > 1 ? history : QList<qint64>{});
        // The '&' that marks a keyboard shortcut in a button label is dropped, so the comparison
        // holds whether or not the label carries one.
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), started ? QStringLiteral("Stop") : QStringLiteral("Start"));
        QCOMPARE(window->join_btn->isEnabled(), started);
        QCOMPARE(window->leave_btn->isEnabled(), started);
        QCOMPARE(window->interface_cmb->isEnabled(), !started);
        QCOMPARE(window->port_cmb->isEnabled(), !started);
        QCOMPARE(window->socket_worker().is_open(), started);
        // The count is compared before seen()[0] is read. A failed QCOMPARE returns from the test,
        // so the index below can't run past an empty list.
        QCOMPARE(answerer.seen().size(), box_title.isEmpty() ? 0 : 1);
        if (!box_title.isEmpty()) {
            QCOMPARE(answerer.seen()[0].title, box_title);
            QCOMPARE(answerer.seen()[0].icon, QMessageBox::Critical);
        }
        if (started) {
            QCOMPARE(window->socket_worker().bound_port(), bind_port);
            QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:Starting on 127.0.0.1")));
            // Stop closes the socket and unlocks the selectors again.
            window->start_stop_btn->click();
            QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Start"));
            QVERIFY(!window->socket_worker().is_open());
            QVERIFY(!window->join_btn->isEnabled());
            // Stopping must not move the selection, or the next Start would open the socket on a
            // different adapter.
            QCOMPARE(window->interface_cmb->currentIndex(), lo);
        }
    }

    // Each row replaces the adapter list with one on which Start has to fail, and names the box
    // that tells the user why. An empty list and an adapter with no address are told apart from an
    // address that the system won't bind.
    void start_without_usable_adapter_data()
    {
        QTest::addColumn<QList<InterfaceConfig>>("adapters");
        QTest::addColumn<QString>("box_title");
        QTest::newRow("none listed") << QList<InterfaceConfig>{} << "No Interface";
        QTest::newRow("no address") << QList<InterfaceConfig>{adapter("bare", {})} << "No Address";
        // The IPv4 address in second place doesn't rescue this row. It expects the open to fail,
        // which also relies on this host not having 10.9.9.9.
        QTest::newRow("IPv6 first") << QList<InterfaceConfig>{adapter("v6", {"fe80::1", "10.9.9.9"})}
                                    << "Cannot Open Socket";
        QTest::newRow("address not on this host") << QList<InterfaceConfig>{adapter("gone", {"192.0.2.77"})}
                                                  << "Cannot Open Socket";
    }
    // A failed Start has to leave the window as it was before the click: label on Start, selectors
    // unlocked, Join and Leave disabled, no open socket.
    void start_without_usable_adapter()
    {
        QFETCH(QList<InterfaceConfig>, adapters);
        QFETCH(QString, box_title);
        TempAppData app_data;
        auto window = make_window();
        // Hands over the list directly in place of the host's real adapters, so the outcome
        // doesn't depend on the machine's network setup.
        window->on_interface_list(adapters);
        ModalAnswerer answerer;
        window->start_stop_btn->click();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, box_title);
        // Only the presence of an explanation is checked here, since the wording may depend on the
        // system's own error text.
        QVERIFY(!answerer.seen()[0].text.isEmpty());
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Start"));
        QVERIFY(!window->join_btn->isEnabled());
        QVERIFY(!window->leave_btn->isEnabled());
        QVERIFY(window->interface_cmb->isEnabled());
        QVERIFY(!window->socket_worker().is_open());
    }

    // Builds results by hand, as the worker would report them, so outcomes can be tested without
    // making the system produce them. A result carries either a success (join or leave) or an
    // error with its group, optionally with ready-made words (friendly) and a typed reason
    // (refusal).
    void group_results_data()
    {
        QTest::addColumn<GroupResult>("result");
        QTest::addColumn<QString>("box_title");  // empty: no box
        QTest::addColumn<QString>("box_text");
        QTest::addColumn<bool>("joined_after");  // whether 239.1.1.1 counts as joined afterwards
        // Counts refresh signals to the joins monitor. Only the two successes expect one, since a
        // refused command changes no membership that would need reading again.
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<QString>("log_line");
        const QString g = QStringLiteral("239.1.1.1");
        GroupResult join;
        join.join = g;
        GroupResult leave;
        leave.leave = g;
        // "Already joined" arrives as an error, yet the group is held, so its row expects it to
        // count as joined afterwards and the indicator to stay on.
        GroupResult already;
        already.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        already.group = g;
        already.friendly = GroupResult::Friendly{QStringLiteral("Already Joined"),
                                                 QStringLiteral("You're already joined to 239.1.1.1 on this interface.")};
        already.refusal = GroupResult::Refusal::already_joined;
        // The setup has joined the group, but this refusal says the system doesn't hold it. The
        // window has to believe the refusal and drop the group, although the Leave itself failed.
        GroupResult not_joined;
        not_joined.error = GroupResult::Error{10049, QStringLiteral("Cannot assign requested address")};
        not_joined.group = g;
        not_joined.friendly = GroupResult::Friendly{
            QStringLiteral("Not Joined"), QStringLiteral("You're not currently joined to 239.1.1.1 on this interface.")};
        not_joined.refusal = GroupResult::Refusal::not_joined;
        // The joined set follows the typed outcome, never the box's words.
        GroupResult reworded = not_joined;
        // Only the title changes and the refusal is still not_joined, so the group must be dropped
        // just as in the plain "not joined" row.
        reworded.friendly->title = QStringLiteral("No Membership to Leave");
        GroupResult words_only = not_joined;
        // The reverse case: the box still says "Not Joined" but the refusal is other, so the group
        // must stay joined. A window that compared titles would fail this row.
        words_only.refusal = GroupResult::Refusal::other;
        // Without friendly words or a refusal, the box text comes from group_result_box and the
        // joined set is left alone.
        GroupResult other;
        other.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        other.group = g;
        // An error without a code, for text that never was an address. The apostrophe in the group
        // checks that the box puts the text in its quotes unchanged.
        GroupResult no_code;
        no_code.error = GroupResult::Error{};
        no_code.group = QStringLiteral("it's");

        // Before each row the group is joined once (a success), so "joined after" shows the change.
        QTest::newRow("join") << join << "" << "" << true << 1 << "In group result {'join': '239.1.1.1'}";
        QTest::newRow("leave") << leave << "" << "" << false << 1 << "In group result {'leave': '239.1.1.1'}";
        QTest::newRow("already joined") << already << "Already Joined"
                                        << "You're already joined to 239.1.1.1 on this interface." << true << 0 << "";
        QTest::newRow("not joined") << not_joined << "Not Joined"
                                    << "You're not currently joined to 239.1.1.1 on this interface." << false << 0
                                    << "";
        QTest::newRow("not joined, box reworded") << reworded << "No Membership to Leave"
                                                  << "You're not currently joined to 239.1.1.1 on this interface."
                                                  << false << 0 << "";
        QTest::newRow("a box's title alone") << words_only << "Not Joined"
                                             << "You're not currently joined to 239.1.1.1 on this interface."
                                             << true << 0 << "";
        // The host's words: on Linux the errno's name, as its users know it.
        QTest::newRow("other code") << other << group_result_box(other).title << group_result_box(other).message
                                    << true << 0 << "";
        QTest::newRow("no code") << no_code << "Invalid Group Address"
                                 << "\"it's\" is not an IPv4 address. Type a multicast group such as 239.254.12.16 "
                                    "and try again."
                                 << true << 0 << "";
    }
    // Feeds two results straight into on_group_result without starting a socket: first a success
    // that puts the group in the joined set, then the row's own result. The checks afterwards show
    // what the second one changed.
    void group_results()
    {
        QFETCH(GroupResult, result);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);
        QFETCH(bool, joined_after);
        QFETCH(int, refreshes);
        QFETCH(QString, log_line);
        TempAppData app_data;
        auto window = make_window();
        GroupResult first;
        first.join = QStringLiteral("239.1.1.1");
        window->socket_controls().on_group_result(first);
        window->join_cmb->setEditText(QStringLiteral("239.1.1.1"));
        // Confirms the starting point. If the indicator weren't on here, the rows that expect it
        // to go out would pass without proving anything.
        QCOMPARE(window->join_cmb->styleSheet(), QStringLiteral("background-color: #2e7d32; color: white;"));

        // Created after the first success, so the refresh which that one causes isn't counted and
        // the row's number stands for the second result alone.
        QSignalSpy refresh(window->joins_monitor().signals_carrier(), &JoinsSignals::refresh);
        LogCapture log;
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->socket_controls().on_group_result(result);
        QVERIFY(log.lines().value(0).startsWith(QLatin1String("CRITICAL:Gravelin:In group result {")));
        if (!log_line.isEmpty())
            QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:Gravelin:") + log_line);
        QCOMPARE(answerer.seen().size(), box_title.isEmpty() ? 0 : 1);
        if (!box_title.isEmpty()) {
            const SeenBox box = answerer.seen()[0];
            QCOMPARE(box.title, box_title);
            QCOMPARE(box.text, box_text);
            QCOMPARE(box.icon, QMessageBox::Critical);
            // The box offers Ignore and nothing else, and Ignore is also the default. The answerer
            // above has to be given a button that the box really has.
            QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ignore});
            QCOMPARE(box.default_button, QMessageBox::Ignore);
        }
        // The joined set and the indicator are checked apart, since the set could be right while
        // the field's colour had not been brought up to date.
        QCOMPARE(window->socket_controls().is_joined(QStringLiteral("239.1.1.1")), joined_after);
        QCOMPARE(refresh.count(), refreshes);
        QCOMPARE(window->join_cmb->styleSheet(),
                 joined_after ? QStringLiteral("background-color: #2e7d32; color: white;") : QString());
    }

    // Checks the indicator for spellings of one address. Comparing texts would miss a group that
    // is joined under another spelling, and the user would take it for not joined.
    void indicator_compares_addresses()
    {
        // The joined set holds addresses, as the classic parser reads the texts.
        TempAppData app_data;
        auto window = make_window();
        GroupResult joined;
        joined.join = QStringLiteral("239.1.1.1");
        window->socket_controls().on_group_result(joined);
        const QString green = QStringLiteral("background-color: #2e7d32; color: white;");
        // These spellings all name 239.1.1.1. A leading zero makes 001 octal, which is still 1. In
        // a three-part address the last number fills two bytes, and 257 = 1 * 256 + 1 gives 1.1.
        // In the hexadecimal form, EF is 239 and each 01 is 1.
        for (const QString &text : {QStringLiteral("239.001.1.1"), QStringLiteral("239.1.257"), QStringLiteral("0xEF010101")}) {
            window->join_cmb->setEditText(text);
            QCOMPARE(window->join_cmb->styleSheet(), green);
        }
        // A leading blank and a trailing dot make the text no address at all, and the last one is
        // an address that isn't joined. The indicator has to go out for all three, after having
        // been on for the loop above.
        for (const QString &text : {QStringLiteral(" 239.1.1.1"), QStringLiteral("239.1.1."), QStringLiteral("239.1.1.2")}) {
            window->join_cmb->setEditText(text);
            QCOMPARE(window->join_cmb->styleSheet(), QString());
        }
    }

    void leave_written_differently_ends_the_membership()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        window->join_cmb->setEditText(QStringLiteral("239.1.2.3"));
        window->join_btn->click();
        QVERIFY(window->socket_controls().is_joined(QStringLiteral("239.1.2.3")));
        window->join_cmb->setEditText(QStringLiteral("239.1.2.003"));
        window->leave_btn->click();
        QVERIFY(!window->socket_controls().is_joined(QStringLiteral("239.1.2.3")));
        // The first spelling is typed again because the indicator follows the text in the field,
        // and it must be off for that one too.
        window->join_cmb->setEditText(QStringLiteral("239.1.2.3"));
        QCOMPARE(window->join_cmb->styleSheet(), QString());
        window->start_stop_btn->click();
    }

    void not_multicast_is_refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("unicast") << "10.1.2.3";
        QTest::newRow("any") << "0.0.0.0";
        QTest::newRow("broadcast") << "255.255.255.255";
        QTest::newRow("just below") << "223.255.255.255";
        QTest::newRow("just above") << "240.0.0.0";
    }
    // Presses both Join and Leave for an address outside the range. The window has to refuse on
    // its own, before a command goes to the worker, and the refused text must not light the
    // indicator.
    void not_multicast_is_refused()
    {
        QFETCH(QString, text);
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        // The spies watch the command signals to the worker, so a count of 0 shows that the
        // refusal came earlier and not from the system.
        QSignalSpy joins(window->socket_worker().signals_carrier(), &MulticastGroupSignals::join);
        QSignalSpy leaves(window->socket_worker().signals_carrier(), &MulticastGroupSignals::leave);
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_cmb->setEditText(text);
        window->join_btn->click();
        window->leave_btn->click();
        QCOMPARE(joins.count() + leaves.count(), 0);  // no system call made
        // One box for Join and one for Leave: both buttons check the range, and neither stays
        // silent.
        QCOMPARE(answerer.seen().size(), 2);
        for (const SeenBox &box : answerer.seen()) {
            QCOMPARE(box.title, QStringLiteral("Not a Multicast Group"));
            QVERIFY(box.text.startsWith(text + QStringLiteral(" is not a multicast group address.")));
            QVERIFY(box.text.contains(QStringLiteral("224.0.0.0/4")));
            QCOMPARE(box.icon, QMessageBox::Critical);
        }
        QVERIFY(!window->socket_controls().is_joined(text));
        QCOMPARE(window->join_cmb->styleSheet(), QString());
        // The edges of the range are groups and reach the system.
        window->join_cmb->setEditText(QStringLiteral("224.0.0.0"));
        // Whether the system accepts these two isn't checked, only that a command went out for
        // both. The answerer from above is still in place to take a box that may come up.
        window->join_btn->click();
        window->join_cmb->setEditText(QStringLiteral("239.255.255.255"));
        window->join_btn->click();
        QCOMPARE(joins.count(), 2);
        window->start_stop_btn->click();
    }

    // Presses Join and Leave with an empty text and with blanks only. Neither may end up in the
    // history, where it would come back as an entry with nothing to read.
    void empty_group_text_is_not_history()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        ModalAnswerer answerer(QMessageBox::Ignore);
        for (const QString &text : {QString(), QStringLiteral("   ")}) {
            window->join_cmb->setEditText(text);
            window->join_btn->click();
            window->leave_btn->click();
        }
        QCOMPARE(window->preferences().join, QStringList{QStringLiteral("239.254.12.16")});
        QCOMPARE(window->join_cmb->findText(QString()), -1);
        window->start_stop_btn->click();
    }

    // Binding to port 0 lets the system pick a free port. The user has to learn which one, because
    // senders need the real number and the selector still shows 0.
    void port_zero_shows_the_chosen_port()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->port_cmb->setEditText(QStringLiteral("0"));
        LogCapture log;
        window->start_stop_btn->click();
        // Read from the open socket, since the number differs from run to run and the expected
        // message can only be built after Start.
        const int chosen = window->socket_worker().bound_port();
        QVERIFY(chosen > 0);
        const QString expected =
            QStringLiteral("Listening on 127.0.0.1 port %1 (chosen by the system for port 0)").arg(chosen);
        QCOMPARE(window->statusBar()->currentMessage(), expected);
        QVERIFY(log.lines().contains(QStringLiteral("INFO:Gravelin:") + expected));
        window->start_stop_btn->click();
        // Stop takes the message away, as it would otherwise name a port that nobody listens on
        // any more.
        QCOMPARE(window->statusBar()->currentMessage(), QString());
    }

    // Checks re-entrance: on_interface_list stops the socket while the Join click is still waiting
    // inside its box. When the box closes, the click goes on with a socket that is gone, and it
    // must not put the group back into the joined set or light the indicator.
    void stop_during_result_box_leaves_no_stale_group()
    {
        // The result box's event loop can run a whole Stop (a new adapter list);
        // the outcome then belongs to a closed socket.
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        window->interface_cmb->setCurrentIndex(lo);
        window->start_stop_btn->click();
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Stop"));
        window->join_cmb->setEditText(QStringLiteral("239.254.12.16"));
        window->join_btn->click();
        QVERIFY(window->socket_controls().is_joined(QStringLiteral("239.254.12.16")));

        // The loopback adapter loses the bound address while the box is open.
        QList<InterfaceConfig> adapters = window->interfaces();
        adapters[lo].ip_addresses.removeAll(QStringLiteral("127.0.0.1"));
        // A timer of 0 fires when an event loop next runs, which here is the one inside the box
        // that the second Join opens. The lambda takes the adapter list by reference, which works
        // because this function is still waiting in that click when it fires. With the window as
        // context, the timer is dropped if the window goes first.
        QTimer::singleShot(0, window.get(), [&] {
            // Runs inside the box's event loop, like a queued adapter list.
            window->on_interface_list(adapters);
        });
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_btn->click();  // second join: "Already Joined"
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, QStringLiteral("Already Joined"));
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), QStringLiteral("Start"));
        QVERIFY(!window->socket_worker().is_open());
        // The first join had put one group in the set, so 0 shows both that the Stop emptied it
        // and that the late result added nothing.
        QVERIFY((window->socket_controls().joined_count() == 0));
        QCOMPARE(window->join_cmb->styleSheet(), QString());
    }

    // A group enters the history once the system has dealt with it, even if the answer was "Not
    // Joined". Texts refused for their form stay out, which refused_groups_stay_out_of_history
    // checks.
    void join_and_leave_record_history()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        LogCapture log;
        ModalAnswerer answerer(QMessageBox::Ignore);
        // New text the system took: history, selector and file gain it.
        window->join_cmb->setEditText(QStringLiteral("239.9.9.9"));
        window->join_btn->click();
        QCOMPARE(window->preferences().join, (QStringList{"239.254.12.16", "239.9.9.9"}));
        QCOMPARE(combo_texts(window->join_cmb), (QStringList{"239.254.12.16", "239.9.9.9"}));
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In on_join btn")));
        // Listed by the selector but not in the history: recorded without a second entry.
        window->join_cmb->addItem(QStringLiteral("239.8.8.8"));
        window->join_cmb->setCurrentIndex(2);
        window->leave_btn->click();
        QVERIFY(log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In on_leave btn")));
        QCOMPARE(window->preferences().join, (QStringList{"239.254.12.16", "239.9.9.9", "239.8.8.8"}));
        QCOMPARE(window->join_cmb->count(), 3);
        QFile file(app_data.settings_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the file with the window's own history, so a change that was kept in memory but
        // not saved would fail here.
        QCOMPARE(read_settings_stream(file.readAll()).value_or(Preferences{}).join, window->preferences().join);
        // Leaving 239.8.8.8, never joined, was "Not Joined".
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, QStringLiteral("Not Joined"));
        window->start_stop_btn->click();
    }

    // Covers the ways a text can be wrong: a real address outside the multicast range, a word, an
    // octet above 255 and a source that is no address. The last row takes the Leave button, which
    // has to refuse in the same way.
    void refused_groups_stay_out_of_history_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("join");
        QTest::addColumn<QString>("box_title");
        QTest::newRow("unicast") << "10.1.2.3" << true << "Not a Multicast Group";
        QTest::newRow("a word") << "hello" << true << "Invalid Group Address";
        QTest::newRow("octet too large") << "239.1.1.300" << true << "Invalid Group Address";
        QTest::newRow("bad source") << "232.1.1.1 from 10.0.0.x" << true << "Invalid Source Address";
        QTest::newRow("leave unicast") << "10.1.2.3" << false << "Not a Multicast Group";
    }
    // A refused text must leave the history, the selector and the settings file alone, so that a
    // typing mistake isn't offered again later.
    void refused_groups_stay_out_of_history()
    {
        QFETCH(QString, text);
        QFETCH(bool, join);
        QFETCH(QString, box_title);
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_cmb->setEditText(text);
        (join ? window->join_btn : window->leave_btn)->click();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, box_title);
        QCOMPARE(window->preferences().join, QStringList{QStringLiteral("239.254.12.16")});
        QCOMPARE(combo_texts(window->join_cmb), QStringList{QStringLiteral("239.254.12.16")});
        // Nothing changed, so nothing was written.
        QVERIFY(!QFile::exists(app_data.settings_path()) ||
                read_settings_stream([&] {
                    // The settings file may exist for another reason, in which case at most one
                    // group is allowed in it. A file that can't be opened counts as empty bytes
                    // here.
                    QFile file(app_data.settings_path());
                    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                }())
                        .value_or(Preferences{})
                        .join.size() <= 1);
        window->start_stop_btn->click();
    }

    // The port 5013 is valid and new, so nothing but the refused bind can keep it out. A port is
    // recorded after the socket has opened and not when the text has been read.
    void refused_port_stays_out_of_history()
    {
        // An adapter address this host does not have: the bind is refused.
        TempAppData app_data;
        auto window = make_window();
        QList<InterfaceConfig> list = window->interfaces();
        list.prepend(adapter(QStringLiteral("phantom"), {"192.0.2.77"}, 4242));
        window->on_interface_list(list);
        // The phantom was put first in the list, but a new list keeps the selection on the adapter
        // chosen before, so it has to be selected by hand.
        window->interface_cmb->setCurrentIndex(0);
        window->port_cmb->setEditText(QStringLiteral("5013"));
        ModalAnswerer answerer(QMessageBox::Ok);
        window->start_stop_btn->click();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, QStringLiteral("Cannot Open Socket"));
        QVERIFY(!window->socket_controls().started());
        QCOMPARE(window->preferences().port, QList<qint64>{50019});
        QCOMPARE(combo_texts(window->port_cmb), QStringList{QStringLiteral("50019")});
        // An empty list means that no settings file was written, in line with stored_ports. Seeing
        // 50019 here would mean that the failed Start had saved the history.
        QCOMPARE(stored_ports(app_data), QList<qint64>{});
    }

    // Enter in the field has to act like the Join button, including its disabled state while
    // stopped. A plain editable combo box adds the typed text to its list on Enter, so the test
    // also checks that no extra entry appears.
    void enter_in_the_group_field_joins()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        ModalAnswerer answerer(QMessageBox::Ignore);
        // Attached before Start and used across it: the same carrier delivers the commands while
        // stopped and while started, so the count goes from 0 to 1 in one spy.
        QSignalSpy joins(window->socket_worker().signals_carrier(), &MulticastGroupSignals::join);
        // Stopped: Enter does nothing (Join is disabled).
        window->join_cmb->setEditText(QStringLiteral("239.7.7.7"));
        QTest::keyClick(window->join_cmb->lineEdit(), Qt::Key_Return);
        QCOMPARE(joins.count(), 0);
        QCOMPARE(window->join_cmb->findText(QStringLiteral("239.7.7.7")), -1);
        window->start_stop_btn->click();
        window->join_cmb->setEditText(QStringLiteral("239.7.7.7"));
        QTest::keyClick(window->join_cmb->lineEdit(), Qt::Key_Return);
        // Exactly one command: if both the field's Return handling and the button reacted, the
        // second join would be sent too and come back as "Already Joined".
        QCOMPARE(joins.count(), 1);
        QVERIFY(window->socket_controls().is_joined(QStringLiteral("239.7.7.7")));
        // Entered once, as the history holds it.
        QCOMPARE(combo_texts(window->join_cmb), (QStringList{"239.254.12.16", "239.7.7.7"}));
        QCOMPARE(window->preferences().join, (QStringList{"239.254.12.16", "239.7.7.7"}));
        // Prints the boxes before the count is compared, so a failing run shows what the system
        // complained about and not just a wrong number.
        for (const SeenBox &box : answerer.seen())
            qWarning() << box.title << box.text;
        QCOMPARE(answerer.seen().size(), 0);
        window->start_stop_btn->click();
    }

    // Clearing the history during a session resets the stored ports to 50019, but the locked
    // selector must go on showing 5000, the port the socket is really bound to.
    void clear_history_keeps_the_port_in_use()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->port_cmb->setEditText(QStringLiteral("5000"));
        window->start_stop_btn->click();
        QCOMPARE(window->socket_worker().bound_port(), 5000);
        {
            // The extra block limits the answerer to the confirmation question, which is answered
            // with Yes. Without that answer the history would not be cleared.
            ModalAnswerer answerer(QMessageBox::Yes);
            window->on_clear_history();
        }
        QCOMPARE(window->preferences().port, QList<qint64>{50019});
        QCOMPARE(window->port_cmb->currentText(), QStringLiteral("5000"));
        QVERIFY(!window->port_cmb->isEnabled());
        window->start_stop_btn->click();
        // Stopped, the cleared history's default is offered again next time.
        QCOMPARE(combo_texts(window->port_cmb), QStringList{QStringLiteral("50019")});
    }

    // Joins one group from more sources than the kernel takes and expects a single box for the
    // refused ones. One box per source would make the user close the same message again and again.
    void refused_sources_share_one_box()
    {
        // The kernel's own limit of sources per group on one socket
        // (net.ipv4.igmp_max_msf): two sources more than it allows are
        // refused, and one box names both.
        QFile limit_file(QStringLiteral("/proc/sys/net/ipv4/igmp_max_msf"));
        if (!limit_file.open(QIODevice::ReadOnly))
            QSKIP("no igmp_max_msf on this system");
        // toInt gives 0 for text that isn't a number, and the check below then skips the test
        // instead of building a list from a wrong limit.
        const int limit = limit_file.readAll().trimmed().toInt();
        if (limit < 1 || limit > 200)
            QSKIP("igmp_max_msf too large for a quick test");
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        QStringList sources;
        for (int i = 1; i <= limit + 2; ++i)
            sources << QStringLiteral("10.9.%1.%2").arg(i / 200).arg(i % 200 + 1);
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_cmb->setEditText(QStringLiteral("232.7.7.7 from ") + sources.join(QStringLiteral(", ")));
        window->join_btn->click();
        QCOMPARE(answerer.seen().size(), 1);
        const SeenBox box = answerer.seen()[0];
        QCOMPARE(box.title, QStringLiteral("Too Many Sources"));
        QVERIFY2(box.text.contains(QStringLiteral("the sources %1, %2 of the group 232.7.7.7")
                                       .arg(sources[limit], sources[limit + 1])),
                 qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("net.ipv4.igmp_max_msf = %1").arg(limit)), qPrintable(box.text));
        QVERIFY(box.text.contains(QStringLiteral("ENOBUFS")));
        QVERIFY(!box.text.contains(QStringLiteral("Windows Error")));
        // joined_count counts sources and not groups here. The accepted ones stay joined even
        // though the text as a whole met a refusal.
        QCOMPARE(window->socket_controls().joined_count(), limit);
        window->start_stop_btn->click();
    }

    // Checks the labels, the tooltips, the selection and the window size after a new list. The
    // label shows the IPv4 addresses alone when there are some, so fe80::1 is missing from the
    // Wi-Fi entry, while the adapter with only IPv6 shows what it has.
    void adapter_list_fills_the_selector()
    {
        TempAppData app_data;
        auto window = make_window();
        InterfaceConfig wifi = adapter("Wi-Fi with a rather long connection name for the selector",
                                       {"10.0.0.5", "fe80::1", "192.168.56.1"}, 2);
        const QList<InterfaceConfig> list = {adapter("Ethernet", {"192.168.1.20"}), wifi,
                                             adapter("v6 only", {"fe80::2"}, 3)};
        window->resize(400, 500);  // as small as its minimum allows
        // The size is read back because Qt raises a request below the window's minimum to that
        // minimum, so 400 by 500 may not be what the window got.
        const int chosen_width = window->width();
        const int chosen_height = window->height();
        LogCapture log;
        window->on_interface_list(list);
        QCOMPARE(combo_texts(window->interface_cmb),
                 (QStringList{"Ethernet -- ['192.168.1.20']",
                              "Wi-Fi with a rather long connection name for the selector -- ['10.0.0.5', '192.168.56.1']",
                              "v6 only -- ['fe80::2']"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(window->interface_cmb->itemData(i, Qt::ToolTipRole).toString(), window->interface_cmb->itemText(i));
        QCOMPARE(window->interface_cmb->currentIndex(), 0);
        // Refilling the selector first empties it, which is the change to -1, and then selects the
        // first entry. The whole log is compared, so a further index change while the entries are
        // added would fail the test.
        QCOMPARE(log.lines(), (QStringList{"CRITICAL:Gravelin:Interface changed to index -1",
                                           "CRITICAL:Gravelin:Interface changed to index 0"}));
        // A width the user chose stays: neither widened nor narrowed.
        QCOMPARE(window->width(), chosen_width);
        QCOMPARE(window->height(), chosen_height);
        // The other direction: a short label in a very wide window must not make the window
        // shrink.
        window->resize(3000, 500);
        window->on_interface_list({adapter("e", {"1.2.3.4"})});
        QCOMPARE(window->width(), 3000);
    }

    // A running socket depends only on its own adapter still having the bound address. Changes to
    // other adapters and a new order in the list must not stop it, while losing the address must,
    // with a message that says which of the three losses it was.
    void adapter_change_while_started_data()
    {
        // How the list changes for the started loopback adapter, whether the
        // socket stops, and the words the user then sees.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stops");
        QTest::addColumn<QString>("status");
        QTest::newRow("same list") << "same" << false << "Listening on 127.0.0.1 port 50019";
        QTest::newRow("another adapter changes") << "other" << false << "Listening on 127.0.0.1 port 50019";
        QTest::newRow("a new adapter listed first") << "new first" << false << "Listening on 127.0.0.1 port 50019";
        // lo keeps ::1 only: no IPv4 address at all is what the user needs to hear.
        QTest::newRow("the address is gone") << "address gone" << true
                                             << "Stopped: the adapter lo has no IPv4 address. Press Start to listen "
                                                "again.";
        QTest::newRow("another address left") << "address replaced" << true
                                              << "Stopped: the adapter lo no longer has the address 127.0.0.1. Press "
                                                 "Start to listen again.";
        QTest::newRow("the adapter is gone") << "adapter gone" << true
                                             << "Stopped: the adapter lo is gone. Press Start to listen again.";
    }
    // Starts on loopback, joins a group, puts one flow in the traffic table and then delivers the
    // row's list. The checks cover the whole session, since a Stop has to clear the socket, the
    // groups and the table together.
    void adapter_change_while_started()
    {
        QFETCH(QString, change);
        QFETCH(bool, stops);
        QFETCH(QString, status);
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        QVERIFY(lo >= 0);
        window->interface_cmb->setCurrentIndex(lo);
        window->start_stop_btn->click();
        window->join_cmb->setEditText(QStringLiteral("239.254.12.16"));
        window->join_btn->click();
        TrafficSnapshot snapshot;
        // Read after Start, because the generation has to be that of the socket which is open now.
        snapshot.socket_generation = window->socket_worker().socket_generation();
        FlowSnapshot flow;
        flow.sender_address = QStringLiteral("10.1.1.1");
        flow.destination = QStringLiteral("127.0.0.1");
        flow.bytes = 3;
        flow.datagrams = 1;
        snapshot.flows.push_back(flow);
        window->traffic_table().on_traffic(snapshot);
        // Called by hand so that the test doesn't wait for a timer before it counts the table's
        // rows.
        window->traffic_table().on_packet_rate_tick();

        QList<InterfaceConfig> list = window->interfaces();
        // Noted before the list is edited: "new first" moves the loopback to another position, and
        // "adapter gone" removes it. The interface index still identifies the adapter when its
        // position no longer does.
        const quint32 lo_index = list[lo].interface_index;
        // The value "same" matches no branch, so that row delivers the list unchanged.
        if (change == QLatin1String("other"))
            list.append(adapter(QStringLiteral("new"), {QStringLiteral("192.0.2.99")}, 999));
        else if (change == QLatin1String("new first"))
            list.prepend(adapter(QStringLiteral("new"), {QStringLiteral("192.0.2.99")}, 999));
        else if (change == QLatin1String("address gone"))
            list[lo].ip_addresses.removeAll(QStringLiteral("127.0.0.1"));
        else if (change == QLatin1String("address replaced"))
            list[lo].ip_addresses.replace(list[lo].ip_addresses.indexOf(QStringLiteral("127.0.0.1")),
                                          QStringLiteral("127.0.0.2"));
        else if (change == QLatin1String("adapter gone"))
            list.removeAt(lo);
        LogCapture log;
        window->on_interface_list(list);

        QCOMPARE(window->socket_worker().is_open(), !stops);
        QCOMPARE(window->start_stop_btn->text().remove(QLatin1Char('&')), stops ? QStringLiteral("Start") : QStringLiteral("Stop"));
        QCOMPARE(window->socket_controls().is_joined(QStringLiteral("239.254.12.16")), !stops);
        // The flow and the joined group that nothing reached yet.
        QCOMPARE(window->traffic_table().model()->rowCount(), stops ? 0 : 2);
        QCOMPARE(window->interface_cmb->isEnabled(), stops);
        QCOMPARE(window->statusBar()->currentMessage(), status);
        if (stops)
            QVERIFY(log.lines().contains(QStringLiteral("WARNING:Gravelin:") + status));
        // The selection stays on the adapter, wherever the list puts it.
        if (change != QLatin1String("adapter gone"))
            QCOMPARE(window->interfaces()[window->interface_cmb->currentIndex()].interface_index, lo_index);
        if (!stops)
            window->start_stop_btn->click();
    }

    void adapter_missing_from_the_list_data()
    {
        // The started loopback adapter leaves the list; what the system then
        // says of it decides whether the socket waits or stops, and the words.
        using Presence = platform::AdapterState::Presence;
        // The enum travels as an int and is cast back in the test, so the type needn't be known to
        // Qt's meta-type system.
        QTest::addColumn<int>("presence");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("has_address");
        QTest::addColumn<bool>("has_ipv4");
        QTest::addColumn<bool>("stops");
        QTest::addColumn<QString>("status");
        // An adapter that is down but keeps its address doesn't stop the socket. The window waits
        // for it, and the message says that nothing is lost.
        QTest::newRow("link down, address kept")
            << int(Presence::down) << "lo" << true << true << false
            << "The adapter lo is down: the socket, its groups and the figures are kept until it is back.";
        // The message uses the name the system gives now, "uplink", and not the "lo" under which
        // the adapter was chosen.
        QTest::newRow("renamed while down")
            << int(Presence::down) << "uplink" << true << true << false
            << "The adapter uplink is down: the socket, its groups and the figures are kept until it is back.";
        // Being down isn't enough to wait. Without the address the socket has nothing to come back
        // to, so it stops.
        QTest::newRow("down, address gone")
            << int(Presence::down) << "uplink" << false << false << true
            << "Stopped: the adapter uplink is down and no longer has the address 127.0.0.1. Press Start to listen "
               "again.";
        QTest::newRow("up without IPv4") << int(Presence::up) << "uplink" << false << false << true
                                         << "Stopped: the adapter uplink has no IPv4 address. Press Start to listen "
                                            "again.";
        // A missing adapter has no name to report, so the message falls back on "lo", the name
        // from the earlier list.
        QTest::newRow("gone") << int(Presence::gone) << "" << false << false << true
                              << "Stopped: the adapter lo is gone. Press Start to listen again.";
    }
    // Takes the loopback out of the list, repeats that list and then brings the adapter back, with
    // a made-up answer to the question of what became of it. The host's real loopback stays as it
    // is, so the socket itself works throughout.
    void adapter_missing_from_the_list()
    {
        QFETCH(int, presence);
        QFETCH(QString, name);
        QFETCH(bool, has_address);
        QFETCH(bool, has_ipv4);
        QFETCH(bool, stops);
        QFETCH(QString, status);
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        const QList<InterfaceConfig> full = window->interfaces();
        const quint32 lo_index = full[lo].interface_index;
        platform::AdapterState state;
        state.presence = platform::AdapterState::Presence(presence);
        state.name = name.toStdString();
        state.has_address = has_address;
        state.has_ipv4 = has_ipv4;
        window->socket_controls().set_adapter_state_source([&](std::uint32_t index, const std::string &address) {
            return index == lo_index && address == "127.0.0.1" ? state : platform::AdapterState{};
        });
        window->interface_cmb->setCurrentIndex(lo);
        window->start_stop_btn->click();
        window->join_cmb->setEditText(QStringLiteral("239.254.12.16"));
        window->join_btn->click();
        // Kept so that the message after the adapter's return can be compared with the one from
        // before it went missing.
        const QString listening = window->statusBar()->currentMessage();

        QList<InterfaceConfig> without = full;
        without.removeAt(lo);
        // Another adapter takes its place, so the list isn't empty and the selector has something
        // else it could wrongly settle on for good.
        without.append(adapter(QStringLiteral("other"), {"192.0.2.5"}, 4321));
        window->on_interface_list(without);
        QCOMPARE(window->socket_worker().is_open(), !stops);
        QCOMPARE(window->socket_controls().is_joined(QStringLiteral("239.254.12.16")), !stops);
        QCOMPARE(window->statusBar()->currentMessage(), status);
        // adapter_down is true just while the socket waits for its adapter. After a Stop there is
        // nothing to wait for, so it has to be false.
        QCOMPARE(window->socket_controls().adapter_down(), !stops);
        // A second list without it says nothing new.
        window->on_interface_list(without);
        QCOMPARE(window->statusBar()->currentMessage(), status);

        // It comes back: listening again if it never stopped, and either way
        // the selector is back on it.
        window->on_interface_list(full);
        QCOMPARE(window->interfaces()[window->interface_cmb->currentIndex()].interface_index, lo_index);
        QCOMPARE(window->socket_worker().is_open(), !stops);
        // If the socket stopped, the adapter's return doesn't restart it and the "Stopped" message
        // stays until the user acts. If it waited, the message from before is shown again.
        QCOMPARE(window->statusBar()->currentMessage(), stops ? status : listening);
        if (!stops) {
            QVERIFY(window->socket_controls().is_joined(QStringLiteral("239.254.12.16")));
            window->start_stop_btn->click();
        }
    }

    // "G from S1, S2" in the group selector: one source command per source,
    // the indicator on while every named source is held, the text kept in
    // the history (and the settings file) as typed.
    void source_joins_from_the_selector()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        // Plain and source commands are separate signals on one carrier, so the spies can tell a
        // join for every source from a join for a single one.
        MulticastGroupSignals *carrier = window->socket_worker().signals_carrier();
        QSignalSpy joins(carrier, &MulticastGroupSignals::join);
        QSignalSpy source_joins(carrier, &MulticastGroupSignals::join_source);
        QSignalSpy source_leaves(carrier, &MulticastGroupSignals::leave_source);
        QSignalSpy groups(&window->socket_controls(), &SocketControls::joined_groups_changed);
        ModalAnswerer answerer(QMessageBox::Ignore);
        LogCapture log;
        const QString green = QStringLiteral("background-color: #2e7d32; color: white;");
        const QString both = QStringLiteral("232.1.1.1 from 10.0.0.2, 10.0.0.3");

        window->join_cmb->setEditText(both);
        window->join_btn->click();
        QCOMPARE(answerer.seen().size(), 0);
        QCOMPARE(joins.count(), 0);
        QCOMPARE(source_joins.count(), 2);
        // The commands follow the order in which the sources were typed, with the group repeated
        // in each one.
        QCOMPARE(source_joins.at(0), (QVariantList{"232.1.1.1", "10.0.0.2"}));
        QCOMPARE(source_joins.at(1), (QVariantList{"232.1.1.1", "10.0.0.3"}));
        QVERIFY(log.lines().contains("CRITICAL:Gravelin:In group result {'join': '232.1.1.1', 'source': '10.0.0.3'}"));
        QCOMPARE(window->join_cmb->styleSheet(), green);
        // Two memberships for one group: joined_count counts group and source together, while
        // joined_group_texts further down lists the group once.
        QCOMPARE(window->socket_controls().joined_count(), 2);
        // The traffic table lists the group once.
        QCOMPARE(groups.count(), 1);
        QCOMPARE(window->socket_controls().joined_group_texts(), QStringList{"232.1.1.1"});
        QCOMPARE(window->preferences().join, (QStringList{"239.254.12.16", both}));
        QFile file(app_data.settings_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(read_settings_stream(file.readAll()).value_or(Preferences{}).join, window->preferences().join);

        // The text is compared by meaning: the case of "from", the order of the sources, blanks
        // after the comma and leading zeros make no difference. Naming fewer sources than are held
        // still counts as joined, naming one that isn't held does not.
        const QList<QPair<QString, bool>> indicator{
            {"232.1.1.1 from 10.0.0.3", true},
            {"232.1.1.1 FROM 10.0.0.003,10.0.0.2", true},
            {"232.1.1.1", false},                          // not joined for every source
            {"232.1.1.1 from 10.0.0.2, 10.0.0.4", false},  // one named source not held
            {"232.1.1.1 from", false},
            {"232.1.1.2 from 10.0.0.2", false},
        };
        for (const auto &[text, on] : indicator) {
            window->join_cmb->setEditText(text);
            QVERIFY2(window->join_cmb->styleSheet() == (on ? green : QString()), qPrintable(text));
        }

        // Leaving one source keeps the other.
        window->join_cmb->setEditText(QStringLiteral("232.1.1.1 from 10.0.0.2"));
        window->leave_btn->click();
        QCOMPARE(source_leaves.count(), 1);
        // The field still holds the text that was just left, so the indicator goes out at once,
        // without a new edit.
        QCOMPARE(window->join_cmb->styleSheet(), QString());
        window->join_cmb->setEditText(QStringLiteral("232.1.1.1 from 10.0.0.3"));
        QCOMPARE(window->join_cmb->styleSheet(), green);
        QCOMPARE(window->socket_controls().joined_group_texts(), QStringList{"232.1.1.1"});
        window->leave_btn->click();
        QCOMPARE(window->socket_controls().joined_count(), 0);
        QCOMPARE(window->socket_controls().joined_group_texts(), QStringList{});
        QCOMPARE(answerer.seen().size(), 0);
        window->start_stop_btn->click();
    }

    // The group held in the other mode: one box for the whole text (the
    // further sources would only repeat it), and the membership as it was.
    void modes_mixed_in_the_selector_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("join");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        // Counted by the results that come back. A text with two sources gives 1 when the first
        // refusal ends the work, 2 when the second source is still tried and 0 when the window
        // refuses the text itself.
        QTest::addColumn<int>("commands");  // sent to the worker by the second press
        QTest::newRow("sources on a group joined for every source")
            << "232.2.2.2" << true << "232.2.2.2 from 10.0.0.2, 10.0.0.3" << "Joined Without Source" << 1;
        QTest::newRow("leave sources of a group joined for every source")
            << "232.2.2.2" << false << "232.2.2.2 from 10.0.0.2, 10.0.0.3" << "Joined Without Source" << 1;
        QTest::newRow("every source on a group joined from sources")
            << "232.2.2.2 from 10.0.0.2" << true << "232.2.2.2" << "Joined From Sources" << 1;
        QTest::newRow("leave every source of a group joined from sources")
            << "232.2.2.2 from 10.0.0.2" << false << "232.2.2.2" << "Joined From Sources" << 1;
        // A source already held is told, and the next one is joined all the same.
        QTest::newRow("one source already joined")
            << "232.2.2.2 from 10.0.0.2" << true << "232.2.2.2 from 10.0.0.2, 10.0.0.3" << "Already Joined" << 2;
        QTest::newRow("bad source: nothing sent")
            << "232.2.2.2" << true << "232.2.2.2 from 10.0.0.2, 224.0.0.1" << "Invalid Source Address" << 0;
        QTest::newRow("unicast group with a source: nothing sent")
            << "232.2.2.2" << true << "10.1.1.1 from 10.0.0.2" << "Not a Multicast Group" << 0;
    }
    // Sets up a membership with a first press, then presses Join or Leave with a text that doesn't
    // fit it. Whatever the box says, the first membership has to survive.
    void modes_mixed_in_the_selector()
    {
        QFETCH(QString, held);
        QFETCH(bool, join);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(int, commands);
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_cmb->setEditText(held);
        window->join_btn->click();
        QCOMPARE(answerer.seen().size(), 0);
        const qsizetype held_count = window->socket_controls().joined_count();

        MulticastGroupSignals *carrier = window->socket_worker().signals_carrier();
        // Attached after the first join, so its result isn't part of the count.
        QSignalSpy results(carrier, &MulticastGroupSignals::result);
        window->join_cmb->setEditText(text);
        (join ? window->join_btn : window->leave_btn)->click();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, title);
        QCOMPARE(answerer.seen()[0].icon, QMessageBox::Critical);
        QCOMPARE(results.count(), commands);
        // What was held still is; a second source joined beside it counts too.
        window->join_cmb->setEditText(held);
        QCOMPARE(window->join_cmb->styleSheet(), QStringLiteral("background-color: #2e7d32; color: white;"));
        QCOMPARE(window->socket_controls().joined_count(), held_count + (title == "Already Joined" ? 1 : 0));
        window->start_stop_btn->click();
    }

    // Long entries must not set the window's width. A size hint that followed the longest entry
    // could push the form past the edge of the screen.
    void long_entries_never_widen_past_the_screen()
    {
        // A group joined from twelve sources in the history and an adapter
        // with a long name: the selectors keep their width, the entries are
        // elided there and shown whole in the drop-down and the tooltip.
        TempAppData app_data;
        QStringList sources;
        for (int i = 1; i <= 12; ++i)
            sources << QStringLiteral("10.20.30.%1").arg(100 + i);
        const QString long_group = QStringLiteral("232.1.1.1 from ") + sources.join(QStringLiteral(", "));
        Preferences stored;
        stored.join = {QStringLiteral("239.1.1.1"), long_group};
        stored.port = {5000};
        // Has to happen before make_window, so that the long group is in the selector from the
        // start, at index 1 after 239.1.1.1.
        write_preferences(app_data, stored);
        auto window = make_window();
        window->show();
        // The window has to be on the screen before its width is read, since showing it can still
        // change the layout.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const int screen_width = window->screen()->availableGeometry().width();
        const int form_width = window->width();
        const QString long_name =
            QStringLiteral("An adapter whose connection name is far longer than any other one on this host");
        window->on_interface_list({adapter(long_name, {"192.0.2.1"})});
        // Lets pending layout work run first. Without it the width could be compared before a
        // wrong widening had taken effect.
        QCoreApplication::processEvents();
        // The window kept the size it had; its wish never exceeds the screen.
        QCOMPARE(window->width(), form_width);
        QVERIFY2(window->join_cmb->sizeHint().width() < 400, qPrintable(QString::number(window->join_cmb->sizeHint().width())));
        QVERIFY(window->interface_cmb->sizeHint().width() < 400);
        QVERIFY(window->minimumSizeHint().width() <= screen_width);
        // The whole entry in the tooltip and the drop-down.
        const QString adapter_entry = long_name + QStringLiteral(" -- ['192.0.2.1']");
        QCOMPARE(window->interface_cmb->toolTip(), adapter_entry);
        window->join_cmb->setCurrentIndex(1);
        QCOMPARE(window->join_cmb->toolTip(), long_group);
        // The drop-down is as wide as the longest entry plus its frame on both sides and 24
        // pixels, but no wider than the screen. An entry 600 pixels wide with a frame of 1 would
        // ask for 626.
        const int popup_wanted =
            window->join_cmb->view()->fontMetrics().horizontalAdvance(long_group);
        QCOMPARE(window->join_cmb->view()->minimumWidth(), std::min(popup_wanted + 2 * window->join_cmb->view()->frameWidth() + 24, screen_width));
        QCOMPARE(window->join_cmb->view()->textElideMode(), Qt::ElideNone);
        // Asks for a text of at most 200 pixels. U+2026 is the ellipsis that marks the cut, and
        // its own width has to fit within the 200 as well.
        const QString shown = elided_selector_text(window->interface_cmb->fontMetrics(), adapter_entry, 200);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(window->interface_cmb->fontMetrics().horizontalAdvance(shown) <= 200);

        // After the user narrowed the window, a new adapter list does not
        // widen it again.
        window->resize(700, window->height());
        QCoreApplication::processEvents();
        window->on_interface_list({adapter(long_name + QStringLiteral(" again"), {"192.0.2.1"}),
                                   adapter("lo", {"127.0.0.1"}, 1)});
        QCoreApplication::processEvents();
        QCOMPARE(window->width(), 700);
    }

};

// Makes the main function, with the application object that the widgets need, and runs the tests.
// The .moc file has to be included after the class, because Q_OBJECT is used in a .cpp file here
// and the generated code needs the full class definition.
QTEST_MAIN(TestWindowSocket)
#include "test_window_socket.moc"
