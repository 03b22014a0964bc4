// The per-second timeline of each flow and the export built from it, checked
// against a stream whose truth the test built: gravelin-send's datagrams,
// 100 a second, counted by the real flow table and analyzer, with datagrams
// left out, swapped, paused and renumbered at known seconds. The clock is the
// test's own, so hours of seconds pass without waiting.

#include "engine/flow_export.h"
#include "engine/flow_table.h"
#include "engine/flow_timeline.h"
#include "engine/gravelin_datagram.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QtTest>
#include <map>
#include <set>

using namespace engine;

namespace {

constexpr std::int64_t WALL0_MS = 1'800'000'000'000;  // a whole second, 2027-01-15
constexpr std::int64_t STEADY0_NS = 5'000'000'000;   // the receiving side's steady clock at WALL0
constexpr std::uint32_t SENDER = 0x0a4d0001;          // 10.77.0.1
constexpr std::uint32_t GROUP = 0xeffe0c10;           // 239.254.12.16
constexpr int STEP_MS = 10;                           // 100 datagrams a second
constexpr int SNAPSHOT_MS = 40;                       // as the receiving side hands over

// What the stream does in each of its 20 seconds (second i spans WALL0 + i s).
constexpr int SECONDS = 20;
constexpr int LOSS_FROM_MS = 5000, LOSS_TO_MS = 6980;  // odd numbers left out
constexpr int SWAP_AT_MS = 9500;                      // two numbers swapped
constexpr int PAUSE_FROM_MS = 12000, PAUSE_TO_MS = 15500;  // nothing sent, numbering holds
constexpr int RESTART_AT_MS = 17000;                  // a new run of the sender, numbers from 0

struct Truth {
    std::uint64_t sent = 0;      // datagrams that arrived
    std::uint64_t bytes = 0;
    std::uint64_t left_out = 0;  // numbers skipped
    std::map<int, std::uint64_t> per_second;  // arrivals by second
};

// Drives the flow table with the stream and the timelines with its
// snapshots, ticking once a second as the window does.
struct StreamRun {
    FlowTable table;
    FlowTimelines timelines;
    Truth truth;
    FlowSnapshot last;

    explicit StreamRun(std::size_t seconds = FlowTimeline::DEFAULT_SECONDS) : timelines(seconds) {}

    void run()
    {
        std::uint64_t sequence = 0;
        std::uint64_t run_id = 1;
        std::uint8_t data[200] = {};
        const std::int64_t wall_minus_steady = WALL0_MS - STEADY0_NS / 1'000'000;
        for (int ms = 0; ms < SECONDS * 1000; ms += STEP_MS) {
            const std::int64_t steady_ns = STEADY0_NS + std::int64_t(ms) * 1'000'000;
            if (ms == RESTART_AT_MS) {
                run_id = 2;
                sequence = 0;
            }
            const bool paused = ms >= PAUSE_FROM_MS && ms < PAUSE_TO_MS;
            if (!paused) {
                std::uint64_t number = sequence++;
                if (ms >= LOSS_FROM_MS && ms <= LOSS_TO_MS && number % 2 == 1) {
                    ++truth.left_out;
                    number = sequence++;
                }
                // Swap: this slot sends the next number, the next slot this one.
                if (ms == SWAP_AT_MS)
                    number = sequence;
                else if (ms == SWAP_AT_MS + STEP_MS)
                    number = sequence - 2;
                gravelin_datagram::Header header{number, steady_ns, run_id};
                gravelin_datagram::write_header(data, sizeof data, header);
                table.add(SENDER, 5000, GROUP, data, sizeof data, sizeof data, steady_ns);
                ++truth.sent;
                truth.bytes += sizeof data;
                ++truth.per_second[ms / 1000];
            }
            const int next = ms + STEP_MS;
            if (next % SNAPSHOT_MS == 0)
                hand_over(STEADY0_NS + std::int64_t(next) * 1'000'000, wall_minus_steady);
            if (next % 1000 == 0)
                timelines.advance_to(WALL0_MS + next);
        }
    }

    void hand_over(std::int64_t steady_ns, std::int64_t wall_minus_steady)
    {
        if (!table.has_changes())
            return;
        TrafficSnapshot snapshot;
        snapshot.taken_ns = steady_ns;
        table.take_changes(snapshot.flows);
        for (const FlowSnapshot &flow : snapshot.flows)
            last = flow;
        timelines.apply(snapshot, wall_minus_steady);
    }

    std::set<int> seconds_marked(std::uint8_t mark) const
    {
        std::set<int> seconds;
        const FlowTimeline &timeline = timelines.find(0)->timeline;
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            if (timeline.at(i).marks & mark)
                seconds.insert(int(timeline.first_second() + std::int64_t(i) - WALL0_MS / 1000));
        }
        return seconds;
    }
};

FlowSnapshot flow_at(std::uint64_t id, std::uint64_t serial, std::uint64_t datagrams, std::int64_t heard_ms)
{
    FlowSnapshot flow;
    flow.id = id;
    flow.serial = serial;
    flow.sender_address = QStringLiteral("10.0.0.%1").arg(id + 1);
    flow.destination = QStringLiteral("239.1.1.1");
    flow.datagrams = datagrams;
    flow.bytes = datagrams * 1000;
    flow.last_heard_ms = heard_ms;
    return flow;
}

TrafficSnapshot snapshot_of(std::vector<FlowSnapshot> flows)
{
    TrafficSnapshot snapshot;
    snapshot.flows = std::move(flows);
    return snapshot;
}

// Splits one CSV line (the export quotes only what needs it).
QStringList csv_fields(const QByteArray &line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    const QString text = QString::fromUtf8(line);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

// The blocks of a CSV export: header lines, table, timeline; each a list of
// rows as column name -> value.
struct CsvExport {
    QMap<QString, QString> header;
    QList<QMap<QString, QString>> table, timeline;
};

CsvExport read_csv(const QByteArray &bytes)
{
    CsvExport out;
    const QList<QByteArray> lines = bytes.split('\n');
    int block = 0;
    QStringList columns;
    for (const QByteArray &line : lines) {
        if (line.isEmpty()) {
            ++block;
            columns.clear();
            continue;
        }
        if (line.startsWith("# ")) {
            const QStringList fields = csv_fields(line.mid(2));
            out.header.insert(fields.value(0), fields.value(1));
            continue;
        }
        if (columns.isEmpty()) {
            columns = csv_fields(line);
            continue;
        }
        const QStringList fields = csv_fields(line);
        QMap<QString, QString> row;
        for (int i = 0; i < columns.size(); ++i)
            row.insert(columns[i], fields.value(i));
        (block == 1 ? out.table : out.timeline).append(row);
    }
    return out;
}

ExportHeader test_header()
{
    return ExportHeader{QStringLiteral("test-host"), QStringLiteral("gva0"), QStringLiteral("10.77.0.2"), 5000,
                        {QStringLiteral("239.254.12.16")}, WALL0_MS, WALL0_MS + SECONDS * 1000,
                        QStringLiteral("test")};
}

std::vector<ExportFlow> export_rows(const StreamRun &run)
{
    const FlowTimelines::Entry *entry = run.timelines.find(0);
    return {ExportFlow{run.last, 100.0, 160000.0, entry->times, &entry->timeline}};
}

} // namespace

class TestFlowTimeline : public QObject {
    Q_OBJECT
private slots:
    void marks_the_seconds_of_each_event();
    void totals_equal_the_counts();
    void clock_times();
    void ring_keeps_the_last_hour_in_bounded_memory_data();
    void ring_keeps_the_last_hour_in_bounded_memory();
    void a_row_given_to_another_flow_starts_a_new_timeline();
    void only_rows_below_the_bound_keep_a_timeline();
    void a_slow_flow_is_not_a_gap_at_its_own_pace();
    void export_formats_carry_the_same_figures_data();
    void export_formats_carry_the_same_figures();
    void export_file_is_written_whole_or_not_at_all();
    void csv_quotes_what_needs_it();
};

void TestFlowTimeline::marks_the_seconds_of_each_event()
{
    StreamRun run;
    run.run();
    QVERIFY(run.timelines.find(0));
    // Loss is found when the next number arrives, so it lies in the seconds
    // the numbers were left out, and nowhere else.
    QCOMPARE(run.seconds_marked(MARK_LOSS), (std::set<int>{5, 6}));
    QCOMPARE(run.seconds_marked(MARK_REORDER), (std::set<int>{9}));
    // Silent from 12.0 s to 15.5 s: 12, 13 and 14 heard nothing, 15 came back.
    QCOMPARE(run.seconds_marked(MARK_GAP), (std::set<int>{12, 13, 14, 15}));
    QCOMPARE(run.seconds_marked(MARK_RESTART), (std::set<int>{17}));
    QCOMPARE(run.seconds_marked(MARK_CONTINUITY), (std::set<int>{}));
    const FlowTimeline &timeline = run.timelines.find(0)->timeline;
    for (int s : {12, 13, 14})
        QCOMPARE(timeline.find(WALL0_MS / 1000 + s)->datagrams, 0u);
}

void TestFlowTimeline::totals_equal_the_counts()
{
    StreamRun run;
    run.run();
    const FlowTimeline &timeline = run.timelines.find(0)->timeline;
    std::uint64_t datagrams = 0, bytes = 0, lost = 0, out_of_order = 0;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        datagrams += timeline.at(i).datagrams;
        bytes += timeline.at(i).bytes;
        lost += timeline.at(i).lost;
        out_of_order += timeline.at(i).out_of_order;
    }
    QCOMPARE(datagrams, run.truth.sent);
    QCOMPARE(bytes, run.truth.bytes);
    QCOMPARE(lost, run.truth.left_out);
    QCOMPARE(out_of_order, std::uint64_t(1));
    // Per second, the arrivals the stream made in it, to within one hand-over
    // (the counts land in the second of the hand-over's latest arrival).
    for (const auto &[second, sent] : run.truth.per_second) {
        const TimelineSecond *s = timeline.find(WALL0_MS / 1000 + second);
        QVERIFY(s);
        QVERIFY2(std::abs(double(s->datagrams) - double(sent)) <= SNAPSHOT_MS / STEP_MS,
                 qPrintable(QStringLiteral("second %1: %2 counted, %3 sent").arg(second).arg(s->datagrams).arg(sent)));
    }
}

void TestFlowTimeline::clock_times()
{
    StreamRun run;
    run.run();
    const FlowTimes &times = run.timelines.find(0)->times;
    // The first datagram arrived at 0 ms; the first hand-over tells its
    // latest arrival, so the first heard is known to within one hand-over.
    QVERIFY(times.first_heard_ms >= WALL0_MS && times.first_heard_ms < WALL0_MS + SNAPSHOT_MS);
    QCOMPARE(times.last_heard_ms, WALL0_MS + SECONDS * 1000 - STEP_MS);
    // The last number left out is found when the number after it arrives,
    // near the end of the loss, told by the hand-over that carries it.
    QVERIFY(times.last_loss_ms > WALL0_MS + LOSS_TO_MS - SNAPSHOT_MS);
    QVERIFY(times.last_loss_ms <= WALL0_MS + LOSS_TO_MS + SNAPSHOT_MS);
    QCOMPARE(clock_text(WALL0_MS + 250), QStringLiteral("2027-01-15T08:00:00.250Z"));
    QCOMPARE(clock_text(0), QString());
}

void TestFlowTimeline::ring_keeps_the_last_hour_in_bounded_memory_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("seconds_run");
    QTest::newRow("an hour, two hours run") << 3600 << 7200;
    QTest::newRow("an hour, just over an hour run") << 3600 << 3601;
    QTest::newRow("an hour, half an hour run") << 3600 << 1800;
    QTest::newRow("one second") << 1 << 10;
}

void TestFlowTimeline::ring_keeps_the_last_hour_in_bounded_memory()
{
    QFETCH(int, capacity);
    QFETCH(int, seconds_run);
    FlowTimelines timelines(std::size_t(capacity), 10);
    const std::int64_t steady_to_wall = WALL0_MS;  // steady ms 0 is WALL0
    for (int s = 0; s < seconds_run; ++s) {
        // Second s carries s + 1 datagrams, so every held second can be told apart.
        const std::uint64_t total = std::uint64_t(s + 1) * std::uint64_t(s + 2) / 2;
        timelines.apply(snapshot_of({flow_at(0, 1, total, std::int64_t(s) * 1000 + 500)}), steady_to_wall);
        timelines.advance_to(WALL0_MS + std::int64_t(s) * 1000 + 900);
    }
    const FlowTimeline &timeline = timelines.find(0)->timeline;
    const std::size_t held = std::size_t(std::min(capacity, seconds_run));
    QCOMPARE(timeline.size(), held);
    QCOMPARE(timeline.last_second(), WALL0_MS / 1000 + seconds_run - 1);
    QCOMPARE(timeline.first_second(), WALL0_MS / 1000 + seconds_run - std::int64_t(held));
    for (std::size_t i = 0; i < held; ++i) {
        const int s = seconds_run - int(held) + int(i);
        QCOMPARE(timeline.at(i).datagrams, std::uint32_t(s + 1));
    }
    // A few dozen bytes a second, and never more than the capacity's worth.
    QVERIFY(timeline.memory_bytes() <= std::size_t(capacity) * 32);
    QVERIFY(timeline.memory_bytes() >= held * sizeof(TimelineSecond));
    // A jump past the whole ring starts afresh instead of writing zeros.
    timelines.advance_to(WALL0_MS + std::int64_t(seconds_run + 100'000) * 1000);
    QCOMPARE(timelines.find(0)->timeline.size(), std::size_t(1));
}

void TestFlowTimeline::a_row_given_to_another_flow_starts_a_new_timeline()
{
    FlowTimelines timelines;
    timelines.apply(snapshot_of({flow_at(0, 1, 500, 1000)}), WALL0_MS);
    timelines.apply(snapshot_of({flow_at(0, 1, 900, 2000)}), WALL0_MS);
    QCOMPARE(timelines.find(0, 1)->timeline.size(), std::size_t(2));
    // The row passes to a flow of serial 7, which has counted 30 of its own.
    timelines.apply(snapshot_of({flow_at(0, 7, 30, 3000)}), WALL0_MS);
    QVERIFY(!timelines.find(0, 1));
    const FlowTimelines::Entry *entry = timelines.find(0, 7);
    QVERIFY(entry);
    QCOMPARE(entry->timeline.size(), std::size_t(1));
    QCOMPARE(entry->timeline.at(0).datagrams, 30u);
    QCOMPARE(entry->times.first_heard_ms, WALL0_MS + 3000);
}

void TestFlowTimeline::only_rows_below_the_bound_keep_a_timeline()
{
    FlowTimelines timelines(60, 3);
    std::vector<FlowSnapshot> flows;
    for (std::uint64_t id = 0; id < 10; ++id)
        flows.push_back(flow_at(id, id + 1, 10, 1000));
    timelines.apply(snapshot_of(flows), WALL0_MS);
    QVERIFY(timelines.find(2));
    QVERIFY(!timelines.find(3));
    QCOMPARE(timelines.entries().size(), std::size_t(3));
}

void TestFlowTimeline::a_slow_flow_is_not_a_gap_at_its_own_pace()
{
    // One datagram every 2 s, ticks every second: its pace, not a gap. Then
    // 20 s of silence: a gap.
    FlowTimelines timelines;
    std::uint64_t count = 0;
    std::int64_t t = 0;
    for (; t < 20'000; t += 1000) {
        if (t % 2000 == 0)
            timelines.apply(snapshot_of({flow_at(0, 1, ++count, t)}), WALL0_MS);
        timelines.advance_to(WALL0_MS + t + 999);
    }
    for (std::size_t i = 0; i < timelines.find(0)->timeline.size(); ++i)
        QCOMPARE(timelines.find(0)->timeline.at(i).marks & MARK_GAP, 0);
    for (; t < 40'000; t += 1000)
        timelines.advance_to(WALL0_MS + t + 999);
    timelines.apply(snapshot_of({flow_at(0, 1, ++count, t)}), WALL0_MS);
    const FlowTimeline &timeline = timelines.find(0)->timeline;
    QVERIFY(timeline.find(WALL0_MS / 1000 + 40)->marks & MARK_GAP);
    QVERIFY(timeline.find(WALL0_MS / 1000 + 25)->marks & MARK_GAP);
    QCOMPARE(timeline.find(WALL0_MS / 1000 + 18)->marks & MARK_GAP, 0);
}

void TestFlowTimeline::export_formats_carry_the_same_figures_data()
{
    QTest::addColumn<QString>("file_name");
    QTest::newRow("csv") << QStringLiteral("record.csv");
    QTest::newRow("json") << QStringLiteral("record.json");
    QTest::newRow("json lines") << QStringLiteral("record.jsonl");
}

void TestFlowTimeline::export_formats_carry_the_same_figures()
{
    QFETCH(QString, file_name);
    StreamRun run;
    run.run();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(write_export(buffer, export_format_for(file_name), test_header(), export_rows(run)));
    const QByteArray bytes = buffer.data();

    // Whatever the format: the table row and the seconds, as plain maps.
    QMap<QString, QString> header;
    QMap<QString, QString> table;
    QList<QMap<QString, QString>> seconds;
    const auto object_map = [](const QJsonObject &object) {
        QMap<QString, QString> map;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.value().isArray()) {
                QStringList items;
                for (const QJsonValue &v : it.value().toArray())
                    items << v.toString();
                map.insert(it.key(), items.join(QLatin1Char(' ')));
            } else {
                map.insert(it.key(), it.value().isDouble() ? QString::number(it.value().toInteger())
                                                           : it.value().toString());
            }
        }
        return map;
    };
    switch (export_format_for(file_name)) {
    case ExportFormat::csv: {
        const CsvExport csv = read_csv(bytes);
        header = csv.header;
        QCOMPARE(csv.table.size(), 1);
        table = csv.table[0];
        seconds = csv.timeline;
        break;
    }
    case ExportFormat::json: {
        const QJsonObject document = QJsonDocument::fromJson(bytes).object();
        header = object_map(document[QStringLiteral("header")].toObject());
        const QJsonArray flows = document[QStringLiteral("flows")].toArray();
        QCOMPARE(flows.size(), 1);
        table = object_map(flows[0].toObject());
        for (const QJsonValue &second : flows[0].toObject()[QStringLiteral("timeline")].toArray())
            seconds << object_map(second.toObject());
        break;
    }
    case ExportFormat::json_lines:
        for (const QByteArray &line : bytes.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
            QCOMPARE(error.error, QJsonParseError::NoError);
            const QString type = object[QStringLiteral("type")].toString();
            if (type == QLatin1String("header"))
                header = object_map(object);
            else if (type == QLatin1String("flow"))
                table = object_map(object);
            else if (type == QLatin1String("second"))
                seconds << object_map(object);
            else
                QFAIL(qPrintable(QStringLiteral("unknown line type %1").arg(type)));
        }
        break;
    }

    QCOMPARE(header.value(QStringLiteral("host")), QStringLiteral("test-host"));
    QCOMPARE(header.value(QStringLiteral("adapter")), QStringLiteral("gva0"));
    QCOMPARE(header.value(QStringLiteral("port")), QStringLiteral("5000"));
    QCOMPARE(header.value(QStringLiteral("groups")), QStringLiteral("239.254.12.16"));
    QCOMPARE(header.value(QStringLiteral("from")), clock_text(WALL0_MS));
    QCOMPARE(header.value(QStringLiteral("to")), clock_text(WALL0_MS + SECONDS * 1000));

    // The table's exact figures are the stream's own counts.
    QCOMPARE(table.value(QStringLiteral("datagrams")).toULongLong(), run.truth.sent);
    QCOMPARE(table.value(QStringLiteral("bytes")).toULongLong(), run.truth.bytes);
    QCOMPARE(table.value(QStringLiteral("lost")).toULongLong(), run.truth.left_out);
    QCOMPARE(table.value(QStringLiteral("out_of_order")), QStringLiteral("1"));
    QCOMPARE(table.value(QStringLiteral("sender")), QStringLiteral("10.77.0.1"));
    QCOMPARE(table.value(QStringLiteral("sender_port")), QStringLiteral("5000"));
    QCOMPARE(table.value(QStringLiteral("kind")), QStringLiteral("gravelin-send"));
    QCOMPARE(table.value(QStringLiteral("first_heard")), clock_text(run.timelines.find(0)->times.first_heard_ms));
    QCOMPARE(table.value(QStringLiteral("last_loss")), clock_text(run.timelines.find(0)->times.last_loss_ms));

    // The seconds add up to the table, and the loss lies where it was made.
    std::uint64_t datagrams = 0, lost = 0;
    std::set<int> loss_seconds, gap_seconds;
    for (const auto &second : seconds) {
        datagrams += second.value(QStringLiteral("datagrams")).toULongLong();
        lost += second.value(QStringLiteral("lost")).toULongLong();
        const QDateTime time = QDateTime::fromString(second.value(QStringLiteral("time")), Qt::ISODateWithMs);
        QVERIFY(time.isValid());
        const int s = int(time.toMSecsSinceEpoch() / 1000 - WALL0_MS / 1000);
        const QStringList marks = second.value(QStringLiteral("marks")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (marks.contains(QStringLiteral("loss")))
            loss_seconds.insert(s);
        if (marks.contains(QStringLiteral("gap")))
            gap_seconds.insert(s);
    }
    // Every second of the stream, and the one the last tick began.
    QCOMPARE(seconds.size(), SECONDS + 1);
    QCOMPARE(datagrams, run.truth.sent);
    QCOMPARE(lost, run.truth.left_out);
    QCOMPARE(loss_seconds, (std::set<int>{5, 6}));
    QCOMPARE(gap_seconds, (std::set<int>{12, 13, 14, 15}));
}

void TestFlowTimeline::export_file_is_written_whole_or_not_at_all()
{
    StreamRun run;
    run.run();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("record.csv"));
    QString error;
    QVERIFY2(export_to_file(path, test_header(), export_rows(run), &error), qPrintable(error));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray first = written.readAll();
    written.close();
    QCOMPARE(read_csv(first).table.size(), 1);

    // Cancelled half-way: the file that was there stays as it was, and no
    // temporary file is left beside it.
    QVERIFY(!export_to_file(path, test_header(), export_rows(run), &error,
                            [](std::size_t done, std::size_t) { return done == 0; }));
    QVERIFY(error.contains(QStringLiteral("cancelled")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), first);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("record.csv")});

    // A folder that is not there: an error in plain words.
    error.clear();
    QVERIFY(!export_to_file(dir.filePath(QStringLiteral("missing/record.json")), test_header(), export_rows(run),
                            &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write")), qPrintable(error));
}

void TestFlowTimeline::csv_quotes_what_needs_it()
{
    QCOMPARE(csv_field(QStringLiteral("10.0.0.1")), QByteArray("10.0.0.1"));
    QCOMPARE(csv_field(QStringLiteral("other senders (over 10,000)")), QByteArray("\"other senders (over 10,000)\""));
    QCOMPARE(csv_field(QStringLiteral("say \"hi\"")), QByteArray("\"say \"\"hi\"\"\""));
    FlowSnapshot overflow = flow_at(3, 4, 10, 0);
    overflow.overflow = true;
    overflow.sender_address = QStringLiteral("other senders (over 10,000)");
    const QStringList fields = csv_fields(csv_table_row(ExportFlow{overflow, 0, 0, {}, nullptr}).trimmed());
    QCOMPARE(fields.value(1), overflow.sender_address);
    QCOMPARE(fields.value(2), QString());  // no port for the overflow row
    QCOMPARE(fields.size(), csv_fields(csv_table_columns().trimmed()).size());
}

QTEST_GUILESS_MAIN(TestFlowTimeline)
#include "test_flow_timeline.moc"
