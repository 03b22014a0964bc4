#pragma once

#include "workers/interface_config.h"

#include <QList>
#include <QString>
#include <optional>

// The port text of the port selector as a number: decimal, surrounding blanks
// and one sign allowed ("05000", " 7000 ", "+7001"). Empty when it is not a
// whole number.
std::optional<qint64> parse_port_text(const QString &text);

// Why Start cannot open a socket before asking the system, in plain words for
// the message box: a title and a text that says what to do. Empty when the
// port and the adapter are usable.
struct StartProblem {
    QString title;
    QString message;
};
std::optional<StartProblem> check_port(const QString &port_text, const std::optional<qint64> &port);
std::optional<StartProblem> check_adapter(const QList<InterfaceConfig> &interfaces, int current_index);
