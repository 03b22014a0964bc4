/*
 * Turns flow rows and their per-second timelines into CSV, JSON or JSON Lines and writes them to a
 * device or a file. Small builders each make one CSV line or one JSON object, and write_export
 * strings them together in the order of the chosen format. export_to_file picks that format from
 * the file name, runs write_export on a temporary file and renames it only when everything
 * succeeded. Nothing is shared between calls; failure and cancelling both travel back as false,
 * and only export_to_file tells them apart.
 */
#include "engine/flow_export.h"

#include "engine/flow_analysis_text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace engine {

namespace {

// The cast picks the same QByteArray::number overload on every platform, and narrower counts and
// ports widen into it without loss.
QByteArray number(std::uint64_t value)
{
    return QByteArray::number(qulonglong(value));
}

// Exact, full stop whatever the locale, no exponent for everyday figures.
QByteArray decimal(double value)
{
    // Fixed notation with three decimals: 1234.5 gives 1234.500.
    return QByteArray::number(value, 'f', 3);
}

QString kind_text(const FlowFigures &figures)
{
    // A kind without a name still fills its column, as "unknown".
    const std::string name = payload_kind_name(figures.kind);
    return name.empty() ? QStringLiteral("unknown") : QString::fromStdString(name);
}

// Fields must arrive already escaped, since they are joined as they are. An empty field keeps its
// place, so later columns do not shift: "1", "" and "x" give 1,,x and a line feed.
QByteArray join_fields(const QList<QByteArray> &fields)
{
    QByteArray line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            line += ',';
        line += fields[i];
    }
    return line + '\n';
}

// Goes through qint64 because QJsonValue has a constructor for signed 64-bit integers but none for
// unsigned ones.
QJsonValue json_count(std::uint64_t value)
{
    // JSON numbers are doubles to most readers: exact up to 2^53.
    return QJsonValue(qint64(value));
}

bool write_all(QIODevice &device, const QByteArray &bytes)
{
    // A short write counts as failure just like the -1 of an error; the rest is not tried again.
    return device.write(bytes) == bytes.size();
}

} // namespace

ExportFormat export_format_for(const QString &file_name)
{
    // suffix() is what follows the last dot, so "a.json.csv" is CSV, and lower-casing lets
    // "A.JSON" match.
    const QString suffix = QFileInfo(file_name).suffix().toLower();
    if (suffix == QLatin1String("json"))
        return ExportFormat::json;
    if (suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson"))
        return ExportFormat::json_lines;
    return ExportFormat::csv;
}

QString clock_text(std::int64_t wall_ms)
{
    // Zero stands for an unknown time, so the epoch itself cannot be shown; 1000 gives
    // 1970-01-01T00:00:01.000Z.
    if (wall_ms == 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch(wall_ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// ---------------------------------------------------------------- CSV

QByteArray csv_field(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // Searching the UTF-8 bytes is enough: these four are ASCII and never occur inside a
    // multi-byte character.
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r'))
        return bytes;
    // Inner quotes are doubled before the outer pair is added, otherwise the outer pair would be
    // doubled too: a"b becomes "a""b".
    bytes.replace("\"", "\"\"");
    return '"' + bytes + '"';
}

QByteArray csv_header_lines(const ExportHeader &header)
{
    QByteArray lines;
    // Only the value is escaped; keys are literals that need no quoting. An unknown time leaves
    // its line with nothing after the comma.
    const auto line = [&lines](const char *key, const QString &value) {
        lines += QByteArray("# ") + key + ',' + csv_field(value) + '\n';
    };
    line("program", header.program);
    line("host", header.host);
    line("adapter", header.adapter);
    line("address", header.address);
    line("port", QString::number(header.port));
    line("groups", header.groups.join(QLatin1Char(' ')));
    line("from", clock_text(header.from_ms));
    line("to", clock_text(header.to_ms));
    return lines;
}

QByteArray csv_table_columns()
{
    // Names and order must match the fields of csv_table_row one for one; nothing checks this, so
    // change both together.
    return "flow,sender,sender_port,group,kind,datagrams,bytes,datagrams_per_s,bits_per_s,expected,lost,"
           "out_of_order,duplicates,continuity_errors,jitter_ms,restarts,first_heard,last_heard,last_loss\n";
}

QByteArray csv_table_row(const ExportFlow &row)
{
    const FlowSnapshot &flow = row.flow;
    const FlowFigures &f = flow.figures;
    // Leaves the field empty when the figure does not apply to the flow's kind, so a reader can
    // tell "not measured" from a measured 0. The value is formatted either way, as arguments are
    // evaluated before the call.
    const auto when = [](bool has, QByteArray value) { return has ? value : QByteArray(); };
    return join_fields({
        number(flow.id),
        csv_field(flow.sender_address),
        flow.overflow ? QByteArray() : number(flow.sender_port),
        csv_field(flow.destination),
        csv_field(kind_text(f)),
        number(flow.datagrams),
        number(flow.bytes),
        decimal(row.datagrams_per_second),
        decimal(row.bits_per_second),
        when(f.has_sequence, number(f.expected)),
        when(f.has_sequence, number(f.lost)),
        when(f.has_sequence, number(f.out_of_order)),
        when(f.has_sequence, number(f.duplicates)),
        when(f.has_continuity, number(f.continuity_errors)),
        when(f.has_jitter, decimal(f.jitter_ms)),
        number(f.restarts),
        clock_text(row.times.first_heard_ms).toUtf8(),
        clock_text(row.times.last_heard_ms).toUtf8(),
        clock_text(row.times.last_loss_ms).toUtf8(),
    });
}

QByteArray csv_timeline_columns()
{
    // Must stay in step with the fields of csv_timeline_row, in the same order.
    return "flow,sender,sender_port,group,time,datagrams,bytes,bits_per_s,lost,out_of_order,duplicates,"
           "continuity_errors,restarts,marks\n";
}

QByteArray csv_timeline_row(const FlowSnapshot &flow, std::int64_t second, const TimelineSecond &s)
{
    // `second` counts whole seconds since the epoch, hence the factor 1000 for clock_text. As a
    // row covers one second, its bit rate is simply bytes times 8: 1250 bytes give 10000. The
    // marks share one field, separated by spaces, and skip csv_field, so a mark name must hold no
    // comma, quote or line break.
    return join_fields({
        number(flow.id),
        csv_field(flow.sender_address),
        flow.overflow ? QByteArray() : number(flow.sender_port),
        csv_field(flow.destination),
        clock_text(second * 1000).toUtf8(),
        number(s.datagrams),
        number(s.bytes),
        number(s.bytes * 8),
        number(s.lost),
        number(s.out_of_order),
        number(s.duplicates),
        number(s.continuity_errors),
        number(s.restarts),
        QByteArray::fromStdString(mark_names(s.marks, ' ')),
    });
}

// ---------------------------------------------------------------- JSON

QJsonObject header_json(const ExportHeader &header)
{
    // Unknown times become null rather than an empty string, and the key stays present.
    return QJsonObject{
        {"program", header.program},
        {"host", header.host},
        {"adapter", header.adapter},
        {"address", header.address},
        {"port", int(header.port)},
        {"groups", QJsonArray::fromStringList(header.groups)},
        {"from", header.from_ms ? QJsonValue(clock_text(header.from_ms)) : QJsonValue()},
        {"to", header.to_ms ? QJsonValue(clock_text(header.to_ms)) : QJsonValue()},
    };
}

QJsonObject flow_row_json(const ExportFlow &row)
{
    const FlowSnapshot &flow = row.flow;
    const FlowFigures &f = flow.figures;
    // A default QJsonValue is null, so every row has the same keys whatever its kind; null plays
    // the part of the empty CSV field.
    const auto when = [](bool has, QJsonValue value) { return has ? value : QJsonValue(); };
    const auto time = [](std::int64_t ms) { return ms ? QJsonValue(clock_text(ms)) : QJsonValue(); };
    return QJsonObject{
        {"flow", json_count(flow.id)},
        {"sender", flow.sender_address},
        {"sender_port", flow.overflow ? QJsonValue() : QJsonValue(int(flow.sender_port))},
        {"group", flow.destination},
        {"kind", kind_text(f)},
        {"datagrams", json_count(flow.datagrams)},
        {"bytes", json_count(flow.bytes)},
        {"datagrams_per_s", row.datagrams_per_second},
        {"bits_per_s", row.bits_per_second},
        {"expected", when(f.has_sequence, json_count(f.expected))},
        {"lost", when(f.has_sequence, json_count(f.lost))},
        {"out_of_order", when(f.has_sequence, json_count(f.out_of_order))},
        {"duplicates", when(f.has_sequence, json_count(f.duplicates))},
        {"continuity_errors", when(f.has_continuity, json_count(f.continuity_errors))},
        {"jitter_ms", when(f.has_jitter, f.jitter_ms)},
        {"restarts", qint64(f.restarts)},
        {"first_heard", time(row.times.first_heard_ms)},
        {"last_heard", time(row.times.last_heard_ms)},
        {"last_loss", time(row.times.last_loss_ms)},
    };
}

QJsonObject second_json(std::int64_t second, const TimelineSecond &s)
{
    QJsonArray marks;
    // The joined names are split again at the spaces, so a name must not contain one. Skipping
    // empty parts makes a second without marks give [] instead of [""].
    for (const QString &name : QString::fromStdString(mark_names(s.marks, ' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        marks.append(name);
    return QJsonObject{
        {"time", clock_text(second * 1000)},
        {"datagrams", qint64(s.datagrams)},
        {"bytes", json_count(s.bytes)},
        {"bits_per_s", json_count(s.bytes * 8)},
        {"lost", qint64(s.lost)},
        {"out_of_order", qint64(s.out_of_order)},
        {"duplicates", qint64(s.duplicates)},
        {"continuity_errors", qint64(s.continuity_errors)},
        {"restarts", qint64(s.restarts)},
        {"marks", marks},
    };
}

// ---------------------------------------------------------------- whole files

bool write_export(QIODevice &device, ExportFormat format, const ExportHeader &header,
                  const std::vector<ExportFlow> &rows, const ExportProgress &progress)
{
    // Without a callback the export just goes on. The callback hears the number of flows finished
    // before each flow and the total at the end: for two rows 0, 1 and 2 of 2.
    const auto report = [&](std::size_t done) { return !progress || progress(done, rows.size()); };
    switch (format) {
    case ExportFormat::csv: {
        // The whole table is built in memory and written before the first progress report, so
        // cancelling at the first report leaves it on the device.
        QByteArray table = csv_header_lines(header) + '\n' + csv_table_columns();
        for (const ExportFlow &row : rows)
            table += csv_table_row(row);
        if (!write_all(device, table + '\n' + csv_timeline_columns()))
            return false;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!report(r))
                return false;
            const FlowTimeline *timeline = rows[r].timeline;
            // A flow without a timeline adds no rows here but has been counted in the progress.
            if (!timeline)
                continue;
            // One buffer and one write per flow: memory is bounded by the longest timeline, and
            // cancelling takes effect between flows, not within one.
            QByteArray lines;
            // Entry i belongs to second first_second() + i: with a first second of 100, entry 2 is
            // second 102.
            for (std::size_t i = 0; i < timeline->size(); ++i)
                lines += csv_timeline_row(rows[r].flow, timeline->first_second() + std::int64_t(i), timeline->at(i));
            if (!write_all(device, lines))
                return false;
        }
        // Returning false even here fails the export, though all the bytes have been handed over.
        return report(rows.size());
    }
    case ExportFormat::json_lines: {
        QJsonObject head = header_json(header);
        // The "type" key tells a reader which of the three record shapes a line holds.
        head.insert(QStringLiteral("type"), QStringLiteral("header"));
        // Compact output contains no line breaks, which is what keeps each record on a single
        // line.
        QByteArray lines = QJsonDocument(head).toJson(QJsonDocument::Compact) + '\n';
        for (const ExportFlow &row : rows) {
            QJsonObject object = flow_row_json(row);
            object.insert(QStringLiteral("type"), QStringLiteral("flow"));
            lines += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        }
        if (!write_all(device, lines))
            return false;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!report(r))
                return false;
            const FlowTimeline *timeline = rows[r].timeline;
            if (!timeline)
                continue;
            QByteArray seconds;
            for (std::size_t i = 0; i < timeline->size(); ++i) {
                QJsonObject object = second_json(timeline->first_second() + std::int64_t(i), timeline->at(i));
                object.insert(QStringLiteral("type"), QStringLiteral("second"));
                // The object for a second does not name its flow, so the id is added to link it to
                // the matching "flow" line.
                object.insert(QStringLiteral("flow"), json_count(rows[r].flow.id));
                seconds += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
            }
            if (!write_all(device, seconds))
                return false;
        }
        return report(rows.size());
    }
    case ExportFormat::json: {
        // Unlike the other formats, the document is assembled completely before anything is
        // written, so cancelling before the last report leaves the device untouched, at the cost
        // of holding every timeline in memory.
        QJsonArray flows;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!report(r))
                return false;
            QJsonObject object = flow_row_json(rows[r]);
            // A flow without a timeline gets no "timeline" key, while an empty timeline gives an
            // empty array.
            if (const FlowTimeline *timeline = rows[r].timeline) {
                QJsonArray seconds;
                for (std::size_t i = 0; i < timeline->size(); ++i)
                    seconds.append(second_json(timeline->first_second() + std::int64_t(i), timeline->at(i)));
                object.insert(QStringLiteral("timeline"), seconds);
            }
            flows.append(object);
        }
        const QJsonObject document{{"header", header_json(header)}, {"flows", flows}};
        // The final report is made only once the device has taken all the bytes.
        return write_all(device, QJsonDocument(document).toJson(QJsonDocument::Indented)) && report(rows.size());
    }
    }
    // Reached only with a value outside the enum, as each case returns.
    return false;
}

bool export_to_file(const QString &file_name, const ExportHeader &header, const std::vector<ExportFlow> &rows,
                    QString *error, const ExportProgress &progress)
{
    // QSaveFile replaces the target only in commit(); each earlier return leaves an existing file
    // as it was.
    QSaveFile file(file_name);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(file_name, file.errorString());
        return false;
    }
    if (!write_export(file, export_format_for(file_name), header, rows, progress)) {
        // write_export gives the same false for both causes, so a device without an error means
        // the callback stopped it. This must be read before cancelWriting(), which sets an error
        // itself.
        const bool cancelled = file.error() == QFileDevice::NoError;
        file.cancelWriting();
        if (error)
            *error = cancelled ? QStringLiteral("The export was cancelled; %1 was left as it was.").arg(file_name)
                               : QStringLiteral("Cannot write %1: %2").arg(file_name, file.errorString());
        return false;
    }
    // Buffered bytes are flushed here, so a full disk may show up only now, after every write
    // seemed to succeed.
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(file_name, file.errorString());
        return false;
    }
    return true;
}

} // namespace engine
