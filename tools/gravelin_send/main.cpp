// gravelin-send: numbered UDP datagrams at a steady rate, so that a receiver
// such as Gravelin can check multicast (or unicast) delivery.

#include "platform/stop_signals.h"
#include "send_options.h"
#include "send_run.h"
#include "system_io.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Messages go to standard error with the program name in front, so standard output carries just
// the summary lines. run_sender() gets this same function as its error hook.
void print_error(const std::string &text)
{
    std::fprintf(stderr, "%s: %s\n", gravelin_send::PROGRAM_NAME, text.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    using namespace gravelin_send;

    // argc can be 0, and then argv + 1 would lie past the end of the range; the condition makes
    // the list empty instead.
    const ParseOutcome parsed = parse_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    switch (parsed.action) {
    case ParseAction::show_help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case ParseAction::show_version:
        std::fputs(version_text().c_str(), stdout);
        return 0;
    case ParseAction::error:
        std::fputs(usage_error_text(parsed.error).c_str(), stderr);
        return 2;
    case ParseAction::run:
        break;
    }
    SendOptions options = parsed.options;

    // Declared before the lookups and the socket, so it is destroyed after the socket.
    const NetworkLibrary network;
    if (!network.error().empty()) {
        print_error(network.error());
        return 1;
    }
    // Three ways to settle the interface: an adapter name for IPv6 becomes an index, an IPv6
    // source address becomes the index of its adapter, and a name for IPv4 becomes an address.
    // Parsing has refused an IPv6 source with an IPv4 destination, so the second way is for IPv6
    // destinations. Index 0 means that the lookup failed.
    if (options.interface_name && options.destination.is_ipv6()) {
        // IPv6 sends through an adapter by its index; the system picks the source address.
        const InterfaceIndexLookup lookup = interface_index_by_name(*options.interface_name);
        if (lookup.index == 0) {
            print_error(lookup.error);
            return 2;
        }
        options.interface_index = lookup.index;
    } else if (options.interface_address && options.interface_address->is_ipv6()) {
        const InterfaceIndexLookup lookup = interface_index_by_address(*options.interface_address);
        if (lookup.index == 0) {
            print_error(lookup.error);
            return 2;
        }
        options.interface_index = lookup.index;
    } else if (options.interface_name) {
        // A name no adapter has is a mistake on the command line, like a bad address.
        const InterfaceLookup lookup = interface_address_by_name(*options.interface_name);
        if (!lookup.address) {
            print_error(lookup.error);
            return 2;
        }
        options.interface_address = lookup.address;
    }
    // The seed is drawn here and not inside the run, so that the fault summary can print it and
    // the same faults can be asked for again with --seed. random_device gives 32 bits at a time:
    // the first draw fills the upper half, the second the lower.
    if (options.faults.any() && !options.seed)
        options.seed = (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    UdpSender socket;
    SocketSettings settings;
    settings.destination = options.destination;
    settings.port = options.port;
    settings.interface_address = options.interface_address;
    settings.interface_index = options.interface_index;
    settings.multicast = options.destination_is_multicast();
    settings.ttl = options.effective_ttl();
    settings.loopback = options.loopback;
    if (const std::string error = socket.open(settings); !error.empty()) {
        print_error(error);
        return 1;
    }

    // Ctrl-C or SIGTERM (and on Windows Ctrl-Break or closing the console)
    // sets the flag that the run loop reads at every wake-up; the summary
    // still follows.
    std::atomic<bool> stop_requested{false};
    // Declared after the flag that its handler writes to, so it is destroyed first. It also has to
    // live until the exit code below reads the signal number.
    const platform::StopSignals stop_signals([&stop_requested] { stop_requested = true; });
    if (!stop_signals.error().empty()) {
        print_error("cannot set up the Ctrl-C handler: " + stop_signals.error());
        return 1;
    }
    prepare_precise_sleep();

    if (!options.quiet) {
        std::fprintf(stderr, "%s\n", plan_line(options).c_str());
        // The membership table read here is IPv4's.
        const auto joined = options.destination.is_ipv4() ? devices_joined_to(options.destination.ipv4())
                                                          : std::optional<std::vector<std::string>>();
        if (const std::string hint = loopback_hint(options, joined); !hint.empty())
            print_error(hint);
    }

    RunHooks hooks;
    // The hooks hold the socket and the flag by reference, so both have to outlive run_sender().
    hooks.send_batch = [&socket](std::span<const DatagramView> datagrams) { return socket.send_batch(datagrams); };
    if (!options.quiet)
        hooks.progress = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    hooks.error = print_error;
    hooks.stop = &stop_requested;
    const RunReport report = run_sender(options, hooks);

    if (!report.fatal_error.empty())
        print_error("send to " + endpoint_text(options.destination, options.port) +
                    " failed: " + report.fatal_error);
    std::printf("%s\n", summary_line(report).c_str());
    if (options.faults.any())
        std::printf("%s\n", fault_summary_line(report, options.seed.value_or(0)).c_str());
    std::fflush(stdout);

    // An interruption outranks failed sends in the exit code: SIGINT is signal 2, which gives 128
    // + 2 = 130.
    if (report.interrupted)
        return 128 + stop_signals.signal_number();
    return report.errors == 0 ? 0 : 1;
}
