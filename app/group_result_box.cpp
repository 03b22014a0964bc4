#include "app/group_result_box.h"

#include "app/group_text.h"
#include "app/start_request.h"

GroupResultBox group_result_box(const GroupResult &result)
{
    if (result.friendly)
        return {result.friendly->title, result.friendly->message};
    if (result.error && result.error->winerror == ADDRESS_IN_USE_ERROR) {
        return {QStringLiteral("Port Held by Another Program"),
                QStringLiteral("Another program on this computer holds this UDP port for the group %1 "
                               "exclusively: it opened the port without letting other programs share it, so "
                               "the system refuses Gravelin's membership (%2, Windows Error %3).\n\n"
                               "Find that program with \"ss -uanp\" on Linux or \"netstat -ano -p udp\" on "
                               "Windows (look for the port), close it or make it share the port, then join "
                               "again. Programs that share the port can run beside Gravelin.")
                    .arg(result.group.value_or(QString()),
                         result.error->strerror.value_or(QStringLiteral("Address already in use")),
                         QString::number(ADDRESS_IN_USE_ERROR))};
    }
    if (result.error && result.error->winerror) {
        return {QStringLiteral("Windows Error: %1").arg(*result.error->winerror),
                result.error->strerror.value_or(QString())};
    }
    // No system code: the system was never asked, because there was no socket
    // to ask or the text is not an address it could be given.
    const QString group = result.group.value_or(QString());
    if (result.error && result.error->strerror && !result.error->strerror->isEmpty())
        return {QStringLiteral("Group Not Changed"), *result.error->strerror};
    if (result.source && parse_group(group) && !parse_group(*result.source))
        return {QStringLiteral("Invalid Source Address"),
                QStringLiteral("\"%1\" is not an IPv4 address. Name the source by the address of its sender, "
                               "such as 10.0.0.2, and try again.")
                    .arg(*result.source)};
    return {QStringLiteral("Invalid Group Address"),
            QStringLiteral("\"%1\" is not an IPv4 address. Type a multicast group such as 239.254.12.16 and "
                           "try again.")
                .arg(group)};
}
