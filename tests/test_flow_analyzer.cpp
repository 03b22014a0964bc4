// The per-flow integrity analysis on crafted datagrams: recognising the
// payload, sequence counts (loss, reordering, copies, wrap-around, new
// sources), jitter, MPEG-TS continuity, and the text the window shows.

#include "engine/flow_analysis_text.h"
#include "engine/flow_analyzer.h"

#include <QtTest/QtTest>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

using engine::FlowAnalyzer;
using engine::FlowFigures;
using engine::PayloadKind;
using Bytes = std::vector<std::uint8_t>;

// The data tables hold these two types in columns, and QTest stores column values by their meta
// type. The macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(engine::PayloadKind)
Q_DECLARE_METATYPE(engine::FlowFigures)

namespace {

// Times are in nanoseconds throughout, so 40 * MS is 40 milliseconds.
constexpr qint64 MS = 1'000'000;
constexpr std::uint16_t VIDEO_PID = 0x100;

// Writes the lowest bytes of value in network order, most significant first: 0x1234 in two bytes
// becomes 12 34. Higher bits are dropped without notice, and out must have room for the given
// number of bytes.
void put_be(std::uint8_t *out, std::uint64_t value, int bytes)
{
    // Fills from the last byte backwards, since the lowest byte of value comes off first. The
    // index is signed so that the loop can end below zero.
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = std::uint8_t(value & 0xFF);
        value >>= 8;
    }
}

// gravelin-send's layout: "GRVS", 64-bit sequence, 64-bit send time, filler;
// with a run id, "GRVR" and the id after the send time.
Bytes gravelin_bytes(std::uint64_t sequence, std::int64_t send_ns, std::size_t size = 64,
                        std::uint64_t run_id = 0)
{
    // Nothing checks size: it must be at least 20, or 28 with a run id, because the fields below
    // are written at fixed offsets.
    Bytes d(size);
    for (std::size_t k = 0; k < size; ++k)
        d[k] = std::uint8_t(k);
    // A run id of 0 means none, so the marker and the field at offset 20 depend on the same test.
    // Without an id the filler stays in those eight bytes.
    put_be(d.data(), run_id ? 0x47525652 : 0x47525653, 4);
    put_be(d.data() + 4, sequence, 8);
    // The cast keeps the bits of a negative send time, which one jitter row and the forged stamps
    // rely on.
    put_be(d.data() + 12, std::uint64_t(send_ns), 8);
    if (run_id)
        put_be(d.data() + 20, run_id, 8);
    return d;
}

// Builds a plain RTP datagram: the fixed 12-byte header, then the payload copied behind it. There
// are no contributing sources and no header extension, so the payload starts at byte 12.
Bytes rtp_datagram(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc, std::uint8_t payload_type,
                   const Bytes &payload)
{
    Bytes d(12 + payload.size());
    // Version 2 in the top two bits, with padding, extension and source count all zero.
    d[0] = 0x80;
    // The type fills the whole byte, so the marker bit stays clear for types below 128.
    d[1] = payload_type;
    put_be(d.data() + 2, sequence, 2);
    put_be(d.data() + 4, timestamp, 4);
    put_be(d.data() + 8, ssrc, 4);
    std::copy(payload.begin(), payload.end(), d.begin() + 12);
    return d;
}

// A media payload that is not a transport stream.
Bytes media_payload(std::uint16_t sequence)
{
    // Each byte holds the low byte of the number, so neighbouring datagrams differ. Number 71
    // would fill the payload with 0x47, the sync byte of a transport stream, hence the zero put
    // into the first byte.
    Bytes p(200, std::uint8_t(sequence));
    p[0] = 0x00;
    return p;
}

// Describes one transport stream packet before it is encoded. Scripts and loops fill it in and
// ts_bytes turns it into 188 bytes; the defaults give a packet with payload and no adaptation
// field.
struct TsPacket {
    std::uint16_t pid = VIDEO_PID;
    std::uint8_t cc = 0;
    bool adaptation = false;
    bool payload = true;
    // Has an effect only together with adaptation, because the flag is a bit inside the adaptation
    // field.
    bool discontinuity = false;
    bool transport_error = false;
    std::uint32_t content = 0;  // what the payload holds; equal contents make a copy
};

// Encodes the header, the optional adaptation field and a payload derived from content. The result
// has 188 bytes whatever the flags.
Bytes ts_bytes(const TsPacket &p)
{
    Bytes b(188, 0xFF);
    b[0] = 0x47;
    // The PID has 13 bits: the upper five share this byte with the error flag and the lower eight
    // follow. PID 0x100 gives 01 00, and 0x1FFF gives 1F FF.
    b[1] = std::uint8_t((p.transport_error ? 0x80 : 0) | ((p.pid >> 8) & 0x1F));
    b[2] = std::uint8_t(p.pid & 0xFF);
    // Bits 4 and 5 tell what follows the header: 1 payload, 2 adaptation field, 3 both. With both
    // and counter 1 the byte is 0x31. The mask lets callers count past 15 and still get a four-bit
    // counter.
    b[3] = std::uint8_t(((p.adaptation ? 2 : 0) | (p.payload ? 1 : 0)) << 4 | (p.cc & 0x0F));
    std::size_t at = 4;
    if (p.adaptation) {
        // Without payload the field has to fill the packet: 4 header bytes, the length byte and
        // 183 more make 188. With payload, 7 puts the first payload byte at 12.
        const std::uint8_t length = p.payload ? 7 : 183;
        b[4] = length;
        b[5] = p.discontinuity ? 0x80 : 0x00;
        at = 5 + length;
    }
    // Spreads the four bytes of the product over the payload. Multiplying by an odd number modulo
    // 2^32 maps different contents to different products, so payloads match only when contents do.
    // Without payload, at is 188 and the loop does nothing.
    for (std::size_t k = at; k < 188; ++k)
        b[k] = std::uint8_t((p.content * 2654435761u) >> ((k % 4) * 8)) ^ std::uint8_t(k);
    return b;
}

// Packets written "PID/CC" with flags after the counter: a adaptation field
// only, A adaptation field and payload, d discontinuity indicator (implies A
// unless a is given), e transport error, c a copy of the previous packet's
// payload. PID in hex. Example: "100/0 100/1 100/1c 1fff/9 100/2A".
std::vector<TsPacket> parse_ts_script(const QString &script)
{
    std::vector<TsPacket> packets;
    std::uint32_t next_content = 1;
    for (const QString &token : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        TsPacket p;
        // A token must contain a slash, since parts[1] is read without a check.
        const QStringList parts = token.split(QLatin1Char('/'));
        p.pid = std::uint16_t(parts[0].toUInt(nullptr, 16));
        QString rest = parts[1];
        // Splits the part after the slash at the first character that is not a digit: 5ad becomes
        // counter 5 and flags ad.
        qsizetype digits = 0;
        while (digits < rest.size() && rest[digits].isDigit())
            ++digits;
        // The counter is decimal, unlike the PID, so 100/14 is PID 0x100 with counter 14.
        p.cc = std::uint8_t(rest.left(digits).toUInt());
        const QString flags = rest.mid(digits);
        // The indicator needs an adaptation field to sit in, so d brings one along. Only a removes
        // the payload: 9d has both parts, while 5ad has the field alone.
        p.adaptation = flags.contains('a') || flags.contains('A') || flags.contains('d');
        p.payload = !flags.contains('a');
        p.discontinuity = flags.contains('d');
        p.transport_error = flags.contains('e');
        // A copy takes the content of the packet just before it in the script, whatever its PID.
        // The first packet has nothing to copy and gets new content, as do packets without c.
        p.content = flags.contains('c') && !packets.empty() ? packets.back().content : next_content++;
        packets.push_back(p);
    }
    return packets;
}

// Feeds datagrams 1 ms apart, as a steady sender on a quiet network would.
struct Feed {
    FlowAnalyzer analyzer;
    // Arrival clock in nanoseconds. It moves before each datagram is handed over, so the first one
    // arrives at 1 ms, not at 0.
    std::int64_t now = 0;

    void add(const Bytes &d, std::int64_t arrival_step = MS)
    {
        now += arrival_step;
        analyzer.add(d.data(), d.size(), now);
    }
    const FlowFigures &figures() const { return analyzer.figures(); }
};

// A list of sequence numbers where -1 marks a new source: a new SSRC for
// RTP, a new run (send times later than all before) for gravelin-send; and
// silence(ms) a pause of the arrivals (the sender's numbers and clock go on
// as the list says).
constexpr qint64 NEW_SOURCE = -1;
// Packs a pause into the list of numbers: silence(4000) is -4002, and feed_numbers gets 4000 back
// as -2 - n. The argument must not be negative, since silence(-1) would equal NEW_SOURCE.
constexpr qint64 silence(qint64 ms) { return -2 - ms; }

// Turns a list into datagrams of the wanted kind. Markers send nothing themselves; they change the
// source or the clock for the datagrams after them.
void feed_numbers(Feed &feed, PayloadKind kind, const QList<qint64> &numbers)
{
    std::uint32_t source = 0;
    for (const qint64 n : numbers) {
        if (n == NEW_SOURCE) {
            ++source;
            continue;
        }
        if (n < NEW_SOURCE) {
            // The pause comes on top of the usual step. After numbers 0 to 999 the clock stands at
            // 1,000 ms; silence(4000) takes it to 5,000, and number 5000 arrives at 5,001, just
            // when a sender of one datagram per millisecond would deliver it.
            feed.now += (-2 - n) * MS;
            continue;
        }
        // Both kinds send one number per millisecond: the gravelin-send stamp is n ms, and the RTP
        // timestamp grows by 90 units of a 90 kHz clock. A new source moves the stamps on by 1,000
        // seconds, which keeps them later than the old ones while numbers stay below a million, or
        // changes the SSRC.
        if (kind == PayloadKind::Gravelin)
            feed.add(gravelin_bytes(std::uint64_t(n), std::int64_t(source) * 1'000'000 * MS + n * MS));
        else
            feed.add(rtp_datagram(std::uint16_t(n), std::uint32_t(n * 90), 0x5EED0000u + source, 96,
                                  media_payload(std::uint16_t(n))));
    }
}

// Both ends are included, and numbers listed in without are left out, which is how the tables make
// loss. When from is above to_inclusive the list is empty.
QList<qint64> range(qint64 from, qint64 to_inclusive, const QList<qint64> &without = {})
{
    QList<qint64> out;
    for (qint64 n = from; n <= to_inclusive; ++n) {
        if (!without.contains(n))
            out << n;
    }
    return out;
}

// Gives count consecutive numbers cut to 16 bits, as RTP carries them: wrapped(65530, 16) runs
// from 65530 to 65535 and then from 0 to 9.
QList<qint64> wrapped(qint64 from, int count)
{
    QList<qint64> out;
    for (int i = 0; i < count; ++i)
        out << ((from + i) & 0xFFFF);
    return out;
}

} // namespace

// Feeds crafted datagrams to a FlowAnalyzer and compares its figures with known answers. The
// builders above make the bytes, Feed supplies arrival times, and the tables hold inputs with the
// expected figures. QTest calls a slot once per row of the data slot with the same name plus
// _data, and the slots build their analyzer locally, so no state passes from one row to the next.
class TestFlowAnalyzer : public QObject {
    Q_OBJECT

private slots:
    void sequence_counts_data();
    void sequence_counts();
    void late_stale_and_outages_data();
    void late_stale_and_outages();
    void gravelin_runs_data();
    void gravelin_runs();
    void forged_numbers_keep_figures_sound_data();
    void forged_numbers_keep_figures_sound();
    void sender_stamps_in_send_order_data();
    void sender_stamps_in_send_order();
    void sequence_counts_match_a_plain_count_data();
    void sequence_counts_match_a_plain_count();
    void jitter_data();
    void jitter();
    void continuity_data();
    void continuity();
    void every_pid_is_checked_data();
    void every_pid_is_checked();
    void recognition_and_change_of_kind_data();
    void recognition_and_change_of_kind();
    void random_bytes_stay_unrecognised_data();
    void random_bytes_stay_unrecognised();
    void text_data();
    void text();
    void grouped_counts_data();
    void grouped_counts();
};

// ---- Sequence counts -------------------------------------------------------

void TestFlowAnalyzer::sequence_counts_data()
{
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<QList<qint64>>("numbers");
    // Counts the numbers between the lowest and the highest received, added up over the sources,
    // not the datagrams. Numbers 0 to 49, a new source and 0 to 29 give 50 + 30 = 80, with copies
    // left out.
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("lost");
    QTest::addColumn<qint64>("out_of_order");
    QTest::addColumn<qint64>("duplicates");
    QTest::addColumn<int>("restarts");

    struct Row {
        const char *name;
        QList<qint64> numbers;
        qint64 expected, lost, out_of_order, duplicates;
        int restarts;
    };
    // These rows run in both numberings, so they must mean the same after a cut to 16 bits. The
    // stray, 2^40 + 30000, goes out as 30000 in RTP and is far from 104 either way.
    const QList<Row> both = {
        {"in order", range(0, 99), 100, 0, 0, 0, 0},
        {"gaps", range(0, 99, {5, 17, 18, 19, 50}), 100, 5, 0, 0, 0},
        {"swapped pairs", {0, 1, 3, 2, 4, 6, 5, 7}, 8, 0, 2, 0, 0},
        {"late by three", {0, 1, 2, 4, 5, 6, 3, 7}, 8, 0, 1, 0, 0},
        {"late one never fills a different gap", {0, 1, 4, 5, 2, 6}, 7, 1, 1, 0, 0},
        {"copies", {0, 1, 1, 2, 2, 2, 3}, 4, 0, 0, 3, 0},
        {"copy of a late one", {0, 2, 1, 1, 3}, 4, 0, 1, 1, 0},
        {"copy of an old one", {0, 1, 2, 3, 4, 1, 5}, 6, 0, 0, 1, 0},
        {"earlier than the first received", {5, 6, 4, 3, 7}, 5, 0, 2, 0, 0},
        {"gap at the very start is not known", {3, 4, 5, 6}, 4, 0, 0, 0, 0},
        {"new source", range(0, 49) + QList<qint64>{NEW_SOURCE} + range(0, 29), 80, 0, 0, 0, 1},
        {"loss before a new source is kept", range(0, 49, {10}) + QList<qint64>{NEW_SOURCE} + range(0, 29, {10}),
         80, 2, 0, 0, 1},
        {"stray number far off counts nowhere", range(100, 104) + QList<qint64>{(qint64(1) << 40) + 30000} + range(105, 109),
         10, 0, 0, 0, 0},
    };
    for (const Row &row : both) {
        for (const PayloadKind kind : {PayloadKind::Gravelin, PayloadKind::Rtp}) {
            // The kind is part of the row name, so a failure shows which numbering went wrong.
            QTest::addRow("%s: %s", kind == PayloadKind::Rtp ? "RTP" : "gravelin-send", row.name)
                << kind << row.numbers << row.expected << row.lost << row.out_of_order << row.duplicates
                << row.restarts;
        }
    }

    // 16 bits wrap; RFC 3550 A.1 decides between a restart and a very late one.
    QTest::newRow("RTP: wrap-around") << PayloadKind::Rtp << wrapped(65530, 16) << qint64(16) << qint64(0) << qint64(0)
                                      << qint64(0) << 0;
    // From 65533 over the wrap to 2 there are six numbers, and only 0 is missing.
    QTest::newRow("RTP: loss across the wrap") << PayloadKind::Rtp << QList<qint64>{65533, 65534, 65535, 1, 2}
                                               << qint64(6) << qint64(1) << qint64(0) << qint64(0) << 0;
    QTest::newRow("RTP: late across the wrap") << PayloadKind::Rtp << QList<qint64>{65534, 65535, 1, 0, 2}
                                               << qint64(5) << qint64(0) << qint64(1) << qint64(0) << 0;
    // Runs from 1000 to 200999 when unwrapped and so passes 65536, 131072 and 196608. An expected
    // count of 200,000 comes out only if all three wraps are carried.
    QTest::newRow("RTP: long wrap, many cycles") << PayloadKind::Rtp << wrapped(1000, 200000) << qint64(200000)
                                                 << qint64(0) << qint64(0) << qint64(0) << 0;
    // Taken as loss, the step from 109 to 30000 would add 29,890 missing numbers. As a restart
    // each part counts ten, with nothing lost.
    QTest::newRow("RTP: restart after a jump ahead")
        << PayloadKind::Rtp << range(100, 109) + range(30000, 30009) << qint64(20) << qint64(0) << qint64(0)
        << qint64(0) << 1;
    QTest::newRow("RTP: restart after a jump back")
        << PayloadKind::Rtp << range(20000, 20009) + range(5, 14) << qint64(20) << qint64(0) << qint64(0) << qint64(0)
        << 1;
    // Later than RFC 3550's misorder limit of 100, but still within the
    // window of recent numbers: late, not a stray.
    QTest::newRow("RTP: later than the misorder limit is late")
        << PayloadKind::Rtp << range(0, 300, {50}) + QList<qint64>{50} << qint64(301) << qint64(0) << qint64(1)
        << qint64(0) << 0;
    // Number 50 comes 1,950 behind the highest and no longer fills its gap: it stays lost and is
    // not counted as late. In the row before, 250 behind still counts as late.
    QTest::newRow("RTP: later than the window stays lost")
        << PayloadKind::Rtp << range(0, 2000, {50}) + QList<qint64>{50} << qint64(2001) << qint64(1) << qint64(0)
        << qint64(0) << 0;

    // 64 bits never wrap: any step ahead is loss; only a new run restarts.
    QTest::newRow("gravelin-send: late within the window counts")
        << PayloadKind::Gravelin << range(0, 600, {50}) + QList<qint64>{50} << qint64(601) << qint64(0) << qint64(1)
        << qint64(0) << 0;
    // The pause makes the jump believable: number 100000 arrives about 100 seconds after number 9.
    // Received are 20 of 100,010 numbers, so 99,990 are lost.
    QTest::newRow("gravelin-send: long outage is loss")
        << PayloadKind::Gravelin << range(0, 9) + QList<qint64>{silence(99990)} + range(100000, 100009)
        << qint64(100010) << qint64(99990) << qint64(0) << qint64(0) << 0;
    // Twelve datagrams arrive out of 2^30 + 2 numbers, which leaves 2^30 - 10 lost. The count has
    // to come from the distance, with the pause again matching the jump.
    QTest::newRow("gravelin-send: huge outage is loss")
        << PayloadKind::Gravelin
        << range(0, 9) + QList<qint64>{silence((qint64(1) << 30) - 10)} + range(qint64(1) << 30, (qint64(1) << 30) + 1)
        << (qint64(1) << 30) + 2 << (qint64(1) << 30) - 10 << qint64(0) << qint64(0) << 0;
    // The second 0 to 9 carry send times 1,000 seconds later, so they count as a new run, not as
    // ten copies.
    QTest::newRow("gravelin-send: new run overlapping the old numbers")
        << PayloadKind::Gravelin << range(0, 9) + QList<qint64>{NEW_SOURCE} + range(0, 9) << qint64(20) << qint64(0)
        << qint64(0) << qint64(0) << 1;
}

// What a stream looks like after reordering, stale copies and outages, in
// both kinds of numbering, against the truth the list was built from.
void TestFlowAnalyzer::late_stale_and_outages_data()
{
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<QList<qint64>>("numbers");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("lost");
    QTest::addColumn<qint64>("out_of_order");
    QTest::addColumn<qint64>("duplicates");
    QTest::addColumn<int>("restarts");

    struct Row {
        const char *name;
        QList<qint64> numbers;
        qint64 expected, lost, out_of_order, duplicates;
        int restarts;
    };
    // Numbers 500 to 539 are held back until 1000 has passed, so they arrive 461 to 500 behind the
    // highest. They must fill their gaps although forty old numbers in a row could look like a new
    // source.
    QList<qint64> many_late = range(0, 1000, range(500, 539));
    many_late += range(500, 539);
    many_late += range(1001, 2000);
    QList<qint64> scattered;
    for (qint64 n = 0; n <= 2000; ++n) {
        if (n % 50 != 7)
            scattered << n;
        // At 49 this adds 7, at 99 it adds 57, and so on up to 1957 after 1999. That makes forty
        // late numbers, one per block, and no gap remains at the end.
        if (n % 50 == 49)
            scattered << n - 42;  // each 7 of the block, 42 places late
    }
    // The copies trail by 2,500, too far back to be known as copies, so the row expects no
    // duplicates. They also run in sequence among themselves, 501, 502 and so on, yet must not
    // pass for a restarted source.
    QList<qint64> stale_interleaved = range(0, 3000);
    for (qint64 n = 3001; n <= 3100; ++n)
        stale_interleaved << n << n - 2500;  // a copy from 2,500 back after every live one
    // The two outages lose 4,000 numbers (1000 to 4999) and 2,998 (6000 to 8997), together 6,998.
    // In the longer one RTP carries 101000 as 35464, so the missing wrap cannot be read from the
    // number alone. The jump to 40000 has no pause before it and is therefore a restart.
    const QList<Row> both = {
        {"a late pair", range(0, 1000, {800, 801}) + QList<qint64>{800, 801} + range(1001, 2000), 2001, 0, 2, 0, 0},
        {"two stale copies 200 late", range(0, 1000) + QList<qint64>{800, 801} + range(1001, 2000), 2001, 0, 0, 2, 0},
        {"forty late in a row", many_late, 2001, 0, 40, 0, 0},
        {"late ones scattered", scattered, 2001, 0, 40, 0, 0},
        {"stale copies from far back among live ones", stale_interleaved, 3101, 0, 0, 0, 0},
        {"outages of 4 s and 3 s", range(0, 999) + QList<qint64>{silence(4000)} + range(5000, 5999) +
                                       QList<qint64>{silence(2998)} + range(8998, 9497),
         9498, 6998, 0, 0, 0},
        {"outage longer than 16-bit numbers go", range(0, 999) + QList<qint64>{silence(100000)} + range(101000, 101999),
         102000, 100000, 0, 0, 0},
        {"a jump no stream makes in the time elapsed is not loss", range(0, 999) + range(40000, 40999), 2000, 0, 0, 0,
         1},
        {"a new source after an outage is a restart",
         range(0, 999) + QList<qint64>{silence(5000), NEW_SOURCE} + range(0, 999), 2000, 0, 0, 0, 1},
    };
    for (const Row &row : both) {
        for (const PayloadKind kind : {PayloadKind::Gravelin, PayloadKind::Rtp}) {
            QTest::addRow("%s: %s", kind == PayloadKind::Rtp ? "RTP" : "gravelin-send", row.name)
                << kind << row.numbers << row.expected << row.lost << row.out_of_order << row.duplicates
                << row.restarts;
        }
    }
}

void TestFlowAnalyzer::late_stale_and_outages()
{
    // QFETCH and QTEST look columns up by name in the table of the running slot. The body can be
    // shared as long as both tables keep the same column names and types.
    sequence_counts();
}

// gravelin-send with a run id: a new id is a restart of the sender, whatever
// its numbers; the old run's late datagrams do not bring it back.
void TestFlowAnalyzer::gravelin_runs_data()
{
    // Both ends of a run are included, and id 0 stands for datagrams without a run id.
    QTest::addColumn<QString>("script");  // runs of "id:first-last", arrivals 1 ms apart
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("lost");
    QTest::addColumn<int>("restarts");
    QTest::newRow("one run") << "7:0-99" << qint64(100) << qint64(0) << 0;
    QTest::newRow("restarted sender") << "7:0-99 9:0-49" << qint64(150) << qint64(0) << 1;
    QTest::newRow("restarted sender, numbers overlap the old run's end") << "7:0-99 9:90-140" << qint64(151)
                                                                         << qint64(0) << 1;
    // The late 98 and 99 of run 7 count nowhere: 100 numbers of the old run and 50 of the new make
    // 150. Two in a row must not switch back to the old run.
    QTest::newRow("old run's late datagrams after the restart") << "7:0-99 9:0-9 7:98-99 9:10-49" << qint64(150)
                                                                << qint64(0) << 1;
    QTest::newRow("a lone datagram of another run is a stray") << "7:0-49 9:0-0 7:50-99" << qint64(100) << qint64(0)
                                                               << 0;
    // Three late datagrams in a row, twice, still leave run 9 in charge.
    QTest::newRow("old run's late datagrams in a row, interleaved")
        << "7:0-99 9:0-9 7:90-92 9:10-19 7:93-95 9:20-49" << qint64(150) << qint64(0) << 1;
    // Fifty in a row from run 7 do bring it back, as a second restart. Its numbers 100 to 149 are
    // then added to the 100 and 50 before.
    QTest::newRow("the old run comes back for good") << "7:0-99 9:0-49 7:100-149" << qint64(200) << qint64(0) << 2;
    QTest::newRow("three restarts") << "1:0-9 2:0-9 3:0-9 4:0-9" << qint64(40) << qint64(0) << 3;
    QTest::newRow("older sender without run id, then a new one") << "0:0-99 5:0-9" << qint64(110) << qint64(0) << 1;
}

void TestFlowAnalyzer::gravelin_runs()
{
    QFETCH(QString, script);
    Feed feed;
    // The stamp is a steady clock of the sender; a restarted sender's clock
    // goes on (the same machine), so nothing in the stamps tells the runs apart.
    std::int64_t stamp = 5'000 * MS;
    for (const QString &run : script.split(QLatin1Char(' '))) {
        // Splits at both separators, so 7:0-99 gives id 7, first 0 and last 99.
        const QStringList parts = run.split(QRegularExpression(QStringLiteral("[:-]")));
        const std::uint64_t id = parts[0].toULongLong();
        for (qint64 n = parts[1].toLongLong(); n <= parts[2].toLongLong(); ++n) {
            // Moves on across run borders too, so only the run id can reveal the restart.
            stamp += MS;
            feed.add(id ? gravelin_bytes(std::uint64_t(n), stamp, 64, id)
                        : gravelin_bytes(std::uint64_t(n), stamp, 64));
        }
    }
    const FlowFigures &f = feed.figures();
    QCOMPARE(f.kind, PayloadKind::Gravelin);
    // QTEST reads the column itself and compares with the type given, so the casts here have to
    // match the types declared in the table.
    QTEST(qint64(f.expected), "expected");
    QTEST(qint64(f.lost), "lost");
    QTEST(int(f.restarts), "restarts");
}

// Datagrams anyone can forge: whatever their numbers, send times and arrival
// times, no figure wraps, goes negative or stops making sense. The checks
// after every datagram are those the fuzz target makes.
void TestFlowAnalyzer::forged_numbers_keep_figures_sound_data()
{
    QTest::addColumn<QList<quint64>>("numbers");
    QTest::addColumn<QList<quint64>>("stamps");  // send times, as unsigned bits
    QTest::addColumn<QList<qint64>>("arrivals");
    // The sign bit alone: as a signed 64-bit value it is the lowest there is, and its distance
    // from 0 does not fit the signed range.
    const quint64 top = quint64(1) << 63;
    QTest::newRow("send time at the sign bit")
        << QList<quint64>{0, 1, 2, 3} << QList<quint64>{0, top, 0, top} << QList<qint64>{1, 2, 3, 4};
    // The three lists must have the same length, because the test walks them with one index. Here
    // nine equal stamps leave only the numbers to judge by.
    QTest::newRow("numbers at both ends")
        << QList<quint64>{0, 1, 2, ~quint64(0) - 1, ~quint64(0), 3, top, top + 1, 4}
        << QList<quint64>(9, 0) << QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Arrival times swing between the two ends of the signed range, so the difference between
    // neighbours can exceed 64 signed bits.
    QTest::newRow("numbers at both ends, ages apart")
        << QList<quint64>{0, 1, 2, top - 1, top, ~quint64(0) - 1, ~quint64(0), 3, 4}
        << QList<quint64>{0, 1, 2, 3, 4, 5, 6, 7, 8}
        << QList<qint64>{0, 1, 2, qint64(top - 2), qint64(top - 1), -qint64(top - 1), 1, qint64(top - 1), 0};
    // The numbers climb in steps of 2^62, mostly with a direct neighbour after the jump, so that
    // the new position looks confirmed. Believed as loss, these steps would soon add up past the
    // limit checked in the test.
    QTest::newRow("climbing by half the space")
        << QList<quint64>{0, 1, 2, top / 2, top / 2 + 1, top, top + 1, top + top / 2, top + top / 2 + 1, ~quint64(0)}
        << QList<quint64>(10, 7) << QList<qint64>{0, 1, 2, qint64(top / 2), qint64(top / 2) + 1, qint64(top - 2),
                                                  qint64(top - 1), qint64(top - 1), qint64(top - 1), qint64(top - 1)};
    QTest::newRow("arrival time running backwards")
        << QList<quint64>{10, 11, 12, 13, 5000, 5001, 14}
        << QList<quint64>{0, 1, 2, 3, 4, 5, 6}
        << QList<qint64>{qint64(top - 1), 0, -qint64(top - 1), 5, -5, qint64(top - 1), -qint64(top - 1)};
}

void TestFlowAnalyzer::forged_numbers_keep_figures_sound()
{
    QFETCH(QList<quint64>, numbers);
    QFETCH(QList<quint64>, stamps);
    QFETCH(QList<qint64>, arrivals);
    // Used directly, not through Feed, because these arrival times are absolute and may run
    // backwards, while Feed adds steps to its own clock.
    FlowAnalyzer analyzer;
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        const Bytes d = gravelin_bytes(numbers[i], std::int64_t(stamps[i]));
        analyzer.add(d.data(), d.size(), arrivals[i]);
        const FlowFigures &f = analyzer.figures();
        const QString where = QStringLiteral("after datagram %1: expected %2, lost %3, analysed %4, jitter %5 ms")
                                  .arg(i).arg(f.expected).arg(f.lost).arg(f.analysed).arg(f.jitter_ms);
        // Has to come before the next check: the counts are unsigned, and expected - lost would
        // wrap if lost were larger.
        QVERIFY2(f.lost <= f.expected, qPrintable(where));
        // The difference is the count of distinct numbers received, which cannot exceed the
        // datagrams analysed.
        QVERIFY2(f.expected - f.lost <= f.analysed, qPrintable(where));
        QVERIFY2(f.out_of_order <= f.analysed && f.duplicates <= f.analysed, qPrintable(where));
        // A count pushed below zero would wrap to nearly 2^64 and be caught here.
        QVERIFY2(f.lost < (std::uint64_t(1) << 62), qPrintable(where));
        // The finite test also rejects a value that is not a number, for which the message would
        // otherwise say little.
        QVERIFY2(std::isfinite(f.jitter_ms) && f.jitter_ms >= 0, qPrintable(where));
        // No sample of a forged send time counts for more than ten seconds.
        QVERIFY2(f.jitter_ms <= 10'000, qPrintable(where));
    }
}

// gravelin-send stamps each datagram when it sends it, so the lower number of
// a pair it swaps on purpose carries the later send time, as the first datagram
// of a new run does.
void TestFlowAnalyzer::sender_stamps_in_send_order_data()
{
    QTest::addColumn<QList<qint64>>("numbers");  // in send order
    QTest::addColumn<qint64>("lost");
    QTest::addColumn<qint64>("out_of_order");
    QTest::addColumn<qint64>("duplicates");
    QTest::addColumn<int>("restarts");
    // The position in the list is the send time: number 3 is stamped 2 ms and number 2 is stamped
    // 3 ms. A lower number with a later stamp must count as late here, not as a restart.
    QTest::newRow("swapped pairs") << QList<qint64>{0, 1, 3, 2, 4, 6, 5, 7} << qint64(0) << qint64(2) << qint64(0) << 0;
    QTest::newRow("swap after a loss") << QList<qint64>{0, 1, 4, 3, 5} << qint64(1) << qint64(1) << qint64(0) << 0;
    QTest::newRow("repeated") << QList<qint64>{0, 1, 1, 2, 3, 3} << qint64(0) << qint64(0) << qint64(2) << 0;
    // The second 0 also has a lower number and a later stamp, but 1 to 4 follow it in order. That
    // makes a new run, not five copies.
    QTest::newRow("new short run") << range(0, 4) + range(0, 4) << qint64(0) << qint64(0) << qint64(0) << 1;
    // The new run starts at 1, and its missing 0 is not counted as lost, since nothing received
    // shows that it was sent.
    QTest::newRow("new run, its first lost") << range(0, 4) + range(1, 4) << qint64(0) << qint64(0) << qint64(0) << 1;
    // Numbers 5 to 9 come nearly 3,000 behind the highest, where single datagrams would be stale.
    // Five in order with later stamps are a restart.
    QTest::newRow("new run after a long one") << range(0, 2999) + range(5, 9) << qint64(0) << qint64(0) << qint64(0)
                                              << 1;
}

void TestFlowAnalyzer::sender_stamps_in_send_order()
{
    QFETCH(QList<qint64>, numbers);
    Feed feed;
    // Stamps follow the index, not the number as in feed_numbers; that is the whole difference
    // from the sequence tables.
    for (int i = 0; i < numbers.size(); ++i)
        feed.add(gravelin_bytes(std::uint64_t(numbers[i]), std::int64_t(i) * MS));
    const FlowFigures &f = feed.figures();
    QCOMPARE(f.kind, PayloadKind::Gravelin);
    QTEST(qint64(f.lost), "lost");
    QTEST(qint64(f.out_of_order), "out_of_order");
    QTEST(qint64(f.duplicates), "duplicates");
    QTEST(int(f.restarts), "restarts");
}

// Plays the list into a fresh analyzer and compares the totals at the end. The
// late_stale_and_outages slot calls it too, with a table of its own.
void TestFlowAnalyzer::sequence_counts()
{
    QFETCH(PayloadKind, kind);
    QFETCH(QList<qint64>, numbers);
    Feed feed;
    feed_numbers(feed, kind, numbers);
    const FlowFigures &f = feed.figures();
    // Checked first, because the counts mean little if the flow was taken for another kind.
    QCOMPARE(f.kind, kind);
    QVERIFY(f.has_sequence);
    QVERIFY(f.has_jitter);
    // The payloads here hold no transport stream packets, so continuity must not be claimed.
    QVERIFY(!f.has_continuity);
    QTEST(qint64(f.expected), "expected");
    QTEST(qint64(f.lost), "lost");
    QTEST(qint64(f.out_of_order), "out_of_order");
    QTEST(qint64(f.duplicates), "duplicates");
    QTEST(int(f.restarts), "restarts");
}

// Loss, reordering and copies at random, counted the plain way beside: the
// numbers in the received range, those received at least once, those that
// came after a higher one, and those seen before.
void TestFlowAnalyzer::sequence_counts_match_a_plain_count_data()
{
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<int>("loss_percent");
    QTest::addColumn<int>("reorder_percent");
    QTest::addColumn<int>("copy_percent");
    QTest::addColumn<unsigned>("seed");
    for (const PayloadKind kind : {PayloadKind::Gravelin, PayloadKind::Rtp}) {
        const char *name = kind == PayloadKind::Rtp ? "RTP" : "gravelin-send";
        // Percentages and seed are fixed per row, so a failing row can be run again with the same
        // input.
        QTest::addRow("%s: loss only", name) << kind << 5 << 0 << 0 << 1u;
        QTest::addRow("%s: heavy loss", name) << kind << 50 << 0 << 0 << 2u;
        QTest::addRow("%s: reordering only", name) << kind << 0 << 5 << 0 << 3u;
        QTest::addRow("%s: copies only", name) << kind << 0 << 0 << 5 << 4u;
        QTest::addRow("%s: all at once", name) << kind << 3 << 3 << 3 << 5u;
    }
}

void TestFlowAnalyzer::sequence_counts_match_a_plain_count()
{
    QFETCH(PayloadKind, kind);
    QFETCH(int, loss_percent);
    QFETCH(int, reorder_percent);
    QFETCH(int, copy_percent);
    QFETCH(unsigned, seed);

    // RTP starts near the top so its numbers wrap several times.
    const std::uint64_t first = kind == PayloadKind::Rtp ? 65000 : 0;
    // For RTP the numbers run from 65000 to 214999 and wrap three times.
    const int sent = 150000;
    // The generator gives the same sequence everywhere, but the distributions may differ between
    // standard libraries. That does no harm, as the answer is counted from the list actually made.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> percent(0, 99), distance(1, 40);
    std::vector<std::uint64_t> arrivals;
    for (int i = 0; i < sent; ++i) {
        if (percent(random) < loss_percent)
            continue;
        // A copy goes in directly behind its original, and a lost number has none, so a loss stays
        // a loss.
        arrivals.push_back(first + std::uint64_t(i));
        if (percent(random) < copy_percent)
            arrivals.push_back(first + std::uint64_t(i));
    }
    // Reordering: a datagram held back by up to 40 places.
    for (std::size_t i = 0; i + 41 < arrivals.size(); ++i) {
        if (percent(random) < reorder_percent) {
            const int by = distance(random);
            // Moves datagram i back by the given number of places and the ones after it forward by
            // one: with 2, a b c becomes b c a. The loop bound leaves 41 places, enough for the
            // longest move of 40.
            std::rotate(arrivals.begin() + long(i), arrivals.begin() + long(i) + 1, arrivals.begin() + long(i) + 1 + by);
            i += std::size_t(by);  // each datagram moves once, so none is later than RFC 3550 allows
        }
    }

    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0, out_of_order = 0, duplicates = 0;
    for (const std::uint64_t n : arrivals) {
        // Copies are sorted out before lateness is looked at, so a second copy of a late number
        // adds to duplicates only.
        if (!seen.insert(n).second)
            ++duplicates;
        else if (n < highest)
            ++out_of_order;
        highest = std::max(highest, n);
    }
    // Spans the numbers received, so losses before the first or after the last arrival do not
    // count, just as the analyzer cannot know of them. The list must not be empty.
    const std::uint64_t expected = *seen.rbegin() - *seen.begin() + 1;

    Feed feed;
    for (const std::uint64_t n : arrivals) {
        // The plain count uses full numbers, while RTP carries only the low 16 bits. The totals
        // agree only if the analyzer carries each wrap correctly.
        if (kind == PayloadKind::Gravelin)
            feed.add(gravelin_bytes(n, std::int64_t(n) * MS));
        else
            feed.add(rtp_datagram(std::uint16_t(n), std::uint32_t(n * 90), 0xABCD, 96, media_payload(0)));
    }
    const FlowFigures &f = feed.figures();
    QCOMPARE(f.kind, kind);
    QCOMPARE(f.expected, expected);
    QCOMPARE(f.lost, expected - seen.size());
    QCOMPARE(f.out_of_order, out_of_order);
    QCOMPARE(f.duplicates, duplicates);
    QCOMPARE(f.restarts, 0u);
    // Copies and late datagrams are analysed too, so this is the length of the list and not the
    // count of distinct numbers.
    QCOMPARE(f.analysed, std::uint64_t(arrivals.size()));
}

// ---- Jitter ----------------------------------------------------------------

void TestFlowAnalyzer::jitter_data()
{
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<int>("payload_type");      // RTP only
    // The step has to match arrival_step_ns for a steady stream: 3600 units at 90 kHz are 40 ms,
    // and 160 units at 8 kHz are 20 ms.
    QTest::addColumn<qint64>("source_step");     // RTP timestamp units, or ns for gravelin-send
    QTest::addColumn<qint64>("source_start");    // first RTP timestamp, or first send time
    QTest::addColumn<qint64>("arrival_step_ns");
    QTest::addColumn<qint64>("extra_delay_ns");  // added to every other arrival
    QTest::addColumn<int>("count");

    QTest::newRow("RTP 90 kHz, steady") << PayloadKind::Rtp << 96 << qint64(3600) << qint64(0) << 40 * MS
                                        << qint64(0) << 200;
    QTest::newRow("RTP 90 kHz, every other 1 ms late")
        << PayloadKind::Rtp << 33 << qint64(3600) << qint64(0) << 40 * MS << MS << 200;
    // Payload types 0 and 8 have an 8 kHz clock. Read at 90 kHz, 160 units would be under 2 ms,
    // and a steady stream would show large jitter.
    QTest::newRow("RTP 8 kHz audio clock") << PayloadKind::Rtp << 0 << qint64(160) << qint64(0) << 20 * MS
                                           << qint64(0) << 200;
    QTest::newRow("RTP 8 kHz, every other 2 ms late")
        << PayloadKind::Rtp << 8 << qint64(160) << qint64(0) << 20 * MS << 2 * MS << 300;
    // The tenth step lands on 0xFFFFFFFF and the next wraps to 3599. Jitter stays zero only if the
    // difference is taken modulo 2^32.
    QTest::newRow("RTP timestamp wraps") << PayloadKind::Rtp << 96 << qint64(3600) << qint64(0xFFFFFFFFLL - 10 * 3600)
                                         << 40 * MS << qint64(0) << 100;
    // A constant offset between the two clocks cancels out, because jitter is built from
    // differences of transit times.
    QTest::newRow("gravelin-send, steady, clocks 5 s apart")
        << PayloadKind::Gravelin << 0 << qint64(MS) << qint64(5'000 * MS) << MS << qint64(0) << 200;
    // Send times start below zero here, so the stamp has to be read as a signed value.
    QTest::newRow("gravelin-send, every other 0.3 ms late")
        << PayloadKind::Gravelin << 0 << qint64(MS) << qint64(-7'000 * MS) << MS << qint64(300'000) << 500;
}

// With every other datagram delayed by x, each |D| is x, so after n samples
// RFC 3550's estimator stands at x * (1 - (15/16)^n).
void TestFlowAnalyzer::jitter()
{
    QFETCH(PayloadKind, kind);
    QFETCH(int, payload_type);
    QFETCH(qint64, source_step);
    QFETCH(qint64, source_start);
    QFETCH(qint64, arrival_step_ns);
    QFETCH(qint64, extra_delay_ns);
    QFETCH(int, count);

    FlowAnalyzer analyzer;
    const std::int64_t start = 123'456 * MS;
    for (int i = 0; i < count; ++i) {
        // Only odd datagrams are delayed, so the transit time goes up by x and down by x in turn,
        // and each difference has the size x.
        const std::int64_t arrival = start + i * arrival_step_ns + (i % 2 ? extra_delay_ns : 0);
        const Bytes d = kind == PayloadKind::Gravelin
                            ? gravelin_bytes(std::uint64_t(i), source_start + i * source_step)
                            : rtp_datagram(std::uint16_t(i), std::uint32_t(source_start + i * source_step), 7,
                                           std::uint8_t(payload_type), media_payload(0));
        analyzer.add(d.data(), d.size(), arrival);
    }
    // The first datagram has nothing to be compared with, so count datagrams give count - 1
    // samples. With a delay of 1 ms, two datagrams would give 1/16 ms, or 0.0625.
    const double expected_ms = double(extra_delay_ns) / MS * (1.0 - std::pow(15.0 / 16.0, count - 1));
    QVERIFY(analyzer.figures().has_jitter);
    // The tolerance is a millionth of a millisecond and leaves room for rounding only.
    QVERIFY2(std::fabs(analyzer.figures().jitter_ms - expected_ms) < 1e-6,
             qPrintable(QStringLiteral("jitter %1 ms, expected %2 ms").arg(analyzer.figures().jitter_ms).arg(expected_ms)));
}

// ---- MPEG-TS continuity ----------------------------------------------------

void TestFlowAnalyzer::continuity_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint64>("errors");

    QTest::newRow("in order, counter wraps") << "100/14 100/15 100/0 100/1 100/2 100/3" << qint64(0);
    QTest::newRow("first counter of a PID is free") << "100/9 100/10 100/11" << qint64(0);
    QTest::newRow("one gap") << "100/0 100/1 100/3 100/4" << qint64(1);
    QTest::newRow("gap of several packets is one error") << "100/0 100/1 100/7 100/8" << qint64(1);
    // PID 101 goes from 0 to 2 and is the one error; the counters of 100 and 102 run on
    // undisturbed between its packets.
    QTest::newRow("each PID counts alone") << "100/0 101/0 100/1 101/2 100/2 101/3 102/5 102/6" << qint64(1);
    QTest::newRow("adaptation field only does not advance") << "100/0 100/1 100/1a 100/2 100/3" << qint64(0);
    QTest::newRow("adaptation field only, counter not checked") << "100/0 100/1 100/9a 100/2" << qint64(0);
    QTest::newRow("adaptation field and payload advance") << "100/0 100/1A 100/2A 100/3" << qint64(0);
    QTest::newRow("adaptation field and payload, gap") << "100/0 100/1A 100/3A" << qint64(1);
    // The flagged packet may carry any counter, and the count goes on from it: 10 follows 9.
    QTest::newRow("discontinuity indicator restarts the count") << "100/0 100/1 100/9d 100/10" << qint64(0);
    // Here the flagged packet has no payload, so its own counter sets nothing and the next payload
    // packet may start at 12.
    QTest::newRow("discontinuity without payload restarts the count") << "100/0 100/1 100/5ad 100/12 100/13"
                                                                       << qint64(0);
    // The indicator excuses its own packet only. After 9 the counter should be 10, so 11 is an
    // error.
    QTest::newRow("after a discontinuity, a gap counts again") << "100/0 100/9d 100/11" << qint64(1);
    // A copy must repeat both counter and payload, which the flag c provides.
    QTest::newRow("one copy allowed") << "100/0 100/1 100/1c 100/2" << qint64(0);
    QTest::newRow("second copy is an error") << "100/0 100/1 100/1c 100/1c 100/2" << qint64(1);
    QTest::newRow("copy allowed again later") << "100/0 100/0c 100/1 100/1c 100/2" << qint64(0);
    // Same counter, other payload: what fifteen lost packets look like.
    QTest::newRow("same counter, other payload") << "100/0 100/1 100/1 100/2" << qint64(1);
    QTest::newRow("null PID ignored") << "100/0 1fff/5 1fff/5 1fff/0 100/1" << qint64(0);
    QTest::newRow("transport error skipped") << "100/0 100/1 100/7e 100/2" << qint64(0);
    // Had the damaged packet been counted, the following 100/1 would repeat its counter with
    // another payload and be an error.
    QTest::newRow("transport error packet does not count as the next") << "100/0 100/1e 100/1" << qint64(0);
    // The step from 6 to 4 is the error; 5 then follows 4, so checking resumes from the counter
    // received.
    QTest::newRow("going backwards") << "100/5 100/6 100/4 100/5" << qint64(1);
}

// Each script runs twice: one packet per UDP datagram, and inside RTP.
void TestFlowAnalyzer::continuity()
{
    QFETCH(QString, script);
    QFETCH(qint64, errors);
    const std::vector<TsPacket> packets = parse_ts_script(script);

    for (const bool in_rtp : {false, true}) {
        Feed feed;
        // Scripts are short, so the sequence neither wraps nor skips, and the RTP layer adds no
        // loss of its own.
        std::uint16_t sequence = 40000;
        for (const TsPacket &p : packets) {
            const Bytes packet = ts_bytes(p);
            feed.add(in_rtp ? rtp_datagram(sequence++, 0, 99, 33, packet) : packet);
        }
        const FlowFigures &f = feed.figures();
        // Some scripts have only three packets, the number at which a kind is recognised, so this
        // holds only if the first two already count towards it.
        QCOMPARE(f.kind, in_rtp ? PayloadKind::RtpMpegTs : PayloadKind::MpegTs);
        QVERIFY(f.has_continuity);
        QCOMPARE(f.has_sequence, in_rtp);
        QCOMPARE(qint64(f.continuity_errors), errors);
        // Null packets and packets with a transport error are counted here although their counters
        // are not checked.
        QCOMPARE(f.ts_packets, std::uint64_t(packets.size()));
        if (in_rtp)
            QCOMPARE(f.lost, std::uint64_t(0));
    }
}

// Every PID is checked, however many a stream carries: each one loses a
// packet once (a gap of four), so the errors are the PIDs counted (the null
// PID carries no counter).
void TestFlowAnalyzer::every_pid_is_checked_data()
{
    QTest::addColumn<int>("first_pid");
    QTest::addColumn<int>("pids");
    QTest::addColumn<qint64>("errors");
    QTest::newRow("a hundred programmes' PIDs") << 0x200 << 100 << qint64(100);
    // PIDs 0 to 8191 include the null PID 0x1FFF, which leaves 8191 that can show an error.
    QTest::newRow("the whole PID space") << 0 << 8192 << qint64(8191);
}

void TestFlowAnalyzer::every_pid_is_checked()
{
    QFETCH(int, first_pid);
    QFETCH(int, pids);
    Feed feed;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < pids; ++i) {
            TsPacket p;
            p.pid = std::uint16_t(first_pid + i);
            // The counter is 0 in the first round and 5 in the second, so 1 to 4 are missing on
            // each PID.
            p.cc = std::uint8_t(round * 5);
            // Contents differ between rounds as long as there are fewer than 10,000 PIDs, so no
            // packet looks like a copy.
            p.content = std::uint32_t(round * 10000 + i);
            feed.add(ts_bytes(p));
        }
    }
    QCOMPARE(feed.figures().kind, PayloadKind::MpegTs);
    QTEST(qint64(feed.figures().continuity_errors), "errors");
    QCOMPARE(feed.figures().ts_packets, std::uint64_t(2 * pids));
}

// ---- Recognition -----------------------------------------------------------

// A flow made of runs of datagrams, each run written as a letter and a count:
// G gravelin-send, R RTP, Q RTP carrying MPEG-TS, T MPEG-TS over UDP, S RTP
// from another source, C RTCP sender reports, X bytes that are nothing. Numbers go on across runs of
// the same letter.
void TestFlowAnalyzer::recognition_and_change_of_kind_data()
{
    QTest::addColumn<QString>("runs");
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<qint64>("analysed");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("nothing yet") << "X0" << PayloadKind::Unknown << qint64(0) << qint64(0);
    // Recognition takes three datagrams; until then nothing is analysed, and the first two are
    // added once the third confirms them.
    QTest::newRow("two are not enough") << "G2" << PayloadKind::Unknown << qint64(0) << qint64(0);
    QTest::newRow("gravelin-send from the third, the first two counted") << "G3" << PayloadKind::Gravelin
                                                                          << qint64(3) << qint64(3);
    QTest::newRow("RTP") << "R20" << PayloadKind::Rtp << qint64(20) << qint64(20);
    QTest::newRow("RTP/MPEG-TS") << "Q20" << PayloadKind::RtpMpegTs << qint64(20) << qint64(20);
    QTest::newRow("MPEG-TS") << "T20" << PayloadKind::MpegTs << qint64(20) << qint64(0);
    QTest::newRow("nothing") << "X500" << PayloadKind::Unknown << qint64(0) << qint64(0);
    QTest::newRow("starts after noise") << "X5 R10" << PayloadKind::Rtp << qint64(10) << qint64(10);
    QTest::newRow("a few strays do not end the kind") << "G20 X7 G5" << PayloadKind::Gravelin << qint64(25)
                                                      << qint64(25);
    // Seven strays leave the kind in place and the eighth ends it. The counts gathered before
    // stay.
    QTest::newRow("eight strays end the kind") << "G20 X8" << PayloadKind::Unknown << qint64(20) << qint64(20);
    QTest::newRow("and it comes back") << "G20 X8 G3" << PayloadKind::Gravelin << qint64(23) << qint64(23);
    QTest::newRow("gravelin-send then RTP, counts add up") << "G20 R20" << PayloadKind::Rtp << qint64(40)
                                                           << qint64(40);
    QTest::newRow("RTP then gravelin-send") << "R20 G20" << PayloadKind::Gravelin << qint64(40) << qint64(40);
    // Plain MPEG-TS carries no sequence numbers, so only the ten RTP datagrams add to expected,
    // while analysed counts all twenty.
    QTest::newRow("MPEG-TS then RTP/MPEG-TS") << "T10 Q10" << PayloadKind::RtpMpegTs << qint64(20) << qint64(10);
    QTest::newRow("RTP then MPEG-TS") << "R10 T10" << PayloadKind::MpegTs << qint64(20) << qint64(10);
    QTest::newRow("RTP/MPEG-TS turns to plain RTP, one count")
        << "Q10 R10" << PayloadKind::Rtp << qint64(20) << qint64(20);
    QTest::newRow("plain RTP turns to RTP/MPEG-TS") << "R10 Q10" << PayloadKind::RtpMpegTs << qint64(20)
                                                    << qint64(20);
    QTest::newRow("RTCP is not RTP") << "C20" << PayloadKind::Unknown << qint64(0) << qint64(0);
    QTest::newRow("RTCP among RTP is a stray") << "R10 C1 R10" << PayloadKind::Rtp << qint64(20) << qint64(20);
    QTest::newRow("new RTP source keeps the kind") << "R10 S10" << PayloadKind::Rtp << qint64(20) << qint64(20);
}

void TestFlowAnalyzer::recognition_and_change_of_kind()
{
    QFETCH(QString, runs);
    Feed feed;
    std::uint64_t gravelin = 0;
    // R and Q share one number and one SSRC, so a change between them leaves no gap. Starting at
    // 65530, the number wraps after six datagrams; the timestamp is computed from it and falls
    // back to 0 as well, which matters to jitter but not to the counts tested here.
    std::uint16_t rtp = 65530, other = 700;
    // Shared by Q and T, so continuity holds when the packets move from plain UDP into RTP. It
    // also serves as content, which makes neighbouring packets differ.
    std::uint8_t cc = 0;
    std::mt19937 random(7);
    for (const QString &run : runs.split(QLatin1Char(' '))) {
        const QChar letter = run[0];
        const int count = run.mid(1).toInt();
        for (int i = 0; i < count; ++i) {
            Bytes d;
            TsPacket p;
            p.cc = cc;
            p.content = cc;
            switch (letter.toLatin1()) {
            case 'G': d = gravelin_bytes(gravelin, std::int64_t(gravelin) * MS); ++gravelin; break;
            case 'R': d = rtp_datagram(rtp, rtp * 90u, 1, 96, media_payload(rtp)); ++rtp; break;
            case 'S': d = rtp_datagram(other, other * 90u, 2, 96, media_payload(other)); ++other; break;
            case 'Q': d = rtp_datagram(rtp, rtp * 90u, 1, 33, ts_bytes(p)); ++rtp; ++cc; break;
            case 'T': d = ts_bytes(p); ++cc; break;
            case 'C':
                // Sender report: version 2, packet type 200, length 6 words, SSRC 1.
                d = rtp_datagram(6, 0, 0, 0, Bytes(16, 0x33));
                // Overwrites the byte that holds the payload type in RTP. The 6 passed as sequence
                // lands where RTCP keeps its length: 28 bytes are seven words, and the field holds
                // one less.
                d[1] = 200;
                // RTCP has its SSRC at byte 4, where rtp_datagram put the timestamp.
                put_be(d.data() + 4, 1, 4);
                break;
            default:
                d.resize(100 + random() % 900);
                for (std::uint8_t &b : d)
                    b = std::uint8_t(random());
                d[0] = 0x00;  // version 0: not RTP, not MPEG-TS, not gravelin-send
                break;
            }
            feed.add(d);
        }
    }
    QTEST(feed.figures().kind, "kind");
    QTEST(qint64(feed.figures().analysed), "analysed");
    QTEST(qint64(feed.figures().expected), "expected");
    // Holds for all rows: neither a change of kind nor strays may invent loss or continuity
    // errors.
    QCOMPARE(feed.figures().lost, std::uint64_t(0));
    QCOMPARE(feed.figures().continuity_errors, std::uint64_t(0));
}

// Noise never passes for a stream: neither bytes at random, nor bytes that
// start like RTP version 2, nor datagrams the size of seven TS packets.
void TestFlowAnalyzer::random_bytes_stay_unrecognised_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<unsigned>("seed");
    QTest::newRow("any bytes, any length") << 0 << 11u;
    QTest::newRow("RTP version 2 first byte") << 1 << 12u;
    QTest::newRow("RTP version 2, no CSRC, no extension") << 2 << 13u;
    QTest::newRow("1316 bytes") << 3 << 14u;
    QTest::newRow("188 bytes") << 4 << 15u;
}

void TestFlowAnalyzer::random_bytes_stay_unrecognised()
{
    QFETCH(int, shape);
    QFETCH(unsigned, seed);
    std::mt19937 random(seed);
    FlowAnalyzer analyzer;
    Bytes d;
    for (int i = 0; i < 10000; ++i) {
        // Shapes 3 and 4 have the length of seven and of one transport stream packet, so only the
        // bytes can give them away. The others have 1 to 1,500 bytes.
        d.resize(shape >= 3 ? (shape == 3 ? 1316 : 188) : 1 + random() % 1500);
        for (std::uint8_t &b : d)
            b = std::uint8_t(random());
        if (shape == 1)
            d[0] = std::uint8_t(0x80 | (d[0] & 0x3F));
        if (shape == 2)
            d[0] = 0x80;
        analyzer.add(d.data(), d.size(), i * MS);
        // Looked at after each datagram, since a kind taken up by mistake could be dropped again
        // before the end.
        if (analyzer.figures().kind != PayloadKind::Unknown)
            QFAIL(qPrintable(QStringLiteral("datagram %1 taken for %2")
                                 .arg(i)
                                 .arg(QString::fromStdString(engine::payload_kind_name(analyzer.figures().kind)))));
    }
    QCOMPARE(analyzer.figures().analysed, std::uint64_t(0));
}

// ---- Text ------------------------------------------------------------------

void TestFlowAnalyzer::text_data()
{
    QTest::addColumn<int>("which");  // 0 summary, 1 lost, 2 jitter, 3 kind name
    QTest::addColumn<FlowFigures>("figures");
    QTest::addColumn<QString>("text");

    // Most figures below start as a copy of this one and change a few fields, so an edit here
    // alters their expected texts too.
    FlowFigures rtp;
    rtp.kind = PayloadKind::Rtp;
    rtp.has_sequence = rtp.has_jitter = true;
    rtp.expected = 10000;
    rtp.lost = 12;
    rtp.out_of_order = 3;
    rtp.jitter_ms = 0.4149;
    QTest::newRow("RTP summary") << 0 << rtp
                                 << QString::fromUtf8("RTP · lost 12 of 10,000 (0.12 %) · out of order 3 · "
                                                      "duplicates 0 · jitter 0.41 ms");
    QTest::newRow("RTP lost") << 1 << rtp << "12 (0.12 %)";
    QTest::newRow("RTP jitter") << 2 << rtp << "0.41 ms";

    FlowFigures tiny = rtp;
    tiny.expected = 2'000'000;
    // One in two million is 0.00005 %, which two decimals would show as 0.00. The text says < 0.01
    // instead, so a loss does not read as none.
    tiny.lost = 1;
    QTest::newRow("share below a hundredth") << 1 << tiny << "1 (< 0.01 %)";
    FlowFigures none = rtp;
    none.lost = 0;
    QTest::newRow("nothing lost") << 1 << none << "0 (0 %)";
    FlowFigures all = rtp;
    all.lost = all.expected;
    QTest::newRow("everything lost") << 1 << all << "10,000 (100.00 %)";

    FlowFigures ts;
    ts.kind = PayloadKind::MpegTs;
    ts.has_continuity = true;
    ts.continuity_errors = 4;
    ts.ts_packets = 1234567;
    QTest::newRow("MPEG-TS summary") << 0 << ts
                                     << QString::fromUtf8("MPEG-TS · continuity errors 4 in 1,234,567 packets");
    QTest::newRow("MPEG-TS has no lost text") << 1 << ts << "";
    QTest::newRow("MPEG-TS has no jitter text") << 2 << ts << "";

    FlowFigures both = rtp;
    both.kind = PayloadKind::RtpMpegTs;
    both.has_continuity = true;
    both.continuity_errors = 9;
    both.ts_packets = 70000;
    both.duplicates = 1;
    both.jitter_ms = 12.3456;
    QTest::newRow("RTP/MPEG-TS summary")
        << 0 << both
        << QString::fromUtf8("RTP/MPEG-TS · lost 12 of 10,000 (0.12 %) · out of order 3 · duplicates 1 · "
                             "continuity errors 9 in 70,000 packets · jitter 12.35 ms");

    FlowFigures own;
    own.kind = PayloadKind::Gravelin;
    own.has_sequence = own.has_jitter = true;
    own.expected = 5;
    // Jitter has no such form for small values: 0.004 is shown as 0.00.
    own.jitter_ms = 0.004;
    QTest::newRow("gravelin-send summary")
        << 0 << own
        << QString::fromUtf8("gravelin-send · lost 0 of 5 (0 %) · out of order 0 · duplicates 0 · jitter 0.00 ms");

    FlowFigures restarted = rtp;
    // Restarts appear in the text only when there are some; the first summary, with none, leaves
    // them out.
    restarted.restarts = 2;
    QTest::newRow("RTP summary with restarts")
        << 0 << restarted
        << QString::fromUtf8("RTP · lost 12 of 10,000 (0.12 %) · out of order 3 · duplicates 0 · restarts 2 · "
                             "jitter 0.41 ms");
    FlowFigures ts_restarted = ts;
    ts_restarted.restarts = 1;  // no sequence numbers, so nothing to restart
    QTest::newRow("MPEG-TS summary never shows restarts")
        << 0 << ts_restarted << QString::fromUtf8("MPEG-TS · continuity errors 4 in 1,234,567 packets");

    QTest::newRow("unknown summary") << 0 << FlowFigures{} << "payload not recognised: bytes and rate only";
    QTest::newRow("unknown name is empty") << 3 << FlowFigures{} << "";
    QTest::newRow("RTP/MPEG-TS name") << 3 << both << "RTP/MPEG-TS";
    QTest::newRow("gravelin-send name") << 3 << own << "gravelin-send";
}

void TestFlowAnalyzer::text()
{
    QFETCH(int, which);
    QFETCH(FlowFigures, figures);
    // Whatever the locale says, the numbers keep a full stop.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // This locale writes a decimal comma, so 0.12 would turn into 0,12 if the text followed it.
    // Where it is not installed, setlocale changes nothing and the rows run under the previous
    // locale.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    std::string text;
    switch (which) {
    case 0: text = engine::figures_summary(figures); break;
    case 1: text = engine::lost_text(figures); break;
    case 2: text = engine::jitter_text(figures); break;
    default: text = engine::payload_kind_name(figures.kind); break;
    }
    // Put back before the comparison, because QTEST leaves the function on a mismatch and the next
    // rows would keep the changed locale.
    std::setlocale(LC_ALL, previous.c_str());
    QTEST(QString::fromStdString(text), "text");
}

void TestFlowAnalyzer::grouped_counts_data()
{
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << quint64(0) << "0";
    QTest::newRow("three digits") << quint64(999) << "999";
    QTest::newRow("four digits") << quint64(1000) << "1,000";
    // Six digits need a single comma; grouping that put one before each full group of three would
    // add another in front.
    QTest::newRow("six digits") << quint64(123456) << "123,456";
    QTest::newRow("seven digits") << quint64(1234567) << "1,234,567";
    // The largest 64-bit count has 20 digits, so the first group has two and six commas follow.
    QTest::newRow("64-bit maximum") << quint64(UINT64_MAX) << "18,446,744,073,709,551,615";
}

void TestFlowAnalyzer::grouped_counts()
{
    QFETCH(quint64, count);
    QTEST(QString::fromStdString(engine::grouped_count(count)), "text");
}

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestFlowAnalyzer)
#include "test_flow_analyzer.moc"
