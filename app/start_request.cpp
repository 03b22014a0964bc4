#include "app/start_request.h"

std::optional<qint64> parse_port_text(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    qsizetype start = 0;
    if (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-'))
        start = 1;
    if (start == trimmed.size())
        return std::nullopt;
    for (qsizetype i = start; i < trimmed.size(); ++i) {
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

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

QString start_failure_message(const QString &address, qint64 port, const StartFailure &failure)
{
    if (failure.winerror == ADDRESS_IN_USE_ERROR) {
        return QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: another program on this computer "
                              "holds port %2 exclusively. It opened the port without letting other programs "
                              "share it, so the system gives the port to no one else (%3, Windows Error %4).\n\n"
                              "Find that program with \"ss -uanp\" on Linux or \"netstat -ano -p udp\" on "
                              "Windows (look for port %2), close it or choose another port, then press Start "
                              "again. Programs that share the port can run beside Gravelin.")
            .arg(address, QString::number(port), failure.text, QString::number(ADDRESS_IN_USE_ERROR));
    }
    // One arg() call for all three, so a '%' in one text is never read as a place of the next.
    QString message = QStringLiteral("Gravelin could not open a UDP socket on %1 port %2: %3.")
                          .arg(address, QString::number(port), failure.text);
    if (failure.winerror)
        message += QStringLiteral(" (Windows Error %1)").arg(*failure.winerror);
    message += QStringLiteral("\n\nCheck that the interface still has this address (Gravelin binds to the "
                              "interface's first address, which must be IPv4) and that the port is free, "
                              "then press Start again.");
    return message;
}
