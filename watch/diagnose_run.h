#pragma once

// gravelin-watch --diagnose: each group looked at once, the checks printed
// (a report on a terminal, JSON Lines with --json or into a pipe), and an
// exit status that says what was found.

#include "watch/watch_options.h"

#include <QByteArray>
#include <QList>
#include <functional>

namespace engine {
struct Diagnosis;
}

namespace watch {

inline constexpr int DIAGNOSE_ARRIVES = 0;
inline constexpr int DIAGNOSE_CAUSE = 1;
inline constexpr int DIAGNOSE_CANNOT_TELL = 2;

// The adapter --diagnose looks at: a name is taken as it is (an adapter that
// is down keeps its name and is still looked at), an address is looked up;
// empty when neither names one (*error says why). `fallback` is the adapter
// the plain run would choose when none is given.
QString diagnose_adapter(const QString &wanted, const QString &fallback, QString *error);

// The worst of the groups' outcomes: a cause found anywhere is 1, else
// anything it could not tell is 2, else 0.
int diagnose_exit_status(const QList<engine::Diagnosis> &diagnoses);

// What is printed for one group.
QByteArray diagnose_output(const engine::Diagnosis &diagnosis, bool json);

// Runs the checks for every group of `options` on `adapter`; `print` gets
// each group's output, `progress` what is being waited for.
int run_diagnose(const WatchOptions &options, const QString &adapter, bool json,
                 const std::function<void(const QByteArray &)> &print,
                 const std::function<void(const QString &)> &progress);

} // namespace watch
