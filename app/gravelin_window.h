#pragma once

#include "settings/preferences.h"
#include "workers/interface_config.h"
#include "workers/worker_set.h"

#include <QList>
#include <QMainWindow>
#include <QString>
#include <memory>
#include <optional>

namespace Ui {
class MainWindow;
}

class GroupDiagnoses;
class InterfaceMonitor;
class JoinsMonitor;
class JoinsPanel;
class MulticastGroupControl;
class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QFontMetrics;
class QPushButton;
class QSplitter;
class QTableView;
class QTimer;
class QTreeView;
class SocketControls;
class TimelinePanel;
class TrafficTable;

// A selector's entry cut to `width` pixels with an ellipsis at its end.
QString elided_selector_text(const QFontMetrics &metrics, const QString &text, int width);

// The main window: owner of all run-time state. It holds the preferences, the
// adapter list and the three background workers itself, and gives the rest to
// three collaborators it builds and wires in its constructor, which reads as
// the whole program in order: the socket controls, the traffic table and the
// joins panel. The form's widgets are reached by their object names.
class GravelinWindow : public QMainWindow {
    Q_OBJECT

    // The generated form, made and set up first: the widget pointers below
    // are taken from it. Only this class's source sees its definition.
    std::unique_ptr<Ui::MainWindow> form_;

public:
    // The form's widgets that the collaborators, the tests and the benchmarks
    // drive, under the form's own object names.
    QWidget *const centralwidget;
    QFrame *const Joins;
    QTreeView *const current_joins_tree;
    QPushButton *const refresh_btn;
    QFrame *const Controls;
    QLabel *const label_2;  // "Interface"
    QComboBox *const interface_cmb;
    QLabel *const label;  // "Port"
    QComboBox *const port_cmb;
    QPushButton *const start_stop_btn;
    QComboBox *const join_cmb;
    QPushButton *const join_btn;
    QPushButton *const leave_btn;
    QTableView *const packet_table_view;
    QSplitter *const joins_traffic_splitter;  // the joins tree | the socket controls and traffic
    QMenuBar *const menubar;
    QMenu *const menuFile;
    QMenu *const menuHelp;
    QAction *const actionPreferences;
    QAction *const actionClearHistory;
    QAction *const actionExit;
    QAction *const actionDocumentation;
    QAction *const actionAboutGravelin;
    QAction *const actionAboutQt;
    QAction *actionExport = nullptr;  // File > Export…, made in code beside the form's actions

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

    // Joins
    void on_joins_refresh();

    // The collaborators and workers, for tests and benchmarks that drive them.
    SocketControls &socket_controls() const { return *socket_controls_; }
    TrafficTable &traffic_table() const { return *traffic_table_; }
    JoinsPanel &joins_panel() const { return *joins_panel_; }
    TimelinePanel &timeline_panel() const { return *timeline_panel_; }
    GroupDiagnoses &group_diagnoses() const { return *group_diagnoses_; }
    MulticastGroupControl &socket_worker() const { return *multicast_group_control_; }
    InterfaceMonitor &interface_monitor() const { return *interface_monitor_; }
    JoinsMonitor &joins_monitor() const { return *joins_monitor_; }
    QTimer *packet_rate_timer() const { return packet_rate_timer_; }
    const Preferences &preferences() const { return preferences_; }
    const QList<InterfaceConfig> &interfaces() const { return interfaces_; }
    const QString &name() const { return name_; }
    WorkerSet &workers() { return workers_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void set_up_long_entries(QComboBox *combo);
    static void fit_popup_to_entries(QComboBox *combo);

    QString name_;
    QString version_;
    QString app_data_folder_;
    QString storage_file_;
    Preferences preferences_;
    bool save_failure_reported_ = false;
    QList<InterfaceConfig> interfaces_;
    std::unique_ptr<InterfaceMonitor> interface_monitor_;
    std::unique_ptr<JoinsMonitor> joins_monitor_;
    std::unique_ptr<MulticastGroupControl> multicast_group_control_;
    std::unique_ptr<JoinsPanel> joins_panel_;
    std::unique_ptr<TrafficTable> traffic_table_;
    std::unique_ptr<TimelinePanel> timeline_panel_;
    std::unique_ptr<GroupDiagnoses> group_diagnoses_;
    std::unique_ptr<SocketControls> socket_controls_;
    QTimer *packet_rate_timer_ = nullptr;
    int own_width_ = 0;  // the width the window last gave itself
    // The adapter last picked in the selector (by interface index), put back
    // when a list that lacked it is followed by one that has it again.
    std::optional<quint32> chosen_adapter_;
    bool filling_selector_ = false;
    // Declared last, so it is destroyed first: it waits for the workers that
    // the members above own.
    WorkerSet workers_;
};
