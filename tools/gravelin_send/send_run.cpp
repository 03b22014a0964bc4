#include "send_run.h"

#include "payload.h"

#include <algorithm>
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

namespace {

// What a datagram of the batch is there for, so the fault counts follow what
// was actually sent when a stop or a fatal error cuts a batch short.
enum class Role : uint8_t { plain, repeat_copy, swap_first, swap_late };

struct Outgoing {
    uint64_t number = 0;
    uint32_t skips_before = 0; // numbers skipped on purpose just before this one
    Role role = Role::plain;
    // RTP: fixed when the datagram's slot is planned.
    uint32_t timestamp = 0;
    bool marker = false;
};

// The frames of an RTP run: every datagram of a frame carries the frame's
// timestamp, and the last one the marker bit.
//
// Paced, frames follow the schedule: datagram k belongs to frame
// floor(k x frame rate / rate), so a frame is rate / frame rate datagrams.
// As fast as possible there is no schedule, so frames follow the clock: the
// batch that is sent once a frame's time is up ends that frame, and the next
// frame takes the timestamp of the time it starts in (frames the sender was
// too slow for are left out, as a video sender drops them).
class RtpFrames {
public:
    RtpFrames(const RtpOptions &rtp, std::optional<double> rate, uint32_t first_timestamp)
        : frames_(rtp.frames), per_seconds_(rtp.per_seconds), clock_rate_(rtp.clock_rate), rate_(rate),
          first_timestamp_(first_timestamp)
    {
    }

    // Paced: the frame of datagram `number`, and whether it is the frame's last.
    void paced(Outgoing &datagram) const
    {
        const uint64_t frame = scheduled_frame(datagram.number);
        datagram.timestamp = timestamp(frame);
        datagram.marker = scheduled_frame(datagram.number + 1) != frame;
    }

    // As fast as possible: the datagrams of a batch whose slots end at
    // `last_slot`, planned `since_start` into the run; `late` is the swapped
    // number held back for a later batch, if any.
    void unpaced(std::span<Outgoing> batch, Outgoing *late, uint64_t last_slot, std::chrono::nanoseconds since_start)
    {
        const long double elapsed = static_cast<long double>(since_start.count()) / 1e9L;
        const uint64_t frame_now =
            static_cast<uint64_t>(std::floor(elapsed * static_cast<long double>(frames_) / static_cast<long double>(per_seconds_)));
        const bool ends_frame = frame_now > frame_;
        const uint64_t next_frame = std::max(frame_ + 1, frame_now);
        const auto assign = [&](Outgoing &datagram) {
            // Only the first half of a swap on the frame's last slot lies beyond it.
            const bool beyond = ends_frame && datagram.number > last_slot;
            datagram.timestamp = timestamp(beyond ? next_frame : frame_);
            datagram.marker = ends_frame && datagram.number == last_slot;
        };
        for (Outgoing &datagram : batch)
            assign(datagram);
        if (late)
            assign(*late);
        if (ends_frame)
            frame_ = next_frame;
    }

private:
    // Both in long double (64-bit mantissa where gravelin-send is built):
    // the products below stay whole numbers, exact for any run of realistic
    // length, so a frame ends on the datagram where the ratio says it does.
    uint64_t scheduled_frame(uint64_t number) const
    {
        return static_cast<uint64_t>(std::floor(static_cast<long double>(number) * static_cast<long double>(frames_) /
                                                (static_cast<long double>(*rate_) * static_cast<long double>(per_seconds_))));
    }

    uint32_t timestamp(uint64_t frame) const
    {
        // From the first frame each time, so a clock rate that is no whole
        // multiple of the frame rate (90 kHz at 60000/1001: 1501.5 a frame)
        // does not drift; halves round up.
        const long double ticks =
            std::floor((static_cast<long double>(frame) * clock_rate_ * static_cast<long double>(per_seconds_) * 2 +
                        static_cast<long double>(frames_)) /
                       (2 * static_cast<long double>(frames_)));
        return first_timestamp_ + static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(ticks, 18446744073709551616.0L)));
    }

    uint64_t frames_;
    uint64_t per_seconds_;
    uint32_t clock_rate_;
    std::optional<double> rate_;
    uint32_t first_timestamp_;
    uint64_t frame_ = 0; // the current frame, as fast as possible
};

// The longest a paced datagram waits for others to go with it.
constexpr std::chrono::microseconds GATHER_SPAN{50};

} // namespace

RunReport run_sender(const SendOptions &options, const RunHooks &hooks)
{
    static const std::atomic<bool> never_stop{false};
    const std::atomic<bool> &stop = hooks.stop ? *hooks.stop : never_stop;

    const std::size_t batch_size = std::clamp<std::size_t>(options.batch, 1, MAX_BATCH);
    // One more slot than the batch: a repeated number's two copies stay together.
    const std::size_t capacity = batch_size + 1;
    std::vector<uint8_t> buffers(capacity * options.size);
    fill_payload_pattern(buffers);
    // The filler goes by offset within each datagram.
    for (std::size_t i = 1; i < capacity; ++i)
        std::copy_n(buffers.begin(), options.size, buffers.begin() + static_cast<std::ptrdiff_t>(i * options.size));
    std::vector<Outgoing> batch;
    batch.reserve(capacity);
    std::vector<DatagramView> views(capacity);
    for (std::size_t i = 0; i < capacity; ++i)
        views[i] = {buffers.data() + i * options.size, options.size};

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

    const bool with_faults = options.faults.any();
    const FaultPlan faults(options.faults, options.seed.value_or(0),
                           options.count ? std::optional<uint64_t>(*options.count - 1) : std::nullopt);
    // The lower number of a swapped pair, sent in the slot after its partner.
    std::optional<Outgoing> held_back;

    // Every datagram of this run carries it, so a receiver tells a restarted
    // sender from late datagrams. For RTP it also gives the source id and the
    // random starts of the sequence number and timestamp (RFC 3550 5.1).
    const uint64_t run_id = new_run_id();
    const uint64_t rtp_random = new_run_id();
    const uint32_t first_rtp_timestamp = static_cast<uint32_t>(new_run_id());
    const uint32_t ssrc = static_cast<uint32_t>(rtp_random) == 0 ? 1u : static_cast<uint32_t>(rtp_random);
    const uint16_t first_rtp_sequence = static_cast<uint16_t>(rtp_random >> 32);
    std::optional<RtpFrames> frames;
    if (options.rtp)
        frames.emplace(*options.rtp, options.max_rate ? std::nullopt : std::optional<double>(options.rate),
                       first_rtp_timestamp);

    // What one datagram's attempt does to the report; false when the run must end.
    const auto account = [&](const Outgoing &datagram, const SendResult &result, Clock::time_point now) {
        report.skipped += datagram.skips_before;
        if (datagram.role == Role::repeat_copy)
            ++report.repeated;
        else if (datagram.role == Role::swap_late)
            ++report.swapped;
        ++report.attempted;
        if (result.status == SendStatus::sent) {
            ++report.sent;
            report.bytes += options.size;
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

    // Datagrams a paced sender gathers before it sends: as many as fall due
    // in GATHER_SPAN, at least one and at most a batch.
    const uint64_t gather =
        options.max_rate ? 1
                         : static_cast<uint64_t>(std::clamp(std::floor(options.rate * std::chrono::duration<double>(GATHER_SPAN).count()),
                                                            1.0, static_cast<double>(batch_size)));
    uint64_t slot = 0; // the next slot of the schedule to fill
    bool ended = false;
    while (!ended) {
        Clock::time_point now = Clock::now();
        if (now >= progress.next())
            progress.report(now, report);
        if (stop.load(std::memory_order_relaxed)) {
            report.interrupted = true;
            break;
        }
        // The duration bounds the time, also when the socket cannot keep up
        // with the rate: what is still due then is not sent, and the summary
        // shows the shortfall.
        if (now >= end || slot >= count)
            break;

        // The slots this batch may fill: one per sequence number, whether a
        // datagram goes in it or not, so faults do not change the pace of
        // the others.
        uint64_t slot_limit = count;
        if (!options.max_rate) {
            const Clock::time_point due = schedule.due(slot);
            if (due >= end)
                break;
            // At high rates the sender waits until a few datagrams are due,
            // so each system call carries several: one call per datagram
            // costs so much more that a rate near the machine's limit would
            // not be held. The wait stays within GATHER_SPAN.
            Clock::time_point wake = due;
            if (gather > 1) {
                const Clock::time_point gathered = schedule.due(std::min(slot + gather - 1, count - 1));
                if (gathered < end)
                    wake = gathered;
            }
            if (wake > now) {
                wait_until(std::min(wake, progress.next()), stop);
                continue;
            }
            // What is due by now, at most a batch of it: a sender that fell
            // behind catches up in batches, not in one long burst.
            slot_limit = slot + 1;
            while (slot_limit < count && slot_limit - slot < batch_size) {
                const Clock::time_point next_due = schedule.due(slot_limit);
                if (next_due > now || next_due >= end)
                    break;
                ++slot_limit;
            }
        }

        batch.clear();
        uint32_t pending_skips = 0;
        // Index in the batch of the first half of the swap whose late half is
        // held back for a later batch; NO_PARTNER when there is none.
        constexpr std::size_t NO_PARTNER = ~std::size_t(0);
        std::size_t held_partner = NO_PARTNER;
        while (batch.size() < batch_size && slot < slot_limit) {
            if (held_back) {
                Outgoing late = *held_back;
                late.skips_before = pending_skips;
                pending_skips = 0;
                batch.push_back(late);
                held_back.reset();
                held_partner = NO_PARTNER;
                ++slot;
                continue;
            }
            const Fault fault = with_faults ? faults.decide(slot) : Fault::none;
            if (fault == Fault::skip) {
                ++pending_skips;
                ++slot;
                continue;
            }
            if (fault == Fault::repeat && !batch.empty() && batch.size() + 2 > batch_size)
                break; // both copies in the next batch
            Outgoing datagram{slot, pending_skips, Role::plain, 0, false};
            pending_skips = 0;
            if (fault == Fault::swap) {
                datagram.number = slot + 1;
                datagram.role = Role::swap_first;
                held_back = Outgoing{slot, 0, Role::swap_late, 0, false};
                held_partner = batch.size();
            }
            batch.push_back(datagram);
            if (fault == Fault::repeat) {
                datagram.skips_before = 0;
                datagram.role = Role::repeat_copy;
                batch.push_back(datagram);
            }
            ++slot;
        }
        const uint32_t trailing_skips = pending_skips;

        if (frames) {
            if (options.max_rate) {
                frames->unpaced(batch, held_partner != NO_PARTNER ? &*held_back : nullptr, slot - 1, now - start);
            } else {
                for (Outgoing &datagram : batch)
                    frames->paced(datagram);
                if (held_partner != NO_PARTNER)
                    frames->paced(*held_back);
            }
        }
        // The steady clock: the receiver uses only the difference between two
        // stamps, which a step of the wall clock (NTP) would falsify.
        const int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::span<uint8_t> bytes(buffers.data() + i * options.size, options.size);
            if (options.rtp) {
                write_rtp_header(bytes, {static_cast<uint16_t>(first_rtp_sequence + batch[i].number), batch[i].timestamp,
                                         ssrc, static_cast<uint8_t>(options.rtp->payload_type), batch[i].marker});
            } else {
                write_payload_header(bytes, {batch[i].number, stamp, run_id});
            }
        }

        // Send; `reached` counts the datagrams attempted before a stop or a
        // fatal error cut the batch short.
        std::size_t reached = 0;
        bool cut_short = false;
        bool stopped = false;
        if (hooks.send_batch) {
            while (reached < batch.size()) {
                const BatchResult result =
                    hooks.send_batch(std::span<const DatagramView>(views.data() + reached, batch.size() - reached));
                const std::size_t went = std::min(result.sent, batch.size() - reached);
                for (std::size_t i = 0; i < went; ++i)
                    account(batch[reached + i], {}, now);
                reached += went;
                if (reached == batch.size())
                    break;
                if (result.failure.status == SendStatus::sent && went > 0)
                    continue; // the system took fewer; the rest in the next call
                // Nothing went and nothing was said: count it rather than try forever.
                const SendResult failure = result.failure.status == SendStatus::sent
                                               ? SendResult{SendStatus::transient_error, 0}
                                               : result.failure;
                const bool goes_on = account(batch[reached], failure, now);
                ++reached;
                if (!goes_on) {
                    cut_short = true;
                    break;
                }
            }
        } else {
            for (; reached < batch.size(); ++reached) {
                if (reached > 0 && stop.load(std::memory_order_relaxed)) {
                    cut_short = stopped = true;
                    break;
                }
                const Outgoing &datagram = batch[reached];
                const SendResult result = hooks.send(views[reached].data, views[reached].size);
                if (!account(datagram, result, now)) {
                    ++reached;
                    cut_short = true;
                    break;
                }
            }
        }
        if (cut_short) {
            // A swap whose first half went and whose late half did not leaves
            // that number unsent: a skip. Numbers not reached are no faults.
            if (reached < batch.size() && batch[reached].role == Role::swap_late)
                ++report.skipped;
            if (held_partner != NO_PARTNER && held_partner >= reached)
                held_back.reset();
            report.interrupted = stopped;
            ended = true;
        } else {
            report.skipped += trailing_skips;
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
                       endpoint_text(options.destination, options.port);
    if (options.interface_address)
        line += " from " + format_ip(*options.interface_address);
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
    if (options.rtp) {
        line += ", RTP payload type " + std::to_string(options.rtp->payload_type) + " at " +
                std::to_string(options.rtp->clock_rate) + " Hz, " + compact(options.rtp->frame_rate()) + " frames/s";
        if (!options.max_rate)
            line += " (" + compact(options.rate / options.rtp->frame_rate()) + " datagrams a frame)";
    }
    if (options.batch != DEFAULT_BATCH)
        line += ", batches of " + std::to_string(options.batch);
    return line;
}

std::string loopback_hint(const SendOptions &options, const std::optional<std::vector<std::string>> &joined_devices)
{
    if (!options.destination_is_multicast() || options.loopback)
        return {};
    // Out through the loopback adapter the system delivers it locally anyway.
    if ((options.interface_address && options.interface_address->is_ipv4() &&
         (options.interface_address->ipv4() >> 24) == 127) ||
        options.interface_name == "lo")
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
    return "hint: this host has joined " + format_ip(options.destination) + " (on " + devices +
           ") but multicast loopback is off, so its receivers see nothing of this stream" + advice;
}

} // namespace gravelin_send
