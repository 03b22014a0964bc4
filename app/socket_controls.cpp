#include "app/socket_controls.h"

#include "app/group_result_box.h"
#include "app/start_request.h"
#include "base/logging.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace {

const QString JOINED_STYLE = QStringLiteral("background-color: #2e7d32; color: white;");

} // namespace

SocketControls::SocketControls(const Widgets &widgets, MulticastGroupControl &worker,
                               const QList<InterfaceConfig> &interfaces, Preferences &preferences,
                               std::function<void()> save_preferences)
    : w_(widgets), worker_(worker), interfaces_(interfaces), preferences_(preferences),
      save_preferences_(std::move(save_preferences))
{
}

bool SocketControls::started() const
{
    return w_.start_stop_btn->text() == QLatin1String("Stop");
}

void SocketControls::on_start_stop()
{
    window_log().critical(QStringLiteral("In on start stop"));
    if (w_.start_stop_btn->text() == QLatin1String("Start"))
        start_transition();
    else if (w_.start_stop_btn->text() == QLatin1String("Stop"))
        stop_transition();
}

void SocketControls::start_transition()
{
    w_.start_stop_btn->setText(QStringLiteral("Stop"));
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
    if (!preferences_.port.contains(*port)) {
        preferences_.port.append(*port);
        w_.port_cmb->addItem(port_text);
        save_preferences_();
    }
    if (const auto problem = check_adapter(interfaces_, w_.interface_cmb->currentIndex())) {
        show_start_problem(problem->title, problem->message);
        return;
    }
    const QString ip_address = interfaces_[w_.interface_cmb->currentIndex()].ip_addresses.first();
    window_log().critical(QStringLiteral("Starting on %1").arg(ip_address));
    pending_start_failure_.reset();
    emit worker_.signals_carrier()->start(ip_address, *port);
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
    joined_addresses_.clear();
    update_join_indicator();
    w_.start_stop_btn->setText(QStringLiteral("Start"));
    ++socket_generation_;
}

void SocketControls::record_group_text(const QString &text)
{
    if (preferences_.join.contains(text))
        return;
    preferences_.join.append(text);
    if (w_.join_cmb->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        w_.join_cmb->addItem(text);
    save_preferences_();
}

void SocketControls::on_join_btn()
{
    window_log().critical(QStringLiteral("In on_join btn"));
    const QString text = w_.join_cmb->currentText();
    record_group_text(text);
    emit worker_.signals_carrier()->join(text);
}

void SocketControls::on_leave_btn()
{
    window_log().critical(QStringLiteral("In on_leave btn"));
    const QString text = w_.join_cmb->currentText();
    record_group_text(text);
    emit worker_.signals_carrier()->leave(text);
}

void SocketControls::on_group_result(const GroupResult &result)
{
    window_log().critical(QStringLiteral("In group result %1").arg(render_group_result(result)));
    if (result.error) {
        const GroupResultBox text = group_result_box(result);
        const int generation = socket_generation_;
        QMessageBox box(QMessageBox::Critical, text.title, text.message, QMessageBox::Ignore, w_.dialog_parent);
        box.setDefaultButton(QMessageBox::Ignore);
        box.exec();
        // The box's event loop may have run a Stop (a new adapter list): the
        // outcome then speaks of a socket that is gone and must not mark a group.
        if (generation == socket_generation_ && result.group && !result.group->isEmpty()) {
            if (text.title == QLatin1String("Already Joined"))
                joined_addresses_.insert(*result.group);
            else if (text.title == QLatin1String("Not Joined"))
                joined_addresses_.remove(*result.group);
        }
    } else {
        if (result.join)
            joined_addresses_.insert(*result.join);
        else if (result.leave)
            joined_addresses_.remove(*result.leave);
        emit membership_changed();
    }
    update_join_indicator();
}

void SocketControls::update_join_indicator()
{
    w_.join_cmb->setStyleSheet(joined_addresses_.contains(w_.join_cmb->currentText()) ? JOINED_STYLE : QString());
}

void SocketControls::on_join_changed()
{
    window_log().critical(QStringLiteral("IN join txt changed"));
}

