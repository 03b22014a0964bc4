#pragma once

// What the receiving thread hands the window: the flows that changed since the
// previous hand-over, a few dozen times a second at most, so the window's cost
// follows the number of flows it shows, not the datagram rate. The latest
// payload of a flow stays with the receiving side and is fetched on demand.

#include "engine/flow_figures.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct FlowSnapshot {
    std::uint64_t id = 0;          // the flow's row in the table, while the socket is open
    // Which flow holds the row: at the table's bound a row passes to a new
    // flow, which has another serial (the old one's counts went to the
    // overflow row). Never 0 for a flow of a snapshot.
    std::uint64_t serial = 0;
    QString sender_address;        // dotted text, or the text of the overflow row
    std::uint16_t sender_port = 0;  // 0 for the overflow row
    QString destination;           // dotted text of the group or of the adapter address
    std::uint64_t bytes = 0;       // running totals of true datagram lengths
    std::uint64_t datagrams = 0;
    engine::FlowFigures figures;
    std::int64_t last_heard_ms = 0;  // steady clock, ms
    bool overflow = false;           // the row that sums the senders past the table's bound
};

struct TrafficSnapshot {
    std::uint64_t socket_generation = 0;  // the socket whose datagrams these are
    std::vector<FlowSnapshot> flows;      // only flows changed since the previous snapshot, in id order
    std::int64_t taken_ns = 0;            // steady clock when the counts were taken; 0 when not stamped
    // Datagrams the host itself dropped for this socket (its receive buffer
    // was full), since the socket opened; absent where the platform does not
    // tell.
    std::optional<std::uint64_t> socket_dropped;
};

// The latest datagram of one flow, as the hex viewer shows it.
struct LastDatagram {
    QByteArray payload;        // its first bytes, at most the table's payload bound
    std::uint64_t length = 0;  // its true length; larger than payload.size() when cut
};

Q_DECLARE_METATYPE(TrafficSnapshot)
Q_DECLARE_METATYPE(LastDatagram)
