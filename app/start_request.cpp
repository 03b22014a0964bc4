/*
 * Turns the port text and the chosen adapter into either values Start can use or a titled message
 * saying what to do. The number from parse_port_text goes to check_port; check_adapter then guards
 * the list index and the presence of an address, which listening_address relies on. Once the
 * system has refused a socket, start_failure_message words the reason, with error names and kernel
 * limits looked up through SystemWords. The functions keep no state between calls.
 */
#include "app/start_request.h"

#include "platform/system_error.h"

// Builds both lookups, then tries the error lookup once on a known code. An empty answer means
// returning a SystemWords with neither function set, so callers must test each function before
// calling it.
SystemWords host_system_words()
{
    SystemWords words;
    words.error_name = [](int winerror, const QString &text) {
        return QString::fromStdString(platform::system_error_name(winerror, text.toStdString()));
    };
    words.setting = [](const QString &name) { return platform::kernel_setting(name.toStdString()); };
    // Where the system has no names of its own, the Windows words stay.
    if (words.error_name(10055, QStringLiteral("No buffer space available")).isEmpty())
        return {};
    return words;
}

// Checks the characters itself before converting, so only ASCII digits after an optional sign get
// through. " +7001 " gives 7001 and "05000" gives 5000, as the conversion is decimal despite the
// leading zero. "-5" parses too; refusing it is left to the range test in check_port.
std::optional<qint64> parse_port_text(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    qsizetype start = 0;
    if (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-'))
        start = 1;
    // A sign with no digits after it would otherwise pass the loop below, which would have nothing
    // to look at.
    if (start == trimmed.size())
        return std::nullopt;
    for (qsizetype i = start; i < trimmed.size(); ++i) {
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    // With only digits left, this catches a number too large for 64 bits.
    if (!ok)
        return std::nullopt;
    return value;
}

// An empty result means the port is usable. Port 0 passes, while -1 and 65536 are refused.
std::optional<StartProblem> check_port(const QString &port_text, const std::optional<qint64> &port)
{
    if (!port) {
        return StartProblem{QStringLiteral("Invalid Port"),
                            QStringLiteral("The port \"%1\" is not a whole number. Type a UDP port from 0 to 65535 "
                                           "and press Start again.")
                                .arg(port_text)};
    }
    if (*port < 0 || *port > 65535) {
        return StartProblem{QStringLiteral("Invalid Port"),
                            QStringLiteral("The port %1 is outside the range of UDP ports. Type a port from 0 to "
                                           "65535 and press Start again.")
                                .arg(*port)};
    }
    return std::nullopt;
}

std::optional<StartProblem> check_adapter(const QList<InterfaceConfig> &interfaces, int current_index)
{
    // Must come before the indexing below: a selector with nothing chosen reports -1, and an index
    // can lie past the end of a shorter list.
    if (current_index < 0 || current_index >= interfaces.size()) {
        return StartProblem{QStringLiteral("No Interface"),
                            QStringLiteral("No network interface is listed yet. Wait a few seconds for the "
                                           "interface list, or connect an adapter, then press Start again.")};
    }
    if (interfaces[current_index].ip_addresses.isEmpty()) {
        return StartProblem{QStringLiteral("No Address"),
                            QStringLiteral("The interface \"%1\" has no IP address. Choose another interface, or "
                                           "give this one an address, then press Start again.")
                                .arg(interfaces[current_index].description)};
    }
    return std::nullopt;
}

QString listening_address(const InterfaceConfig &adapter)
{
    if (const QStringList v4 = adapter.ipv4_addresses(); !v4.isEmpty())
        return v4.first();
    return adapter.ipv6_listening_address();
}

QStringList selector_addresses(const InterfaceConfig &adapter)
{
    const QStringList v4 = adapter.ipv4_addresses();
    // Without an IPv4 address the whole list is returned, not just the one address
    // listening_address picks.
    return v4.isEmpty() ? adapter.ip_addresses : v4;
}

// Goes from the most specific cause to the general one: port held exclusively, port below the
// unprivileged limit, then any other refusal.
QString start_failure_message(const QString &address, qint64 port, const StartFailure &failure,
                              const SystemWords &words)
{
    // Both tests are needed: the failure may carry no code, and calling an empty std::function
    // throws.
    const QString name =
        failure.winerror && words.error_name ? words.error_name(*failure.winerror, failure.text) : QString();
    // The system's own name for the error where it has one, else the Winsock number.
    const QString code = name.isEmpty() ? QStringLiteral("Windows Error %1").arg(failure.winerror.value_or(0)) : name;
    if (failure.winerror == ADDRESS_IN_USE_ERROR) {
        // The template is filled with the number first, then "Windows Error 10048" is swapped for
        // the system's name. Without a name, code is that same text and nothing changes.
        return QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: another program on this computer "
                              "holds port %2 exclusively. It opened the port without letting other programs "
                              "share it, so the system gives the port to no one else (%3, Windows Error %4).\n\n"
                              "Find that program with \"ss -uanp\" on Linux or \"netstat -ano -p udp\" on "
                              "Windows (look for port %2), close it or choose another port, then press Start "
                              "again. Programs that share the port can run beside Gravelin.")
            .arg(address, QString::number(port), failure.text, QString::number(ADDRESS_IN_USE_ERROR))
            .replace(QStringLiteral("Windows Error %1").arg(ADDRESS_IN_USE_ERROR), code);
    }
    if (!name.isEmpty() && (name == QLatin1String("EACCES") || name == QLatin1String("EPERM"))) {
        // Linux keeps the low ports for privileged programs; say which and how.
        const std::optional<long> first = words.setting ? words.setting(QStringLiteral("net.ipv4.ip_unprivileged_port_start"))
                                                        : std::nullopt;
        // With a limit of 1024, port 80 gets this advice and port 1024 falls through to the
        // general text. Port 0 is left out because it asks the system to pick a port.
        if (first && port > 0 && port < *first) {
            return QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: %3: %4.\n\n"
                                  "On this system only privileged programs may use ports below %5 "
                                  "(net.ipv4.ip_unprivileged_port_start = %5). Choose a port of %5 or above, or "
                                  "run Gravelin with the CAP_NET_BIND_SERVICE capability, then press Start again.")
                .arg(address, QString::number(port), name, failure.text, QString::number(*first));
        }
    }
    // One arg() call for all three, so a '%' in one text is never read as a place of the next.
    QString message = QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: %3.")
                          .arg(address, QString::number(port), failure.text);
    // Without a code the fallback would read "Windows Error 0", so the bracket is left off.
    if (failure.winerror)
        message += QStringLiteral(" (%1)").arg(code);
    // A colon occurs in IPv6 addresses but never in dotted IPv4, so it tells which binding rule to
    // explain.
    if (address.contains(QLatin1Char(':')))
        message += QStringLiteral("\n\nCheck that the interface still has this address (Gravelin binds to the "
                                  "interface's IPv6 address when it has no IPv4 address) and that the port is "
                                  "free, then press Start again.");
    else
        message += QStringLiteral("\n\nCheck that the interface still has this address (Gravelin binds to the "
                                  "interface's first address, which must be IPv4) and that the port is free, "
                                  "then press Start again.");
    return message;
}
