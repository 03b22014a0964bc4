#include "app/traffic_table.h"

#include "engine/flow_analysis_text.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>

TrafficTable::TrafficTable(QTableView *view, QWidget *dialog_parent, LastDatagramSource last_datagram)
    : view_(view), dialog_parent_(dialog_parent), last_datagram_(std::move(last_datagram)),
      model_(new TrafficModel(this)), drops_label_(new QLabel)
{
    drops_label_->setToolTip(QStringLiteral(
        "Datagrams this computer dropped for the socket, mostly because its receive buffer was full: lost on this "
        "host, not on the network"));
    drops_label_->hide();
    if (auto *window = qobject_cast<QMainWindow *>(dialog_parent))
        window->statusBar()->addPermanentWidget(drops_label_);
    else
        drops_label_->setParent(dialog_parent);
    view_->setModel(model_);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->verticalHeader()->setVisible(false);
    view_->verticalHeader()->setDefaultSectionSize(30);
    // Every column as wide as what it shows in view, so the addresses are never
    // cut; the integrity columns beyond the pane's width scroll into view.
    QHeaderView *header = view_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setResizeContentsPrecision(0);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(TrafficModel::View, QHeaderView::Fixed);
    // Rows are what a user copies into a ticket or a spreadsheet: Ctrl+C
    // takes the selected rows, with the header, as tab-separated text.
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto *copy = new QAction(QStringLiteral("Copy"), view_);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(copy, &QAction::triggered, this, &TrafficTable::copy_selection);
    view_->addAction(copy);
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, &TrafficTable::add_view_buttons);
    connect(view_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &TrafficTable::add_view_buttons);
    show_columns_in_use();
}

TrafficTable::~TrafficTable()
{
    if (!drops_label_->parent())
        delete drops_label_;
    delete hex_viewer_dialog_.data();
}

void TrafficTable::on_socket_opened(std::uint64_t socket_generation)
{
    socket_generation_ = socket_generation;
}

void TrafficTable::on_traffic(const TrafficSnapshot &snapshot)
{
    if (socket_generation_ != snapshot.socket_generation)
        return;
    model_->apply(snapshot);
    if (snapshot.socket_dropped) {
        drops_label_->setText(drops_text(*snapshot.socket_dropped));
        drops_label_->show();
    }
}

QString TrafficTable::drops_text(std::uint64_t dropped)
{
    return QStringLiteral("Dropped by this host: %1").arg(QString::fromStdString(engine::grouped_count(dropped)));
}

void TrafficTable::set_joined_groups(const QStringList &groups)
{
    model_->set_joined_groups(groups);
}

void TrafficTable::clear()
{
    socket_generation_.reset();
    model_->clear();
    drops_label_->hide();
    show_columns_in_use();
}

void TrafficTable::on_packet_rate_tick()
{
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    model_->tick(now.count());
    show_columns_in_use();
    add_view_buttons();
}

void TrafficTable::show_columns_in_use()
{
    // A column that no flow can fill would only narrow the others.
    for (int column = 0; column < TrafficModel::ColumnCount; ++column) {
        const bool hidden = !model_->column_in_use(TrafficModel::Column(column));
        if (view_->isColumnHidden(column) != hidden)
            view_->setColumnHidden(column, hidden);
    }
}

QString TrafficTable::selection_text() const
{
    QList<int> rows;
    for (const QModelIndex &index : view_->selectionModel()->selectedIndexes()) {
        if (!rows.contains(index.row()))
            rows.append(index.row());
    }
    if (rows.isEmpty())
        return {};
    std::sort(rows.begin(), rows.end());
    // The columns as shown, without the buttons' column.
    QList<int> columns;
    const QHeaderView *header = view_->horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        const int column = header->logicalIndex(visual);
        if (column != TrafficModel::View && !view_->isColumnHidden(column))
            columns.append(column);
    }
    return model_->rows_as_text(rows, columns);
}

void TrafficTable::copy_selection()
{
    const QString text = selection_text();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TrafficTable::add_view_buttons()
{
    // Every flow's row shows its View button when it is on screen. Buttons are
    // made for the rows in view (and again as the table scrolls or grows), not
    // for thousands of rows at once: each button is a widget. A button stays
    // with its flow as the rows move, so a press that spans a tick still counts.
    const int rows = model_->rowCount();
    if (rows == 0)
        return;
    const int first = std::max(0, view_->rowAt(0));
    int last = view_->rowAt(view_->viewport()->height() - 1);
    if (last < 0)
        last = rows - 1;
    last = std::min(rows - 1, last + 1);
    bool added = false;
    for (int r = first; r <= last; ++r) {
        const std::optional<std::uint64_t> flow_id = model_->flow_id(r);
        const QModelIndex cell = model_->index(r, TrafficModel::View);
        if (view_->indexWidget(cell))
            continue;
        if (!flow_id) {
            // A joined group that nothing reached has no datagram to view;
            // its button asks why instead.
            if (!why_)
                continue;
            auto *why_button = new QPushButton(QStringLiteral("Why…"));
            why_button->setObjectName(QStringLiteral("why_button"));
            why_button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
            why_button->setToolTip(QStringLiteral("Why nothing arrives: every check, its evidence and what to do"));
            connect(why_button, &QPushButton::clicked, this, [this, group = model_->group_of_row(r)] { why_(group); });
            view_->setIndexWidget(cell, why_button);
            added = true;
            continue;
        }
        auto *view_button = new QPushButton(QStringLiteral("View"));
        view_button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
        connect(view_button, &QPushButton::clicked, this, [this, id = *flow_id] { on_view_packet_clicked(id); });
        view_->setIndexWidget(cell, view_button);
        added = true;
    }
    if (added) {
        view_->resizeColumnToContents(TrafficModel::View);
        view_->setColumnWidth(TrafficModel::View, view_->columnWidth(TrafficModel::View) + 12);
    }
}

void TrafficTable::set_why_handler(WhyHandler handler)
{
    why_ = std::move(handler);
    if (why_action_)
        return;
    why_action_ = new QAction(QStringLiteral("Why…"), view_);
    why_action_->setObjectName(QStringLiteral("actionWhyRow"));
    why_action_->setToolTip(QStringLiteral("Why this row's group does not arrive, or loses datagrams"));
    connect(why_action_, &QAction::triggered, this, [this] {
        const QString group = model_->group_of_row(view_->currentIndex().row());
        if (!group.isEmpty() && why_)
            why_(group);
    });
    view_->addAction(why_action_);
    add_view_buttons();
}

void TrafficTable::on_view_packet_clicked(std::uint64_t flow_id)
{
    const std::optional<FlowSnapshot> flow = model_->flow(flow_id);
    const std::optional<LastDatagram> datagram = last_datagram_ ? last_datagram_(flow_id) : std::nullopt;
    if (!flow || !datagram)
        return;
    const QString summary = QString::fromStdString(engine::figures_summary(flow->figures));
    // The title names the group as well: one sender often feeds several.
    const QString title = TrafficModel::sender_text(*flow) + QStringLiteral(" to ") + flow->destination;
    if (!hex_viewer_dialog_ || !hex_viewer_dialog_->isVisible()) {
        // A closed viewer is never shown again; release it now rather than at exit.
        if (hex_viewer_dialog_)
            hex_viewer_dialog_->deleteLater();
        hex_viewer_dialog_ = new HexViewerDialog(dialog_parent_, title, datagram->payload);
        hex_viewer_dialog_->update_content(title, datagram->payload, datagram->length, summary);
        hex_viewer_dialog_->show();
        return;
    }
    hex_viewer_dialog_->update_content(title, datagram->payload, datagram->length, summary);
    hex_viewer_dialog_->raise();
    hex_viewer_dialog_->activateWindow();
}
