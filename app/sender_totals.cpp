/*
 * Computes each sender's bytes since the previous tick and sorts the rows, updating both of the
 * caller's hashes on the way.
 */
#include "app/sender_totals.h"

#include <algorithm>

QList<SenderRow> advance_rates(const SenderTotals &data_senders, QHash<QString, std::uint64_t> &sender_last_total,
                               QHash<QString, std::uint64_t> &sender_rate)
{
    QList<SenderRow> rows;
    rows.reserve(qsizetype(data_senders.size()));
    for (const SenderTotals::Entry &entry : data_senders.entries()) {
        // A new sender counts from 0, so its first rate is its whole total; totals must not shrink
        // between ticks, as the unsigned difference would wrap.
        const std::uint64_t rate = entry.total - sender_last_total.value(entry.address, 0);
        sender_rate.insert(entry.address, rate);
        sender_last_total.insert(entry.address, entry.total);
        rows.push_back({entry.address, entry.total, rate});
    }
    // Stable, so full ties keep the order of entries().
    std::stable_sort(rows.begin(), rows.end(), [](const SenderRow &a, const SenderRow &b) {
        if (a.rate != b.rate)
            return a.rate > b.rate;
        return a.total > b.total;
    });
    return rows;
}
