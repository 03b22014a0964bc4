#pragma once

// The command line of gravelin-send: GNU-style options (long names with unique
// prefixes, "--name=value" or "--name value", short options that may be
// bundled, "--" ends the options) read into one record, or an error text.

#include "faults.h"
#include "platform/ip_address.h"
#include "platform/ipv4_text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gravelin_send {

inline constexpr const char PROGRAM_NAME[] = "gravelin-send";

inline constexpr std::size_t DEFAULT_SIZE = 1000;
inline constexpr double DEFAULT_RATE = 1.0;
// A run given neither --count nor --duration still ends.
inline constexpr uint64_t DEFAULT_COUNT = 10;
inline constexpr int DEFAULT_MULTICAST_TTL = 1;
// Above this a paced run is not meaningfully different from "max".
inline constexpr double MAX_RATE = 10'000'000.0;
// About three years; keeps the end of the run far inside 64-bit nanoseconds.
inline constexpr double MAX_DURATION_SECONDS = 100'000'000.0;
// Datagrams handed to the system in one call (sendmmsg on Linux). Linux takes
// at most 1024 messages a call (UIO_MAXIOV).
inline constexpr std::size_t DEFAULT_BATCH = 64;
inline constexpr std::size_t MAX_BATCH = 1024;

// RTP, as a video sender of the SMPTE 2110 kind sends it: a dynamic payload
// type, the 90 kHz video clock, one timestamp for all datagrams of a frame and
// the marker bit on a frame's last datagram.
inline constexpr int DEFAULT_RTP_PAYLOAD_TYPE = 96;
inline constexpr uint32_t DEFAULT_RTP_CLOCK_RATE = 90000;
inline constexpr uint64_t MAX_FRAME_RATE = 1000;
inline constexpr uint32_t MAX_RTP_CLOCK_RATE = 1'000'000'000;

struct RtpOptions {
    int payload_type = DEFAULT_RTP_PAYLOAD_TYPE; // 0-127, never 72-76 (RTCP's)
    uint32_t clock_rate = DEFAULT_RTP_CLOCK_RATE; // timestamp units per second
    // Frames per second as a ratio (30000/1001, or 2997/100 for "29.97"), so
    // frame boundaries and timestamps come out exact however long the run.
    uint64_t frames = 50;
    uint64_t per_seconds = 1;

    double frame_rate() const { return static_cast<double>(frames) / static_cast<double>(per_seconds); }
    bool operator==(const RtpOptions &) const = default;
};

struct SendOptions {
    platform::IpAddress destination; // IPv4 or IPv6, without a zone
    uint16_t port = 0;
    std::optional<platform::IpAddress> interface_address; // IPv4 only: the source address
    // -i given as a name ("eth0"); main() looks up its address (IPv4) or its
    // index (IPv6) before the run. An IPv6 destination's zone
    // ("ff02::1%eth0") names the adapter the same way.
    std::optional<std::string> interface_name;
    // IPv6: the index of the adapter to send through, from interface_name;
    // 0 lets the system choose by its routes.
    unsigned interface_index = 0;
    std::size_t size = DEFAULT_SIZE;
    bool max_rate = false; // as fast as the socket takes them; rate is unused then
    double rate = DEFAULT_RATE;
    // --bitrate as given, in bits of UDP payload per second; `rate` holds the
    // datagrams per second it comes to at this size.
    std::optional<double> bit_rate;
    // At least one of the two is set once parsing succeeded: a run is always bounded.
    std::optional<uint64_t> count;
    std::optional<double> duration_seconds;
    std::optional<int> ttl; // as given; see effective_ttl()
    bool loopback = false;
    bool quiet = false;
    FaultOptions faults;
    std::optional<uint64_t> seed; // for the faults; main() draws one when not given
    std::size_t batch = DEFAULT_BATCH; // most datagrams per system call, and per burst
    // Set: RTP datagrams instead of gravelin-send's own layout.
    std::optional<RtpOptions> rtp;

    bool destination_is_multicast() const;
    // The TTL to set: the given one, else 1 for a multicast group; nullopt
    // leaves a unicast destination at the system's default.
    std::optional<int> effective_ttl() const;

    bool operator==(const SendOptions &) const = default;
};

enum class ParseAction { run, show_help, show_version, error };

struct ParseOutcome {
    ParseAction action = ParseAction::error;
    SendOptions options;  // meaningful for ParseAction::run
    std::string error;    // one line, without the program name, for ParseAction::error
};

// Longer than any adapter name of Linux (15 bytes) or Windows (256 characters).
inline constexpr std::size_t MAX_INTERFACE_NAME = 256;

// "239.1.2.3:5000", or "[ff0e::1234]:5000" for IPv6.
std::string endpoint_text(const platform::IpAddress &address, uint16_t port);

// Reads the arguments that follow the program name.
ParseOutcome parse_arguments(const std::vector<std::string> &arguments);

std::string usage_text();
std::string version_text();
// The two lines printed for a bad command line.
std::string usage_error_text(const std::string &error);

// Address texts are the OS layer's: strict dotted decimal ("239.1.2.3") on
// the command line, so shorthand forms such as "239.1" or octal parts are
// refused rather than silently read as another address.
using platform::format_ip;
using platform::format_ipv4;
using platform::is_multicast_ipv4;
using platform::parse_dotted_ipv4;

} // namespace gravelin_send
