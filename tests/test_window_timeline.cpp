// The window's timeline dock and File > Export…: a flow fed through the same
// slots the socket worker's snapshots reach, with loss in two known seconds
// of its past, must be drawn with its loss (in the window as built, with its
// workers running: they hold threads of the pool Qt's painting also uses),
// and exported with the table's exact figures and those seconds marked.

#include "window_support.h"

#include "app/gravelin_window.h"
#include "app/timeline_view.h"
#include "app/traffic_model.h"
#include "app/traffic_table.h"

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest/QtTest>
#include <chrono>
#include <set>

namespace {

constexpr std::uint64_t GENERATION = 7;
constexpr int SECONDS = 12;
constexpr std::uint64_t PER_SECOND = 1000;
constexpr std::uint64_t LOST_PER_SECOND = 250;
const std::set<int> LOSS_SECONDS{4, 5};  // seconds after the first

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

class TestWindowTimeline : public QObject {
    Q_OBJECT
private slots:
    void a_flow_with_loss_is_drawn_and_exported();
};

void TestWindowTimeline::a_flow_with_loss_is_drawn_and_exported()
{
    TempAppData app_data;
    GravelinWindow window;
    window.show();
    TimelinePanel &panel = window.timeline_panel();
    TrafficTable &table = window.traffic_table();
    table.on_socket_opened(GENERATION);
    panel.on_socket_opened(GENERATION);

    // A flow heard in each of the last SECONDS seconds, the middle of each,
    // one snapshot a second, losing LOST_PER_SECOND in two of them.
    const std::int64_t now_steady = steady_ms();
    const std::int64_t now_wall = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t first_second = (now_wall - SECONDS * 1000) / 1000;
    FlowSnapshot flow;
    flow.id = 0;
    flow.serial = 1;
    flow.sender_address = QStringLiteral("10.77.0.2");
    flow.sender_port = 5004;
    flow.destination = QStringLiteral("239.254.12.16");
    flow.figures.kind = engine::PayloadKind::Gravelin;
    flow.figures.has_sequence = true;
    std::set<std::int64_t> loss_wall_seconds;
    for (int s = 0; s < SECONDS; ++s) {
        const std::int64_t heard_wall = (first_second + s) * 1000 + 500;
        flow.datagrams += PER_SECOND;
        flow.bytes += PER_SECOND * 1316;
        flow.figures.expected += PER_SECOND;
        if (LOSS_SECONDS.count(s)) {
            flow.datagrams -= LOST_PER_SECOND;
            flow.bytes -= LOST_PER_SECOND * 1316;
            flow.figures.lost += LOST_PER_SECOND;
            loss_wall_seconds.insert(first_second + s);
        }
        flow.last_heard_ms = now_steady - (now_wall - heard_wall);
        TrafficSnapshot snapshot;
        snapshot.socket_generation = GENERATION;
        snapshot.taken_ns = flow.last_heard_ms * 1'000'000;
        snapshot.flows = {flow};
        table.on_traffic(snapshot);
        panel.on_traffic(snapshot);
    }
    table.on_packet_rate_tick();
    panel.on_tick();

    // The table's first row is the flow, and the panel shows it.
    const std::optional<FlowSnapshot> shown = table.model()->flow(0);
    QVERIFY(shown);
    const engine::FlowTimelines::Entry *entry = panel.timelines().find(0, 1);
    QVERIFY(entry);
    QVERIFY(panel.widget()->findChild<QLabel *>(QStringLiteral("timeline_title"))->text().contains(
        QStringLiteral("10.77.0.2:5004 → 239.254.12.16")));
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(entry->times.last_loss_ms).toSecsSinceEpoch(),
             *loss_wall_seconds.rbegin());

    // Drawn, with the loss in red: painting must not wait on the pool the
    // workers hold.
    panel.view()->resize(800, 200);
    const QImage image = panel.view()->grab().toImage();
    int red = 0;
    const QRgb loss = TimelineView::mark_color(engine::MARK_LOSS).rgb();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            red += image.pixel(x, y) == loss;
    }
    QVERIFY2(red > 50, qPrintable(QStringLiteral("%1 loss pixels").arg(red)));
    // The latest seconds are at the right edge of the plot.
    QVERIFY(panel.view()->text_at(panel.view()->width() - 80).contains(QStringLiteral("datagrams/s")));

    // Exported: the table's exact figures, and loss marked in its seconds only.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ticket.json"));
    QString error;
    QVERIFY2(panel.export_to(path, &error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray flows = document[QStringLiteral("flows")].toArray();
    QCOMPARE(flows.size(), 1);
    const QJsonObject row = flows[0].toObject();
    QCOMPARE(row[QStringLiteral("datagrams")].toInteger(), qint64(shown->datagrams));
    QCOMPARE(row[QStringLiteral("bytes")].toInteger(), qint64(shown->bytes));
    QCOMPARE(row[QStringLiteral("lost")].toInteger(), qint64(LOST_PER_SECOND * LOSS_SECONDS.size()));
    QCOMPARE(row[QStringLiteral("datagrams")].toInteger(),
             qint64(SECONDS * PER_SECOND - LOST_PER_SECOND * LOSS_SECONDS.size()));
    std::set<std::int64_t> marked;
    qint64 datagrams = 0;
    for (const QJsonValue &value : row[QStringLiteral("timeline")].toArray()) {
        const QJsonObject second = value.toObject();
        datagrams += second[QStringLiteral("datagrams")].toInteger();
        if (second[QStringLiteral("marks")].toArray().contains(QStringLiteral("loss")))
            marked.insert(QDateTime::fromString(second[QStringLiteral("time")].toString(), Qt::ISODateWithMs)
                              .toSecsSinceEpoch());
    }
    QCOMPARE(marked, loss_wall_seconds);
    QCOMPARE(datagrams, row[QStringLiteral("datagrams")].toInteger());
    const QJsonObject header = document[QStringLiteral("header")].toObject();
    QCOMPARE(header[QStringLiteral("program")].toString(), QStringLiteral("Gravelin v0.0.1"));
    QVERIFY(!header[QStringLiteral("host")].toString().isEmpty());

    // Stop: the timelines go with the table's rows.
    table.clear();
    panel.clear();
    QVERIFY(!panel.timelines().find(0));
}

QTEST_MAIN(TestWindowTimeline)
#include "test_window_timeline.moc"
