/*
 * Turns the counters of one FlowFigures into English display strings. The functions keep no state,
 * and an empty result means there is nothing to show. The has_ flags decide which figures appear;
 * counts behind a false flag are not read. figures_summary reuses the small formatters, so a
 * change to one of them alters the summary line as well.
 */
#include "engine/flow_analysis_text.h"

#include <charconv>
#include <cmath>

namespace engine {

namespace {

const char *const SEPARATOR = " \u00b7 ";

// Fixed-point text that no locale can turn into a decimal comma.
std::string fixed(double value, int decimals)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // to_chars writes no terminating zero, so the string has to end at result.ptr.
    return std::string(buffer, result.ptr);
}

std::string share_text(std::uint64_t part, std::uint64_t whole)
{
    // Keeps a zero whole out of the division, and a true zero from reading "< 0.01 %".
    if (part == 0 || whole == 0)
        return "0 %";
    const double percent = 100.0 * double(part) / double(whole);
    // Below 0.005 two decimals would round to 0.00: 1 of 30,000 is 0.0033 % and reads "< 0.01 %".
    if (percent < 0.005)
        return "< 0.01 %";
    return fixed(percent, 2) + " %";
}

} // namespace

std::string payload_kind_name(PayloadKind kind)
{
    switch (kind) {
    case PayloadKind::Gravelin:
        return "gravelin-send";
    case PayloadKind::Rtp:
        return "RTP";
    case PayloadKind::MpegTs:
        return "MPEG-TS";
    case PayloadKind::RtpMpegTs:
        return "RTP/MPEG-TS";
    case PayloadKind::Unknown:
        break;
    }
    return {};
}

std::string grouped_count(std::uint64_t count)
{
    const std::string digits = std::to_string(count);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits left, this one included, are a multiple of three:
        // "10000" gets it at i = 2. The i > 0 test stops "100" from becoming ",100".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string lost_text(const FlowFigures &figures)
{
    if (!figures.has_sequence)
        return {};
    return grouped_count(figures.lost) + " (" + share_text(figures.lost, figures.expected) + ")";
}

std::string jitter_text(const FlowFigures &figures)
{
    if (!figures.has_jitter)
        return {};
    return fixed(figures.jitter_ms, 2) + " ms";
}

std::string figures_summary(const FlowFigures &figures)
{
    if (figures.kind == PayloadKind::Unknown)
        return "payload not recognised: bytes and rate only";
    std::string line = payload_kind_name(figures.kind);
    if (figures.has_sequence) {
        line += SEPARATOR;
        line += "lost " + grouped_count(figures.lost) + " of " + grouped_count(figures.expected) + " (" +
                share_text(figures.lost, figures.expected) + ")";
        line += SEPARATOR;
        line += "out of order " + grouped_count(figures.out_of_order);
        line += SEPARATOR;
        line += "duplicates " + grouped_count(figures.duplicates);
        // Only when there were any: most streams never restart, and a count
        // that began again is worth the reader's eye.
        if (figures.restarts > 0) {
            line += SEPARATOR;
            line += "restarts " + grouped_count(figures.restarts);
        }
    }
    // Not an alternative to the sequence block: RTP/MPEG-TS sets both flags and shows both groups.
    if (figures.has_continuity) {
        line += SEPARATOR;
        line += "continuity errors " + grouped_count(figures.continuity_errors) + " in " +
                grouped_count(figures.ts_packets) + " packets";
    }
    if (figures.has_jitter) {
        line += SEPARATOR;
        line += "jitter " + jitter_text(figures);
    }
    return line;
}

std::string quiet_text(std::int64_t quiet_ms)
{
    if (quiet_ms < QUIET_AFTER_MS)
        return {};
    // Divisions truncate, and each unit lasts until two of the next: 119,999 ms reads "119 s ago",
    // 120,000 ms "2 min ago".
    const std::int64_t seconds = quiet_ms / 1000;
    if (seconds < 120)
        return std::to_string(seconds) + " s ago";
    if (seconds < 7200)
        return std::to_string(seconds / 60) + " min ago";
    return std::to_string(seconds / 3600) + " h ago";
}

} // namespace engine
