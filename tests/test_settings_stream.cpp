// The settings stream: the writer's exact bytes and the reader's rules,
// including what it does with damaged and hostile input.

#include "settings/settings_stream.h"

#include <QtEndian>
#include <QtTest/QtTest>
#include <limits>

// Checks both directions of the settings stream by comparing raw bytes with hand-written hex and
// by reading streams back into a Preferences. The hex helpers build a stream from pieces: head
// opens it, field names and values follow, tail closes it, and framed adds the protocol bytes and
// one frame header. The writer tests search the output for a field name and compare what follows
// it, then read the stream back. The reader tests feed assembled streams to read_settings_stream
// and expect either an equal record or an empty result with an error text. Memo indexes count
// upward in stream order, so inserting a text or list into a hand-made stream shifts each later
// index a fetch relies on. Declaring the metatype lets whole Preferences values travel through the
// data tables.
Q_DECLARE_METATYPE(Preferences)

namespace {

QByteArray hex(const char *bytes)
{
    return QByteArray::fromHex(bytes); // blanks between the digits are skipped
}

// Gives the four length bytes that follow opcode 58, low byte first on any host: 1000 becomes e8
// 03 00 00.
QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Pieces of hand-made streams. Every text is followed by a memo store, as the
// writer does; `head` binds the memo indexes 0 to 4.
QByteArray text(QByteArrayView utf8)
{
    // The length goes into a single byte, so the text must be at most 255 bytes of UTF-8. Longer
    // texts need opcode 58 with a four-byte length, which the tests spell out by hand.
    return hex("8c") + char(utf8.size()) + utf8.toByteArray() + hex("94");
}

QByteArray small(int value)
{
    // Holds only 0 to 255, since the value is cut to one byte. A number gets no memo store, so it
    // uses up no memo index.
    return hex("4b") + char(value);
}

// The two texts take 11 and 14 bytes, which is why some cases below skip 25 bytes to get past the
// names. The last three bytes create the field map, store it in the memo and open the mark under
// the keys and values, so chopping 3 leaves a record without any state.
const QByteArray head = text("__main__") + text("Preferences") + hex("93 94") + hex("29 81 94") + hex("7d 94 28");
// Sets the collected items into the map, applies the map to the record, then stops. The first byte
// consumes the mark that head leaves open.
const QByteArray tail = hex("75 62 2e");
// The list is stored in the memo while still empty, so it takes one index and items are appended
// to it afterwards.
const QByteArray empty_list = hex("5d 94");

// Produces 11 bytes before the body: two for the protocol, one for the frame opcode and eight for
// the length. The length counts the body only and is always right here, so a case built with it
// fails for what its body holds.
QByteArray framed(const QByteArray &body)
{
    return hex("80 05 95") + le64(quint64(body.size())) + body;
}

// The three lists every record needs, empty.
const QByteArray empty_lists = text("port") + empty_list + text("join") + empty_list + text("leave") + empty_list;

// The three index fields other than the palette keep their defaults. The palette default of 1
// matches the value a default-built Preferences writes.
Preferences record(QList<qint64> port, QStringList join, QStringList leave = {}, qint64 palette = 1)
{
    Preferences preferences;
    preferences.port = port;
    preferences.join = join;
    preferences.leave = leave;
    preferences.last_palette_index = palette;
    return preferences;
}

// Walks the frames of a written stream: the lengths of the frames and the
// offsets of the bytes that stand outside frames.
struct FrameWalk {
    QList<qsizetype> lengths;
    QList<qsizetype> starts; // offset of each frame's first content byte
};

// Expects output of the writer. A stretch known to lie outside frames is passed by its offset and
// size, and is stepped over without being recorded. The size must be above 0 when the offset is
// given, or the loop would stay where it is; the default offset of -1 matches no position.
FrameWalk walk_frames(const QByteArray &stream, qsizetype unframed_at = -1, qsizetype unframed_size = 0)
{
    FrameWalk walk;
    // The two protocol bytes come before the first frame.
    qsizetype pos = 2;
    while (pos < stream.size()) {
        if (pos == unframed_at) {
            pos += unframed_size;
            continue;
        }
        if (quint8(stream[pos]) != 0x95) {
            walk.lengths.append(-1); // not a frame where one must start
            return walk;
        }
        // Adding 1 skips the opcode, and the eight length bytes after it make the header 9 bytes
        // long. The next frame must therefore start at 9 plus the length.
        const qsizetype length = qsizetype(qFromLittleEndian<quint64>(stream.constData() + pos + 1));
        walk.starts.append(pos + 9);
        walk.lengths.append(length);
        pos += 9 + length;
    }
    return walk;
}

} // namespace

// Qt Test runs the private slots as tests and calls the slot with the suffix _data first to fill
// the table its namesake fetches from, so the paired names must stay in step.
class TestSettingsStream : public QObject {
    Q_OBJECT

private slots:
    void writes_exact_files_data();
    void writes_exact_files();
    void writes_whole_numbers_data();
    void writes_whole_numbers();
    void writes_texts_by_utf8_size_data();
    void writes_texts_by_utf8_size();
    void writes_lists_in_batches_data();
    void writes_lists_in_batches();
    void starts_a_new_frame_past_64_kib();
    void writes_large_texts_outside_frames_data();
    void writes_large_texts_outside_frames();
    void round_trips_data();
    void round_trips();

    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void shares_memo_fetched_texts();
    void survives_hostile_input_data();
    void survives_hostile_input();
};

// --- writer ---------------------------------------------------------------

void TestSettingsStream::writes_exact_files_data()
{
    QTest::addColumn<Preferences>("preferences");
    QTest::addColumn<QByteArray>("expected");

    // Laid out as the byte tables of the format: offset by offset.
    const QByteArray first_start = hex("80 05") + hex("95 94 00 00 00 00 00 00 00")                    // 0, 2
                                   + hex("8c 08") + "__main__" + hex("94")                           // 11, 21
                                   + hex("8c 0b") + "Preferences" + hex("94")                        // 22, 35
                                   + hex("93 94") + hex("29 81 94") + hex("7d 94 28")                // 36..43
                                   + hex("8c 04") + "port" + hex("94") + hex("5d 94")                // 44..52
                                   + hex("8c 0f") + "last_port_index" + hex("94") + hex("4b 00")     // 53..71
                                   + hex("8c 04") + "join" + hex("94") + hex("5d 94")                // 73..81
                                   + hex("8c 0f") + "last_join_index" + hex("94") + hex("4b 00")     // 82..100
                                   + hex("8c 05") + "leave" + hex("94") + hex("5d 94")               // 102..111
                                   + hex("8c 10") + "last_leave_index" + hex("94") + hex("4b 00")    // 112..131
                                   + hex("8c 12") + "last_palette_index" + hex("94") + hex("4b 01")  // 133..154
                                   + hex("75 62 2e");                                                // 156..158
    // Guards the hand-made table itself: 159 bytes less the 11 before the body gives 148, the 94
    // hex in the frame header.
    QCOMPARE(first_start.size(), 159);
    QTest::newRow("first start, 159 bytes") << Preferences{} << first_start;

    // Derived from the first table, so only the differences are spelled out. The port item adds 4
    // bytes and the join item 17, making 169, or a9 hex, in the frame length and 180 in all. The
    // port item goes in first, which is why the join offset then needs 4 added.
    QByteArray seeded = first_start;
    seeded.replace(2, 9, hex("95 a9 00 00 00 00 00 00 00"));
    seeded.insert(53, hex("4d 63 c3 61"));                                     // after the port list's memo store
    seeded.insert(81 + 4 + 1, hex("8c 0d") + "239.254.12.16" + hex("94 61")); // after the join list's memo store
    QCOMPARE(seeded.size(), 180);
    QTest::newRow("seeded, 180 bytes") << record({50019}, {QStringLiteral("239.254.12.16")}) << seeded;
}

void TestSettingsStream::writes_exact_files()
{
    QFETCH(Preferences, preferences);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex so that a mismatch can be read byte by byte in the failure message.
    QCOMPARE(write_settings_stream(preferences).toHex(' '), expected.toHex(' '));
}

// The rows sit on both sides of each change of form. Values 0 to 255 take one byte, up to 65535
// two, and everything else that fits a signed 32-bit number four, negatives included. Beyond that
// comes a byte count and the shortest little-endian two's complement.
void TestSettingsStream::writes_whole_numbers_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("expected");

    const qint64 min64 = std::numeric_limits<qint64>::min();
    const qint64 max64 = std::numeric_limits<qint64>::max();
    QTest::newRow("0") << qint64(0) << hex("4b 00");
    QTest::newRow("255") << qint64(255) << hex("4b ff");
    QTest::newRow("256") << qint64(256) << hex("4d 00 01");
    QTest::newRow("65535") << qint64(65535) << hex("4d ff ff");
    QTest::newRow("65536") << qint64(65536) << hex("4a 00 00 01 00");
    QTest::newRow("70000") << qint64(70000) << hex("4a 70 11 01 00");
    QTest::newRow("-1") << qint64(-1) << hex("4a ff ff ff ff");
    QTest::newRow("2^31-1") << qint64(2147483647) << hex("4a ff ff ff 7f");
    QTest::newRow("-2^31") << qint64(-2147483648LL) << hex("4a 00 00 00 80");
    // Four bytes would be 00 00 00 80, which reads as -2^31, so a fifth byte of 00 keeps the sign
    // positive.
    QTest::newRow("2^31") << qint64(2147483648LL) << hex("8a 05 00 00 00 80 00");
    QTest::newRow("-2^31-1") << qint64(-2147483649LL) << hex("8a 05 ff ff ff 7f ff");
    QTest::newRow("2^32-1") << qint64(4294967295LL) << hex("8a 05 ff ff ff ff 00");
    // The same sign rule one size up: five bytes ending in 80 mean -2^39, as the next row shows,
    // so the positive value needs a sixth byte.
    QTest::newRow("2^39") << (qint64(1) << 39) << hex("8a 06 00 00 00 00 80 00");
    QTest::newRow("-2^39") << -(qint64(1) << 39) << hex("8a 05 00 00 00 00 80");
    QTest::newRow("int64 max") << max64 << hex("8a 08 ff ff ff ff ff ff ff 7f");
    QTest::newRow("int64 min") << min64 << hex("8a 08 00 00 00 00 00 00 00 80");
}

void TestSettingsStream::writes_whole_numbers()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, expected);

    // Once as a field, once as the single item of the port list.
    Preferences preferences;
    preferences.last_join_index = value;
    preferences.port = {value};
    const QByteArray stream = write_settings_stream(preferences);

    // The field name with its header and memo store occurs once in the stream, so the bytes right
    // after it are the value. Looking for the bare number could match elsewhere.
    const QByteArray field_name = hex("8c 0f") + "last_join_index" + hex("94");
    const qsizetype field_at = stream.indexOf(field_name);
    QVERIFY(field_at > 0);
    QCOMPARE(stream.mid(field_at + field_name.size(), expected.size() + 2).toHex(' '),
             (expected + hex("8c 05")).toHex(' ')); // the next field name follows directly

    // A list with one item is written as the item followed by 61, with no mark before it. The
    // comparison starts right after the list's memo store, so a stray mark would show.
    const QByteArray port_list = hex("8c 04") + "port" + hex("94 5d 94");
    const qsizetype port_at = stream.indexOf(port_list);
    QVERIFY(port_at > 0);
    QCOMPARE(stream.mid(port_at + port_list.size(), expected.size() + 1).toHex(' '), (expected + hex("61")).toHex(' '));

    const std::optional<Preferences> read = read_settings_stream(stream);
    QVERIFY(read);
    QCOMPARE(read->last_join_index, value);
    QCOMPARE(read->port, QList<qint64>{value});
}

// Both non-empty rows hold 128 characters, but 127 * 2 + 1 is 255 bytes and 128 * 2 is 256. Only
// the byte count can explain the different headers.
void TestSettingsStream::writes_texts_by_utf8_size_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("header");

    // Two-byte characters, so a count of characters instead of bytes shows.
    const QString e_acute = QString(QChar(0x00E9));
    QTest::newRow("255 bytes: short text") << e_acute.repeated(127) + QLatin1Char('a') << hex("8c ff");
    QTest::newRow("256 bytes: 4-byte length") << e_acute.repeated(128) << hex("58 00 01 00 00");
    QTest::newRow("empty") << QString() << hex("8c 00");
}

void TestSettingsStream::writes_texts_by_utf8_size()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, header);

    const QByteArray stream = write_settings_stream(record({}, {address}));
    const QByteArray join_list = hex("8c 04") + "join" + hex("94 5d 94");
    const qsizetype at = stream.indexOf(join_list);
    QVERIFY(at > 0);
    // After the text come its memo store and the single append, whichever length form was used.
    const QByteArray expected = header + address.toUtf8() + hex("94 61");
    QCOMPARE(stream.mid(at + join_list.size(), expected.size()).toHex(' '), expected.toHex(' '));

    const std::optional<Preferences> read = read_settings_stream(stream);
    QVERIFY(read);
    QCOMPARE(read->join, QStringList{address});
}

// A batch holds at most 1000 items. There is no row for one item, because a list of one is written
// without a mark and the expected bytes built by the test would not fit it.
void TestSettingsStream::writes_lists_in_batches_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("batches");

    QTest::newRow("2 items: one batch") << 2 << QList<int>{2};
    QTest::newRow("1000 items: one batch") << 1000 << QList<int>{1000};
    QTest::newRow("1001 items: 1000 and 1") << 1001 << QList<int>{1000, 1};
    QTest::newRow("2500 items") << 2500 << QList<int>{1000, 1000, 500};
}

void TestSettingsStream::writes_lists_in_batches()
{
    QFETCH(int, count);
    QFETCH(QList<int>, batches);

    Preferences preferences;
    // The remainder keeps each number within one byte, as small requires, and lets 2500 items be
    // told apart by position within a run of 256.
    for (int i = 0; i < count; ++i)
        preferences.port.append(i % 256);
    const QByteArray stream = write_settings_stream(preferences);

    QByteArray expected = hex("5d 94");
    // Runs on across batches, so an item dropped or repeated where two batches meet makes the
    // comparison fail.
    int next = 0;
    for (int batch : batches) {
        // Each batch is bracketed by its own mark and append-many, even the last batch of one item
        // in the 1001 row.
        expected += hex("28");
        for (int i = 0; i < batch; ++i, ++next)
            expected += small(next % 256);
        expected += hex("65");
    }
    // Ending on the next field name shows that no empty batch follows the last item.
    expected += hex("8c 0f") + "last_port_index";
    const QByteArray port_name = hex("8c 04") + "port" + hex("94");
    const qsizetype at = stream.indexOf(port_name);
    QVERIFY(at > 0);
    QCOMPARE(stream.mid(at + port_name.size(), expected.size()), expected);

    const std::optional<Preferences> read = read_settings_stream(stream);
    QVERIFY(read);
    QCOMPARE(read->port, preferences.port);
}

void TestSettingsStream::starts_a_new_frame_past_64_kib()
{
    // Each address is one value of 16 bytes: 8C 0D, 13 bytes, memo store.
    Preferences preferences;
    for (int i = 0; i < 6000; ++i)
        preferences.join.append(QStringLiteral("239.%1.%2.%3").arg(100 + i / 1000).arg(100 + i / 10 % 100).arg(100 + i % 10));
    const QByteArray stream = write_settings_stream(preferences);

    const FrameWalk walk = walk_frames(stream);
    QCOMPARE(walk.lengths.size(), 2);
    // Rejects the -1 that the walk records for a missing frame, so the second entry of starts
    // exists when it is used below.
    QVERIFY(walk.lengths[1] > 0);
    // The first frame is cut at the first value boundary at or past 65,536 bytes.
    QVERIFY2(walk.lengths[0] >= 65536 && walk.lengths[0] < 65536 + 16 + 2, qPrintable(QString::number(walk.lengths[0])));
    // The limit is reached near item 3,637, well inside a batch of 1000. That is why an item
    // follows here and not a mark; another item count or size could move the cut onto a batch
    // edge.
    QCOMPARE(quint8(stream[walk.starts[1]]), quint8(0x8C)); // a list item opens the second frame
    QCOMPARE(walk.starts[1] + walk.lengths[1], stream.size());
    QCOMPARE(stream.back(), '\x2e');

    const std::optional<Preferences> read = read_settings_stream(stream);
    QVERIFY(read);
    QCOMPARE(*read, preferences);
}

// The size of the text itself decides, not the size with its opcode and length: 65535 stays in the
// frame and 65536 leaves it.
void TestSettingsStream::writes_large_texts_outside_frames_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("outside");

    QTest::newRow("65535 bytes: in its frame") << 65535 << false;
    QTest::newRow("65536 bytes: outside frames") << 65536 << true;
    QTest::newRow("200000 bytes: outside frames") << 200000 << true;
}

void TestSettingsStream::writes_large_texts_outside_frames()
{
    QFETCH(int, size);
    QFETCH(bool, outside);

    const QString large(size, QLatin1Char('x'));
    // The short neighbours show that the list goes on correctly on both sides of the large text.
    const Preferences preferences = record({1}, {QStringLiteral("a"), large, QStringLiteral("b")});
    const QByteArray stream = write_settings_stream(preferences);

    const QByteArray large_opcode = hex("58") + le32(quint32(size));
    // Sixteen characters of the text are added to the header so that a chance match on the five
    // header bytes alone is not taken for it.
    const qsizetype large_at = stream.indexOf(large_opcode + large.toLatin1().left(16));
    QVERIFY(large_at > 0);
    // Points at the memo store of the large text, the first byte after its characters.
    const qsizetype after_large = large_at + large_opcode.size() + size;
    if (outside) {
        // The walk must be told where the unframed stretch lies, since the opcode there is not a
        // frame opcode and would end the walk with -1.
        const FrameWalk walk = walk_frames(stream, large_at, after_large - large_at);
        QCOMPARE(walk.lengths.size(), 2);
        QCOMPARE(walk.starts[0] + walk.lengths[0], large_at);        // the frame ends before the opcode
        QCOMPARE(walk.starts[1], after_large + 9);                   // a new frame follows the text
        QCOMPARE(quint8(stream[walk.starts[1]]), quint8(0x94));       // holding first its memo store
        QCOMPARE(walk.starts[1] + walk.lengths[1], stream.size());
    } else {
        const FrameWalk walk = walk_frames(stream);
        QCOMPARE(walk.lengths.size(), 2); // the large text fills the first frame; "b" starts the next
        QVERIFY(walk.starts[0] < large_at);
        // The bytes before the text plus its header and 65535 characters already pass 65,536, but
        // the cut waits for the memo store, because a value is not split from it.
        QCOMPARE(walk.starts[0] + walk.lengths[0], after_large + 1); // text and its memo store inside
        QCOMPARE(stream.mid(walk.starts[1], 3), hex("8c 01") + "b");
    }

    const std::optional<Preferences> read = read_settings_stream(stream);
    QVERIFY(read);
    QCOMPARE(*read, preferences);
}

void TestSettingsStream::round_trips_data()
{
    QTest::addColumn<Preferences>("preferences");

    QTest::newRow("defaults") << Preferences{};
    QTest::newRow("seeded") << record({50019}, {QStringLiteral("239.254.12.16")});
    // The port numbers pass through each integer form: one, two and four bytes, and the counted
    // form for 2^31 and the smallest 64-bit value. One address appears in both join and leave.
    Preferences mixed = record({-1, 0, 255, 256, 65536, 2147483648LL, std::numeric_limits<qint64>::min()},
                               {QStringLiteral("239.1.1.1"), QStringLiteral("239.2.2.2")},
                               {QStringLiteral("239.2.2.2"), QStringLiteral("239.3.3.3")}, 0);
    mixed.last_port_index = -7;
    mixed.last_join_index = std::numeric_limits<qint64>::max();
    mixed.last_leave_index = 300;
    QTest::newRow("every kind") << mixed;
    QTest::newRow("texts beyond ASCII, repeated, empty")
        << record({}, {QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"), QString(), QString()},
                  {QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80")}, 7);
}

void TestSettingsStream::round_trips()
{
    QFETCH(Preferences, preferences);
    const QByteArray stream = write_settings_stream(preferences);
    QString error;
    const std::optional<Preferences> read = read_settings_stream(stream, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(*read, preferences);
    // Writing the result again must give the same bytes, which also catches a difference that
    // comparing the two records might not notice.
    QCOMPARE(write_settings_stream(*read), stream);
}

// --- reader ---------------------------------------------------------------

void TestSettingsStream::reads_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Preferences>("expected");

    // Memo indexes after `head`: 5 is the first field name.
    QTest::newRow("fields in another order")
        << framed(head + text("last_palette_index") + small(0) + text("leave") + empty_list + text("last_join_index") +
                  small(4) + text("join") + empty_list + text("last_port_index") + small(3) + text("last_leave_index") +
                  small(5) + text("port") + empty_list + hex("28") + small(9) + small(8) + hex("65") + tail)
        << [] {
               Preferences p = record({9, 8}, {}, {}, 0);
               p.last_port_index = 3;
               p.last_join_index = 4;
               p.last_leave_index = 5;
               return p;
           }();
    // 5 "join", 6 join list, 7 "239.1.1.1", 8 "leave", 9 leave list
    QTest::newRow("leave fetches a join text (1-byte memo index)")
        << framed(head + text("join") + empty_list + text("239.1.1.1") + hex("61") + text("leave") + empty_list +
                  hex("68 07 61") + text("port") + empty_list + tail)
        << record({}, {QStringLiteral("239.1.1.1")}, {QStringLiteral("239.1.1.1")});
    // The same stream as the row before, with the index 7 spelled in four little-endian bytes.
    QTest::newRow("text fetched with the 4-byte memo index")
        << framed(head + text("join") + empty_list + text("239.1.1.1") + hex("61") + text("leave") + empty_list +
                  hex("6a 07 00 00 00 61") + text("port") + empty_list + tail)
        << record({}, {QStringLiteral("239.1.1.1")}, {QStringLiteral("239.1.1.1")});
    // Covers a number and a list. The palette goes from 1 to 0, and port goes from the empty list
    // in empty_lists to a second list that holds 7.
    QTest::newRow("a key given twice takes its later value")
        << framed(head + empty_lists + text("last_palette_index") + small(1) + text("last_palette_index") + small(0) +
                  text("port") + empty_list + small(7) + hex("61") + tail)
        << record({7}, {}, {}, 0);
    // 5 "port", 6 the port list: stored empty, filled through a later fetch.
    QTest::newRow("a memo-stored list is fetched filled")
        << framed(head + text("port") + empty_list + small(1) + hex("61") + text("port") + hex("68 06") + small(2) +
                  hex("61") + text("join") + empty_list + text("leave") + empty_list + tail)
        << record({1, 2}, {});
    // Number fields may be absent and then keep the value of a default-built Preferences. The
    // lists may not: a stream without leave is refused further down.
    QTest::newRow("no theme field: dark")
        << framed(head + empty_lists + text("last_port_index") + small(2) + tail)
        << [] {
               Preferences p;
               p.last_port_index = 2;
               return p;
           }();
    // Frames are optional for the reader. In the counted form, 8a 00 has no bytes and means 0, and
    // a single ff means -1 because the top bit carries the sign.
    QTest::newRow("no frame, every integer form")
        << hex("80 05") + head + text("port") + empty_list + hex("28") + hex("4d 63 c3") + hex("4a ff ff ff ff") +
               hex("8a 00") + hex("8a 01 ff") + hex("8a 05 00 00 00 80 00") + hex("8a 08 00 00 00 00 00 00 00 80") +
               hex("65") + text("join") + empty_list + text("leave") + empty_list + tail
        << record({50019, -1, 0, -1, 2147483648LL, std::numeric_limits<qint64>::min()}, {});
    // Starts in the middle of the record: the map and mark opened by head in the first frame are
    // still on the stack when this frame adds the fields.
    const QByteArray second_frame = text("port") + empty_list + text("leave") + empty_list + text("join") + empty_list +
                                    hex("58 03 00 00 00") + "a.b" + hex("94 61") + tail;
    QTest::newRow("protocol 4, two frames, a 4-byte text, bytes after stop")
        << hex("80 04 95") + le64(quint64(head.size())) + head + hex("95") + le64(quint64(second_frame.size())) +
               second_frame + "junk"
        << record({}, {QStringLiteral("a.b")});
    // A mark closed at once by append-many adds nothing and is not an error.
    QTest::newRow("appending to an empty batch")
        << framed(head + text("port") + empty_list + hex("28 65") + text("join") + empty_list + text("leave") +
                  empty_list + tail)
        << Preferences{};
}

void TestSettingsStream::reads()
{
    QFETCH(QByteArray, stream);
    QFETCH(Preferences, expected);
    QString error;
    const std::optional<Preferences> read = read_settings_stream(stream, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(*read, expected);
    // Success must leave the error text empty, so a caller never sees a message beside a valid
    // result.
    QVERIFY(error.isEmpty());
}

void TestSettingsStream::refuses_data()
{
    QTest::addColumn<QByteArray>("stream");

    const QByteArray good = write_settings_stream(Preferences{});
    QVERIFY(read_settings_stream(good)); // the cases below differ from a good stream in one point
    // Drops the protocol bytes and the frame header, leaving the 148 bytes that framed can wrap
    // again after a change.
    const QByteArray good_body = good.mid(11);

    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("JSON text") << QByteArray(R"({"port": [50019], "join": ["239.254.12.16"]})");
    QTest::newRow("no protocol opcode first") << good_body;
    QTest::newRow("protocol 6") << QByteArray(good).replace(1, 1, "\x06");
    QTest::newRow("wrong class name")
        << framed(text("__main__") + text("Preference") + good_body.mid(25));
    QTest::newRow("wrong module name")
        << framed(text("builtins") + text("Preferences") + good_body.mid(25));
    // The header still promises 148 bytes while only 89 follow it.
    QTest::newRow("cut short inside its frame") << good.left(100);
    // Framed again after the cut, so the frame length is right and the missing stop is what
    // remains to be noticed.
    QTest::newRow("cut short before stop") << framed(good_body.chopped(1));
    QTest::newRow("unknown opcode") << framed(good_body.chopped(1) + hex("00"));
    // All nine bytes are zero, so the number itself would fit; the count above 8 is what gets it
    // refused.
    QTest::newRow("long integer of 9 bytes")
        << framed(head + empty_lists + text("last_port_index") + hex("8a 09 00 00 00 00 00 00 00 00 00") + tail);
    // Puts raw item bytes into an otherwise complete record. The item must bring its own memo
    // store if it is a text, and would then get index 7, after the name join at 5 and its list at
    // 6.
    const auto join_item = [&](const QByteArray &item) {
        return framed(head + text("join") + empty_list + item + hex("61") + text("port") + empty_list + text("leave") +
                      empty_list + tail);
    };
    // Proves the frame around the item is good, using a valid two-byte character, so the UTF-8
    // rows below fail for their text.
    QVERIFY(read_settings_stream(join_item(hex("8c 02 c3 a9 94"))));
    QTest::newRow("bad UTF-8: stray continuation") << join_item(hex("8c 02 c3 28 94"));
    QTest::newRow("bad UTF-8: overlong") << join_item(hex("8c 02 c0 af 94"));
    QTest::newRow("bad UTF-8: surrogate") << join_item(hex("8c 03 ed a0 80 94"));
    QTest::newRow("bad UTF-8: beyond U+10FFFF") << join_item(hex("8c 04 f4 90 80 80 94"));
    QTest::newRow("bad UTF-8: cut character") << join_item(hex("8c 02 e2 82 94"));
    QTest::newRow("number in join") << join_item(small(1));
    QTest::newRow("unknown key") << framed(head + empty_lists + text("colour") + small(1) + tail);
    QTest::newRow("number where a list belongs")
        << framed(head + text("port") + small(1) + text("join") + empty_list + text("leave") + empty_list + tail);
    QTest::newRow("text where a number belongs") << framed(head + empty_lists + text("last_palette_index") + text("1") + tail);
    QTest::newRow("text in port")
        << framed(head + text("port") + empty_list + text("1") + hex("61") + text("join") + empty_list + text("leave") +
                  empty_list + tail);
    QTest::newRow("number as a key") << framed(head + empty_lists + small(1) + small(1) + tail);
    QTest::newRow("missing leave list") << framed(head + text("port") + empty_list + text("join") + empty_list + tail);
    // Index 64 is far above what this stream has stored at that point, namely 0 to 6.
    QTest::newRow("unbound memo index") << join_item(hex("68 40"));
    QTest::newRow("memo store on an empty stack") << hex("80 05 94") + good.mid(2);
    QTest::newRow("empty stack at stop") << hex("80 05 2e");
    QTest::newRow("two values at stop") << framed(good_body.chopped(1) + small(1) + hex("2e"));
    QTest::newRow("a number as the result") << hex("80 05 4b 01 2e");
    // Leaves out the map and mark, so the record exists at stop but never received its state.
    QTest::newRow("record never built") << framed(head.chopped(3) + hex("2e"));
    // Applies a second, empty map to a record that is already complete.
    QTest::newRow("record built twice") << framed(good_body.chopped(1) + hex("7d 62 2e"));
    QTest::newRow("mark still open at stop") << framed(good_body.chopped(1) + hex("28 2e"));
    QTest::newRow("append many without a mark") << hex("80 05 5d 94 4b 01 65 2e");
    // The mark then has seven values above it, three pairs and a lone key, and an odd count cannot
    // be paired.
    QTest::newRow("set items with a key and no value") << framed(head + empty_lists + text("port") + tail);
    QTest::newRow("append to a number") << framed(head + empty_lists + small(1) + small(2) + hex("61") + tail);
    // The append finds nothing above the new mark. The lists below it belong to the outer group
    // and must not be taken to satisfy it.
    QTest::newRow("pop across a mark") << framed(head + empty_lists + hex("28 61 65") + tail);
    QTest::newRow("new record with arguments")
        << framed(text("__main__") + text("Preferences") + hex("93 94 5d 81 94 7d 94 28") + empty_lists + tail);
    QTest::newRow("state is not a map") << framed(head.chopped(3) + hex("5d 62 2e"));
    // Claims 149 bytes where 148 remain, the smallest possible overrun.
    QTest::newRow("frame runs past the end") << QByteArray(good).replace(2, 9, hex("95 95 00 00 00 00 00 00 00"));
    // Five bytes end the frame three characters into the first name, although the file itself goes
    // on.
    QTest::newRow("frame shorter than its opcode's operands")
        << QByteArray(good).replace(2, 9, hex("95 05 00 00 00 00 00 00 00"));
    // The outer length counts the extra opcode, the nine bytes of the inner header and the body,
    // 158 in all, so it matches the data and the inner frame lies wholly inside.
    QTest::newRow("frame begins inside a frame")
        << hex("80 05 95") + le64(quint64(good_body.size() + 9 + 1)) + hex("29") + hex("95 00 00 00 00 00 00 00 00") +
               good_body;
}

void TestSettingsStream::refuses()
{
    QFETCH(QByteArray, stream);
    QString error;
    const std::optional<Preferences> read = read_settings_stream(stream, &error);
    QVERIFY(!read);
    QVERIFY(!error.isEmpty());
    // Keeps messages short whatever the input holds.
    QVERIFY2(error.size() < 120, qPrintable(error));
}

void TestSettingsStream::shares_memo_fetched_texts()
{
    // One 1,000-byte address fetched 100,000 times: decoding each fetch anew
    // would turn a 300 KB file into 200 MB of text.
    const QByteArray address(1000, 'a');
    QByteArray fetches;
    for (int i = 0; i < 100000; ++i)
        fetches += hex("68 07 61");
    // The address is longer than text can express, so its header is written out. It becomes memo
    // index 7, after the name join and its list, and each fetch names that index.
    const QByteArray stream = framed(head + text("join") + empty_list + hex("58") + le32(1000) + address + hex("94 61") +
                                     text("leave") + empty_list + fetches + text("port") + empty_list + tail);
    QString error;
    const std::optional<Preferences> read = read_settings_stream(stream, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(read->leave.size(), 100000);
    QCOMPARE(read->leave.back(), QString::fromLatin1(address));
    // Equal data pointers mean that the strings share one buffer, which QString does until one of
    // them is changed. Comparing contents would pass for separate copies too. The first and the
    // last fetch are checked.
    QCOMPARE(read->leave.front().constData(), read->join.front().constData());
    QCOMPARE(read->leave.back().constData(), read->join.front().constData());
}

void TestSettingsStream::survives_hostile_input_data()
{
    QTest::addColumn<QByteArray>("stream");

    // Deep enough that code recursing once per level, while reading or while freeing the values,
    // could run out of call stack.
    const int depth = 1000000;
    // Only three bytes follow the claimed length of 2^32-1, so the claim has to be checked against
    // the data left before any memory is reserved for it.
    QTest::newRow("text claiming 4 GB") << hex("80 05 58 ff ff ff ff") + "abc";
    QTest::newRow("framed text claiming 4 GB") << framed(hex("58 ff ff ff ff") + "abc");
    // As a signed 64-bit size this length is -1, and added to a position without a check it would
    // wrap and could pass for a valid end.
    QTest::newRow("frame claiming 2^64-1 bytes") << hex("80 05 95 ff ff ff ff ff ff ff ff 2e");
    // Only index 0 has been stored. A memo that grew to fit the requested index would need over
    // four billion entries.
    QTest::newRow("huge memo index") << hex("80 05 4b 00 94 6a ff ff ff ff 2e");
    QTest::newRow("a million marks") << hex("80 05") + QByteArray(depth, '\x28') + hex("2e");
    // Each list appended into the one before it: a chain a million deep.
    QTest::newRow("lists nested a million deep")
        << hex("80 05") + QByteArray(depth, '\x5d') + QByteArray(depth - 1, '\x61') + hex("2e");
    QTest::newRow("a million maps under a million marks")
        << hex("80 05") + QByteArray(depth, '\x7d') + QByteArray(depth, '\x28') + hex("2e");
    // 5 "port", 6 the port list, then the list appended into itself.
    QTest::newRow("port list holding itself")
        << framed(head + text("port") + empty_list + hex("68 06 61") + text("join") + empty_list + text("leave") +
                  empty_list + tail);
    // The one list is stored under 0 to 999,999, and the two fetches ask for 255 and 999,999, the
    // last index in use. Both are bound, so the stream fails only at stop, with three values on
    // the stack.
    QTest::newRow("a million memo stores and fetches")
        << hex("80 05 5d") + QByteArray(depth, '\x94') + hex("68 ff 6a 3f 42 0f 00 2e");
    QTest::newRow("frame length of frame opcodes") << hex("80 05") + QByteArray(9 * 1000, '\x95') + hex("2e");
    // Empty frames add nothing to the stack, so stop finds it empty.
    QTest::newRow("a thousand empty frames") << hex("80 05") + hex("95 00 00 00 00 00 00 00 00").repeated(1000) + hex("2e");
}

void TestSettingsStream::survives_hostile_input()
{
    QFETCH(QByteArray, stream);
    QString error;
    // A refusal is half of the check; the other half is that the call returns at all, without a
    // crash or a hang.
    QVERIFY(!read_settings_stream(stream, &error));
    QVERIFY(!error.isEmpty());
    // Every proper prefix fails as well, each by its own reason, without reading
    // past its end (the sanitizer build checks the "without").
    for (qsizetype cut : {qsizetype(1), qsizetype(3), stream.size() / 2, stream.size() - 1})
        QVERIFY(!read_settings_stream(QByteArrayView(stream).first(cut)));
}

// Runs the tests under a QCoreApplication, as nothing here needs a display. The moc file is
// included because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettingsStream)
#include "test_settings_stream.moc"
