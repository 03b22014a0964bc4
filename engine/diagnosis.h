#pragma once

// Why a group does not arrive: the facts the system gave, judged check by
// check. Each check says fine, the cause, or that it cannot tell (and why),
// with the numbers it read and what to do. The first cause found names the
// group's diagnosis; without one, a group that arrived is fine and one that
// did not is "cannot tell".

#include "platform/diagnosis_facts.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

namespace engine {

enum class Verdict { fine, cause, cannot_tell };

// "fine", "cause", "cannot tell".
QString verdict_name(Verdict verdict);

struct DiagnosisCheck {
    QString id;       // "adapter", "socket", "membership", "wire", "reverse_path", "firewall", "ttl"
    QString title;    // "The adapter"
    Verdict verdict = Verdict::cannot_tell;
    QString finding;  // one sentence
    QList<QPair<QString, QVariant>> evidence;  // the numbers read, in the order read
    QString what_to_do;  // empty when there is nothing to do
};

struct Diagnosis {
    QString group;
    quint16 port = 0;
    QString adapter;
    Verdict verdict = Verdict::cannot_tell;
    QString cause;    // the cause's id ("reverse_path_filter", ...); empty unless verdict is cause
    QString phrase;   // one short phrase for a table row
    std::uint64_t datagrams = 0;  // what reached the socket while listening
    QList<DiagnosisCheck> checks;
    QStringList notes;
};

// Every cause the checks can name, for labels that must exist before they occur.
QStringList diagnosis_causes();

Diagnosis diagnose(const platform::DiagnosisRequest &request, const platform::DiagnosisFacts &facts);

// A report for a terminal or a ticket.
QString diagnosis_text(const Diagnosis &diagnosis);
QJsonObject diagnosis_json(const Diagnosis &diagnosis);

// gravelin-watch --diagnose: 0 arrives, 1 a cause found, 2 cannot tell.
int diagnosis_exit_status(const Diagnosis &diagnosis);

} // namespace engine
