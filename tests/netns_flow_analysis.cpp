// The integrity analysis against traffic no one here wrote, checked against a
// count no one here made: ffmpeg sends real RTP, RTP/MPEG-TS and MPEG-TS
// streams (and gravelin-send its own datagrams) from namespace a; a plain UDP
// socket in namespace b receives them and feeds the analysis, while an
// nftables rule in b drops datagrams at random and counts what it drops.
//
// The rule is put in only after the first datagrams have arrived and taken
// out before the last ones: a receiver cannot know of datagrams lost before
// the first one it sees or after the last, so only then must Lost equal the
// rule's counter exactly.
//
// For MPEG-TS the exact figure depends on which datagrams were dropped and
// what they held. A second socket in namespace a receives the sender's
// multicast loop copy of every datagram; matching what b received against it
// tells which datagrams the rule dropped, and a plain count over those gives
// the continuity errors ISO/IEC 13818-1 lets a receiver see.

#include "netns_fixture.h"

#include "engine/flow_analysis_text.h"
#include "engine/flow_analyzer.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using engine::FlowAnalyzer;
using engine::PayloadKind;

Q_DECLARE_METATYPE(engine::PayloadKind)

namespace {

constexpr std::size_t STORED_BYTES = 6000;  // what the receive engine keeps of a datagram
constexpr int DROP_PERCENT = 10;
constexpr int DATAGRAMS_BEFORE_RULE = 20;
constexpr int RULE_ACTIVE_MS = 1500;

std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::int64_t arrival_ns;
};

// A plain UDP socket joined to a group inside one namespace, on a thread of
// its own, feeding every datagram to an analyzer as it arrives. Bounded: it
// stops when told to, or after a minute at the latest.
class GroupReceiver {
public:
    ~GroupReceiver() { stop(); }

    QString start(const NetnsPair &pair, bool in_a, const char *group, int port, const char *interface_address)
    {
        std::atomic<int> state{0};  // 1 ready, -1 failed
        thread_ = std::thread([&, in_a, group, port, interface_address] {
            const bool entered = in_a ? pair.enter_a() : pair.enter_b();
            const int fd = entered ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
            if (fd < 0) {
                error_ = QStringLiteral("cannot make the socket in its namespace");
                state = -1;
                return;
            }
            const auto close_fd = qScopeGuard([fd] { ::close(fd); });
            const int one = 1, buffer = 8 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
            const timeval timeout{0, 50'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(std::uint16_t(port));
            ::inet_pton(AF_INET, group, &local.sin_addr);
            ip_mreq join{};
            join.imr_multiaddr = local.sin_addr;
            ::inet_pton(AF_INET, interface_address, &join.imr_interface);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
                error_ = QStringLiteral("bind or join failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                state = -1;
                return;
            }
            state = 1;
            std::vector<std::uint8_t> buffer_bytes(65536);
            const std::int64_t give_up = steady_ns() + 60'000'000'000LL;
            while (!stop_ && steady_ns() < give_up) {
                const ssize_t n = ::recv(fd, buffer_bytes.data(), buffer_bytes.size(), 0);
                if (n < 0)
                    continue;
                const std::int64_t now = steady_ns();
                const std::size_t stored = std::min<std::size_t>(std::size_t(n), STORED_BYTES);
                std::lock_guard lock(mutex_);
                analyzer_.add(buffer_bytes.data(), stored, now);
                datagrams_.push_back(Datagram{{buffer_bytes.begin(), buffer_bytes.begin() + long(n)}, now});
            }
        });
        while (state == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return state == 1 ? QString() : error_;
    }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return datagrams_.size();
    }
    // After stop(): no more locking needed.
    const std::vector<Datagram> &datagrams() const { return datagrams_; }
    const engine::FlowFigures &figures() const { return analyzer_.figures(); }

private:
    std::thread thread_;
    std::atomic_bool stop_{false};
    mutable std::mutex mutex_;
    FlowAnalyzer analyzer_;
    std::vector<Datagram> datagrams_;
    QString error_;
};

// The nftables table in namespace b: a named counter that outlives the rule,
// and an input chain the drop rule goes into and is flushed from.
bool nft(const NetnsPair &pair, const QString &script, QString *output = nullptr)
{
    QTemporaryFile file;
    if (!file.open())
        return false;
    file.write(script.toUtf8());
    file.flush();
    QString out;
    const int status = pair.exec_in(pair.name_b(), {"nft", "-f", file.fileName()}, &out);
    if (output)
        *output = out;
    return status == 0;
}

qint64 read_drop_counter(const NetnsPair &pair)
{
    QString out;
    if (pair.exec_in(pair.name_b(), {"nft", "list", "counter", "ip", "gravelin_test", "dropped"}, &out) != 0)
        return -1;
    static const QRegularExpression packets(QStringLiteral("packets (\\d+)"));
    const QRegularExpressionMatch match = packets.match(out);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Where the MPEG-TS packets of a datagram start: after the RTP header for
// the RTP kinds (ffmpeg writes neither CSRCs nor extensions, checked here).
std::size_t ts_offset(const Datagram &d, bool in_rtp)
{
    if (!in_rtp)
        return 0;
    return d.bytes.size() >= 12 && (d.bytes[0] & 0x1F) == 0 ? 12 : d.bytes.size();
}

// The continuity errors a receiver must see when `received[i]` says which of
// the sender's datagrams arrived: per PID, every run of lost packets with
// payload between two received ones, unless the run is a multiple of 16 (the
// counter comes round) or the packet after it carries a discontinuity
// indicator. Runs before a PID's first received packet cannot be seen.
std::uint64_t continuity_errors_expected(const std::vector<Datagram> &sent, const std::vector<bool> &received,
                                         bool in_rtp, std::uint64_t *dropped_with_packets)
{
    struct Pid {
        bool seen = false;
        int lost_run = 0;
    };
    std::map<int, Pid> pids;
    std::uint64_t errors = 0;
    *dropped_with_packets = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Datagram &d = sent[i];
        bool carried = false;
        for (std::size_t at = ts_offset(d, in_rtp); at + 188 <= d.bytes.size(); at += 188) {
            const std::uint8_t *p = d.bytes.data() + at;
            const int pid = (p[1] & 0x1F) << 8 | p[2];
            const int control = (p[3] >> 4) & 3;
            if (p[0] != 0x47 || pid == 0x1FFF || (p[1] & 0x80) || !(control & 1))
                continue;
            carried = true;
            Pid &state = pids[pid];
            if (!received[i]) {
                if (state.seen)
                    ++state.lost_run;
                continue;
            }
            const bool discontinuity = (control & 2) && p[4] > 0 && (p[5] & 0x80);
            if (state.seen && state.lost_run % 16 != 0 && !discontinuity)
                ++errors;
            state.seen = true;
            state.lost_run = 0;
        }
        if (carried && !received[i])
            ++*dropped_with_packets;
    }
    return errors;
}

QString missing_tool()
{
    for (const char *tool : {"nft", "ffmpeg"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed (tools/setup.sh installs it)").arg(QLatin1String(tool));
    }
    return {};
}

} // namespace

class NetnsFlowAnalysis : public QObject {
    Q_OBJECT

private slots:
    void counts_match_the_kernel_data();
    void counts_match_the_kernel();
};

void NetnsFlowAnalysis::counts_match_the_kernel_data()
{
    QTest::addColumn<QString>("sender");  // "gravelin-send" or an ffmpeg output format
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<bool>("lossy");
    const QList<QPair<QString, PayloadKind>> senders = {
        {"gravelin-send", PayloadKind::Gravelin},
        {"rtp", PayloadKind::Rtp},
        {"rtp_mpegts", PayloadKind::RtpMpegTs},
        {"mpegts", PayloadKind::MpegTs},
    };
    for (const auto &[sender, kind] : senders) {
        QTest::addRow("%s, clean", qPrintable(sender)) << sender << kind << false;
        QTest::addRow("%s, %d %% dropped", qPrintable(sender), DROP_PERCENT) << sender << kind << true;
    }
}

void NetnsFlowAnalysis::counts_match_the_kernel()
{
    GRAVELIN_REQUIRE_NETNS();
    const QString missing = missing_tool();
    if (!missing.isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL(qPrintable(missing));
        QSKIP(qPrintable(missing));
    }
    QFETCH(QString, sender);
    QFETCH(PayloadKind, kind);
    QFETCH(bool, lossy);
    const bool own = sender == QLatin1String("gravelin-send");
    const bool transport_stream = kind == PayloadKind::MpegTs || kind == PayloadKind::RtpMpegTs;

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.1.1";
    const int port = 5004;

    QString nft_output;
    QVERIFY2(nft(pair, QStringLiteral("table ip gravelin_test {\n"
                                      "  counter dropped { }\n"
                                      "  chain input { type filter hook input priority 0; policy accept; }\n"
                                      "}\n"),
                 &nft_output),
             qPrintable(nft_output));

    GroupReceiver receiver, reference;
    QString error = receiver.start(pair, false, group, port, NetnsPair::ADDRESS_B);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The sending host's own copy of every datagram, through the multicast loop.
    if (transport_stream) {
        error = reference.start(pair, true, group, port, NetnsPair::ADDRESS_A);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    QStringList command;
    if (own) {
        const QString binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
        QVERIFY2(QFileInfo::exists(binary), "GRAVELIN_SEND_BINARY does not name the built gravelin-send");
        command = {binary, "-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(port), "-n", "3000", "-r", "1000",
                   "-s", "200", QString::fromLatin1(group)};
    } else {
        const QString url = sender == QLatin1String("mpegts")
                                ? QStringLiteral("udp://%1:%2?ttl=2&pkt_size=1316").arg(group).arg(port)
                                : QStringLiteral("rtp://%1:%2?ttl=2&pkt_size=1316").arg(group).arg(port);
        // Four seconds of MPEG-2 video at a constant 6 Mbit/s, about 600
        // datagrams a second; the transport streams carry MPEG audio beside
        // it, so datagrams hold packets of more than one PID (plain RTP
        // carries one stream only).
        command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                   "testsrc=size=640x480:rate=25"};
        if (transport_stream)
            command << QStringList{"-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"};
        command << QStringList{"-t", "4", "-c:v", "mpeg2video", "-b:v", "6M", "-minrate", "6M", "-maxrate", "6M",
                               "-bufsize", "1M", "-g", "12"};
        if (transport_stream)
            command << QStringList{"-c:a", "mp2", "-b:a", "192k"};
        command << QStringList{"-f", sender, url};
    }
    int sender_status = -1;
    QString sender_output;
    std::thread sending([&] { sender_status = pair.exec_in(pair.name_a(), command, &sender_output); });
    const auto join_sender = qScopeGuard([&] {
        if (sending.joinable())
            sending.join();
    });

    // The rule goes in once the stream has begun, and out before it ends.
    std::int64_t rule_off_ns = 0;
    if (lossy) {
        const std::int64_t deadline = steady_ns() + 15'000'000'000LL;
        while (receiver.count() < std::size_t(DATAGRAMS_BEFORE_RULE) && steady_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QVERIFY2(receiver.count() >= std::size_t(DATAGRAMS_BEFORE_RULE), "the stream did not begin");
        QVERIFY2(nft(pair,
                     QStringLiteral("add rule ip gravelin_test input ip daddr %1 udp dport %2 "
                                    "numgen random mod 100 < %3 counter name \"dropped\" drop\n")
                         .arg(group)
                         .arg(port)
                         .arg(DROP_PERCENT),
                     &nft_output),
                 qPrintable(nft_output));
        std::this_thread::sleep_for(std::chrono::milliseconds(RULE_ACTIVE_MS));
        QVERIFY2(nft(pair, QStringLiteral("flush chain ip gravelin_test input\n"), &nft_output),
                 qPrintable(nft_output));
        rule_off_ns = steady_ns();
    }
    sending.join();
    QVERIFY2(sender_status == 0, qPrintable(QStringLiteral("sender failed: %1").arg(sender_output)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.stop();
    reference.stop();

    const qint64 dropped = read_drop_counter(pair);
    QVERIFY2(dropped >= 0, "cannot read the nftables counter");
    const engine::FlowFigures &f = receiver.figures();
    const std::vector<Datagram> &got = receiver.datagrams();
    qInfo("%s: received %zu, nftables dropped %lld; %s", qPrintable(sender), got.size(), dropped,
          engine::figures_summary(f).c_str());

    QCOMPARE(f.kind, kind);
    QCOMPARE(f.restarts, 0u);
    if (lossy) {
        QVERIFY2(dropped > 0, "the rule dropped nothing");
        // The premise of an exact count: the last datagrams came after the rule went.
        QVERIFY2(!got.empty() && got.back().arrival_ns > rule_off_ns, "the stream ended while the rule was in");
    } else {
        QCOMPARE(dropped, qint64(0));
    }
    if (f.has_sequence) {
        QCOMPARE(qint64(f.lost), dropped);
        QCOMPARE(f.duplicates, std::uint64_t(0));
        QCOMPARE(f.out_of_order, std::uint64_t(0));  // one veth link keeps the order
        QCOMPARE(f.expected, std::uint64_t(got.size()) + f.lost);
    }

    if (transport_stream) {
        // Which of the sender's datagrams b received, matched in order.
        const std::vector<Datagram> &sent = reference.datagrams();
        std::vector<bool> arrived(sent.size(), false);
        std::size_t next = 0;
        for (std::size_t i = 0; i < sent.size() && next < got.size(); ++i) {
            if (sent[i].bytes == got[next].bytes) {
                arrived[i] = true;
                ++next;
            }
        }
        QCOMPARE(next, got.size());  // everything b received was sent, in that order
        QCOMPARE(qint64(sent.size() - got.size()), dropped);

        FlowAnalyzer clean;
        for (const Datagram &d : sent)
            clean.add(d.bytes.data(), std::min(d.bytes.size(), STORED_BYTES), d.arrival_ns);
        QCOMPARE(clean.figures().kind, kind);
        QCOMPARE(clean.figures().continuity_errors, std::uint64_t(0));  // the source itself is whole

        std::uint64_t dropped_with_packets = 0;
        const std::uint64_t expected_errors =
            continuity_errors_expected(sent, arrived, kind == PayloadKind::RtpMpegTs, &dropped_with_packets);
        qInfo("%s: %llu dropped datagrams carried PID packets; continuity errors %llu, expected %llu",
              qPrintable(sender), static_cast<unsigned long long>(dropped_with_packets),
              static_cast<unsigned long long>(f.continuity_errors),
              static_cast<unsigned long long>(expected_errors));
        QCOMPARE(f.continuity_errors, expected_errors);
        if (lossy)
            QVERIFY(f.continuity_errors > 0);
    }
}

QTEST_GUILESS_MAIN(NetnsFlowAnalysis)
#include "netns_flow_analysis.moc"
