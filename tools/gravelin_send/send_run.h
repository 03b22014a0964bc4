#pragma once

// One sending run: datagrams numbered from 0, paced or as fast as possible,
// until the count or the duration is reached, with a progress line once a
// second and a report at the end.
//
// Datagrams go in batches of at most options.batch. Paced, a batch holds what
// the schedule has made due by now: the sender waits until what falls due in
// 50 us is due (one datagram at 20,000/s, 12 at 250,000/s; more after a
// delay, never more than the batch), sleeping (clock_nanosleep to an absolute
// time) while that is further away than the system's wake-up lateness and
// spinning through the rest.
// As fast as possible, every batch is full.

#include "pacing.h"
#include "send_options.h"
#include "system_io.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gravelin_send {

struct RunReport {
    uint64_t attempted = 0; // datagrams handed to the socket, sent or not
    uint64_t sent = 0;
    uint64_t bytes = 0;     // payload bytes of the datagrams sent
    uint64_t errors = 0;    // sends that failed, transient or the fatal one
    // Faults made on purpose (--skip, --repeat, --swap). A swap cut short by
    // the end of the run leaves its held-back number unsent: a skip.
    uint64_t skipped = 0;   // numbers used up without a datagram
    uint64_t repeated = 0;  // second copies sent
    uint64_t swapped = 0;   // pairs sent in swapped order
    std::chrono::nanoseconds elapsed{0};   // start of the run to its end
    std::chrono::nanoseconds send_span{0}; // first successful send to the last
    bool interrupted = false;
    std::string fatal_error; // why the run ended early, empty otherwise

    // Datagrams per second between the first and the last successful send;
    // nullopt with fewer than two.
    std::optional<double> achieved_rate() const;
    // The same in megabits of UDP payload per second.
    std::optional<double> achieved_megabits() const;
};

struct RunHooks {
    // Sends a batch of datagrams (the socket's sendmmsg, or a stand-in in
    // tests); when empty, `send` is called for each datagram instead, and a
    // stop is then seen between any two datagrams.
    std::function<BatchResult(std::span<const DatagramView> datagrams)> send_batch;
    // Sends one datagram (the socket, or a stand-in in tests).
    std::function<SendResult(const uint8_t *data, std::size_t size)> send;
    // Receives the once-a-second progress lines; empty for none.
    std::function<void(const std::string &line)> progress;
    // Receives one line per kind of send error, the first time it occurs.
    std::function<void(const std::string &line)> error;
    // Set from outside (a signal) to end the run early.
    const std::atomic<bool> *stop = nullptr;
};

RunReport run_sender(const SendOptions &options, const RunHooks &hooks);

// "sent 200000 datagrams (200000000 bytes) in 10.00 s: 20000.0 datagrams/s, 160.000 Mbit/s, 0 errors"
std::string summary_line(const RunReport &report);
// "on purpose: 40 skipped, 20 repeated, 19 swapped pairs, seed 7", for a run
// with faults; the seed too, so that a quiet run can be repeated.
std::string fault_summary_line(const RunReport &report, uint64_t seed);
// "3.00 s: sent 60000 datagrams, 20000.0 datagrams/s, 160.000 Mbit/s, 0 errors"
std::string progress_line(std::chrono::nanoseconds since_start, uint64_t sent, uint64_t errors, double rate,
                          double megabits);
// What the run is about to do, for the line printed before it starts.
std::string plan_line(const SendOptions &options);
// The hint for multicast sent with loopback off while receivers on this host
// would see nothing; empty when there is nothing to say. joined_devices: the
// adapters on which this host has joined the destination group, nullopt when
// the system cannot tell (then the hint is given whenever loopback is off).
std::string loopback_hint(const SendOptions &options, const std::optional<std::vector<std::string>> &joined_devices);

} // namespace gravelin_send
