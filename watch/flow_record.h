#pragma once

// gravelin-watch --record FILE: a night's run on a headless host, written as
// it happens, in the window's export columns. The header first (host,
// adapter, port, groups, start time), then each flow's seconds once they are
// over, flushed every second so an interrupted run keeps all it saw; at the
// end the table with the exact totals and the time span's end. CSV, or JSON
// Lines for ".jsonl"/".json"/".ndjson". Only the last minutes of each
// timeline are held in memory: what is written is gone from it.

#include "engine/flow_export.h"
#include "engine/flow_timeline.h"
#include "engine/traffic_snapshot.h"

#include <QFile>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace watch {

class FlowBook;

class FlowRecord {
public:
    // Seconds held per flow until written: room for ticks that come late.
    static constexpr std::size_t HELD_SECONDS = 120;

    // Opens (and empties) `file_name` and writes the header; nullptr with
    // `error` in plain words when it cannot.
    static std::unique_ptr<FlowRecord> open(const QString &file_name, const engine::ExportHeader &header,
                                            QString *error);

    void apply(const TrafficSnapshot &snapshot, std::int64_t wall_minus_steady_ms);
    // Once a second: writes the seconds that are over at `now_ms` (wall
    // clock; the second just ended waits for the hand-overs still under
    // way). False when the file refused them.
    bool tick(std::int64_t now_ms);
    // The end of the run: every second held, then the table of `book`.
    bool finish(const FlowBook &book, std::int64_t now_ms);

    QString error() const { return file_.errorString(); }
    const engine::FlowTimelines &timelines() const { return timelines_; }

private:
    FlowRecord(const QString &file_name, engine::ExportFormat format);
    // Writes the seconds of every flow up to and including `last_second`.
    bool write_seconds(std::int64_t last_second);
    bool write(const QByteArray &bytes);

    struct Written {
        std::uint64_t serial = 0;
        std::int64_t through = 0;  // the last second written; 0: none
    };

    QFile file_;
    engine::ExportFormat format_;
    engine::FlowTimelines timelines_;
    std::vector<Written> written_;  // by flow id
    bool failed_ = false;
};

} // namespace watch
