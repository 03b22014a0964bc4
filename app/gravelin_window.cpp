#include "app/gravelin_window.h"

#include "app/diagnosis_dialog.h"
#include "app/group_diagnoses.h"

#include "app/about_box.h"
#include "app/joins_panel.h"
#include "app/preferences_dialog.h"
#include "app/preferences_shortcut.h"
#include "app/project_config.h"
#include "app/resource_folder.h"
#include "settings/settings_file.h"
#include "app/socket_controls.h"
#include "app/start_request.h"
#include "app/theme.h"
#include "app/timeline_view.h"
#include "app/traffic_table.h"
#include "base/logging.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSplitter>
#include <QStylePainter>
#include <QDir>
#include <QDockWidget>
#include <QIcon>
#include <QLayout>
#include <QMessageBox>
#include <QStatusBar>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <functional>

#include "ui_MainWindow.h"

namespace {

// The joins tree's share of the window at start: its four short columns; the
// traffic table's figures need the rest.
constexpr int JOINS_PANE_WIDTH = 330;

// 1. The form: every widget, layout, menu and action.
std::unique_ptr<Ui::MainWindow> set_up_form(QMainWindow *window)
{
    auto form = std::make_unique<Ui::MainWindow>();
    form->setupUi(window);
    return form;
}

// Paints a selector's current entry elided at its end when the entry is wider
// than the selector, instead of cut off mid-letter; the full text stays in the
// drop-down and the tooltip. A filter rather than a subclass, so the form's
// widget stays the plain selector every caller knows.
class ElidedSelectorPainter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *combo = qobject_cast<QComboBox *>(watched);
        if (!combo || combo->isEditable() || event->type() != QEvent::Paint)
            return false;
        QStylePainter painter(combo);
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = false;
        option.frame = true;
        option.currentText = combo->currentText();
        option.currentIcon = combo->itemIcon(combo->currentIndex());
        option.iconSize = combo->iconSize();
        if (combo->view() && combo->view()->isVisible())
            option.state |= QStyle::State_On;
        option.subControls = QStyle::SC_All;
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect text_rect =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        option.currentText = elided_selector_text(combo->fontMetrics(), option.currentText, text_rect.width() - 4);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return true;
    }
};

// Runs `press` for Enter in the watched field; an Enter it handled goes no further.
class EnterPresses : public QObject {
public:
    EnterPresses(QObject *parent, std::function<bool()> press) : QObject(parent), press_(std::move(press)) {}

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        return (key == Qt::Key_Return || key == Qt::Key_Enter) && press_();
    }

private:
    std::function<bool()> press_;
};

} // namespace

QString elided_selector_text(const QFontMetrics &metrics, const QString &text, int width)
{
    return metrics.elidedText(text, Qt::ElideRight, std::max(0, width));
}

GravelinWindow::GravelinWindow()
    : form_(set_up_form(this)),
      centralwidget(form_->centralwidget),
      Joins(form_->Joins),
      current_joins_tree(form_->current_joins_tree),
      refresh_btn(form_->refresh_btn),
      Controls(form_->Controls),
      label_2(form_->label_2),
      interface_cmb(form_->interface_cmb),
      label(form_->label),
      port_cmb(form_->port_cmb),
      start_stop_btn(form_->start_stop_btn),
      join_cmb(form_->join_cmb),
      join_btn(form_->join_btn),
      leave_btn(form_->leave_btn),
      packet_table_view(form_->packet_table_view),
      joins_traffic_splitter(form_->joins_traffic_splitter),
      menubar(form_->menubar),
      menuFile(form_->menuFile),
      menuHelp(form_->menuHelp),
      actionPreferences(form_->actionPreferences),
      actionClearHistory(form_->actionClearHistory),
      actionExit(form_->actionExit),
      actionDocumentation(form_->actionDocumentation),
      actionAboutGravelin(form_->actionAboutGravelin),
      actionAboutQt(form_->actionAboutQt),
      workers_(QThreadPool::globalInstance())
{

    // 2. The shared pool runs the three endless workers, one thread each, and
    // keeps its usual threads beside them: Qt's raster engine hands large
    // fills to this same pool and waits for them, so a pool the workers fill
    // would leave a painting GUI thread waiting for good.
    QThreadPool *threadpool = QThreadPool::globalInstance();
    threadpool->setMaxThreadCount(std::max(threadpool->maxThreadCount(), threadpool->activeThreadCount()) + 3);

    // 3-7. Identity, data folder, settings file name, title, icon.
    name_ = QStringLiteral("Gravelin");
    version_ = QString::fromLatin1(APP_VERSION);
    app_data_folder_ = application_data_folder(name_);
    if (!QDir().mkpath(app_data_folder_))
        window_log().warning(QStringLiteral("Cannot create the settings folder %1").arg(app_data_folder_));
    storage_file_ = settings_file_name(name_);
    setWindowTitle(name_ + QLatin1Char(' ') + version_);
    setWindowIcon(QIcon(resource_path(QStringLiteral("icon/gravelin.ico"))));

    // 8-9. Preferences, then the stored theme (which saves the file).
    preferences_ = load_preferences();
    apply_theme(preferences_.last_palette_index == 1 ? QStringLiteral("dark") : QStringLiteral("light"));

    // 10-11. Adapters: polled on the pool, delivered through the event queue.
    interface_monitor_ = std::make_unique<InterfaceMonitor>();
    connect(interface_monitor_->signals_carrier(), &WorkerSignals::interfaces, this,
            &GravelinWindow::on_interface_list, Qt::QueuedConnection);
    workers_.start(QStringLiteral("InterfaceMonitor"), interface_monitor_.get());

    // 12. The joins tree, labelled from the adapter list.
    joins_panel_ = std::make_unique<JoinsPanel>(current_joins_tree, interfaces_);

    // 13. The joins monitor; queued even when a forced query runs on this thread.
    joins_monitor_ = std::make_unique<JoinsMonitor>();
    connect(joins_monitor_->signals_carrier(), &JoinsSignals::joins, joins_panel_.get(),
            &JoinsPanel::on_joins_updated, Qt::QueuedConnection);
    connect(joins_monitor_->signals_carrier(), &JoinsSignals::memberships, joins_panel_.get(),
            &JoinsPanel::on_memberships, Qt::QueuedConnection);
    workers_.start(QStringLiteral("JoinsMonitor"), joins_monitor_.get());

    // 14. The socket worker and its controls: results come back inside join and
    // leave, so they are handled before the button's handler returns.
    multicast_group_control_ = std::make_unique<MulticastGroupControl>();
    socket_controls_ = std::make_unique<SocketControls>(
        SocketControls::Widgets{start_stop_btn, interface_cmb, port_cmb, join_cmb, join_btn, leave_btn, this},
        *multicast_group_control_, interfaces_, preferences_, [this] { save_preferences(); });
    MulticastGroupSignals *socket_signals = multicast_group_control_->signals_carrier();
    connect(socket_signals, &MulticastGroupSignals::result, socket_controls_.get(), &SocketControls::on_group_result,
            Qt::DirectConnection);
    connect(socket_signals, &MulticastGroupSignals::start_failed, socket_controls_.get(),
            &SocketControls::on_start_failed, Qt::DirectConnection);
    connect(socket_controls_.get(), &SocketControls::membership_changed, this, &GravelinWindow::on_joins_refresh);
    // The status bar is made now, so the window's layout does not shift when
    // the first words (where the socket listens, why it stopped) arrive.
    QStatusBar *status_bar = statusBar();
    connect(socket_controls_.get(), &SocketControls::status, status_bar,
            [status_bar](const QString &message) { status_bar->showMessage(message); });

    // 15-16. The traffic table, fed by the socket worker and emptied by Stop.
    // The receiving thread counts; the table shows its snapshots of the socket
    // opened last, and asks it for a flow's latest datagram when View is pressed.
    traffic_table_ = std::make_unique<TrafficTable>(
        packet_table_view, this, [this](std::uint64_t flow_id) { return multicast_group_control_->last_datagram(flow_id); });
    connect(socket_signals, &MulticastGroupSignals::traffic, traffic_table_.get(), &TrafficTable::on_traffic,
            Qt::QueuedConnection);
    connect(socket_controls_.get(), &SocketControls::socket_opened, traffic_table_.get(),
            &TrafficTable::on_socket_opened);
    connect(socket_controls_.get(), &SocketControls::joined_groups_changed, traffic_table_.get(),
            &TrafficTable::set_joined_groups);
    connect(socket_controls_.get(), &SocketControls::socket_closed, traffic_table_.get(), &TrafficTable::clear);

    // 17. The one-second traffic tick.
    packet_rate_timer_ = new QTimer(this);
    connect(packet_rate_timer_, &QTimer::timeout, traffic_table_.get(), &TrafficTable::on_packet_rate_tick);
    packet_rate_timer_->start(1000);

    // 17a. A joined group silent for a few seconds, or losing datagrams, is
    // looked at on a thread of its own after the tick, and its rows say what
    // was found; Why… on a row opens the whole diagnosis of its group.
    group_diagnoses_ = std::make_unique<GroupDiagnoses>(traffic_table_->model(), this, [this]() -> std::optional<GroupDiagnoses::Target> {
        const std::optional<QString> adapter = socket_controls_->bound_adapter_name();
        const std::optional<int> port = socket_controls_->bound_port();
        if (!adapter || !port)
            return std::nullopt;
        return GroupDiagnoses::Target{*adapter, quint16(*port)};
    });
    connect(socket_controls_.get(), &SocketControls::joined_groups_changed, group_diagnoses_.get(),
            &GroupDiagnoses::set_joined_groups);
    connect(socket_controls_.get(), &SocketControls::socket_closed, group_diagnoses_.get(), &GroupDiagnoses::clear);
    connect(packet_rate_timer_, &QTimer::timeout, group_diagnoses_.get(), &GroupDiagnoses::on_tick);
    traffic_table_->set_why_handler([this](const QString &group) { group_diagnoses_->show_why(group); });

    // 17b. The selected flow's timeline in a dock under the table, fed like the
    // table and ticked after it; File > Export… writes the table and timelines.
    timeline_panel_ = std::make_unique<TimelinePanel>(packet_table_view, traffic_table_->model(), [this] {
        return describe_socket(interfaces_, interface_cmb->currentIndex(), port_cmb->currentText(),
                               socket_controls_->joined_group_texts());
    }, this);
    auto *timeline_dock = new QDockWidget(QStringLiteral("Timeline"), this);
    timeline_dock->setObjectName(QStringLiteral("timeline_dock"));
    timeline_dock->setWidget(timeline_panel_->widget());
    addDockWidget(Qt::BottomDockWidgetArea, timeline_dock);
    connect(socket_signals, &MulticastGroupSignals::traffic, timeline_panel_.get(), &TimelinePanel::on_traffic,
            Qt::QueuedConnection);
    connect(socket_controls_.get(), &SocketControls::socket_opened, timeline_panel_.get(),
            &TimelinePanel::on_socket_opened);
    connect(socket_controls_.get(), &SocketControls::socket_closed, timeline_panel_.get(), &TimelinePanel::clear);
    connect(packet_rate_timer_, &QTimer::timeout, timeline_panel_.get(), &TimelinePanel::on_tick);
    actionExport = new QAction(QStringLiteral("Export…"), this);
    actionExport->setObjectName(QStringLiteral("actionExport"));
    menuFile->insertAction(actionExit, actionExport);
    menuFile->insertSeparator(actionExit);
    connect(actionExport, &QAction::triggered, timeline_panel_.get(), &TimelinePanel::on_export);

    // 18. The receive loop.
    workers_.start(QStringLiteral("MulticastGroupControl"), multicast_group_control_.get());

    // 19. Widgets. No worker delivery is handled before construction ends, so
    // these are all in place before the first adapter list arrives.
    connect(interface_cmb, &QComboBox::currentIndexChanged, this, &GravelinWindow::on_interface_selected);
    // The selectors keep a width of their own (the form's minimum contents
    // length): a long adapter name or a group joined from a dozen sources is
    // elided, shown whole in the drop-down and the tooltip, and never pushes
    // Start, Join and Leave off the screen.
    set_up_long_entries(interface_cmb);
    set_up_long_entries(join_cmb);
    // Enter in the group field joins, as the Join button does. Taken from the
    // key itself: the field passes an Enter it ignores on to the selector,
    // which hands it back to the field, so its returnPressed comes twice.
    join_cmb->lineEdit()->installEventFilter(new EnterPresses(join_cmb, [this] {
        if (!join_btn->isEnabled())
            return false;
        join_btn->click();
        return true;
    }));
    // The traffic table takes the width the window gains; the joins tree keeps
    // what it had (or what the user dragged it to), for the rest of the run.
    joins_traffic_splitter->setStretchFactor(0, 0);
    joins_traffic_splitter->setStretchFactor(1, 1);
    joins_traffic_splitter->setSizes({JOINS_PANE_WIDTH, width() - JOINS_PANE_WIDTH});
    connect(join_btn, &QPushButton::clicked, socket_controls_.get(), &SocketControls::on_join_btn);
    connect(leave_btn, &QPushButton::clicked, socket_controls_.get(), &SocketControls::on_leave_btn);
    connect(start_stop_btn, &QPushButton::clicked, socket_controls_.get(), &SocketControls::on_start_stop);
    connect(refresh_btn, &QPushButton::clicked, this, &GravelinWindow::on_joins_refresh);

    // 20-22. Seed the selectors before their handlers exist, so seeding neither
    // logs nor colours; Join and Leave wait for a socket.
    populate_join_and_port_combos();
    connect(join_cmb, &QComboBox::currentIndexChanged, socket_controls_.get(), &SocketControls::on_join_changed);
    connect(join_cmb, &QComboBox::currentTextChanged, socket_controls_.get(),
            &SocketControls::update_join_indicator);
    join_btn->setEnabled(false);
    leave_btn->setEnabled(false);

    // 23. Menus.
    connect(actionPreferences, &QAction::triggered, this, &GravelinWindow::on_preferences);
    connect(actionClearHistory, &QAction::triggered, this, &GravelinWindow::on_clear_history);
    connect(actionExit, &QAction::triggered, this, &QWidget::close);
    connect(actionDocumentation, &QAction::triggered, this, &GravelinWindow::on_documentation);
    actionPreferences->setShortcuts(preferences_shortcuts());
    connect(actionAboutGravelin, &QAction::triggered, this, [this] {
        AboutBox box(this, version_, resource_path(QStringLiteral("help/user_guide.html")), QDesktopServices::openUrl);
        box.exec();
    });
    // Parented to the window, so the box wears the window's theme.
    connect(actionAboutQt, &QAction::triggered, this, [this] { QMessageBox::aboutQt(this); });

    // Why…: the group, port and adapter the selectors show, looked at in a dialog of its own.
    auto *why = new QAction(tr("Why Does Nothing Arrive…"), this);
    menuHelp->insertAction(actionDocumentation, why);
    connect(why, &QAction::triggered, this, [this] {
        const int selected = interface_cmb->currentIndex();
        QString reason;
        const auto request = DiagnosisDialog::request_for(join_cmb->currentText(), port_cmb->currentText(),
                                                          selected >= 0 && selected < interfaces_.size() ? interfaces_[selected].description : QString(), &reason);
        if (!request)
            return void(QMessageBox::information(this, tr("Why Does Nothing Arrive"), reason));
        auto *dialog = new DiagnosisDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->look(*request);
        dialog->show();
    });

    // The width the window has given itself; a different one is the user's choice.
    own_width_ = width();
}

void GravelinWindow::set_up_long_entries(QComboBox *combo)
{
    combo->installEventFilter(new ElidedSelectorPainter(combo));
    combo->view()->setTextElideMode(Qt::ElideNone);
    auto fit_popup = [combo] { fit_popup_to_entries(combo); };
    connect(combo->model(), &QAbstractItemModel::rowsInserted, combo, fit_popup);
    connect(combo->model(), &QAbstractItemModel::modelReset, combo, fit_popup);
    connect(combo, &QComboBox::currentTextChanged, combo, [combo](const QString &text) {
        // The whole entry where the selector cannot show it.
        combo->setToolTip(text);
    });
}

void GravelinWindow::fit_popup_to_entries(QComboBox *combo)
{
    // The drop-down shows every entry whole, as far as the screen allows.
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i)
        widest = std::max(widest, combo->view()->fontMetrics().horizontalAdvance(combo->itemText(i)));
    const int wanted = widest + 2 * combo->view()->frameWidth() + 24;
    const QScreen *screen = combo->screen();
    const int limit = screen ? screen->availableGeometry().width() : wanted;
    combo->view()->setMinimumWidth(std::min(wanted, limit));
}

GravelinWindow::~GravelinWindow()
{
    // The workers' loops may still run (a window destroyed without the program's
    // shutdown path); they must be out of their loops before they are released.
    shutdown_workers();
    workers_.wait(QDeadlineTimer::Forever);
}

// ---------------------------------------------------------------- shell

QString GravelinWindow::resource_path(const QString &relative_path) const
{
    return QDir::toNativeSeparators(resource_folder() + QLatin1Char('/') + relative_path);
}

void GravelinWindow::shutdown_workers()
{
    interface_monitor_->shutdown_now = true;
    joins_monitor_->shutdown_now = true;
    multicast_group_control_->shutdown_now = true;
}

void GravelinWindow::closeEvent(QCloseEvent *event)
{
    shutdown_workers();
    QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------- settings

Preferences GravelinWindow::load_preferences()
{
    return load_preferences_file(QDir(app_data_folder_).filePath(storage_file_));
}

void GravelinWindow::save_preferences()
{
    QString error;
    if (save_preferences_file(app_data_folder_, QDir(app_data_folder_).filePath(storage_file_), preferences_, &error))
        return;
    // Once per run: a read-only folder would otherwise repeat it at every change.
    if (!save_failure_reported_)
        window_log().warning(QStringLiteral("Cannot save the settings: %1").arg(error));
    save_failure_reported_ = true;
}

void GravelinWindow::populate_join_and_port_combos()
{
    if (preferences_.join.isEmpty())
        preferences_.join.append(DEFAULT_GROUP_ADDRESS);
    QStringList addresses;
    for (const QString &address : preferences_.join + preferences_.leave) {
        if (!addresses.contains(address))
            addresses.append(address);
    }
    join_cmb->addItems(addresses);
    if (preferences_.port.isEmpty())
        preferences_.port.append(DEFAULT_PORT);
    for (qint64 port : preferences_.port)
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
    preferences_.join.clear();
    preferences_.leave.clear();
    preferences_.port.clear();
    join_cmb->clear();
    port_cmb->clear();
    populate_join_and_port_combos();
    // The locked port selector still names the port in use, not the default.
    if (const std::optional<int> port = socket_controls_->bound_port())
        port_cmb->setEditText(QString::number(*port));
    save_preferences();
    socket_controls_->update_join_indicator();
}

// ---------------------------------------------------------------- theme and help

void GravelinWindow::apply_theme(const QString &theme_name)
{
    const bool dark = theme_name == QLatin1String("dark");
    setStyleSheet(dark ? dark_style_sheet() : light_style_sheet());
    preferences_.last_palette_index = dark ? 1 : 0;
    save_preferences();
}

void GravelinWindow::on_preferences()
{
    PreferencesDialog dialog(this, int(preferences_.last_palette_index),
                             [this](const QString &theme_name) { apply_theme(theme_name); });
    dialog.exec();
}

void GravelinWindow::on_documentation()
{
    open_documentation(this, resource_path(QStringLiteral("help/user_guide.html")), QDesktopServices::openUrl);
}

// ---------------------------------------------------------------- interfaces

void GravelinWindow::on_interface_list(const QList<InterfaceConfig> &interface_list)
{
    // The selection follows its adapter (by interface index), not its place in
    // the list, so a new adapter listed before it does not move the next Start.
    const int selected = interface_cmb->currentIndex();
    std::optional<quint32> selected_adapter;
    if (selected >= 0 && selected < interfaces_.size())
        selected_adapter = interfaces_[selected].interface_index;

    // The adapter the user chose comes back to the selector when it returns
    // (a link that was down, an address given again), not whatever the list
    // put first meanwhile.
    const std::optional<quint32> listening_on = socket_controls_->bound_adapter();
    std::optional<quint32> wanted = listening_on ? listening_on : chosen_adapter_;

    interfaces_ = interface_list;
    // The socket stops only when its own adapter lost its address; a change
    // elsewhere leaves it and its memberships alone.
    socket_controls_->adapter_list_changed();
    joins_panel_->on_adapter_list();
    filling_selector_ = true;
    interface_cmb->clear();
    for (int i = 0; i < interfaces_.size(); ++i) {
        const InterfaceConfig &config = interfaces_[i];
        const QString text = config.description + QStringLiteral(" -- ") + bracketed_list(selector_addresses(config));
        interface_cmb->addItem(text);
        interface_cmb->setItemData(i, text, Qt::ToolTipRole);
    }
    const auto listed = [this](std::optional<quint32> adapter) {
        return adapter && std::any_of(interfaces_.begin(), interfaces_.end(), [&](const InterfaceConfig &config) {
                   return config.interface_index == *adapter;
               });
    };
    if (!listed(wanted))
        wanted = selected_adapter;
    if (wanted) {
        for (int i = 0; i < interfaces_.size(); ++i) {
            if (interfaces_[i].interface_index == *wanted && i != interface_cmb->currentIndex())
                interface_cmb->setCurrentIndex(i);
        }
    }
    filling_selector_ = false;
    // The selector's new width must count in this list's hint, not the next:
    // each layout up to the window caches its children's hints until its
    // queued layout request runs, so settle them now, innermost first.
    for (QWidget *widget = interface_cmb->parentWidget(); widget; widget = widget->parentWidget()) {
        if (widget->layout())
            widget->layout()->activate();
    }
    // Widened to the size hint only while the window has the width it gave
    // itself (a width the user chose stays), and never past the screen.
    const QScreen *screen = this->screen();
    const int limit = screen ? screen->availableGeometry().width() : sizeHint().width();
    const int hint_width = std::min(sizeHint().width(), limit);
    if (width() == own_width_ && hint_width > width()) {
        resize(hint_width, height());
        own_width_ = width();
    }

    // The labels of the joins tree follow the adapter list.
    on_joins_refresh();
}

void GravelinWindow::on_interface_selected(int index)
{
    if (!filling_selector_ && index >= 0 && index < interfaces_.size())
        chosen_adapter_ = interfaces_[index].interface_index;
    window_log().critical(QStringLiteral("Interface changed to index %1").arg(index));
}

// ---------------------------------------------------------------- joins

void GravelinWindow::on_joins_refresh()
{
    emit joins_monitor_->signals_carrier()->refresh();
}
