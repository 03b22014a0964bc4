#pragma once

// The integrity figures of a flow as the user reads them, in the same words
// in the window's table, the hex viewer's title line and the headless watch.
// Plain strings; numbers with a full stop and comma grouping whatever the
// locale, as everywhere else in Gravelin.

#include "engine/flow_figures.h"

#include <cstdint>
#include <string>

namespace engine {

// "gravelin-send", "RTP", "MPEG-TS", "RTP/MPEG-TS"; empty for an unrecognised
// payload, so that a table cell stays blank rather than full of dashes.
std::string payload_kind_name(PayloadKind kind);

// "10,000".
std::string grouped_count(std::uint64_t count);

// "12 (0.12 %)": the lost count and its share of the expected; a share that
// rounds to zero but is not zero reads "< 0.01 %". Empty when the kind has no
// sequence numbers.
std::string lost_text(const FlowFigures &figures);

// "0.41 ms"; empty when the kind gives no jitter.
std::string jitter_text(const FlowFigures &figures);

// A flow counts as quiet once nothing has arrived for this long.
inline constexpr std::int64_t QUIET_AFTER_MS = 2000;

// "12 s ago", "3 min ago", "2 h ago" for a flow quiet for `quiet_ms`; empty
// while it is not quiet yet.
std::string quiet_text(std::int64_t quiet_ms);

// One line for the hex viewer, e.g.
// "RTP · lost 12 of 10,000 (0.12 %) · out of order 3 · duplicates 0 · jitter 0.41 ms",
// with "· restarts 2" after the duplicates once the numbering began anew (a
// new RTP source, a restarted sender, a renumbered stream).
// An unrecognised payload reads "payload not recognised: bytes and rate only".
std::string figures_summary(const FlowFigures &figures);

} // namespace engine
