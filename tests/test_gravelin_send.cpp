// gravelin-send, the companion sender: its command line, the payload it
// writes, the run loop (bounds, pacing, send errors), and the real program
// sending on loopback and inside two network namespaces.

#include "netns_fixture.h"
#include "pacing.h"
#include "payload.h"
#include "send_options.h"
#include "send_run.h"
#include "system_io.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace gravelin_send;
using namespace std::chrono_literals;

// Which sends of a run fail, and how.
using FailurePlan = std::map<uint64_t, gravelin_send::SendResult>;

Q_DECLARE_METATYPE(gravelin_send::SendOptions)
Q_DECLARE_METATYPE(gravelin_send::ParseAction)
Q_DECLARE_METATYPE(FailurePlan)
Q_DECLARE_METATYPE(gravelin_send::FaultOptions)

namespace {

#ifndef GRAVELIN_SEND_BINARY
#error "GRAVELIN_SEND_BINARY must name the built gravelin-send (set in tools/CMakeLists.txt)"
#endif
const QString SENDER_BINARY = QStringLiteral(GRAVELIN_SEND_BINARY);

constexpr uint32_t address(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

std::vector<std::string> words(const QString &line)
{
    std::vector<std::string> result;
    for (const QString &word : line.split(' ', Qt::SkipEmptyParts))
        result.push_back(word.toStdString());
    return result;
}

QString describe(const FaultRate &rate)
{
    return QStringLiteral("%1/%2").arg(rate.share).arg(rate.every);
}

QString describe(const SendOptions &o)
{
    return QStringLiteral("dest=%1 port=%2 if=%3 size=%4 max=%5 rate=%6 count=%7 duration=%8 ttl=%9 loop=%10 quiet=%11"
                          " ifname=%12 bits=%13 skip=%14 repeat=%15 swap=%16 seed=%17")
        .arg(QString::fromStdString(format_ip(o.destination)))
        .arg(o.port)
        .arg(o.interface_address ? QString::fromStdString(format_ip(*o.interface_address)) : QStringLiteral("-"))
        .arg(o.size)
        .arg(o.max_rate)
        .arg(o.rate)
        .arg(o.count ? QString::number(*o.count) : QStringLiteral("-"))
        .arg(o.duration_seconds ? QString::number(*o.duration_seconds) : QStringLiteral("-"))
        .arg(o.ttl ? QString::number(*o.ttl) : QStringLiteral("-"))
        .arg(o.loopback)
        .arg(o.quiet)
        .arg(o.interface_name ? QString::fromStdString(*o.interface_name) : QStringLiteral("-"))
        .arg(o.bit_rate ? QString::number(*o.bit_rate) : QStringLiteral("-"))
        .arg(describe(o.faults.skip), describe(o.faults.repeat), describe(o.faults.swap))
        .arg(o.seed ? QString::number(*o.seed) : QStringLiteral("-"))
        + QStringLiteral(" batch=%1 rtp=%2")
              .arg(o.batch)
              .arg(o.rtp ? QStringLiteral("%1/%2/%3:%4").arg(o.rtp->payload_type).arg(o.rtp->clock_rate).arg(o.rtp->frames).arg(o.rtp->per_seconds)
                         : QStringLiteral("-"));
}

// The record the parser gives for "-p 5000 <destination>": every default.
SendOptions defaults(uint32_t destination, uint16_t port = 5000)
{
    SendOptions o;
    o.destination = destination;
    o.port = port;
    o.count = DEFAULT_COUNT;
    return o;
}

struct Received {
    QByteArray data;
    QString source;
    int ttl = -1;
    int64_t arrival_ns = -1; // the kernel's receive stamp (wall clock), when asked for
};

// A plain receiving socket, so the test checks the wire and not our own code.
class TestReceiver {
public:
    TestReceiver() = default;
    TestReceiver(const TestReceiver &) = delete;
    ~TestReceiver()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Binds bind_address:port (0 picks a free port); joins group on the
    // interface address when a group is given. Returns an error text.
    QString open(const char *bind_address, uint16_t port = 0, const char *group = nullptr,
                 const char *interface_address = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return QStringLiteral("socket: %1").arg(std::strerror(errno));
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        // Stamped when the datagram came in, so a busy test process does
        // not blur the arrival times.
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // Room for a whole test's stream (60,000 small datagrams take some
        // 60 MiB of the kernel's accounting), so a reader slowed by a loaded
        // machine or a sanitizer loses nothing: the stamps above still say
        // when each one came. Past rmem_max only as root (the namespace
        // tests); the others send far less.
        const int buffer = 128 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, bind_address, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return QStringLiteral("bind %1: %2").arg(bind_address, std::strerror(errno));
        if (group) {
            ip_mreq membership{};
            ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
            ::inet_pton(AF_INET, interface_address, &membership.imr_interface);
            if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
                return QStringLiteral("join %1 on %2: %3").arg(group, interface_address, std::strerror(errno));
        }
        return {};
    }

    uint16_t port() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length);
        return ntohs(local.sin_port);
    }

    // Datagrams until `expected` have come or nothing came for idle_ms.
    std::vector<Received> receive(std::size_t expected, int idle_ms)
    {
        std::vector<Received> result;
        pollfd waiting{fd_, POLLIN, 0};
        // One buffer for all: a fresh 70 kB per datagram would cost more than
        // a paced stream leaves between two datagrams.
        std::vector<char> buffer(70000);
        while (result.size() < expected && ::poll(&waiting, 1, idle_ms) > 0) {
            Received datagram;
            sockaddr_in from{};
            iovec part{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[128];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd_, &message, 0);
            if (size < 0)
                break;
            datagram.data = QByteArray(buffer.data(), qsizetype(size));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            datagram.source = QString::fromLatin1(text);
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    std::memcpy(&datagram.ttl, CMSG_DATA(c), sizeof datagram.ttl);
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp;
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    datagram.arrival_ns = int64_t(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
                }
            }
            result.push_back(datagram);
        }
        return result;
    }

private:
    int fd_ = -1;
};

std::span<const uint8_t> bytes_of(const QByteArray &data)
{
    return {reinterpret_cast<const uint8_t *>(data.constData()), std::size_t(data.size())};
}

// The sender stamps its steady clock, which on one machine is the same clock
// in every process (and every network namespace).
int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every datagram is ours, complete, numbered 0..count-1 in order, stamped
// between `earliest` and `latest`, and of one run (one run id, not 0).
void check_datagrams(const std::vector<Received> &received, std::size_t count, int size, int64_t earliest,
                     int64_t latest)
{
    QCOMPARE(received.size(), count);
    std::optional<uint64_t> run_id;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const QByteArray &data = received[i].data;
        QCOMPARE(data.size(), size);
        const std::optional<PayloadHeader> header = read_payload_header(bytes_of(data));
        QVERIFY2(header.has_value(), "datagram without the magic");
        QCOMPARE(header->sequence, uint64_t(i));
        QVERIFY2(header->send_time_ns >= earliest && header->send_time_ns <= latest,
                 qPrintable(QStringLiteral("send time %1 outside the run").arg(header->send_time_ns)));
        QVERIFY(payload_pattern_intact(bytes_of(data)));
        if (size >= int(gravelin_datagram::HEADER_WITH_RUN_SIZE)) {
            QVERIFY(header->run_id != 0);
            if (!run_id)
                run_id = header->run_id;
            QCOMPARE(header->run_id, *run_id);
        }
    }
}

// What a receiver that counts sequence numbers finds in a stream, checking on
// the way that each second copy follows its original at once and each late
// number follows its swap partner at once (how the sender makes them).
struct StreamFigures {
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicates = 0;
    uint64_t out_of_order = 0;
    std::set<uint64_t> missing;
    QString oddity; // the first thing the sender's faults cannot explain
};

StreamFigures analyse_stream(const std::vector<uint64_t> &numbers)
{
    StreamFigures figures;
    std::set<uint64_t> seen;
    uint64_t highest = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const uint64_t n = numbers[i];
        ++figures.received;
        if (seen.count(n)) {
            ++figures.duplicates;
            if (figures.oddity.isEmpty() && (i == 0 || numbers[i - 1] != n))
                figures.oddity = QStringLiteral("second copy of %1 not right after the first").arg(n);
            continue;
        }
        if (!seen.empty() && n < highest) {
            ++figures.out_of_order;
            if (figures.oddity.isEmpty() && numbers[i - 1] != n + 1)
                figures.oddity = QStringLiteral("%1 late, but not right after %2").arg(n).arg(n + 1);
        }
        seen.insert(n);
        highest = std::max(highest, n);
    }
    for (uint64_t n = 0; !seen.empty() && n <= highest; ++n) {
        if (!seen.count(n))
            figures.missing.insert(n);
    }
    figures.lost = figures.missing.size();
    return figures;
}

std::vector<uint64_t> sequence_numbers(const std::vector<Received> &received)
{
    std::vector<uint64_t> numbers;
    for (const Received &datagram : received) {
        if (const std::optional<PayloadHeader> header = read_payload_header(bytes_of(datagram.data)))
            numbers.push_back(header->sequence);
    }
    return numbers;
}

// Fake socket for the run loop: records what it is given and fails the
// sends planned for given sequence numbers. With batch_limit set it takes
// batches (as sendmmsg does, at most that many a call), otherwise one
// datagram per call.
struct FakeSocket {
    FailurePlan failures;
    std::vector<uint64_t> sequences;
    std::vector<std::size_t> sizes;
    std::vector<Clock::time_point> times;
    std::vector<std::vector<uint8_t>> bytes; // every datagram, with keep_bytes
    std::vector<std::size_t> calls;          // datagrams offered per batch call
    std::function<void(uint64_t)> after_send;
    std::optional<std::size_t> batch_limit;
    bool keep_bytes = false;
    // Failures go by sequence number; RTP datagrams carry none of ours, so
    // they are numbered by the order they came in.
    uint64_t offered = 0;

    SendResult send(const uint8_t *data, std::size_t size)
    {
        const std::optional<PayloadHeader> header = read_payload_header({data, size});
        const uint64_t sequence = header ? header->sequence : ~uint64_t(0);
        sequences.push_back(sequence);
        sizes.push_back(size);
        times.push_back(Clock::now());
        if (keep_bytes)
            bytes.emplace_back(data, data + size);
        ++offered;
        if (after_send)
            after_send(sequence);
        const auto failure = failures.find(sequence);
        return failure == failures.end() ? SendResult{} : failure->second;
    }

    BatchResult send_batch(std::span<const DatagramView> datagrams)
    {
        calls.push_back(datagrams.size());
        const std::size_t take = std::min(datagrams.size(), *batch_limit);
        for (std::size_t i = 0; i < take; ++i) {
            // sendmmsg: an error on the first datagram is the call's error;
            // on a later one the call returns the count that went before it.
            const std::optional<PayloadHeader> header = read_payload_header({datagrams[i].data, datagrams[i].size});
            const uint64_t sequence = header ? header->sequence : ~uint64_t(0);
            if (const auto failure = failures.find(sequence); failure != failures.end() && i > 0)
                return {i, {}};
            const SendResult result = send(datagrams[i].data, datagrams[i].size);
            if (result.status != SendStatus::sent)
                return {0, result};
        }
        return {take, {}};
    }

    RunHooks hooks(std::vector<std::string> *errors = nullptr, std::vector<std::string> *progress = nullptr)
    {
        RunHooks h;
        if (batch_limit)
            h.send_batch = [this](std::span<const DatagramView> datagrams) { return send_batch(datagrams); };
        else
            h.send = [this](const uint8_t *data, std::size_t size) { return send(data, size); };
        if (errors)
            h.error = [errors](const std::string &line) { errors->push_back(line); };
        if (progress)
            h.progress = [progress](const std::string &line) { progress->push_back(line); };
        return h;
    }
};

// An RTP header read from the bytes, field by field as RFC 3550 lays it
// out, without the sender's code.
struct RtpSeen {
    int version = -1;
    bool padding = false, extension = false;
    int csrc_count = -1;
    bool marker = false;
    int payload_type = -1;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

RtpSeen parse_rtp(const uint8_t *p, std::size_t size)
{
    RtpSeen r;
    if (size < 12)
        return r;
    r.version = p[0] >> 6;
    r.padding = (p[0] & 0x20) != 0;
    r.extension = (p[0] & 0x10) != 0;
    r.csrc_count = p[0] & 0x0F;
    r.marker = (p[1] & 0x80) != 0;
    r.payload_type = p[1] & 0x7F;
    r.sequence = uint16_t(p[2] << 8 | p[3]);
    r.timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    return r;
}

// RTP sequence numbers as 64-bit numbers from the first one received, the
// 16-bit wrap undone by taking the step nearest to the previous number.
std::vector<uint64_t> unwrapped_rtp_numbers(const std::vector<RtpSeen> &headers)
{
    std::vector<uint64_t> numbers;
    if (headers.empty())
        return numbers;
    int64_t current = 0;
    uint16_t previous = headers.front().sequence;
    for (const RtpSeen &h : headers) {
        current += int16_t(uint16_t(h.sequence - previous));
        previous = h.sequence;
        numbers.push_back(uint64_t(current));
    }
    return numbers;
}

struct SenderRun {
    int exit_code = -1;
    QString standard_output;
    QString standard_error;
};

SenderRun run_sender_binary(const QStringList &arguments)
{
    QProcess process;
    process.start(SENDER_BINARY, arguments);
    SenderRun run;
    if (!process.waitForStarted(5000))
        return run;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.standard_output = QString::fromUtf8(process.readAllStandardOutput());
    run.standard_error = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

class TestGravelinSend : public QObject {
    Q_OBJECT

private slots:
    // The command line.
    void parse_accepts_data();
    void parse_accepts();
    void parse_rejects_data();
    void parse_rejects();
    void parse_help_and_version_data();
    void parse_help_and_version();
    void help_documents_every_option_data();
    void help_documents_every_option();
    void usage_error_text_points_to_help();

    // The payload.
    void payload_header_round_trip_data();
    void payload_header_round_trip();
    void payload_layout_is_big_endian_with_offset_filler();
    void payload_header_rejects_foreign_datagrams_data();
    void payload_header_rejects_foreign_datagrams();

    // The run loop, with a stand-in socket.
    void schedule_has_no_drift_data();
    void schedule_has_no_drift();
    void run_ends_at_its_bound_data();
    void run_ends_at_its_bound();
    void run_as_fast_as_possible_ends_at_its_duration();
    void run_sends_in_batches_data();
    void run_sends_in_batches();
    void run_counts_send_errors_data();
    void run_counts_send_errors();
    void run_stops_when_asked();
    void run_never_sends_ahead_of_schedule();
    void run_reports_progress_once_a_second();
    void report_lines_data();
    void report_lines();
    void plan_line_data();
    void plan_line();

    // Faults made on purpose.
    void fault_plan_every_nth_data();
    void fault_plan_every_nth();
    void run_makes_faults_in_order_data();
    void run_makes_faults_in_order();
    void run_random_faults_match_counts_and_seed();
    void run_swap_cut_short_counts_as_skip();

    // The loopback hint and what it reads.
    void rtp_frames_follow_the_schedule_data();
    void rtp_frames_follow_the_schedule();
    void rtp_frames_follow_the_clock_as_fast_as_possible();
    void rtp_faults_counted_on_rtp_numbers_data();
    void rtp_faults_counted_on_rtp_numbers();

    void loopback_hint_data();
    void loopback_hint();
    void igmp_table_lists_devices_of_a_group_data();
    void igmp_table_lists_devices_of_a_group();
    void this_hosts_igmp_table_is_read();

    // The program itself.
    void program_exit_status_data();
    void program_exit_status();
    void program_delivers_on_loopback_data();
    void program_delivers_on_loopback();
    void program_prints_summary_when_interrupted();
    void program_multicast_loopback_and_ttl_in_namespaces_data();
    void program_multicast_loopback_and_ttl_in_namespaces();
    void program_faults_seen_by_a_receiver_data();
    void program_faults_seen_by_a_receiver();
    void program_interface_names_and_sources_in_namespaces();
    void program_loopback_hint_in_namespaces_data();
    void program_loopback_hint_in_namespaces();
    void program_sends_rtp_in_namespaces_data();
    void program_sends_rtp_in_namespaces();
    void program_paces_within_bounds_in_namespaces();
};

void TestGravelinSend::parse_accepts_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<SendOptions>("expected");

    const uint32_t group = address(239, 254, 12, 16);
    QTest::newRow("positional destination, every default") << "-p 5000 239.254.12.16" << defaults(group);
    QTest::newRow("destination before the options") << "239.254.12.16 -p 5000" << defaults(group);
    QTest::newRow("-- ends the options") << "-p 5000 -- 239.254.12.16" << defaults(group);
    {
        SendOptions o = defaults(group);
        o.interface_address = address(192, 168, 1, 20);
        o.size = 200;
        o.rate = 20000;
        o.count = 100;
        o.ttl = 3;
        o.loopback = true;
        o.quiet = true;
        QTest::newRow("long options with =")
            << "--group=239.254.12.16 --port=5000 --interface=192.168.1.20 --size=200 --rate=20000 --count=100 "
               "--ttl=3 --loopback=on --quiet"
            << o;
    }
    {
        SendOptions o = defaults(group);
        o.size = MAX_PAYLOAD_SIZE;
        o.rate = 0.5;
        o.count.reset();
        o.duration_seconds = 2.5;
        QTest::newRow("long options with separate values, duration alone")
            << "--group 239.254.12.16 --port 5000 --size 65507 --rate 0.5 --duration 2.5" << o;
    }
    {
        SendOptions o = defaults(address(10, 1, 2, 3), 1);
        o.size = MIN_PAYLOAD_SIZE;
        o.max_rate = true;
        o.count.reset();
        o.duration_seconds = 10;
        o.interface_address = address(10, 0, 0, 1);
        o.quiet = true;
        QTest::newRow("short options, unicast, max rate") << "-g 10.1.2.3 -p 1 -s 20 -r max -t 10 -i 10.0.0.1 -q" << o;
    }
    {
        SendOptions o = defaults(group, 65535);
        o.size = 200;
        o.count = 7;
        QTest::newRow("values attached to short options") << "-p65535 -s200 -n7 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.quiet = true;
        QTest::newRow("flag bundled before an option with a value") << "-qp 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.count.reset();
        o.duration_seconds = 1;
        o.loopback = false;
        QTest::newRow("unique prefixes of long names") << "--po 5000 --dur 1 --loop off --gr 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.count = 5;
        o.duration_seconds = 0.25;
        QTest::newRow("count and duration together") << "-n 5 -t .25 -p 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.rate = 100;
        QTest::newRow("the last rate wins over max") << "-r max -r 100 -p 5000 239.254.12.16" << o;
        o.max_rate = true;
        QTest::newRow("max wins when last") << "-r 100 -r max -p 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(address(10, 0, 0, 1));
        o.ttl = 64;
        QTest::newRow("unicast with a TTL") << "--ttl 64 -p 5000 10.0.0.1" << o;
    }
    {
        SendOptions o = defaults(group);
        o.ttl = 0;
        QTest::newRow("TTL 0 keeps multicast on this host") << "--ttl 0 -p 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(address(255, 255, 255, 255));
        o.count = 18446744073709551615ull;
        QTest::newRow("largest count") << "-n 18446744073709551615 -p 5000 255.255.255.255" << o;
    }

    // Rates as peers write them.
    const auto with_rate = [&](double rate, std::optional<double> bits = std::nullopt, std::size_t size = DEFAULT_SIZE) {
        SendOptions o = defaults(group);
        o.rate = rate;
        o.bit_rate = bits;
        o.size = size;
        return o;
    };
    QTest::newRow("rate in thousands") << "-r 50k -p 5000 239.254.12.16" << with_rate(50000);
    QTest::newRow("rate in thousands, capital K") << "-r 2.5K -p 5000 239.254.12.16" << with_rate(2500);
    QTest::newRow("rate in millions, the limit") << "--rate=10M -p 5000 239.254.12.16" << with_rate(10'000'000);
    QTest::newRow("bit rate before the size") << "-b 10M -s 1250 -p 5000 239.254.12.16" << with_rate(1000, 10e6, 1250);
    QTest::newRow("bit rate after the size") << "-s 1250 --bitrate 10M -p 5000 239.254.12.16"
                                             << with_rate(1000, 10e6, 1250);
    QTest::newRow("bit rate at the default size") << "-b 8k -p 5000 239.254.12.16" << with_rate(1, 8000);
    QTest::newRow("bit rate in billions") << "-b 1G -s 62500 -p 5000 239.254.12.16" << with_rate(2000, 1e9, 62500);
    QTest::newRow("bit rate given after a rate wins") << "-r 5 -b 8k -p 5000 239.254.12.16" << with_rate(1, 8000);
    QTest::newRow("rate given after a bit rate wins") << "-b 8k -r 5 -p 5000 239.254.12.16" << with_rate(5);
    {
        SendOptions o = with_rate(DEFAULT_RATE);
        o.max_rate = true;
        QTest::newRow("max after a bit rate") << "-b 10M -r max -p 5000 239.254.12.16" << o;
    }

    // Interfaces by name; the last -i counts.
    {
        SendOptions o = defaults(group);
        o.interface_name = "eth0.100";
        QTest::newRow("interface name with a dot") << "-i eth0.100 -p 5000 239.254.12.16" << o;
        QTest::newRow("a name after an address") << "-i 10.0.0.1 --interface=eth0.100 -p 5000 239.254.12.16" << o;
        o.interface_name.reset();
        o.interface_address = address(10, 0, 0, 1);
        QTest::newRow("an address after a name") << "-i eth0 -i 10.0.0.1 -p 5000 239.254.12.16" << o;
    }

    // Faults on purpose.
    {
        SendOptions o = defaults(group);
        o.faults.skip.share = 0.01;
        o.faults.repeat.share = 0.005;
        o.faults.swap.every = 10;
        o.seed = 7;
        QTest::newRow("skip, repeat, swap and seed") << "--skip 1% --repeat=0.5% --swap 1/10 --seed 7 -p 5000 239.254.12.16"
                                                     << o;
    }
    {
        SendOptions o = defaults(group);
        o.faults.skip.share = 0.5;
        o.faults.repeat.share = 0.5;
        o.seed = 18446744073709551615ull;
        QTest::newRow("shares adding up to 100%, largest seed")
            << "--skip 50% --repeat 50% --swap 0% --seed 18446744073709551615 -p 5000 239.254.12.16" << o;
        o.faults.repeat.share = 0;
        o.faults.skip.share = 1;
        o.seed.reset();
        QTest::newRow("the last --repeat counts") << "--repeat 50% --skip 100% --repeat 0% -p 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.rtp = RtpOptions{};
        QTest::newRow("RTP with every default: type 96, 90 kHz, 50 frames/s") << "--rtp -p 5000 239.254.12.16" << o;
        o.rtp->payload_type = 0;
        o.rtp->clock_rate = 8000;
        o.rtp->frames = 25;
        QTest::newRow("RTP settings before --rtp") << "--payload-type 0 --clock-rate=8000 --frame-rate 25 --rtp -p 5000 239.254.12.16"
                                                   << o;
        o.rtp->payload_type = 127;
        o.rtp->clock_rate = MAX_RTP_CLOCK_RATE;
        o.rtp->frames = 30000;
        o.rtp->per_seconds = 1001;
        QTest::newRow("RTP at the limits, frame rate as a ratio")
            << "--rtp --payload-type 127 --clock-rate 1000000000 --frame-rate 30000/1001 -p 5000 239.254.12.16" << o;
        o.rtp->payload_type = 71;
        o.rtp->clock_rate = 1;
        o.rtp->frames = 1000;
        o.rtp->per_seconds = 1;
        QTest::newRow("RTP: type just below RTCP's, smallest clock, most frames")
            << "--rtp --payload-type 71 --clock-rate 1 --frame-rate 1000 -p 5000 239.254.12.16" << o;
        o.rtp->payload_type = 77;
        o.rtp->clock_rate = DEFAULT_RTP_CLOCK_RATE;
        o.rtp->frames = 2997;
        o.rtp->per_seconds = 100;
        QTest::newRow("RTP: type just above RTCP's, decimal frame rate")
            << "--rtp --payload-type 77 --frame-rate 29.97 -p 5000 239.254.12.16" << o;
        o.rtp->frames = 999999;
        o.rtp->per_seconds = 1000000;
        QTest::newRow("RTP: six decimal places") << "--rtp --payload-type 77 --frame-rate .999999 -p 5000 239.254.12.16" << o;
    }
    {
        SendOptions o = defaults(group);
        o.batch = 1;
        QTest::newRow("batch of one") << "--batch 1 -p 5000 239.254.12.16" << o;
        o.batch = MAX_BATCH;
        o.max_rate = true;
        QTest::newRow("largest batch") << "--batch=1024 -r max -p 5000 239.254.12.16" << o;
    }
    // IPv6: the group in any RFC 4291 form is the same address; the adapter
    // by name (-i, or the zone of the destination) or a source address.
    {
        SendOptions o = defaults(0);
        o.destination = *platform::parse_ip_text("ff0e::1234");
        QTest::newRow("ipv6 group") << "-p 5000 FF0E:0::1234" << o;
        o.interface_name = "eth0";
        o.ttl = 5;
        o.loopback = true;
        QTest::newRow("ipv6 group, adapter by name, hop limit, loopback")
            << "-i eth0 --ttl 5 --loopback on -p 5000 ff0e::1234" << o;
        SendOptions link = defaults(0);
        link.destination = *platform::parse_ip_text("ff02::1");
        link.interface_name = "eth1";
        QTest::newRow("link-scoped group with its zone") << "-p 5000 ff02::1%eth1" << link;
        SendOptions source = defaults(0);
        source.destination = *platform::parse_ip_text("ff3e::8000:1");
        source.interface_address = *platform::parse_ip_text("2001:db8::5");
        QTest::newRow("ipv6 source address") << "-i 2001:db8::5 -p 5000 ff3e::8000:1" << source;
        SendOptions unicast = defaults(0);
        unicast.destination = *platform::parse_ip_text("2001:db8::7");
        QTest::newRow("ipv6 unicast keeps the system's hop limit") << "-p 5000 2001:db8::7" << unicast;
    }
}

void TestGravelinSend::parse_accepts()
{
    QFETCH(QString, line);
    QFETCH(SendOptions, expected);
    const ParseOutcome outcome = parse_arguments(words(line));
    QVERIFY2(outcome.action == ParseAction::run, outcome.error.c_str());
    QVERIFY2(outcome.options == expected,
             qPrintable(QStringLiteral("\n got  %1\n want %2").arg(describe(outcome.options), describe(expected))));
}

void TestGravelinSend::parse_rejects_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");

    QTest::newRow("nothing") << "" << "missing destination address";
    QTest::newRow("no destination") << "-p 5000" << "missing destination address";
    QTest::newRow("no port") << "239.1.2.3" << "missing destination port (--port)";
    QTest::newRow("unknown short option") << "-x -p 5000 239.1.2.3" << "invalid option -- 'x'";
    QTest::newRow("unknown long option") << "--bogus 239.1.2.3" << "unrecognized option '--bogus'";
    QTest::newRow("unknown letter in a bundle") << "-qz 239.1.2.3" << "invalid option -- 'z'";
    QTest::newRow("error before --help wins") << "-x --help" << "invalid option -- 'x'";
    QTest::newRow("value on a flag") << "--quiet=yes 239.1.2.3" << "option '--quiet' doesn't allow an argument";
    QTest::newRow("short option without its value") << "239.1.2.3 -p" << "option requires an argument -- 'p'";
    QTest::newRow("long option without its value") << "239.1.2.3 --port" << "option '--port' requires an argument";

    const QString port_range = QStringLiteral(" (expected a whole number from 1 to 65535)");
    QTest::newRow("port 0") << "-p 0 239.1.2.3" << "invalid port '0'" + port_range;
    QTest::newRow("port 65536") << "-p 65536 239.1.2.3" << "invalid port '65536'" + port_range;
    QTest::newRow("port with a sign") << "-p +5 239.1.2.3" << "invalid port '+5'" + port_range;
    QTest::newRow("port with trailing letters") << "-p 50x 239.1.2.3" << "invalid port '50x'" + port_range;
    QTest::newRow("empty port") << "--port= 239.1.2.3" << "invalid port ''" + port_range;

    const QString dotted = QStringLiteral(" (expected dotted decimal such as 239.1.2.3)");
    QTest::newRow("shorthand address") << "-p 1 239.1" << "invalid destination address '239.1'" + dotted;
    QTest::newRow("octal-looking part") << "-p 1 010.0.0.1" << "invalid destination address '010.0.0.1'" + dotted;
    QTest::newRow("part above 255") << "-p 1 256.1.1.1" << "invalid destination address '256.1.1.1'" + dotted;
    QTest::newRow("trailing dot") << "-p 1 1.2.3.4." << "invalid destination address '1.2.3.4.'" + dotted;
    QTest::newRow("host name") << "-p 1 localhost" << "invalid destination address 'localhost'" + dotted;
    QTest::newRow("bad --group") << "-p 1 --group 1.2.3" << "invalid --group address '1.2.3'" + dotted;
    QTest::newRow("any address") << "-p 1 0.0.0.0" << "invalid destination address '0.0.0.0': 0.0.0.0 is no destination";
    QTest::newRow("two destinations") << "-p 1 1.2.3.4 5.6.7.8" << "more than one destination: '1.2.3.4' and '5.6.7.8'";
    QTest::newRow("--group and a destination") << "-g 1.2.3.4 -p 1 5.6.7.8"
                                               << "more than one destination: '1.2.3.4' and '5.6.7.8'";

    const QString local = QStringLiteral(" (expected a local IPv4 address such as 192.168.1.20)");
    QTest::newRow("multicast interface") << "-i 239.1.2.3 -p 1 239.1.2.3" << "invalid interface address '239.1.2.3'" + local;
    QTest::newRow("any-address interface") << "-i 0.0.0.0 -p 1 239.1.2.3" << "invalid interface address '0.0.0.0'" + local;
    QTest::newRow("broadcast interface") << "-i 255.255.255.255 -p 1 239.1.2.3"
                                         << "invalid interface address '255.255.255.255'" + local;

    const QString size_range = QStringLiteral(" (expected 20 to 65507 bytes; the header takes 20)");
    QTest::newRow("size below the header") << "-s 19 -p 1 239.1.2.3" << "invalid size '19'" + size_range;
    QTest::newRow("size above IPv4's limit") << "-s 65508 -p 1 239.1.2.3" << "invalid size '65508'" + size_range;

    const QString rate_range =
        QStringLiteral(" (expected datagrams per second, more than 0 and at most 10000000, or 'max')");
    QTest::newRow("rate 0") << "-r 0 -p 1 239.1.2.3" << "invalid rate '0'" + rate_range;
    QTest::newRow("negative rate") << "-r -5 -p 1 239.1.2.3" << "invalid rate '-5'" + rate_range;
    QTest::newRow("rate with exponent") << "-r 1e3 -p 1 239.1.2.3" << "invalid rate '1e3'" + rate_range;
    QTest::newRow("infinite rate") << "-r inf -p 1 239.1.2.3" << "invalid rate 'inf'" + rate_range;
    QTest::newRow("rate not a number") << "-r nan -p 1 239.1.2.3" << "invalid rate 'nan'" + rate_range;
    QTest::newRow("rate above the limit") << "-r 10000001 -p 1 239.1.2.3" << "invalid rate '10000001'" + rate_range;
    QTest::newRow("rate with two points") << "-r 1.2.3 -p 1 239.1.2.3" << "invalid rate '1.2.3'" + rate_range;
    QTest::newRow("rate MAX in capitals") << "-r MAX -p 1 239.1.2.3" << "invalid rate 'MAX'" + rate_range;

    const QString count_range =
        QStringLiteral(" (expected a whole number of datagrams, at least 1; runs are always bounded)");
    QTest::newRow("count 0 would be unbounded") << "-n 0 -p 1 239.1.2.3" << "invalid count '0'" + count_range;
    QTest::newRow("negative count") << "-n -1 -p 1 239.1.2.3" << "invalid count '-1'" + count_range;
    QTest::newRow("count beyond 64 bits") << "-n 18446744073709551616 -p 1 239.1.2.3"
                                          << "invalid count '18446744073709551616'" + count_range;
    QTest::newRow("count 'unbounded'") << "--count unbounded -p 1 239.1.2.3" << "invalid count 'unbounded'" + count_range;

    const QString duration_range =
        QStringLiteral(" (expected seconds, more than 0 and at most 100000000; runs are always bounded)");
    QTest::newRow("duration 0") << "-t 0 -p 1 239.1.2.3" << "invalid duration '0'" + duration_range;
    QTest::newRow("infinite duration") << "-t inf -p 1 239.1.2.3" << "invalid duration 'inf'" + duration_range;
    QTest::newRow("duration beyond the limit") << "-t 100000001 -p 1 239.1.2.3"
                                               << "invalid duration '100000001'" + duration_range;

    const QString ttl_range = QStringLiteral(" (expected a whole number from 0 to 255)");
    QTest::newRow("TTL 256") << "--ttl 256 -p 1 239.1.2.3" << "invalid TTL '256'" + ttl_range;
    QTest::newRow("TTL 0 for unicast") << "--ttl 0 -p 1 10.0.0.1" << "TTL 0 is only valid for a multicast destination";
    QTest::newRow("loopback yes") << "--loopback yes -p 1 239.1.2.3" << "invalid loopback 'yes' (expected 'on' or 'off')";
    QTest::newRow("loopback without a value") << "-p 1 239.1.2.3 --loopback" << "option '--loopback' requires an argument";

    QTest::newRow("unknown suffix on a rate") << "-r 5x -p 1 239.1.2.3" << "invalid rate '5x'" + rate_range;
    QTest::newRow("suffix alone") << "-r k -p 1 239.1.2.3" << "invalid rate 'k'" + rate_range;
    QTest::newRow("two suffixes") << "-r 5kk -p 1 239.1.2.3" << "invalid rate '5kk'" + rate_range;
    QTest::newRow("rate in thousands above the limit") << "-r 10001k -p 1 239.1.2.3" << "invalid rate '10001k'" + rate_range;
    QTest::newRow("--r is rate or repeat") << "--r 5 -p 1 239.1.2.3"
                                           << "option '--r' is ambiguous; possibilities: '--rate' '--repeat' '--rtp'";

    const QString bits = QStringLiteral(" (expected bits of UDP payload per second, more than 0, such as 800k or 10M)");
    QTest::newRow("bit rate 0") << "-b 0 -p 1 239.1.2.3" << "invalid bit rate '0'" + bits;
    QTest::newRow("negative bit rate") << "-b -1M -p 1 239.1.2.3" << "invalid bit rate '-1M'" + bits;
    QTest::newRow("bit rate in terabits") << "-b 1T -p 1 239.1.2.3" << "invalid bit rate '1T'" + bits;
    QTest::newRow("bit rate max") << "-b max -p 1 239.1.2.3" << "invalid bit rate 'max'" + bits;
    QTest::newRow("bit rate beyond the datagram limit")
        << "-b 100G -p 1 239.1.2.3"
        << "bit rate '100G' needs more than 10000000 datagrams per second of 1000 bytes (use a larger --size, or --rate=max)";

    QTest::newRow("interface name too long") << "-i " + QString(300, 'e') + " -p 1 239.1.2.3"
                                             << "invalid interface name 'eeeeeeeeeeeeeeeeeeee...' (longer than 256 characters)";
    QTest::newRow("digits and dots are an address") << "-i 10.0.0 -p 1 239.1.2.3"
                                                    << "invalid interface address '10.0.0'" + local;

    const QString fault_rate =
        QStringLiteral(" (expected a share such as 1% or 0.5%, at most 100%, or 1/N for every Nth datagram, N at least 2)");
    QTest::newRow("skip without a unit") << "--skip 1 -p 1 239.1.2.3" << "invalid skip rate '1'" + fault_rate;
    QTest::newRow("skip above 100%") << "--skip 100.5% -p 1 239.1.2.3" << "invalid skip rate '100.5%'" + fault_rate;
    QTest::newRow("skip negative") << "--skip -1% -p 1 239.1.2.3" << "invalid skip rate '-1%'" + fault_rate;
    QTest::newRow("percent alone") << "--skip % -p 1 239.1.2.3" << "invalid skip rate '%'" + fault_rate;
    QTest::newRow("every first") << "--repeat 1/1 -p 1 239.1.2.3" << "invalid repeat rate '1/1'" + fault_rate;
    QTest::newRow("every zeroth") << "--repeat 1/0 -p 1 239.1.2.3" << "invalid repeat rate '1/0'" + fault_rate;
    QTest::newRow("two in N") << "--swap 2/10 -p 1 239.1.2.3" << "invalid swap rate '2/10'" + fault_rate;
    QTest::newRow("every N without N") << "--swap 1/ -p 1 239.1.2.3" << "invalid swap rate '1/'" + fault_rate;
    QTest::newRow("shares above the whole") << "--skip 60% --swap 40.5% -p 1 239.1.2.3"
                                            << "--skip, --repeat and --swap together exceed 100%";
    const QString seed_range = QStringLiteral(" (expected a whole number from 0 to 18446744073709551615)");
    QTest::newRow("negative seed") << "--seed -1 -p 1 239.1.2.3" << "invalid seed '-1'" + seed_range;
    QTest::newRow("seed beyond 64 bits") << "--seed 18446744073709551616 -p 1 239.1.2.3"
                                         << "invalid seed '18446744073709551616'" + seed_range;

    const QString type_range = QStringLiteral(" (expected a whole number from 0 to 127)");
    QTest::newRow("payload type 128") << "--rtp --payload-type 128 -p 1 239.1.2.3" << "invalid payload type '128'" + type_range;
    QTest::newRow("negative payload type") << "--rtp --payload-type -1 -p 1 239.1.2.3" << "invalid payload type '-1'" + type_range;
    QTest::newRow("payload type 72, RTCP's") << "--rtp --payload-type 72 -p 1 239.1.2.3"
                                             << "invalid payload type '72' (72 to 76 are taken by RTCP)";
    QTest::newRow("payload type 76, RTCP's") << "--rtp --payload-type 76 -p 1 239.1.2.3"
                                             << "invalid payload type '76' (72 to 76 are taken by RTCP)";
    const QString clock_range =
        QStringLiteral(" (expected timestamp units per second, a whole number from 1 to 1000000000)");
    QTest::newRow("clock rate 0") << "--rtp --clock-rate 0 -p 1 239.1.2.3" << "invalid clock rate '0'" + clock_range;
    QTest::newRow("clock rate above the limit") << "--rtp --clock-rate 1000000001 -p 1 239.1.2.3"
                                                << "invalid clock rate '1000000001'" + clock_range;
    QTest::newRow("clock rate in kHz") << "--rtp --clock-rate 90k -p 1 239.1.2.3" << "invalid clock rate '90k'" + clock_range;
    const QString frame_range =
        QStringLiteral(" (expected frames per second, more than 0 and at most 1000, such as 50, 29.97 or 30000/1001)");
    QTest::newRow("frame rate 0") << "--rtp --frame-rate 0 -p 1 239.1.2.3" << "invalid frame rate '0'" + frame_range;
    QTest::newRow("frame rate above the limit") << "--rtp --frame-rate 1000.5 -p 1 239.1.2.3"
                                                << "invalid frame rate '1000.5'" + frame_range;
    QTest::newRow("frame rate over zero") << "--rtp --frame-rate 25/0 -p 1 239.1.2.3" << "invalid frame rate '25/0'" + frame_range;
    QTest::newRow("frame rate as a broken ratio") << "--rtp --frame-rate 30000/ -p 1 239.1.2.3"
                                                  << "invalid frame rate '30000/'" + frame_range;
    QTest::newRow("frame rate as words") << "--rtp --frame-rate fifty -p 1 239.1.2.3" << "invalid frame rate 'fifty'" + frame_range;
    QTest::newRow("frame rate with seven places") << "--rtp --frame-rate 29.9700001 -p 1 239.1.2.3"
                                                  << "invalid frame rate '29.9700001'" + frame_range;
    QTest::newRow("frame rate ending in a point") << "--rtp --frame-rate 25. -p 1 239.1.2.3" << "invalid frame rate '25.'" + frame_range;
    QTest::newRow("frame rate as a negative ratio") << "--rtp --frame-rate -25/1 -p 1 239.1.2.3"
                                                    << "invalid frame rate '-25/1'" + frame_range;
    QTest::newRow("payload type without --rtp") << "--payload-type 97 -p 1 239.1.2.3"
                                                << "option '--payload-type' applies only with --rtp";
    QTest::newRow("first RTP setting named without --rtp") << "--frame-rate 25 --clock-rate 8000 -p 1 239.1.2.3"
                                                           << "option '--frame-rate' applies only with --rtp";
    QTest::newRow("a flag with a value") << "--rtp=yes -p 1 239.1.2.3" << "option '--rtp' doesn't allow an argument";
    const QString batch_range = QStringLiteral(" (expected a whole number of datagrams from 1 to 1024)");
    QTest::newRow("batch 0") << "--batch 0 -p 1 239.1.2.3" << "invalid batch '0'" + batch_range;
    QTest::newRow("batch above what sendmmsg takes") << "--batch 1025 -p 1 239.1.2.3" << "invalid batch '1025'" + batch_range;
    QTest::newRow("--b is bitrate or batch") << "--b 5 -p 1 239.1.2.3"
                                             << "option '--b' is ambiguous; possibilities: '--bitrate' '--batch'";
    QTest::newRow("broken ipv6") << "-p 1 ff0e::1::2"
                                 << "invalid destination address 'ff0e::1::2' (expected an IPv6 address such as ff0e::1234)";
    QTest::newRow("ipv6 unspecified") << "-p 1 ::" << "invalid destination address '::': :: is no destination";
    QTest::newRow("empty zone") << "-p 1 ff02::1%"
                                << "invalid destination address 'ff02::1%' (expected the name of an adapter after '%', "
                                   "such as ff02::1%eth0)";
    QTest::newRow("link-scoped group without adapter")
        << "-p 1 ff02::1" << "the group 'ff02::1' is link-scoped: name the adapter with -i NAME or as ff02::1%NAME";
    QTest::newRow("zone and -i differ") << "-i eth0 -p 1 ff02::1%eth1"
                                        << "the destination's zone 'eth1' and -i 'eth0' name different adapters";
    QTest::newRow("ipv4 source for ipv6") << "-i 10.0.0.1 -p 1 ff0e::1"
                                          << "an IPv6 destination takes an IPv6 source address or the adapter's name "
                                             "(-i eth0), not an IPv4 address";
    QTest::newRow("ipv6 source for ipv4") << "-i 2001:db8::5 -p 1 239.1.2.3"
                                          << "an IPv4 destination takes an IPv4 source address, not '2001:db8::5'";
    QTest::newRow("link-local source") << "-i fe80::1 -p 1 ff0e::1"
                                       << "invalid interface address 'fe80::1' (expected a local IPv6 address such as "
                                          "2001:db8::5; name the adapter for a link-local one)";
}

void TestGravelinSend::parse_rejects()
{
    QFETCH(QString, line);
    QFETCH(QString, error);
    const ParseOutcome outcome = parse_arguments(words(line));
    QVERIFY2(outcome.action == ParseAction::error, qPrintable(describe(outcome.options)));
    QCOMPARE(QString::fromStdString(outcome.error), error);
}

void TestGravelinSend::parse_help_and_version_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<ParseAction>("action");

    QTest::newRow("--help") << "--help" << ParseAction::show_help;
    QTest::newRow("-h") << "-h" << ParseAction::show_help;
    QTest::newRow("help in a bundle") << "-qh" << ParseAction::show_help;
    QTest::newRow("help among valid options") << "-p 5000 --help 239.1.2.3" << ParseAction::show_help;
    QTest::newRow("help before a bad option") << "--help -x" << ParseAction::show_help;
    QTest::newRow("help before a bad value") << "--he --port=0" << ParseAction::show_help;
    QTest::newRow("--version") << "--version" << ParseAction::show_version;
    QTest::newRow("prefix of --version") << "--vers" << ParseAction::show_version;
}

void TestGravelinSend::parse_help_and_version()
{
    QFETCH(QString, line);
    QFETCH(ParseAction, action);
    const ParseOutcome outcome = parse_arguments(words(line));
    QVERIFY2(outcome.action == action, outcome.error.c_str());
}

void TestGravelinSend::help_documents_every_option_data()
{
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("usable");

    // Each option as --help lists it, and a command line that uses it.
    QTest::newRow("group") << "-g, --group=ADDRESS" << "-g 239.1.2.3 -p 1";
    QTest::newRow("port") << "-p, --port=PORT" << "--port 1 239.1.2.3";
    QTest::newRow("interface") << "-i, --interface=ADDRESS|NAME" << "-i eth0 -p 1 239.1.2.3";
    QTest::newRow("size") << "-s, --size=BYTES" << "-s 64 -p 1 239.1.2.3";
    QTest::newRow("rate") << "-r, --rate=N|max" << "-r max -p 1 239.1.2.3";
    QTest::newRow("bitrate") << "-b, --bitrate=BITS" << "-b 10M -p 1 239.1.2.3";
    QTest::newRow("count") << "-n, --count=N" << "-n 3 -p 1 239.1.2.3";
    QTest::newRow("duration") << "-t, --duration=SECONDS" << "-t 3 -p 1 239.1.2.3";
    QTest::newRow("ttl") << "    --ttl=N" << "--ttl 3 -p 1 239.1.2.3";
    QTest::newRow("loopback") << "    --loopback=on|off" << "--loopback on -p 1 239.1.2.3";
    QTest::newRow("quiet") << "-q, --quiet" << "-q -p 1 239.1.2.3";
    QTest::newRow("skip") << "    --skip=RATE" << "--skip 1% -p 1 239.1.2.3";
    QTest::newRow("repeat") << "    --repeat=RATE" << "--repeat 1/100 -p 1 239.1.2.3";
    QTest::newRow("swap") << "    --swap=RATE" << "--swap 0.5% -p 1 239.1.2.3";
    QTest::newRow("seed") << "    --seed=N" << "--seed 7 --skip 1% -p 1 239.1.2.3";
    QTest::newRow("batch") << "    --batch=N" << "--batch 8 -p 1 239.1.2.3";
    QTest::newRow("rtp") << "    --rtp" << "--rtp -p 1 239.1.2.3";
    QTest::newRow("payload-type") << "    --payload-type=N" << "--rtp --payload-type 98 -p 1 239.1.2.3";
    QTest::newRow("clock-rate") << "    --clock-rate=HZ" << "--rtp --clock-rate 48000 -p 1 239.1.2.3";
    QTest::newRow("frame-rate") << "    --frame-rate=FPS" << "--rtp --frame-rate 60000/1001 -p 1 239.1.2.3";
    QTest::newRow("help") << "-h, --help" << "-h";
    QTest::newRow("version") << "    --version" << "--version";
}

void TestGravelinSend::help_documents_every_option()
{
    QFETCH(QString, heading);
    QFETCH(QString, usable);
    const QString help = QString::fromStdString(usage_text());
    QVERIFY(help.startsWith("Usage: gravelin-send [OPTION]... DESTINATION\n"));
    // The text follows on the same line, or on the next when the heading is long.
    QVERIFY2(help.contains("\n  " + heading + " ") || help.contains("\n  " + heading + "\n"), qPrintable(heading));
    QVERIFY2(parse_arguments(words(usable)).action != ParseAction::error, qPrintable(usable));
    // The payload layout is documented where users look.
    QVERIFY(help.contains("magic \"GRVS\" (0x47525653)"));
    QVERIFY(help.contains("sequence number"));
    // The stamp is the steady clock's (the receiver takes differences only);
    // calling it wall-clock time would send users comparing it with UTC astray.
    QVERIFY(help.contains("send stamp: nanoseconds of the sender's steady clock"));
    QVERIFY(!help.contains("CLOCK_REALTIME"));
    QVERIFY(!help.contains("since 1970"));
}

void TestGravelinSend::usage_error_text_points_to_help()
{
    QCOMPARE(QString::fromStdString(usage_error_text("invalid option -- 'x'")),
             QStringLiteral("gravelin-send: invalid option -- 'x'\nTry 'gravelin-send --help' for more information.\n"));
}

void TestGravelinSend::payload_header_round_trip_data()
{
    QTest::addColumn<quint64>("sequence");
    QTest::addColumn<qint64>("send_time_ns");
    QTest::addColumn<int>("size");

    QTest::newRow("first datagram, smallest size") << quint64(0) << qint64(1'700'000'000'123'456'789) << 20;
    QTest::newRow("every byte differs") << quint64(0x0102030405060708) << qint64(0x1112131415161718) << 1000;
    QTest::newRow("largest sequence") << ~quint64(0) << qint64(1) << 65507;
    QTest::newRow("time before 1970") << quint64(42) << qint64(-1) << 21;
}

void TestGravelinSend::payload_header_round_trip()
{
    QFETCH(quint64, sequence);
    QFETCH(qint64, send_time_ns);
    QFETCH(int, size);
    std::vector<uint8_t> datagram(size);
    fill_payload_pattern(datagram);
    const PayloadHeader header{sequence, send_time_ns};
    write_payload_header(datagram, header);
    const std::optional<PayloadHeader> read = read_payload_header(datagram);
    QVERIFY(read.has_value());
    QCOMPARE(read->sequence, sequence);
    QCOMPARE(read->send_time_ns, send_time_ns);
    QVERIFY(payload_pattern_intact(datagram));
}

void TestGravelinSend::payload_layout_is_big_endian_with_offset_filler()
{
    std::vector<uint8_t> datagram(600, 0xEE);
    fill_payload_pattern(datagram);
    write_payload_header(datagram, {0x0102030405060708, 0x1112131415161718});
    const std::vector<uint8_t> head(datagram.begin(), datagram.begin() + 22);
    const std::vector<uint8_t> expected = {'G', 'R', 'V', 'S', 1, 2, 3, 4, 5, 6, 7, 8,
                                           0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 20, 21};
    QCOMPARE(head, expected);
    QCOMPARE(datagram[255], uint8_t(0xFF));
    QCOMPARE(datagram[256], uint8_t(0x00));
    QCOMPARE(datagram[599], uint8_t(599 % 256));

    // A single wrong byte after the header is noticed; the header is not filler.
    datagram[300] ^= 0x01;
    QVERIFY(!payload_pattern_intact(datagram));
    datagram[300] ^= 0x01;
    QVERIFY(payload_pattern_intact(datagram));
}

void TestGravelinSend::payload_header_rejects_foreign_datagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QByteArray ours(64, '\0');
    std::vector<uint8_t> bytes(64);
    fill_payload_pattern(bytes);
    write_payload_header(bytes, {7, 8});
    ours = QByteArray(reinterpret_cast<const char *>(bytes.data()), 64);

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte short of a header") << ours.left(19);
    QByteArray other = ours;
    other[3] = 'X';
    QTest::newRow("another magic") << other;
    QTest::newRow("text") << QByteArray("hello, this is not a gravelin-send datagram");
}

void TestGravelinSend::payload_header_rejects_foreign_datagrams()
{
    QFETCH(QByteArray, datagram);
    QVERIFY(!read_payload_header(bytes_of(datagram)).has_value());
}

void TestGravelinSend::schedule_has_no_drift_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<quint64>("index");
    QTest::addColumn<qint64>("expected_ns");

    // Periods that no whole number of nanoseconds can hold: summing rounded
    // periods would drift by up to half a nanosecond per datagram.
    QTest::newRow("3/s after a million seconds") << 3.0 << quint64(3'000'000) << qint64(1'000'000'000'000'000);
    QTest::newRow("7/s, one datagram") << 7.0 << quint64(1) << qint64(142'857'143);
    QTest::newRow("7/s after a week") << 7.0 << quint64(7 * 604800) << qint64(604800'000'000'000);
    QTest::newRow("30000/s after ten seconds") << 30000.0 << quint64(300'000) << qint64(10'000'000'000);
    QTest::newRow("20000/s after ten seconds") << 20000.0 << quint64(200'000) << qint64(10'000'000'000);
    QTest::newRow("0.5/s") << 0.5 << quint64(3) << qint64(6'000'000'000);
    QTest::newRow("first datagram at the start") << 50000.0 << quint64(0) << qint64(0);
}

void TestGravelinSend::schedule_has_no_drift()
{
    QFETCH(double, rate);
    QFETCH(quint64, index);
    QFETCH(qint64, expected_ns);
    const Clock::time_point start = Clock::now();
    const SendSchedule schedule(start, rate);
    QCOMPARE(std::chrono::nanoseconds(schedule.due(index) - start).count(), expected_ns);
    // Beyond what the clock can count the run never ends by schedule overflow.
    QCOMPARE(SendSchedule(start, 1.0).due(~uint64_t(0)), Clock::time_point::max());
}

void TestGravelinSend::run_ends_at_its_bound_data()
{
    QTest::addColumn<SendOptions>("options");
    QTest::addColumn<quint64>("expected");

    SendOptions o = defaults(address(239, 1, 2, 3));
    o.size = 64;
    o.rate = 1000;
    o.count = 5;
    QTest::newRow("count, paced") << o << quint64(5);
    o.count = 3;
    o.duration_seconds = 10;
    QTest::newRow("count before duration") << o << quint64(3);
    // At 10/s datagrams are due at 0, 100, 200 ms; the one due at 300 ms, the
    // end itself, is not part of the run. 100 ms of slack keep this exact on
    // a busy machine.
    o.rate = 10;
    o.count.reset();
    o.duration_seconds = 0.3;
    QTest::newRow("duration, paced: what is due before the end") << o << quint64(3);
    o.count = 1000;
    QTest::newRow("duration before count") << o << quint64(3);
    o.max_rate = true;
    o.count = 2000;
    o.duration_seconds = 100;
    QTest::newRow("count, as fast as possible") << o << quint64(2000);
}

void TestGravelinSend::run_ends_at_its_bound()
{
    QFETCH(SendOptions, options);
    QFETCH(quint64, expected);
    FakeSocket socket;
    const RunReport report = run_sender(options, socket.hooks());
    QCOMPARE(report.attempted, expected);
    QCOMPARE(report.sent, expected);
    QCOMPARE(report.errors, uint64_t(0));
    QCOMPARE(report.bytes, expected * options.size);
    QVERIFY(!report.interrupted);
    QVERIFY(report.fatal_error.empty());
    QCOMPARE(socket.sequences.size(), std::size_t(expected));
    for (std::size_t i = 0; i < socket.sequences.size(); ++i) {
        QCOMPARE(socket.sequences[i], uint64_t(i));
        QCOMPARE(socket.sizes[i], options.size);
    }
}

void TestGravelinSend::run_as_fast_as_possible_ends_at_its_duration()
{
    SendOptions options = defaults(address(127, 0, 0, 1));
    options.max_rate = true;
    options.count.reset();
    options.duration_seconds = 0.1;
    FakeSocket socket;
    const RunReport report = run_sender(options, socket.hooks());
    QVERIFY(report.sent > 10);
    QCOMPARE(report.sent, uint64_t(socket.sequences.size()));
    QVERIFY(report.elapsed >= 100ms);
    QVERIFY(!report.interrupted);
}

void TestGravelinSend::run_sends_in_batches_data()
{
    QTest::addColumn<SendOptions>("options");
    QTest::addColumn<int>("taken_per_call"); // what the fake system takes in one call
    QTest::addColumn<QList<int>>("calls");   // the batch sizes offered; empty: not known beforehand

    SendOptions o = defaults(address(239, 1, 2, 3));
    o.size = 64;
    o.max_rate = true;
    o.count = 1000;
    QTest::newRow("as fast as possible: full batches") << o << 1024 << (QList<int>(15, 64) << 40);
    o.batch = 1;
    o.count = 5;
    QTest::newRow("batch of one: one datagram a call") << o << 1024 << QList<int>{1, 1, 1, 1, 1};
    // sendmmsg may take fewer than it is given; the rest is offered again.
    o.batch = 8;
    o.count = 20;
    QTest::newRow("the system takes three a call")
        << o << 3 << QList<int>{8, 5, 2, 8, 5, 2, 4, 1};
    o.max_rate = false;
    o.rate = 20000;
    o.batch = 16;
    o.count = 4000; // 0.2 s
    QTest::newRow("paced: what is due, at most a batch") << o << 1024 << QList<int>{};
    // At 200,000/s ten datagrams fall due in 50 us: the sender gathers them
    // into one call rather than make ten.
    o.rate = 200000;
    o.batch = 64;
    o.count = 20000; // 0.1 s
    QTest::newRow("paced fast: 50 us of datagrams gathered a call") << o << 1024 << QList<int>{};
}

void TestGravelinSend::run_sends_in_batches()
{
    QFETCH(SendOptions, options);
    QFETCH(int, taken_per_call);
    QFETCH(QList<int>, calls);

    FakeSocket socket;
    socket.batch_limit = std::size_t(taken_per_call);
    const Clock::time_point before = Clock::now();
    const RunReport report = run_sender(options, socket.hooks());
    QCOMPARE(report.sent, *options.count);
    QCOMPARE(report.attempted, *options.count);
    QCOMPARE(socket.sequences.size(), std::size_t(*options.count));
    for (std::size_t i = 0; i < socket.sequences.size(); ++i)
        QCOMPARE(socket.sequences[i], uint64_t(i));
    if (!calls.isEmpty())
        QCOMPARE(QList<int>(socket.calls.begin(), socket.calls.end()), calls);
    // No burst is longer than the batch.
    for (const std::size_t call : socket.calls)
        QVERIFY2(call >= 1 && call <= options.batch, qPrintable(QString::number(call)));
    if (!options.max_rate) {
        // Paced, a batch holds only what is due: none leaves before its time.
        const double period_us = 1e6 / options.rate;
        for (std::size_t k = 0; k < socket.times.size(); ++k) {
            const auto since_start = std::chrono::duration_cast<std::chrono::microseconds>(socket.times[k] - before);
            QVERIFY2(since_start.count() >= std::llround(std::floor(period_us * double(k))),
                     qPrintable(QStringLiteral("datagram %1 left %2 us after the start").arg(k).arg(since_start.count())));
        }
        // A sender that keeps up sends what falls due in 50 us (one datagram
        // at 20,000/s, ten at 200,000/s) a call; all in batches of the largest
        // size would mean a schedule of bursts.
        const std::size_t full = std::size_t(std::count(socket.calls.begin(), socket.calls.end(), options.batch));
        QVERIFY2(full < socket.calls.size() / 2,
                 qPrintable(QStringLiteral("%1 of %2 calls full").arg(full).arg(socket.calls.size())));
        const std::size_t gathered = std::max<std::size_t>(1, std::size_t(options.rate * 50e-6));
        for (std::size_t i = 0; i + 1 < socket.calls.size(); ++i)
            QVERIFY2(socket.calls[i] >= gathered,
                     qPrintable(QStringLiteral("call %1 of %2 datagrams").arg(i).arg(socket.calls[i])));
    }
}

void TestGravelinSend::run_counts_send_errors_data()
{
    QTest::addColumn<FailurePlan>("failures");
    QTest::addColumn<quint64>("attempted");
    QTest::addColumn<quint64>("sent");
    QTest::addColumn<QStringList>("error_lines");
    QTest::addColumn<QString>("fatal");

    const auto text = [](int code) { return QString::fromStdString(system_error_text(code)); };
    const QString goes_on = QStringLiteral(" (counted as an error; the run goes on)");

    QTest::newRow("ENOBUFS and EAGAIN are counted, each told once")
        << FailurePlan{{2, {SendStatus::transient_error, ENOBUFS}},
                                          {5, {SendStatus::transient_error, ENOBUFS}},
                                          {7, {SendStatus::transient_error, EAGAIN}}}
        << quint64(10) << quint64(7)
        << QStringList{"send failed: " + text(ENOBUFS) + goes_on, "send failed: " + text(EAGAIN) + goes_on}
        << QString();
    QTest::newRow("the last datagram failing still ends the run by count")
        << FailurePlan{{9, {SendStatus::transient_error, ENETUNREACH}}} << quint64(10)
        << quint64(9) << QStringList{"send failed: " + text(ENETUNREACH) + goes_on} << QString();
    QTest::newRow("a fatal error ends the run at once")
        << FailurePlan{{1, {SendStatus::transient_error, ENOBUFS}},
                                          {4, {SendStatus::fatal_error, EPERM}}}
        << quint64(5) << quint64(3) << QStringList{"send failed: " + text(ENOBUFS) + goes_on} << text(EPERM);
}

void TestGravelinSend::run_counts_send_errors()
{
    QFETCH(FailurePlan, failures);
    QFETCH(quint64, attempted);
    QFETCH(quint64, sent);
    QFETCH(QStringList, error_lines);
    QFETCH(QString, fatal);

    // One datagram a call, and batches as sendmmsg takes them: an error on
    // a batch's first datagram fails the call, one further in cuts it short.
    for (const std::optional<std::size_t> batch : {std::optional<std::size_t>(), std::optional<std::size_t>(64),
                                                    std::optional<std::size_t>(3)}) {
        const QString mode = batch ? QStringLiteral("batches of %1").arg(*batch) : QStringLiteral("one a call");
        SendOptions options = defaults(address(239, 1, 2, 3));
        options.max_rate = true;
        options.size = 100;
        options.batch = batch.value_or(DEFAULT_BATCH);
        FakeSocket socket;
        socket.failures = failures;
        socket.batch_limit = batch;
        std::vector<std::string> errors;
        const RunReport report = run_sender(options, socket.hooks(&errors));

        QVERIFY2(report.attempted == attempted, qPrintable(mode));
        QVERIFY2(report.sent == sent, qPrintable(mode));
        QCOMPARE(report.errors, attempted - sent);
        QCOMPARE(report.bytes, sent * 100);
        QCOMPARE(QString::fromStdString(report.fatal_error), fatal);
        QStringList told;
        for (const std::string &line : errors)
            told << QString::fromStdString(line);
        QCOMPARE(told, error_lines);
        // A failed datagram keeps its number: the receiver sees the gap.
        QCOMPARE(socket.sequences.size(), std::size_t(attempted));
        for (std::size_t i = 0; i < socket.sequences.size(); ++i)
            QCOMPARE(socket.sequences[i], uint64_t(i));
    }
}

void TestGravelinSend::run_stops_when_asked()
{
    SendOptions options = defaults(address(127, 0, 0, 1));
    options.rate = 1000;
    options.count = 1000;
    std::atomic<bool> stop{false};
    FakeSocket socket;
    socket.after_send = [&stop](uint64_t sequence) {
        if (sequence == 3)
            stop = true;
    };
    RunHooks hooks = socket.hooks();
    hooks.stop = &stop;
    const RunReport report = run_sender(options, hooks);
    QVERIFY(report.interrupted);
    QCOMPARE(report.attempted, uint64_t(4));
    QCOMPARE(report.sent, uint64_t(4));
    QVERIFY(summary_line(report).ends_with(" (interrupted)"));
}

void TestGravelinSend::run_never_sends_ahead_of_schedule()
{
    // At 2000/s datagram k may not leave before k/2 ms after the start of the
    // run (which is after `before`): an early send would inflate the rate.
    // Late ones are the machine's load and are caught up, so only the lower
    // bound is checked.
    SendOptions options = defaults(address(127, 0, 0, 1));
    options.rate = 2000;
    options.count = 400;
    FakeSocket socket;
    const Clock::time_point before = Clock::now();
    const RunReport report = run_sender(options, socket.hooks());
    QCOMPARE(report.sent, uint64_t(400));
    QCOMPARE(socket.times.size(), std::size_t(400));
    for (std::size_t k = 0; k < socket.times.size(); ++k) {
        const auto since_start = socket.times[k] - before;
        QVERIFY2(since_start >= std::chrono::microseconds(500 * k),
                 qPrintable(QStringLiteral("datagram %1 left %2 us after the start")
                                .arg(k)
                                .arg(std::chrono::duration_cast<std::chrono::microseconds>(since_start).count())));
    }
}

void TestGravelinSend::run_reports_progress_once_a_second()
{
    SendOptions options = defaults(address(127, 0, 0, 1));
    options.rate = 100;
    options.count = 130; // 1.3 s
    FakeSocket socket;
    std::vector<std::string> progress;
    run_sender(options, socket.hooks(nullptr, &progress));
    QCOMPARE(progress.size(), std::size_t(1));
    const QString line = QString::fromStdString(progress.front());
    const QRegularExpression shape(
        QStringLiteral(R"(^1\.\d\d s: sent (\d+) datagrams, (\d+\.\d) datagrams/s, (\d+\.\d\d\d) Mbit/s, 0 errors$)"));
    const QRegularExpressionMatch match = shape.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    // 1000-byte datagrams: 8000 bits each.
    QVERIFY2(std::abs(match.captured(3).toDouble() - match.captured(2).toDouble() * 8000 / 1e6) < 0.002, qPrintable(line));
    // The line at one second counts at most the datagrams due before it
    // (0, 10, ..., 990 ms); fewer only when the machine held the run up.
    QVERIFY2(match.captured(1).toInt() > 0 && match.captured(1).toInt() <= 100, qPrintable(line));
}

void TestGravelinSend::report_lines_data()
{
    QTest::addColumn<quint64>("sent");
    QTest::addColumn<quint64>("errors");
    QTest::addColumn<qint64>("elapsed_ns");
    QTest::addColumn<qint64>("span_ns");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<QString>("summary");

    QTest::newRow("paced run")
        << quint64(200000) << quint64(0) << qint64(10'000'010'000) << qint64(9'999'950'000) << false
        << "sent 200000 datagrams (200000000 bytes) in 10.00 s: 20000.0 datagrams/s, 160.000 Mbit/s, 0 errors";
    QTest::newRow("one datagram has no rate") << quint64(1) << quint64(1) << qint64(1'000'000) << qint64(0) << false
                                              << "sent 1 datagram (1000 bytes) in 0.00 s, 1 error";
    QTest::newRow("nothing sent") << quint64(0) << quint64(3) << qint64(1'500'000'000) << qint64(0) << false
                                  << "sent 0 datagrams (0 bytes) in 1.50 s, 3 errors";
    QTest::newRow("interrupted") << quint64(11) << quint64(2) << qint64(1'004'000'000) << qint64(1'000'000'000)
                                 << true
                                 << "sent 11 datagrams (11000 bytes) in 1.00 s: 10.0 datagrams/s, 0.080 Mbit/s, 2 errors (interrupted)";
}

void TestGravelinSend::report_lines()
{
    QFETCH(quint64, sent);
    QFETCH(quint64, errors);
    QFETCH(qint64, elapsed_ns);
    QFETCH(qint64, span_ns);
    QFETCH(bool, interrupted);
    QFETCH(QString, summary);
    RunReport report;
    report.sent = sent;
    report.attempted = sent + errors;
    report.errors = errors;
    report.bytes = sent * 1000;
    report.elapsed = std::chrono::nanoseconds(elapsed_ns);
    report.send_span = std::chrono::nanoseconds(span_ns);
    report.interrupted = interrupted;
    QCOMPARE(QString::fromStdString(summary_line(report)), summary);
    QCOMPARE(QString::fromStdString(progress_line(3'004'000'000ns, 60000, 1, 20000.04, 160.0003)),
             QStringLiteral("3.00 s: sent 60000 datagrams, 20000.0 datagrams/s, 160.000 Mbit/s, 1 error"));
}

void TestGravelinSend::plan_line_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("resolved_interface"); // what main() found for -i NAME
    QTest::addColumn<QString>("plan");

    QTest::newRow("defaults, multicast") << "-p 5000 239.1.2.3" << ""
                                         << "sending 1000-byte datagrams to 239.1.2.3:5000 at 1 datagrams/s, 10 datagrams, "
                                            "TTL 1, loopback off";
    QTest::newRow("bit rate shown with what it comes to")
        << "-b 10M -s 1250 -p 5000 -t 2 10.0.0.1" << ""
        << "sending 1250-byte datagrams to 10.0.0.1:5000 at 10 Mbit/s (1000 datagrams/s), 2 s";
    QTest::newRow("interface by name, resolved")
        << "-i gva0 -r 50k -n 3 -p 5000 239.1.2.3" << "10.77.0.1"
        << "sending 1000-byte datagrams to 239.1.2.3:5000 from 10.77.0.1 (gva0) at 50000 datagrams/s, 3 datagrams, "
           "TTL 1, loopback off";
    QTest::newRow("faults and their seed")
        << "--skip 1% --repeat 1/500 --swap 0.5% --seed 7 -r max -p 5000 10.0.0.1" << ""
        << "sending 1000-byte datagrams to 10.0.0.1:5000 as fast as possible, 10 datagrams, skip 1%, repeat 1/500, "
           "swap 0.5%, seed 7";
}

void TestGravelinSend::plan_line()
{
    QFETCH(QString, line);
    QFETCH(QString, resolved_interface);
    QFETCH(QString, plan);
    ParseOutcome outcome = parse_arguments(words(line));
    QVERIFY2(outcome.action == ParseAction::run, outcome.error.c_str());
    if (!resolved_interface.isEmpty())
        outcome.options.interface_address = parse_dotted_ipv4(resolved_interface.toStdString());
    QCOMPARE(QString::fromStdString(gravelin_send::plan_line(outcome.options)), plan);
}

void TestGravelinSend::fault_plan_every_nth_data()
{
    QTest::addColumn<FaultOptions>("faults");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QList<quint64>>("skipped");
    QTest::addColumn<QList<quint64>>("repeated");
    QTest::addColumn<QList<quint64>>("swapped");

    FaultOptions f;
    f.skip.every = 10;
    QTest::newRow("every 10th skipped, never the last") << f << quint64(30) << QList<quint64>{9, 19}
                                                        << QList<quint64>{} << QList<quint64>{};
    f = {};
    f.repeat.every = 7;
    QTest::newRow("every 7th repeated") << f << quint64(22) << QList<quint64>{} << QList<quint64>{6, 13, 20}
                                        << QList<quint64>{};
    f = {};
    f.skip.every = 3;
    f.repeat.every = 2;
    f.swap.every = 5;
    QTest::newRow("skip before repeat before swap")
        << f << quint64(13) << QList<quint64>{2, 5, 8, 11} << QList<quint64>{1, 3, 7, 9} << QList<quint64>{4};
    f = {};
    f.skip.share = 1;
    QTest::newRow("all skipped but the first and the last") << f << quint64(4) << QList<quint64>{1, 2}
                                                            << QList<quint64>{} << QList<quint64>{};
}

void TestGravelinSend::fault_plan_every_nth()
{
    QFETCH(FaultOptions, faults);
    QFETCH(quint64, count);
    QFETCH(QList<quint64>, skipped);
    QFETCH(QList<quint64>, repeated);
    QFETCH(QList<quint64>, swapped);
    // Periodic faults draw nothing at random: any seed gives the same.
    for (const uint64_t seed : {uint64_t(0), uint64_t(99)}) {
        const FaultPlan plan(faults, seed, count - 1);
        QList<quint64> got_skipped, got_repeated, got_swapped;
        for (uint64_t n = 0; n < count; ++n) {
            switch (plan.decide(n)) {
            case Fault::skip: got_skipped << n; break;
            case Fault::repeat: got_repeated << n; break;
            case Fault::swap: got_swapped << n; break;
            case Fault::none: break;
            }
        }
        QCOMPARE(got_skipped, skipped);
        QCOMPARE(got_repeated, repeated);
        QCOMPARE(got_swapped, swapped);
    }
}

void TestGravelinSend::run_makes_faults_in_order_data()
{
    QTest::addColumn<FaultOptions>("faults");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QList<quint64>>("sent");
    QTest::addColumn<quint64>("skipped");
    QTest::addColumn<quint64>("repeated");
    QTest::addColumn<quint64>("swapped");

    QTest::newRow("no faults") << FaultOptions{} << quint64(5) << QList<quint64>{0, 1, 2, 3, 4} << quint64(0)
                               << quint64(0) << quint64(0);
    FaultOptions f;
    f.skip.every = 5;
    f.repeat.every = 4;
    f.swap.every = 7;
    // 3 repeated, 4 and 9 skipped, 6 swapped with 7 (7 would have been repeated,
    // but it travels with 6).
    QTest::newRow("each kind, every Nth") << f << quint64(12) << QList<quint64>{0, 1, 2, 3, 3, 5, 7, 6, 8, 10, 11}
                                          << quint64(2) << quint64(1) << quint64(1);
    f = {};
    f.skip.share = 1;
    QTest::newRow("skip all: the first and the last still go") << f << quint64(5) << QList<quint64>{0, 4} << quint64(3)
                                                               << quint64(0) << quint64(0);
    f = {};
    f.repeat.share = 1;
    QTest::newRow("repeat all") << f << quint64(4) << QList<quint64>{0, 1, 1, 2, 2, 3} << quint64(0) << quint64(2)
                                << quint64(0);
    f = {};
    f.swap.share = 1;
    QTest::newRow("swap all, the last pair ending on the last number")
        << f << quint64(6) << QList<quint64>{0, 2, 1, 4, 3, 5} << quint64(0) << quint64(0) << quint64(2);
    QTest::newRow("swap all, odd count") << f << quint64(5) << QList<quint64>{0, 2, 1, 4, 3} << quint64(0) << quint64(0)
                                         << quint64(2);
}

void TestGravelinSend::run_makes_faults_in_order()
{
    QFETCH(FaultOptions, faults);
    QFETCH(quint64, count);
    QFETCH(QList<quint64>, sent);
    QFETCH(quint64, skipped);
    QFETCH(quint64, repeated);
    QFETCH(quint64, swapped);

    // The faults do not depend on how the datagrams are grouped: one a
    // call, or batches so short that repeats and swaps meet their ends.
    for (const std::optional<std::size_t> batch : {std::optional<std::size_t>(), std::optional<std::size_t>(1),
                                                    std::optional<std::size_t>(2), std::optional<std::size_t>(64)}) {
        SendOptions options = defaults(address(239, 1, 2, 3));
        options.max_rate = true;
        options.size = 40;
        options.count = count;
        options.faults = faults;
        options.seed = 1;
        options.batch = batch.value_or(DEFAULT_BATCH);
        FakeSocket socket;
        socket.batch_limit = batch;
        const RunReport report = run_sender(options, socket.hooks());
        QCOMPARE(QList<quint64>(socket.sequences.begin(), socket.sequences.end()), sent);
        QCOMPARE(report.skipped, skipped);
        QCOMPARE(report.repeated, repeated);
        QCOMPARE(report.swapped, swapped);
        QCOMPARE(report.sent, quint64(sent.size()));
        QCOMPARE(report.bytes, quint64(sent.size()) * 40);
        for (const std::size_t call : socket.calls)
            QVERIFY2(call <= options.batch + 1, "a batch longer than a repeat's two copies allow");
    }
}

void TestGravelinSend::run_random_faults_match_counts_and_seed()
{
    SendOptions options = defaults(address(239, 1, 2, 3));
    options.max_rate = true;
    options.size = 20;
    options.count = 100'000;
    options.faults.skip.share = 0.02;
    options.faults.repeat.share = 0.01;
    options.faults.swap.share = 0.01;
    options.seed = 42;

    FakeSocket first;
    const RunReport report = run_sender(options, first.hooks());
    // About 2000, 1000 and 1000 (fewer swaps: a swap's partner draws nothing);
    // the bounds are more than six standard deviations wide.
    QVERIFY2(report.skipped > 1700 && report.skipped < 2300, qPrintable(QString::number(report.skipped)));
    QVERIFY2(report.repeated > 780 && report.repeated < 1220, qPrintable(QString::number(report.repeated)));
    QVERIFY2(report.swapped > 770 && report.swapped < 1210, qPrintable(QString::number(report.swapped)));

    // What a receiver would count equals what the summary says.
    const StreamFigures figures = analyse_stream(first.sequences);
    QVERIFY2(figures.oddity.isEmpty(), qPrintable(figures.oddity));
    QCOMPARE(figures.lost, report.skipped);
    QCOMPARE(figures.duplicates, report.repeated);
    QCOMPARE(figures.out_of_order, report.swapped);
    QCOMPARE(first.sequences.back(), uint64_t(99'999));
    QCOMPARE(uint64_t(first.sequences.size()), 100'000 - report.skipped + report.repeated);

    FakeSocket again;
    run_sender(options, again.hooks());
    QVERIFY2(again.sequences == first.sequences, "the same seed gave other faults");
    // Sent in batches of an odd size, the same numbers go in the same order.
    SendOptions batched = options;
    batched.batch = 7;
    FakeSocket in_batches;
    in_batches.batch_limit = 7;
    const RunReport batched_report = run_sender(batched, in_batches.hooks());
    QVERIFY2(in_batches.sequences == first.sequences, "batches changed the faults");
    QCOMPARE(batched_report.skipped, report.skipped);
    QCOMPARE(batched_report.repeated, report.repeated);
    QCOMPARE(batched_report.swapped, report.swapped);
    options.seed = 43;
    FakeSocket other;
    run_sender(options, other.hooks());
    QVERIFY2(other.sequences != first.sequences, "another seed gave the same faults");
}

void TestGravelinSend::run_swap_cut_short_counts_as_skip()
{
    SendOptions options = defaults(address(127, 0, 0, 1));
    options.max_rate = true;
    options.count = 10;
    options.faults.swap.every = 3; // 2 goes after 3
    std::atomic<bool> stop{false};
    FakeSocket socket;
    socket.after_send = [&stop](uint64_t sequence) {
        if (sequence == 3)
            stop = true;
    };
    RunHooks hooks = socket.hooks();
    hooks.stop = &stop;
    const RunReport report = run_sender(options, hooks);
    QVERIFY(report.interrupted);
    QCOMPARE(socket.sequences, (std::vector<uint64_t>{0, 1, 3}));
    QCOMPARE(report.swapped, uint64_t(0));
    QCOMPARE(report.skipped, uint64_t(1));
    QCOMPARE(QString::fromStdString(fault_summary_line(report, 0)),
             QStringLiteral("on purpose: 1 skipped, 0 repeated, 0 swapped pairs, seed 0"));
    RunReport one;
    one.swapped = 1;
    one.repeated = 20;
    one.skipped = 40;
    QCOMPARE(QString::fromStdString(fault_summary_line(one, 18446744073709551615ull)),
             QStringLiteral("on purpose: 40 skipped, 20 repeated, 1 swapped pair, seed 18446744073709551615"));
}

void TestGravelinSend::rtp_frames_follow_the_schedule_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("frames_numerator");   // frame rate as a ratio, so the
    QTest::addColumn<int>("frames_denominator"); // test's arithmetic is exact
    QTest::addColumn<int>("clock_rate");
    QTest::addColumn<int>("count");

    QTest::newRow("1080p50's shape: 4800 datagrams a frame") << 240000 << 50 << 1 << 90000 << 24000;
    QTest::newRow("59.94 frames/s: 1501.5 clock units a frame, no drift") << 60000 << 60000 << 1001 << 90000 << 30030;
    QTest::newRow("fewer datagrams than frames: each one ends its frame") << 100 << 250 << 1 << 90000 << 20;
    QTest::newRow("audio clock, 10 datagrams a frame") << 1000 << 100 << 1 << 48000 << 300;
}

void TestGravelinSend::rtp_frames_follow_the_schedule()
{
    QFETCH(int, rate);
    QFETCH(int, frames_numerator);
    QFETCH(int, frames_denominator);
    QFETCH(int, clock_rate);
    QFETCH(int, count);

    SendOptions options = defaults(address(239, 1, 2, 3));
    options.size = 60;
    options.rate = rate;
    options.count = uint64_t(count);
    options.rtp = RtpOptions{100, uint32_t(clock_rate), uint64_t(frames_numerator), uint64_t(frames_denominator)};
    FakeSocket socket;
    socket.batch_limit = MAX_BATCH;
    socket.keep_bytes = true;
    const RunReport report = run_sender(options, socket.hooks());
    QCOMPARE(report.sent, uint64_t(count));
    QCOMPARE(socket.bytes.size(), std::size_t(count));

    // Datagram n belongs to frame floor(n x fps / rate); frame f is stamped
    // f x clock / fps clock units after the first, rounded half up.
    const auto frame_of = [&](int64_t n) { return n * frames_numerator / (int64_t(rate) * frames_denominator); };
    const auto ticks_of = [&](int64_t f) {
        return (2 * f * clock_rate * frames_denominator + frames_numerator) / (2 * int64_t(frames_numerator));
    };
    const RtpSeen first = parse_rtp(socket.bytes[0].data(), socket.bytes[0].size());
    for (int n = 0; n < count; ++n) {
        const std::vector<uint8_t> &d = socket.bytes[std::size_t(n)];
        QCOMPARE(d.size(), std::size_t(60));
        const RtpSeen h = parse_rtp(d.data(), d.size());
        QCOMPARE(h.version, 2);
        QVERIFY(!h.padding && !h.extension && h.csrc_count == 0);
        QCOMPARE(h.payload_type, 100);
        QCOMPARE(h.ssrc, first.ssrc);
        QCOMPARE(h.sequence, uint16_t(first.sequence + n));
        QVERIFY2(h.timestamp - first.timestamp == uint32_t(ticks_of(frame_of(n))),
                 qPrintable(QStringLiteral("datagram %1: timestamp +%2, want +%3")
                                .arg(n)
                                .arg(h.timestamp - first.timestamp)
                                .arg(ticks_of(frame_of(n)))));
        QVERIFY2(h.marker == (frame_of(n + 1) != frame_of(n)), qPrintable(QStringLiteral("marker of datagram %1").arg(n)));
        for (std::size_t k = 12; k < d.size(); ++k)
            QCOMPARE(d[k], uint8_t(k & 0xFF));
    }
    // A second run is another source, starting elsewhere (RFC 3550's random starts).
    FakeSocket second;
    second.batch_limit = MAX_BATCH;
    second.keep_bytes = true;
    options.count = 1;
    run_sender(options, second.hooks());
    QVERIFY(parse_rtp(second.bytes[0].data(), 12).ssrc != first.ssrc);
}

void TestGravelinSend::rtp_frames_follow_the_clock_as_fast_as_possible()
{
    SendOptions options = defaults(address(239, 1, 2, 3));
    options.size = 20;
    options.max_rate = true;
    options.count = 200'000;
    options.rtp = RtpOptions{96, 90000, 1000, 1}; // 90 clock units a frame
    FakeSocket socket;
    socket.batch_limit = MAX_BATCH;
    socket.keep_bytes = true;
    const Clock::time_point before = Clock::now();
    const RunReport report = run_sender(options, socket.hooks());
    const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    QCOMPARE(report.sent, uint64_t(200'000));

    const RtpSeen first = parse_rtp(socket.bytes[0].data(), 20);
    int frames = 1;
    RtpSeen previous = first;
    for (std::size_t n = 1; n < socket.bytes.size(); ++n) {
        const RtpSeen h = parse_rtp(socket.bytes[n].data(), 20);
        QCOMPARE(h.sequence, uint16_t(first.sequence + n));
        const int32_t step = int32_t(h.timestamp - previous.timestamp);
        // A frame's datagrams share its timestamp; the next frame starts
        // right after the marker, at a later frame's time.
        if (previous.marker) {
            QVERIFY2(step > 0 && step % 90 == 0, qPrintable(QStringLiteral("step %1 after a marker").arg(step)));
            ++frames;
        } else {
            QVERIFY2(step == 0, qPrintable(QStringLiteral("timestamp moved by %1 inside a frame, datagram %2").arg(step).arg(n)));
        }
        QVERIFY(int32_t(h.timestamp - first.timestamp) % 90 == 0);
        previous = h;
    }
    // Frames follow the clock: no more of them, and no later timestamp, than
    // the run's milliseconds allow.
    QVERIFY2(frames >= 2, qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames).arg(elapsed_ms)));
    QVERIFY2(frames <= elapsed_ms + 1, qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames).arg(elapsed_ms)));
    QVERIFY(double(previous.timestamp - first.timestamp) / 90 <= elapsed_ms + 1);
}

void TestGravelinSend::rtp_faults_counted_on_rtp_numbers_data()
{
    QTest::addColumn<FaultOptions>("faults");
    QTest::addColumn<int>("batch");

    FaultOptions f;
    f.skip.every = 50;
    f.repeat.every = 70;
    f.swap.every = 90;
    QTest::newRow("every Nth, batches of 64") << f << 64;
    QTest::newRow("every Nth, one at a time") << f << 1;
    f = {};
    f.skip.share = 0.02;
    f.repeat.share = 0.01;
    f.swap.share = 0.01;
    QTest::newRow("shares, batches of 5") << f << 5;
}

void TestGravelinSend::rtp_faults_counted_on_rtp_numbers()
{
    QFETCH(FaultOptions, faults);
    QFETCH(int, batch);

    SendOptions options = defaults(address(239, 1, 2, 3));
    options.size = 100;
    options.rate = 100'000;
    options.count = 3000; // 0.03 s
    options.batch = std::size_t(batch);
    options.faults = faults;
    options.seed = 9;
    options.rtp = RtpOptions{96, 90000, 1000, 1}; // 100 datagrams and 90 clock units a frame
    FakeSocket socket;
    socket.batch_limit = std::size_t(batch);
    socket.keep_bytes = true;
    const RunReport report = run_sender(options, socket.hooks());

    std::vector<RtpSeen> headers;
    for (const std::vector<uint8_t> &d : socket.bytes)
        headers.push_back(parse_rtp(d.data(), d.size()));
    const std::vector<uint64_t> numbers = unwrapped_rtp_numbers(headers);
    const StreamFigures figures = analyse_stream(numbers);
    QVERIFY2(figures.oddity.isEmpty(), qPrintable(figures.oddity));
    QCOMPARE(figures.lost, report.skipped);
    QCOMPARE(figures.duplicates, report.repeated);
    QCOMPARE(figures.out_of_order, report.swapped);
    QVERIFY(report.skipped > 0 && report.repeated > 0 && report.swapped > 0);
    QCOMPARE(numbers.back(), uint64_t(2999));
    QCOMPARE(report.sent, uint64_t(socket.bytes.size()));
    // Each datagram carries its own number's frame, wherever a fault put it.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const uint64_t n = numbers[i];
        QCOMPARE(headers[i].timestamp - headers[0].timestamp, uint32_t(90 * (n / 100)));
        QCOMPARE(headers[i].marker, n % 100 == 99);
        QCOMPARE(headers[i].ssrc, headers[0].ssrc);
        if (i > 0 && numbers[i - 1] == n)
            QVERIFY2(socket.bytes[i] == socket.bytes[i - 1], "a repeat that is no copy");
    }
}

void TestGravelinSend::loopback_hint_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("system_can_tell");
    QTest::addColumn<QStringList>("joined_on");
    QTest::addColumn<QString>("hint");

    const QString advice = QStringLiteral("; --loopback=on lets them see it");
    QTest::newRow("joined on two adapters")
        << "-p 1 239.1.2.3" << true << QStringList{"eth0", "wlan0"}
        << "hint: this host has joined 239.1.2.3 (on eth0, wlan0) but multicast loopback is off, so its receivers see "
           "nothing of this stream" + advice;
    QTest::newRow("loopback off said") << "--loopback off -p 1 239.1.2.3" << true << QStringList{"lo", "eth0"}
                                       << "hint: this host has joined 239.1.2.3 (on eth0) but multicast loopback is "
                                          "off, so its receivers see nothing of this stream" + advice;
    QTest::newRow("system cannot tell") << "-p 1 239.1.2.3" << false << QStringList{}
                                        << "hint: multicast loopback is off, so receivers on this host see nothing of "
                                           "this stream" + advice;
    QTest::newRow("nobody here joined") << "-p 1 239.1.2.3" << true << QStringList{} << "";
    QTest::newRow("joined on lo only") << "-p 1 239.1.2.3" << true << QStringList{"lo"} << "";
    QTest::newRow("loopback on") << "--loopback on -p 1 239.1.2.3" << true << QStringList{"eth0"} << "";
    QTest::newRow("unicast") << "-p 1 10.0.0.1" << false << QStringList{"eth0"} << "";
    QTest::newRow("sent out of lo by address") << "-i 127.0.0.1 -p 1 239.1.2.3" << false << QStringList{"eth0"} << "";
    QTest::newRow("sent out of lo by name") << "-i lo -p 1 239.1.2.3" << true << QStringList{"eth0"} << "";
}

void TestGravelinSend::loopback_hint()
{
    QFETCH(QString, line);
    QFETCH(bool, system_can_tell);
    QFETCH(QStringList, joined_on);
    QFETCH(QString, hint);
    const ParseOutcome outcome = parse_arguments(words(line));
    QVERIFY2(outcome.action == ParseAction::run, outcome.error.c_str());
    std::optional<std::vector<std::string>> joined;
    if (system_can_tell) {
        joined.emplace();
        for (const QString &device : joined_on)
            joined->push_back(device.toStdString());
    }
    QCOMPARE(QString::fromStdString(gravelin_send::loopback_hint(outcome.options, joined)), hint);
}

void TestGravelinSend::igmp_table_lists_devices_of_a_group_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("devices");

    QTest::newRow("a group on two devices") << "239.254.12.16" << QStringList{"eth0", "gva0"};
    QTest::newRow("all-hosts") << "224.0.0.1" << QStringList{"lo", "eth0"};
    QTest::newRow("a group on one device") << "239.1.1.1" << QStringList{"veth-long0"};
    QTest::newRow("a group no one joined") << "239.9.9.9" << QStringList{};
}

void TestGravelinSend::igmp_table_lists_devices_of_a_group()
{
    QFETCH(QString, group);
    QFETCH(QStringList, devices);
    // As Linux writes it: each group as the hexadecimal of its network-order word.
    const std::string table = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                              "1\tlo        :     1      V3\n"
                              "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                              "2\teth0      :     2      V3\n"
                              "\t\t\t\t100CFEEF     1 0:00000000\t\t0\n"
                              "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                              "5\tveth-long0:     1      V2\n"
                              "\t\t\t\t010101EF     1 0:00000000\t\t1\n"
                              "7\tgva0      :     1      V3\n"
                              "\t\t\t\t100CFEEF     2 0:00000000\t\t1\n";
    QStringList got;
    for (const std::string &device : devices_in_igmp_table(table, *parse_dotted_ipv4(group.toStdString())))
        got << QString::fromStdString(device);
    QCOMPARE(got, devices);
}

void TestGravelinSend::this_hosts_igmp_table_is_read()
{
    // Every host that is up has joined all-hosts (224.0.0.1) on lo.
    const std::optional<std::vector<std::string>> devices = devices_joined_to(address(224, 0, 0, 1));
    QVERIFY(devices.has_value());
    QVERIFY2(std::find(devices->begin(), devices->end(), "lo") != devices->end(), "224.0.0.1 not found on lo");
    QVERIFY(devices_joined_to(address(239, 254, 201, 77))->empty());
}

void TestGravelinSend::program_exit_status_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("output_start");
    QTest::addColumn<QString>("error_output");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: gravelin-send [OPTION]... DESTINATION\n" << "";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "gravelin-send 0.0.1\n" << "";
    QTest::newRow("bad argument")
        << QStringList{"-p", "0", "127.0.0.1"} << 2 << ""
        << "gravelin-send: invalid port '0' (expected a whole number from 1 to 65535)\n"
           "Try 'gravelin-send --help' for more information.\n";
    QTest::newRow("interface that is not this host's")
        << QStringList{"-i", "192.0.2.77", "-p", "9", "-n", "1", "127.0.0.1"} << 1 << ""
        << "gravelin-send: cannot bind to 192.0.2.77: " + QString::fromLatin1(std::strerror(EADDRNOTAVAIL)) + "\n";
    QTest::newRow("interface name no adapter has")
        << QStringList{"-i", "nosuch0", "-p", "9", "-n", "1", "127.0.0.1"} << 2 << ""
        << "gravelin-send: no network interface named 'nosuch0'\n";
    // Broadcast needs SO_BROADCAST, which the sender never sets: every send
    // would fail the same way, so the first ends the run.
    QTest::newRow("send refused for good")
        << QStringList{"-q", "-p", "9", "-n", "5", "255.255.255.255"} << 1 << "sent 0 datagrams (0 bytes) in "
        << "gravelin-send: send to 255.255.255.255:9 failed: " + QString::fromLatin1(std::strerror(EACCES)) + "\n";
}

void TestGravelinSend::program_exit_status()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, output_start);
    QFETCH(QString, error_output);
    const SenderRun run = run_sender_binary(arguments);
    QCOMPARE(run.exit_code, exit_code);
    if (output_start.isEmpty())
        QVERIFY2(run.standard_output.isEmpty(), qPrintable(run.standard_output));
    else
        QVERIFY2(run.standard_output.startsWith(output_start), qPrintable(run.standard_output));
    QCOMPARE(run.standard_error, error_output);
}

void TestGravelinSend::program_delivers_on_loopback_data()
{
    QTest::addColumn<QString>("bind_address");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("source");

    QTest::newRow("unicast to 127.0.0.1") << "127.0.0.1" << "" << QStringList{"127.0.0.1"} << "127.0.0.1";
    QTest::newRow("unicast from --interface 127.0.0.2")
        << "127.0.0.1" << "" << QStringList{"--interface", "127.0.0.2", "127.0.0.1"} << "127.0.0.2";
    QTest::newRow("multicast out of lo named by name")
        << "239.254.77.1" << "239.254.77.1" << QStringList{"-i", "lo", "--loopback", "on", "239.254.77.1"}
        << "127.0.0.1";
    QTest::newRow("multicast looped back through lo")
        << "239.254.77.1" << "239.254.77.1" << QStringList{"-i", "127.0.0.1", "--loopback", "on", "239.254.77.1"}
        << "127.0.0.1";
}

void TestGravelinSend::program_delivers_on_loopback()
{
    QFETCH(QString, bind_address);
    QFETCH(QString, group);
    QFETCH(QStringList, arguments);
    QFETCH(QString, source);

    TestReceiver receiver;
    const QByteArray bind_text = bind_address.toLatin1();
    const QByteArray group_text = group.toLatin1();
    const QString error = receiver.open(bind_text.constData(), 0, group.isEmpty() ? nullptr : group_text.constData(),
                                        "127.0.0.1");
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const int64_t before = steady_now_ns();
    QProcess process;
    process.start(SENDER_BINARY, QStringList{"-p", QString::number(receiver.port()), "-n", "100", "-r", "1000", "-s",
                                             "200"} + arguments);
    QVERIFY(process.waitForStarted(5000));
    const std::vector<Received> received = receiver.receive(100, 5000);
    QVERIFY(process.waitForFinished(10000));
    const int64_t after = steady_now_ns();

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    check_datagrams(received, 100, 200, before, after);
    for (const Received &datagram : received)
        QCOMPARE(datagram.source, source);
    QVERIFY2(receiver.receive(1, 200).empty(), "more datagrams than were asked for");

    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    const QRegularExpression summary(
        QStringLiteral(R"(^sent 100 datagrams \(20000 bytes\) in \d+\.\d\d s: \d+\.\d datagrams/s, \d+\.\d\d\d Mbit/s, 0 errors\n$)"));
    QVERIFY2(summary.match(output).hasMatch(), qPrintable(output));
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.startsWith("sending 200-byte datagrams to "), qPrintable(errors));
}

void TestGravelinSend::program_prints_summary_when_interrupted()
{
    TestReceiver receiver;
    const QString error = receiver.open("127.0.0.1");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QProcess process;
    process.start(SENDER_BINARY, QStringList{"-q", "-p", QString::number(receiver.port()), "-r", "100", "-t", "20",
                                             "127.0.0.1"});
    QVERIFY(process.waitForStarted(5000));
    QVERIFY2(receiver.receive(5, 5000).size() == 5, "the sender did not start sending");
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^sent \d+ datagrams \(\d+ bytes\) in \d+\.\d\d s: .* 0 errors \(interrupted\)\n$)"))
                 .match(output)
                 .hasMatch(),
             qPrintable(output));
}

void TestGravelinSend::program_multicast_loopback_and_ttl_in_namespaces_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expected_on_sending_host");
    QTest::addColumn<int>("expected_ttl");

    // On lo the kernel loops multicast back by itself whatever the option says;
    // across a veth only IP_MULTICAST_LOOP brings a copy back to the sender's host.
    QTest::newRow("loopback off, default TTL") << QStringList{} << 0 << 1;
    QTest::newRow("loopback off said") << QStringList{"--loopback", "off"} << 0 << 1;
    QTest::newRow("loopback on") << QStringList{"--loopback", "on"} << 20 << 1;
    QTest::newRow("TTL 7") << QStringList{"--ttl", "7", "--loopback=on"} << 20 << 7;
}

void TestGravelinSend::program_multicast_loopback_and_ttl_in_namespaces()
{
    GRAVELIN_REQUIRE_NETNS();
    QFETCH(QStringList, arguments);
    QFETCH(int, expected_on_sending_host);
    QFETCH(int, expected_ttl);

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.254.77.1";

    // A socket belongs to the namespace it was made in; make each on a thread
    // that entered it, then use it from here.
    TestReceiver on_sender_host, on_other_host;
    QString error_a, error_b;
    std::thread([&] {
        error_a = pair.enter_a() ? on_sender_host.open(group, 0, group, NetnsPair::ADDRESS_A) : "cannot enter a";
    }).join();
    QVERIFY2(error_a.isEmpty(), qPrintable(error_a));
    const uint16_t port = on_sender_host.port();
    std::thread([&] {
        error_b = pair.enter_b() ? on_other_host.open(group, port, group, NetnsPair::ADDRESS_B) : "cannot enter b";
    }).join();
    QVERIFY2(error_b.isEmpty(), qPrintable(error_b));

    const int64_t before = steady_now_ns();
    QString output;
    const int status = pair.exec_in(pair.name_a(), QStringList{SENDER_BINARY, "-q", "-i", NetnsPair::ADDRESS_A, "-p",
                                                               QString::number(port), "-n", "20", "-r", "1000", "-s",
                                                               "300"} + arguments + QStringList{group},
                                    &output);
    const int64_t after = steady_now_ns();
    QCOMPARE(status, 0);
    QVERIFY2(output.startsWith("sent 20 datagrams (6000 bytes) in "), qPrintable(output));

    const std::vector<Received> other = on_other_host.receive(20, 1000);
    check_datagrams(other, 20, 300, before, after);
    for (const Received &datagram : other) {
        QCOMPARE(datagram.source, QString::fromLatin1(NetnsPair::ADDRESS_A));
        QCOMPARE(datagram.ttl, expected_ttl);
    }
    const std::vector<Received> looped = on_sender_host.receive(20, expected_on_sending_host ? 1000 : 300);
    QCOMPARE(int(looped.size()), expected_on_sending_host);
    if (expected_on_sending_host)
        check_datagrams(looped, 20, 300, before, after);
}

void TestGravelinSend::program_faults_seen_by_a_receiver_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QString>("fault_line"); // empty: not known beforehand
    QTest::addColumn<QList<quint64>>("missing");

    QTest::newRow("random shares, seeded")
        << QStringList{"-n", "3000", "--skip", "2%", "--repeat", "1%", "--swap", "1%", "--seed", "12345"}
        << quint64(3000) << QString() << QList<quint64>{};
    // Skips at 99, ..., 899 (999 is the last); repeats at 149, 449, 749 (299
    // and 599 are skips); swaps at 69, 139, ..., 979 but 699, a skip.
    QTest::newRow("every Nth")
        << QStringList{"-n", "1000", "--skip", "1/100", "--repeat", "1/150", "--swap", "1/70", "--seed", "5"} << quint64(1000)
        << "on purpose: 9 skipped, 3 repeated, 13 swapped pairs, seed 5"
        << QList<quint64>{99, 199, 299, 399, 499, 599, 699, 799, 899};
}

void TestGravelinSend::program_faults_seen_by_a_receiver()
{
    QFETCH(QStringList, arguments);
    QFETCH(quint64, count);
    QFETCH(QString, fault_line);
    QFETCH(QList<quint64>, missing);

    std::vector<uint64_t> first_run;
    for (int run = 0; run < 2; ++run) {
        TestReceiver receiver;
        const QString error = receiver.open("127.0.0.1");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QProcess process;
        process.start(SENDER_BINARY, QStringList{"-q", "-p", QString::number(receiver.port()), "-r", "20000", "-s",
                                                 "100"} + arguments + QStringList{"127.0.0.1"});
        QVERIFY(process.waitForStarted(5000));
        const std::vector<uint64_t> numbers = sequence_numbers(receiver.receive(2 * count, 1000));
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);

        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QRegularExpressionMatch told =
            QRegularExpression(QStringLiteral(R"(^on purpose: (\d+) skipped, (\d+) repeated, (\d+) swapped pairs?, seed (\d+)$)"))
                .match(lines[1]);
        QVERIFY2(told.hasMatch(), qPrintable(lines[1]));
        if (!fault_line.isEmpty())
            QCOMPARE(lines[1], fault_line);
        QCOMPARE(told.captured(4), arguments.at(arguments.indexOf("--seed") + 1));

        const StreamFigures figures = analyse_stream(numbers);
        QVERIFY2(figures.oddity.isEmpty(), qPrintable(figures.oddity));
        QCOMPARE(figures.lost, told.captured(1).toULongLong());
        QCOMPARE(figures.duplicates, told.captured(2).toULongLong());
        QCOMPARE(figures.out_of_order, told.captured(3).toULongLong());
        QVERIFY(figures.lost > 0 && figures.duplicates > 0 && figures.out_of_order > 0);
        QCOMPARE(numbers.front(), uint64_t(0));
        QCOMPARE(*std::max_element(numbers.begin(), numbers.end()), count - 1);
        if (!missing.isEmpty())
            QCOMPARE(QList<quint64>(figures.missing.begin(), figures.missing.end()), missing);
        // The summary's datagram count includes the second copies.
        QVERIFY2(lines[0].startsWith(QStringLiteral("sent %1 datagrams ").arg(figures.received)), qPrintable(lines[0]));

        if (run == 0)
            first_run = numbers;
        else
            QVERIFY2(numbers == first_run, "a second run made other faults");
    }
}

void TestGravelinSend::program_interface_names_and_sources_in_namespaces()
{
    GRAVELIN_REQUIRE_NETNS();
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.254.77.2";
    const char *second_address = "10.77.0.3";
    QVERIFY(pair.ip(pair.name_a(), {"addr", "add", QStringLiteral("%1/24").arg(second_address), "dev", NetnsPair::VETH_A}));
    QVERIFY(pair.ip(pair.name_a(), {"link", "add", "gvx0", "type", "veth", "peer", "name", "gvx1"}));

    TestReceiver receiver;
    QString error;
    std::thread([&] { error = pair.enter_b() ? receiver.open(group, 0, group, NetnsPair::ADDRESS_B) : "cannot enter b"; })
        .join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString port = QString::number(receiver.port());

    // Two senders on one host, to one group: one by the adapter's name (its
    // first address), one by a second address of the same adapter.
    QString output;
    QCOMPARE(pair.exec_in(pair.name_a(), {SENDER_BINARY, "-i", NetnsPair::VETH_A, "-p", port, "-n", "20", "-r", "1000",
                                          group},
                          &output),
             0);
    QVERIFY2(output.startsWith(QStringLiteral("sending 1000-byte datagrams to %1:%2 from 10.77.0.1 (gva0) at ")
                                   .arg(group, port)),
             qPrintable(output));
    QCOMPARE(pair.exec_in(pair.name_a(), {SENDER_BINARY, "-q", "-i", second_address, "-p", port, "-n", "30", "-r",
                                          "1000", group}),
             0);
    std::map<QString, int> by_source;
    for (const Received &datagram : receiver.receive(50, 1000))
        ++by_source[datagram.source];
    QCOMPARE(by_source, (std::map<QString, int>{{NetnsPair::ADDRESS_A, 20}, {second_address, 30}}));

    QCOMPARE(pair.exec_in(pair.name_a(), {SENDER_BINARY, "-i", "gvx0", "-p", port, "-n", "1", group}, &output), 2);
    QCOMPARE(output, QStringLiteral("gravelin-send: network interface 'gvx0' has no IPv4 address\n"));
}

void TestGravelinSend::program_loopback_hint_in_namespaces_data()
{
    QTest::addColumn<bool>("joined_on_sending_host");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hint");

    QTest::newRow("joined here, loopback off") << true << QStringList{} << true;
    QTest::newRow("joined here, loopback on") << true << QStringList{"--loopback=on"} << false;
    QTest::newRow("joined here, quiet") << true << QStringList{"-q"} << false;
    QTest::newRow("not joined here") << false << QStringList{} << false;
}

void TestGravelinSend::program_loopback_hint_in_namespaces()
{
    GRAVELIN_REQUIRE_NETNS();
    QFETCH(bool, joined_on_sending_host);
    QFETCH(QStringList, arguments);
    QFETCH(bool, hint);

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.254.77.3";
    TestReceiver on_sender_host;
    QString error;
    std::thread([&] {
        error = !pair.enter_a()             ? QStringLiteral("cannot enter a")
                : joined_on_sending_host ? on_sender_host.open(group, 0, group, NetnsPair::ADDRESS_A)
                                         : on_sender_host.open("0.0.0.0");
    }).join();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QString output;
    QCOMPARE(pair.exec_in(pair.name_a(), QStringList{SENDER_BINARY, "-i", NetnsPair::ADDRESS_A, "-p",
                                                     QString::number(on_sender_host.port()), "-n", "1"} +
                                             arguments + QStringList{group},
                          &output),
             0);
    const QString expected = QStringLiteral("gravelin-send: hint: this host has joined %1 (on gva0) but multicast "
                                            "loopback is off, so its receivers see nothing of this stream; "
                                            "--loopback=on lets them see it\n")
                                 .arg(group);
    QCOMPARE(output.contains(expected), hint);
    QCOMPARE(output.contains("hint"), hint);
}

void TestGravelinSend::program_sends_rtp_in_namespaces_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("with_faults");

    // 5000/s at 50 frames/s: 100 datagrams and 1800 clock units a frame.
    QTest::newRow("video's shape, payload type 100") << QStringList{"--payload-type", "100"} << 1400 << false;
    QTest::newRow("faults on the RTP numbers")
        << QStringList{"--payload-type=100", "--skip", "1/50", "--repeat", "1/70", "--swap", "1/90", "--seed", "3"} << 200
        << true;
}

void TestGravelinSend::program_sends_rtp_in_namespaces()
{
    GRAVELIN_REQUIRE_NETNS();
    QFETCH(QStringList, arguments);
    QFETCH(int, size);
    QFETCH(bool, with_faults);

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.254.77.4";
    TestReceiver receiver;
    QString error;
    std::thread([&] { error = pair.enter_b() ? receiver.open(group, 0, group, NetnsPair::ADDRESS_B) : "cannot enter b"; })
        .join();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QProcess sender;
    sender.start(QStringLiteral("ip"), QStringList{"netns", "exec", pair.name_a(), SENDER_BINARY, "-q", "--rtp", "-i",
                                                   NetnsPair::ADDRESS_A, "-p", QString::number(receiver.port()), "-r",
                                                   "5000", "-n", "1000", "-s", QString::number(size)} +
                                            arguments + QStringList{group});
    QVERIFY(sender.waitForStarted(5000));
    const std::vector<Received> received = receiver.receive(2000, 1500);
    QVERIFY(sender.waitForFinished(10000));
    QCOMPARE(sender.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(sender.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), with_faults ? 2 : 1);

    std::vector<RtpSeen> headers;
    for (const Received &datagram : received) {
        QCOMPARE(datagram.data.size(), size);
        const auto *bytes = reinterpret_cast<const uint8_t *>(datagram.data.constData());
        headers.push_back(parse_rtp(bytes, std::size_t(datagram.data.size())));
        for (int k = 12; k < size; ++k)
            QCOMPARE(bytes[k], uint8_t(k & 0xFF));
    }
    QVERIFY(!headers.empty());
    const std::vector<uint64_t> numbers = unwrapped_rtp_numbers(headers);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const RtpSeen &h = headers[i];
        QCOMPARE(h.version, 2);
        QVERIFY(!h.padding && !h.extension && h.csrc_count == 0);
        QCOMPARE(h.payload_type, 100);
        QCOMPARE(h.ssrc, headers[0].ssrc);
        QCOMPARE(h.timestamp - headers[0].timestamp, uint32_t(1800 * (numbers[i] / 100)));
        QCOMPARE(h.marker, numbers[i] % 100 == 99);
    }
    QCOMPARE(*std::max_element(numbers.begin(), numbers.end()), uint64_t(999));
    if (!with_faults) {
        QCOMPARE(received.size(), std::size_t(1000));
        for (std::size_t i = 0; i < numbers.size(); ++i)
            QCOMPARE(numbers[i], uint64_t(i));
        QVERIFY2(lines[0].startsWith("sent 1000 datagrams (1400000 bytes) in "), qPrintable(lines[0]));
        return;
    }
    // Every Nth: skips at 49, 99, ..., 949 (999 is the last); repeats at 69,
    // 139, ... unless a skip took them; the sender's own counts say how many.
    const QRegularExpressionMatch told =
        QRegularExpression(QStringLiteral(R"(^on purpose: (\d+) skipped, (\d+) repeated, (\d+) swapped pairs?, seed 3$)"))
            .match(lines[1]);
    QVERIFY2(told.hasMatch(), qPrintable(lines[1]));
    const StreamFigures figures = analyse_stream(numbers);
    QVERIFY2(figures.oddity.isEmpty(), qPrintable(figures.oddity));
    QCOMPARE(figures.lost, told.captured(1).toULongLong());
    QCOMPARE(figures.duplicates, told.captured(2).toULongLong());
    QCOMPARE(figures.out_of_order, told.captured(3).toULongLong());
    QCOMPARE(figures.lost, uint64_t(19));
    QVERIFY(figures.duplicates > 0 && figures.out_of_order > 0);
    QVERIFY2(lines[0].startsWith(QStringLiteral("sent %1 datagrams ").arg(figures.received)), qPrintable(lines[0]));
}

void TestGravelinSend::program_paces_within_bounds_in_namespaces()
{
    GRAVELIN_REQUIRE_NETNS();
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.254.77.5";
    TestReceiver receiver;
    QString error;
    std::thread([&] { error = pair.enter_b() ? receiver.open(group, 0, group, NetnsPair::ADDRESS_B) : "cannot enter b"; })
        .join();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // 20,000/s for three seconds, counted by the kernel's arrival stamps in
    // namespace b. The bounds are wide enough for a loaded machine (a stall
    // of 50 ms moves 1000 datagrams from one second to the next); the
    // benchmark measures how close it really is.
    constexpr int rate = 20000;
    constexpr int seconds = 3;
    QProcess sender;
    sender.start(QStringLiteral("ip"),
                 QStringList{"netns", "exec", pair.name_a(), SENDER_BINARY, "-q", "-i", NetnsPair::ADDRESS_A, "-p",
                             QString::number(receiver.port()), "-r", QString::number(rate), "-n",
                             QString::number(rate * seconds), "-s", "100", group});
    QVERIFY(sender.waitForStarted(5000));
    const std::vector<Received> received = receiver.receive(rate * seconds, 2000);
    QVERIFY(sender.waitForFinished(20000));
    QCOMPARE(sender.exitCode(), 0);
    const QString summary = QString::fromUtf8(sender.readAllStandardOutput());
    QVERIFY2(summary.startsWith(QStringLiteral("sent %1 datagrams ").arg(rate * seconds)), qPrintable(summary));
    QCOMPARE(received.size(), std::size_t(rate * seconds));

    const int64_t first = received.front().arrival_ns;
    QVERIFY2(first > 0, "no arrival stamps");
    std::vector<int> per_second(seconds + 1, 0);
    for (const Received &datagram : received) {
        const int64_t since = datagram.arrival_ns - first;
        QVERIFY(since >= 0);
        ++per_second[std::min<std::size_t>(std::size_t(since / 1'000'000'000), per_second.size() - 1)];
    }
    QStringList counts;
    for (const int n : per_second)
        counts << QString::number(n);
    for (int s = 0; s < seconds; ++s)
        QVERIFY2(std::abs(per_second[std::size_t(s)] - rate) <= rate * 5 / 100,
                 qPrintable("datagrams per second: " + counts.join(", ")));
    // The schedule is absolute: the whole run takes (n - 1) / rate, give or
    // take a late last datagram.
    const double span = double(received.back().arrival_ns - first) / 1e9;
    QVERIFY2(std::abs(span - double(rate * seconds - 1) / rate) < 0.06, qPrintable(QString::number(span)));
}

QTEST_GUILESS_MAIN(TestGravelinSend)
#include "test_gravelin_send.moc"
