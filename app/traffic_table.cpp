#include "app/traffic_table.h"

#include "app/format_bytes.h"
#include "app/hex_viewer_dialog.h"

#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <algorithm>

TrafficTable::TrafficTable(QTableView *view, QWidget *dialog_parent)
    : view_(view), dialog_parent_(dialog_parent), packet_model_(new QStandardItemModel(0, 4, this))
{
    packet_model_->setHorizontalHeaderLabels(
        {QStringLiteral("Address"), QStringLiteral("Total"), QStringLiteral("Rate"), QString()});
    view_->setModel(packet_model_);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->verticalHeader()->setVisible(false);
    view_->verticalHeader()->setDefaultSectionSize(30);
    view_->horizontalHeader()->setStretchLastSection(false);
    view_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, &TrafficTable::add_view_buttons);
    connect(view_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &TrafficTable::add_view_buttons);
}

TrafficTable::~TrafficTable()
{
    delete hex_viewer_dialog_.data();
}

void TrafficTable::clear()
{
    data_senders_.clear();
    sender_last_total_.clear();
    sender_rate_.clear();
    sender_last_payload_.clear();
    packet_model_->removeRows(0, packet_model_->rowCount());
}

void TrafficTable::on_data_received(const ReceivedDatagram &datagram)
{
    data_senders_.add(datagram.sender_address, std::uint64_t(datagram.num_bytes));
    sender_last_payload_.insert(datagram.sender_address, datagram.payload);
}

void TrafficTable::on_packet_rate_tick()
{
    const QList<SenderRow> rows = advance_rates(data_senders_, sender_last_total_, sender_rate_);
    packet_model_->removeRows(0, packet_model_->rowCount());
    for (const SenderRow &row : rows) {
        packet_model_->appendRow({new QStandardItem(row.address), new QStandardItem(format_bytes(row.total)),
                                  new QStandardItem(format_bytes(row.rate) + QStringLiteral("/s")),
                                  new QStandardItem(QString())});
    }
    add_view_buttons();
    view_->resizeColumnToContents(3);
    view_->setColumnWidth(3, view_->columnWidth(3) + 12);
}

void TrafficTable::add_view_buttons()
{
    // Every row shows its View button when it is on screen. Buttons are made
    // for the rows in view (and again as the table scrolls or grows), not for
    // thousands of rows at once: each button is a widget, and placing them all
    // made one tick take seconds with a thousand senders.
    const int rows = packet_model_->rowCount();
    if (rows == 0)
        return;
    const int first = std::max(0, view_->rowAt(0));
    int last = view_->rowAt(view_->viewport()->height() - 1);
    if (last < 0)
        last = rows - 1;
    last = std::min(rows - 1, last + 1);
    for (int r = first; r <= last; ++r) {
        const QModelIndex cell = packet_model_->index(r, 3);
        if (view_->indexWidget(cell))
            continue;
        auto *view_button = new QPushButton(QStringLiteral("View"));
        view_button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
        connect(view_button, &QPushButton::clicked, this,
                [this, address = packet_model_->item(r, 0)->text()] { on_view_packet_clicked(address); });
        view_->setIndexWidget(cell, view_button);
    }
}

void TrafficTable::on_view_packet_clicked(const QString &address)
{
    const auto payload = sender_last_payload_.constFind(address);
    if (payload == sender_last_payload_.constEnd())
        return;
    if (!hex_viewer_dialog_ || !hex_viewer_dialog_->isVisible()) {
        // A closed viewer is never shown again; release it now rather than at exit.
        if (hex_viewer_dialog_)
            hex_viewer_dialog_->deleteLater();
        hex_viewer_dialog_ = new HexViewerDialog(dialog_parent_, address, *payload);
        hex_viewer_dialog_->show();
        return;
    }
    hex_viewer_dialog_->update_content(address, *payload);
    hex_viewer_dialog_->raise();
    hex_viewer_dialog_->activateWindow();
}
