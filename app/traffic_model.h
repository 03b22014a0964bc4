#pragma once

#include "engine/flow_rates.h"
#include "engine/traffic_snapshot.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

// The rows of the traffic table: one per flow (a sender and the destination it
// reached), plus a row for each joined group that nothing has reached yet.
// Snapshots from the receiving side update the running figures at any time;
// the one-second tick publishes them: rates as differences of totals over the
// time between the snapshots' stamps, busiest first (flows of equal rates in
// the order they were first heard, silent ones by total). Rows keep
// their identity from tick to tick, so what the view attaches to a row (its
// View button, the selection) moves with it; cells are formatted only when
// drawn, so a tick costs the same whether or not the rows are on screen.
class TrafficModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        Address,
        Port,  // the sender's source port: two streams of one host are two rows
        Group,
        Diagnosis,  // what the diagnosis found for the row's group, while it is of use
        Kind,
        Total,
        Datagrams,
        Rate,
        BitRate,
        Lost,
        OutOfOrder,
        Duplicates,
        ContinuityErrors,
        Jitter,
        LastHeard,
        View,
        ColumnCount
    };

    // Follows the group of a row whose group was left on this socket.
    static inline const QString LEFT_MARK = QStringLiteral(" (left)");

    explicit TrafficModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Takes the changed flows of one snapshot; shown at the next tick.
    void apply(const TrafficSnapshot &snapshot);
    // The groups joined on the open socket, in the order they were joined.
    void set_joined_groups(const QStringList &groups);
    // Publishes the figures at `now_ms` (steady clock): rates, order, quiet flows.
    void tick(std::int64_t now_ms);
    // The rates the last tick published (zero for a flow not shown).
    engine::FlowRates rates(std::uint64_t id) const;
    // Forgets every flow and row.
    void clear();

    // What the diagnosis says for one group, shown in the Diagnosis cell of
    // the group's rows: a short phrase, and its tooltip.
    struct GroupFinding {
        QString text;
        QString tooltip;
        bool operator==(const GroupFinding &) const = default;
    };
    // Shows `finding` on the group's rows (none: empties their cells).
    void set_group_finding(const QString &group, const std::optional<GroupFinding> &finding);
    std::optional<GroupFinding> group_finding(const QString &group) const;
    // What a joined group's flows did, as of the last tick: the latest
    // datagram of any of them (steady clock; 0 when none came) and their loss.
    struct GroupActivity {
        std::int64_t last_heard_ms = 0;
        std::uint64_t lost = 0;
    };
    QHash<QString, GroupActivity> group_activity() const;
    // The group a row belongs to: the joined group of a silent row, the
    // destination of a flow's.
    QString group_of_row(int row) const;

    // The flow a row shows; empty for a joined group without traffic.
    std::optional<std::uint64_t> flow_id(int row) const;
    std::optional<FlowSnapshot> flow(std::uint64_t id) const;
    // Whether any row fills the column, so the view can hide the empty ones.
    bool column_in_use(Column column) const;
    // "10.0.0.2:5004", address and source port as network tools print them
    // (the hex viewer's title); the overflow row's own text.
    static QString sender_text(const FlowSnapshot &flow);
    // The rows as tab-separated text under a header line of the columns'
    // titles: what a copy of a selection puts on the clipboard.
    QString rows_as_text(const QList<int> &rows, const QList<int> &columns) const;

private:
    struct Flow {
        FlowSnapshot latest;        // updated by every snapshot
        FlowSnapshot shown;         // as published at the last tick
        engine::FlowRates rates;       // over the interval the last tick measured
        std::int64_t quiet_ms = 0;     // how long it had been silent at the last tick
    };
    // A row's key: the flow's id, or for a joined group without traffic a
    // negative number made from the group's address. Numbers, so a tick at ten
    // thousand flows hashes no text.
    using RowKey = std::int64_t;
    struct JoinedGroup {
        QString text;
        RowKey key;
    };

    QVariant flow_text(const Flow &flow, int column) const;
    const QString *silent_group(RowKey key) const;
    std::vector<RowKey> ordered_rows() const;

    std::vector<Flow> flows_;  // indexed by flow id: ids count up from 0 per socket
    std::vector<JoinedGroup> joined_groups_;
    QSet<QString> left_groups_;  // groups joined on this socket and left since
    QSet<QString> reached_;    // destinations some flow has reached
    QHash<QString, GroupFinding> findings_;  // by group
    std::vector<RowKey> rows_;  // as shown
    engine::CountsClock counts_clock_;  // when the counts the tick uses were taken
};
