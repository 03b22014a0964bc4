// libFuzzer entry for the reader of the membership listing ("netsh int ip
// show joins" on Windows, the same shape rendered from /proc on Linux).
// Besides "never crash, never read outside the input", what it reads must be
// what a caller can rely on: every block opens with its interface header,
// every row is four fields without white space, and writing the blocks out
// again reads back the same blocks. The same text read into typed records
// (platform::parse_joins_listing) gives records whose listing reads back into
// the same listing, each group in its family's form; the input split at its
// first NUL byte stands for netsh's IPv4 and IPv6 outputs together.

#include "platform/joins_listing.h"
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

void check_records(std::string_view text)
{
    const platform::MembershipRecords records = platform::parse_joins_listing(text);
    for (const platform::MembershipRecord &record : records) {
        if ((record.family == platform::MembershipFamily::ipv6) != (record.group.find(':') != std::string::npos))
            std::abort();
    }
    const std::string listing = platform::render_joins_listing(records);
    if (platform::render_joins_listing(platform::parse_joins_listing(listing)) != listing)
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

    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check_records(text);
    const std::size_t nul = text.find('\0');
    const platform::JoinsReading reading = platform::joins_from_netsh(
        std::string(text.substr(0, nul)), nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
    if (reading.records.size() < platform::parse_joins_listing(text.substr(0, nul)).size())
        std::abort();  // the IPv4 output's records are all kept
    return 0;
}
