#include "app/gravelin_window.h"

#include "app/documentation_url.h"
#include "app/fade_delegate.h"
#include "app/fade_wrapper.h"
#include "app/format_bytes.h"
#include "app/group_result_box.h"
#include "app/hex_viewer_dialog.h"
#include "app/joins_tree.h"
#include "base/logging.h"
#include "app/preferences_dialog.h"
#include "app/project_config.h"
#include "app/resource_folder.h"
#include "app/settings_file.h"
#include "app/start_request.h"
#include "app/theme.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace {

const QString JOINED_STYLE = QStringLiteral("background-color: #2e7d32; color: white;");

} // namespace

GravelinWindow::GravelinWindow()
{
    // 1. The form: every widget, layout, menu and action.
    setupUi(this);

    // 2. The shared pool runs the three endless workers, one thread each.
    threadpool = QThreadPool::globalInstance();
    threadpool->setMaxThreadCount(std::max(threadpool->maxThreadCount(), threadpool->activeThreadCount() + 3));

    // 3-7. Identity, data folder, settings file name, title, icon.
    name = QStringLiteral("Gravelin");
    version = QString::fromLatin1(APP_VERSION);
    app_data_folder = application_data_folder(name);
    if (!QDir().mkpath(app_data_folder))
        window_log().warning(QStringLiteral("Cannot create the settings folder %1").arg(app_data_folder));
    storage_file = settings_file_name(name);
    setWindowTitle(name + QLatin1Char(' ') + version);
    setWindowIcon(QIcon(resource_path(QStringLiteral("icon/gravelin.ico"))));

    // 8-9. Preferences, then the stored theme (which saves the file).
    preferences = load_preferences();
    apply_theme(preferences.last_palette_index == 1 ? QStringLiteral("dark") : QStringLiteral("light"));

    // 10-11. Adapters: polled on the pool, delivered through the event queue.
    interfaces = {};
    interface_monitor = std::make_unique<InterfaceMonitor>();
    connect(interface_monitor->signals_carrier(), &WorkerSignals::interfaces, this,
            &GravelinWindow::on_interface_list, Qt::QueuedConnection);
    start_worker(interface_monitor.get());

    // 12. The joins tree.
    joins_model = new QStandardItemModel(this);
    joins_model->setHorizontalHeaderLabels({QStringLiteral("Scope"), QStringLiteral("References"),
                                            QStringLiteral("Last"), QStringLiteral("Address")});
    current_joins_tree->setModel(joins_model);
    current_joins_tree->setItemDelegate(new FadeDelegate(current_joins_tree));
    // Every row is one line of text; without this each fade step makes the
    // tree measure its rows again.
    current_joins_tree->setUniformRowHeights(true);
    _joins_animations.clear();
    _joins_seeded = false;
    _joins_generation = 0;

    // 13. The joins monitor; queued even when a forced query runs on this thread.
    joins_monitor = std::make_unique<JoinsMonitor>();
    connect(joins_monitor->signals_carrier(), &JoinsSignals::joins, this, &GravelinWindow::on_joins_updated,
            Qt::QueuedConnection);
    start_worker(joins_monitor.get());

    // 14. The socket worker: results come back inside join/leave, datagrams queued.
    multicast_group_control = std::make_unique<MulticastGroupControl>();
    MulticastGroupSignals *socket_signals = multicast_group_control->signals_carrier();
    connect(socket_signals, &MulticastGroupSignals::result, this, &GravelinWindow::on_group_result,
            Qt::DirectConnection);
    connect(socket_signals, &MulticastGroupSignals::start_failed, this, &GravelinWindow::on_start_failed,
            Qt::DirectConnection);

    // 15. The traffic table.
    packet_model = new QStandardItemModel(0, 4, this);
    packet_model->setHorizontalHeaderLabels(
        {QStringLiteral("Address"), QStringLiteral("Total"), QStringLiteral("Rate"), QString()});
    packet_table_view->setModel(packet_model);
    packet_table_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    packet_table_view->verticalHeader()->setVisible(false);
    packet_table_view->verticalHeader()->setDefaultSectionSize(30);
    packet_table_view->horizontalHeader()->setStretchLastSection(false);
    packet_table_view->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(packet_table_view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &GravelinWindow::add_view_buttons);
    connect(packet_table_view->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &GravelinWindow::add_view_buttons);

    // 16. Per-sender maps, the viewer and the joined set start empty.
    clear_traffic();
    hex_viewer_dialog = nullptr;
    joined_addresses.clear();

    // 17. The one-second traffic tick.
    packet_rate_timer = new QTimer(this);
    connect(packet_rate_timer, &QTimer::timeout, this, &GravelinWindow::on_packet_rate_tick);
    packet_rate_timer->start(1000);

    // 18. The receive loop.
    start_worker(multicast_group_control.get());

    // 19. Widgets. No worker delivery is handled before construction ends, so
    // these are all in place before the first adapter list arrives.
    connect(interface_cmb, &QComboBox::currentIndexChanged, this, &GravelinWindow::on_interface_selected);
    connect(join_btn, &QPushButton::clicked, this, &GravelinWindow::on_join_btn);
    connect(leave_btn, &QPushButton::clicked, this, &GravelinWindow::on_leave_btn);
    connect(start_stop_btn, &QPushButton::clicked, this, &GravelinWindow::on_start_stop);
    connect(refresh_btn, &QPushButton::clicked, this, &GravelinWindow::on_joins_refresh);

    // 20-22. Seed the selectors before their handlers exist, so seeding neither
    // logs nor colours; Join and Leave wait for a socket.
    populate_join_and_port_combos();
    connect(join_cmb, &QComboBox::currentIndexChanged, this, &GravelinWindow::on_join_changed);
    connect(join_cmb, &QComboBox::currentTextChanged, this, &GravelinWindow::update_join_indicator);
    join_btn->setEnabled(false);
    leave_btn->setEnabled(false);

    // 23. Menus.
    connect(actionPreferences, &QAction::triggered, this, &GravelinWindow::on_preferences);
    connect(actionClearHistory, &QAction::triggered, this, &GravelinWindow::on_clear_history);
    connect(actionExit, &QAction::triggered, this, &QWidget::close);
    connect(actionDocumentation, &QAction::triggered, this, &GravelinWindow::on_documentation);
}

GravelinWindow::~GravelinWindow()
{
    // The workers' loops may still run (a window destroyed without the program's
    // shutdown path); they must be out of their loops before they are released.
    shutdown_workers();
    workers_done_->acquire(workers_started_);
    for (auto &[wrapper, animation] : _joins_animations)
        animation->stop();
    _joins_animations.clear();
    delete hex_viewer_dialog.data();
}

// ---------------------------------------------------------------- shell

QString GravelinWindow::resource_path(const QString &relative_path) const
{
    return QDir::toNativeSeparators(resource_folder() + QLatin1Char('/') + relative_path);
}

void GravelinWindow::start_worker(QRunnable *worker)
{
    // The window owns every worker, so the pool must never delete one; and the
    // window waits for its own workers only, not for whatever else the pool runs.
    worker->setAutoDelete(false);
    ++workers_started_;
    threadpool->start([worker, done = workers_done_] {
        worker->run();
        done->release();
    });
}

void GravelinWindow::shutdown_workers()
{
    interface_monitor->shutdown_now = true;
    joins_monitor->shutdown_now = true;
    multicast_group_control->shutdown_now = true;
}

void GravelinWindow::closeEvent(QCloseEvent *event)
{
    shutdown_workers();
    QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------- settings

Preferences GravelinWindow::load_preferences()
{
    return load_preferences_file(QDir(app_data_folder).filePath(storage_file));
}

void GravelinWindow::save_preferences()
{
    QString error;
    if (save_preferences_file(app_data_folder, QDir(app_data_folder).filePath(storage_file), preferences, &error))
        return;
    // Once per run: a read-only folder would otherwise repeat it at every change.
    if (!save_failure_reported_)
        window_log().warning(QStringLiteral("Cannot save the settings: %1").arg(error));
    save_failure_reported_ = true;
}

void GravelinWindow::populate_join_and_port_combos()
{
    if (preferences.join.isEmpty())
        preferences.join.append(DEFAULT_GROUP_ADDRESS);
    QStringList addresses;
    for (const QString &address : preferences.join + preferences.leave) {
        if (!addresses.contains(address))
            addresses.append(address);
    }
    join_cmb->addItems(addresses);
    if (preferences.port.isEmpty())
        preferences.port.append(DEFAULT_PORT);
    for (qint64 port : preferences.port)
        port_cmb->addItem(QString::number(port));
}

void GravelinWindow::on_clear_history()
{
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Clear History"),
        QStringLiteral("Clear saved Join/Leave address and Port history? This cannot be undone."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    preferences.join.clear();
    preferences.leave.clear();
    preferences.port.clear();
    join_cmb->clear();
    port_cmb->clear();
    populate_join_and_port_combos();
    save_preferences();
    update_join_indicator();
}

// ---------------------------------------------------------------- theme and help

void GravelinWindow::apply_theme(const QString &theme_name)
{
    const bool dark = theme_name == QLatin1String("dark");
    setStyleSheet(dark ? dark_style_sheet() : light_style_sheet());
    preferences.last_palette_index = dark ? 1 : 0;
    save_preferences();
}

void GravelinWindow::on_preferences()
{
    PreferencesDialog dialog(this, int(preferences.last_palette_index),
                             [this](const QString &theme_name) { apply_theme(theme_name); });
    dialog.exec();
}

void GravelinWindow::on_documentation()
{
    QDesktopServices::openUrl(QUrl(documentation_url(resource_path(QStringLiteral("help/user_guide.html")))));
}

// ---------------------------------------------------------------- interfaces

void GravelinWindow::on_interface_list(const QList<InterfaceConfig> &interface_list)
{
    // A changed adapter list invalidates the socket's address: close it first.
    if (start_stop_btn->text() == QLatin1String("Stop"))
        on_start_stop();

    interfaces = interface_list;
    if (!adapter_list_seen_) {
        adapter_list_seen_ = true;
        refit_joins_columns_ = _joins_seeded;
    }
    interface_cmb->clear();
    for (int i = 0; i < interfaces.size(); ++i) {
        const InterfaceConfig &config = interfaces[i];
        const QString text = config.description + QStringLiteral(" -- ") + bracketed_list(config.ipv4_addresses());
        interface_cmb->addItem(text);
        interface_cmb->setItemData(i, text, Qt::ToolTipRole);
    }
    const int hint_width = sizeHint().width();
    if (hint_width > width())
        resize(hint_width, height());

    // The labels of the joins tree follow the adapter list.
    on_joins_refresh();
}

void GravelinWindow::on_interface_selected(int index)
{
    window_log().critical(QStringLiteral("Interface changed to index %1").arg(index));
}

// ---------------------------------------------------------------- socket start and stop

void GravelinWindow::on_start_stop()
{
    window_log().critical(QStringLiteral("In on start stop"));
    if (start_stop_btn->text() == QLatin1String("Start"))
        start_transition();
    else if (start_stop_btn->text() == QLatin1String("Stop"))
        stop_transition();
}

void GravelinWindow::start_transition()
{
    start_stop_btn->setText(QStringLiteral("Stop"));
    interface_cmb->setEnabled(false);
    port_cmb->setEnabled(false);
    join_btn->setEnabled(true);
    leave_btn->setEnabled(true);

    const QString port_text = port_cmb->currentText();
    const std::optional<qint64> port = parse_port_text(port_text);
    // A port that can never be bound is refused before it enters the history.
    if (const auto problem = check_port(port_text, port)) {
        show_start_problem(problem->title, problem->message);
        return;
    }
    if (!preferences.port.contains(*port)) {
        preferences.port.append(*port);
        port_cmb->addItem(port_text);
        save_preferences();
    }
    if (const auto problem = check_adapter(interfaces, interface_cmb->currentIndex())) {
        show_start_problem(problem->title, problem->message);
        return;
    }
    const QString ip_address = interfaces[interface_cmb->currentIndex()].ip_addresses.first();
    window_log().critical(QStringLiteral("Starting on %1").arg(ip_address));
    pending_start_failure_.reset();
    emit multicast_group_control->signals_carrier()->start(ip_address, *port);
    if (const std::optional<StartFailure> failure = std::exchange(pending_start_failure_, std::nullopt)) {
        QString message = QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: %3.")
                              .arg(ip_address)
                              .arg(*port)
                              .arg(failure->text);
        if (failure->winerror)
            message += QStringLiteral(" (Windows Error %1)").arg(*failure->winerror);
        message += QStringLiteral("\n\nCheck that the interface still has this address (Gravelin binds to the "
                                  "interface's first address, which must be IPv4) and that the port is free, "
                                  "then press Start again.");
        show_start_problem(QStringLiteral("Cannot Open Socket"), message);
    }
}

void GravelinWindow::on_start_failed(const StartFailure &failure)
{
    pending_start_failure_ = failure;
}

void GravelinWindow::show_start_problem(const QString &title, const QString &message)
{
    // Back to the stopped state first, so Join and Leave are never enabled
    // without an open socket, not even while the box is open.
    stop_transition();
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, this);
    box.exec();
}

void GravelinWindow::stop_transition()
{
    interface_cmb->setEnabled(true);
    port_cmb->setEnabled(true);
    emit multicast_group_control->signals_carrier()->stop();
    join_btn->setEnabled(false);
    leave_btn->setEnabled(false);
    clear_traffic();
    packet_model->removeRows(0, packet_model->rowCount());
    joined_addresses.clear();
    update_join_indicator();
    start_stop_btn->setText(QStringLiteral("Start"));
    ++socket_generation_;
}

// ---------------------------------------------------------------- group membership

void GravelinWindow::record_group_text(const QString &text)
{
    if (preferences.join.contains(text))
        return;
    preferences.join.append(text);
    if (join_cmb->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        join_cmb->addItem(text);
    save_preferences();
}

void GravelinWindow::on_join_btn()
{
    window_log().critical(QStringLiteral("In on_join btn"));
    const QString text = join_cmb->currentText();
    record_group_text(text);
    emit multicast_group_control->signals_carrier()->join(text);
}

void GravelinWindow::on_leave_btn()
{
    window_log().critical(QStringLiteral("In on_leave btn"));
    const QString text = join_cmb->currentText();
    record_group_text(text);
    emit multicast_group_control->signals_carrier()->leave(text);
}

void GravelinWindow::on_group_result(const GroupResult &result)
{
    window_log().critical(QStringLiteral("In group result %1").arg(render_group_result(result)));
    if (result.error) {
        const GroupResultBox text = group_result_box(result);
        const int generation = socket_generation_;
        QMessageBox box(QMessageBox::Critical, text.title, text.message, QMessageBox::Ignore, this);
        box.setDefaultButton(QMessageBox::Ignore);
        box.exec();
        // The box's event loop may have run a Stop (a new adapter list): the
        // outcome then speaks of a socket that is gone and must not mark a group.
        if (generation == socket_generation_ && result.group && !result.group->isEmpty()) {
            if (text.title == QLatin1String("Already Joined"))
                joined_addresses.insert(*result.group);
            else if (text.title == QLatin1String("Not Joined"))
                joined_addresses.remove(*result.group);
        }
    } else {
        if (result.join)
            joined_addresses.insert(*result.join);
        else if (result.leave)
            joined_addresses.remove(*result.leave);
        on_joins_refresh();
    }
    update_join_indicator();
}

void GravelinWindow::update_join_indicator()
{
    join_cmb->setStyleSheet(joined_addresses.contains(join_cmb->currentText()) ? JOINED_STYLE : QString());
}

void GravelinWindow::on_join_changed()
{
    window_log().critical(QStringLiteral("IN join txt changed"));
}

// ---------------------------------------------------------------- traffic

void GravelinWindow::clear_traffic()
{
    data_senders.clear();
    sender_last_total.clear();
    sender_rate.clear();
    sender_last_payload.clear();
}

void GravelinWindow::on_data_received(const ReceivedDatagram &datagram)
{
    data_senders.add(datagram.sender_address, std::uint64_t(datagram.num_bytes));
    sender_last_payload.insert(datagram.sender_address, datagram.payload);
}

void GravelinWindow::on_packet_rate_tick()
{
    const QList<SenderRow> rows = advance_rates(data_senders, sender_last_total, sender_rate);
    packet_model->removeRows(0, packet_model->rowCount());
    for (const SenderRow &row : rows) {
        packet_model->appendRow({new QStandardItem(row.address), new QStandardItem(format_bytes(row.total)),
                                 new QStandardItem(format_bytes(row.rate) + QStringLiteral("/s")),
                                 new QStandardItem(QString())});
    }
    add_view_buttons();
    packet_table_view->resizeColumnToContents(3);
    packet_table_view->setColumnWidth(3, packet_table_view->columnWidth(3) + 12);
}

void GravelinWindow::add_view_buttons()
{
    // Every row shows its View button when it is on screen. Buttons are made
    // for the rows in view (and again as the table scrolls or grows), not for
    // thousands of rows at once: each button is a widget, and placing them all
    // made one tick take seconds with a thousand senders.
    const int rows = packet_model->rowCount();
    if (rows == 0)
        return;
    const int first = std::max(0, packet_table_view->rowAt(0));
    int last = packet_table_view->rowAt(packet_table_view->viewport()->height() - 1);
    if (last < 0)
        last = rows - 1;
    last = std::min(rows - 1, last + 1);
    for (int r = first; r <= last; ++r) {
        const QModelIndex cell = packet_model->index(r, 3);
        if (packet_table_view->indexWidget(cell))
            continue;
        auto *view_button = new QPushButton(QStringLiteral("View"));
        view_button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
        connect(view_button, &QPushButton::clicked, this,
                [this, address = packet_model->item(r, 0)->text()] { on_view_packet_clicked(address); });
        packet_table_view->setIndexWidget(cell, view_button);
    }
}

void GravelinWindow::on_view_packet_clicked(const QString &address)
{
    const auto payload = sender_last_payload.constFind(address);
    if (payload == sender_last_payload.constEnd())
        return;
    if (!hex_viewer_dialog || !hex_viewer_dialog->isVisible()) {
        // A closed viewer is never shown again; release it now rather than at exit.
        if (hex_viewer_dialog)
            hex_viewer_dialog->deleteLater();
        hex_viewer_dialog = new HexViewerDialog(this, address, *payload);
        hex_viewer_dialog->show();
        return;
    }
    hex_viewer_dialog->update_content(address, *payload);
    hex_viewer_dialog->raise();
    hex_viewer_dialog->activateWindow();
}

// ---------------------------------------------------------------- joins

void GravelinWindow::on_joins_refresh()
{
    emit joins_monitor->signals_carrier()->refresh();
}

void GravelinWindow::on_joins_updated(const QByteArray &joins)
{
    const QString text = decode_utf8_dropping_invalid(joins);
    const QList<InterfaceBlock> blocks = parse_interfaces(text);
    QHash<quint32, InterfaceConfig> adapters_by_index;
    for (const InterfaceConfig &config : interfaces)
        adapters_by_index.insert(config.interface_index, config);

    if (blocks.isEmpty() && !text.trimmed().isEmpty()) {
        window_log().warning(QStringLiteral(
            "parse_interfaces returned no interfaces for non-empty netsh output; leaving current joins tree "
            "unchanged (possible localized netsh output)"));
        return;
    }
    const bool first_render = !_joins_seeded;

    QSet<QString> expanded;
    QHash<QString, QHash<QString, QString>> old_references;
    for (int i = 0; i < joins_model->rowCount(); ++i) {
        QStandardItem *node = joins_model->item(i, 0);
        const QString key = node->data(INTERFACE_KEY_ROLE).toString();
        if (current_joins_tree->isExpanded(node->index()))
            expanded.insert(key);
        QHash<QString, QString> references;
        for (int r = 0; r < node->rowCount(); ++r)
            references.insert(node->child(r, 3)->text(), node->child(r, 1)->text());
        old_references.insert(key, references);
    }
    const int scroll = current_joins_tree->verticalScrollBar()->value();

    ++_joins_generation;
    for (auto &[wrapper, animation] : _joins_animations)
        animation->stop();
    _joins_animations.clear();
    joins_model->removeRows(0, joins_model->rowCount());

    for (const InterfaceBlock &block : blocks) {
        auto *node = new QStandardItem(interface_label(block.key, adapters_by_index));
        node->setEditable(false);
        node->setData(block.key, INTERFACE_KEY_ROLE);
        const QHash<QString, QString> old = old_references.value(block.key);
        bool changed = false;
        QList<QList<QStandardItem *>> fading;
        for (const QStringList &row : block.rows) {
            QList<QStandardItem *> items;
            for (const QString &field : row) {
                items.append(new QStandardItem(field));
                items.last()->setEditable(false);
            }
            const auto found = old.constFind(row[3]);
            const RowChange change =
                compare_references(found == old.constEnd() ? std::nullopt : std::optional<QString>(*found), row[1]);
            if (!first_render) {
                if (change == RowChange::Joined || change == RowChange::Left) {
                    const QString colour =
                        change == RowChange::Joined ? QStringLiteral("green") : QStringLiteral("red");
                    for (QStandardItem *item : items) {
                        item->setData(1.0, FADE_ROLE);
                        item->setData(colour, FADE_COLOR_ROLE);
                    }
                    fading.append(items);
                }
                if (change != RowChange::Unchanged)
                    changed = true;
            }
            node->appendRow(items);
        }
        joins_model->appendRow(node);
        if (changed)
            expanded.insert(block.key);
        for (const QList<QStandardItem *> &items : fading) {
            for (QStandardItem *item : items)
                start_fade(item);
        }
    }

    for (int i = 0; i < joins_model->rowCount(); ++i) {
        QStandardItem *node = joins_model->item(i, 0);
        current_joins_tree->setExpanded(node->index(), expanded.contains(node->data(INTERFACE_KEY_ROLE).toString()));
    }
    current_joins_tree->verticalScrollBar()->setValue(scroll);

    if (first_render) {
        fit_joins_columns();
        current_joins_tree->collapseAll();
        _joins_seeded = true;
    } else if (std::exchange(refit_joins_columns_, false)) {
        // The first adapter list arrived after the first render and turned the
        // bare names into longer labels; fit once more so they are not cut.
        fit_joins_columns();
        for (int i = 0; i < joins_model->rowCount(); ++i) {
            QStandardItem *node = joins_model->item(i, 0);
            current_joins_tree->setExpanded(node->index(),
                                            expanded.contains(node->data(INTERFACE_KEY_ROLE).toString()));
        }
        current_joins_tree->verticalScrollBar()->setValue(scroll);
    }
}

void GravelinWindow::fit_joins_columns()
{
    // Fitted with every node open, so rows of collapsed nodes count too.
    current_joins_tree->expandAll();
    for (int column = 0; column < joins_model->columnCount(); ++column)
        current_joins_tree->resizeColumnToContents(column);
}

void GravelinWindow::start_fade(QStandardItem *item)
{
    auto wrapper = std::make_unique<FadeWrapper>(item, item->index(), current_joins_tree, _joins_generation,
                                                 [this] { return _joins_generation; });
    auto animation = std::make_unique<QPropertyAnimation>(wrapper.get(), QByteArrayLiteral("fade"));
    animation->setDuration(2000);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    QPropertyAnimation *raw_animation = animation.get();
    connect(raw_animation, &QPropertyAnimation::finished, this, [this, raw_animation] {
        const auto pair = std::find_if(_joins_animations.begin(), _joins_animations.end(),
                                       [raw_animation](const auto &p) { return p.second.get() == raw_animation; });
        if (pair == _joins_animations.end())
            return;
        // Released once the finished signal has been handled, not inside it.
        pair->first.release()->deleteLater();
        pair->second.release()->deleteLater();
        _joins_animations.erase(pair);
    });
    _joins_animations.emplace_back(std::move(wrapper), std::move(animation));
    raw_animation->start();
}
