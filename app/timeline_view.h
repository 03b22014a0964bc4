#pragma once

#include "engine/flow_export.h"
#include "engine/flow_timeline.h"
#include "engine/traffic_snapshot.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

struct InterfaceConfig;
class QComboBox;
class QLabel;
class QTableView;
class TrafficModel;

// The export's header for the socket open on adapter `adapter_index` of
// `interfaces` and `port_text`, with the groups joined on it: host, program,
// adapter, bound address, port and groups (the time span is the panel's).
engine::ExportHeader describe_socket(const QList<InterfaceConfig> &interfaces, int adapter_index,
                                     const QString &port_text, const QStringList &groups);

// One flow's timeline drawn with QPainter: datagrams per second as an area
// (left axis), Mbit/s as a line (right axis), lost datagrams per second as
// red bars, and a strip of marks under them (loss, reordering, continuity
// errors, restart, gap), clock times on the axis. Plain painting rather than
// a chart library: the Windows build's Qt holds only the base modules, and a
// few hundred rectangles a second cost less than a chart scene.
class TimelineView : public QWidget {
    Q_OBJECT
public:
    explicit TimelineView(QWidget *parent = nullptr);

    // The timeline shown (owned elsewhere; nullptr: none), repainted at once.
    void set_timeline(const engine::FlowTimeline *timeline);
    // How many of the latest seconds are drawn.
    void set_span_seconds(int seconds);
    int span_seconds() const { return span_seconds_; }

    // What the view shows at one pixel column, as the tooltip says it.
    QString text_at(int x) const;
    // The colour of each mark, shared with the guide's legend.
    static QColor mark_color(std::uint8_t mark);

    QSize sizeHint() const override { return {600, 180}; }
    QSize minimumSizeHint() const override { return {200, 120}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QRect plot_rect() const;
    // The seconds the plot spans: the chosen span, or less while the
    // timeline is younger.
    int shown_span() const;
    // The seconds of the timeline that fall in pixel column x: [first, last].
    std::optional<std::pair<std::int64_t, std::int64_t>> seconds_at(int x) const;

    const engine::FlowTimeline *timeline_ = nullptr;
    int span_seconds_ = 300;
};

// The dock under the table: the timeline of the selected flow (the busiest
// when none is selected), a span selector, a line of clock times (first
// heard, last heard, last loss), the same times as tooltips on the table's
// rows, and File > Export…. It keeps the timelines of the socket's flows,
// fed with the same snapshots as the table.
class TimelinePanel : public QObject {
    Q_OBJECT
public:
    // What the export's header says about where it was recorded.
    using Describe = std::function<engine::ExportHeader()>;

    TimelinePanel(QTableView *table_view, TrafficModel *model, Describe describe, QWidget *dialog_parent);

    QWidget *widget() const { return widget_; }
    TimelineView *view() const { return view_; }
    const engine::FlowTimelines &timelines() const { return timelines_; }

    void on_socket_opened(std::uint64_t socket_generation);
    void on_traffic(const TrafficSnapshot &snapshot);
    // Once a second: timelines reach now, the shown one is repainted.
    void on_tick();
    // The socket is gone: its flows go with it.
    void clear();
    // File > Export…: asks for a file, writes it (with progress when long).
    void on_export();
    // The rows to export, in the table's order, with the model's exact figures.
    std::vector<engine::ExportFlow> export_rows() const;
    // Writes the export to `file_name`; false with `error` when it could not.
    bool export_to(const QString &file_name, QString *error);
    // "first heard 17:03:12 · last heard 17:10:00 · last loss 17:05:02" (local time).
    static QString times_text(const engine::FlowTimes &times);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::optional<std::uint64_t> shown_flow() const;
    void show_selected();
    static std::int64_t wall_minus_steady_ms();

    QTableView *table_view_;
    TrafficModel *model_;
    Describe describe_;
    QWidget *dialog_parent_;
    QWidget *widget_;
    QLabel *title_;
    QComboBox *span_;
    TimelineView *view_;
    engine::FlowTimelines timelines_;
    std::optional<std::uint64_t> socket_generation_;
    std::int64_t opened_ms_ = 0;  // wall clock, when the socket opened
};
