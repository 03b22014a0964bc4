#include "engine/flow_table.h"

#include "base/logging.h"
#include "platform/ip_address.h"

#include <algorithm>

namespace engine {

namespace {

constexpr std::size_t FIRST_PAYLOAD_CAPACITY = 256;

// Dotted decimal for IPv4, the canonical form for IPv6: one address, one text.
QString address_text(const platform::IpAddress &address)
{
    return QString::fromStdString(platform::format_ip(address));
}

std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

// Half of the address's sixteen bytes as one word (an IPv4 address has
// zeros after its first four; the hash mixes the families in apart).
std::uint64_t word(const platform::IpAddress &address, std::size_t half)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | address.bytes[8 * half + i];
    return value;
}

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

// Sender addresses and ports come from the network, and anyone can forge
// them: a mixing hash keeps chosen keys from piling into one bucket.
std::size_t FlowTable::KeyHash::operator()(const Key &key) const
{
    const std::uint64_t family = (key.sender.is_ipv6() ? 1u : 0u) | (key.destination.is_ipv6() ? 2u : 0u);
    std::uint64_t mixed = mix(word(key.sender, 0) ^ (std::uint64_t(key.sender_port) * 0x9e3779b97f4a7c15ULL));
    mixed = mix(mixed ^ word(key.sender, 1) ^ family);
    mixed = mix(mixed ^ word(key.destination, 0));
    mixed = mix(mixed ^ word(key.destination, 1));
    return std::size_t(mixed);
}

FlowTable::FlowTable(std::size_t max_flows) : max_flows_(max_flows) {}

QString FlowTable::overflow_text(std::size_t max_flows)
{
    return QStringLiteral("other senders (over %1)").arg(grouped(max_flows));
}

void FlowTable::add(const platform::IpAddress &sender, std::uint16_t sender_port,
                    const platform::IpAddress &destination,
                    const std::uint8_t *data, std::size_t stored, std::uint64_t length, std::int64_t arrival_ns,
                    bool latest)
{
    Flow &flow = flow_for(sender, sender_port, destination);
    flow.bytes += length;
    ++flow.datagrams;
    flow.last_heard_ns = arrival_ns;
    if (latest) {
        keep_payload(flow.payload, data, std::min({stored, PAYLOAD_BYTES, std::size_t(length)}));
        flow.payload_length = length;
    }
    // The overflow row mixes many senders: no sequence of its own to follow.
    if (!flow.overflow) {
        const auto id = std::uint32_t(&flow - flows_.data());
        // A busy flow is the newest already: one comparison per datagram.
        if (newest_ != id) {
            unlink(id);
            link_newest(id);
        }
        flow.released = false;
        flow.analyzer_fresh = false;
        flow.analyzer.add(data, std::min(stored, std::size_t(length)), arrival_ns);
    }
    mark_changed(flow);
}

void FlowTable::mark_changed(Flow &flow)
{
    if (!flow.changed) {
        flow.changed = true;
        changed_.push_back(std::uint32_t(&flow - flows_.data()));
    }
}

void FlowTable::unlink(std::uint32_t id)
{
    Flow &flow = flows_[id];
    if (flow.newer != Flow::NONE)
        flows_[flow.newer].older = flow.older;
    else if (newest_ == id)
        newest_ = flow.older;
    if (flow.older != Flow::NONE)
        flows_[flow.older].newer = flow.newer;
    else if (oldest_ == id)
        oldest_ = flow.newer;
    flow.newer = flow.older = Flow::NONE;
}

void FlowTable::link_newest(std::uint32_t id)
{
    Flow &flow = flows_[id];
    flow.older = newest_;
    flow.newer = Flow::NONE;
    if (newest_ != Flow::NONE)
        flows_[newest_].newer = id;
    newest_ = id;
    if (oldest_ == Flow::NONE)
        oldest_ = id;
}

Flow &FlowTable::flow_for(const platform::IpAddress &sender, std::uint16_t sender_port,
                          const platform::IpAddress &destination)
{
    const Key key{sender, destination, sender_port};
    if (const auto found = index_.find(key); found != index_.end())
        return flows_[found->second];
    if (index_.size() >= max_flows_ && oldest_ == Flow::NONE)
        return overflow_flow(destination);  // a bound of 0: no rows at all
    std::uint32_t id = 0;
    if (index_.size() >= max_flows_) {
        id = retire_least_recent();
    } else {
        id = std::uint32_t(flows_.size());
        flows_.emplace_back();
    }
    Flow &flow = flows_[id];
    flow.sender = sender;
    flow.sender_port = sender_port;
    flow.destination = destination;
    flow.serial = next_serial_++;
    flow.sender_text = address_text(sender);
    flow.destination_text = address_text(destination);
    index_.emplace(key, id);
    link_newest(id);
    return flow;
}

std::uint32_t FlowTable::retire_least_recent()
{
    const std::uint32_t id = oldest_;
    // First, as it may add the overflow row to the table (and move the rows):
    // the destination goes by value for the same reason.
    Flow &overflow = overflow_flow(flows_[id].destination);
    Flow &retired = flows_[id];
    overflow.bytes += retired.bytes;
    overflow.datagrams += retired.datagrams;
    overflow.last_heard_ns = std::max(overflow.last_heard_ns, retired.last_heard_ns);
    mark_changed(overflow);
    index_.erase(Key{retired.sender, retired.destination, retired.sender_port});
    unlink(id);
    ++retired_;
    // A fresh row: the retired flow's payload and analysis are given back.
    const bool listed_as_changed = retired.changed;
    retired = Flow{};
    retired.changed = listed_as_changed;
    return id;
}

Flow &FlowTable::overflow_flow(platform::IpAddress destination)
{
    if (overflow_index_) {
        Flow &flow = flows_[*overflow_index_];
        if (flow.destination != destination)
            flow.destination_text = QStringLiteral("several destinations");
        return flow;
    }
    joins_monitor_log().warning(QStringLiteral("More than %1 senders: the senders heard from least recently give "
                                               "their rows to new ones and are counted together in one row")
                                    .arg(grouped(max_flows_)));
    overflow_index_ = std::uint32_t(flows_.size());
    Flow &flow = flows_.emplace_back();
    flow.overflow = true;
    flow.destination = destination;
    flow.serial = next_serial_++;
    flow.sender_text = overflow_text(max_flows_);
    flow.destination_text = address_text(destination);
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
        snapshot.sender_port = flow.sender_port;
        snapshot.serial = flow.serial;
        snapshot.destination = flow.destination_text;
        snapshot.bytes = flow.bytes;
        snapshot.datagrams = flow.datagrams;
        snapshot.figures = flow.analyzer.figures();
        snapshot.last_heard_ms = flow.last_heard_ns / 1000000;
        snapshot.overflow = flow.overflow;
    }
    changed_.clear();
}

std::size_t FlowTable::release_quiet(std::int64_t now_ns)
{
    std::size_t released = 0;
    const bool many = flows_.size() > TRIM_QUIET_ABOVE_FLOWS;
    for (Flow &flow : flows_) {
        if (flow.overflow || flow.datagrams == 0)
            continue;
        const std::int64_t quiet_ns = now_ns - flow.last_heard_ns;
        // An analyzer that has recognised nothing yet holds the first
        // datagrams it saw and nothing the figures show: a fresh one gives
        // that back, and starts over should the sender come back.
        if (!flow.analyzer_fresh && quiet_ns >= RELEASE_UNRECOGNISED_AFTER_NS &&
            flow.analyzer.figures() == FlowFigures{}) {
            flow.analyzer = FlowAnalyzer();
            flow.analyzer_fresh = true;
            ++released;
        }
        if (!flow.released && quiet_ns >= RELEASE_AFTER_NS) {
            flow.released = true;
            if (many && flow.payload.size() > QUIET_PAYLOAD_BYTES)
                flow.payload.resize(QUIET_PAYLOAD_BYTES);  // payload_length keeps the true length
            if (flow.payload.capacity() > flow.payload.size()) {
                flow.payload.shrink_to_fit();
                ++released;
            }
        }
    }
    return released;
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
    newest_ = oldest_ = Flow::NONE;
    next_serial_ = 1;
    retired_ = 0;
}

} // namespace engine
