#pragma once

#include "workers/interface_config.h"
#include "workers/multicast_group_control.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The port text of the port selector as a number: decimal, surrounding blanks
// and one sign allowed ("05000", " 7000 ", "+7001"). Empty when it is not a
// whole number.
std::optional<qint64> parse_port_text(const QString &text);

// Why Start cannot open a socket before asking the system, in plain words for
// the message box: a title and a text that says what to do. Empty when the
// port and the adapter are usable.
// How this system names its errors and limits to its users. Empty functions
// (Windows) keep the Winsock numbers the Windows texts name.
struct SystemWords {
    // The errno name for a code and the system's text ("ENOBUFS"); empty when none.
    std::function<QString(int winerror, const QString &text)> error_name;
    // A kernel setting's value by its sysctl name; empty when unknown.
    std::function<std::optional<long>(const QString &name)> setting;
};
// The words of the system the program runs on.
SystemWords host_system_words();

struct StartProblem {
    QString title;
    QString message;
};
std::optional<StartProblem> check_port(const QString &port_text, const std::optional<qint64> &port);
std::optional<StartProblem> check_adapter(const QList<InterfaceConfig> &interfaces, int current_index);

// The address Start binds on an adapter, as the socket worker reads it: the
// first IPv4 address, as always; on an adapter with IPv6 only, its first IPv6
// address that is not link-local, else its link-local one with the adapter's
// index as zone ("fe80::1%7"). Empty when it has no address.
QString listening_address(const InterfaceConfig &adapter);
// The addresses the interface selector shows for an adapter: its IPv4
// addresses, as always; its IPv6 ones when it has no IPv4 address.
QStringList selector_addresses(const InterfaceConfig &adapter);

// WSAEADDRINUSE, the code for an address and port that another socket holds
// exclusively (EADDRINUSE on Linux): Winsock-numbered on every platform. Named
// apart from the Winsock macro so the two never meet.
inline constexpr int ADDRESS_IN_USE_ERROR = 10048;

// The text of the "Cannot Open Socket" box when the system refused the socket
// on address:port. For ADDRESS_IN_USE_ERROR it says in plain words that another
// program holds the port exclusively and how to find it.
QString start_failure_message(const QString &address, qint64 port, const StartFailure &failure,
                              const SystemWords &words = host_system_words());
