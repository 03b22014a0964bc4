/*
 * Formats bytes as lines of offset, hex and text, built as Latin-1 bytes and converted once at the
 * end.
 */
#include "app/hex_dump.h"

QString format_hex_dump(const QByteArray &data, int width)
{
    if (data.isEmpty())
        return QStringLiteral("(empty packet)");
    if (width < 1)
        width = 16;
    static constexpr char digits[] = "0123456789abcdef";
    // Two digits per byte and a blank between bytes: 16 bytes take 47 characters.
    const int hex_width = width * 3 - 1;
    QByteArray out;
    out.reserve((data.size() / width + 1) * (8 + 2 + hex_width + 2 + width + 1));
    for (qsizetype offset = 0; offset < data.size(); offset += width) {
        if (offset > 0)
            out += '\n';
        const qsizetype count = std::min<qsizetype>(width, data.size() - offset);
        out += QByteArray::number(qulonglong(offset), 16).rightJustified(8, '0');
        out += "  ";
        const qsizetype hex_start = out.size();
        for (qsizetype i = 0; i < count; ++i) {
            if (i > 0)
                out += ' ';
            const auto byte = static_cast<unsigned char>(data[offset + i]);
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
        // Fills a short last line so that its text column lines up: 4 bytes use 11 of 47
        // characters and get 36 blanks, a full line gets none.
        out += QByteArray(hex_width - (out.size() - hex_start), ' ');
        out += "  ";
        for (qsizetype i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(data[offset + i]);
            out += (byte >= 0x20 && byte <= 0x7E) ? char(byte) : '.';
        }
    }
    return QString::fromLatin1(out);
}
