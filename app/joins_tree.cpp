/*
 * Turns interface lines, group addresses and membership records into texts that can be compared
 * from one listing to the next, and tells how a row changed. Nothing is kept between calls but one
 * shared pattern, so each result depends on the arguments alone. Group rows and records meet in
 * row_key(): group_row_key() reads the interface index from the node's text,
 * unlisted_source_groups() takes it from the record, and both put the address through the same
 * canonical form.
 */
#include "app/joins_tree.h"

#include "platform/joins_listing.h"

#include <QStringDecoder>

namespace {

// The address as one text whatever its spelling ("FF0E:0::1234", "ff02::1%7");
// a text that is no address stays as it is.
QString canonical_address(const QString &text)
{
    const std::optional<std::string> canonical = platform::canonical_group(text.toStdString());
    return canonical ? QString::fromStdString(*canonical) : text;
}

// The index is part of the key because one group can be joined on several interfaces, and those
// must not share a key.
QString row_key(quint32 interface_index, const QString &address)
{
    return QString::number(interface_index) + QLatin1Char(' ') + canonical_address(address);
}

} // namespace

const QRegularExpression &INTERFACE_LINE_RE()
{
    static const QRegularExpression re(QStringLiteral("^Interface\\s+(\\d+):\\s*(.+)$"));
    return re;
}

RowChange compare_references(const std::optional<QString> &old_text, const QString &new_text)
{
    if (!old_text)
        return RowChange::Joined;
    if (*old_text == new_text)
        return RowChange::Unchanged;
    // Different texts may still be the same number: "1" and "01" give Changed, while "1" to "3"
    // gives Joined and "3" to "1" gives Left.
    bool old_ok = false, new_ok = false;
    const qlonglong old_number = old_text->toLongLong(&old_ok);
    const qlonglong new_number = new_text.toLongLong(&new_ok);
    // The listing prints whole numbers there; anything else is still a change
    // (the node opens) but has no direction to colour.
    if (!old_ok || !new_ok || old_number == new_number)
        return RowChange::Changed;
    return new_number > old_number ? RowChange::Joined : RowChange::Left;
}

QString interface_label(const QString &interface_key, const QHash<quint32, InterfaceConfig> &adapters_by_index)
{
    const QRegularExpressionMatch match = INTERFACE_LINE_RE().match(interface_key);
    if (!match.hasMatch())
        return interface_key;
    const QString name = match.captured(2);
    bool ok = false;
    // toUInt() fails on an index beyond 32 bits; ok then keeps the lookup from running with 0, and
    // the bare name is returned.
    const quint32 index = match.captured(1).toUInt(&ok);
    const auto adapter = ok ? adapters_by_index.constFind(index) : adapters_by_index.constEnd();
    if (adapter == adapters_by_index.constEnd())
        return name;
    const QStringList ipv4 = adapter->ipv4_addresses();
    if (ipv4.isEmpty())
        return name;
    return name + QStringLiteral(" -- ") + bracketed_list(ipv4);
}

QString source_row_key(const QString &group, const QStringList &row)
{
    // The row must have at least four fields, since row[3] is read here.
    return group + QStringLiteral(" from ") + row[3] + QLatin1Char(' ') + row[2];
}

QString decode_utf8_dropping_invalid(const QByteArray &bytes)
{
    // Qt's decoder would insert U+FFFD; decode the valid runs only so a name
    // with stray bytes gives the same key in every listing.
    QString text;
    text.reserve(bytes.size());
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        int length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // C0 and C1 are left out of this range because they only start overlong forms, so the
            // check below needs no case for length 2.
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            ++i;
            continue;
        }
        if (i + length > size) {
            ++i;
            continue;
        }
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            const unsigned char c = data[i + k];
            if ((c & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            // A continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            code = (code << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (valid && ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                      (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (!valid) {
            // Only the lead byte is skipped, so valid text right behind it survives: E2 41 42
            // gives "AB".
            ++i;
            continue;
        }
        text.append(QString::fromUcs4(&code, 1));
        i += length;
    }
    return text;
}

QString unlisted_sources_tip()
{
    return QStringLiteral("The system does not list the sources of this group, so none are shown here; "
                          "it may be joined from some.");
}

QString group_row_key(const QString &interface_key, const QString &address)
{
    const QRegularExpressionMatch match = INTERFACE_LINE_RE().match(interface_key);
    bool ok = false;
    const quint32 index = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
    // A node text that does not match, or whose index overflows, gives an empty key; it equals no
    // record's key, since those contain a space.
    return ok ? row_key(index, address) : QString();
}

QSet<QString> unlisted_source_groups(const platform::MembershipRecords &records)
{
    QSet<QString> keys;
    for (const platform::MembershipRecord &record : records) {
        if (record.sources_unknown)
            keys.insert(row_key(record.interface_index, QString::fromStdString(record.group)));
    }
    return keys;
}
