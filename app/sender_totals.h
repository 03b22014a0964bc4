#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <vector>

// Bytes received per sender address, in the order the senders were first heard
// (the last tie-break of the traffic table). Counting is one hash lookup.
class SenderTotals {
public:
    struct Entry {
        QString address;
        std::uint64_t total = 0;
    };

    void add(const QString &address, std::uint64_t bytes)
    {
        const auto found = index_.constFind(address);
        if (found != index_.constEnd()) {
            entries_[*found].total += bytes;
            return;
        }
        index_.insert(address, entries_.size());
        entries_.push_back({address, bytes});
    }

    const std::vector<Entry> &entries() const { return entries_; }
    bool contains(const QString &address) const { return index_.contains(address); }
    std::uint64_t value(const QString &address) const
    {
        const auto found = index_.constFind(address);
        return found == index_.constEnd() ? 0 : entries_[*found].total;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear()
    {
        entries_.clear();
        index_.clear();
    }

private:
    std::vector<Entry> entries_;
    QHash<QString, std::size_t> index_;
};

struct SenderRow {
    QString address;
    std::uint64_t total = 0;
    std::uint64_t rate = 0;
};

// Advances one tick: each sender's rate is its total minus its total at the
// previous tick; the rows come busiest first, then by total, then first heard.
QList<SenderRow> advance_rates(const SenderTotals &data_senders, QHash<QString, std::uint64_t> &sender_last_total,
                               QHash<QString, std::uint64_t> &sender_rate);
