/*
 * Queries the multicast membership listing in a loop, hands it over as raw bytes and as typed
 * records, and separately cuts listing text into blocks per interface. run() and the refresh
 * signal both end in get_current_joins(), which may therefore be entered from several threads and
 * does its work under mutex_. It compares the raw bytes with last_raw_, so an unforced query emits
 * only on a difference. parse_interfaces() shares no state with the monitor and works on whatever
 * text it is given.
 */
#include "workers/joins_monitor.h"

#include "base/logging.h"
#include "workers/shutdown_pause.h"

#include <exception>

namespace {

bool is_line_break(char16_t c)
{
    switch (c) {
    case u'\n': case u'\r': case u'\v': case u'\f':
    case u'\x1c': case u'\x1d': case u'\x1e':
    case u'\x85': case u'\u2028': case u'\u2029':
        return true;
    default:
        return false;
    }
}

// Unicode white space as a general-purpose text library sees it: Qt's notion plus
// the information separators U+001C..U+001F.
bool is_white_space(QChar c)
{
    return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f);
}

// The result is a view into the caller's text, not a copy; a line of nothing but white space gives
// an empty view.
QStringView trimmed(QStringView line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && is_white_space(line[begin]))
        ++begin;
    while (end > begin && is_white_space(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

// "^Interface\s+\d+:" on a trimmed line.
bool is_interface_header(QStringView line)
{
    static constexpr QStringView word = u"Interface";
    if (!line.startsWith(word))
        return false;
    qsizetype i = word.size();
    const qsizetype blanks_start = i;
    while (i < line.size() && is_white_space(line[i]))
        ++i;
    if (i == blanks_start)
        return false;
    const qsizetype digits_start = i;
    while (i < line.size() && line[i].isDigit())
        ++i;
    if (i == digits_start)
        return false;
    return i < line.size() && line[i] == u':';
}

QStringList split_fields(QStringView line)
{
    QStringList fields;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_white_space(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && !is_white_space(line[i]))
            ++i;
        // Trailing white space leaves start at the end of the line, and this check keeps that from
        // adding an empty field.
        if (i > start)
            fields.append(line.mid(start, i - start).toString());
    }
    return fields;
}

} // namespace

bool is_source_row(const QStringList &row)
{
    // The size test comes first, so row[0] is never read from an empty row.
    return row.size() >= 4 && row[0] == QLatin1String("Source");
}

QList<InterfaceBlock> parse_interfaces(const QString &text)
{
    QList<InterfaceBlock> result;
    std::optional<InterfaceBlock> current;
    // Rows gather here and are attached to the current block only when the next header or the end
    // of the text closes it.
    QList<QStringList> pending_rows;

    const auto take_line = [&](QStringView raw) {
        const QStringView line = trimmed(raw);
        if (line.isEmpty())
            return;
        if (is_interface_header(line)) {
            if (current) {
                current->rows = pending_rows;
                result.append(*current);
            }
            current = InterfaceBlock{line.toString(), {}};
            pending_rows.clear();
            return;
        }
        if (line.startsWith(u"Scope") || line.startsWith(u"----"))
            return;
        const QStringList fields = split_fields(line);
        // Shorter lines are dropped and fields past the fourth are cut off, so a stored row has
        // exactly four texts.
        if (fields.size() >= 4)
            pending_rows.append(fields.mid(0, 4));
    };

    const QStringView all(text);
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const char16_t c = all[i].unicode();
        if (!is_line_break(c))
            continue;
        // For "a\r\nb" the break at index 1 hands over "a", the line feed at 2 is skipped, and the
        // next line starts at 3.
        take_line(all.mid(start, i - start));
        if (c == u'\r' && i + 1 < all.size() && all[i + 1] == u'\n')
            ++i;  // CR LF is one break
        start = i + 1;
    }
    // Text that does not end in a break still has its last line to hand over.
    if (start < all.size())
        take_line(all.mid(start));

    // Rows before the first header belong to no interface and are dropped.
    if (current) {
        current->rows = pending_rows;
        result.append(*current);
    }
    return result;
}

JoinsMonitor::JoinsMonitor(std::chrono::milliseconds poll_interval, Query query)
    : poll_interval_(poll_interval), query_(std::move(query)), carrier_(new JoinsSignals)
{
    // The window owns the monitor beyond the end of its loop; the pool must never delete it.
    setAutoDelete(false);
    qRegisterMetaType<platform::MembershipRecords>();
    // Direct: a forced query runs on the thread that asks for it, before the
    // emission returns.
    QObject::connect(carrier_.data(), &JoinsSignals::refresh, carrier_.data(), [this] { force_refresh(); },
                     Qt::DirectConnection);
}

JoinsMonitor::~JoinsMonitor()
{
    delete carrier_.data();
}

void JoinsMonitor::run()
{
    joins_monitor_log().critical(QStringLiteral("In run joins"));
    force_refresh();
    while (!shutdown_now.load()) {
        // The pause comes before the query because force_refresh() has just made one.
        if (!pause_unless_shutdown(shutdown_now, poll_interval_))
            return;
        get_current_joins(false);
    }
}

void JoinsMonitor::force_refresh()
{
    get_current_joins(true);
}

void JoinsMonitor::get_current_joins(bool force)
{
    // Held for the whole query: queries never overlap, each compares against the
    // listing of the one before, and listings are emitted in the order last_raw_
    // took them.
    QMutexLocker lock(&mutex_);

    std::variant<platform::JoinsReading, platform::JoinsListingError> outcome;
    try {
        if (query_) {
            auto listing = query_();
            // Braced initialisers are evaluated left to right, so the text is parsed before it is
            // moved from.
            if (auto *text = std::get_if<std::string>(&listing))
                outcome = platform::JoinsReading{platform::parse_joins_listing(*text), std::move(*text)};
            else
                outcome = std::get<platform::JoinsListingError>(std::move(listing));
        } else {
            outcome = platform::read_joins();
        }
    } catch (const std::exception &e) {
        // An exception joins the ordinary failure path, so it neither leaves this method nor ends
        // the loop.
        outcome = platform::JoinsListingError{e.what()};
    }
    // A failed query, forced or not, emits nothing and leaves last_raw_ alone; the next good
    // listing is compared with the one from before the failure.
    if (const auto *failure = std::get_if<platform::JoinsListingError>(&outcome)) {
        joins_monitor_log().error(QStringLiteral("netsh int ip show joins failed: %1")
                                      .arg(QString::fromStdString(failure->description)));
        return;
    }
    const platform::JoinsReading &reading = std::get<platform::JoinsReading>(outcome);
    const QByteArray listing(reading.listing.data(), qsizetype(reading.listing.size()));
    // last_raw_ is null until a first query succeeds, so that listing passes even when it is empty
    // and not forced.
    if (!force && last_raw_ && *last_raw_ == listing)
        return;
    last_raw_ = listing;

    JoinsSignals *carrier = carrier_.data();
    if (!carrier) {
        joins_monitor_log().debug(QStringLiteral("Signal source deleted during shutdown; dropping emit"));
        return;
    }
    // mutex_ is still held here and is not recursive: a slot that runs directly within these
    // emissions must not force a refresh or call last_raw_for_test(), or it would wait on its own
    // thread.
    emit carrier->joins(listing);
    emit carrier->memberships(reading.records);
}

std::optional<QByteArray> JoinsMonitor::last_raw_for_test()
{
    // Waits for a query in progress, so the value returned is from a finished comparison.
    QMutexLocker lock(&mutex_);
    return last_raw_;
}
