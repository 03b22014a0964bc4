/*
 * Turns a failed multicast join or leave into the title and text of one message box.
 * group_result_box tries its cases in a fixed order and the first that fits wins: wording that
 * came with the result, the port conflict, a named system error, a bare error number, and last a
 * request that has no system code. refused_sources_box folds several refusals into one result and
 * sends it through the same cases. What depends on the host comes in through the SystemWords
 * argument, whose functions may be unset.
 */
#include "app/group_result_box.h"

#include <algorithm>

#include "app/group_text.h"
#include "app/start_request.h"

namespace {

// The Linux words for a refused join or leave: the errno's name and text, and
// for the kernel's membership limits which setting holds them and its value.
GroupResultBox linux_group_box(const GroupResult &result, const QString &name, const SystemWords &words)
{
    // Reads result.error without a check, so a caller has to make sure it is set. The text
    // becomes, for example, "ENOBUFS: No buffer space available".
    const QString system = name + QStringLiteral(": ") + result.error->strerror.value_or(QString());
    const QString group = result.group.value_or(QString());
    // Both errors are read as a membership limit. A result with a source is taken to have hit the
    // limit on sources per group, one without a source the limit on groups.
    if (name == QLatin1String("ENOBUFS") || name == QLatin1String("ENOMEM")) {
        const bool sources = result.source.has_value();
        const QString setting =
            sources ? QStringLiteral("net.ipv4.igmp_max_msf") : QStringLiteral("net.ipv4.igmp_max_memberships");
        // The value may be unavailable; the box then names the setting alone instead of "setting =
        // number".
        const std::optional<long> value = words.setting ? words.setting(setting) : std::nullopt;
        const QString limit = value ? QStringLiteral("%1 = %2").arg(setting).arg(*value) : setting;
        if (sources) {
            // refused_sources_box joins its sources with commas, so a comma here means more than
            // one and picks the plural words.
            const bool several = result.source->contains(QLatin1Char(','));
            // The suggested limit is four times the present one but at least 64: 10 gives 40 and
            // so 64, while 100 gives 400. An unreadable value counts as 10. One arg() call takes
            // all eight texts, so a "%" inside one of them is not mistaken for a placeholder.
            return {QStringLiteral("Too Many Sources"),
                    QStringLiteral("The system refused %1 %2 of the group %3 (%4).\n\nLinux lets one socket "
                                   "hold at most a set number of sources per group (%5). Leave sources you no "
                                   "longer need, or raise the limit as root, for example with \"sysctl -w "
                                   "%6=%7\", then join %8 again.")
                        .arg(several ? QStringLiteral("the sources") : QStringLiteral("the source"), *result.source,
                             group, system, limit, setting, QString::number(std::max(64L, value.value_or(10) * 4)),
                             several ? QStringLiteral("them") : QStringLiteral("it"))};
        }
        // The same rule, except that an unreadable value counts as 20, which suggests 80.
        return {QStringLiteral("Too Many Groups"),
                QStringLiteral("The system refused the group %1 (%2).\n\nLinux lets one socket join at most a set "
                               "number of groups (%3). Leave groups you no longer need, or raise the limit as root, "
                               "for example with \"sysctl -w %4=%5\", then join again.")
                    .arg(group, system, limit, setting, QString::number(std::max(64L, value.value_or(20) * 4)))};
    }
    return {QStringLiteral("System Error: %1").arg(name), system};
}

} // namespace

GroupResultBox refused_sources_box(const QList<GroupResult> &refused, const SystemWords &words)
{
    if (refused.isEmpty())
        return {};
    // The first refusal supplies the group, the code and any ready wording for all of them; only
    // its source is replaced below.
    GroupResult all = refused.first();
    QStringList sources;
    for (const GroupResult &result : refused) {
        if (result.source && !sources.contains(*result.source))
            sources.append(*result.source);
    }
    if (refused.size() == 1 || sources.isEmpty())
        return group_result_box(all, words);
    all.source = sources.join(QStringLiteral(", "));
    GroupResultBox box = group_result_box(all, words);
    // The Windows words name no source: the list goes below them.
    if (!box.message.contains(*all.source))
        box.message += QStringLiteral("\n\nRefused sources: %1").arg(*all.source);
    return box;
}

GroupResultBox group_result_box(const GroupResult &result, const SystemWords &words)
{
    if (result.friendly)
        return {result.friendly->title, result.friendly->message};
    // Has to come before the named and numbered cases, which would also accept this code but show
    // only the system's own text. The message is first built with the phrase "Windows Error
    // 10048"; replace() then swaps that phrase for the host's name of the error.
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
                         QString::number(ADDRESS_IN_USE_ERROR))
                    .replace(QStringLiteral("Windows Error %1").arg(ADDRESS_IN_USE_ERROR),
                             words.error_name ? words.error_name(ADDRESS_IN_USE_ERROR,
                                                                 result.error->strerror.value_or(QString()))
                                              : QStringLiteral("Windows Error %1").arg(ADDRESS_IN_USE_ERROR))};
    }
    if (result.error && result.error->winerror && words.error_name) {
        const QString name = words.error_name(*result.error->winerror, result.error->strerror.value_or(QString()));
        // With an empty name the Windows wording below serves instead.
        if (!name.isEmpty())
            return linux_group_box(result, name, words);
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
    // The source is blamed only when the group itself parses; if neither does, the box speaks of
    // the group.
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
