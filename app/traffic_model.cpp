/*
 * Keeps the traffic table: one row for each flow heard and one for each joined group that nothing
 * has reached. apply() only stores incoming counts in latest; tick() copies them to shown, closes
 * the rate interval and brings rows_ into the new order, so the figures in the cells move together
 * once a tick. An entry of rows_ is a key: zero or more is an index into flows_, a negative one
 * stands for a silent group. Changes to the joined groups likewise reach the rows at the next
 * tick, while findings update their cells at once.
 */
#include "app/traffic_model.h"

#include "app/format_bytes.h"
#include "engine/flow_analysis_text.h"
#include "platform/ipv4_text.h"

#include <QSet>
#include <algorithm>
#include <cmath>

namespace {

QString text_of(const std::string &text)
{
    return QString::fromStdString(text);
}

QString byte_rate_text(double bytes_per_second)
{
    return format_bytes(std::uint64_t(std::llround(bytes_per_second))) + QStringLiteral("/s");
}

// "1,000.0 datagrams/s", for the rate cells' tooltips.
QString datagram_rate_text(double datagrams_per_second)
{
    // Rounding to tenths before splitting lets the carry reach the whole part: 999.96 becomes
    // 10000 tenths and reads 1,000.0, where splitting first would have to print a tenth digit of
    // 10.
    const double tenths = std::round(datagrams_per_second * 10.0);
    const auto whole = std::uint64_t(tenths / 10.0);
    return QStringLiteral("%1.%2 datagrams/s")
        .arg(text_of(engine::grouped_count(whole)))
        .arg(std::uint64_t(tenths) % 10);
}

} // namespace

QString TrafficModel::sender_text(const FlowSnapshot &flow)
{
    // An overflow row has no single port to show, so its address text stands alone.
    if (flow.overflow)
        return flow.sender_address;
    return flow.sender_address + QLatin1Char(':') + QString::number(flow.sender_port);
}

QString TrafficModel::rows_as_text(const QList<int> &rows, const QList<int> &columns) const
{
    QStringList lines;
    QStringList header;
    for (const int column : columns)
        header.append(headerData(column, Qt::Horizontal).toString());
    lines.append(header.join(QLatin1Char('\t')));
    for (const int row : rows) {
        QStringList cells;
        for (const int column : columns) {
            // A tab or line break inside a cell would shift the columns.
            QString text = data(index(row, column)).toString();
            text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
            cells.append(text);
        }
        lines.append(cells.join(QLatin1Char('\t')));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

TrafficModel::TrafficModel(QObject *parent) : QAbstractTableModel(parent) {}

int TrafficModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

int TrafficModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Address: return QStringLiteral("Address");
    case Port: return QStringLiteral("Port");
    case Group: return QStringLiteral("Group");
    case Diagnosis: return QStringLiteral("Diagnosis");
    case Kind: return QStringLiteral("Kind");
    case Total: return QStringLiteral("Total");
    case Datagrams: return QStringLiteral("Datagrams");
    case Rate: return QStringLiteral("Rate");
    case BitRate: return QStringLiteral("Bit rate");
    case Lost: return QStringLiteral("Lost");
    case OutOfOrder: return QStringLiteral("Out of order");
    case Duplicates: return QStringLiteral("Duplicates");
    case ContinuityErrors: return QStringLiteral("CC errors");
    case Jitter: return QStringLiteral("Jitter");
    case LastHeard: return QStringLiteral("Last heard");
    // The View column has no case here and so gets an empty title.
    default: return QString();
    }
}

QVariant TrafficModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const RowKey key = rows_[std::size_t(index.row())];
    // This range test depends on the order of the column enum: a column placed between Total and
    // LastHeard is right-aligned too.
    if (role == Qt::TextAlignmentRole && index.column() >= Total && index.column() <= LastHeard)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    // Handled before flows and silent groups part ways, since a finding belongs to a group and can
    // show on either kind of row.
    if (index.column() == Diagnosis) {
        const auto finding = findings_.constFind(group_of_row(index.row()));
        if (finding == findings_.cend())
            return QString();
        return role == Qt::ToolTipRole ? finding->tooltip : finding->text;
    }
    if (key < 0) {
        // A joined group that nothing has reached: the answer the user came for.
        const QString *group = silent_group(key);
        switch (index.column()) {
        case Address: return QStringLiteral("nothing received");
        case Group: return group ? *group : QString();
        case Total: return format_bytes(0);
        case Datagrams: return QStringLiteral("0");
        case Rate: return format_bytes(0) + QStringLiteral("/s");
        case BitRate: return text_of(engine::bit_rate_text(0));
        default: return QString();
        }
    }
    const Flow &flow = flows_[std::size_t(key)];
    if (role == Qt::ToolTipRole && (index.column() == Rate || index.column() == BitRate))
        return datagram_rate_text(flow.rates.datagrams_per_second());
    // The mark is added for display only. group_of_row() returns the plain destination, so lookups
    // by group still match on a marked row.
    if (index.column() == Group && left_groups_.contains(flow.shown.destination)) {
        if (role == Qt::ToolTipRole)
            return QStringLiteral("This group was left: the figures are those counted before the Leave.");
        return flow.shown.destination + LEFT_MARK;
    }
    return flow_text(flow, index.column());
}

QVariant TrafficModel::flow_text(const Flow &flow, int column) const
{
    const FlowSnapshot &shown = flow.shown;
    const engine::FlowFigures &figures = shown.figures;
    switch (column) {
    case Address: return shown.sender_address;
    case Port: return shown.overflow ? QString() : QString::number(shown.sender_port);
    case Group: return shown.destination;
    case Kind: return text_of(engine::payload_kind_name(figures.kind));
    case Total: return format_bytes(shown.bytes);
    case Datagrams: return text_of(engine::grouped_count(shown.datagrams));
    case Rate: return byte_rate_text(flow.rates.bytes_per_second());
    case BitRate: return text_of(engine::bit_rate_text(flow.rates.bits_per_second()));
    case Lost: return text_of(engine::lost_text(figures));
    case OutOfOrder:
        // Blank and 0 say different things: without sequence numbers the count cannot be known,
        // and a 0 would claim that nothing arrived out of order. The cells for duplicates and
        // continuity errors follow the same rule.
        return figures.has_sequence ? text_of(engine::grouped_count(figures.out_of_order)) : QString();
    case Duplicates:
        return figures.has_sequence ? text_of(engine::grouped_count(figures.duplicates)) : QString();
    case ContinuityErrors:
        return figures.has_continuity ? text_of(engine::grouped_count(figures.continuity_errors)) : QString();
    case Jitter: return text_of(engine::jitter_text(figures));
    case LastHeard: return text_of(engine::quiet_text(flow.quiet_ms));
    default: return QString();
    }
}

void TrafficModel::apply(const TrafficSnapshot &snapshot)
{
    for (const FlowSnapshot &flow : snapshot.flows) {
        // Ids are used directly as indexes. With five flows held, id 7 grows the list to eight;
        // ids 5 and 6 stay empty and get no row until they have datagrams.
        if (flow.id >= flows_.size())
            flows_.resize(std::size_t(flow.id) + 1);
        Flow &known = flows_[std::size_t(flow.id)];
        // The row went to another flow (the table was full): nothing of the
        // old one's counts may count for the new one.
        if (known.latest.serial != flow.serial)
            known = Flow{};
        // Has to look at the old count before latest is overwritten below. The group is noted on
        // the flow's first datagrams, and from then on its silent row is no longer listed.
        if (known.latest.datagrams == 0 && flow.datagrams > 0)
            reached_.insert(flow.destination);
        known.latest = flow;
    }
    counts_clock_.counted(snapshot.taken_ns);
}

void TrafficModel::set_joined_groups(const QStringList &groups)
{
    // A group no longer joined keeps its rows (their figures were counted),
    // marked as left; joined again, the mark goes.
    for (const JoinedGroup &group : joined_groups_) {
        // Compares with the groups of the previous call, so it must run before joined_groups_ is
        // rebuilt below.
        if (!groups.contains(group.text))
            left_groups_.insert(group.text);
    }
    for (const QString &group : groups)
        left_groups_.remove(group);
    joined_groups_.clear();
    for (const QString &group : groups) {
        const std::optional<std::uint32_t> address = platform::parse_ipv4_text(group.toStdString());
        // The key is below zero for every address, which keeps groups apart from flow ids: address
        // value 0 gives -1 and 10 gives -11. Text that does not parse counts as address 0.
        joined_groups_.push_back({group, -1 - RowKey(address.value_or(0))});
    }
}

const QString *TrafficModel::silent_group(RowKey key) const
{
    for (const JoinedGroup &group : joined_groups_) {
        if (group.key == key)
            return &group.text;
    }
    return nullptr;
}

std::vector<TrafficModel::RowKey> TrafficModel::ordered_rows() const
{
    std::vector<RowKey> rows;
    rows.reserve(flows_.size() + joined_groups_.size());
    for (std::size_t id = 0; id < flows_.size(); ++id) {
        if (flows_[id].shown.datagrams > 0)  // an id not heard of yet (a snapshot skipped it)
            rows.push_back(RowKey(id));
    }
    // Busiest first by the rates' steps, which stay put while a rate only
    // wavers by its count's noise; flows of equal steps in the order they were
    // first heard (their ids), so equal streams keep their rows and buttons.
    // Flows without bytes in the interval by total, which no longer moves.
    std::sort(rows.begin(), rows.end(), [this](RowKey a, RowKey b) {
        const Flow &x = flows_[std::size_t(a)];
        const Flow &y = flows_[std::size_t(b)];
        if (x.rates.bytes_rank() != y.rates.bytes_rank())
            return x.rates.bytes_rank() > y.rates.bytes_rank();
        if (x.rates.bytes_rank() == engine::FlowRates::SILENT && x.shown.bytes != y.shown.bytes)
            return x.shown.bytes > y.shown.bytes;
        // Comparing ids last leaves no two flows equal, so std::sort, which may swap equal
        // elements, cannot make rows trade places from one tick to the next.
        return a < b;
    });
    // Silent groups follow all flows, in the order they were joined. reached_ is emptied only by
    // clear(), so a group that once had traffic does not return as silent when its flows fall
    // quiet.
    for (const JoinedGroup &group : joined_groups_) {
        if (!reached_.contains(group.text))
            rows.push_back(group.key);
    }
    return rows;
}

void TrafficModel::tick(std::int64_t now_ms)
{
    // Converts to nanoseconds, the unit of the snapshot times given to the same clock; now_ms must
    // therefore be on the same time base as taken_ns. One interval length serves all flows, which
    // keeps their rates comparable.
    const double seconds = counts_clock_.end_interval(now_ms * 1'000'000);
    for (Flow &flow : flows_) {
        // The copy is what holds the table still between ticks, however many snapshots arrive. The
        // rates are then taken from the copied counts, so they match the totals beside them.
        flow.shown = flow.latest;
        flow.rates.end_interval(flow.shown.bytes, flow.shown.datagrams, seconds);
        flow.quiet_ms = flow.shown.datagrams ? now_ms - flow.shown.last_heard_ms : 0;
    }
    const std::vector<RowKey> next = ordered_rows();
    QHash<RowKey, int> next_position;
    next_position.reserve(qsizetype(next.size()));
    for (std::size_t n = 0; n < next.size(); ++n)
        next_position.insert(next[n], int(n));

    // Rows that are gone (a silent group that now has traffic, or was left).
    for (int r = int(rows_.size()) - 1; r >= 0; --r) {
        if (!next_position.contains(rows_[std::size_t(r)])) {
            beginRemoveRows({}, r, r);
            rows_.erase(rows_.begin() + r);
            endRemoveRows();
        }
    }
    // New rows go in at the end first, then everything moves into order.
    QSet<RowKey> shown(rows_.begin(), rows_.end());
    std::vector<RowKey> added;
    for (const RowKey key : next) {
        if (!shown.contains(key))
            added.push_back(key);
    }
    if (!added.empty()) {
        // The last row of the range is inclusive: adding 2 rows to 5 announces rows 5 to 6.
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + added.size()) - 1);
        rows_.insert(rows_.end(), added.begin(), added.end());
        endInsertRows();
    }
    // By now both lists hold the same keys and can differ only in order, so a layout change is
    // enough and no row is added or lost here.
    if (rows_ != next) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        after.reserve(before.size());
        // Selections and the current cell are persistent indexes; this moves each to its flow's
        // new row. It must read the key from the old rows_, so it comes before the assignment
        // below.
        for (const QModelIndex &index : before)
            after.append(this->index(next_position.value(rows_[std::size_t(index.row())]), index.column()));
        rows_ = next;
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }
    // The whole table is announced because rates and quiet times can change even for a flow that
    // received nothing.
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1), {Qt::DisplayRole});
}

void TrafficModel::clear()
{
    // Everything goes inside one reset, so views drop their indexes before they ask for rows
    // again. Clearing reached_ matters too: otherwise a group joined again later would not be
    // listed as silent.
    beginResetModel();
    flows_.clear();
    rows_.clear();
    joined_groups_.clear();
    left_groups_.clear();
    reached_.clear();
    findings_.clear();
    counts_clock_.reset();
    endResetModel();
}

std::optional<std::uint64_t> TrafficModel::flow_id(int row) const
{
    // Silent groups have negative keys and no flow, so they give no id; callers use this to tell
    // the two kinds of row apart.
    if (row < 0 || row >= int(rows_.size()) || rows_[std::size_t(row)] < 0)
        return std::nullopt;
    return std::uint64_t(rows_[std::size_t(row)]);
}

engine::FlowRates TrafficModel::rates(std::uint64_t id) const
{
    return id < flows_.size() ? flows_[std::size_t(id)].rates : engine::FlowRates{};
}

std::optional<FlowSnapshot> TrafficModel::flow(std::uint64_t id) const
{
    if (id >= flows_.size() || flows_[std::size_t(id)].latest.datagrams == 0)
        return std::nullopt;
    // Returns the newest counts, not those of the last tick, so the result can be ahead of what
    // the cells show.
    return flows_[std::size_t(id)].latest;
}

void TrafficModel::set_group_finding(const QString &group, const std::optional<GroupFinding> &finding)
{
    const auto known = findings_.constFind(group);
    // Setting the same finding again, or removing one that is not there, ends here, so repeated
    // calls cause no repaint.
    if (finding ? (known != findings_.cend() && *known == *finding) : known == findings_.cend())
        return;
    if (finding)
        findings_.insert(group, *finding);
    else
        findings_.remove(group);
    // Only the cell changes; the rows and their order wait for the tick.
    for (int r = 0; r < int(rows_.size()); ++r) {
        if (group_of_row(r) == group)
            emit dataChanged(index(r, Diagnosis), index(r, Diagnosis), {Qt::DisplayRole, Qt::ToolTipRole});
    }
}

std::optional<TrafficModel::GroupFinding> TrafficModel::group_finding(const QString &group) const
{
    const auto finding = findings_.constFind(group);
    return finding == findings_.cend() ? std::nullopt : std::optional<GroupFinding>(*finding);
}

QHash<QString, TrafficModel::GroupActivity> TrafficModel::group_activity() const
{
    QHash<QString, GroupActivity> activity;
    // Each joined group gets an entry first, so a silent one is in the result with default values.
    // Flows to groups not in this list, such as those left, find no entry below and are skipped.
    for (const JoinedGroup &group : joined_groups_)
        activity.insert(group.text, {});
    for (const Flow &flow : flows_) {
        if (flow.shown.datagrams == 0)
            continue;
        const auto group = activity.find(flow.shown.destination);
        if (group == activity.end())
            continue;
        // The group was heard when any of its flows was, while losses add up: flows last heard at
        // 5000 and 7000 with 2 and 3 lost give 7000 and 5.
        group->last_heard_ms = std::max(group->last_heard_ms, flow.shown.last_heard_ms);
        group->lost += flow.shown.figures.lost;
    }
    return activity;
}

QString TrafficModel::group_of_row(int row) const
{
    if (row < 0 || row >= int(rows_.size()))
        return {};
    const RowKey key = rows_[std::size_t(row)];
    if (key < 0) {
        const QString *group = silent_group(key);
        return group ? *group : QString();
    }
    return flows_[std::size_t(key)].shown.destination;
}

// Tells whether a column has anything to show, judged by the rows now in the table; for the
// optional columns one row with a value is enough.
bool TrafficModel::column_in_use(Column column) const
{
    if (column == Diagnosis) {
        // A finding may belong to a group without a row, so a filled findings_ is not enough: the
        // loop looks for a row that would show one.
        if (findings_.isEmpty())
            return false;
        for (int r = 0; r < int(rows_.size()); ++r) {
            if (findings_.contains(group_of_row(r)))
                return true;
        }
        return false;
    }
    for (const RowKey key : rows_) {
        if (key < 0)
            continue;
        const Flow &flow = flows_[std::size_t(key)];
        const engine::FlowFigures &figures = flow.shown.figures;
        switch (column) {
        case Port:
            if (!flow.shown.overflow)
                return true;
            break;
        case Kind:
            if (figures.kind != engine::PayloadKind::Unknown)
                return true;
            break;
        case Lost:
        case OutOfOrder:
        case Duplicates:
            if (figures.has_sequence)
                return true;
            break;
        case ContinuityErrors:
            if (figures.has_continuity)
                return true;
            break;
        case Jitter:
            if (figures.has_jitter)
                return true;
            break;
        case LastHeard:
            // The column counts only once a flow has been quiet for the set time; while all flows
            // keep arriving it would say nothing.
            if (flow.quiet_ms >= engine::QUIET_AFTER_MS)
                return true;
            break;
        default:
            return true;
        }
    }
    // Reached when no flow row settled the matter, as in an empty table or one with silent groups
    // only. The basic columns still count as used then, and the optional ones do not.
    return column == Address || column == Group || column == Total || column == Datagrams || column == Rate ||
           column == BitRate || column == View;
}
