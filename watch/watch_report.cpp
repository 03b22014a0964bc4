/*
 * Keeps the received traffic in a FlowBook and turns it into a live table, JSON lines, a closing
 * summary, metrics in the Prometheus text format and verdicts on the expected rates and loss.
 * FlowBook::apply() takes over the counts of a snapshot and tick() then closes a rate interval;
 * the report functions only read the book, so they show the state of the last two calls. What the
 * system lists as joined comes in separately through memberships(), and its answers can be yes, no
 * or unknown, which each report passes on in its own way. No function here reads a clock: the
 * caller hands in now_ms, which must be on the same clock as the last-heard times in the
 * snapshots.
 */
#include "watch/watch_report.h"

#include "engine/flow_analysis_text.h"
#include "workers/interface_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QHostAddress>
#include <algorithm>

namespace watch {

namespace {

// JSON and metrics name an unnamed kind "unknown", so the field is never empty there. The table
// asks the engine itself and leaves the cell blank.
QString kind_text(const engine::FlowFigures &figures)
{
    const std::string name = engine::payload_kind_name(figures.kind);
    return name.empty() ? QStringLiteral("unknown") : QString::fromStdString(name);
}

QString grouped(std::uint64_t count) { return QString::fromStdString(engine::grouped_count(count)); }

// "998.5" below 100 per second, "1,000" above: enough digits to read.
QString rate_text(double rate)
{
    // The cut is at 100: 42.5 prints as "42.5", while 998.5 already goes on to the whole-number
    // form. The C locale keeps the decimal point a point whatever the user's settings are.
    if (rate < 100)
        return QLocale::c().toString(rate, 'f', 1);
    // The cast cuts off the fraction, so half is added first: 998.5 becomes 999 and 1234.4 becomes
    // 1234. This rounds correctly for rates that are not negative.
    return grouped(std::uint64_t(rate + 0.5));
}

// Milliseconds in, seconds out: 1500 and 4000 give 2.5. Equal or reversed times give 0 rather than
// a negative span, so an age is never below zero.
double seconds_between(std::int64_t earlier_ms, std::int64_t later_ms)
{
    return later_ms > earlier_ms ? double(later_ms - earlier_ms) / 1000.0 : 0.0;
}

// A destination's mean rate from its first datagram to now; a destination
// heard for less than a second is measured over one second, so a single
// datagram does not read as a huge rate.
double mean_rate(const FlowBook &book, const QString &destination, std::int64_t now_ms)
{
    // The count is taken over all senders to the destination, so the result is the rate of the
    // group and not of a single flow.
    const std::uint64_t datagrams = book.datagrams_to(destination);
    // Leaving here keeps the 0 that first_seen_to() returns for "nothing heard" from being taken
    // for a time.
    if (datagrams == 0)
        return 0;
    // 30 datagrams that began 400 ms ago give 30 per second, not 75; 30 that began 10 s ago give
    // 3. The lower bound of one second also rules out a division by zero when the first datagram
    // was noted at now_ms itself.
    return double(datagrams) / std::max(1.0, seconds_between(book.first_seen_to(destination), now_ms));
}

// Up to 12 significant digits without trailing zeros, so that 50 reads "50" and 0.1 reads "0.1",
// much as one would type the number.
QString number_text(double value) { return QLocale::c().toString(value, 'g', 12); }

// "ff0e::1234", "FF0E:0::1234" and "ff0e::1234%eth0" name one group; an
// address the system lists is never scoped, so a scope asked for is dropped.
bool same_address(const QString &listed, const QString &asked)
{
    // Comparing parsed addresses makes the spelling irrelevant. What does not parse as an address
    // is compared as plain text instead, since two unparsable texts would otherwise both be the
    // null address.
    QHostAddress wanted(asked);
    if (wanted.isNull())
        return listed == asked;
    // Only the asked side loses its scope, so the two arguments cannot be swapped.
    wanted.setScopeId(QString());
    return QHostAddress(listed) == wanted;
}

} // namespace

// ---------------------------------------------------------------- flows

QString sender_text(const FlowSnapshot &flow)
{
    // The overflow row gathers several flows and has no single port, so its address text stands
    // alone.
    if (flow.overflow)
        return flow.sender_address;
    return flow.sender_address + QLatin1Char(':') + QString::number(flow.sender_port);
}

// Counts in a snapshot are running totals, so they replace the row's figures and are not added to
// them. A flow that the snapshot does not mention keeps its last figures. Rates do not move here;
// they wait for tick().
void FlowBook::apply(const TrafficSnapshot &snapshot, std::uint64_t generation, std::int64_t now_ms)
{
    // A snapshot from a socket of another generation changes nothing, neither the rows nor the
    // drop count nor the timing. Mixing its totals in would make the counts jump.
    if (snapshot.socket_generation != generation)
        return;
    // A snapshot without a drop count leaves the last known one standing, so the reports do not
    // fall back to "unknown".
    if (snapshot.socket_dropped)
        socket_dropped_ = snapshot.socket_dropped;
    for (const FlowSnapshot &flow : snapshot.flows) {
        // The flow's id is its index. With ids 0, 1 and 5 the book grows to six rows, and rows 2
        // to 4 stay blank; the readers pass over them because their datagram count is 0.
        if (flow.id >= rows_.size())
            rows_.resize(std::size_t(flow.id) + 1);
        // The reference is taken after the resize, which may move the rows. The serial tells
        // whether the id still means the same flow; if not, the blank row also drops the old
        // flow's rate history and first-seen time, which must not be carried over to the new one.
        FlowRow &row = rows_[std::size_t(flow.id)];
        // The row went to another flow (the engine's table was full): the
        // old one's counts are in the overflow row now.
        if (row.flow.serial != flow.serial)
            row = FlowRow{};
        // Has to run before the new figures are stored below, because it looks at the old count to
        // see that the row is fresh. The time noted is that of this call, not the arrival of the
        // datagram itself.
        if (row.flow.datagrams == 0 && row.first_seen_ms == 0)
            row.first_seen_ms = now_ms;
        row.flow = flow;
    }
    // Notes when these counts were taken, so that tick() can get the length of its interval from
    // the same clock object. Snapshots turned away above do not reach it.
    counts_clock_.counted(snapshot.taken_ns);
}

// Closes one interval for all rows, after the snapshots of that interval have been applied.
// Without this call the counts go on growing but the rates and the order of the rows stay as they
// were.
void FlowBook::tick(std::int64_t now_ms)
{
    // The clock works in nanoseconds, as taken_ns does, so 2500 ms is passed as 2'500'000'000. One
    // length is used for all rows, which keeps their rates comparable.
    const double seconds = counts_clock_.end_interval(now_ms * 1'000'000);
    for (FlowRow &row : rows_) {
        // Gets the running totals, not the increase since the last tick, and must come before the
        // rate is read on the next line.
        row.rates.end_interval(row.flow.bytes, row.flow.datagrams, seconds);
        row.rate = row.rates.datagrams_per_second();
    }
}

// The pointers lead into the book's own rows. Use them before the next apply(), which may move or
// overwrite the rows, and do not keep them across updates.
std::vector<const FlowRow *> FlowBook::busiest_first() const
{
    std::vector<const FlowRow *> order;
    // Rows without datagrams are fillers for unused ids, not flows, and must not show up in a
    // report.
    for (const FlowRow &row : rows_) {
        if (row.flow.datagrams > 0)
            order.push_back(&row);
    }
    // By the rate's step, which stays put while the rate only wavers by its
    // count's noise, so equal streams keep their lines; then the order first
    // heard (rows are by id), silent flows by their total first.
    std::stable_sort(order.begin(), order.end(), [](const FlowRow *a, const FlowRow *b) {
        // Ranks are compared instead of the raw rates. Rows with ids 0, 1, 2 and ranks 5, 7, 5
        // come out as 1, 0, 2, and stay so while small changes of the rate leave the ranks alone.
        if (a->rates.datagrams_rank() != b->rates.datagrams_rank())
            return a->rates.datagrams_rank() > b->rates.datagrams_rank();
        // The ranks are equal at this point, so one silent flow means that both are. Their totals
        // no longer grow, which makes them a steady key.
        if (a->rates.datagrams_rank() == engine::FlowRates::SILENT)
            return a->flow.datagrams > b->flow.datagrams;
        // Neither goes first, so stable_sort leaves the two in id order. A plain std::sort could
        // swap them from one refresh to the next.
        return false;
    });
    return order;
}

// Adds up every sender's flow to the destination and gives 0 when there is none. The destination
// is compared as text, so it must be spelled the way the snapshots spell it.
std::uint64_t FlowBook::datagrams_to(const QString &destination) const
{
    std::uint64_t total = 0;
    for (const FlowRow &row : rows_) {
        if (row.flow.destination == destination)
            total += row.flow.datagrams;
    }
    return total;
}

// The earliest first-seen time among the flows to the destination; 0 stands for "nothing heard"
// and is not a time.
std::int64_t FlowBook::first_seen_to(const QString &destination) const
{
    std::int64_t first = 0;
    for (const FlowRow &row : rows_) {
        // While first is still 0 any heard flow sets it, afterwards only an earlier one does: 5000
        // and then 3000 give 3000. The datagram test keeps blank rows, whose time is 0, out of the
        // search.
        if (row.flow.destination == destination && row.flow.datagrams > 0 && (first == 0 || row.first_seen_ms < first))
            first = row.first_seen_ms;
    }
    return first;
}

// ---------------------------------------------------------------- memberships

QString Membership::text() const
{
    // A group that is not listed has no references or sources worth printing, so the text ends
    // here.
    if (!listed)
        return QStringLiteral("not listed");
    QString text = QStringLiteral("joined (%1 %2)").arg(references).arg(references == 1 ? "reference" : "references");
    QStringList included, excluded;
    for (const ListedSource &source : sources)
        (source.include ? included : excluded) << source.address;
    if (!included.isEmpty())
        text += QStringLiteral(" from ") + included.join(QLatin1String(", "));
    if (!excluded.isEmpty())
        text += QStringLiteral(" excluding ") + excluded.join(QLatin1String(", "));
    // For a listed group a source is missing only when the source list is known, and undecided
    // only when it is not. So at most one of the two endings below is added.
    const QStringList missing = missing_sources();
    if (!missing.isEmpty())
        text += QStringLiteral("; ") + missing.join(QLatin1String(", ")) + QStringLiteral(" not listed");
    // Looks only at the sources asked for. A group joined from every sender therefore gets no
    // remark, even when the system hides its sources.
    const bool unseen = std::any_of(joined_from.begin(), joined_from.end(),
                                    [&](const QString &source) { return !source_listed(source).has_value(); });
    if (unseen)
        text += QStringLiteral("; the system does not list its sources");
    return text;
}

// Three answers: true when the source is listed as included, false when it surely is not, no value
// when the system does not show enough to tell.
std::optional<bool> Membership::source_listed(const QString &source) const
{
    // Without the group there can be no source under it, so this is a firm no, whatever is known
    // about the sources.
    if (!listed)
        return false;
    // Comes before the test for an unknown list: an entry that is there proves the source present
    // even if the list is incomplete. Excluded entries do not count, since they name senders that
    // are shut out.
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const ListedSource &s) { return s.include && same_address(s.address, source); }))
        return true;
    if (sources_unknown)
        return std::nullopt;
    return false;
}

QStringList Membership::missing_sources() const
{
    QStringList missing;
    for (const QString &source : joined_from) {
        // Compares with false on purpose. An optional without a value is not equal to false, so an
        // undecided source is not reported as missing; "!source_listed(source)" would pick out
        // exactly the undecided ones.
        if (source_listed(source) == false)
            missing << source;
    }
    return missing;
}

// One answer for the whole group: a certain failure outweighs an unknown, and an unknown outweighs
// success. A listed group that was joined without sources gives true.
std::optional<bool> Membership::as_asked() const
{
    if (!listed || !missing_sources().isEmpty())
        return false;
    // Nothing is known to be missing by now, so each source is either present or undecided, and
    // one undecided source is enough to withhold the yes.
    for (const QString &source : joined_from) {
        if (!source_listed(source))
            return std::nullopt;
    }
    return true;
}

// Gives one entry per requested group in the order asked, including groups the system does not
// list, so the reports can name what is absent.
std::vector<Membership> memberships(const platform::MembershipRecords &records, quint32 interface_index,
                                    const QStringList &groups, const QStringList &joined_sources)
{
    std::vector<Membership> result;
    for (const QString &group : groups) {
        Membership membership;
        membership.group = group;
        membership.joined_from = joined_sources;
        for (const platform::MembershipRecord &record : records) {
            // The same group joined on another adapter does not count. The index is compared
            // first, which also spares parsing the addresses of foreign records.
            if (record.interface_index != interface_index ||
                !same_address(QString::fromStdString(record.group), group))
                continue;
            membership.listed = true;
            membership.references = int(record.users);
            // Once one matching record hides its sources, the group's list counts as incomplete,
            // even if another matching record shows its own. The sources of all matching records
            // are gathered in one list.
            membership.sources_unknown = membership.sources_unknown || record.sources_unknown;
            for (const platform::MembershipSource &source : record.sources)
                membership.sources.push_back(
                    {QString::fromStdString(source.address), source.include, int(source.sockets)});
        }
        result.push_back(membership);
    }
    return result;
}

// With nothing wanted, the first adapter that is not loopback wins, and loopback is taken only
// when there is no other. Otherwise the name or one of the IPv4 addresses must match exactly.
// error may be null and is written only when no adapter is found.
std::optional<InterfaceConfig> choose_adapter(const QList<InterfaceConfig> &adapters, const QString &wanted,
                                              QString *error)
{
    QStringList known;
    const InterfaceConfig *loopback = nullptr;
    for (const InterfaceConfig &adapter : adapters) {
        // An adapter without an IPv4 address is passed over even when it is asked for by name.
        const QStringList ipv4 = adapter.ipv4_addresses();
        if (ipv4.isEmpty())
            continue;
        known << QStringLiteral("%1 (%2)").arg(adapter.description, ipv4.join(QLatin1String(", ")));
        if (wanted.isEmpty()) {
            // The first address decides what counts as loopback.
            if (!ipv4.first().startsWith(QLatin1String("127.")))
                return adapter;
            // Remembers the first loopback adapter but keeps looking: with loopback listed before
            // a network adapter, the network adapter is still the one returned. The pointer leads
            // into the caller's list, so it holds for this call only.
            if (!loopback)
                loopback = &adapter;
        } else if (adapter.description == wanted || ipv4.contains(wanted)) {
            return adapter;
        }
    }
    if (wanted.isEmpty() && loopback)
        return *loopback;
    // The loop has run to its end here, so the list of known adapters in the message is complete.
    if (error) {
        const QString list = known.isEmpty() ? QStringLiteral("none has an IPv4 address")
                                             : QStringLiteral("adapters with IPv4: ") + known.join(QLatin1String(", "));
        *error = wanted.isEmpty() ? QStringLiteral("no adapter has an IPv4 address")
                                  : QStringLiteral("no adapter is named '%1' or has that IPv4 address; %2").arg(wanted, list);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- expectations

std::vector<ExpectationResult> check_expectations(const WatchOptions &options, const WatchContext &context,
                                                  const FlowBook &book, std::int64_t now_ms)
{
    // Each result pairs an option as written with one thing it was measured on, so a single option
    // can give several results.
    std::vector<ExpectationResult> results;
    for (const RateExpectation &expectation : options.min_rates) {
        QStringList targets;
        // A named group is checked alone. Without a name the check runs once per watched group, so
        // three groups give three results, and with no groups at all it runs on the adapter's own
        // address.
        if (!expectation.group.isEmpty())
            targets << expectation.group;
        else if (!options.groups.isEmpty())
            targets = options.groups;
        else
            targets << context.address;
        const QString written = QStringLiteral("--min-rate %1%2")
                                    .arg(expectation.group.isEmpty() ? QString() : expectation.group + QLatin1Char('='),
                                         number_text(expectation.per_second));
        for (const QString &target : targets) {
            // The mean since the first datagram, not the rate of the last interval, so a short gap
            // lowers it but does not fail the check by itself.
            const double rate = mean_rate(book, target, now_ms);
            // The comparison uses the exact rate and only the text is rounded: 49.96 shows as
            // "50.0/s" and still does not meet 50.
            results.push_back({written, target, rate_text(rate) + QStringLiteral("/s"), rate >= expectation.per_second});
        }
    }
    if (options.max_loss_percent) {
        const QString written = QStringLiteral("--max-loss %1").arg(number_text(*options.max_loss_percent));
        bool any = false;
        for (const FlowRow &row : book.rows()) {
            const engine::FlowFigures &figures = row.flow.figures;
            // A flow without sequence numbers says nothing about loss, and an expected count of 0
            // would mean a division by zero.
            if (row.flow.datagrams == 0 || !figures.has_sequence || figures.expected == 0)
                continue;
            any = true;
            // 3 lost of 1200 expected is 0.25 percent. The limit itself still counts as held, so
            // "--max-loss 0.25" passes here.
            const double share = 100.0 * double(figures.lost) / double(figures.expected);
            results.push_back({written, row.flow.sender_address + QStringLiteral(" -> ") + row.flow.destination,
                               QStringLiteral("%1 of %2 lost (%3 %)")
                                   .arg(grouped(figures.lost), grouped(figures.expected),
                                        QLocale::c().toString(share, 'f', 2)),
                               share <= *options.max_loss_percent});
        }
        // With no flow to judge, the option still gets one result, and it counts as held. Silence
        // therefore does not fail --max-loss; a --min-rate above 0 is what catches it.
        if (!any)
            results.push_back({written, QStringLiteral("no flow with sequence numbers"), QString(), true});
    }
    return results;
}

// An empty list counts as held, so a watch without expectations passes.
bool all_held(const std::vector<ExpectationResult> &results)
{
    return std::all_of(results.begin(), results.end(), [](const ExpectationResult &r) { return r.held; });
}

// ---------------------------------------------------------------- JSON

QJsonObject flow_json(const FlowRow &row, const WatchContext &context, std::int64_t now_ms)
{
    const FlowSnapshot &flow = row.flow;
    const engine::FlowFigures &figures = flow.figures;
    QJsonObject object;
    object.insert(QStringLiteral("interface"), context.interface);
    object.insert(QStringLiteral("port"), int(context.port));
    object.insert(QStringLiteral("sender"), flow.sender_address);
    // Null for the overflow row, which stands for more than one sender; a 0 could be read as a
    // real port.
    object.insert(QStringLiteral("sender_port"), flow.overflow ? QJsonValue(QJsonValue::Null) : QJsonValue(flow.sender_port));
    object.insert(QStringLiteral("group"), flow.destination);
    object.insert(QStringLiteral("kind"), kind_text(figures));
    // The counters are unsigned, but QJsonValue takes whole numbers as qint64, hence the casts
    // here and below.
    object.insert(QStringLiteral("datagrams"), qint64(flow.datagrams));
    object.insert(QStringLiteral("bytes"), qint64(flow.bytes));
    // The rate of the last closed interval, whereas the groups in the summary carry the mean since
    // their first datagram.
    object.insert(QStringLiteral("rate"), row.rate);
    object.insert(QStringLiteral("bytes_per_s"), row.rates.bytes_per_second());
    object.insert(QStringLiteral("bits_per_s"), row.rates.bits_per_second());
    // Null means that the payload has no sequence numbers to count by, while 0 means that it was
    // counted and nothing was found. A consumer must be able to tell the two apart.
    const auto sequence = [&](std::uint64_t value) {
        return figures.has_sequence ? QJsonValue(qint64(value)) : QJsonValue(QJsonValue::Null);
    };
    object.insert(QStringLiteral("expected"), sequence(figures.expected));
    object.insert(QStringLiteral("lost"), sequence(figures.lost));
    object.insert(QStringLiteral("out_of_order"), sequence(figures.out_of_order));
    object.insert(QStringLiteral("duplicates"), sequence(figures.duplicates));
    object.insert(QStringLiteral("restarts"), sequence(figures.restarts));
    object.insert(QStringLiteral("continuity_errors"), figures.has_continuity ? QJsonValue(qint64(figures.continuity_errors))
                                                                              : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("jitter_ms"), figures.has_jitter ? QJsonValue(figures.jitter_ms) : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("last_heard_s"), seconds_between(flow.last_heard_ms, now_ms));
    object.insert(QStringLiteral("overflow"), flow.overflow);
    return object;
}

QByteArray flow_json_line(const FlowRow &row, const WatchContext &context, const QString &time_text,
                          double elapsed_seconds, std::int64_t now_ms)
{
    // The fields that say what the line is; the flow's own fields are merged in beside them.
    // QJsonObject sorts its keys, so readers must look for "type" by name and not expect it first.
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("flow")},
                       {QStringLiteral("time"), time_text},
                       {QStringLiteral("elapsed_s"), elapsed_seconds}};
    const QJsonObject figures = flow_json(row, context, now_ms);
    // Inserting an existing key would replace its value. The two sets share no key now, and a
    // field added to flow_json() must not be called type, time or elapsed_s.
    for (auto it = figures.begin(); it != figures.end(); ++it)
        object.insert(it.key(), it.value());
    // Compact output has no line breaks, and JSON escapes those inside strings, so each record is
    // exactly one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// ---------------------------------------------------------------- link

QString link_event_name(LinkEvent::Kind kind)
{
    // Without a default branch a compiler can warn when a new kind is added but not named here.
    switch (kind) {
    case LinkEvent::Kind::lost: return QStringLiteral("lost");
    case LinkEvent::Kind::regained: return QStringLiteral("regained");
    case LinkEvent::Kind::failed: return QStringLiteral("failed");
    }
    return QString();
}

// Only the last event decides: lost and then regained is held, lost and then failed is not. No
// events at all means the link never went away.
bool link_held(const std::vector<LinkEvent> &events)
{
    return events.empty() || events.back().kind == LinkEvent::Kind::regained;
}

QJsonObject link_event_json(const LinkEvent &event)
{
    QJsonObject object{{QStringLiteral("event"), link_event_name(event.kind)},
                       {QStringLiteral("time"), event.time},
                       {QStringLiteral("interface"), event.interface},
                       {QStringLiteral("text"), event.text}};
    // An outage that has just begun has no length yet, so the key is left out for a lost event
    // rather than set to 0.
    if (event.kind != LinkEvent::Kind::lost)
        object.insert(QStringLiteral("outage_s"), event.outage_s);
    return object;
}

QByteArray link_json_line(const LinkEvent &event, double elapsed_seconds)
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("link")}, {QStringLiteral("elapsed_s"), elapsed_seconds}};
    const QJsonObject fields = link_event_json(event);
    // Merged as in flow_json_line(): a key named type or elapsed_s in link_event_json() would
    // overwrite the one set above.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The closing record of a JSON run: flows in the order of the table, then groups, expectations and
// link events, all in one line.
QByteArray summary_json_line(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                             const std::vector<ExpectationResult> &results, double elapsed_seconds, std::int64_t now_ms,
                             const std::vector<LinkEvent> &link_events)
{
    QJsonArray flows;
    for (const FlowRow *row : book.busiest_first())
        flows.append(flow_json(*row, context, now_ms));
    QJsonArray group_array;
    for (const Membership &membership : groups) {
        // Has no value when the system hides the sources; "listed" is then null and not false.
        const std::optional<bool> listed = membership.as_asked();
        QJsonArray listed_sources;
        for (const ListedSource &source : membership.sources) {
            listed_sources.append(QJsonObject{{QStringLiteral("source"), source.address},
                                              {QStringLiteral("filter"), source.include ? QStringLiteral("include")
                                                                                        : QStringLiteral("exclude")},
                                              {QStringLiteral("references"), source.references}});
        }
        // "sources" is null when the list is unknown and an empty array when it is known to be
        // empty. "missing_sources" names only those that are surely absent.
        group_array.append(QJsonObject{{QStringLiteral("group"), membership.group},
                                       {QStringLiteral("datagrams"), qint64(book.datagrams_to(membership.group))},
                                       {QStringLiteral("rate"), mean_rate(book, membership.group, now_ms)},
                                       {QStringLiteral("membership"), membership.text()},
                                       {QStringLiteral("listed"), listed ? QJsonValue(*listed) : QJsonValue(QJsonValue::Null)},
                                       {QStringLiteral("sources"), membership.sources_unknown
                                                                       ? QJsonValue(QJsonValue::Null)
                                                                       : QJsonValue(listed_sources)},
                                       {QStringLiteral("missing_sources"), QJsonArray::fromStringList(membership.missing_sources())}});
    }
    QJsonArray expectation_array;
    for (const ExpectationResult &result : results) {
        expectation_array.append(QJsonObject{{QStringLiteral("expectation"), result.expectation},
                                             {QStringLiteral("subject"), result.subject},
                                             {QStringLiteral("measured"), result.measured},
                                             {QStringLiteral("held"), result.held}});
    }
    // "held" needs both the expectations and the link to be in order; "memberships_held" below
    // gives the link's part alone, so a reader can tell which one failed. A drop count of null
    // means unknown, 0 means none.
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("summary")},
                             {QStringLiteral("interface"), context.interface},
                             {QStringLiteral("address"), context.address},
                             {QStringLiteral("port"), int(context.port)},
                             {QStringLiteral("elapsed_s"), elapsed_seconds},
                             {QStringLiteral("flows"), flows},
                             {QStringLiteral("groups"), group_array},
                             {QStringLiteral("expectations"), expectation_array},
                             {QStringLiteral("held"), all_held(results) && link_held(link_events)},
                             {QStringLiteral("socket_dropped"), book.socket_dropped()
                                                                    ? QJsonValue(qint64(*book.socket_dropped()))
                                                                    : QJsonValue(QJsonValue::Null)}};
    QJsonArray link_array;
    for (const LinkEvent &event : link_events)
        link_array.append(link_event_json(event));
    object.insert(QStringLiteral("link_events"), link_array);
    object.insert(QStringLiteral("memberships_held"), link_held(link_events));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The closing report for people, from the same data as summary_json_line(); a figure added to one
// usually belongs in the other too.
QString summary_text(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                     const std::vector<ExpectationResult> &results, double elapsed_seconds, std::int64_t now_ms,
                     const std::vector<LinkEvent> &link_events)
{
    QString text = QStringLiteral("%1 s on %2 (%3) port %4\n")
                       .arg(QLocale::c().toString(elapsed_seconds, 'f', 1), context.interface, context.address)
                       .arg(context.port);
    for (const Membership &membership : groups) {
        text += QStringLiteral("%1: %2 datagrams, %3/s; %4\n")
                    .arg(membership.group, grouped(book.datagrams_to(membership.group)),
                         rate_text(mean_rate(book, membership.group, now_ms)), membership.text());
    }
    for (const FlowRow *row : book.busiest_first()) {
        const FlowSnapshot &flow = row->flow;
        const std::string figures = engine::figures_summary(flow.figures);
        text += QStringLiteral("%1 -> %2: %3 datagrams, %4 bytes; %5\n")
                    .arg(sender_text(flow), flow.destination, grouped(flow.datagrams), grouped(flow.bytes),
                         QString::fromStdString(figures));
    }
    // A known count is printed even when it is 0, to confirm that nothing was lost on this host.
    // The live table leaves a 0 out.
    if (book.socket_dropped())
        text += QStringLiteral("Dropped by this host: %1 datagrams\n").arg(grouped(*book.socket_dropped()));
    for (const ExpectationResult &result : results) {
        text += QStringLiteral("%1 on %2: %3%4\n")
                    .arg(result.expectation, result.subject, result.held ? QStringLiteral("held") : QStringLiteral("NOT held"),
                         result.measured.isEmpty() ? QString() : QStringLiteral(" (") + result.measured + QLatin1Char(')'));
    }
    for (const LinkEvent &event : link_events)
        text += QStringLiteral("%1 %2: %3\n").arg(event.time, link_event_name(event.kind), event.text);
    return text;
}

// ---------------------------------------------------------------- table

QString last_heard_text(std::int64_t last_heard_ms, std::int64_t now_ms)
{
    return QString::fromStdString(engine::quiet_text(now_ms - last_heard_ms));
}

// Works in two passes: all cells are made first, then the widths are taken from them, and only
// then are the lines laid out. max_rows limits the flows alone; the title, membership and heading
// lines come on top of it.
QString render_table(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                     double elapsed_seconds, std::int64_t now_ms, int max_rows)
{
    // Whole seconds, cut and not rounded: 59.9 shows as 59.
    QString text = QStringLiteral("gravelin-watch on %1 (%2) port %3, %4 s\n")
                       .arg(context.interface, context.address)
                       .arg(context.port)
                       .arg(std::int64_t(elapsed_seconds));
    // The negative width pads on the right to 15 characters, the length of the longest dotted
    // address, so the membership texts line up.
    for (const Membership &membership : groups)
        text += QStringLiteral("  %1  %2\n").arg(membership.group, -15).arg(membership.text());
    text += QLatin1Char('\n');

    // The headings, the alignment flags below and the cells of each flow must keep the same twelve
    // columns in the same order; a new column has to be added to all three.
    static const QStringList headings{QStringLiteral("Sender"),       QStringLiteral("Group"),      QStringLiteral("Kind"),
                                      QStringLiteral("Datagrams"),    QStringLiteral("Rate"),       QStringLiteral("Bit rate"),
                                      QStringLiteral("Lost"),         QStringLiteral("Out of order"), QStringLiteral("Duplicates"),
                                      QStringLiteral("CC errors"),    QStringLiteral("Jitter"),     QStringLiteral("Last heard")};
    // Text columns left-aligned, numbers right-aligned.
    static const bool left[] = {true, true, true, false, false, false, false, false, false, false, false, true};
    // The headings go in as the first line, so they count towards the widths like any other and no
    // column is narrower than its title.
    std::vector<QStringList> cells{headings};
    const std::vector<const FlowRow *> order = book.busiest_first();
    // The lower bound of 0 has to be applied before the cast: -1 as an unsigned size would be huge
    // and show every flow.
    const std::size_t shown = std::min(order.size(), std::size_t(std::max(0, max_rows)));
    for (std::size_t i = 0; i < shown; ++i) {
        const FlowSnapshot &flow = order[i]->flow;
        const engine::FlowFigures &figures = flow.figures;
        const std::string kind = engine::payload_kind_name(figures.kind);
        // A figure the payload does not give is left blank, so that a 0 in the table always means
        // "counted, none found".
        cells.push_back({sender_text(flow), flow.destination, QString::fromStdString(kind), grouped(flow.datagrams),
                         rate_text(order[i]->rate) + QStringLiteral("/s"),
                         QString::fromStdString(engine::bit_rate_text(order[i]->rates.bits_per_second())),
                         QString::fromStdString(engine::lost_text(figures)),
                         figures.has_sequence ? grouped(figures.out_of_order) : QString(),
                         figures.has_sequence ? grouped(figures.duplicates) : QString(),
                         figures.has_continuity ? grouped(figures.continuity_errors) : QString(),
                         QString::fromStdString(engine::jitter_text(figures)), last_heard_text(flow.last_heard_ms, now_ms)});
    }
    std::vector<qsizetype> widths(std::size_t(headings.size()), 0);
    for (const QStringList &line : cells) {
        // Only the shown rows are measured, so a long address among the hidden flows does not
        // widen the table.
        for (qsizetype c = 0; c < line.size(); ++c)
            widths[std::size_t(c)] = std::max(widths[std::size_t(c)], line[c].size());
    }
    for (const QStringList &line : cells) {
        QString out;
        for (qsizetype c = 0; c < line.size(); ++c) {
            const int width = int(widths[std::size_t(c)]);
            // Padding only ever lengthens a cell; nothing is cut, since the width is that of the
            // longest one.
            out += (left[c] ? line[c].leftJustified(width) : line[c].rightJustified(width));
            if (c + 1 < line.size())
                out += QStringLiteral("  ");
        }
        // Trailing blanks of the last column would wrap narrow terminals for nothing.
        while (out.endsWith(QLatin1Char(' ')))
            out.chop(1);
        text += out + QLatin1Char('\n');
    }
    // The headings are printed even without flows. When max_rows is 0 but flows exist, the second
    // text applies and counts them all as hidden.
    if (order.empty())
        text += QStringLiteral("(nothing received yet)\n");
    else if (shown < order.size())
        text += QStringLiteral("... and %1 more flows\n").arg(grouped(order.size() - shown));
    if (book.socket_dropped() && *book.socket_dropped() > 0)
        text += QStringLiteral("Dropped by this host: %1 datagrams\n").arg(grouped(*book.socket_dropped()));
    return text;
}

// ---------------------------------------------------------------- metrics

QString escape_label_value(const QString &value)
{
    // The text format for metrics wants backslash, double quote and line feed escaped in label
    // values. Each character is looked at once, so a backslash added here is not escaped again:
    // a"b becomes a\"b.
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('"'))
            escaped += QStringLiteral("\\\"");
        else if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else
            escaped += c;
    }
    return escaped;
}

// Without now_ms the last-heard family is left out and all others stay. Each family is written in
// one piece, header first and then its samples, because the format does not allow them to be
// interleaved.
QByteArray metrics_text(const WatchContext &context, const FlowBook &book, const std::vector<Membership> &groups,
                        std::optional<std::int64_t> now_ms)
{
    // The labels that every series carries, escaped once here; pieces that use it must not escape
    // it again.
    const QString place = QStringLiteral("interface=\"%1\",port=\"%2\"").arg(escape_label_value(context.interface)).arg(context.port);
    // Sorted once and used for every family, so the flows appear in the same order throughout.
    const std::vector<const FlowRow *> order = book.busiest_first();
    QString out;
    const auto family = [&](const char *name, const char *type, const char *help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    };
    // The labels identify a series, so a changed kind starts a new one. The port is an empty label
    // for the overflow row, which keeps the set of label names the same for all flows.
    const auto flow_labels = [&](const FlowSnapshot &flow) {
        return QStringLiteral("{%1,sender=\"%2\",sender_port=\"%3\",group=\"%4\",kind=\"%5\"}")
            .arg(place, escape_label_value(flow.sender_address),
                 flow.overflow ? QString() : QString::number(flow.sender_port), escape_label_value(flow.destination),
                 escape_label_value(kind_text(flow.figures)));
    };
    // One family of per-flow series; `value` gives the sample, or nothing for a
    // flow whose kind does not give the figure.
    const auto flows = [&](const char *name, const char *type, const char *help, auto value) {
        // The header is written even when no flow has a sample.
        family(name, type, help);
        for (const FlowRow *row : order) {
            // An absent figure gives no line at all; a 0 would claim that loss, for example, had
            // been measured.
            const std::optional<QString> sample = value(row->flow);
            if (sample)
                out += QLatin1String(name) + flow_labels(row->flow) + QLatin1Char(' ') + *sample + QLatin1Char('\n');
        }
    };
    // Plain digits, not grouped(): a comma in a sample value could not be parsed. The declared
    // return type is an optional so that the lambdas below can choose between it and nullopt.
    const auto count = [](std::uint64_t n) { return std::optional<QString>(QString::number(n)); };

    flows("gravelin_flow_received_bytes_total", "counter", "UDP payload bytes received from the sender at the group.",
          [&](const FlowSnapshot &f) { return count(f.bytes); });
    flows("gravelin_flow_received_datagrams_total", "counter", "Datagrams received from the sender at the group.",
          [&](const FlowSnapshot &f) { return count(f.datagrams); });
    flows("gravelin_flow_lost_datagrams_total", "counter",
          "Datagrams the sequence numbers say were sent but never arrived.",
          [&](const FlowSnapshot &f) { return f.figures.has_sequence ? count(f.figures.lost) : std::nullopt; });
    flows("gravelin_flow_out_of_order_datagrams_total", "counter", "Datagrams that arrived after a later sequence number.",
          [&](const FlowSnapshot &f) { return f.figures.has_sequence ? count(f.figures.out_of_order) : std::nullopt; });
    flows("gravelin_flow_duplicate_datagrams_total", "counter", "Datagrams whose sequence number was seen before.",
          [&](const FlowSnapshot &f) { return f.figures.has_sequence ? count(f.figures.duplicates) : std::nullopt; });
    flows("gravelin_flow_restarts_total", "counter",
          "Times the sequence count began anew: a new RTP source, a restarted sender, a renumbered stream.",
          [&](const FlowSnapshot &f) { return f.figures.has_sequence ? count(f.figures.restarts) : std::nullopt; });
    flows("gravelin_flow_continuity_errors_total", "counter", "MPEG-TS continuity counter errors.",
          [&](const FlowSnapshot &f) { return f.figures.has_continuity ? count(f.figures.continuity_errors) : std::nullopt; });
    flows("gravelin_flow_jitter_seconds", "gauge",
          "Interarrival jitter (RTP, RFC 3550) or delay variation (gravelin-send).", [&](const FlowSnapshot &f) {
              // Kept in milliseconds inside but exported in seconds, as the name says: 2.5 ms
              // becomes 0.0025.
              return f.figures.has_jitter ? std::optional<QString>(QString::number(f.figures.jitter_ms / 1000.0, 'g', 9))
                                          : std::nullopt;
          });
    if (now_ms) {
        // An age rather than a time stamp: a rule such as "> 5" reads it
        // without arithmetic, and the watch's clock is steady, not wall time.
        flows("gravelin_flow_last_heard_seconds", "gauge", "Seconds since the last datagram of the flow arrived.",
              [&](const FlowSnapshot &f) {
                  // 12345 - 11000 gives "1.345". A last-heard time later than now_ms counts as 0,
                  // and the template argument is needed because 0 and the difference may differ in
                  // type.
                  return std::optional<QString>(QString::number(double(std::max<std::int64_t>(0, *now_ms - f.last_heard_ms)) / 1000.0, 'f', 3));
              });
    }

    family("gravelin_group_received_datagrams_total", "counter",
           "Datagrams received at the requested group from every sender; present from the start, 0 until one arrives.");
    // Runs over the requested groups and not over the flows, which is why a silent group still has
    // its series.
    for (const Membership &membership : groups) {
        out += QStringLiteral("gravelin_group_received_datagrams_total{%1,group=\"%2\"} %3\n")
                   .arg(place, escape_label_value(membership.group))
                   .arg(book.datagrams_to(membership.group));
    }
    // A 0 would be a false alert where the system cannot show a source the
    // watch holds: such a series has no sample until it can be judged.
    family("gravelin_group_membership_listed", "gauge",
           "1 when the system lists the requested group as joined on the adapter (and, for a group joined from "
           "sources, every one of them as included), 0 when it does not; no sample while the system does not list "
           "the group's sources.");
    for (const Membership &membership : groups) {
        // Three outcomes: 1, 0, or no line while the answer is undecided.
        const std::optional<bool> held = membership.as_asked();
        if (held) {
            out += QStringLiteral("gravelin_group_membership_listed{%1,group=\"%2\"} %3\n")
                       .arg(place, escape_label_value(membership.group))
                       .arg(*held ? 1 : 0);
        }
    }
    // A gauge of its own rather than a source label on the one above: the
    // group's series keeps one sample whatever the sources, so a rule on it
    // holds with or without --source, and this one tells which source went.
    family("gravelin_group_source_listed", "gauge",
           "1 when the system lists the requested source as included under the requested group on the adapter, "
           "0 when it does not; present only for groups joined from sources, and no sample while the system does "
           "not list the group's sources.");
    for (const Membership &membership : groups) {
        // One series per pair, so two groups joined from three sources give six. A group joined
        // without sources adds none.
        for (const QString &source : membership.joined_from) {
            const std::optional<bool> listed = membership.source_listed(source);
            if (!listed)
                continue;
            out += QStringLiteral("gravelin_group_source_listed{%1,group=\"%2\",source=\"%3\"} %4\n")
                       .arg(place, escape_label_value(membership.group), escape_label_value(source))
                       .arg(*listed ? 1 : 0);
        }
    }
    // Header and sample both depend on the count being known; a known 0 is exported.
    if (book.socket_dropped()) {
        family("gravelin_socket_dropped_datagrams_total", "counter",
               "Datagrams this host dropped for the receiving socket (its receive buffer was full): lost on the "
               "host, not on the network.");
        out += QStringLiteral("gravelin_socket_dropped_datagrams_total{%1} %2\n").arg(place).arg(*book.socket_dropped());
    }
    return out.toUtf8();
}

// Facts about the process rather than the traffic. The names do not overlap with those of
// metrics_text(), so both texts can be joined into one answer without repeating a family.
QByteArray service_metrics_text(const ServiceFacts &facts)
{
    QString out;
    // For families with a single sample without labels. The name is filled in at three places from
    // one argument, so header and sample cannot drift apart.
    const auto sample = [&](const char *name, const char *type, const char *help, const QString &value) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n%1 %4\n")
                   .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type), value);
    };
    // Written out by hand because it carries labels, which the helper above does not handle. The
    // information is in the labels, and the value is only there to make it a sample.
    out += QStringLiteral("# HELP gravelin_build_info The watch's version and the Qt it runs on; always 1.\n"
                          "# TYPE gravelin_build_info gauge\n"
                          "gravelin_build_info{version=\"%1\",qt_version=\"%2\"} 1\n")
               .arg(escape_label_value(facts.version), escape_label_value(facts.qt_version));
    sample("gravelin_metrics_port", "gauge", "The TCP port this endpoint listens on.", QString::number(facts.metrics_port));
    // When the process figures could not be had, all process families are absent, instead of
    // reporting zeros that would look like a restart or an idle process.
    if (facts.process) {
        const platform::ProcessFigures &p = *facts.process;
        sample("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               QString::number(p.start_time_seconds, 'f', 2));
        sample("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               QString::number(p.cpu_seconds, 'f', 2));
        sample("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", QString::number(p.resident_bytes));
        sample("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", QString::number(p.virtual_bytes));
        sample("process_open_fds", "gauge", "Number of open file descriptors.", QString::number(p.open_fds));
        // The limit is optional in its own right: without one the other process figures are still
        // given.
        if (p.max_fds)
            sample("process_max_fds", "gauge", "Maximum number of open file descriptors.", QString::number(*p.max_fds));
    }
    return out.toUtf8();
}

} // namespace watch
