#include "app/socket_controls.h"

#include "app/group_result_box.h"
#include "app/group_text.h"
#include "app/start_request.h"
#include "base/logging.h"
#include "platform/adapter_state.h"
#include "platform/ipv4_text.h"
#include "platform/udp_port_users.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <utility>

namespace {

const QString JOINED_STYLE = QStringLiteral("background-color: #2e7d32; color: white;");

// The button's text without its mnemonic marker: the text is the state.
QString plain_text(const QPushButton *button)
{
    return button->text().remove(QLatin1Char('&'));
}

} // namespace

SocketControls::SocketControls(const Widgets &widgets, MulticastGroupControl &worker,
                               const QList<InterfaceConfig> &interfaces, Preferences &preferences,
                               std::function<void()> save_preferences)
    : w_(widgets), worker_(worker), interfaces_(interfaces), preferences_(preferences),
      save_preferences_(std::move(save_preferences)), adapter_state_(platform::adapter_state)
{
}

bool SocketControls::started() const
{
    return plain_text(w_.start_stop_btn) == QLatin1String("Stop");
}

void SocketControls::on_start_stop()
{
    window_log().critical(QStringLiteral("In on start stop"));
    if (plain_text(w_.start_stop_btn) == QLatin1String("Start"))
        start_transition();
    else if (plain_text(w_.start_stop_btn) == QLatin1String("Stop"))
        stop_transition();
}

void SocketControls::start_transition()
{
    w_.start_stop_btn->setText(QStringLiteral("&Stop"));
    w_.interface_cmb->setEnabled(false);
    w_.port_cmb->setEnabled(false);
    w_.join_btn->setEnabled(true);
    w_.leave_btn->setEnabled(true);

    const QString port_text = w_.port_cmb->currentText();
    const std::optional<qint64> port = parse_port_text(port_text);
    // A port that can never be bound is refused before it enters the history.
    if (const auto problem = check_port(port_text, port)) {
        show_start_problem(problem->title, problem->message);
        return;
    }
    if (const auto problem = check_adapter(interfaces_, w_.interface_cmb->currentIndex())) {
        show_start_problem(problem->title, problem->message);
        return;
    }
    const InterfaceConfig &adapter = interfaces_[w_.interface_cmb->currentIndex()];
    // check_adapter made sure there is one: IPv4 where the adapter has it.
    const QString ip_address = listening_address(adapter);
    window_log().critical(QStringLiteral("Starting on %1").arg(ip_address));
    pending_start_failure_.reset();
    emit worker_.signals_carrier()->start(ip_address, *port);
    if (const std::optional<StartFailure> failure = std::exchange(pending_start_failure_, std::nullopt)) {
        show_start_problem(QStringLiteral("Cannot Open Socket"), start_failure_message(ip_address, *port, *failure));
        return;
    }
    // Only a port the system bound enters the history: a refused one (port
    // 80 without the privilege) is nothing to offer again.
    if (!preferences_.port.contains(*port)) {
        preferences_.port.append(*port);
        w_.port_cmb->addItem(port_text);
        save_preferences_();
    }
    // The adapter list names addresses without their zone.
    bound_ = Binding{adapter.interface_index, adapter.description, ip_address.section(QLatin1Char('%'), 0, 0),
                     worker_.bound_port()};
    emit socket_opened(worker_.socket_generation());
    // Port 0 asks the system for a free port: the user needs to know which one
    // to point a sender at.
    const QString listening =
        *port == 0 ? QStringLiteral("Listening on %1 port %2 (chosen by the system for port 0)")
                         .arg(ip_address)
                         .arg(bound_->port)
                   : QStringLiteral("Listening on %1 port %2").arg(ip_address).arg(bound_->port);
    window_log().info(listening);
    listening_text_ = listening;
    // Said once, at Start: a program that had the port open beside us
    // gets no unicast while this socket is open.
    const QString notice = port_sharing_notice(platform::other_udp_port_users(bound_->port), ip_address, bound_->port);
    if (!notice.isEmpty()) {
        window_log().warning(notice);
        emit status(listening + QStringLiteral(". ") + notice);
        return;
    }
    emit status(listening);
}

QString port_sharing_notice(const std::vector<platform::UdpPortUser> &others, const QString &address, int port)
{
    // Only a socket on every address or on ours loses its unicast to us.
    QStringList programs;
    bool unknown = false;
    for (const platform::UdpPortUser &other : others) {
        const QString local = QString::fromStdString(other.local_address);
        if (local != QLatin1String("0.0.0.0") && local != address)
            continue;
        if (other.pid == 0) {
            unknown = true;
            continue;
        }
        const QString program = QStringLiteral("%1 (process %2)")
                                    .arg(other.program.empty() ? QStringLiteral("a program")
                                                               : QString::fromStdString(other.program))
                                    .arg(other.pid);
        if (!programs.contains(program))
            programs.append(program);
    }
    if (programs.isEmpty() && !unknown)
        return {};
    const QString who = programs.isEmpty() ? QStringLiteral("another program") : programs.join(QStringLiteral(", "));
    return QStringLiteral("Note: %1 also has UDP port %2 open; until Stop, unicast datagrams to this port "
                          "reach Gravelin instead of it")
        .arg(who)
        .arg(port);
}

std::optional<QString> SocketControls::adapter_list_changed()
{
    if (!bound_)
        return std::nullopt;
    const auto adapter = std::find_if(interfaces_.begin(), interfaces_.end(), [this](const InterfaceConfig &config) {
        return config.interface_index == bound_->interface_index;
    });
    QString reason;
    if (adapter != interfaces_.end()) {
        bound_->adapter = adapter->description;  // renamed while it was down
        if (adapter->ip_addresses.contains(bound_->address)) {
            if (std::exchange(adapter_down_, false)) {
                window_log().info(QStringLiteral("The adapter %1 is back").arg(bound_->adapter));
                emit status(listening_text_);
            }
            return std::nullopt;
        }
        reason = adapter->ipv4_addresses().isEmpty() && !bound_->address.contains(QLatin1Char(':'))
                     ? QStringLiteral("Stopped: the adapter %1 has no IPv4 address. Press Start to listen again.")
                           .arg(bound_->adapter)
                     : QStringLiteral("Stopped: the adapter %1 no longer has the address %2. Press Start to listen "
                                      "again.")
                           .arg(bound_->adapter, bound_->address);
    } else {
        // The list leaves out an adapter whose link is down; the system tells
        // whether that is all. A link that went down keeps the bound address
        // and, in the kernel, the socket's memberships: listening goes on
        // when it is back.
        const platform::AdapterState state = adapter_state_(bound_->interface_index, bound_->address.toStdString());
        const QString name = state.name.empty() ? bound_->adapter : QString::fromStdString(state.name);
        using Presence = platform::AdapterState::Presence;
        if (state.presence == Presence::down && state.has_address) {
            bound_->adapter = name;
            if (!std::exchange(adapter_down_, true)) {
                const QString waiting =
                    QStringLiteral("The adapter %1 is down: the socket, its groups and the figures are kept until "
                                   "it is back.")
                        .arg(name);
                window_log().warning(waiting);
                emit status(waiting);
            }
            return std::nullopt;
        }
        if (state.presence == Presence::down)
            reason = QStringLiteral("Stopped: the adapter %1 is down and no longer has the address %2. Press Start "
                                    "to listen again.")
                         .arg(name, bound_->address);
        else if (state.presence == Presence::up && !state.has_ipv4)
            reason = QStringLiteral("Stopped: the adapter %1 has no IPv4 address. Press Start to listen again.")
                         .arg(name);
        else
            reason = QStringLiteral("Stopped: the adapter %1 is gone. Press Start to listen again.").arg(name);
    }
    window_log().warning(reason);
    stop_transition();
    emit status(reason);
    return reason;
}

void SocketControls::on_start_failed(const StartFailure &failure)
{
    pending_start_failure_ = failure;
}

void SocketControls::show_start_problem(const QString &title, const QString &message)
{
    // Back to the stopped state first, so Join and Leave are never enabled
    // without an open socket, not even while the box is open.
    stop_transition();
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, w_.dialog_parent);
    box.exec();
}

void SocketControls::stop_transition()
{
    w_.interface_cmb->setEnabled(true);
    w_.port_cmb->setEnabled(true);
    emit worker_.signals_carrier()->stop();
    w_.join_btn->setEnabled(false);
    w_.leave_btn->setEnabled(false);
    emit socket_closed();
    joined_.clear();
    emit joined_groups_changed({});
    update_join_indicator();
    w_.start_stop_btn->setText(QStringLiteral("&Start"));
    bound_.reset();
    adapter_down_ = false;
    ++socket_generation_;
    emit status(QString());
}

void SocketControls::record_group_text(const QString &text)
{
    // An empty selector is no address to remember.
    if (text.trimmed().isEmpty() || preferences_.join.contains(text))
        return;
    preferences_.join.append(text);
    if (w_.join_cmb->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        w_.join_cmb->addItem(text);
    save_preferences_();
}

void SocketControls::on_join_btn()
{
    window_log().critical(QStringLiteral("In on_join btn"));
    change_membership(true);
}

void SocketControls::on_leave_btn()
{
    window_log().critical(QStringLiteral("In on_leave btn"));
    change_membership(false);
}

void SocketControls::change_membership(bool join)
{
    const QString text = w_.join_cmb->currentText();
    const GroupText request = parse_group_text(text);
    if (!request.problem.isEmpty()) {
        show_text_problem(QStringLiteral("Invalid Source Address"), request.problem);
        return;
    }
    if (refuse_unicast(request.group))
        return;
    // The history keeps what the system took (or found already so): the
    // results arrive inside the emissions below.
    accepted_ = false;
    send_membership_change(join, text, request);
    if (accepted_)
        record_group_text(text);
}

void SocketControls::send_membership_change(bool join, const QString &text, const GroupText &request)
{
    MulticastGroupSignals *carrier = worker_.signals_carrier();
    if (request.sources.isEmpty()) {
        if (join)
            emit carrier->join(text);
        else
            emit carrier->leave(text);
        return;
    }
    // One command per source, each answered before the next is sent. A box
    // that says the group is held in the other mode would only repeat for
    // every further source, and a Stop during a box ends the socket they
    // were meant for: then the rest are not sent.
    const int generation = socket_generation_;
    stop_sources_ = false;
    // Sources the system refuses alike (its limit of sources per group) are
    // named together in one box after the last command, not one box each.
    deferring_refusals_ = request.sources.size() > 1;
    deferred_refusals_.clear();
    for (const QString &source : request.sources) {
        if (join)
            emit carrier->join_source(request.group, source);
        else
            emit carrier->leave_source(request.group, source);
        if (stop_sources_ || generation != socket_generation_)
            break;
    }
    deferring_refusals_ = false;
    if (!deferred_refusals_.isEmpty()) {
        const GroupResultBox text = refused_sources_box(std::exchange(deferred_refusals_, {}));
        QMessageBox box(QMessageBox::Critical, text.title, text.message, QMessageBox::Ignore, w_.dialog_parent);
        box.setDefaultButton(QMessageBox::Ignore);
        box.exec();
    }
}

void SocketControls::show_text_problem(const QString &title, const QString &message)
{
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ignore, w_.dialog_parent);
    box.setDefaultButton(QMessageBox::Ignore);
    box.exec();
}

bool SocketControls::refuse_unicast(const QString &text)
{
    // The system would answer "invalid argument", which reads as a second
    // join; an address outside the multicast range is refused here instead.
    const std::optional<platform::IpAddress> group = parse_group(text);
    if (!group || platform::is_multicast(*group))
        return false;
    show_text_problem(QStringLiteral("Not a Multicast Group"), not_multicast_message(text, *group));
    return true;
}

void SocketControls::on_group_result(const GroupResult &result)
{
    window_log().critical(QStringLiteral("In group result %1").arg(render_group_result(result)));
    using Refusal = GroupResult::Refusal;
    if (result.error && deferring_refusals_ && result.refusal == Refusal::other && result.error->winerror &&
        (deferred_refusals_.isEmpty() || deferred_refusals_.first().error->winerror == result.error->winerror)) {
        deferred_refusals_.append(result);
        return;
    }
    if (result.error) {
        const GroupResultBox text = group_result_box(result);
        const int generation = socket_generation_;
        QMessageBox box(QMessageBox::Critical, text.title, text.message, QMessageBox::Ignore, w_.dialog_parent);
        box.setDefaultButton(QMessageBox::Ignore);
        box.exec();
        // The box's event loop may have run a Stop (a new adapter list): the
        // outcome then speaks of a socket that is gone and must not mark a group.
        if (generation == socket_generation_ && result.group && !result.group->isEmpty()) {
            if (result.refusal == Refusal::already_joined || result.refusal == Refusal::not_joined)
                accepted_ = true;
            if (result.refusal == Refusal::already_joined)
                mark_joined(*result.group, result.source, true);
            else if (result.refusal == Refusal::not_joined)
                mark_joined(*result.group, result.source, false);
            else if (result.refusal == Refusal::joined_without_source)
                mark_joined(*result.group, std::nullopt, true);
        }
        // The group is held in the other mode: every further source of the
        // same text would be refused alike.
        if (result.refusal == Refusal::joined_without_source || result.refusal == Refusal::joined_from_sources)
            stop_sources_ = true;
    } else {
        accepted_ = true;
        if (result.join)
            mark_joined(*result.join, result.source, true);
        else if (result.leave)
            mark_joined(*result.leave, result.source, false);
        emit membership_changed();
    }
    update_join_indicator();
}

void SocketControls::mark_joined(const QString &group_text, const std::optional<QString> &source_text,
                                 bool joined)
{
    // Kept as addresses: "239.1.2.003" and "239.1.2.3" are the same group,
    // and so are "FF0E::1234" and "ff0e:0::1234". The zone is the socket's
    // adapter whatever the text says, so it is no part of the membership.
    const std::optional<platform::IpAddress> group = parse_group(group_text);
    const std::optional<platform::IpAddress> source =
        source_text ? parse_group(*source_text) : std::optional<platform::IpAddress>(platform::IpAddress());
    if (!group || !source)
        return;
    const Joined membership{group->without_scope(), source->without_scope()};
    if (joined == joined_.contains(membership))
        return;
    const QStringList before = joined_group_texts();
    if (joined)
        joined_.append(membership);
    else
        joined_.removeAll(membership);
    // The traffic table lists groups: a second source of a group changes nothing there.
    if (const QStringList after = joined_group_texts(); after != before)
        emit joined_groups_changed(after);
}

QStringList SocketControls::joined_group_texts() const
{
    QStringList texts;
    for (const Joined &membership : joined_) {
        const QString text = QString::fromStdString(platform::format_ip(membership.group));
        if (!texts.contains(text))
            texts.append(text);
    }
    return texts;
}

bool SocketControls::is_joined(const QString &group_text) const
{
    const GroupText request = parse_group_text(group_text);
    if (!request.problem.isEmpty())
        return false;
    const std::optional<platform::IpAddress> parsed = parse_group(request.group);
    if (!parsed)
        return false;
    const platform::IpAddress group = parsed->without_scope();
    if (request.sources.isEmpty())
        return joined_.contains(Joined{group, platform::IpAddress()});
    return std::all_of(request.sources.begin(), request.sources.end(), [&](const QString &source_text) {
        const std::optional<platform::IpAddress> source = parse_group(source_text);
        return source && joined_.contains(Joined{group, source->without_scope()});
    });
}

void SocketControls::update_join_indicator()
{
    w_.join_cmb->setStyleSheet(is_joined(w_.join_cmb->currentText()) ? JOINED_STYLE : QString());
}

void SocketControls::on_join_changed()
{
    window_log().critical(QStringLiteral("IN join txt changed"));
}

