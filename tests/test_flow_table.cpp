// The receiving side's flow table alone: totals, snapshots of what changed,
// the latest payload, truncated datagrams and the bound on flows.

#include "base/logging.h"
#include "engine/flow_table.h"
#include "platform/ipv4_text.h"

#include <QMutex>
#include <QScopeGuard>
#include <QtTest/QtTest>
#include <map>
#include <set>
#include <random>

using engine::FlowTable;

namespace {

std::uint32_t ip(const char *text) { return *platform::parse_ipv4_text(text); }

// A payload whose bytes say which datagram it is.
std::vector<std::uint8_t> bytes_of(std::size_t size, int seed)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = std::uint8_t(i * 31 + std::size_t(seed) * 7);
    return data;
}

void add(FlowTable &table, const char *sender, const char *destination, const std::vector<std::uint8_t> &data,
         std::int64_t at_ns = 0)
{
    table.add(ip(sender), ip(destination), data.data(), data.size(), data.size(), at_ns);
}

std::vector<FlowSnapshot> changes(FlowTable &table)
{
    std::vector<FlowSnapshot> out;
    table.take_changes(out);
    return out;
}

QStringList senders_of(const std::vector<FlowSnapshot> &flows)
{
    QStringList out;
    for (const FlowSnapshot &f : flows)
        out << f.sender_address + QStringLiteral(">") + f.destination;
    return out;
}

// Collects the log lines written while it lives.
struct LogCapture {
    QMutex lock;
    QStringList lines;
    LogCapture()
    {
        set_log_sink([this](const QString &line) {
            QMutexLocker locker(&lock);
            lines << line;
        });
    }
    ~LogCapture() { set_log_sink({}); }
};

} // namespace

class TestFlowTable : public QObject {
    Q_OBJECT

private slots:
    // Snapshots carry running totals; the last one seen for each flow must be
    // the exact sum of what was added, however the datagrams fall between snapshots.
    void totals_exact_across_many_snapshots()
    {
        FlowTable table;
        const char *senders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.7.9"};
        std::mt19937 random(7);
        std::map<QString, std::uint64_t> sent_bytes, sent_datagrams, seen_bytes, seen_datagrams;
        int snapshots = 0;
        for (int round = 0; round < 500; ++round) {
            const int datagrams = int(random() % 20);
            for (int d = 0; d < datagrams; ++d) {
                const char *sender = senders[random() % 4];
                const std::size_t size = random() % 9000;  // some longer than what is kept
                const auto data = bytes_of(std::min<std::size_t>(size, FlowTable::PAYLOAD_BYTES), d);
                table.add(ip(sender), ip("239.1.2.3"), data.data(), data.size(), size, round);
                sent_bytes[QString::fromLatin1(sender)] += size;
                ++sent_datagrams[QString::fromLatin1(sender)];
            }
            for (const FlowSnapshot &f : changes(table)) {
                seen_bytes[f.sender_address] = f.bytes;
                seen_datagrams[f.sender_address] = f.datagrams;
            }
            ++snapshots;
        }
        QCOMPARE(snapshots, 500);
        QCOMPARE(seen_bytes, sent_bytes);
        QCOMPARE(seen_datagrams, sent_datagrams);
        QCOMPARE(table.flow_count(), std::size_t(4));
    }

    void only_changed_flows_in_first_heard_order()
    {
        FlowTable table;
        const auto data = bytes_of(10, 1);
        add(table, "10.0.0.3", "239.1.2.3", data);
        add(table, "10.0.0.1", "239.1.2.3", data);
        add(table, "10.0.0.2", "239.1.2.3", data);
        QVERIFY(table.has_changes());
        QCOMPARE(senders_of(changes(table)),
                 QStringList({"10.0.0.3>239.1.2.3", "10.0.0.1>239.1.2.3", "10.0.0.2>239.1.2.3"}));
        QVERIFY(!table.has_changes());
        QVERIFY(changes(table).empty());

        // Changed in the reverse of first-heard order, reported in first-heard order.
        add(table, "10.0.0.2", "239.1.2.3", data);
        add(table, "10.0.0.3", "239.1.2.3", data);
        add(table, "10.0.0.2", "239.1.2.3", data);
        const auto second = changes(table);
        QCOMPARE(senders_of(second), QStringList({"10.0.0.3>239.1.2.3", "10.0.0.2>239.1.2.3"}));
        QCOMPARE(second.at(0).id, std::uint64_t(0));
        QCOMPARE(second.at(1).id, std::uint64_t(2));
        QCOMPARE(second.at(1).bytes, std::uint64_t(30));
        QCOMPARE(second.at(1).datagrams, std::uint64_t(3));
    }

    // A flow is one stream: a sender address and port and a destination. One
    // sender to two groups is two flows, and two ports of one host (two
    // encoders on one machine) are two flows too.
    void a_flow_is_sender_port_and_destination()
    {
        FlowTable table;
        const auto data = bytes_of(100, 1);
        table.add(ip("10.0.0.1"), 5000, ip("239.1.2.3"), data.data(), 100, 100, 5'000'000);
        table.add(ip("10.0.0.1"), 5000, ip("239.4.5.6"), data.data(), 7, 7, 9'000'000);
        table.add(ip("10.0.0.1"), 5000, ip("10.77.0.1"), data.data(), 1, 1, 12'345'678);
        table.add(ip("10.0.0.1"), 5002, ip("239.1.2.3"), data.data(), 20, 20, 13'000'000);
        table.add(ip("10.0.0.1"), 5000, ip("239.1.2.3"), data.data(), 50, 50, 13'999'999);
        const auto flows = changes(table);
        QCOMPARE(senders_of(flows), QStringList({"10.0.0.1>239.1.2.3", "10.0.0.1>239.4.5.6", "10.0.0.1>10.77.0.1",
                                                 "10.0.0.1>239.1.2.3"}));
        QCOMPARE(flows.at(0).sender_port, std::uint16_t(5000));
        QCOMPARE(flows.at(0).bytes, std::uint64_t(150));
        QCOMPARE(flows.at(0).last_heard_ms, std::int64_t(13));
        QCOMPARE(flows.at(1).bytes, std::uint64_t(7));
        QCOMPARE(flows.at(2).last_heard_ms, std::int64_t(12));
        QCOMPARE(flows.at(3).sender_port, std::uint16_t(5002));
        QCOMPARE(flows.at(3).bytes, std::uint64_t(20));
        std::set<std::uint64_t> serials;
        for (const FlowSnapshot &f : flows) {
            QVERIFY(!f.overflow);
            QCOMPARE(f.figures.kind, engine::PayloadKind::Unknown);
            QVERIFY(f.serial != 0);
            serials.insert(f.serial);
        }
        QCOMPARE(serials.size(), flows.size());
    }

    // Two RTP streams from one address, other ports and sources: each counts
    // its own numbers. Keyed by address alone they mixed, and a loss of 100
    // numbers in one read as a few dozen.
    void two_streams_of_one_host_are_analysed_apart()
    {
        const auto rtp = [](std::uint16_t sequence, std::uint32_t ssrc) {
            std::vector<std::uint8_t> d(12 + 100, 0);
            d[0] = 0x80;
            d[1] = 96;
            d[2] = std::uint8_t(sequence >> 8);
            d[3] = std::uint8_t(sequence);
            const std::uint32_t timestamp = std::uint32_t(sequence) * 3000;
            for (int i = 0; i < 4; ++i) {
                d[4 + std::size_t(i)] = std::uint8_t(timestamp >> (24 - 8 * i));
                d[8 + std::size_t(i)] = std::uint8_t(ssrc >> (24 - 8 * i));
            }
            return d;
        };
        FlowTable table;
        std::int64_t at = 0;
        for (std::uint16_t n = 0; n < 1000; ++n) {
            at += 1'000'000;
            const auto a = rtp(std::uint16_t(1000 + n), 0x1111);
            table.add(ip("10.0.0.1"), 5000, ip("239.1.2.3"), a.data(), a.size(), a.size(), at);
            if (n >= 400 && n < 500)
                continue;  // the second stream loses 100 numbers
            const auto b = rtp(std::uint16_t(20000 + n), 0x2222);
            table.add(ip("10.0.0.1"), 5002, ip("239.1.2.3"), b.data(), b.size(), b.size(), at + 500'000);
        }
        const auto flows = changes(table);
        QCOMPARE(flows.size(), std::size_t(2));
        QCOMPARE(flows.at(0).figures.kind, engine::PayloadKind::Rtp);
        QCOMPARE(flows.at(0).figures.lost, std::uint64_t(0));
        QCOMPARE(flows.at(0).figures.restarts, 0u);
        QCOMPARE(flows.at(1).figures.kind, engine::PayloadKind::Rtp);
        QCOMPARE(flows.at(1).figures.lost, std::uint64_t(100));
        QCOMPARE(flows.at(1).figures.expected, std::uint64_t(1000));
    }

    void each_flow_is_analysed_on_its_own()
    {
        // gravelin-send's numbered datagrams: one flow loses number 4, the
        // other, to another group, loses nothing; the overflow row is never
        // taken for a stream.
        const auto numbered = [](std::uint64_t sequence) {
            std::vector<std::uint8_t> datagram(64, 0);
            const std::uint8_t magic[4] = {'G', 'R', 'V', 'S'};
            std::copy(magic, magic + 4, datagram.begin());
            for (int i = 0; i < 8; ++i)
                datagram[4 + i] = std::uint8_t(sequence >> (56 - 8 * i));
            return datagram;
        };
        FlowTable table(2);
        for (std::uint64_t n = 0; n < 10; ++n) {
            if (n != 4)
                add(table, "10.0.0.1", "239.1.2.3", numbered(n), std::int64_t(n) * 1'000'000);
            add(table, "10.0.0.1", "239.4.5.6", numbered(n), std::int64_t(n) * 1'000'000);
        }
        auto flows = changes(table);
        QCOMPARE(flows.size(), std::size_t(2));
        QCOMPARE(flows.at(0).figures.kind, engine::PayloadKind::Gravelin);
        QCOMPARE(flows.at(0).figures.lost, std::uint64_t(1));
        QCOMPARE(flows.at(1).figures.kind, engine::PayloadKind::Gravelin);
        QCOMPARE(flows.at(1).figures.lost, std::uint64_t(0));
        // A third sender at the bound takes the row of the one heard least
        // recently and is analysed there from its first datagram; the overflow
        // row that sums the old one follows no sequence.
        for (std::uint64_t n = 0; n < 10; ++n) {
            if (n != 7)
                add(table, "10.0.0.9", "239.1.2.3", numbered(n), std::int64_t(20 + n) * 1'000'000);
        }
        flows = changes(table);
        QCOMPARE(flows.size(), std::size_t(2));
        QCOMPARE(flows.at(0).sender_address, QStringLiteral("10.0.0.9"));
        QCOMPARE(flows.at(0).id, std::uint64_t(0));
        QCOMPARE(flows.at(0).datagrams, std::uint64_t(9));
        QCOMPARE(flows.at(0).figures.kind, engine::PayloadKind::Gravelin);
        QCOMPARE(flows.at(0).figures.lost, std::uint64_t(1));
        QVERIFY(flows.at(1).overflow);
        QCOMPARE(flows.at(1).datagrams, std::uint64_t(9));
        QCOMPARE(flows.at(1).figures.kind, engine::PayloadKind::Unknown);
    }

    void last_payload_is_the_latest_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("same size") << QList<int>{100, 100, 100};
        QTest::newRow("shorter after longer") << QList<int>{5000, 12, 3};
        QTest::newRow("longer after shorter") << QList<int>{3, 700, 6000};
        QTest::newRow("empty last") << QList<int>{40, 0};
        QTest::newRow("only an empty one") << QList<int>{0};
    }

    void last_payload_is_the_latest()
    {
        QFETCH(QList<int>, sizes);
        FlowTable table;
        std::vector<std::uint8_t> latest;
        for (int n = 0; n < sizes.size(); ++n) {
            latest = bytes_of(std::size_t(sizes[n]), n + 1);
            add(table, "10.0.0.1", "239.1.2.3", latest);
        }
        const auto last = table.last_datagram(0);
        QVERIFY(last);
        QCOMPARE(last->payload, QByteArray(reinterpret_cast<const char *>(latest.data()), qsizetype(latest.size())));
        QCOMPARE(last->length, std::uint64_t(latest.size()));
        QVERIFY(!table.last_datagram(1));
    }

    // A datagram known to be followed by a later one of its flow counts in
    // full but leaves the kept payload to the later one.
    void a_datagram_not_latest_counts_but_is_not_kept()
    {
        FlowTable table;
        const auto kept = bytes_of(30, 1);
        const auto skipped = bytes_of(8000, 2);
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), kept.data(), kept.size(), kept.size(), 0);
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), skipped.data(), 6000, 8000, 0, false);
        const auto flows = changes(table);
        QCOMPARE(flows.at(0).bytes, std::uint64_t(8030));
        QCOMPARE(flows.at(0).datagrams, std::uint64_t(2));
        const auto last = table.last_datagram(0);
        QCOMPARE(last->length, std::uint64_t(30));
        QCOMPARE(last->payload, QByteArray(reinterpret_cast<const char *>(kept.data()), 30));
    }

    void truncated_datagrams_count_their_true_length_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("kept");
        QTest::newRow("8000 received as 6000") << 6000 << 8000 << 6000;
        QTest::newRow("largest UDP payload, 6000 received") << 6000 << 65507 << 6000;
        QTest::newRow("more handed in than is kept") << 7000 << 7000 << 6000;
        QTest::newRow("exactly the kept size") << 6000 << 6000 << 6000;
    }

    // The byte total counts the datagram's real length; the hex viewer gets
    // its first 6000 bytes and the real length to say it shows only part.
    void truncated_datagrams_count_their_true_length()
    {
        QFETCH(int, stored);
        QFETCH(int, length);
        QFETCH(int, kept);
        FlowTable table;
        const auto data = bytes_of(std::size_t(stored), 3);
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), data.data(), data.size(), std::uint64_t(length), 0);
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), data.data(), data.size(), std::uint64_t(length), 0);
        const auto flows = changes(table);
        QCOMPARE(flows.size(), std::size_t(1));
        QCOMPARE(flows.at(0).bytes, 2 * std::uint64_t(length));
        const auto last = table.last_datagram(0);
        QVERIFY(last);
        QCOMPARE(last->length, std::uint64_t(length));
        QCOMPARE(last->payload, QByteArray(reinterpret_cast<const char *>(data.data()), kept));
    }

    // Once a flow is known its payload buffer is reused: datagrams no longer
    // than the largest it has had cost no allocation.
    void known_flow_reuses_its_payload_buffer()
    {
        FlowTable table;
        add(table, "10.0.0.1", "239.1.2.3", bytes_of(1000, 1));
        const std::uint8_t *buffer = table.flow(0).payload.data();
        for (int n = 0; n < 1000; ++n)
            add(table, "10.0.0.1", "239.1.2.3", bytes_of(std::size_t(n % 1001), n));
        QCOMPARE(table.flow(0).payload.data(), buffer);
        QCOMPARE(table.flow(0).datagrams, std::uint64_t(1001));
    }

    // More senders than the bound: a new sender takes the row of the one
    // heard from least recently, whose counts go into one overflow row; known
    // senders keep counting in their own rows, totals stay exact, the log
    // says it once, and the table stops growing. Before, the first MAX_FLOWS
    // senders kept their rows for good and every later one, however real,
    // was only ever summed into the overflow row.
    void bound_on_flows_with_its_overflow_row()
    {
        LogCapture log;
        FlowTable table;
        QCOMPARE(table.max_flows(), std::size_t(10000));
        const auto data = bytes_of(100, 1);
        const std::uint32_t group = ip("239.1.2.3");
        const std::uint32_t first_sender = ip("10.0.0.1");
        const std::uint32_t senders = 10000 + 2500;
        std::uint64_t total = 0, retired_bytes = 0;
        for (std::uint32_t s = 0; s < senders; ++s) {
            table.add(first_sender + s, group, data.data(), 10 + s % 50, 10 + s % 50, s);
            total += 10 + s % 50;
            if (s < 2500)
                retired_bytes += 10 + s % 50;
        }
        // A sender with a row of its own (heard lately) still counts there.
        const std::uint32_t last_sender = first_sender + senders - 1;
        table.add(last_sender, group, data.data(), 100, 100, senders);
        total += 100;

        QCOMPARE(table.flow_count(), std::size_t(10001));
        QVERIFY(table.overflowed());
        QCOMPARE(table.retired_flows(), std::uint64_t(2500));
        const auto flows = changes(table);
        QCOMPARE(flows.size(), std::size_t(10001));
        std::uint64_t seen_total = 0, seen_datagrams = 0, overflow_rows = 0;
        std::set<QString> with_rows;
        for (const FlowSnapshot &f : flows) {
            seen_total += f.bytes;
            seen_datagrams += f.datagrams;
            overflow_rows += f.overflow;
            if (!f.overflow)
                with_rows.insert(f.sender_address);
        }
        QCOMPARE(seen_total, total);
        QCOMPARE(seen_datagrams, std::uint64_t(senders) + 1);
        QCOMPARE(overflow_rows, std::uint64_t(1));
        // The rows are the 10,000 senders heard last.
        QVERIFY(!with_rows.count(QStringLiteral("10.0.0.1")));
        QVERIFY(with_rows.count(QString::fromStdString(platform::format_ipv4(first_sender + 2500))));
        QVERIFY(with_rows.count(QString::fromStdString(platform::format_ipv4(last_sender))));
        const FlowSnapshot &overflow = flows.back();
        QVERIFY(overflow.overflow);
        QCOMPARE(overflow.id, std::uint64_t(10000));
        QCOMPARE(overflow.sender_address, QStringLiteral("other senders (over 10,000)"));
        QCOMPARE(overflow.destination, QStringLiteral("239.1.2.3"));
        QCOMPARE(overflow.datagrams, std::uint64_t(2500));
        QCOMPARE(overflow.bytes, retired_bytes);
        const auto last_row = std::find_if(flows.begin(), flows.end(), [&](const FlowSnapshot &f) {
            return f.sender_address == QString::fromStdString(platform::format_ipv4(last_sender));
        });
        QCOMPARE(last_row->bytes, std::uint64_t(10 + (senders - 1) % 50 + 100));

        // A hundred thousand more forged senders, to another group: still
        // 10,001 rows, the last 10,000 of them with rows, every count exact.
        for (std::uint32_t s = 0; s < 100000; ++s)
            table.add(ip("172.16.0.0") + s, ip("239.9.9.9"), data.data(), 1, 1, senders + 1 + s);
        QCOMPARE(table.flow_count(), std::size_t(10001));
        const auto later = changes(table);
        QCOMPARE(later.size(), std::size_t(10001));
        QCOMPARE(later.back().datagrams, std::uint64_t(senders + 1 + 100000 - 10000));
        QCOMPARE(later.back().bytes, total + 100000 - 10000);
        QCOMPARE(later.back().destination, QStringLiteral("several destinations"));
        QVERIFY(later.front().sender_address.startsWith(QStringLiteral("172.17.")));  // 172.16.0.0 + 90,000 and up

        // A real sender after the flood gets a row and its analysis.
        std::vector<std::uint8_t> numbered(64, 0);
        const std::uint8_t magic[4] = {'G', 'R', 'V', 'S'};
        std::copy(magic, magic + 4, numbered.begin());
        for (std::uint8_t n = 0; n < 5; ++n) {
            numbered[11] = n;
            table.add(ip("10.1.1.1"), 4000, group, numbered.data(), numbered.size(), numbered.size(),
                      1'000'000'000 + n);
        }
        const auto real = changes(table);
        const auto row = std::find_if(real.begin(), real.end(),
                                      [](const FlowSnapshot &f) { return f.sender_address == "10.1.1.1"; });
        QVERIFY(row != real.end());
        QCOMPARE(row->datagrams, std::uint64_t(5));
        QCOMPARE(row->figures.kind, engine::PayloadKind::Gravelin);
        QCOMPARE(row->figures.expected, std::uint64_t(5));

        QMutexLocker locker(&log.lock);
        QCOMPARE(log.lines.size(), 1);
        QVERIFY2(log.lines.at(0).startsWith(QStringLiteral("WARNING:JoinsMonitor:More than 10,000 senders")),
                 qPrintable(log.lines.at(0)));
    }

    // The order of giving way is by the latest datagram, not the first: a
    // sender heard again moves to the back of the line.
    void least_recently_heard_gives_way()
    {
        FlowTable table(3);
        const auto data = bytes_of(10, 1);
        add(table, "10.0.0.1", "239.1.2.3", data, 1);
        add(table, "10.0.0.2", "239.1.2.3", data, 2);
        add(table, "10.0.0.3", "239.1.2.3", data, 3);
        add(table, "10.0.0.1", "239.1.2.3", data, 4);
        const auto before = changes(table);
        add(table, "10.0.0.4", "239.1.2.3", data, 5);  // 10.0.0.2 gives way
        add(table, "10.0.0.3", "239.1.2.3", data, 6);
        add(table, "10.0.0.5", "239.1.2.3", data, 7);  // then 10.0.0.1
        const auto flows = changes(table);
        QCOMPARE(senders_of(flows), QStringList({"10.0.0.5>239.1.2.3", "10.0.0.4>239.1.2.3", "10.0.0.3>239.1.2.3",
                                                 "other senders (over 3)>239.1.2.3"}));
        QCOMPARE(flows.at(1).id, before.at(1).id);  // the row of 10.0.0.2
        QVERIFY(flows.at(1).serial != before.at(1).serial);
        QCOMPARE(flows.at(1).datagrams, std::uint64_t(1));
        QCOMPARE(flows.at(3).datagrams, std::uint64_t(3));  // 10.0.0.2 once, 10.0.0.1 twice
        QCOMPARE(flows.at(3).bytes, std::uint64_t(30));
        QCOMPARE(table.last_datagram(flows.at(1).id)->payload.size(), 10);
        QCOMPARE(table.retired_flows(), std::uint64_t(2));
    }

    // A flow that went quiet gives back what it holds beyond its figures: its
    // payload buffer's spare room; its latest datagram stays for View.
    void quiet_flows_give_memory_back()
    {
        FlowTable table;
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), bytes_of(3000, 1).data(), 3000, 3000, 0);
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), bytes_of(10, 2).data(), 10, 10, 1'000'000);
        table.add(ip("10.0.0.2"), ip("239.1.2.3"), bytes_of(3000, 1).data(), 3000, 3000, 0);
        table.add(ip("10.0.0.2"), ip("239.1.2.3"), bytes_of(10, 2).data(), 10, 10, 9'000'000'000);
        QVERIFY(table.flow(0).payload.capacity() >= 3000);
        table.release_quiet(1'000'000 + FlowTable::RELEASE_AFTER_NS - 1);
        QVERIFY(table.flow(0).payload.capacity() >= 3000);  // not quiet long enough
        table.release_quiet(1'000'000 + FlowTable::RELEASE_AFTER_NS);
        QCOMPARE(table.flow(0).payload.capacity(), std::size_t(10));
        QVERIFY(table.flow(1).payload.capacity() >= 3000);  // heard later
        QCOMPARE(table.last_datagram(0)->payload,
                 QByteArray(reinterpret_cast<const char *>(bytes_of(10, 2).data()), 10));
        // In a large table a quiet flow keeps only the start of its latest
        // datagram, with its true length; a small table keeps it whole.
        FlowTable large;
        const auto big = bytes_of(6000, 4);
        for (std::uint32_t s = 0; s <= FlowTable::TRIM_QUIET_ABOVE_FLOWS; ++s)
            large.add(ip("10.1.0.0") + s, ip("239.1.2.3"), big.data(), big.size(), big.size(), 0);
        large.add(ip("10.1.0.0"), ip("239.1.2.3"), big.data(), big.size(), big.size(), 5'000'000'000);
        large.release_quiet(FlowTable::RELEASE_AFTER_NS);
        QCOMPARE(large.flow(1).payload.capacity(), FlowTable::QUIET_PAYLOAD_BYTES);
        QCOMPARE(large.last_datagram(1)->payload, QByteArray(reinterpret_cast<const char *>(big.data()), 256));
        QCOMPARE(large.last_datagram(1)->length, std::uint64_t(6000));
        QCOMPARE(large.last_datagram(0)->payload.size(), 6000);  // heard 5 s later: not quiet yet

        // Heard again, it grows again and counts on.
        table.add(ip("10.0.0.1"), ip("239.1.2.3"), bytes_of(500, 3).data(), 500, 500, 20'000'000'000);
        QCOMPARE(table.flow(0).datagrams, std::uint64_t(3));
        QCOMPARE(table.last_datagram(0)->payload.size(), 500);
    }

    void overflow_text_data()
    {
        QTest::addColumn<int>("bound");
        QTest::addColumn<QString>("text");
        QTest::newRow("the constant") << 10000 << "other senders (over 10,000)";
        QTest::newRow("small") << 3 << "other senders (over 3)";
        QTest::newRow("millions") << 1234567 << "other senders (over 1,234,567)";
    }

    void overflow_text()
    {
        QFETCH(int, bound);
        QFETCH(QString, text);
        QCOMPARE(FlowTable::overflow_text(std::size_t(bound)), text);
    }

    // Cleared (a stop or a new start), the table starts over: ids from 0, no
    // old payload, the bound and its log line fresh.
    void clear_starts_over()
    {
        LogCapture log;
        FlowTable table(2);
        const auto data = bytes_of(10, 1);
        add(table, "10.0.0.1", "239.1.2.3", data);
        add(table, "10.0.0.2", "239.1.2.3", data);
        add(table, "10.0.0.3", "239.1.2.3", data);
        QVERIFY(table.overflowed());
        table.clear();
        QVERIFY(!table.has_changes());
        QCOMPARE(table.flow_count(), std::size_t(0));
        QVERIFY(!table.last_datagram(0));
        QVERIFY(!table.overflowed());

        add(table, "10.0.0.9", "239.1.2.3", bytes_of(4, 2));
        const auto flows = changes(table);
        QCOMPARE(senders_of(flows), QStringList({"10.0.0.9>239.1.2.3"}));
        QCOMPARE(flows.at(0).id, std::uint64_t(0));
        QCOMPARE(flows.at(0).bytes, std::uint64_t(4));
        add(table, "10.0.0.1", "239.1.2.3", data);
        add(table, "10.0.0.2", "239.1.2.3", data);
        QVERIFY(table.overflowed());
        QMutexLocker locker(&log.lock);
        QCOMPARE(log.lines.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestFlowTable)
#include "test_flow_table.moc"
