/*
 * Runs diagnoses in two ways. The one-shot path goes through the groups in order on the calling
 * thread, prints each result and folds them into one exit status. The normal run calls tick()
 * regularly: it works out how long each group has been silent, and when the schedule picks one, a
 * worker thread collects facts and judges them. The worker posts its result to finished(), which
 * stores the finding that diagnosis() and metrics_text() read. That state has no lock, so tick()
 * and the readers belong on the object's own thread, whose event loop must run for a look to end.
 */
#include "watch/diagnose_run.h"

#include "engine/diagnosis.h"
#include "platform/diagnosis_facts.h"
#include "watch/watch_report.h"

#include <QJsonDocument>
#include <algorithm>
#include <chrono>

namespace watch {

// Only dotted IPv4 text is looked up. Any other name is returned unchecked, so a misspelt one
// comes back as given with *error untouched. `error` may be null.
QString diagnose_adapter(const QString &wanted, const QString &fallback, QString *error)
{
    if (wanted.isEmpty()) {
        if (fallback.isEmpty() && error)
            *error = QStringLiteral("no adapter with an IPv4 address to look at: name one with -i");
        return fallback;
    }
    if (parse_dotted_ipv4(wanted)) {
        const QString name = QString::fromStdString(platform::adapter_name_for_address(wanted.toStdString()));
        if (name.isEmpty() && error)
            *error = QStringLiteral("no adapter has the address %1").arg(wanted);
        return name;
    }
    return wanted;
}

// An empty list gives 0.
int diagnose_exit_status(const QList<engine::Diagnosis> &diagnoses)
{
    int status = DIAGNOSE_ARRIVES;
    for (const engine::Diagnosis &diagnosis : diagnoses) {
        const int one = engine::diagnosis_exit_status(diagnosis);
        // A cause must return at once because its code is the lower number: for outcomes 0, 2, 1
        // the maximum would be 2, yet the answer is 1.
        if (one == DIAGNOSE_CAUSE)
            return DIAGNOSE_CAUSE;
        status = std::max(status, one);
    }
    return status;
}

QByteArray diagnose_output(const engine::Diagnosis &diagnosis, bool json)
{
    if (json)
        return QJsonDocument(engine::diagnosis_json(diagnosis)).toJson(QJsonDocument::Compact) + '\n';
    return engine::diagnosis_text(diagnosis).toLocal8Bit() + '\n';
}

int run_diagnose(const WatchOptions &options, const QString &adapter, bool json,
                 const std::function<void(const QByteArray &)> &print,
                 const std::function<void(const QString &)> &progress)
{
    QList<engine::Diagnosis> diagnoses;
    for (const QString &group : options.groups) {
        platform::DiagnosisRequest request;
        request.group = group.toStdString();
        request.port = options.port;
        request.adapter = adapter.toStdString();
        for (const QString &source : options.sources)
            request.sources.push_back(source.toStdString());
        // Capping in seconds before the conversion keeps the product within int: 2.5 gives 2500
        // ms, 7200 gives 600000 ms. Without a duration the request keeps its own default.
        if (options.duration_seconds)
            request.listen_ms = int(std::min(*options.duration_seconds, 600.0) * 1000);
        const platform::DiagnosisFacts facts = platform::collect_diagnosis_facts(
            request, [&](const std::string &text) { progress(group + QStringLiteral(": ") + QString::fromStdString(text)); });
        diagnoses << engine::diagnose(request, facts);
        // Printed inside the loop, so a group's result appears before the next group's wait
        // begins.
        print(diagnose_output(diagnoses.last(), json));
    }
    return diagnose_exit_status(diagnoses);
}

// ---------------------------------------------------------------- the normal run

QJsonObject group_diagnosis_json(const engine::Diagnosis &diagnosis)
{
    return engine::diagnosis_json(diagnosis);
}

QByteArray group_diagnosis_json_line(const engine::Diagnosis &diagnosis, const QString &time_text, double elapsed_seconds)
{
    const QJsonObject line{
        {"type", "group"},
        {"time", time_text},
        {"elapsed_s", elapsed_seconds},
        {"group", diagnosis.group},
        {"diagnosis", group_diagnosis_json(diagnosis)},
    };
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

SilentGroupDiagnoses::SilentGroupDiagnoses(const WatchOptions &options, const QString &adapter, std::int64_t joined_ms)
    : groups_(options.groups), port_(options.port), adapter_(adapter), joined_ms_(joined_ms),
      collect_([](const platform::DiagnosisRequest &request, const std::function<void(const std::string &)> &progress) {
          return platform::collect_diagnosis_facts(request, progress);
      })
{
    for (const QString &source : options.sources)
        sources_.push_back(source.toStdString());
}

// Destroying a joinable std::thread would terminate the program. A result still queued at this
// point is dropped with the object, so diagnosed() is not emitted for it.
SilentGroupDiagnoses::~SilentGroupDiagnoses()
{
    if (worker_.joinable())
        worker_.join();
}

void SilentGroupDiagnoses::tick(const FlowBook &book, std::int64_t now_ms)
{
    for (const QString &group : groups_) {
        // The silence starts at the latest of the join and the last datagram of any flow to this
        // group: joined at 1000, flows last heard at 4000 and 7000, gives 7000.
        std::int64_t quiet_since = joined_ms_;
        for (const FlowRow &row : book.rows()) {
            if (row.flow.datagrams > 0 && row.flow.destination == group)
                quiet_since = std::max(quiet_since, row.flow.last_heard_ms);
        }
        quiet_since_[group] = quiet_since;
        // Only silence is looked at here: the loss of each flow is in its own lines.
        schedule_.observe(group, quiet_since, 0);
        // Heard again: the finding no longer holds.
        const auto found = found_.find(group);
        // This also catches a group heard during its look: the finding is stored under the old
        // start, say 7000, and the next tick computes 9000 and removes it.
        if (found != found_.end() && found->quiet_since_ms != quiet_since)
            found_.erase(found);
    }
    // Placed after the loop so that silences are still tracked and outdated findings dropped while
    // a look is under way.
    if (running_)
        return;
    const std::optional<engine::DiagnosisSchedule::Look> look = schedule_.next(now_ms);
    if (!look)
        return;
    platform::DiagnosisRequest request;
    request.group = look->group.toStdString();
    request.port = port_;
    request.adapter = adapter_.toStdString();
    request.sources = sources_;
    request.listen_ms = listen_ms_;
    // Assigning to a thread that is still joinable would terminate the program.
    if (worker_.joinable())
        worker_.join();
    running_ = true;
    // What the thread hands back is queued to this object's thread; the
    // destructor waits for the thread, so `this` outlives it.
    worker_ = std::thread([this, request, quiet_since = look->quiet_since_ms, collect = collect_] {
        // Works on captured copies, so a later tick() or set_collector() does not affect a look
        // under way. The progress function passed is empty, so a collector must test it before
        // calling it.
        const engine::Diagnosis diagnosis = engine::diagnose(request, collect(request, {}));
        QMetaObject::invokeMethod(this, [this, diagnosis, quiet_since] { finished(diagnosis, quiet_since); },
                                  Qt::QueuedConnection);
    });
}

void SilentGroupDiagnoses::finished(const engine::Diagnosis &diagnosis, std::int64_t quiet_since_ms)
{
    running_ = false;
    // A short wait: posting this call was the worker's last step.
    if (worker_.joinable())
        worker_.join();
    // The clock is read afresh because the look itself took time. It is the steady clock in
    // milliseconds, which joined_ms and now_ms must use too.
    schedule_.done(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    found_.insert(diagnosis.group, Found{diagnosis, quiet_since_ms});
    // Emitted last, so a slot already sees the new finding through diagnosis() and false from
    // looking().
    emit diagnosed(diagnosis);
}

std::optional<engine::Diagnosis> SilentGroupDiagnoses::diagnosis(const QString &group) const
{
    const auto found = found_.constFind(group);
    return found == found_.cend() ? std::nullopt : std::optional<engine::Diagnosis>(found->diagnosis);
}

QByteArray SilentGroupDiagnoses::metrics_text(const WatchContext &context) const
{
    QString out = QStringLiteral(
        "# HELP gravelin_group_diagnosis 1 for the cause the diagnosis of a silent group names, 0 for the others; "
        "all 0 while the group arrives or no cause was found.\n# TYPE gravelin_group_diagnosis gauge\n");
    const QString place = QStringLiteral("interface=\"%1\",port=\"%2\"").arg(escape_label_value(context.interface)).arg(context.port);
    const QStringList causes = engine::diagnosis_causes();
    for (const QString &group : groups_) {
        const std::optional<engine::Diagnosis> found = diagnosis(group);
        for (const QString &cause : causes) {
            // A finding whose verdict is not a cause leaves the group's lines all at 0, just like
            // having no finding.
            const bool named = found && found->verdict == engine::Verdict::cause && found->cause == cause;
            out += QStringLiteral("gravelin_group_diagnosis{%1,group=\"%2\",cause=\"%3\"} %4\n")
                       .arg(place, escape_label_value(group), cause)
                       .arg(named ? 1 : 0);
        }
    }
    return out.toUtf8();
}

} // namespace watch
