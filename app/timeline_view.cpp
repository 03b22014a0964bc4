/*
 * Draws one flow's per-second history and exports the figures of the flows in the table. Snapshots
 * reach the panel through on_traffic(), which adds them to timelines_; a selection change or the
 * tick then looks up the current flow there and hands the view a borrowed pointer to its timeline.
 * The view maps pixel columns to seconds in seconds_at(), and painting and tooltips both use that
 * one mapping, so they agree on which seconds a pixel covers. on_socket_opened() has to come
 * before snapshots count, since it sets the generation that on_traffic() compares.
 */
#include "app/timeline_view.h"

#include "app/project_config.h"
#include "app/traffic_model.h"
#include "workers/interface_config.h"
#include "engine/flow_rates.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QSysInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressDialog>
#include <QTableView>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

using engine::FlowTimeline;
using engine::TimelineSecond;

namespace {

// The margins hold text as well as space: datagram labels on the left, Mbit/s labels on the right,
// the legend at the top and the clock times at the bottom. A longer label or legend needs its
// margin widened with it.
constexpr int LEFT_MARGIN = 64;
constexpr int RIGHT_MARGIN = 72;
constexpr int TOP_MARGIN = 18;
constexpr int BOTTOM_MARGIN = 20;
constexpr int MARK_STRIP = 10;
constexpr int MIN_SPAN_SECONDS = 60;
// The share of the plot's height the loss bars may take.
constexpr double LOSS_BAND = 0.3;
// An export of more seconds than this shows its progress.
constexpr std::size_t PROGRESS_ABOVE_SECONDS = 200'000;

// Painting stops at the first of these bits it finds set, so the order is a priority: a column
// with both a loss and a gap gets the loss colour.
constexpr std::uint8_t MARK_ORDER[] = {engine::MARK_LOSS, engine::MARK_REORDER, engine::MARK_CONTINUITY,
                                       engine::MARK_RESTART, engine::MARK_GAP};

QString clock(std::int64_t second)
{
    return QDateTime::fromSecsSinceEpoch(second).toString(QStringLiteral("HH:mm:ss"));
}

// 1, 2, 5 × 10^n at or above value: a round top for an axis.
double nice_ceiling(double value)
{
    if (value <= 0)
        return 1;
    // The power of ten at or below the value, which the steps then scale. For 130 the power is
    // 100; 100 and 120 are too low, so the axis ends at 150.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
        if (step * power >= value)
            return step * power;
    }
    return 10 * power;
}

QString plain_number(double value)
{
    // From 100 up decimals are dropped, so 1234.6 reads 1235, and whole values show none either;
    // the rest keep three significant digits, such as 37.5.
    return value >= 100 || value == std::floor(value) ? QString::number(value, 'f', 0) : QString::number(value, 'g', 3);
}

// Seconds of one pixel column, summed (counts) or at their highest (rates).
struct Column {
    double datagrams = 0;  // highest per second
    double megabits = 0;   // highest per second
    std::uint64_t lost = 0;
    std::uint8_t marks = 0;
};

} // namespace

engine::ExportHeader describe_socket(const QList<InterfaceConfig> &interfaces, int adapter_index,
                                     const QString &port_text, const QStringList &groups)
{
    engine::ExportHeader header;
    header.program = QStringLiteral("Gravelin ") + QString::fromLatin1(APP_VERSION);
    header.host = QSysInfo::machineHostName();
    // An index outside the list, such as -1 for no choice, leaves adapter and address empty rather
    // than failing; the other header fields are filled all the same.
    if (adapter_index >= 0 && adapter_index < interfaces.size()) {
        const InterfaceConfig &adapter = interfaces[adapter_index];
        header.adapter = adapter.description;
        const QStringList addresses = adapter.ipv4_addresses();
        header.address = addresses.isEmpty() ? QString() : addresses.first();
    }
    // toUInt() gives 0 for text that is not a number, so the header then carries port 0.
    header.port = quint16(port_text.toUInt());
    header.groups = groups;
    return header;
}

// ---------------------------------------------------------------- TimelineView

TimelineView::TimelineView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("timeline_view"));
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TimelineView::set_timeline(const FlowTimeline *timeline)
{
    // The pointer is only borrowed. Whoever clears or replaces the timeline must call this again
    // before the next paint, as the panel does by running show_selected() after each clear.
    timeline_ = timeline;
    update();
}

void TimelineView::set_span_seconds(int seconds)
{
    // The floor keeps the span positive, which the division into columns and the axis labels count
    // on. A selector without a current item would deliver 0 and end up as 10.
    span_seconds_ = std::max(seconds, 10);
    update();
}

QColor TimelineView::mark_color(std::uint8_t mark)
{
    switch (mark) {
    case engine::MARK_LOSS:
        return QColor(QStringLiteral("#d62728"));
    case engine::MARK_REORDER:
        return QColor(QStringLiteral("#ff7f0e"));
    case engine::MARK_CONTINUITY:
        return QColor(QStringLiteral("#9467bd"));
    case engine::MARK_RESTART:
        return QColor(QStringLiteral("#1f77b4"));
    // MARK_GAP has no case of its own and takes this grey, as would a new mark added without a
    // colour.
    default:
        return QColor(QStringLiteral("#7f7f7f"));
    }
}

// Clamps the seconds held between a minute and the chosen span: 20 seconds held with a span of 300
// gives 60. The lower bound is itself cut to the span, because std::clamp needs its bounds in
// order even when the span is only 10. The size is capped at 2^30 first so that it fits an int.
int TimelineView::shown_span() const
{
    // A young flow fills the plot from its first second (a minute at least)
    // rather than sitting in the corner of an empty hour.
    const int held = timeline_ ? int(std::min<std::size_t>(timeline_->size(), 1u << 30)) : 0;
    return std::clamp(held, std::min(MIN_SPAN_SECONDS, span_seconds_), span_seconds_);
}

QRect TimelineView::plot_rect() const
{
    // 32 pixels go below the plot: 20 for the clock times, 10 for the mark strip and 2 to set the
    // strip off from the plot.
    return rect().adjusted(LEFT_MARGIN, TOP_MARGIN, -RIGHT_MARGIN, -(BOTTOM_MARGIN + MARK_STRIP + 2));
}

std::optional<std::pair<std::int64_t, std::int64_t>> TimelineView::seconds_at(int x) const
{
    const QRect plot = plot_rect();
    if (!timeline_ || timeline_->empty() || plot.width() <= 0 || x < plot.left() || x > plot.right())
        return std::nullopt;
    // The span ends at the latest second; columns split it evenly.
    const int span = shown_span();
    const std::int64_t last = timeline_->last_second();
    const std::int64_t first_shown = last - span + 1;
    // With 3600 seconds over 600 pixels each column covers 6 seconds: column 0 has offsets 0 to 5,
    // column 1 has 6 to 11. With 300 seconds over the same width this is 0.5, and two neighbouring
    // columns show the same second.
    const double per_pixel = double(span) / plot.width();
    const std::int64_t from = first_shown + std::int64_t(std::floor((x - plot.left()) * per_pixel));
    // The column ends just before the next one starts, so no second falls between two columns.
    // When columns are narrower than a second that end would lie before from, and the max keeps
    // one second in the range.
    const std::int64_t to = std::max(from, first_shown + std::int64_t(std::floor((x - plot.left() + 1) * per_pixel)) - 1);
    // While a flow is younger than the span, the columns on the left lie before its first second
    // and yield nothing. A column that straddles the first second is cut to the part the timeline
    // holds, so callers can look up each second of the result.
    if (to < timeline_->first_second() || from > last)
        return std::nullopt;
    return std::pair{std::max(from, timeline_->first_second()), std::min(to, last)};
}

QString TimelineView::text_at(int x) const
{
    const auto seconds = seconds_at(x);
    if (!seconds)
        return {};
    std::uint64_t datagrams = 0, bytes = 0, lost = 0, reordered = 0, cc = 0;
    std::uint8_t marks = 0;
    for (std::int64_t s = seconds->first; s <= seconds->second; ++s) {
        // The result of find() is used without a null check, here and in paintEvent(), on the
        // strength of seconds_at() having cut the range to the timeline's first and last second.
        const TimelineSecond *second = timeline_->find(s);
        datagrams += second->datagrams;
        bytes += second->bytes;
        lost += second->lost;
        reordered += second->out_of_order;
        cc += second->continuity_errors;
        marks |= second->marks;
    }
    // The tooltip gives the mean over the column, while the plot draws its highest second. In a
    // 6-second column with 60 datagrams in one second and none in the others, the tooltip says 10
    // and the area reaches 60.
    const double span = double(seconds->second - seconds->first + 1);
    QString text = seconds->first == seconds->second
                       ? clock(seconds->first)
                       : QStringLiteral("%1 to %2").arg(clock(seconds->first), clock(seconds->second));
    text += QStringLiteral("\n%1 datagrams/s · %2")
                .arg(plain_number(double(datagrams) / span),
                     QString::fromStdString(engine::bit_rate_text(double(bytes) * 8 / span)));
    if (lost)
        text += QStringLiteral("\nlost %1").arg(lost);
    if (reordered)
        text += QStringLiteral("\nout of order %1").arg(reordered);
    if (cc)
        text += QStringLiteral("\ncontinuity errors %1").arg(cc);
    if (marks)
        text += QStringLiteral("\nmarks: %1").arg(QString::fromStdString(engine::mark_names(marks, ' ')).replace(QLatin1Char(' '), QStringLiteral(", ")));
    return text;
}

bool TimelineView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        // An empty text means that no second lies under the pointer, so a tooltip left from
        // another column is hidden. The event counts as handled either way.
        const QString text = text_at(help->pos().x());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this);
        return true;
    }
    return QWidget::event(event);
}

void TimelineView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QPalette &pal = palette();
    painter.fillRect(rect(), pal.base());
    const QRect plot = plot_rect();
    const QColor text_color = pal.color(QPalette::Text);
    QColor grid = text_color;
    grid.setAlpha(40);
    painter.setPen(text_color);
    // The code below relies on this exit: it reads the timeline without asking again, and a plot
    // at least 10 pixels wide means a widget at least 146 wide, as the side margins take 136.
    if (!timeline_ || timeline_->empty() || plot.width() < 10 || plot.height() < 10) {
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Select a flow in the table to see its timeline"));
        return;
    }

    // One column per pixel over the span.
    std::vector<Column> columns(std::size_t(plot.width()));
    double top_datagrams = 0, top_megabits = 0;
    std::uint64_t top_lost = 0;
    for (int i = 0; i < plot.width(); ++i) {
        const auto seconds = seconds_at(plot.left() + i);
        if (!seconds)
            continue;
        Column &column = columns[std::size_t(i)];
        // Peaks rather than means keep a short burst visible when columns are wide: at 6 seconds a
        // column, one second of 600 datagrams among empty ones is drawn at 600, not 100. Losses
        // are added up and marks joined, so none of them vanishes in a wide column.
        for (std::int64_t s = seconds->first; s <= seconds->second; ++s) {
            const TimelineSecond *second = timeline_->find(s);
            column.datagrams = std::max(column.datagrams, double(second->datagrams));
            column.megabits = std::max(column.megabits, double(second->bytes) * 8 / 1e6);
            column.lost += second->lost;
            column.marks |= second->marks;
        }
        top_datagrams = std::max(top_datagrams, column.datagrams);
        top_megabits = std::max(top_megabits, column.megabits);
        top_lost = std::max(top_lost, column.lost);
    }
    // A tenth of headroom keeps the peak off the top edge. A flow with nothing to show gives 0
    // here, which nice_ceiling() turns into 1, so the divisions by the axis below never meet a
    // zero.
    const double datagrams_axis = nice_ceiling(top_datagrams * 1.1);
    const double megabits_axis = nice_ceiling(top_megabits * 1.1);

    // Grid and axes: four steps up, clock times along.
    QFont small = font();
    // A font sized in pixels reports a point size of -1; the floor of 7 covers that case as well
    // as small fonts.
    small.setPointSizeF(std::max(7.0, small.pointSizeF() * 0.85));
    painter.setFont(small);
    for (int step = 0; step <= 4; ++step) {
        const int y = plot.bottom() - int(std::lround(plot.height() * step / 4.0));
        painter.setPen(grid);
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(text_color);
        painter.drawText(QRect(0, y - 8, LEFT_MARGIN - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                         plain_number(datagrams_axis * step / 4));
        painter.drawText(QRect(plot.right() + 4, y - 8, RIGHT_MARGIN - 4, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         plain_number(megabits_axis * step / 4));
    }
    const int span = shown_span();
    const std::int64_t last = timeline_->last_second();
    const std::int64_t first_shown = last - span + 1;
    // About one label for every 110 pixels, each 70 wide, so neighbours do not touch on a plot of
    // ordinary width; at least both ends and the middle are labelled.
    const int labels = std::max(2, plot.width() / 110);
    for (int i = 0; i <= labels; ++i) {
        const int x = plot.left() + int(std::lround(double(plot.width() - 1) * i / labels));
        // Scaling by span - 1 puts the first label on the first second shown and the last on the
        // latest. For a span of 300 and 5 steps the offsets are 0, 59, 119, 179, 239 and 299.
        const std::int64_t second = first_shown + std::int64_t(double(span - 1) * i / labels);
        painter.setPen(grid);
        painter.drawLine(x, plot.top(), x, plot.bottom());
        painter.setPen(text_color);
        const int width = 70;
        // The labels at both ends would stick out by half their width, so they are pushed inward.
        // The upper bound is at least 76 here, which keeps the clamp's bounds in order.
        const int left = std::clamp(x - width / 2, 0, this->width() - width);
        painter.drawText(QRect(left, height() - BOTTOM_MARGIN, width, BOTTOM_MARGIN), Qt::AlignCenter, clock(second));
    }

    // Datagrams per second: a filled area.
    QColor area = pal.color(QPalette::Highlight);
    // Each unbroken run of columns becomes a shape of its own: it starts on the baseline, follows
    // the values and drops back to the baseline at its last column. Without that last step the
    // fill would close with a slanted edge.
    QPainterPath path;
    bool drawing = false;
    for (int i = 0; i < plot.width(); ++i) {
        if (!seconds_at(plot.left() + i)) {
            drawing = false;
            continue;
        }
        const double y = plot.bottom() - columns[std::size_t(i)].datagrams / datagrams_axis * plot.height();
        if (!drawing) {
            path.moveTo(plot.left() + i, plot.bottom());
            drawing = true;
        }
        path.lineTo(plot.left() + i, y);
        const bool ends = i + 1 == plot.width() || !seconds_at(plot.left() + i + 1);
        if (ends)
            path.lineTo(plot.left() + i, plot.bottom());
    }
    QColor fill = area;
    fill.setAlpha(90);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(path);

    // Mbit/s: a line on the right axis.
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPolygonF line;
    for (int i = 0; i < plot.width(); ++i) {
        if (seconds_at(plot.left() + i))
            line << QPointF(plot.left() + i, plot.bottom() - columns[std::size_t(i)].megabits / megabits_axis * plot.height());
    }
    QColor rate_line = area.darker(140);
    painter.setPen(QPen(rate_line, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(line);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Loss: red bars from the bottom, on a scale of their own.
    const QColor loss_color = mark_color(engine::MARK_LOSS);
    if (top_lost > 0) {
        const double band = plot.height() * LOSS_BAND;
        for (int i = 0; i < plot.width(); ++i) {
            const std::uint64_t lost = columns[std::size_t(i)].lost;
            if (!lost)
                continue;
            // The column with the highest loss fills the band and the others scale to it, with two
            // pixels as the least. On a plot 100 high with a peak of 500, a single lost datagram
            // would round to 0 pixels and go unseen.
            const int h = std::max(2, int(std::lround(band * double(lost) / double(top_lost))));
            // Bars are three pixels wide and centred on their column, so a loss in a single column
            // can still be made out; neighbouring bars overlap.
            painter.fillRect(QRect(plot.left() + i - 1, plot.bottom() - h + 1, 3, h), loss_color);
        }
    }

    // Marks: one row of ticks under the plot, the most telling mark on top.
    const int strip_top = plot.bottom() + 2;
    for (int i = 0; i < plot.width(); ++i) {
        const std::uint8_t marks = columns[std::size_t(i)].marks;
        if (!marks)
            continue;
        for (std::uint8_t mark : MARK_ORDER) {
            if (marks & mark) {
                painter.fillRect(QRect(plot.left() + i - 1, strip_top, 3, MARK_STRIP), mark_color(mark));
                break;
            }
        }
    }
    painter.setPen(grid);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));

    // Legend.
    painter.setPen(text_color);
    int x = plot.left();
    // Each call draws one swatch and its text at x and moves x past them, so the order of the
    // calls is the order on screen. The text pen is set each time because the entries share one
    // painter.
    const auto legend = [&](const QColor &color, const QString &text) {
        painter.fillRect(QRect(x, 5, 10, 8), color);
        x += 13;
        const int w = painter.fontMetrics().horizontalAdvance(text);
        painter.setPen(text_color);
        painter.drawText(QRect(x, 0, w + 2, TOP_MARGIN), Qt::AlignLeft | Qt::AlignVCenter, text);
        x += w + 12;
    };
    legend(fill, QStringLiteral("datagrams/s (left)"));
    legend(rate_line, QStringLiteral("Mbit/s (right)"));
    legend(loss_color, top_lost ? QStringLiteral("lost/s (up to %1)").arg(top_lost) : QStringLiteral("lost/s"));
    // Loss is left out because the entry above already shows its colour.
    for (std::uint8_t mark : {engine::MARK_REORDER, engine::MARK_CONTINUITY, engine::MARK_RESTART, engine::MARK_GAP})
        legend(mark_color(mark), QString::fromStdString(engine::mark_names(mark, ' ')));
}

// ---------------------------------------------------------------- TimelinePanel

TimelinePanel::TimelinePanel(QTableView *table_view, TrafficModel *model, Describe describe, QWidget *dialog_parent)
    : table_view_(table_view), model_(model), describe_(std::move(describe)), dialog_parent_(dialog_parent),
      widget_(new QWidget), title_(new QLabel), span_(new QComboBox), view_(new TimelineView)
{
    // widget_ is made without a parent. The layout set on it below makes title_, span_ and view_
    // its children, so those three are deleted together with it.
    widget_->setObjectName(QStringLiteral("timeline_panel"));
    title_->setObjectName(QStringLiteral("timeline_title"));
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    span_->setObjectName(QStringLiteral("timeline_span"));
    for (const auto &[text, seconds] : {std::pair{"Last minute", 60}, {"Last 5 minutes", 300},
                                        {"Last 15 minutes", 900}, {"Last hour", 3600}})
        span_->addItem(QString::fromLatin1(text), seconds);
    // This runs before the signal is connected, so the view is not told. It works because 300
    // seconds is also the view's own starting span; changing one default means changing the other.
    span_->setCurrentIndex(1);
    connect(span_, &QComboBox::currentIndexChanged, view_,
            [this] { view_->set_span_seconds(span_->currentData().toInt()); });

    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(title_, 1);
    top->addWidget(span_);
    auto *layout = new QVBoxLayout(widget_);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->addLayout(top);
    layout->addWidget(view_, 1);

    // The table must have its model by now: setting a model gives a view a new selection model,
    // and this connection would stay with the old one.
    connect(table_view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TimelinePanel::show_selected);
    // Tooltip events of an item view arrive at its viewport, not at the table itself, so the
    // filter goes there.
    table_view_->viewport()->installEventFilter(this);
    show_selected();
}

// The offset that turns steady-clock milliseconds into wall-clock ones. With the wall at 1,000,000
// and the steady clock at 400,000 it is 600,000, so a steady stamp of 399,500 means 999,500. It is
// taken anew for each snapshot, so a change of the system time is followed.
std::int64_t TimelinePanel::wall_minus_steady_ms()
{
    const std::int64_t steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    return QDateTime::currentMSecsSinceEpoch() - steady;
}

// Flows of the earlier socket are dropped before the new generation is accepted. show_selected()
// comes last because the view may still point into the timelines just cleared.
void TimelinePanel::on_socket_opened(std::uint64_t socket_generation)
{
    timelines_.clear();
    socket_generation_ = socket_generation;
    opened_ms_ = QDateTime::currentMSecsSinceEpoch();
    show_selected();
}

// After clear() there is no generation at all, and an empty optional differs from every number, so
// snapshots are ignored until the next socket opens.
void TimelinePanel::on_traffic(const TrafficSnapshot &snapshot)
{
    // What a closed socket delivered late must not start timelines again.
    if (socket_generation_ != snapshot.socket_generation)
        return;
    timelines_.apply(snapshot, wall_minus_steady_ms());
}

void TimelinePanel::on_tick()
{
    // Advancing comes before the repaint, so that seconds in which nothing arrived are on the
    // timeline when it is drawn.
    timelines_.advance_to(QDateTime::currentMSecsSinceEpoch());
    show_selected();
}

void TimelinePanel::clear()
{
    socket_generation_.reset();
    timelines_.clear();
    show_selected();
}

std::optional<std::uint64_t> TimelinePanel::shown_flow() const
{
    // The table's row number is used on the model as it stands, which holds only while no sorting
    // proxy sits between them. The row of a silent group has no flow id, so choosing one falls
    // through to the busiest flow.
    const QModelIndex current = table_view_->currentIndex();
    if (current.isValid()) {
        if (const auto id = model_->flow_id(current.row()))
            return id;
    }
    // Nothing chosen: the busiest flow, the first row.
    for (int row = 0; row < model_->rowCount(); ++row) {
        if (const auto id = model_->flow_id(row))
            return id;
    }
    return std::nullopt;
}

void TimelinePanel::show_selected()
{
    const std::optional<std::uint64_t> id = shown_flow();
    const std::optional<FlowSnapshot> flow = id ? model_->flow(*id) : std::nullopt;
    // The serial goes with the id because an id can pass to another flow; the lookup must not show
    // the earlier flow's history under the new flow's name.
    const engine::FlowTimelines::Entry *entry = flow ? timelines_.find(flow->id, flow->serial) : nullptr;
    view_->set_timeline(entry ? &entry->timeline : nullptr);
    if (!flow) {
        title_->setText(QStringLiteral("Timeline"));
        return;
    }
    QString text = QStringLiteral("%1 → %2").arg(TrafficModel::sender_text(*flow), flow->destination);
    if (entry)
        text += QStringLiteral(" · ") + times_text(entry->times);
    else
        text += QStringLiteral(" · no timeline kept (more than %1 flows)").arg(timelines_.max_flows());
    title_->setText(text);
}

QString TimelinePanel::times_text(const engine::FlowTimes &times)
{
    const auto local = [](std::int64_t ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
    };
    QString text = QStringLiteral("first heard %1 · last heard %2").arg(local(times.first_heard_ms), local(times.last_heard_ms));
    // A loss time of 0 stands for no loss so far.
    text += times.last_loss_ms ? QStringLiteral(" · last loss %1").arg(local(times.last_loss_ms))
                               : QStringLiteral(" · no loss");
    return text;
}

bool TimelinePanel::eventFilter(QObject *watched, QEvent *event)
{
    // The table's rows tell their clock times on hover.
    if (watched == table_view_->viewport() && event->type() == QEvent::ToolTip) {
        // The position is relative to the viewport, which is what indexAt() expects. A row without
        // a kept timeline falls through, and the table then shows the cell's own tooltip.
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = table_view_->indexAt(help->pos());
        const std::optional<std::uint64_t> id = index.isValid() ? model_->flow_id(index.row()) : std::nullopt;
        const std::optional<FlowSnapshot> flow = id ? model_->flow(*id) : std::nullopt;
        const engine::FlowTimelines::Entry *entry = flow ? timelines_.find(flow->id, flow->serial) : nullptr;
        if (entry) {
            QToolTip::showText(help->globalPos(), times_text(entry->times), table_view_->viewport());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

std::vector<engine::ExportFlow> TimelinePanel::export_rows() const
{
    std::vector<engine::ExportFlow> rows;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const std::optional<std::uint64_t> id = model_->flow_id(row);
        const std::optional<FlowSnapshot> flow = id ? model_->flow(*id) : std::nullopt;
        // Rows of silent groups have no flow and are left out of the export.
        if (!flow)
            continue;
        engine::ExportFlow out;
        out.flow = *flow;
        const engine::FlowRates rates = model_->rates(*id);
        out.datagrams_per_second = rates.datagrams_per_second();
        out.bits_per_second = rates.bits_per_second();
        if (const engine::FlowTimelines::Entry *entry = timelines_.find(flow->id, flow->serial)) {
            out.times = entry->times;
            // Borrowed from timelines_, not copied: the rows are good only as long as the panel's
            // timelines stay in place. A flow without an entry is exported all the same, with its
            // counters but no timeline.
            out.timeline = &entry->timeline;
        }
        rows.push_back(std::move(out));
    }
    return rows;
}

bool TimelinePanel::export_to(const QString &file_name, QString *error)
{
    const std::vector<engine::ExportFlow> rows = export_rows();
    // Calling an empty std::function throws, so without a describe callback a blank header is used
    // and the host name filled in below.
    engine::ExportHeader header = describe_ ? describe_() : engine::ExportHeader{};
    if (header.host.isEmpty())
        header.host = QSysInfo::machineHostName();
    // The record starts when the socket opened, or at the earliest flow if that is sooner or no
    // opening time is known: opened at 5000 with a flow first heard at 4990 gives 4990. Flows
    // without times hold 0 and are skipped.
    header.from_ms = opened_ms_;
    for (const engine::ExportFlow &row : rows) {
        if (row.times.first_heard_ms && (!header.from_ms || row.times.first_heard_ms < header.from_ms))
            header.from_ms = row.times.first_heard_ms;
    }
    header.to_ms = QDateTime::currentMSecsSinceEpoch();

    std::size_t seconds = 0;
    for (const engine::ExportFlow &row : rows)
        seconds += row.timeline ? row.timeline->size() : 0;
    std::unique_ptr<QProgressDialog> progress;
    engine::ExportProgress report;
    // Below the limit report stays empty and no dialog is made.
    if (seconds > PROGRESS_ABOVE_SECONDS) {
        progress = std::make_unique<QProgressDialog>(QStringLiteral("Exporting %1 flows…").arg(rows.size()),
                                                     QStringLiteral("Cancel"), 0, int(rows.size()), dialog_parent_);
        progress->setWindowModality(Qt::WindowModal);
        progress->setMinimumDuration(300);
        // For a modal dialog setValue() also processes events, which is how a click on Cancel gets
        // through while the export keeps this thread busy. Returning false reports the cancel to
        // the exporter.
        report = [&progress](std::size_t done, std::size_t) {
            progress->setValue(int(done));
            return !progress->wasCanceled();
        };
    }
    return engine::export_to_file(file_name, header, rows, error, report);
}

void TimelinePanel::on_export()
{
    const QString file_name = QFileDialog::getSaveFileName(
        dialog_parent_, QStringLiteral("Export"), QStringLiteral("gravelin-record.csv"),
        QStringLiteral("CSV (*.csv);;JSON (*.json);;JSON Lines (*.jsonl)"));
    // An empty name means that the user closed the file dialog, which is not an error.
    if (file_name.isEmpty())
        return;
    QString error;
    if (!export_to(file_name, &error))
        QMessageBox::critical(dialog_parent_, QStringLiteral("Export"), error);
}
