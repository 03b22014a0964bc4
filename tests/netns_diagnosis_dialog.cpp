// The window's Why… dialog looking for real: the test moves into namespace b
// (the dialog's thread, and the commands it runs, go with it), makes a cause
// there, has namespace a send, and the dialog must name that cause in its
// headline and in the report it copies. With GRAVELIN_SCREENSHOT_DIR set,
// each dialog is saved there as a PNG.

#include "app/diagnosis_dialog.h"
#include "netns_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>
#include <future>

namespace {

constexpr int PORT = 5124;
constexpr const char *GROUP = "239.77.1.3";

enum class Cause { none, reverse_path, firewall, adapter_down };

} // namespace

Q_DECLARE_METATYPE(engine::Diagnosis)

class NetnsDiagnosisDialog : public QObject {
    Q_OBJECT

private slots:
    void names_the_cause_data();
    void names_the_cause();
    void request_from_the_selectors_data();
    void request_from_the_selectors();
};

void NetnsDiagnosisDialog::names_the_cause_data()
{
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("headline");
    QTest::newRow("healthy") << Cause::none << QString() << "arrives";
    QTest::newRow("reverse-path filter") << Cause::reverse_path << "reverse_path_filter"
                                         << "reaches the adapter, dropped by the reverse-path filter";
    QTest::newRow("firewall") << Cause::firewall << "firewall" << "reaches the adapter, dropped by the firewall";
    QTest::newRow("adapter down") << Cause::adapter_down << "adapter_down" << "adapter gvb0 is down";
}

void NetnsDiagnosisDialog::names_the_cause()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    QFETCH(Cause, cause);
    QFETCH(QString, id);
    QFETCH(QString, headline);
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString a = pair.name_a(), b = pair.name_b();
    std::string source = NetnsPair::ADDRESS_A;
    switch (cause) {
    case Cause::none:
        break;
    case Cause::reverse_path:
        QVERIFY(pair.ip(a, {"addr", "add", "10.99.0.1/32", "dev", NetnsPair::VETH_A}));
        QVERIFY(pair.ip(b, {"link", "add", "gvd0", "type", "veth", "peer", "name", "gvd1"}));
        QVERIFY(pair.ip(b, {"addr", "add", "10.99.0.254/24", "dev", "gvd0"}));
        QVERIFY(pair.ip(b, {"link", "set", "gvd0", "up"}));
        QVERIFY(pair.ip(b, {"link", "set", "gvd1", "up"}));
        QCOMPARE(pair.exec_in(b, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"}), 0);
        source = "10.99.0.1";
        break;
    case Cause::firewall:
        QCOMPARE(pair.exec_in(b, {"nft", "add table inet gdiag"}), 0);
        QCOMPARE(pair.exec_in(b, {"nft", "add chain inet gdiag input { type filter hook input priority 0 ; }"}), 0);
        QCOMPARE(pair.exec_in(b, {"nft", QStringLiteral("add rule inet gdiag input ip daddr %1 udp dport %2 counter drop")
                                             .arg(GROUP)
                                             .arg(PORT)}),
                 0);
        break;
    case Cause::adapter_down:
        QVERIFY(pair.ip(b, {"link", "set", NetnsPair::VETH_B, "down"}));
        break;
    }
    QVERIFY(pair.enter_b());

    QString why;
    std::optional<platform::DiagnosisRequest> request =
        DiagnosisDialog::request_for(QLatin1String(GROUP), QString::number(PORT), QLatin1String(NetnsPair::VETH_B), &why);
    QVERIFY2(request, qPrintable(why));
    request->listen_ms = 1500;
    DiagnosisDialog dialog;
    QSignalSpy diagnosed(&dialog, &DiagnosisDialog::diagnosed);
    // 250 datagrams 10 ms apart outlast the listening.
    std::future<std::size_t> sending = std::async(std::launch::async, [&pair, a, source] {
        return send_udp_from(pair, a, source, GROUP, PORT, std::vector<std::string>(250, std::string(100, 'w')), 10'000);
    });
    dialog.look(*request);
    dialog.show();
    QVERIFY(dialog.looking());
    QVERIFY(!dialog.findChild<QPushButton *>()->isHidden());
    // It says what it waits for while it looks.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.status_text().startsWith(QLatin1String("Waiting: ")), 5000);
    QVERIFY(diagnosed.wait(20'000));
    QCOMPARE(sending.get(), std::size_t(250));
    const engine::Diagnosis diagnosis = diagnosed.first().first().value<engine::Diagnosis>();
    QCOMPARE(diagnosis.cause, id);
    QVERIFY2(dialog.status_text().contains(headline), qPrintable(dialog.status_text()));
    QVERIFY(dialog.report_text().startsWith(QStringLiteral("%1 port %2 on gvb0: ").arg(GROUP).arg(PORT)));
    // Copy gives the report as it stands, for a ticket.
    for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("Copy")) {
            QVERIFY(button->isEnabled());
            button->click();
        }
    }
    QCOMPARE(QApplication::clipboard()->text(), dialog.report_text());
    const QString folder = qEnvironmentVariable("GRAVELIN_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        QTest::qWait(200);
        QVERIFY(dialog.grab().save(QDir(folder).filePath(QStringLiteral("diagnosis_%1.png").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')))));
    }
}

void NetnsDiagnosisDialog::request_from_the_selectors_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("adapter");
    QTest::addColumn<QString>("why");  // empty when a request is made
    QTest::newRow("all given") << "239.1.2.3" << "5000" << "eth0" << QString();
    QTest::newRow("no group") << "" << "5000" << "eth0" << "Type the group";
    QTest::newRow("unicast") << "10.0.0.1" << "5000" << "eth0" << "Type the group";
    QTest::newRow("port text") << "239.1.2.3" << "abc" << "eth0" << "Choose the UDP port";
    QTest::newRow("port 0") << "239.1.2.3" << "0" << "eth0" << "Choose the UDP port";
    QTest::newRow("no adapter") << "239.1.2.3" << "5000" << "" << "Choose the adapter";
}

void NetnsDiagnosisDialog::request_from_the_selectors()
{
    QFETCH(QString, group);
    QFETCH(QString, port);
    QFETCH(QString, adapter);
    QFETCH(QString, why);
    QString said;
    const std::optional<platform::DiagnosisRequest> request = DiagnosisDialog::request_for(group, port, adapter, &said);
    QCOMPARE(request.has_value(), why.isEmpty());
    if (request) {
        QCOMPARE(request->group, group.toStdString());
        QCOMPARE(request->port, port.toUShort());
        QCOMPARE(request->adapter, adapter.toStdString());
    } else {
        QVERIFY2(said.startsWith(why), qPrintable(said));
    }
}

QTEST_MAIN(NetnsDiagnosisDialog)
#include "netns_diagnosis_dialog.moc"
