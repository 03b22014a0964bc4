// Start and Stop, Join and Leave results, and the adapter list in the window.
// The socket is real and lives on loopback.
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "app/settings_stream.h"
#include "window_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QtTest/QtTest>

namespace {

QList<qint64> stored_ports(const TempAppData &app_data)
{
    QFile file(app_data.settings_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return read_settings_stream(file.readAll()).value_or(Preferences{}).port;
}

QStringList combo_texts(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts.append(combo->itemText(i));
    return texts;
}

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

class TestWindowSocket : public QObject {
    Q_OBJECT
private slots:
    void start_with_port_text_data()
    {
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
        QTest::newRow("known written differently") << "050019" << P{50019} << QStringList{"50019"} << 50019 << "";
        QTest::newRow("letters") << "abc" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        QTest::newRow("too large") << "70000" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        QTest::newRow("negative") << "-1" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
        QTest::newRow("empty") << "" << P{50019} << QStringList{"50019"} << 0 << "Invalid Port";
    }
    void start_with_port_text()
    {
        QFETCH(QString, port_text);
        QFETCH(QList<qint64>, history);
        QFETCH(QStringList, entries);
        QFETCH(int, bind_port);
        QFETCH(QString, box_title);
        const bool started = bind_port != 0;
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        QVERIFY(lo >= 0);
        window->interface_cmb->setCurrentIndex(lo);
        window->port_cmb->setEditText(port_text);
        LogCapture log;
        ModalAnswerer answerer;
        window->start_stop_btn->click();

        QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:Gravelin:In on start stop"));
        QCOMPARE(window->preferences().port, history);
        QCOMPARE(combo_texts(window->port_cmb), entries);
        // The file holds the history whenever it changed; seeding alone never saves.
        QCOMPARE(stored_ports(app_data), history.size() > 1 ? history : QList<qint64>{});
        QCOMPARE(window->start_stop_btn->text(), started ? QStringLiteral("Stop") : QStringLiteral("Start"));
        QCOMPARE(window->join_btn->isEnabled(), started);
        QCOMPARE(window->leave_btn->isEnabled(), started);
        QCOMPARE(window->interface_cmb->isEnabled(), !started);
        QCOMPARE(window->port_cmb->isEnabled(), !started);
        QCOMPARE(window->socket_worker().is_open(), started);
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
            QCOMPARE(window->start_stop_btn->text(), QStringLiteral("Start"));
            QVERIFY(!window->socket_worker().is_open());
            QVERIFY(!window->join_btn->isEnabled());
            QCOMPARE(window->interface_cmb->currentIndex(), lo);
        }
    }

    void start_without_usable_adapter_data()
    {
        QTest::addColumn<QList<InterfaceConfig>>("adapters");
        QTest::addColumn<QString>("box_title");
        QTest::newRow("none listed") << QList<InterfaceConfig>{} << "No Interface";
        QTest::newRow("no address") << QList<InterfaceConfig>{adapter("bare", {})} << "No Address";
        QTest::newRow("IPv6 first") << QList<InterfaceConfig>{adapter("v6", {"fe80::1", "10.9.9.9"})}
                                    << "Cannot Open Socket";
        QTest::newRow("address not on this host") << QList<InterfaceConfig>{adapter("gone", {"192.0.2.77"})}
                                                  << "Cannot Open Socket";
    }
    void start_without_usable_adapter()
    {
        QFETCH(QList<InterfaceConfig>, adapters);
        QFETCH(QString, box_title);
        TempAppData app_data;
        auto window = make_window();
        window->on_interface_list(adapters);
        ModalAnswerer answerer;
        window->start_stop_btn->click();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, box_title);
        QVERIFY(!answerer.seen()[0].text.isEmpty());
        QCOMPARE(window->start_stop_btn->text(), QStringLiteral("Start"));
        QVERIFY(!window->join_btn->isEnabled());
        QVERIFY(!window->leave_btn->isEnabled());
        QVERIFY(window->interface_cmb->isEnabled());
        QVERIFY(!window->socket_worker().is_open());
    }

    void group_results_data()
    {
        QTest::addColumn<GroupResult>("result");
        QTest::addColumn<QString>("box_title");  // empty: no box
        QTest::addColumn<QString>("box_text");
        QTest::addColumn<bool>("joined_after");  // whether 239.1.1.1 counts as joined afterwards
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<QString>("log_line");
        const QString g = QStringLiteral("239.1.1.1");
        GroupResult join;
        join.join = g;
        GroupResult leave;
        leave.leave = g;
        GroupResult already;
        already.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        already.group = g;
        already.friendly = GroupResult::Friendly{QStringLiteral("Already Joined"),
                                                 QStringLiteral("You're already joined to 239.1.1.1 on this interface.")};
        GroupResult not_joined;
        not_joined.error = GroupResult::Error{10049, QStringLiteral("Cannot assign requested address")};
        not_joined.group = g;
        not_joined.friendly = GroupResult::Friendly{
            QStringLiteral("Not Joined"), QStringLiteral("You're not currently joined to 239.1.1.1 on this interface.")};
        GroupResult other;
        other.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        other.group = g;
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
        QTest::newRow("other code") << other << "Windows Error: 10022" << "Invalid argument" << true << 0 << "";
        QTest::newRow("no code") << no_code << "Invalid Group Address"
                                 << "\"it's\" is not an IPv4 address. Type a multicast group such as 239.254.12.16 "
                                    "and try again."
                                 << true << 0 << "";
    }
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
        QCOMPARE(window->join_cmb->styleSheet(), QStringLiteral("background-color: #2e7d32; color: white;"));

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
            QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ignore});
            QCOMPARE(box.default_button, QMessageBox::Ignore);
        }
        QCOMPARE(window->socket_controls().joined_addresses().contains(QStringLiteral("239.1.1.1")), joined_after);
        QCOMPARE(refresh.count(), refreshes);
        QCOMPARE(window->join_cmb->styleSheet(),
                 joined_after ? QStringLiteral("background-color: #2e7d32; color: white;") : QString());
    }

    void indicator_compares_exact_text()
    {
        TempAppData app_data;
        auto window = make_window();
        GroupResult joined;
        joined.join = QStringLiteral("239.1.1.1");
        window->socket_controls().on_group_result(joined);
        const QString green = QStringLiteral("background-color: #2e7d32; color: white;");
        for (const QString &text : {QStringLiteral("239.001.1.1"), QStringLiteral(" 239.1.1.1"), QStringLiteral("239.1.1.")}) {
            window->join_cmb->setEditText(text);
            QCOMPARE(window->join_cmb->styleSheet(), QString());
        }
        window->join_cmb->setEditText(QStringLiteral("239.1.1.1"));
        QCOMPARE(window->join_cmb->styleSheet(), green);
    }

    void stop_during_result_box_leaves_no_stale_group()
    {
        // The result box's event loop can run a whole Stop (a new adapter list);
        // the outcome then belongs to a closed socket.
        TempAppData app_data;
        auto window = make_window();
        const int lo = loopback_index(*window);
        window->interface_cmb->setCurrentIndex(lo);
        window->start_stop_btn->click();
        QCOMPARE(window->start_stop_btn->text(), QStringLiteral("Stop"));
        window->join_cmb->setEditText(QStringLiteral("239.254.12.16"));
        window->join_btn->click();
        QVERIFY(window->socket_controls().joined_addresses().contains(QStringLiteral("239.254.12.16")));

        const QList<InterfaceConfig> adapters = window->interfaces();
        QTimer::singleShot(0, window.get(), [&] {
            // Runs inside the box's event loop, like a queued adapter list.
            window->on_interface_list(adapters);
        });
        ModalAnswerer answerer(QMessageBox::Ignore);
        window->join_btn->click();  // second join: "Already Joined"
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, QStringLiteral("Already Joined"));
        QCOMPARE(window->start_stop_btn->text(), QStringLiteral("Start"));
        QVERIFY(!window->socket_worker().is_open());
        QVERIFY(window->socket_controls().joined_addresses().isEmpty());
        QCOMPARE(window->join_cmb->styleSheet(), QString());
    }

    void join_and_leave_record_history()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        LogCapture log;
        ModalAnswerer answerer(QMessageBox::Ignore);
        // New text: history, selector and file gain it before the join is sent.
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
        QCOMPARE(read_settings_stream(file.readAll()).value_or(Preferences{}).join, window->preferences().join);
        // Leaving 239.8.8.8, never joined, was "Not Joined".
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen()[0].title, QStringLiteral("Not Joined"));
        window->start_stop_btn->click();
    }

    void adapter_list_fills_the_selector()
    {
        TempAppData app_data;
        auto window = make_window();
        InterfaceConfig wifi = adapter("Wi-Fi with a rather long connection name for the selector",
                                       {"10.0.0.5", "fe80::1", "192.168.56.1"}, 2);
        const QList<InterfaceConfig> list = {adapter("Ethernet", {"192.168.1.20"}), wifi,
                                             adapter("v6 only", {"fe80::2"}, 3)};
        window->resize(400, 500);
        LogCapture log;
        window->on_interface_list(list);
        QCOMPARE(combo_texts(window->interface_cmb),
                 (QStringList{"Ethernet -- ['192.168.1.20']",
                              "Wi-Fi with a rather long connection name for the selector -- ['10.0.0.5', '192.168.56.1']",
                              "v6 only -- []"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(window->interface_cmb->itemData(i, Qt::ToolTipRole).toString(), window->interface_cmb->itemText(i));
        QCOMPARE(window->interface_cmb->currentIndex(), 0);
        QCOMPARE(log.lines(), (QStringList{"CRITICAL:Gravelin:Interface changed to index -1",
                                           "CRITICAL:Gravelin:Interface changed to index 0"}));
        // Widened to the size hint, height kept; never narrowed.
        QCOMPARE(window->width(), std::max(400, window->sizeHint().width()));
        QCOMPARE(window->height(), 500);
        window->resize(3000, 500);
        window->on_interface_list({adapter("e", {"1.2.3.4"})});
        QCOMPARE(window->width(), 3000);
    }

    void adapter_list_while_started_stops_first()
    {
        TempAppData app_data;
        auto window = make_window();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        window->traffic_table().on_data_received({3, QStringLiteral("10.1.1.1"), 5000, QByteArray("abc")});
        window->traffic_table().on_packet_rate_tick();
        QCOMPARE(window->traffic_table().model()->rowCount(), 1);
        LogCapture log;
        window->on_interface_list(window->interfaces());
        QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:Gravelin:In on start stop"));
        QCOMPARE(window->start_stop_btn->text(), QStringLiteral("Start"));
        QVERIFY(!window->socket_worker().is_open());
        QCOMPARE(window->traffic_table().model()->rowCount(), 0);
        QVERIFY(window->interface_cmb->isEnabled());
        // Stopped: a new list does not log the transition.
        log.clear();
        window->on_interface_list(window->interfaces());
        QVERIFY(!log.lines().contains(QStringLiteral("CRITICAL:Gravelin:In on start stop")));
    }
};

QTEST_MAIN(TestWindowSocket)
#include "test_window_socket.moc"
