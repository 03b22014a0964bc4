/*
 * Converts preferences to and from a binary stream of opcodes for a small stack machine. Writing
 * is one pass in a fixed order: class reference, record, map of fields, build, stop, with frame
 * lengths filled in along the way. Reading runs the opcodes over a stack, marks and a memo that
 * all refer to one value table; at the stop opcode the single remaining record is checked and only
 * then copied into Preferences. The reader accepts more than the writer emits, such as memo
 * fetches and absent number fields. The first failure ends a read and supplies the message for the
 * caller.
 */
#include "settings/settings_stream.h"

#include <QHash>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace {

// The byte values as they stand in the stream; multi-byte operands follow in little-endian order.
// The two memo fetches are read but never written. A new opcode needs a case in
// StreamReader::step(), whose default branch refuses every byte it does not know.
enum Opcode : quint8 {
    PROTOCOL = 0x80,
    FRAME = 0x95,
    SHORT_TEXT = 0x8C,
    TEXT = 0x58,
    MEMO_STORE = 0x94,
    MEMO_FETCH_1 = 0x68,
    MEMO_FETCH_4 = 0x6A,
    CLASS_REFERENCE = 0x93,
    EMPTY_ARGUMENTS = 0x29,
    NEW_RECORD = 0x81,
    EMPTY_MAP = 0x7D,
    EMPTY_LIST = 0x5D,
    MARK = 0x28,
    SET_ITEMS = 0x75,
    APPEND = 0x61,
    APPEND_MANY = 0x65,
    INTEGER_1 = 0x4B,
    INTEGER_2 = 0x4D,
    INTEGER_4 = 0x4A,
    LONG_INTEGER = 0x8A,
    BUILD = 0x62,
    STOP = 0x2E,
};

// Written as the version, and the highest version the reader takes; lower ones pass.
constexpr quint8 PROTOCOL_NUMBER = 5;
// A soft limit on payload bytes: a frame closes at the first value boundary at or past it, so its
// last value may carry it beyond. Texts of this size or more stand outside frames.
constexpr qsizetype FRAME_TARGET = 65536;
// The FRAME opcode and its 8-byte length, which does not count these nine bytes.
constexpr qsizetype FRAME_HEADER_SIZE = 9;
constexpr qsizetype SHORT_TEXT_MAX = 255;
constexpr int APPEND_BATCH = 1000;

constexpr char MODULE_NAME[] = "__main__";
constexpr char CLASS_NAME[] = "Preferences";

// In record order; the writer relies on it, the reader maps names to slots.
enum Field { PORT, LAST_PORT_INDEX, JOIN, LAST_JOIN_INDEX, LEAVE, LAST_LEAVE_INDEX, LAST_PALETTE_INDEX, FIELD_COUNT };
// Indexed by Field, so both must keep the same order. The names are also the keys in stored files:
// after renaming one, a file saved under the former name fails in build() with an unknown key.
constexpr std::array<const char *, FIELD_COUNT> FIELD_NAMES = {
    "port", "last_port_index", "join", "last_join_index", "leave", "last_leave_index", "last_palette_index",
};

// Tells build() which kind a field must have. A new list field has to be added here too, or its
// list is refused for not being a number.
bool is_list_field(int field)
{
    return field == PORT || field == JOIN || field == LEAVE;
}

// ---------------------------------------------------------------------------
// Writer

class StreamWriter {
public:
    // Fills in the last frame's length, which would otherwise stay eight zero bytes. The buffer is
    // moved out, so this must be the last call on a writer.
    QByteArray finish()
    {
        close_frame();
        return std::move(out_);
    }

    // Appends to out_ directly instead of through framed(), so these two bytes stand before the
    // first frame. They must come first, because the reader refuses a stream that starts with any
    // other opcode.
    void protocol()
    {
        out_.append(char(PROTOCOL));
        out_.append(char(PROTOCOL_NUMBER));
    }

    // Frames end only between values, so no opcode ever straddles two frames
    // (the reader refuses one that does).
    void begin_value()
    {
        if (frame_start_ >= 0 && frame_length() >= FRAME_TARGET)
            close_frame();
    }

    void opcode(Opcode code) { framed(QByteArrayView(reinterpret_cast<const char *>(&code), 1)); }

    // Takes the first form that fits. The one- and two-byte forms are unsigned, so 50019 (0xC363)
    // becomes 4D 63 C3, while -1 already needs the signed four-byte form.
    void whole_number(qint64 value)
    {
        if (value >= 0 && value <= 0xFF) {
            const char bytes[] = {char(INTEGER_1), char(value)};
            framed(QByteArrayView(bytes, 2));
        } else if (value >= 0 && value <= 0xFFFF) {
            char bytes[3] = {char(INTEGER_2)};
            qToLittleEndian<quint16>(quint16(value), bytes + 1);
            framed(QByteArrayView(bytes, 3));
        } else if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max()) {
            char bytes[5] = {char(INTEGER_4)};
            qToLittleEndian<qint32>(qint32(value), bytes + 1);
            framed(QByteArrayView(bytes, 5));
        } else {
            // Only values outside the 32-bit range get here, so the count is 5 to 8. 2147483648
            // takes five bytes, 00 00 00 80 00, because in four its top bit would be read as a
            // sign.
            const int count = fewest_bytes(value);
            char bytes[2 + 8] = {char(LONG_INTEGER), char(count)};
            char all[8];
            qToLittleEndian<qint64>(value, all);
            // Little-endian order puts the low bytes first, so a prefix is enough; the bytes left
            // out merely repeat the sign.
            std::memcpy(bytes + 2, all, size_t(count));
            framed(QByteArrayView(bytes, 2 + count));
        }
    }

    void text(const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        // The form depends on UTF-8 bytes, not characters: 200 characters of two bytes each make
        // 400 bytes and need the long header.
        const qsizetype size = utf8.size();
        char header[5];
        qToLittleEndian<quint32>(quint32(size), header + 1);
        if (size >= FRAME_TARGET) {
            // Too large for a frame: it goes out on its own, and the memo store
            // after it opens the next frame.
            close_frame();
            header[0] = char(TEXT);
            out_.append(header, 5);
            out_.append(utf8);
        } else if (size <= SHORT_TEXT_MAX) {
            const char short_header[] = {char(SHORT_TEXT), char(size)};
            framed(QByteArrayView(short_header, 2));
            framed(utf8);
        } else {
            header[0] = char(TEXT);
            framed(QByteArrayView(header, 5));
            framed(utf8);
        }
        opcode(MEMO_STORE);
    }

    // Leaves the list on the stack. The write_item callback must push exactly one value per call,
    // since the append opcodes take whatever lies above the list or the mark. An empty list gets
    // no append opcode at all.
    template <typename List, typename WriteItem>
    void list(const List &items, WriteItem write_item)
    {
        opcode(EMPTY_LIST);
        opcode(MEMO_STORE);
        const qsizetype count = items.size();
        // APPEND takes the single value on top of the stack, so no mark is needed.
        if (count == 1) {
            begin_value();
            write_item(items.front());
            opcode(APPEND);
            return;
        }
        // Each batch has its own mark and append: 2500 items go out as 1000, 1000 and 500, which
        // the reader adds to the same list in order.
        for (qsizetype first = 0; first < count; first += APPEND_BATCH) {
            opcode(MARK);
            const qsizetype end = std::min<qsizetype>(count, first + APPEND_BATCH);
            for (qsizetype i = first; i < end; ++i) {
                begin_value();
                write_item(items[i]);
            }
            opcode(APPEND_MANY);
        }
    }

private:
    // Compares with the two's complement range of each size; one byte gives a limit of 128 and so
    // holds -128 to 127. The loop stops at seven because the limit for eight does not fit a
    // qint64, and eight bytes hold any value anyway.
    static int fewest_bytes(qint64 value)
    {
        for (int count = 1; count < 8; ++count) {
            const qint64 limit = qint64(1) << (8 * count - 1);
            if (value >= -limit && value < limit)
                return count;
        }
        return 8;
    }

    // Payload bytes so far. Meaningful only while a frame is open, so callers test frame_start_
    // first.
    qsizetype frame_length() const { return out_.size() - frame_start_ - FRAME_HEADER_SIZE; }

    // A frame is opened by the first byte that needs one, so no frame is ever
    // left empty (for instance right before a text that stands outside frames).
    void framed(QByteArrayView bytes)
    {
        if (frame_start_ < 0) {
            frame_start_ = out_.size();
            out_.append(char(FRAME));
            // Room for the length, which is known only when close_frame() writes it over these
            // bytes.
            out_.append(8, '\0');
        }
        out_.append(bytes);
    }

    void close_frame()
    {
        if (frame_start_ < 0)
            return;
        qToLittleEndian<quint64>(quint64(frame_length()), out_.data() + frame_start_ + 1);
        frame_start_ = -1;
    }

    QByteArray out_;
    // Offset of the open frame's opcode in out_, or -1 when none is open. An offset stays valid
    // when the growing buffer moves.
    qsizetype frame_start_ = -1;
};

// ---------------------------------------------------------------------------
// Reader
//
// Every value lives in one table owned by the reader and is named by its
// position there. Lists, maps, the stack and the memo hold positions, never
// copies, so a memo fetch yields the very list that was stored, a list can hold
// itself without owning itself, and nothing walks a value recursively.
// Each opcode consumes at least one byte and makes at most one value, so all
// tables stay linear in the input size whatever lengths or indexes it claims.

enum class Kind : quint8 { Number, Text, List, Map, Arguments, Class, Record };

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Number: return "a number";
    case Kind::Text: return "a text";
    case Kind::List: return "a list";
    case Kind::Map: return "a map";
    case Kind::Arguments: return "an argument list";
    case Kind::Class: return "a class";
    case Kind::Record: return "a record";
    }
    return "a value";
}

using ValueId = quint32;
// Can't collide with a real id: run() refuses inputs of this size or more, and there are never
// more values than input bytes.
constexpr ValueId NO_VALUE = std::numeric_limits<ValueId>::max();
constexpr quint32 NO_SLOT = std::numeric_limits<quint32>::max();

// The same size for every kind. Text bytes stay in the input and entries of lists and maps in side
// tables, so what slot and number mean depends on kind, which must be checked before they are
// used.
struct Value {
    Kind kind;
    quint32 slot;  // Text: byte count; List, Map, Record: position in its own table (or NO_SLOT)
    qint64 number; // Number: the number; Text: offset of its bytes in the input
};

struct RecordState {
    // Value ids indexed by Field, with NO_VALUE for a field the stream did not set.
    std::array<ValueId, FIELD_COUNT> fields;
    // Set by build(), which refuses a second build; finish() refuses a record without one.
    bool built = false;
};

// QString::fromUtf8 replaces malformed bytes instead of reporting them, so a damaged text has to
// be caught here to make the read fail rather than return altered history.
bool is_valid_utf8(const uchar *bytes, qsizetype size)
{
    qsizetype i = 0;
    while (i < size) {
        const uchar lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int extra;
        uchar low = 0x80, high = 0xBF; // allowed range of the first continuation byte
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
        // characters.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            // For example E0 80 AF, a three-byte spelling of "/", fails because 0x80 lies below
            // 0xA0.
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // beyond U+10FFFF
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes: a lone C3 at the end leaves 1, which is not more
        // than 1, so it is refused before the next byte is touched.
        if (size - i <= extra)
            return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (int k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Good for one run, since position, tables and error are not reset. It keeps only a view of the
// input, and texts are decoded from it as late as finish(), so the bytes must outlive run().
class StreamReader {
public:
    explicit StreamReader(QByteArrayView data) : bytes_(reinterpret_cast<const uchar *>(data.data())), size_(data.size()) {}

    std::optional<Preferences> run()
    {
        // Keeps every value id, stack height and table position within 32 bits and below the
        // reserved markers.
        if (size_ >= qsizetype(NO_VALUE))
            return fail(QStringLiteral("stream too large"));
        // Only looks at the byte; the loop below then reads it as an ordinary opcode.
        if (size_ == 0 || bytes_[0] != PROTOCOL)
            return fail(QStringLiteral("not a settings stream"));
        for (;;) {
            // A frame ends where its length says; the next opcode is read after it.
            if (frame_end_ >= 0 && pos_ == frame_end_)
                frame_end_ = -1;
            opcode_offset_ = pos_;
            quint8 code = 0;
            if (!read_u8(code))
                return std::nullopt;
            // The result is fixed here, and bytes after the stop opcode are not looked at.
            if (code == STOP)
                return finish();
            if (!step(code))
                return std::nullopt;
        }
    }

    QString error() const { return error_; }

private:
    // Keeps the first message, so a caller further up cannot cover the real cause. The return type
    // lets functions with an optional result return this call directly; failed() does the same for
    // those returning bool.
    std::nullopt_t fail(const QString &message)
    {
        if (error_.isEmpty())
            error_ = message;
        return std::nullopt;
    }

    bool failed(const QString &message)
    {
        fail(message);
        return false;
    }

    bool failed_at(const char *message)
    {
        return failed(QStringLiteral("%1 at offset %2").arg(QLatin1String(message)).arg(opcode_offset_));
    }

    // --- input -------------------------------------------------------------

    qsizetype region_end() const { return frame_end_ >= 0 ? frame_end_ : size_; }

    // An opcode and its operands lie within one frame or wholly outside frames.
    bool take(qsizetype count, qsizetype &offset)
    {
        // Comparing with the remaining bytes, instead of adding count to pos_, cannot overflow
        // however large a length the stream claims.
        if (count > region_end() - pos_) {
            if (frame_end_ >= 0)
                return failed_at("opcode runs past the end of its frame");
            return failed_at("stream ends before its stop opcode");
        }
        offset = pos_;
        pos_ += count;
        return true;
    }

    bool read_u8(quint8 &value)
    {
        qsizetype offset = 0;
        if (!take(1, offset))
            return false;
        value = bytes_[offset];
        return true;
    }

    template <typename T>
    bool read_le(T &value)
    {
        qsizetype offset = 0;
        if (!take(sizeof(T), offset))
            return false;
        value = qFromLittleEndian<T>(bytes_ + offset);
        return true;
    }

    // --- values and the stack ----------------------------------------------

    ValueId new_value(Kind kind, quint32 slot, qint64 number)
    {
        values_.push_back(Value{kind, slot, number});
        return ValueId(values_.size() - 1);
    }

    void push(ValueId id) { stack_.push_back(id); }

    // The stack height at the topmost open mark. Values below it are out of reach until that mark
    // is removed, which also keeps the heights in marks_ from ever exceeding the stack size.
    size_t stack_floor() const { return marks_.empty() ? 0 : marks_.back(); }

    bool pop(ValueId &id)
    {
        if (stack_.size() <= stack_floor())
            return failed_at("stack is empty");
        id = stack_.back();
        stack_.pop_back();
        return true;
    }

    bool top(ValueId &id)
    {
        if (stack_.size() <= stack_floor())
            return failed_at("stack is empty");
        id = stack_.back();
        return true;
    }

    // The role names the operand in the message. The id is used unchecked, so it must be a real
    // one and not NO_VALUE.
    bool expect(ValueId id, Kind kind, const char *role)
    {
        const Kind found = values_[id].kind;
        if (found == kind)
            return true;
        return failed(QStringLiteral("%1 is %2, not %3 at offset %4")
                          .arg(QLatin1String(role), QLatin1String(kind_name(found)), QLatin1String(kind_name(kind)))
                          .arg(opcode_offset_));
    }

    // The values above the topmost mark: [first, stack_.size()). The mark is
    // removed; the caller drops the values when it has used them.
    bool pop_mark(size_t &first)
    {
        if (marks_.empty())
            return failed_at("no mark on the stack");
        first = marks_.back();
        marks_.pop_back();
        return true;
    }

    // The value right below the values of a removed mark, which must lie above
    // the next open mark.
    bool below_values(size_t first, ValueId &id)
    {
        if (first <= stack_floor())
            return failed_at("stack is empty");
        id = stack_[first - 1];
        return true;
    }

    // Lists and maps get their storage with their first entry: most hostile
    // inputs make many empty ones, and an empty one then costs one Value.
    template <typename Table>
    typename Table::value_type &filled(ValueId id, Table &table)
    {
        // The returned reference holds only until the same table gains another entry, so callers
        // use it at once.
        Value &value = values_[id];
        if (value.slot == NO_SLOT) {
            value.slot = quint32(table.size());
            table.emplace_back();
        }
        return table[value.slot];
    }

    template <typename Table>
    const typename Table::value_type &contents(ValueId id, const Table &table) const
    {
        // One shared empty container stands in for a list or map without storage, so callers can
        // loop without a special case.
        static const typename Table::value_type empty;
        const Value &value = values_[id];
        return value.slot == NO_SLOT ? empty : table[value.slot];
    }

    // Only for values known to be texts: for other kinds slot and number are no length and offset.
    QByteArrayView text_bytes(ValueId id) const
    {
        const Value &value = values_[id];
        return QByteArrayView(reinterpret_cast<const char *>(bytes_) + value.number, value.slot);
    }

    // --- opcodes -----------------------------------------------------------

    bool step(quint8 code)
    {
        switch (code) {
        // Older versions pass as well, and the opcode may occur again later in the stream.
        case PROTOCOL: {
            quint8 number = 0;
            if (!read_u8(number))
                return false;
            if (number > PROTOCOL_NUMBER)
                return failed(QStringLiteral("protocol %1 is not supported").arg(number));
            return true;
        }
        case FRAME: return frame();
        case SHORT_TEXT: {
            quint8 length = 0;
            return read_u8(length) && text(length);
        }
        case TEXT: {
            quint32 length = 0;
            return read_le(length) && text(length);
        }
        // The value stays on the stack. Its memo index is simply the number of stores before it,
        // so the third store is fetched as index 2.
        case MEMO_STORE: {
            ValueId id = NO_VALUE;
            if (!top(id))
                return false;
            memo_.push_back(id);
            return true;
        }
        case MEMO_FETCH_1: {
            quint8 index = 0;
            return read_u8(index) && memo_fetch(index);
        }
        case MEMO_FETCH_4: {
            quint32 index = 0;
            return read_le(index) && memo_fetch(index);
        }
        case CLASS_REFERENCE: return class_reference();
        case EMPTY_ARGUMENTS: push(new_value(Kind::Arguments, 0, 0)); return true;
        case NEW_RECORD: return new_record();
        case EMPTY_MAP:
            push(new_value(Kind::Map, NO_SLOT, 0));
            return true;
        case EMPTY_LIST:
            push(new_value(Kind::List, NO_SLOT, 0));
            return true;
        // Records a height and pushes no value, so marks never appear among the operands.
        case MARK: marks_.push_back(quint32(stack_.size())); return true;
        case SET_ITEMS: return set_items();
        case APPEND: return append();
        case APPEND_MANY: return append_many();
        case INTEGER_1: {
            quint8 value = 0;
            return read_u8(value) && push_number(value);
        }
        case INTEGER_2: {
            quint16 value = 0;
            return read_le(value) && push_number(value);
        }
        case INTEGER_4: {
            qint32 value = 0;
            return read_le(value) && push_number(value);
        }
        case LONG_INTEGER: return long_integer();
        case BUILD: return build();
        default:
            return failed(QStringLiteral("unknown opcode 0x%1 at offset %2")
                              .arg(code, 2, 16, QLatin1Char('0'))
                              .arg(opcode_offset_));
        }
    }

    bool frame()
    {
        quint64 length = 0;
        if (!read_le(length))
            return false;
        // The header just read may be the last nine bytes of the current frame, in which case the
        // new frame takes over. Anywhere earlier the two would overlap.
        if (frame_end_ >= 0 && pos_ != frame_end_)
            return failed_at("frame begins inside another frame");
        // Compared as unsigned before the cast, so a huge length is refused and cannot turn
        // negative.
        if (length > quint64(size_ - pos_))
            return failed_at("frame runs past the end of the stream");
        frame_end_ = pos_ + qsizetype(length);
        return true;
    }

    bool text(quint32 length)
    {
        qsizetype offset = 0;
        if (!take(qsizetype(length), offset))
            return false;
        if (!is_valid_utf8(bytes_ + offset, length))
            return failed_at("text is not valid UTF-8");
        // Keeps only where the bytes are; they become a QString in texts_of(), and only if the
        // result uses them.
        push(new_value(Kind::Text, length, offset));
        return true;
    }

    bool push_number(qint64 value)
    {
        push(new_value(Kind::Number, 0, value));
        return true;
    }

    bool long_integer()
    {
        quint8 count = 0;
        if (!read_u8(count))
            return false;
        if (count > 8)
            return failed_at("long integer has more than 8 bytes");
        qsizetype offset = 0;
        if (!take(count, offset))
            return false;
        // Zero operand bytes leave this at 0, which is the number pushed.
        quint64 bits = 0;
        for (int i = 0; i < count; ++i)
            bits |= quint64(bytes_[offset + i]) << (8 * i);
        // FF FF FF 7F FF has its top bit set, so the upper three bytes are filled with ones and
        // give -2147483649. With eight bytes nothing is left to fill, and a shift by 64 would be
        // undefined.
        if (count > 0 && count < 8 && (bytes_[offset + count - 1] & 0x80))
            bits |= ~quint64(0) << (8 * count); // sign extension
        return push_number(qint64(bits));
    }

    bool memo_fetch(quint32 index)
    {
        if (index >= memo_.size())
            return failed(QStringLiteral("memo index %1 is not bound at offset %2").arg(index).arg(opcode_offset_));
        push(memo_[index]);
        return true;
    }

    bool class_reference()
    {
        ValueId name = NO_VALUE, module = NO_VALUE;
        // The module is pushed first, so the name comes off first.
        if (!pop(name) || !pop(module) || !expect(name, Kind::Text, "class name") ||
            !expect(module, Kind::Text, "module name"))
            return false;
        // The names are only compared with the one accepted pair; nothing is looked up by them.
        if (text_bytes(module) != QByteArrayView(MODULE_NAME) || text_bytes(name) != QByteArrayView(CLASS_NAME))
            return failed_at("class reference is not __main__.Preferences");
        push(new_value(Kind::Class, 0, 0));
        return true;
    }

    bool new_record()
    {
        ValueId arguments = NO_VALUE, type = NO_VALUE;
        if (!pop(arguments) || !pop(type) || !expect(arguments, Kind::Arguments, "argument list") ||
            !expect(type, Kind::Class, "record type"))
            return false;
        RecordState record;
        // Every field starts unset, and build() fills them in.
        record.fields.fill(NO_VALUE);
        records_.push_back(record);
        push(new_value(Kind::Record, quint32(records_.size() - 1), 0));
        return true;
    }

    bool set_items()
    {
        size_t first = 0;
        if (!pop_mark(first))
            return false;
        // Keys and values alternate above the mark, and the loop below reads them in pairs, so an
        // odd count would run past the stack.
        if ((stack_.size() - first) % 2 != 0)
            return failed_at("set items has a key without a value");
        ValueId map = NO_VALUE;
        if (!below_values(first, map) || !expect(map, Kind::Map, "set items target"))
            return false;
        auto &entries = filled(map, maps_);
        for (size_t i = first; i < stack_.size(); i += 2)
            entries.emplace_back(stack_[i], stack_[i + 1]);
        // Drops the pairs but leaves the map on top for the next opcode.
        stack_.resize(first);
        return true;
    }

    bool append()
    {
        // The item is removed and the list stays, so several appends can follow one another.
        ValueId item = NO_VALUE, list = NO_VALUE;
        if (!pop(item) || !top(list) || !expect(list, Kind::List, "append target"))
            return false;
        filled(list, lists_).push_back(item);
        return true;
    }

    bool append_many()
    {
        size_t first = 0;
        if (!pop_mark(first))
            return false;
        ValueId list = NO_VALUE;
        if (!below_values(first, list) || !expect(list, Kind::List, "append many target"))
            return false;
        // Adds the items in the order they were pushed, then cuts the stack back to the list. The
        // mark is already gone by then.
        auto &items = filled(list, lists_);
        items.insert(items.end(), stack_.begin() + qsizetype(first), stack_.end());
        stack_.resize(first);
        return true;
    }

    static int field_of(QByteArrayView name)
    {
        for (int field = 0; field < FIELD_COUNT; ++field) {
            if (name == QByteArrayView(FIELD_NAMES[field]))
                return field;
        }
        return -1;
    }

    // Takes the state map off the stack and leaves the record. Only the kind of each field is
    // checked here; the items inside lists wait for finish().
    bool build()
    {
        ValueId state = NO_VALUE, target = NO_VALUE;
        if (!pop(state) || !expect(state, Kind::Map, "build state") || !top(target) ||
            !expect(target, Kind::Record, "build target"))
            return false;
        // The reference stays valid because nothing below adds a record.
        RecordState &record = records_[values_[target].slot];
        if (record.built)
            return failed_at("record is built twice");
        // The record gets its own set of ids, so entries added to the map afterwards do not reach
        // it. A list named here is still shared and can go on growing.
        std::array<ValueId, FIELD_COUNT> fields;
        fields.fill(NO_VALUE);
        for (const auto &[key, value] : contents(state, maps_)) {
            if (!expect(key, Kind::Text, "state key"))
                return false;
            const int field = field_of(text_bytes(key));
            // One unknown key fails the whole read; it is not skipped.
            if (field < 0)
                return failed_at("state has an unknown key");
            fields[field] = value; // a repeated key takes its later value
        }
        for (int field = 0; field < FIELD_COUNT; ++field) {
            // An absent field is no error yet: finish() demands the lists and has defaults for the
            // numbers.
            if (fields[field] == NO_VALUE)
                continue;
            if (!expect(fields[field], is_list_field(field) ? Kind::List : Kind::Number, FIELD_NAMES[field]))
                return false;
        }
        record.fields = fields;
        record.built = true;
        return true;
    }

    // --- the result --------------------------------------------------------

    std::optional<Preferences> finish()
    {
        if (!marks_.empty())
            return fail(QStringLiteral("stop with a mark still open"));
        // Exactly one value must remain, so neither an empty stack nor leftovers pass.
        if (stack_.size() != 1)
            return fail(QStringLiteral("stop with %1 values on the stack").arg(stack_.size()));
        const ValueId result = stack_.front();
        if (values_[result].kind != Kind::Record)
            return fail(QStringLiteral("result is %1, not a record").arg(QLatin1String(kind_name(values_[result].kind))));
        const RecordState &record = records_[values_[result].slot];
        if (!record.built)
            return fail(QStringLiteral("record was never built"));
        // A list may be empty but must be present. This also keeps NO_VALUE from being used as an
        // index below.
        for (int field : {PORT, JOIN, LEAVE}) {
            if (record.fields[field] == NO_VALUE)
                return fail(QStringLiteral("record has no %1 list").arg(QLatin1String(FIELD_NAMES[field])));
        }

        Preferences preferences;
        // Lists stay shared until the end, so their items are checked only now.
        const auto &ports = contents(record.fields[PORT], lists_);
        preferences.port.reserve(qsizetype(ports.size()));
        for (ValueId item : ports) {
            if (values_[item].kind != Kind::Number)
                return fail(QStringLiteral("port holds %1").arg(QLatin1String(kind_name(values_[item].kind))));
            preferences.port.append(values_[item].number);
        }
        if (!texts_of(record.fields[JOIN], "join", preferences.join) ||
            !texts_of(record.fields[LEAVE], "leave", preferences.leave))
            return std::nullopt;

        // Reads the number without checking its kind, because build() has already refused anything
        // else in these fields.
        const auto number_or = [&](int field, qint64 fallback) {
            return record.fields[field] == NO_VALUE ? fallback : values_[record.fields[field]].number;
        };
        preferences.last_port_index = number_or(LAST_PORT_INDEX, 0);
        preferences.last_join_index = number_or(LAST_JOIN_INDEX, 0);
        preferences.last_leave_index = number_or(LAST_LEAVE_INDEX, 0);
        // The fallbacks repeat the initial values in Preferences; a changed default has to be
        // changed in both places.
        preferences.last_palette_index = number_or(LAST_PALETTE_INDEX, 1);
        return preferences;
    }

    // Called for both text lists, which share decoded_, so a text that occurs in both through the
    // memo is decoded once. On failure the partly filled list is dropped with the rest of the
    // result.
    bool texts_of(ValueId list, const char *name, QStringList &out)
    {
        const auto &items = contents(list, lists_);
        out.reserve(qsizetype(items.size()));
        for (ValueId item : items) {
            if (values_[item].kind != Kind::Text)
                return failed(QStringLiteral("%1 holds %2").arg(QLatin1String(name), QLatin1String(kind_name(values_[item].kind))));
            // One decoded copy per text value: a text fetched from the memo many
            // times is shared, not decoded again for every fetch.
            auto cached = decoded_.constFind(item);
            if (cached == decoded_.constEnd())
                cached = decoded_.insert(item, QString::fromUtf8(text_bytes(item)));
            out.append(*cached);
        }
        return true;
    }

    const uchar *bytes_;
    qsizetype size_;
    qsizetype pos_ = 0;
    // End of the current frame as an input offset, or -1 outside frames, when the input size is
    // the limit instead.
    qsizetype frame_end_ = -1;
    // Where the current opcode began; error messages give this instead of pos_, which has moved
    // past the operands.
    qsizetype opcode_offset_ = 0;

    std::deque<Value> values_; // grows without copying what it holds
    std::vector<std::vector<ValueId>> lists_;
    std::vector<std::vector<std::pair<ValueId, ValueId>>> maps_;
    std::vector<RecordState> records_;
    std::vector<ValueId> stack_;
    std::vector<quint32> marks_; // stack height at each open mark
    std::vector<ValueId> memo_;
    // Decoded texts by value id, filled on first use in texts_of().
    QHash<ValueId, QString> decoded_;
    QString error_;
};

} // namespace

// The order of calls is the format: each opcode works on what the earlier ones left on the stack,
// so moving one makes the stream unreadable.
QByteArray write_settings_stream(const Preferences &preferences)
{
    StreamWriter out;
    out.protocol();

    out.begin_value();
    // Module before class name, as class_reference() pops them in reverse.
    out.text(QString::fromLatin1(MODULE_NAME));
    out.text(QString::fromLatin1(CLASS_NAME));
    out.opcode(CLASS_REFERENCE);
    out.opcode(MEMO_STORE);

    out.begin_value();
    out.opcode(EMPTY_ARGUMENTS);
    out.opcode(NEW_RECORD);
    out.opcode(MEMO_STORE);

    out.begin_value();
    out.opcode(EMPTY_MAP);
    out.opcode(MEMO_STORE);
    // Everything pushed from here to SET_ITEMS becomes map entries, so each field must add exactly
    // one key and one value.
    out.opcode(MARK);

    const auto number = [&](qint64 value) { out.whole_number(value); };
    const auto text = [&](const QString &value) { out.text(value); };
    // A frame may end before the key and again before the value, but never inside either opcode.
    const auto field = [&](Field which, auto write_value) {
        out.begin_value();
        out.text(QString::fromLatin1(FIELD_NAMES[which]));
        out.begin_value();
        write_value();
    };
    field(PORT, [&] { out.list(preferences.port, number); });
    field(LAST_PORT_INDEX, [&] { number(preferences.last_port_index); });
    field(JOIN, [&] { out.list(preferences.join, text); });
    field(LAST_JOIN_INDEX, [&] { number(preferences.last_join_index); });
    field(LEAVE, [&] { out.list(preferences.leave, text); });
    field(LAST_LEAVE_INDEX, [&] { number(preferences.last_leave_index); });
    field(LAST_PALETTE_INDEX, [&] { number(preferences.last_palette_index); });

    // Moves the seven pairs into the map, which BUILD then takes into the record below it. That
    // leaves the record alone on the stack, as the stop opcode requires.
    out.opcode(SET_ITEMS);
    out.opcode(BUILD);
    out.opcode(STOP);
    return out.finish();
}

// An empty optional means the data was refused as a whole; there is no partial result. The error
// pointer may be null, and on success its old text is cleared.
std::optional<Preferences> read_settings_stream(QByteArrayView data, QString *error)
{
    StreamReader reader(data);
    std::optional<Preferences> result = reader.run();
    if (error)
        *error = result ? QString() : reader.error();
    return result;
}
