// The traffic table's tick and the hex viewer, driven through the window.
#include "app/hex_viewer_dialog.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "window_support.h"

#include <QFontInfo>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QtTest/QtTest>

namespace {

ReceivedDatagram datagram(const QString &address, int bytes, quint16 port = 4000)
{
    return {bytes, address, port, QByteArray(bytes, 'x')};
}

QList<QStringList> table(const GravelinWindow &window)
{
    QList<QStringList> rows;
    for (int r = 0; r < window.traffic_table().model()->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < 3; ++c)
            row.append(window.traffic_table().model()->item(r, c)->text());
        rows.append(row);
    }
    return rows;
}

QPushButton *view_button(const GravelinWindow &window, int row)
{
    return qobject_cast<QPushButton *>(window.packet_table_view->indexWidget(window.traffic_table().model()->index(row, 3)));
}

} // namespace

class TestWindowTraffic : public QObject {
    Q_OBJECT
private slots:
    void table_set_up()
    {
        TempAppData app_data;
        GravelinWindow window;
        QCOMPARE(window.traffic_table().model()->columnCount(), 4);
        QStringList headers;
        for (int c = 0; c < 4; ++c)
            headers.append(window.traffic_table().model()->headerData(c, Qt::Horizontal).toString());
        QCOMPARE(headers, (QStringList{"Address", "Total", "Rate", ""}));
        QVERIFY(!window.packet_table_view->verticalHeader()->isVisible());
        QCOMPARE(window.packet_table_view->verticalHeader()->defaultSectionSize(), 30);
        QCOMPARE(window.packet_table_view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(window.packet_table_view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(window.packet_rate_timer()->isActive());
        QCOMPARE(window.packet_rate_timer()->interval(), 1000);
    }

    void tick_orders_and_counts()
    {
        TempAppData app_data;
        GravelinWindow window;
        window.packet_rate_timer()->stop();  // the test ticks by hand
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Tick 1: equal rates, the larger total wins; equal both, first heard wins.
        window.traffic_table().on_data_received(datagram("10.0.0.1", 100));
        window.traffic_table().on_data_received(datagram("10.0.0.2", 300));
        window.traffic_table().on_data_received(datagram("10.0.0.3", 300));
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(table(window), (QList<QStringList>{{"10.0.0.2", "300 B", "300 B/s"},
                                                    {"10.0.0.3", "300 B", "300 B/s"},
                                                    {"10.0.0.1", "100 B", "100 B/s"}}));
        // Tick 2: two source ports of one host add up; silent senders sink to 0 B/s,
        // the one with the larger total first.
        window.traffic_table().on_data_received(datagram("10.0.0.1", 1000, 4000));
        window.traffic_table().on_data_received(datagram("10.0.0.1", 536, 4001));
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(table(window), (QList<QStringList>{{"10.0.0.1", "1.6 KB", "1.5 KB/s"},
                                                    {"10.0.0.2", "300 B", "0 B/s"},
                                                    {"10.0.0.3", "300 B", "0 B/s"}}));
        // An empty datagram makes a sender known with 0 B.
        window.traffic_table().on_data_received({0, QStringLiteral("10.0.0.4"), 1, QByteArray()});
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(table(window).last(), (QStringList{"10.0.0.4", "0 B", "0 B/s"}));
        // One View button per row, fitted column.
        for (int r = 0; r < window.traffic_table().model()->rowCount(); ++r) {
            QVERIFY(view_button(window, r));
            QCOMPARE(view_button(window, r)->text(), QStringLiteral("View"));
            QCOMPARE(view_button(window, r)->styleSheet(), QStringLiteral("margin: 2px 6px;"));
        }
        QVERIFY(window.packet_table_view->columnWidth(3) >= view_button(window, 0)->sizeHint().width() + 12);
        // Counters are 64-bit.
        for (int i = 0; i < 5; ++i)
            window.traffic_table().on_data_received({INT_MAX, QStringLiteral("10.0.0.9"), 1, QByteArray()});
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(window.traffic_table().data_senders().value(QStringLiteral("10.0.0.9")), quint64(INT_MAX) * 5);
    }

    void rows_in_view_get_buttons_as_they_scroll_in()
    {
        TempAppData app_data;
        GravelinWindow window;
        window.packet_rate_timer()->stop();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (int i = 0; i < 500; ++i)
            window.traffic_table().on_data_received(datagram(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), 1000 - i));
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(window.traffic_table().model()->rowCount(), 500);
        QVERIFY(view_button(window, 0));
        QVERIFY(!view_button(window, 499));  // far below the view: no widget yet
        window.packet_table_view->scrollToBottom();
        QPushButton *last = view_button(window, 499);
        QVERIFY(last);
        last->click();
        QVERIFY(window.traffic_table().hex_viewer());
        // The quietest sender, heard last, stands last.
        QCOMPARE(window.traffic_table().hex_viewer()->windowTitle(), QStringLiteral("Packet from 10.1.1.243"));
    }

    void stop_empties_the_table()
    {
        TempAppData app_data;
        auto window = make_window();
        window->packet_rate_timer()->stop();
        window->interface_cmb->setCurrentIndex(loopback_index(*window));
        window->start_stop_btn->click();
        window->traffic_table().on_data_received(datagram("10.0.0.1", 10));
        window->traffic_table().on_packet_rate_tick();
        QPointer<QPushButton> button = view_button(*window, 0);
        QVERIFY(button);
        window->start_stop_btn->click();
        QCOMPARE(window->traffic_table().model()->rowCount(), 0);
        QVERIFY(window->traffic_table().data_senders().empty());
        QVERIFY(window->traffic_table().sender_last_payload().isEmpty());
        QVERIFY(window->traffic_table().sender_rate().isEmpty());
        QVERIFY(window->traffic_table().sender_last_total().isEmpty());
        QTRY_VERIFY(!button);
        // The next tick measures from zero again.
        window->traffic_table().on_data_received(datagram("10.0.0.1", 10));
        window->traffic_table().on_packet_rate_tick();
        QCOMPARE(table(*window), (QList<QStringList>{{"10.0.0.1", "10 B", "10 B/s"}}));
    }

    void viewer_is_one_reusable_dialog()
    {
        TempAppData app_data;
        GravelinWindow window;
        window.packet_rate_timer()->stop();
        window.show();
        window.traffic_table().on_data_received({3, QStringLiteral("10.0.0.1"), 1, QByteArray("abc")});
        window.traffic_table().on_data_received({0, QStringLiteral("10.0.0.2"), 1, QByteArray()});
        window.traffic_table().on_packet_rate_tick();

        window.traffic_table().on_view_packet_clicked(QStringLiteral("10.9.9.9"));  // unknown sender
        QVERIFY(!window.traffic_table().hex_viewer());

        view_button(window, 0)->click();
        QPointer<HexViewerDialog> first = window.traffic_table().hex_viewer();
        QVERIFY(first && first->isVisible());
        QVERIFY(!first->isModal());
        QCOMPARE(first->size(), QSize(600, 400));
        QCOMPARE(first->windowTitle(), QStringLiteral("Packet from 10.0.0.1"));
        QVERIFY(first->text_view->toPlainText().endsWith(QLatin1String("  abc")));
        QVERIFY(first->text_view->isReadOnly());
        const QFontMetricsF metrics(first->text_view->font());
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("WWWW")));

        // Another row retitles the same viewer.
        window.traffic_table().on_view_packet_clicked(QStringLiteral("10.0.0.2"));
        QCOMPARE(window.traffic_table().hex_viewer(), first.data());
        QCOMPARE(first->windowTitle(), QStringLiteral("Packet from 10.0.0.2"));
        QCOMPARE(first->text_view->toPlainText(), QStringLiteral("(empty packet)"));

        // Later datagrams and ticks leave it as it is.
        window.traffic_table().on_data_received({1, QStringLiteral("10.0.0.2"), 1, QByteArray("z")});
        window.traffic_table().on_packet_rate_tick();
        QCOMPARE(first->text_view->toPlainText(), QStringLiteral("(empty packet)"));

        // Closed, it is replaced by a new one.
        first->close();
        window.traffic_table().on_view_packet_clicked(QStringLiteral("10.0.0.1"));
        QVERIFY(window.traffic_table().hex_viewer());
        QVERIFY(window.traffic_table().hex_viewer() != first.data());
        QVERIFY(window.traffic_table().hex_viewer()->isVisible());
    }

    void viewer_fits_a_whole_line()
    {
        TempAppData app_data;
        GravelinWindow window;
        QByteArray payload(40, 'x');
        window.traffic_table().on_data_received({int(payload.size()), QStringLiteral("10.1.1.7"), 5000, payload});
        window.traffic_table().on_view_packet_clicked(QStringLiteral("10.1.1.7"));
        HexViewerDialog *viewer = window.traffic_table().hex_viewer();
        QVERIFY(viewer);
        QCoreApplication::processEvents();
        const QString first_line = viewer->text_view->toPlainText().section(QLatin1Char('\n'), 0, 0);
        QVERIFY(viewer->text_view->viewport()->width() >
                QFontMetrics(viewer->text_view->font()).horizontalAdvance(first_line));
    }
};

QTEST_MAIN(TestWindowTraffic)
#include "test_window_traffic.moc"
