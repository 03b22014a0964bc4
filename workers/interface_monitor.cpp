/*
 * Polls the network adapters in a loop and emits their list as records when a reading differs from
 * the one before. run() takes the first reading, then alternates a pause with check_changes()
 * until shutdown_now is set. Both read through get_current_interfaces(), which picks the source,
 * turns its exceptions into a logged failure and has build_interface_configs() match the two
 * halves of the snapshot by Index. interface_list holds the last good reading: send_update() emits
 * it and the next poll is compared with it.
 */
#include "workers/interface_monitor.h"

#include "base/logging.h"
#include "workers/shutdown_pause.h"

#include <QHash>
#include <exception>

namespace {

QStringList to_string_list(const std::vector<std::string> &values)
{
    QStringList result;
    result.reserve(qsizetype(values.size()));
    for (const std::string &value : values)
        result.append(QString::fromStdString(value));
    return result;
}

// An absent list and an empty one both come out empty here; where the difference matters, as for
// gateways, the caller tests the optional itself.
QStringList to_string_list(const std::optional<std::vector<std::string>> &values)
{
    return values ? to_string_list(*values) : QStringList{};
}

} // namespace

QList<InterfaceConfig> build_interface_configs(const platform::AdapterSnapshot &snapshot)
{
    // The pointers refer into snapshot.adapters, so the table is good only while the caller's
    // snapshot lives; the records built below copy what they need.
    QHash<quint32, const platform::NetworkAdapter *> adapters;
    for (const platform::NetworkAdapter &adapter : snapshot.adapters)
        adapters.insert(adapter.Index, &adapter);  // a later instance with the same Index wins

    QList<InterfaceConfig> result;
    result.reserve(qsizetype(snapshot.configurations.size()));
    for (const platform::AdapterConfiguration &configuration : snapshot.configurations) {
        // A configuration without a matching adapter still gets a record, with interface_index 0
        // and its own Description as the name.
        const platform::NetworkAdapter *adapter = adapters.value(configuration.Index, nullptr);
        InterfaceConfig record;
        record.index = configuration.Index;
        record.interface_index = adapter ? adapter->InterfaceIndex : 0;
        record.description = adapter && adapter->NetConnectionID && !adapter->NetConnectionID->empty()
                                 ? QString::fromStdString(*adapter->NetConnectionID)
                                 : QString::fromStdString(configuration.Description);
        record.ip_addresses = to_string_list(configuration.IPAddress);
        record.subnet_addresses = to_string_list(configuration.IPSubnet);
        // Null is carried over as null, because the records' equality tells it from an empty list.
        record.gateway_addresses = configuration.DefaultIPGateway
                                       ? std::optional<QStringList>(to_string_list(*configuration.DefaultIPGateway))
                                       : std::nullopt;
        record.dhcp_enabled = configuration.DHCPEnabled;
        result.append(record);
    }
    return result;
}

InterfaceMonitor::InterfaceMonitor(std::chrono::milliseconds poll_interval, Query query)
    : poll_interval_(poll_interval), query_(std::move(query)), carrier_(new WorkerSignals)
{
    qRegisterMetaType<InterfaceConfig>();
    qRegisterMetaType<QList<InterfaceConfig>>();
    // The window owns the monitor for its whole life; the pool must never delete it.
    setAutoDelete(false);
}

InterfaceMonitor::~InterfaceMonitor()
{
    // The QPointer reads null if the carrier was destroyed earlier, and deleting null does
    // nothing.
    delete carrier_.data();
}

void InterfaceMonitor::run()
{
    interface_monitor_log().critical(QStringLiteral("In run interface"));
    // Whatever per-thread set-up the source needs belongs to this thread, so the
    // default source is made here and lives exactly as long as the loop.
    std::unique_ptr<platform::AdapterSource> source;
    if (!query_) {
        try {
            source = std::make_unique<platform::AdapterSource>();
        } catch (const std::exception &e) {
            interface_monitor_log().error(QStringLiteral("Cannot open the network adapter source: %1")
                                              .arg(QString::fromLocal8Bit(e.what())));
        }
        // Null when the constructor threw; get_current_interfaces() then tries a fresh source at
        // each poll, so the loop can recover.
        loop_source_ = source.get();
    }

    // The first list read is handed over even when it is empty.
    if (const auto first = get_current_interfaces()) {
        interface_list = *first;
        send_update();
        delivered_ = true;
    }
    while (!shutdown_now.load()) {
        if (!pause_unless_shutdown(shutdown_now, poll_interval_))
            break;
        check_changes();
    }
    // Cleared before the local source is destroyed on return, so that a later call cannot reach it
    // through a dangling pointer.
    loop_source_ = nullptr;
}

std::optional<QList<InterfaceConfig>> InterfaceMonitor::get_current_interfaces()
{
    std::string error;
    std::optional<platform::AdapterSnapshot> snapshot;
    try {
        if (query_) {
            snapshot = query_(error);
        } else if (loop_source_) {
            snapshot = loop_source_->query(error);
        } else {
            // Called outside the loop (tests): a source for this call on this thread.
            platform::AdapterSource source;
            snapshot = source.query(error);
        }
    } catch (const std::exception &e) {
        snapshot.reset();
        error = e.what();
    }
    if (!snapshot) {
        // The poll is skipped; the list delivered last stays, and the next pause
        // gives the source another chance.
        interface_monitor_log().error(QStringLiteral("Reading the network adapters failed: %1")
                                          .arg(error.empty() ? QStringLiteral("no reason given")
                                                             : QString::fromStdString(error)));
        return std::nullopt;
    }
    return build_interface_configs(*snapshot);
}

void InterfaceMonitor::check_changes()
{
    const auto current = get_current_interfaces();
    if (!current)
        return;
    // Without delivered_, a failed first reading followed by an empty one would go unreported: the
    // empty list equals the initial interface_list.
    if (delivered_ && *current == interface_list)
        return;
    // Stored before the emission, since send_update() takes no argument and sends whatever
    // interface_list holds.
    interface_list = *current;
    send_update();
    delivered_ = true;
}

void InterfaceMonitor::send_update()
{
    WorkerSignals *carrier = carrier_.data();
    if (!carrier) {
        interface_monitor_log().debug(QStringLiteral("Signal source deleted during shutdown; dropping emit"));
        return;
    }
    emit carrier->interfaces(interface_list);
}
