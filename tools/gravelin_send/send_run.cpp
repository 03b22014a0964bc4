#include "send_run.h"

#include "payload.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

namespace gravelin_send {

namespace {

using namespace std::chrono_literals;

double seconds(std::chrono::nanoseconds duration)
{
    return static_cast<double>(duration.count()) / 1e9;
}

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string counted(uint64_t number, const char *singular, const char *plural)
{
    return std::to_string(number) + " " + (number == 1 ? singular : plural);
}

// Number text without a trailing ".0" ("20000", "2.5").
std::string compact(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

class Progress {
public:
    Progress(const RunHooks &hooks, Clock::time_point start)
        : hooks_(hooks), start_(start), last_time_(start),
          next_(hooks.progress ? start + 1s : Clock::time_point::max())
    {
    }

    Clock::time_point next() const { return next_; }

    void report(Clock::time_point now, const RunReport &so_far)
    {
        const double interval = seconds(now - last_time_);
        const double rate = interval > 0 ? static_cast<double>(so_far.sent - last_sent_) / interval : 0.0;
        const double megabits = interval > 0 ? static_cast<double>(so_far.bytes - last_bytes_) * 8 / 1e6 / interval : 0.0;
        hooks_.progress(progress_line(now - start_, so_far.sent, so_far.errors, rate, megabits));
        last_time_ = now;
        last_sent_ = so_far.sent;
        last_bytes_ = so_far.bytes;
        // On the whole seconds of the run, skipping any that a stall jumped over.
        while (next_ <= now)
            next_ += 1s;
    }

private:
    const RunHooks &hooks_;
    Clock::time_point start_;
    Clock::time_point last_time_;
    uint64_t last_sent_ = 0;
    uint64_t last_bytes_ = 0;
    Clock::time_point next_;
};

} // namespace

std::optional<double> RunReport::achieved_rate() const
{
    if (sent < 2 || send_span <= std::chrono::nanoseconds::zero())
        return std::nullopt;
    return static_cast<double>(sent - 1) / seconds(send_span);
}

std::optional<double> RunReport::achieved_megabits() const
{
    const std::optional<double> rate = achieved_rate();
    if (!rate)
        return std::nullopt;
    return *rate * (static_cast<double>(bytes) / static_cast<double>(sent)) * 8 / 1e6;
}

RunReport run_sender(const SendOptions &options, const RunHooks &hooks)
{
    static const std::atomic<bool> never_stop{false};
    const std::atomic<bool> &stop = hooks.stop ? *hooks.stop : never_stop;

    std::vector<uint8_t> datagram(options.size);
    fill_payload_pattern(datagram);

    RunReport report;
    std::set<int> reported_errors;
    std::optional<Clock::time_point> first_sent_at;
    Clock::time_point last_sent_at;

    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        options.duration_seconds
            ? start + std::max<std::chrono::nanoseconds>(
                          1ns, std::chrono::nanoseconds(std::llround(*options.duration_seconds * 1e9)))
            : Clock::time_point::max();
    const uint64_t count = options.count.value_or(std::numeric_limits<uint64_t>::max());
    const SendSchedule schedule(start, options.max_rate ? 1.0 : options.rate);
    Progress progress(hooks, start);

    const FaultPlan faults(options.faults, options.seed.value_or(0),
                           options.count ? std::optional<uint64_t>(*options.count - 1) : std::nullopt);
    // The lower number of a swapped pair, sent in the slot after its partner.
    std::optional<uint64_t> held_back;

    // Every datagram of this run carries it, so a receiver tells a restarted
    // sender from late datagrams.
    const uint64_t run_id = new_run_id();

    // One datagram numbered `number`; false when the run must end.
    const auto send_numbered = [&](uint64_t number, Clock::time_point now) {
        // The steady clock: the receiver uses only the difference between two
        // stamps, which a step of the wall clock (NTP) would falsify.
        const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        write_payload_header(datagram, {number, stamp.count(), run_id});
        const SendResult result = hooks.send(datagram.data(), datagram.size());
        ++report.attempted;
        if (result.status == SendStatus::sent) {
            ++report.sent;
            report.bytes += datagram.size();
            if (!first_sent_at)
                first_sent_at = now;
            last_sent_at = now;
            return true;
        }
        ++report.errors;
        if (result.status == SendStatus::fatal_error) {
            report.fatal_error = system_error_text(result.code);
            return false;
        }
        // Once per kind: a full device can refuse thousands in a row.
        if (hooks.error && reported_errors.insert(result.code).second)
            hooks.error("send failed: " + system_error_text(result.code) + " (counted as an error; the run goes on)");
        return true;
    };

    // One slot of the schedule per sequence number, whether a datagram goes
    // in it or not, so faults do not change the pace of the others.
    for (uint64_t slot = 0; slot < count; ++slot) {
        Clock::time_point now = Clock::now();
        if (!options.max_rate) {
            const Clock::time_point due = schedule.due(slot);
            if (due >= end)
                break;
            while (now < due) {
                if (!wait_until(std::min(due, progress.next()), stop))
                    break;
                now = Clock::now();
                if (now >= progress.next())
                    progress.report(now, report);
            }
        }
        // Also here: a run that is behind its schedule never waits.
        if (now >= progress.next())
            progress.report(now, report);
        if (stop.load(std::memory_order_relaxed)) {
            report.interrupted = true;
            break;
        }
        // The duration bounds the time, also when the socket cannot keep up
        // with the rate: what is still due then is not sent, and the summary
        // shows the shortfall.
        if (now >= end)
            break;

        if (held_back) {
            const uint64_t number = *held_back;
            held_back.reset();
            ++report.swapped;
            if (!send_numbered(number, now))
                break;
            continue;
        }
        const Fault fault = faults.decide(slot);
        if (fault == Fault::skip) {
            ++report.skipped;
            continue;
        }
        uint64_t number = slot;
        if (fault == Fault::swap) {
            held_back = slot;
            number = slot + 1;
        }
        if (!send_numbered(number, now))
            break;
        if (fault == Fault::repeat) {
            ++report.repeated;
            if (!send_numbered(number, now))
                break;
        }
    }
    if (held_back)
        ++report.skipped;

    report.elapsed = Clock::now() - start;
    if (first_sent_at)
        report.send_span = last_sent_at - *first_sent_at;
    return report;
}

std::string summary_line(const RunReport &report)
{
    std::string line = "sent " + counted(report.sent, "datagram", "datagrams") + " (" +
                       counted(report.bytes, "byte", "bytes") + ") in " + fixed(seconds(report.elapsed), 2) + " s";
    if (const std::optional<double> rate = report.achieved_rate())
        line += ": " + fixed(*rate, 1) + " datagrams/s, " + fixed(*report.achieved_megabits(), 3) + " Mbit/s";
    line += ", " + counted(report.errors, "error", "errors");
    if (report.interrupted)
        line += " (interrupted)";
    return line;
}

std::string fault_summary_line(const RunReport &report, uint64_t seed)
{
    return "on purpose: " + std::to_string(report.skipped) + " skipped, " + std::to_string(report.repeated) +
           " repeated, " + counted(report.swapped, "swapped pair", "swapped pairs") + ", seed " + std::to_string(seed);
}

std::string progress_line(std::chrono::nanoseconds since_start, uint64_t sent, uint64_t errors, double rate,
                          double megabits)
{
    return fixed(seconds(since_start), 2) + " s: sent " + counted(sent, "datagram", "datagrams") + ", " +
           fixed(rate, 1) + " datagrams/s, " + fixed(megabits, 3) + " Mbit/s, " + counted(errors, "error", "errors");
}

std::string plan_line(const SendOptions &options)
{
    std::string line = "sending " + std::to_string(options.size) + "-byte datagrams to " +
                       format_ipv4(options.destination) + ":" + std::to_string(options.port);
    if (options.interface_address)
        line += " from " + format_ipv4(*options.interface_address);
    if (options.interface_name)
        line += (options.interface_address ? " (" : " from ") + *options.interface_name +
                (options.interface_address ? ")" : "");
    if (options.max_rate)
        line += " as fast as possible";
    else if (options.bit_rate)
        line += " at " + compact(*options.bit_rate / 1e6) + " Mbit/s (" + compact(options.rate) + " datagrams/s)";
    else
        line += " at " + compact(options.rate) + " datagrams/s";
    if (options.count)
        line += ", " + counted(*options.count, "datagram", "datagrams");
    if (options.count && options.duration_seconds)
        line += " or";
    if (options.duration_seconds)
        line += (options.count ? " " : ", ") + compact(*options.duration_seconds) + " s";
    if (const std::optional<int> ttl = options.effective_ttl())
        line += ", TTL " + std::to_string(*ttl);
    if (options.destination_is_multicast())
        line += std::string(", loopback ") + (options.loopback ? "on" : "off");
    const auto fault_text = [&line](const char *name, const FaultRate &rate) {
        if (rate.share > 0)
            line += std::string(", ") + name + " " + compact(rate.share * 100) + "%";
        else if (rate.every > 0)
            line += std::string(", ") + name + " 1/" + std::to_string(rate.every);
    };
    fault_text("skip", options.faults.skip);
    fault_text("repeat", options.faults.repeat);
    fault_text("swap", options.faults.swap);
    if (options.faults.any())
        line += ", seed " + std::to_string(options.seed.value_or(0));
    return line;
}

std::string loopback_hint(const SendOptions &options, const std::optional<std::vector<std::string>> &joined_devices)
{
    if (!options.destination_is_multicast() || options.loopback)
        return {};
    // Out through the loopback adapter the system delivers it locally anyway.
    if ((options.interface_address && (*options.interface_address >> 24) == 127) || options.interface_name == "lo")
        return {};
    const std::string advice = "; --loopback=on lets them see it";
    if (!joined_devices)
        return "hint: multicast loopback is off, so receivers on this host see nothing of this stream" + advice;
    std::string devices;
    for (const std::string &device : *joined_devices) {
        // A membership on lo only hears what is sent out of lo, which arrives either way.
        if (device == "lo")
            continue;
        devices += (devices.empty() ? "" : ", ") + device;
    }
    if (devices.empty())
        return {};
    return "hint: this host has joined " + format_ipv4(options.destination) + " (on " + devices +
           ") but multicast loopback is off, so its receivers see nothing of this stream" + advice;
}

} // namespace gravelin_send
