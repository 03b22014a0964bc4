// The Windows build end to end: the real window, on Windows' platform plugin,
// opens its socket on an adapter, joins a group, and the Windows build of
// gravelin-send (a separate process) sends to that group from the other end
// of the link. The row of the flow must show the sender, the group, and every
// datagram the sender says it sent. With GRAVELIN_SCREENSHOT set, the window
// with its row is saved there as a PNG.
//
// Windows lists no loopback adapter, so the link is a veth pair that
// windows/run_wine_app_tests.sh makes in a network namespace of its own: the
// window's end is named in GRAVELIN_TEST_ADAPTER_ADDRESS, the sender's in
// GRAVELIN_TEST_SENDER_ADDRESS.

#include "app/gravelin_window.h"
#include "app/socket_controls.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"
#include "workers/multicast_group_control.h"
#include "window_support.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

const QString GROUP = QStringLiteral("239.254.12.16");
constexpr int COUNT = 300;
constexpr int SIZE = 700;

// The flows of the window's table from `sender` to `group`.
QList<FlowSnapshot> flows_from(const GravelinWindow &window, const QString &sender, const QString &group)
{
    QList<FlowSnapshot> found;
    const TrafficModel *model = window.traffic_table().model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const std::optional<std::uint64_t> id = model->flow_id(row);
        if (!id)
            continue;
        const std::optional<FlowSnapshot> flow = model->flow(*id);
        if (flow && flow->sender_address == sender && flow->destination == group)
            found.append(*flow);
    }
    return found;
}

int row_of(const GravelinWindow &window, const QString &sender, const QString &group)
{
    const TrafficModel *model = window.traffic_table().model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, TrafficModel::Address).data().toString() == sender &&
            model->index(row, TrafficModel::Group).data().toString() == group)
            return row;
    }
    return -1;
}

} // namespace

class WindowsFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    void sender_row_in_the_window()
    {
        TempAppData app_data;
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        const QString address = qEnvironmentVariable("GRAVELIN_TEST_ADAPTER_ADDRESS");
        const QString from = qEnvironmentVariable("GRAVELIN_TEST_SENDER_ADDRESS");
        if (address.isEmpty() || from.isEmpty())
            QSKIP("GRAVELIN_TEST_ADAPTER_ADDRESS and GRAVELIN_TEST_SENDER_ADDRESS are not set "
                  "(windows/run_wine_app_tests.sh sets them)");
        int adapter = -1;
        for (int i = 0; i < window->interfaces().size(); ++i) {
            if (window->interfaces()[i].ip_addresses.contains(address))
                adapter = i;
        }
        QVERIFY2(adapter >= 0, qPrintable(QStringLiteral("no adapter with %1 in the window's list").arg(address)));
        window->interface_cmb->setCurrentIndex(adapter);
        // A port of its own, so a second run at the same time does not share it.
        const int port = 40000 + int(QCoreApplication::applicationPid() % 20000);
        window->port_cmb->setEditText(QString::number(port));
        window->start_stop_btn->click();
        QVERIFY2(window->socket_worker().is_open(), qPrintable(QStringLiteral("Start did not open the socket on ") + address));
        window->join_cmb->setEditText(GROUP);
        window->join_btn->click();
        QVERIFY(window->socket_controls().is_joined(GROUP));

        QProcess sender;
        sender.setProcessChannelMode(QProcess::MergedChannels);
        sender.start(QStringLiteral(GRAVELIN_SEND_EXE),
                     {QStringLiteral("-q"), QStringLiteral("-i"), from, QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-s"), QString::number(SIZE), QStringLiteral("-r"), QStringLiteral("200"),
                      QStringLiteral("-n"), QString::number(COUNT), GROUP});
        QVERIFY2(sender.waitForStarted(10000), qPrintable(sender.errorString()));
        QVERIFY2(sender.waitForFinished(30000), "gravelin-send did not end within 30 s");
        const QString said = QString::fromLocal8Bit(sender.readAll());
        QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
        QVERIFY2(sender.exitCode() == 0, qPrintable(said));

        // The sender's own count is the truth the window is checked against.
        const QRegularExpressionMatch sent = QRegularExpression(QStringLiteral("sent (\\d+) datagrams")).match(said);
        QVERIFY2(sent.hasMatch(), qPrintable(QStringLiteral("no summary from gravelin-send: ") + said));
        const quint64 datagrams = sent.captured(1).toULongLong();
        QCOMPARE(datagrams, quint64(COUNT));

        QTRY_VERIFY_WITH_TIMEOUT(!flows_from(*window, from, GROUP).isEmpty() &&
                                     flows_from(*window, from, GROUP).value(0).datagrams == datagrams,
                                 10000);
        const QList<FlowSnapshot> flows = flows_from(*window, from, GROUP);
        QCOMPARE(flows.size(), 1);
        QCOMPARE(flows[0].bytes, datagrams * SIZE);

        // The row itself, as the table shows it after its next tick.
        QTRY_VERIFY_WITH_TIMEOUT(row_of(*window, from, GROUP) >= 0, 5000);
        const int row = row_of(*window, from, GROUP);
        const TrafficModel *model = window->traffic_table().model();
        // 300 x 700 B = 210000 B = 205.1 KB
        QTRY_COMPARE_WITH_TIMEOUT(model->index(row, TrafficModel::Total).data().toString(), QStringLiteral("205.1 KB"),
                                  5000);

        const QString screenshot = qEnvironmentVariable("GRAVELIN_SCREENSHOT");
        if (!screenshot.isEmpty()) {
            QTest::qWait(300);  // the view draws the published row
            QVERIFY2(window->grab().save(screenshot), qPrintable(QStringLiteral("cannot save ") + screenshot));
        }
        window->start_stop_btn->click();
        QVERIFY(!window->socket_worker().is_open());
    }
};

QTEST_MAIN(WindowsFlow)
#include "test_windows_flow.moc"
