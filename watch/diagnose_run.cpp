#include "watch/diagnose_run.h"

#include "engine/diagnosis.h"
#include "platform/diagnosis_facts.h"

#include <QJsonDocument>

namespace watch {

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

int diagnose_exit_status(const QList<engine::Diagnosis> &diagnoses)
{
    int status = DIAGNOSE_ARRIVES;
    for (const engine::Diagnosis &diagnosis : diagnoses) {
        const int one = engine::diagnosis_exit_status(diagnosis);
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
        if (options.duration_seconds)
            request.listen_ms = int(std::min(*options.duration_seconds, 600.0) * 1000);
        const platform::DiagnosisFacts facts = platform::collect_diagnosis_facts(
            request, [&](const std::string &text) { progress(group + QStringLiteral(": ") + QString::fromStdString(text)); });
        diagnoses << engine::diagnose(request, facts);
        print(diagnose_output(diagnoses.last(), json));
    }
    return diagnose_exit_status(diagnoses);
}

} // namespace watch
