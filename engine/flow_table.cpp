#include "engine/flow_table.h"

#include "base/logging.h"
#include "platform/ipv4_text.h"

#include <algorithm>

namespace engine {

namespace {

constexpr std::size_t FIRST_PAYLOAD_CAPACITY = 256;

QString dotted(std::uint32_t address) { return QString::fromStdString(platform::format_ipv4(address)); }

// "10,000": the bound as the user reads it, whatever the locale.
QString grouped(std::size_t number)
{
    QString digits = QString::number(qulonglong(number));
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return digits;
}

// Keeps the buffer's capacity across datagrams; when it must grow it at least
// doubles, so a flow whose datagrams grow allocates a handful of times, never
// once per datagram.
void keep_payload(std::vector<std::uint8_t> &payload, const std::uint8_t *data, std::size_t stored)
{
    if (stored > payload.capacity())
        payload.reserve(std::min(FlowTable::PAYLOAD_BYTES,
                                 std::max({stored, 2 * payload.capacity(), FIRST_PAYLOAD_CAPACITY})));
    payload.assign(data, data + stored);
}

} // namespace

// Sender addresses come from the network, and anyone can forge them: a mixing
// hash keeps chosen addresses from piling into one bucket.
std::size_t FlowTable::KeyHash::operator()(std::uint64_t key) const
{
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return std::size_t(key);
}

FlowTable::FlowTable(std::size_t max_flows) : max_flows_(max_flows) {}

QString FlowTable::overflow_text(std::size_t max_flows)
{
    return QStringLiteral("other senders (over %1)").arg(grouped(max_flows));
}

void FlowTable::add(std::uint32_t sender, std::uint32_t destination, const std::uint8_t *data, std::size_t stored,
                    std::uint64_t length, std::int64_t arrival_ns, bool latest)
{
    Flow &flow = flow_for(sender, destination);
    flow.bytes += length;
    ++flow.datagrams;
    flow.last_heard_ns = arrival_ns;
    if (latest) {
        keep_payload(flow.payload, data, std::min({stored, PAYLOAD_BYTES, std::size_t(length)}));
        flow.payload_length = length;
    }
    // The overflow row mixes many senders: no sequence of its own to follow.
    if (!flow.overflow)
        flow.analyzer.add(data, std::min(stored, std::size_t(length)), arrival_ns);
    if (!flow.changed) {
        flow.changed = true;
        changed_.push_back(std::uint32_t(&flow - flows_.data()));
    }
}

Flow &FlowTable::flow_for(std::uint32_t sender, std::uint32_t destination)
{
    const std::uint64_t key = (std::uint64_t(sender) << 32) | destination;
    if (const auto found = index_.find(key); found != index_.end())
        return flows_[found->second];
    if (index_.size() >= max_flows_)
        return overflow_flow(destination);
    const auto id = std::uint32_t(flows_.size());
    Flow &flow = flows_.emplace_back();
    flow.sender = sender;
    flow.destination = destination;
    flow.sender_text = dotted(sender);
    flow.destination_text = dotted(destination);
    index_.emplace(key, id);
    return flow;
}

Flow &FlowTable::overflow_flow(std::uint32_t destination)
{
    if (overflow_index_) {
        Flow &flow = flows_[*overflow_index_];
        if (flow.destination != destination)
            flow.destination_text = QStringLiteral("several destinations");
        return flow;
    }
    joins_monitor_log().warning(QStringLiteral("More than %1 senders: the datagrams of further senders are counted "
                                               "together in one row")
                                    .arg(grouped(max_flows_)));
    overflow_index_ = std::uint32_t(flows_.size());
    Flow &flow = flows_.emplace_back();
    flow.overflow = true;
    flow.destination = destination;
    flow.sender_text = overflow_text(max_flows_);
    flow.destination_text = dotted(destination);
    return flow;
}

void FlowTable::take_changes(std::vector<FlowSnapshot> &out)
{
    std::sort(changed_.begin(), changed_.end());
    out.reserve(out.size() + changed_.size());
    for (const std::uint32_t id : changed_) {
        Flow &flow = flows_[id];
        flow.changed = false;
        FlowSnapshot &snapshot = out.emplace_back();
        snapshot.id = id;
        snapshot.sender_address = flow.sender_text;  // shared, not copied
        snapshot.destination = flow.destination_text;
        snapshot.bytes = flow.bytes;
        snapshot.datagrams = flow.datagrams;
        snapshot.figures = flow.analyzer.figures();
        snapshot.last_heard_ms = flow.last_heard_ns / 1000000;
        snapshot.overflow = flow.overflow;
    }
    changed_.clear();
}

std::optional<LastDatagram> FlowTable::last_datagram(std::uint64_t id) const
{
    if (id >= flows_.size())
        return std::nullopt;
    const Flow &flow = flows_[std::size_t(id)];
    if (flow.datagrams == 0)
        return std::nullopt;
    return LastDatagram{QByteArray(reinterpret_cast<const char *>(flow.payload.data()), qsizetype(flow.payload.size())),
                        flow.payload_length};
}

void FlowTable::clear()
{
    flows_.clear();
    index_.clear();
    overflow_index_.reset();
    changed_.clear();
}

} // namespace engine
