#pragma once

#include "platform/adapter_state.h"
#include "platform/udp_port_users.h"
#include "settings/preferences.h"
#include "workers/interface_config.h"
#include "workers/multicast_group_control.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <cstdint>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

struct GroupText;
class QComboBox;
class QPushButton;
class QWidget;

// The socket controls: Start and Stop with their transitions, Join and Leave
// with their results and boxes, the port and group-address histories they
// record, the set of joined groups and the green indicator on the group
// selector. The socket itself is the worker's; this asks it to act.

// The words for the status bar at Start when other programs have the port
// open on every address or on `address`; empty when none has.
QString port_sharing_notice(const std::vector<platform::UdpPortUser> &others, const QString &address, int port);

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

    // Stops the socket when its adapter is gone or no longer holds the bound
    // address (a change elsewhere leaves the socket and its memberships
    // alone); returns the reason it stopped, for the user.
    std::optional<QString> adapter_list_changed();

    // The system's word on an adapter missing from the list; tests put theirs.
    using AdapterStateSource = std::function<platform::AdapterState(std::uint32_t, const std::string &)>;
    void set_adapter_state_source(AdapterStateSource source) { adapter_state_ = std::move(source); }
    // Whether the open socket's adapter is down and the socket waits for it.
    bool adapter_down() const { return adapter_down_; }
    // The adapter the open socket is bound to (interface index); none while stopped.
    std::optional<quint32> bound_adapter() const
    {
        return bound_ ? std::optional<quint32>(bound_->interface_index) : std::nullopt;
    }

    // The name of the open socket's adapter as it was at Start; none while stopped.
    std::optional<QString> bound_adapter_name() const
    {
        return bound_ ? std::optional<QString>(bound_->adapter) : std::nullopt;
    }

    bool started() const;
    // The port the open socket is bound to; none while stopped.
    std::optional<int> bound_port() const { return bound_ ? std::optional<int>(bound_->port) : std::nullopt; }
    // Whether the membership this text asks for is held: the group (as the
    // classic parser reads it) for every source, or, for "G from S1, S2", the
    // group from each of the named sources.
    bool is_joined(const QString &group_text) const;
    // Memberships held: one per group joined for every source, one per source
    // of a source-specific group.
    qsizetype joined_count() const { return joined_.size(); }
    // The groups with any membership in dotted form, in the order first joined.
    QStringList joined_group_texts() const;

signals:
    // Start opened the worker's socket with this generation.
    void socket_opened(std::uint64_t socket_generation);
    void joined_groups_changed(const QStringList &groups);
    // Emitted in the middle of Stop, where the traffic of the closed socket goes.
    void socket_closed();
    // A join or leave succeeded: the system's membership listing has changed.
    void membership_changed();
    // Words for the user that stay until the next ones (where the socket
    // listens, why it stopped).
    void status(const QString &message);

private:
    void start_transition();
    void stop_transition();
    void record_group_text(const QString &text);
    void show_start_problem(const QString &title, const QString &message);
    bool refuse_unicast(const QString &text);
    // Sends the join or leave of the selector's text: one command for a group
    // for every source, one per source otherwise.
    void change_membership(bool join);
    void send_membership_change(bool join, const QString &text, const GroupText &request);
    void show_text_problem(const QString &title, const QString &message);
    // source_text null: the group for every source.
    void mark_joined(const QString &group_text, const std::optional<QString> &source_text, bool joined);

    // One membership the window counts as held: a group for every source
    // (source 0, which no sender has), or the group from one source.
    struct Joined {
        platform::IpAddress group;
        platform::IpAddress source;  // 0.0.0.0: every source
        bool operator==(const Joined &) const = default;
    };

    struct Binding {
        quint32 interface_index;
        QString adapter;
        QString address;
        int port;
    };

    Widgets w_;
    MulticastGroupControl &worker_;
    const QList<InterfaceConfig> &interfaces_;
    Preferences &preferences_;
    std::function<void()> save_preferences_;
    QList<Joined> joined_;  // in the order they were joined
    // Set by a result that says the other sources of the same text would be
    // refused alike (the group held in the other mode).
    bool stop_sources_ = false;
    // Set by a result of the command being sent that the system took (or
    // found already so), which is what the group history records.
    bool accepted_ = false;
    // While the sources of one text are sent: refusals kept for one box.
    bool deferring_refusals_ = false;
    QList<GroupResult> deferred_refusals_;
    std::optional<Binding> bound_;  // the open socket's adapter, address and port
    std::optional<StartFailure> pending_start_failure_;
    AdapterStateSource adapter_state_;
    bool adapter_down_ = false;
    QString listening_text_;  // the status while the socket listens
    // Raised by every Stop, so a result box that outlived its socket is recognised.
    int socket_generation_ = 0;
};
