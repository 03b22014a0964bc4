#pragma once

// The record an engineer attaches to a ticket: the traffic table with exact
// numbers (not the rounded display), each flow's per-second timeline, and a
// header that says where and when (host, adapter, port, groups, time span).
// CSV for a spreadsheet, JSON for a program; the window's File > Export…
// writes one file atomically, gravelin-watch --record writes the same rows
// as they happen. Widget-free: the callers gather the figures.

#include "engine/flow_timeline.h"
#include "engine/traffic_snapshot.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class QIODevice;

namespace engine {

struct ExportHeader {
    QString host;
    QString adapter;
    QString address;  // the address the socket is bound to
    quint16 port = 0;
    QStringList groups;
    std::int64_t from_ms = 0;  // wall clock, ms since the epoch; 0: unknown
    std::int64_t to_ms = 0;
    QString program;  // "Gravelin v0.0.1", "gravelin-watch 0.0.1"
};

// One row of the traffic table.
struct ExportFlow {
    FlowSnapshot flow;
    double datagrams_per_second = 0;  // over the last interval the table measured
    double bits_per_second = 0;       // UDP payload
    FlowTimes times;
    const FlowTimeline *timeline = nullptr;  // none: no timeline kept for this flow
};

enum class ExportFormat { csv, json, json_lines };

// By the file name's extension: ".json" JSON, ".jsonl" or ".ndjson" JSON
// Lines, anything else CSV.
ExportFormat export_format_for(const QString &file_name);

// "2026-12-16T17:03:12.250Z"; empty for 0.
QString clock_text(std::int64_t wall_ms);

// ---------------------------------------------------------------- CSV

// One CSV field: quoted when it holds a comma, a quote or a line break.
QByteArray csv_field(const QString &text);
// "# key,value" lines of the header, each ending in a line feed.
QByteArray csv_header_lines(const ExportHeader &header);
// The table's column names and one flow's row (exact numbers; integrity
// figures the flow's kind does not give are empty).
QByteArray csv_table_columns();
QByteArray csv_table_row(const ExportFlow &row);
// The timeline's column names and the row of one second of one flow.
QByteArray csv_timeline_columns();
QByteArray csv_timeline_row(const FlowSnapshot &flow, std::int64_t second, const TimelineSecond &figures);

// ---------------------------------------------------------------- JSON

QJsonObject header_json(const ExportHeader &header);
QJsonObject flow_row_json(const ExportFlow &row);
QJsonObject second_json(std::int64_t second, const TimelineSecond &figures);

// ---------------------------------------------------------------- whole files

// Reports progress (flows written of all); returning false cancels.
using ExportProgress = std::function<bool(std::size_t done, std::size_t total)>;

// Writes header, table and timelines to `device` in `format`. CSV: the
// header lines, a blank line, the table, a blank line, the timelines (every
// held second of every flow). JSON: one object {"header", "flows": [row with
// "timeline": {"start", "seconds": [...]}]}. JSON Lines: a "header" line, a
// "flow" line per row, a "second" line per second. False when cancelled or
// the device refused bytes.
bool write_export(QIODevice &device, ExportFormat format, const ExportHeader &header,
                  const std::vector<ExportFlow> &rows, const ExportProgress &progress = {});

// The same into a file, written whole or not at all (a temporary file
// renamed over the name at the end). `error`: why not, in plain words.
bool export_to_file(const QString &file_name, const ExportHeader &header, const std::vector<ExportFlow> &rows,
                    QString *error, const ExportProgress &progress = {});

} // namespace engine
