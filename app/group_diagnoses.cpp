/*
 * Finds out why joined multicast groups fall silent or lose datagrams, and writes each finding
 * into the traffic model. A tick feeds every joined group's activity to the schedule, which picks
 * the next group to look at, and one look runs at a time on a worker thread. That thread works on
 * copies and queues its progress and result back to this object's thread, where the entries are
 * read and changed without a lock. The dialogs share those entries, and a look made by a dialog
 * comes back through the same take(). A generation number, raised by clear(), marks older results
 * as stale.
 */
#include "app/group_diagnoses.h"

#include "app/diagnosis_dialog.h"
#include "platform/diagnosis_facts.h"

#include <QMessageBox>
#include <QWidget>
#include <chrono>

namespace {

std::int64_t steady_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The check that named the cause: its finding and what to do, for the cell's tooltip.
QString cause_words(const engine::Diagnosis &diagnosis)
{
    // The first check with a cause verdict wins, so the order of the checks matters if several
    // have one. With none the result is empty, and show_finding() falls back to the cell's own
    // text.
    for (const engine::DiagnosisCheck &check : diagnosis.checks) {
        if (check.verdict != engine::Verdict::cause)
            continue;
        QString words = check.finding;
        if (!check.what_to_do.isEmpty())
            words += QStringLiteral("\nWhat to do: ") + check.what_to_do;
        return words;
    }
    return {};
}

} // namespace

// The target is a callable asked anew for every request, so a changed port or adapter counts from
// the next look on. It may be empty, which request_for() treats as no target.
GroupDiagnoses::GroupDiagnoses(TrafficModel *model, QWidget *dialog_parent, TargetSource target)
    : model_(model), dialog_parent_(dialog_parent), target_(std::move(target)),
      collect_([](const platform::DiagnosisRequest &request, const std::function<void(const std::string &)> &progress) {
          return platform::collect_diagnosis_facts(request, progress);
      })
{
}

GroupDiagnoses::~GroupDiagnoses()
{
    // Destroying a std::thread that is still joinable ends the program. The join blocks until a
    // running look is through; calls it has queued by then are dropped with this object.
    if (worker_.joinable())
        worker_.join();
}

void GroupDiagnoses::set_joined_groups(const QStringList &groups)
{
    const std::int64_t now = steady_now_ms();
    for (const QString &group : groups) {
        // A group already known keeps its first join time, so passing the same list again does not
        // restart its silence.
        if (!joined_ms_.contains(group))
            joined_ms_.insert(group, now);
    }
    // A group left: its finding and its place in the schedule go with it; a
    // join later is a new silence.
    for (auto it = joined_ms_.begin(); it != joined_ms_.end();) {
        if (groups.contains(it.key())) {
            ++it;
            continue;
        }
        // Copied before the erase, which destroys the key that the iterator refers to.
        const QString group = it.key();
        it = joined_ms_.erase(it);
        if (const auto entry = entries_.find(group); entry != entries_.end() && !entry->looking) {
            if (!entry->dialog)
                entries_.erase(entry);
            model_->set_group_finding(group, std::nullopt);
        }
    }
    schedule_.keep_only(groups);
}

void GroupDiagnoses::clear()
{
    // A look still running cannot be stopped, so its result is made stale instead. running_ stays
    // set until finished() arrives, and no new look starts before that.
    ++generation_;
    schedule_.clear();
    joined_ms_.clear();
    // Open dialogs keep what they show; the rows they belonged to are gone.
    for (auto it = entries_.begin(); it != entries_.end();) {
        it->looking = false;
        if (it->dialog)
            ++it;
        else
            it = entries_.erase(it);
    }
}

void GroupDiagnoses::on_tick()
{
    tick_at(steady_now_ms());
}

void GroupDiagnoses::tick_at(std::int64_t now_ms)
{
    last_tick_ms_ = now_ms;
    if (joined_ms_.isEmpty())
        return;
    const QHash<QString, TrafficModel::GroupActivity> activity = model_->group_activity();
    for (auto it = joined_ms_.cbegin(); it != joined_ms_.cend(); ++it) {
        const TrafficModel::GroupActivity heard = activity.value(it.key());
        // Silence counts from the join or the last datagram, whichever is later. Joined at 5000
        // and last heard at 9000 gives 9000; last heard at 3000, before the join, gives 5000.
        const std::int64_t quiet_since = std::max(it.value(), heard.last_heard_ms);
        schedule_.observe(it.key(), quiet_since, heard.lost);
        // A silence that ended takes its finding with it: the group arrives again.
        const auto entry = entries_.find(it.key());
        // Only a finding made for silence is withdrawn here; one for loss or one the user asked
        // for stays. A look begun with quiet_since 9000 is outdated once a datagram moves it to
        // 20000 and the schedule no longer calls the group silent.
        if (entry != entries_.end() && !entry->looking && entry->reason == Reason::silent &&
            entry->quiet_since_ms != quiet_since && !schedule_.silent(it.key(), now_ms)) {
            entries_.erase(entry);
            model_->set_group_finding(it.key(), std::nullopt);
        }
    }
    // Checked after the loop, so the schedule keeps observing all groups while a look runs.
    if (running_)
        return;
    const std::optional<engine::DiagnosisSchedule::Look> look = schedule_.next(now_ms);
    if (!look)
        return;
    const std::optional<platform::DiagnosisRequest> request = request_for(look->group);
    if (!request) {
        // Without a request no thread will report back, so the look the schedule handed out is
        // closed here.
        schedule_.done(now_ms);
        return;
    }
    start(*look, *request);
}

std::optional<platform::DiagnosisRequest> GroupDiagnoses::request_for(const QString &group) const
{
    const std::optional<Target> target = target_ ? target_() : std::nullopt;
    if (!target)
        return std::nullopt;
    QString why;
    std::optional<platform::DiagnosisRequest> request =
        DiagnosisDialog::request_for(group, QString::number(target->port), target->adapter, &why);
    if (request)
        request->listen_ms = listen_ms_;
    return request;
}

void GroupDiagnoses::start(const engine::DiagnosisSchedule::Look &look, const platform::DiagnosisRequest &request)
{
    if (worker_.joinable())
        worker_.join();
    // A repeated look reuses the entry, keeping its dialog and earlier diagnosis; while looking is
    // set, show_finding() puts the progress first.
    Entry &entry = entries_[look.group];
    entry.looking = true;
    entry.progress.clear();
    entry.reason = look.reason == engine::DiagnosisSchedule::Reason::silent ? Reason::silent : Reason::loss;
    entry.quiet_since_ms = look.quiet_since_ms;
    entry.request = request;
    if (entry.dialog)
        entry.dialog->show_waiting(request, {});
    show_finding(look.group);
    running_ = true;
    // What the thread hands back is queued to this object's thread; the
    // destructor waits for the thread, so `this` outlives it.
    worker_ = std::thread([this, request, group = look.group, generation = generation_, collect = collect_] {
        const platform::DiagnosisFacts facts = collect(request, [this, group, generation](const std::string &text) {
            QMetaObject::invokeMethod(this, [this, group, generation, words = QString::fromStdString(text)] {
                // Looked up afresh when the queued call runs, since the group may have been left
                // or everything cleared after the thread sent it.
                const auto entry = entries_.find(group);
                if (generation != generation_ || entry == entries_.end() || !entry->looking)
                    return;
                entry->progress = words;
                if (entry->dialog && entry->request)
                    entry->dialog->show_waiting(*entry->request, words);
                show_finding(group);
            }, Qt::QueuedConnection);
        });
        const engine::Diagnosis diagnosis = engine::diagnose(request, facts);
        QMetaObject::invokeMethod(this, [this, generation, group, diagnosis] { finished(generation, group, diagnosis); },
                                  Qt::QueuedConnection);
    });
}

void GroupDiagnoses::finished(std::uint64_t generation, const QString &group, const engine::Diagnosis &diagnosis)
{
    // Freeing the slot, joining the thread and closing the look come before the generation check:
    // a stale result must do this too, or no further look would ever start. The join is short, as
    // queuing this call was the thread's last step.
    running_ = false;
    if (worker_.joinable())
        worker_.join();
    // On the ticks' clock, which the schedule's pauses are counted on.
    schedule_.done(last_tick_ms_);
    if (generation != generation_)
        return;
    const auto entry = entries_.find(group);
    if (entry == entries_.end())
        return;
    entry->looking = false;
    take(group, diagnosis, entry->reason);
    if (entry->dialog)
        entry->dialog->show_diagnosis(diagnosis);
}

void GroupDiagnoses::take(const QString &group, const engine::Diagnosis &diagnosis, Reason reason)
{
    // Creates the entry if it is gone, as can happen when a dialog outlives it. A group no longer
    // joined still has its diagnosis stored and emitted, but gets no finding in the model.
    Entry &entry = entries_[group];
    entry.diagnosis = diagnosis;
    entry.reason = reason;
    if (joined_ms_.contains(group))
        show_finding(group);
    emit diagnosed(diagnosis);
}

void GroupDiagnoses::show_finding(const QString &group)
{
    const auto entry = entries_.constFind(group);
    if (entry == entries_.cend())
        return model_->set_group_finding(group, std::nullopt);
    TrafficModel::GroupFinding finding;
    if (entry->looking) {
        finding.text = entry->progress.isEmpty() ? QStringLiteral("looking…")
                                                 : QStringLiteral("looking: %1…").arg(entry->progress);
        finding.tooltip = QStringLiteral("Gravelin is looking at why this group does not arrive; Why… shows the checks.");
    } else if (entry->diagnosis) {
        const engine::Diagnosis &diagnosis = *entry->diagnosis;
        finding.text = diagnosis.phrase;
        // For loss, a diagnosis that names no cause would leave the datagrams unmentioned, so its
        // phrase is replaced.
        if (entry->reason == Reason::loss && diagnosis.verdict != engine::Verdict::cause)
            finding.text = QStringLiteral("losing datagrams; nothing on this host explains it");
        finding.tooltip = cause_words(diagnosis);
        if (finding.tooltip.isEmpty())
            finding.tooltip = finding.text;
        finding.tooltip += QStringLiteral("\nWhy… shows every check, its evidence and what to do.");
    } else {
        return model_->set_group_finding(group, std::nullopt);
    }
    model_->set_group_finding(group, finding);
}

std::optional<engine::Diagnosis> GroupDiagnoses::diagnosis(const QString &group) const
{
    // Empty both for an unknown group and for one whose first look has not finished.
    const auto entry = entries_.constFind(group);
    return entry == entries_.cend() ? std::nullopt : entry->diagnosis;
}

DiagnosisDialog *GroupDiagnoses::dialog(const QString &group) const
{
    const auto entry = entries_.constFind(group);
    return entry == entries_.cend() ? nullptr : entry->dialog.data();
}

void GroupDiagnoses::show_why(const QString &group)
{
    std::optional<platform::DiagnosisRequest> request = request_for(group);
    if (!request) {
        // The target is asked again only to choose the wording: with one present the group itself
        // is at fault, without one there is no socket to look at.
        QMessageBox::information(dialog_parent_, tr("Why Does Nothing Arrive"),
                                 target_ && target_() ? tr("%1 is not a multicast group: Why… looks at the groups joined on the socket.").arg(group)
                                                      : tr("Start the socket and join the group first."));
        return;
    }
    Entry &entry = entries_[group];
    // One dialog per entry: a second request brings the open one to the front.
    if (entry.dialog) {
        entry.dialog->raise();
        entry.dialog->activateWindow();
        return;
    }
    auto *dialog = new DiagnosisDialog(dialog_parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    entry.dialog = dialog;
    // A look the dialog makes itself (at first, or Look Again) is the group's latest word too.
    connect(dialog, &DiagnosisDialog::diagnosed, this, [this, group, generation = generation_](const engine::Diagnosis &diagnosis) {
        // After clear() a dialog from before can still look again, but its result no longer
        // reaches the entries.
        if (generation == generation_)
            take(group, diagnosis, Reason::asked);
    });
    if (entry.looking) {
        dialog->show_waiting(*request, entry.progress);
    } else if (entry.diagnosis) {
        dialog->show_waiting(*request, {});
        dialog->show_diagnosis(*entry.diagnosis);
    } else {
        // This look is the dialog's own: it neither sets running_ nor passes through the schedule,
        // and its result returns by the connection made above.
        dialog->look(*request);
    }
    dialog->show();
}
