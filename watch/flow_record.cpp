/*
 * Turns traffic snapshots into per-second rows in a file while a run is going on. open() writes
 * the header, apply() just gathers snapshots in the timelines, tick() appends the seconds taken as
 * complete, and finish() appends the rest with a table and closes the file. For each flow id,
 * written_ remembers how far the rows got, so a second is not written twice. After one failed
 * write, failed_ turns down all later ones.
 */
#include "watch/flow_record.h"

#include "watch/watch_report.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace watch {

namespace {

// Compact JSON holds no line breaks, so one object stays one line; `type` tells a reader which
// kind of line it is.
QByteArray json_line(QJsonObject object, const char *type)
{
    object.insert(QStringLiteral("type"), QLatin1String(type));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Rounds down for times before 1970 too, where plain division would round towards zero: 1999 gives
// 1, -1 gives -1 and -1001 gives -2.
std::int64_t second_of(std::int64_t ms)
{
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

} // namespace

FlowRecord::FlowRecord(const QString &file_name, engine::ExportFormat format)
    : file_(file_name), format_(format == engine::ExportFormat::csv ? format : engine::ExportFormat::json_lines),
      timelines_(HELD_SECONDS)
{
}

std::unique_ptr<FlowRecord> FlowRecord::open(const QString &file_name, const engine::ExportHeader &header,
                                             QString *error)
{
    std::unique_ptr<FlowRecord> record(new FlowRecord(file_name, engine::export_format_for(file_name)));
    if (!record->file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = QStringLiteral("cannot write the record %1: %2").arg(file_name, record->file_.errorString());
        return nullptr;
    }
    // The format chosen here from the file name stays for the whole file, as the rows and the
    // closing table follow the same member.
    const QByteArray head = record->format_ == engine::ExportFormat::csv
                                ? engine::csv_header_lines(header) + '\n' + engine::csv_timeline_columns()
                                : json_line(engine::header_json(header), "header");
    if (!record->write(head)) {
        if (error)
            *error = QStringLiteral("cannot write the record %1: %2").arg(file_name, record->file_.errorString());
        return nullptr;
    }
    return record;
}

bool FlowRecord::write(const QByteArray &bytes)
{
    if (failed_)
        return false;
    // A short write counts as a failure, and so does a failed flush. The flag is never cleared, so
    // no later rows can follow a gap or a torn line.
    failed_ = file_.write(bytes) != bytes.size() || !file_.flush();
    return !failed_;
}

void FlowRecord::apply(const TrafficSnapshot &snapshot, std::int64_t wall_minus_steady_ms)
{
    timelines_.apply(snapshot, wall_minus_steady_ms);
}

bool FlowRecord::write_seconds(std::int64_t last_second)
{
    QByteArray bytes;
    const std::vector<engine::FlowTimelines::Entry> &entries = timelines_.entries();
    // Grown to match the entries, because both vectors are indexed by flow id below.
    if (written_.size() < entries.size())
        written_.resize(entries.size());
    for (std::size_t id = 0; id < entries.size(); ++id) {
        const engine::FlowTimelines::Entry &entry = entries[id];
        if (entry.serial == 0 || entry.timeline.empty())
            continue;
        Written &written = written_[id];
        // Another serial under the same id is another flow: it starts with nothing written, or its
        // early seconds would be skipped as already done.
        if (written.serial != entry.serial)
            written = Written{entry.serial, 0};
        // Resumes after the last written second, or at the oldest one still held if that is later.
        // With seconds 100 to 105 held, 101 written and a limit of 103, this writes 102 and 103.
        // Staying within the timeline's own bounds is also what the unchecked find() below relies
        // on.
        const std::int64_t from = std::max(entry.timeline.first_second(), written.through + 1);
        const std::int64_t to = std::min(entry.timeline.last_second(), last_second);
        for (std::int64_t s = from; s <= to; ++s) {
            const engine::TimelineSecond &second = *entry.timeline.find(s);
            if (format_ == engine::ExportFormat::csv) {
                bytes += engine::csv_timeline_row(entry.previous, s, second);
            } else {
                QJsonObject object = engine::second_json(s, second);
                object.insert(QStringLiteral("flow"), qint64(entry.previous.id));
                object.insert(QStringLiteral("sender"), entry.previous.sender_address);
                // An overflow row gets a null port here, so it cannot be mistaken for a flow with
                // a real port number.
                object.insert(QStringLiteral("sender_port"),
                              entry.previous.overflow ? QJsonValue() : QJsonValue(int(entry.previous.sender_port)));
                object.insert(QStringLiteral("group"), entry.previous.destination);
                bytes += json_line(object, "second");
            }
        }
        // Left alone when the range was empty; `to` may then lie before what is already written,
        // and storing it would repeat rows.
        if (to >= from)
            written.through = to;
    }
    return bytes.isEmpty() || write(bytes);
}

bool FlowRecord::tick(std::int64_t now_ms)
{
    timelines_.advance_to(now_ms);
    // The second just ended can still grow by a hand-over under way.
    return write_seconds(second_of(now_ms - engine::FlowTimelines::HAND_OVER_MS) - 1);
}

bool FlowRecord::finish(const FlowBook &book, std::int64_t now_ms)
{
    timelines_.advance_to(now_ms);
    // Takes in the second still running, since no later call will write it.
    if (!write_seconds(second_of(now_ms)))
        return false;
    std::vector<engine::ExportFlow> rows;
    for (const FlowRow *row : book.busiest_first()) {
        engine::ExportFlow out;
        out.flow = row->flow;
        out.datagrams_per_second = row->rates.datagrams_per_second();
        out.bits_per_second = row->rates.bits_per_second();
        // Looked up by id and serial together, so a flow whose id was reused does not get the
        // times of its successor; without a match the times stay at their defaults.
        if (const engine::FlowTimelines::Entry *entry = timelines_.find(row->flow.id, row->flow.serial))
            out.times = entry->times;
        rows.push_back(out);
    }
    QByteArray bytes;
    if (format_ == engine::ExportFormat::csv) {
        bytes += "\n# to," + engine::clock_text(now_ms).toUtf8() + "\n\n" + engine::csv_table_columns();
        for (const engine::ExportFlow &row : rows)
            bytes += engine::csv_table_row(row);
    } else {
        for (const engine::ExportFlow &row : rows)
            bytes += json_line(engine::flow_row_json(row), "flow");
        bytes += json_line(QJsonObject{{"to", engine::clock_text(now_ms)}}, "end");
    }
    // Kept before closing, so that a failed write and an error on closing both make the result
    // false.
    const bool written = write(bytes);
    file_.close();
    return written && file_.error() == QFileDevice::NoError;
}

} // namespace watch
