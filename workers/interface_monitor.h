#pragma once

#include "platform/adapter_source.h"
#include "workers/interface_config.h"
#include "workers/worker_signals.h"

#include <QPointer>
#include <QRunnable>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Polls the host's IP-enabled adapters and delivers the list when it is first
// read and then only when it changed.
class InterfaceMonitor : public QRunnable {
public:
    // One query pass; empty with error filled when the source could not be read.
    using Query = std::function<std::optional<platform::AdapterSnapshot>(std::string &error)>;

    // The program uses the defaults; tests pass a shorter pause or their own query.
    explicit InterfaceMonitor(std::chrono::milliseconds poll_interval = std::chrono::seconds(5),
                              Query query = {});
    ~InterfaceMonitor() override;

    void run() override;
    // One query pass as records; empty when the query failed (logged).
    std::optional<QList<InterfaceConfig>> get_current_interfaces();
    void check_changes();
    void send_update();

    WorkerSignals *signals_carrier() const { return carrier_.data(); }
    // Lets a test destroy the carrier early, as happens at teardown.
    void destroy_carrier_for_test() { delete carrier_.data(); }

    std::atomic_bool shutdown_now{false};
    QList<InterfaceConfig> interface_list;

private:
    std::chrono::milliseconds poll_interval_;
    Query query_;
    QPointer<WorkerSignals> carrier_;
    // The default source of the running loop, made on the loop's own thread.
    platform::AdapterSource *loop_source_ = nullptr;
    // Until a list has been handed over, any list (the empty one too) is news.
    bool delivered_ = false;
};

// Builds the records from the two queries' property values: the shared part of
// every platform's adapter source.
QList<InterfaceConfig> build_interface_configs(const platform::AdapterSnapshot &snapshot);
