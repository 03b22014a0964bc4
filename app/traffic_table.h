#pragma once

#include "app/hex_viewer_dialog.h"
#include "app/sender_totals.h"
#include "workers/multicast_group_control.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>

class QStandardItemModel;
class QTableView;

// One received datagram as the traffic table still takes it.
struct ReceivedDatagram {
    int num_bytes = 0;
    QString sender_address;
    quint16 sender_port = 0;
    QByteArray payload;
};

// The traffic table: its model, the per-sender totals, rates and last payloads,
// the one-second tick that shows them busiest first, the View buttons and the
// one reusable hex viewer. The window owns it and feeds it the socket's traffic.
class TrafficTable : public QObject {
    Q_OBJECT
public:
    TrafficTable(QTableView *view, QWidget *dialog_parent);
    ~TrafficTable() override;

    void on_data_received(const ReceivedDatagram &datagram);
    void on_packet_rate_tick();
    void on_view_packet_clicked(const QString &address);
    // Empties the maps and the rows: the socket they counted is gone.
    void clear();

    QStandardItemModel *model() const { return packet_model_; }
    const SenderTotals &data_senders() const { return data_senders_; }
    const QHash<QString, std::uint64_t> &sender_rate() const { return sender_rate_; }
    const QHash<QString, std::uint64_t> &sender_last_total() const { return sender_last_total_; }
    const QHash<QString, QByteArray> &sender_last_payload() const { return sender_last_payload_; }
    HexViewerDialog *hex_viewer() const { return hex_viewer_dialog_.data(); }

private:
    void add_view_buttons();

    QTableView *view_;
    QWidget *dialog_parent_;
    QStandardItemModel *packet_model_;
    SenderTotals data_senders_;
    QHash<QString, std::uint64_t> sender_last_total_;
    QHash<QString, std::uint64_t> sender_rate_;
    QHash<QString, QByteArray> sender_last_payload_;
    QPointer<HexViewerDialog> hex_viewer_dialog_;
};
