#pragma once

#include "app/hex_viewer_dialog.h"
#include "app/traffic_model.h"
#include "engine/traffic_snapshot.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

class QAction;
class QLabel;
class QTableView;

// The traffic table: its model of flows, the one-second tick that shows them
// busiest first, the columns that some flow fills, the View buttons and the
// one reusable hex viewer. The window owns it and feeds it the snapshots of
// the socket that is open; the latest datagram of a flow is fetched from the
// receiving side only when View asks for it.
class TrafficTable : public QObject {
    Q_OBJECT
public:
    using LastDatagramSource = std::function<std::optional<LastDatagram>(std::uint64_t flow_id)>;

    TrafficTable(QTableView *view, QWidget *dialog_parent, LastDatagramSource last_datagram);
    ~TrafficTable() override;

    // Counts only snapshots of the socket opened last: what a closed socket
    // delivered late must not bring its rows back.
    void on_socket_opened(std::uint64_t socket_generation);
    void on_traffic(const TrafficSnapshot &snapshot);
    void set_joined_groups(const QStringList &groups);
    void on_packet_rate_tick();
    void on_view_packet_clicked(std::uint64_t flow_id);
    // The selected rows as the clipboard gets them (Ctrl+C); empty without a selection.
    QString selection_text() const;
    void copy_selection();
    // Empties the rows: the socket they counted is gone.
    void clear();

    // Why… on a row (a button on a silent group's row, and the context menu
    // on any row) asks this for the row's group.
    using WhyHandler = std::function<void(const QString &group)>;
    void set_why_handler(WhyHandler handler);
    QAction *why_action() const { return why_action_; }

    TrafficModel *model() const { return model_; }
    // "Dropped by this host: 12": the datagrams the system dropped for the
    // socket, in the status bar of the window that is the dialog parent;
    // hidden while stopped and where the system keeps no such count.
    QLabel *drops_label() const { return drops_label_; }
    static QString drops_text(std::uint64_t dropped);
    HexViewerDialog *hex_viewer() const { return hex_viewer_dialog_.data(); }

private:
    void add_view_buttons();
    void show_columns_in_use();

    QTableView *view_;
    QWidget *dialog_parent_;
    LastDatagramSource last_datagram_;
    TrafficModel *model_;
    std::optional<std::uint64_t> socket_generation_;  // none while stopped
    QPointer<HexViewerDialog> hex_viewer_dialog_;
    QLabel *drops_label_;
    WhyHandler why_;
    QAction *why_action_ = nullptr;
};
