// The window's Why… dialog looking for real: the test moves into namespace b
// (the dialog's thread, and the commands it runs, go with it), makes a cause
// there, has namespace a send, and the dialog must name that cause in its
// headline and in the report it copies. Then the whole window in b: a joined
// group that stays silent is looked at on its own, and its row says why.
// With GRAVELIN_SCREENSHOT_DIR set, each dialog and the window are saved
// there as PNGs.

#include "app/diagnosis_dialog.h"
#include "app/group_diagnoses.h"
#include "window_netns_support.h"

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

} // namespace

Q_DECLARE_METATYPE(engine::Diagnosis)

class NetnsDiagnosisDialog : public QObject {
    Q_OBJECT

private slots:
    // First: the window's workers run on pool threads, which stay in the
    // namespace they were started in, and painting a dialog starts some.
    void silent_row_says_why();
    void names_the_cause_data();
    void names_the_cause();
    void request_from_the_selectors_data();
    void request_from_the_selectors();
};

void NetnsDiagnosisDialog::names_the_cause_data()
{
    QTest::addColumn<DiagnosisCause>("cause");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("headline");
    QTest::newRow("healthy") << DiagnosisCause::none << QString() << "arrives";
    QTest::newRow("reverse-path filter") << DiagnosisCause::reverse_path << "reverse_path_filter"
                                         << "reaches the adapter, dropped by the reverse-path filter";
    QTest::newRow("firewall") << DiagnosisCause::firewall << "firewall" << "reaches the adapter, dropped by the firewall";
    QTest::newRow("adapter down") << DiagnosisCause::adapter_down << "adapter_down" << "adapter gvb0 is down";
}

void NetnsDiagnosisDialog::names_the_cause()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    QFETCH(DiagnosisCause, cause);
    QFETCH(QString, id);
    QFETCH(QString, headline);
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const QString a = pair.name_a();
    std::string source;
    const QString made = make_diagnosis_cause(pair, cause, QLatin1String(GROUP), PORT, &source);
    QVERIFY2(made.isEmpty(), qPrintable(made));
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

namespace {

using window_netns::interface_entry;
using window_netns::known_flows;
using window_netns::traffic_cell;

// A counter of /proc/net/netstat in the calling thread's namespace.
quint64 netstat_counter(const QString &name)
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        const QStringList names = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList values = lines[i + 1].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype at = names.indexOf(name);
        if (at > 0 && at < values.size())
            return values[at].toULongLong();
    }
    return 0;
}

// The row of the joined group that nothing reached, or -1.
int silent_row(const GravelinWindow &window, const QString &group)
{
    const TrafficModel *model = window.traffic_table().model();
    for (int r = 0; r < model->rowCount(); ++r) {
        if (!model->flow_id(r) && model->group_of_row(r) == group)
            return r;
    }
    return -1;
}

} // namespace

// One window per process, before any other test starts pool threads.
void NetnsDiagnosisDialog::silent_row_says_why()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft"});
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    std::string source;
    const QString made = make_diagnosis_cause(pair, DiagnosisCause::reverse_path, QLatin1String(GROUP), PORT, &source);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QVERIFY(pair.enter_b());
    // gvb0's link-local IPv6 address settles first, so the adapter list the
    // window starts with is the one it keeps.
    const auto settled = [&pair] {
        QString out;
        pair.ip(pair.name_b(), {"-6", "addr", "show", "dev", NetnsPair::VETH_B}, &out);
        return out.isEmpty() || (out.contains(QLatin1String("fe80")) && !out.contains(QLatin1String("tentative")));
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 10'000);

    TempAppData app_data;
    auto window = make_window();
    window->resize(1500, 560);
    window->show();
    const int entry = interface_entry(*window, QStringLiteral("gvb0 -- ['10.77.0.2']"));
    QStringList entries;
    for (int i = 0; i < window->interface_cmb->count(); ++i)
        entries << window->interface_cmb->itemText(i);
    QVERIFY2(entry >= 0, qPrintable(entries.join(QLatin1String(" | "))));
    window->interface_cmb->setCurrentIndex(entry);
    window->port_cmb->setEditText(QString::number(PORT));
    window->start_stop_btn->click();
    QVERIFY(window->socket_worker().is_open());
    window->join_cmb->setEditText(QLatin1String(GROUP));
    window->join_btn->click();
    QVERIFY(window->socket_controls().is_joined(QLatin1String(GROUP)));
    window->group_diagnoses().set_listen_ms(2000);
    const quint64 rp_before = netstat_counter(QStringLiteral("IPReversePathFilter"));
    QSignalSpy diagnosed(&window->group_diagnoses(), &GroupDiagnoses::diagnosed);

    // 1200 datagrams 10 ms apart outlast the silence before the look and the look.
    std::future<std::size_t> sending = std::async(std::launch::async, [&pair, source] {
        return send_udp_from(pair, pair.name_a(), source, GROUP, PORT, std::vector<std::string>(1200, std::string(100, 'r')),
                             10'000);
    });
    const TrafficModel *model = window->traffic_table().model();
    // Silent for a few seconds, the group is looked at, and its row says so while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(silent_row(*window, QLatin1String(GROUP)) >= 0 &&
                                 traffic_cell(*window, silent_row(*window, QLatin1String(GROUP)), TrafficModel::Diagnosis)
                                     .startsWith(QLatin1String("looking")),
                             10'000);
    QTRY_VERIFY(!window->packet_table_view->isColumnHidden(TrafficModel::Diagnosis));
    const QString folder = qEnvironmentVariable("GRAVELIN_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        QVERIFY(window->grab().save(QDir(folder).filePath(QStringLiteral("window_silent_row_looking.png"))));
    QVERIFY(diagnosed.wait(15'000));
    const engine::Diagnosis diagnosis = diagnosed.first().first().value<engine::Diagnosis>();
    QCOMPARE(diagnosis.cause, QStringLiteral("reverse_path_filter"));
    const int row = silent_row(*window, QLatin1String(GROUP));
    QVERIFY(row >= 0);
    QCOMPARE(traffic_cell(*window, row, TrafficModel::Address), QStringLiteral("nothing received"));
    QCOMPARE(traffic_cell(*window, row, TrafficModel::Diagnosis),
             QStringLiteral("reaches the adapter, dropped by the reverse-path filter"));
    QVERIFY(model->index(row, TrafficModel::Diagnosis).data(Qt::ToolTipRole).toString().contains(QLatin1String("rp_filter")));
    // The kernel's own counter rose at least as much as the diagnosis saw it rise.
    const quint64 rp_after = netstat_counter(QStringLiteral("IPReversePathFilter"));
    quint64 seen = 0;
    for (const engine::DiagnosisCheck &check : diagnosis.checks) {
        for (const auto &[name, value] : check.evidence) {
            if (name == QLatin1String("IPReversePathFilter_rise"))
                seen = value.toULongLong();
        }
    }
    QVERIFY(seen > 0);
    QVERIFY2(rp_after - rp_before >= seen, qPrintable(QStringLiteral("%1 - %2 < %3").arg(rp_after).arg(rp_before).arg(seen)));
    // No datagram reached the window's socket either.
    QCOMPARE(known_flows(*window).size(), std::size_t(0));

    // Why… on the row opens the whole diagnosis the row came from, without looking again.
    QTRY_VERIFY(window->packet_table_view->indexWidget(model->index(row, TrafficModel::View)));
    auto *why = qobject_cast<QPushButton *>(window->packet_table_view->indexWidget(model->index(row, TrafficModel::View)));
    QVERIFY(why);
    QCOMPARE(why->text(), QStringLiteral("Why…"));
    if (!folder.isEmpty()) {
        QTest::qWait(300);
        QVERIFY(window->grab().save(QDir(folder).filePath(QStringLiteral("window_silent_row_reverse_path.png"))));
    }
    why->click();
    DiagnosisDialog *dialog = window->group_diagnoses().dialog(QLatin1String(GROUP));
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->looking());
    QVERIFY2(dialog->status_text().contains(QLatin1String("reverse-path filter")), qPrintable(dialog->status_text()));
    QVERIFY(dialog->report_text().contains(QLatin1String("IPReversePathFilter_rise")));
    if (!folder.isEmpty()) {
        QTest::qWait(200);
        QVERIFY(dialog->grab().save(QDir(folder).filePath(QStringLiteral("window_why_from_row.png"))));
    }
    // The context menu's Why… on the same row raises that same dialog.
    window->packet_table_view->setCurrentIndex(model->index(row, TrafficModel::Address));
    window->traffic_table().why_action()->trigger();
    QCOMPARE(window->group_diagnoses().dialog(QLatin1String(GROUP)), dialog);
    dialog->close();

    // Stop: the rows and their findings go.
    window->start_stop_btn->click();
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(sending.get() > 0);
}

QTEST_MAIN(NetnsDiagnosisDialog)
#include "netns_diagnosis_dialog.moc"
