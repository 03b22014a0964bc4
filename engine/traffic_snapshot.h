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
#include <vector>

struct FlowSnapshot {
    std::uint64_t id = 0;          // stable while the socket is open (index in the table)
    QString sender_address;        // dotted text, or the text of the overflow row
    QString destination;           // dotted text of the group or of the adapter address
    std::uint64_t bytes = 0;       // running totals of true datagram lengths
    std::uint64_t datagrams = 0;
    engine::FlowFigures figures;
    std::int64_t last_heard_ms = 0;  // steady clock, ms
    bool overflow = false;           // the row that sums the senders past the table's bound
};

struct TrafficSnapshot {
    std::uint64_t socket_generation = 0;  // the socket whose datagrams these are
    std::vector<FlowSnapshot> flows;      // only flows changed since the previous snapshot, first-heard order
    std::int64_t taken_ns = 0;            // steady clock when the counts were taken; 0 when not stamped
};

// The latest datagram of one flow, as the hex viewer shows it.
struct LastDatagram {
    QByteArray payload;        // its first bytes, at most the table's payload bound
    std::uint64_t length = 0;  // its true length; larger than payload.size() when cut
};

Q_DECLARE_METATYPE(TrafficSnapshot)
Q_DECLARE_METATYPE(LastDatagram)
