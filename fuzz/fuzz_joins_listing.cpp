// libFuzzer entry for the reader of the membership listing ("netsh int ip
// show joins" on Windows, the same shape rendered from /proc on Linux).
// Besides "never crash, never read outside the input", what it reads must be
// what a caller can rely on: every block opens with its interface header,
// every row is four fields without white space, and writing the blocks out
// again reads back the same blocks.

#include "workers/joins_monitor.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool has_white_space(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f))
            return true;
    }
    return false;
}

void check(const QString &text)
{
    const QList<InterfaceBlock> blocks = parse_interfaces(text);
    QString written;
    for (const InterfaceBlock &block : blocks) {
        if (!block.key.startsWith(QLatin1String("Interface")) || block.key.trimmed() != block.key)
            std::abort();
        written += block.key + QLatin1Char('\n');
        for (const QStringList &row : block.rows) {
            if (row.size() != 4)
                std::abort();
            for (const QString &field : row) {
                if (field.isEmpty() || has_white_space(field))
                    std::abort();
            }
            written += row.join(QLatin1Char(' ')) + QLatin1Char('\n');
        }
    }
    if (parse_interfaces(written) != blocks)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Linux hands over UTF-8, Windows its console code page (Latin-1 stands
    // in for any single-byte one): both decodings.
    check(QString::fromLocal8Bit(bytes));
    check(QString::fromLatin1(bytes));
    return 0;
}
