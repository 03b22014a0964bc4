#include "app/group_result_box.h"

GroupResultBox group_result_box(const GroupResult &result)
{
    if (result.friendly)
        return {result.friendly->title, result.friendly->message};
    if (result.error && result.error->winerror) {
        return {QStringLiteral("Windows Error: %1").arg(*result.error->winerror),
                result.error->strerror.value_or(QString())};
    }
    // No system code: the system was never asked, because there was no socket
    // to ask or the text is not an address it could be given.
    const QString group = result.group.value_or(QString());
    if (result.error && result.error->strerror && !result.error->strerror->isEmpty())
        return {QStringLiteral("Group Not Changed"), *result.error->strerror};
    return {QStringLiteral("Invalid Group Address"),
            QStringLiteral("\"%1\" is not an IPv4 address. Type a multicast group such as 239.254.12.16 and "
                           "try again.")
                .arg(group)};
}
