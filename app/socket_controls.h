#pragma once

#include "app/preferences.h"
#include "workers/interface_config.h"
#include "workers/multicast_group_control.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class QComboBox;
class QPushButton;
class QWidget;

// The socket controls: Start and Stop with their transitions, Join and Leave
// with their results and boxes, the port and group-address histories they
// record, the set of joined groups and the green indicator on the group
// selector. The socket itself is the worker's; this asks it to act.
class SocketControls : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        QPushButton *start_stop_btn;
        QComboBox *interface_cmb;
        QComboBox *port_cmb;
        QComboBox *join_cmb;
        QPushButton *join_btn;
        QPushButton *leave_btn;
        QWidget *dialog_parent;  // parent of the boxes
    };

    SocketControls(const Widgets &widgets, MulticastGroupControl &worker, const QList<InterfaceConfig> &interfaces,
                   Preferences &preferences, std::function<void()> save_preferences);

    void on_start_stop();
    void on_start_failed(const StartFailure &failure);
    void on_group_result(const GroupResult &result);
    void update_join_indicator();
    void on_join_changed();
    void on_join_btn();
    void on_leave_btn();

    bool started() const;
    const QSet<QString> &joined_addresses() const { return joined_addresses_; }

signals:
    // Emitted in the middle of Stop, where the traffic of the closed socket goes.
    void socket_closed();
    // A join or leave succeeded: the system's membership listing has changed.
    void membership_changed();

private:
    void start_transition();
    void stop_transition();
    void record_group_text(const QString &text);
    void show_start_problem(const QString &title, const QString &message);

    Widgets w_;
    MulticastGroupControl &worker_;
    const QList<InterfaceConfig> &interfaces_;
    Preferences &preferences_;
    std::function<void()> save_preferences_;
    QSet<QString> joined_addresses_;
    std::optional<StartFailure> pending_start_failure_;
    // Raised by every Stop, so a result box that outlived its socket is recognised.
    int socket_generation_ = 0;
};
