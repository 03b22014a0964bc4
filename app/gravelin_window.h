#pragma once

#include "app/preferences.h"
#include "app/sender_totals.h"
#include "workers/interface_config.h"
#include "workers/multicast_group_control.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSemaphore>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui_MainWindow.h"

// One received datagram as the window's traffic table still takes it.
struct ReceivedDatagram {
    int num_bytes = 0;
    QString sender_address;
    quint16 sender_port = 0;
    QByteArray payload;
};

class HexViewerDialog;
class InterfaceMonitor;
class JoinsMonitor;
class QPropertyAnimation;
class QRunnable;
class QStandardItem;
class QStandardItemModel;
class QThreadPool;
class QTimer;
class FadeWrapper;

// The main window: owner of all run-time state, the three background workers
// and every handler. The constructor shows the whole program in its order.
class GravelinWindow : public QMainWindow, public Ui_MainWindow {
    Q_OBJECT
public:
    GravelinWindow();
    ~GravelinWindow() override;

    QString resource_path(const QString &relative_path) const;
    void shutdown_workers();

    // Settings
    Preferences load_preferences();
    void save_preferences();
    void populate_join_and_port_combos();
    void on_clear_history();

    // Theme and help
    void apply_theme(const QString &theme_name);
    void on_preferences();
    void on_documentation();

    // Interfaces
    void on_interface_list(const QList<InterfaceConfig> &interface_list);
    void on_interface_selected(int index);

    // Socket and groups
    void on_start_stop();
    void on_group_result(const GroupResult &result);
    void update_join_indicator();
    void on_join_changed();
    void on_join_btn();
    void on_leave_btn();

    // Traffic
    void on_data_received(const ReceivedDatagram &datagram);
    void on_packet_rate_tick();
    void on_view_packet_clicked(const QString &address);

    // Joins
    void on_joins_refresh();
    void on_joins_updated(const QByteArray &joins);

    QThreadPool *threadpool = nullptr;
    QString name;
    QString version;
    QString app_data_folder;
    QString storage_file;
    Preferences preferences;
    QList<InterfaceConfig> interfaces;
    std::unique_ptr<InterfaceMonitor> interface_monitor;
    QStandardItemModel *joins_model = nullptr;
    std::vector<std::pair<std::unique_ptr<FadeWrapper>, std::unique_ptr<QPropertyAnimation>>> _joins_animations;
    bool _joins_seeded = false;
    int _joins_generation = 0;
    std::unique_ptr<JoinsMonitor> joins_monitor;
    std::unique_ptr<MulticastGroupControl> multicast_group_control;
    QStandardItemModel *packet_model = nullptr;
    SenderTotals data_senders;
    QHash<QString, std::uint64_t> sender_last_total;
    QHash<QString, std::uint64_t> sender_rate;
    QHash<QString, QByteArray> sender_last_payload;
    QPointer<HexViewerDialog> hex_viewer_dialog;
    QSet<QString> joined_addresses;
    QTimer *packet_rate_timer = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void start_transition();
    void stop_transition();
    void clear_traffic();
    void record_group_text(const QString &text);
    void show_start_problem(const QString &title, const QString &message);
    void on_start_failed(const StartFailure &failure);
    void start_fade(QStandardItem *item);
    void fit_joins_columns();
    void add_view_buttons();
    void start_worker(QRunnable *worker);

    std::optional<StartFailure> pending_start_failure_;
    bool save_failure_reported_ = false;
    // Raised by every Stop, so a result box that outlived its socket is recognised.
    int socket_generation_ = 0;
    bool adapter_list_seen_ = false;
    int workers_started_ = 0;
    std::shared_ptr<QSemaphore> workers_done_ = std::make_shared<QSemaphore>();
    bool refit_joins_columns_ = false;  // once, when the first adapter list relabels the tree
};
