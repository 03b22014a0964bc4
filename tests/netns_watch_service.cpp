// gravelin-watch as a service sees it, the real binary in a namespace of the
// test's own: its HTTP endpoint attacked on loopback while a stream is counted
// (the count must stay the sender's own, the memory bounded); SIGHUP ending
// the run with its summary; standard output that cannot be written ending the
// run with an error.

#include "netns_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int METRICS_PORT = 19106;  // inside namespace b, which is the test's own

QString binary(const char *variable)
{
    return qEnvironmentVariable(variable);
}

// A program started in a namespace through "ip netns exec", which execs it:
// the process's pid is the program's own.
class NamespaceProcess {
public:
    void start(const QString &ns, const QString &program, const QStringList &arguments)
    {
        process_.start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + arguments);
    }
    ~NamespaceProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool started() { return process_.waitForStarted(5000); }
    QProcess &process() { return process_; }

private:
    QProcess process_;
};

// Resident memory of a process in KiB, from /proc (VmRSS), or -1.
qint64 rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

int open_fds(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// A TCP connection to 127.0.0.1:port of the calling thread's namespace, non-blocking.
int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Whether the server has closed `fd` (end of stream or reset); reads what is there.
bool peer_closed(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// One GET in namespace b; the body, or empty.
QByteArray http_get_in_b(const NetnsPair &pair, int port, const QByteArray &target)
{
    QByteArray answer;
    std::thread client([&] {
        if (!pair.enter_b())
            return;
        const int fd = connect_loopback(port);
        if (fd < 0)
            return;
        const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        QDeadlineTimer deadline(5000);
        char buffer[8192];
        while (!deadline.hasExpired()) {
            pollfd poll_fd{fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, n);
        }
        ::close(fd);
    });
    client.join();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return answer.startsWith("HTTP/1.1 200 ") && end > 0 ? answer.mid(end + 4) : QByteArray();
}

// The sample of a series in Prometheus text whose line starts with `prefix`, or -1.
double sample(const QByteArray &text, const QByteArray &prefix)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(line.lastIndexOf(' ') + 1).toDouble();
    }
    return -1;
}

QJsonObject last_json_line(const QByteArray &output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

} // namespace

class NetnsWatchService : public QObject {
    Q_OBJECT

private slots:
    void endpoint_under_attack();
    void sighup_ends_with_summary();
    void unwritable_output_data();
    void unwritable_output();
};

void NetnsWatchService::endpoint_under_attack()
{
    GRAVELIN_REQUIRE_NETNS();
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
    QVERIFY2(QFileInfo(binary("GRAVELIN_SEND_BINARY")).isExecutable(), "GRAVELIN_SEND_BINARY is not built");

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    QVERIFY(pair.ip(pair.name_b(), {"link", "set", "lo", "up"}));
    const char *group = "239.77.3.3";
    const int port = 5021;
    const int count = 40000;
    const int rate = 5000;  // 8 s of stream, the attack inside it

    NamespaceProcess watch;
    watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                {"-i", NetnsPair::VETH_B, "-p", QString::number(port), "-q", "-t", "120", "--metrics",
                 QStringLiteral("127.0.0.1:%1").arg(METRICS_PORT), QLatin1String(group)});
    QVERIFY(watch.started());
    const qint64 pid = watch.process().processId();
    QDeadlineTimer up(10000);
    while (sample(http_get_in_b(pair, METRICS_PORT, "/metrics"), "gravelin_group_membership_listed") != 1 &&
           !up.hasExpired())
        QTest::qWait(100);
    QVERIFY2(!up.hasExpired(), watch.process().readAllStandardError().constData());
    const qint64 rss_before = rss_kib(pid);
    const int fds_before = open_fds(pid);

    NamespaceProcess sender;
    sender.start(pair.name_a(), binary("GRAVELIN_SEND_BINARY"),
                 {"-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(port), "-n", QString::number(count), "-r",
                  QString::number(rate), "-s", "200", QLatin1String(group)});
    QVERIFY(sender.started());

    // The attack, from namespace b's loopback, on threads of its own:
    //  - two clients that send a header without end, 16 MiB each;
    //  - 1,000 connections that never send a byte;
    //  - 50 slow clients, one header byte every 200 ms.
    constexpr int HEADER_CLIENTS = 2;
    constexpr qint64 HEADER_BYTES = 16 << 20;
    constexpr int IDLE_CLIENTS = 1000;
    constexpr int SLOW_CLIENTS = 50;
    std::atomic_int header_cut{0}, idle_opened{0}, idle_closed{0}, slow_cut{0};
    std::atomic<qint64> header_sent_most{0};
    std::atomic_bool failed_to_enter{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < HEADER_CLIENTS; ++i) {
        attackers.emplace_back([&] {
            if (!pair.enter_b()) {
                failed_to_enter = true;
                return;
            }
            const int fd = connect_loopback(METRICS_PORT);
            if (fd < 0)
                return;
            QByteArray chunk = "GET /metrics HTTP/1.1\r\nX-Fill: " + QByteArray(64 * 1024, 'a');
            qint64 sent = 0;
            QDeadlineTimer deadline(20000);
            while (sent < HEADER_BYTES && !deadline.hasExpired()) {
                const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                    chunk = QByteArray(64 * 1024, 'a');
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    break;  // the server cut it off
                if (peer_closed(fd))
                    break;
                QThread::msleep(5);
            }
            if (peer_closed(fd) || sent < HEADER_BYTES)
                ++header_cut;
            header_sent_most = std::max<qint64>(header_sent_most, sent);
            ::close(fd);
        });
    }
    attackers.emplace_back([&] {
        if (!pair.enter_b()) {
            failed_to_enter = true;
            return;
        }
        std::vector<int> fds;
        for (int i = 0; i < IDLE_CLIENTS; ++i) {
            const int fd = connect_loopback(METRICS_PORT);
            if (fd >= 0)
                fds.push_back(fd);
        }
        idle_opened = int(fds.size());
        // Held for 12 s, longer than the endpoint keeps an idle connection (10 s).
        QThread::msleep(12000);
        for (int fd : fds) {
            if (peer_closed(fd))
                ++idle_closed;
            ::close(fd);
        }
    });
    attackers.emplace_back([&] {
        if (!pair.enter_b()) {
            failed_to_enter = true;
            return;
        }
        std::vector<int> fds;
        for (int i = 0; i < SLOW_CLIENTS; ++i)
            fds.push_back(connect_loopback(METRICS_PORT));
        const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<bool> cut(fds.size(), false);
        QElapsedTimer clock;
        clock.start();
        for (qsizetype byte = 0; clock.elapsed() < 15000; ++byte) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0 || cut[i])
                    continue;
                const char c = request.at(std::min(byte, request.size() - 1));
                if (::send(fds[i], &c, 1, MSG_NOSIGNAL) < 0 || peer_closed(fds[i]))
                    cut[i] = true;
            }
            QThread::msleep(200);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (cut[i] || (fds[i] >= 0 && peer_closed(fds[i])))
                ++slow_cut;
            if (fds[i] >= 0)
                ::close(fds[i]);
        }
    });

    // Under attack: the memory and descriptors sampled, and a scrape as
    // Prometheus would make it, every 250 ms.
    qint64 rss_most = rss_before;
    int fds_most = fds_before;
    int scrapes = 0, answered = 0;
    QElapsedTimer attack_clock;
    attack_clock.start();
    while (attack_clock.elapsed() < 16000) {
        rss_most = std::max(rss_most, rss_kib(pid));
        fds_most = std::max(fds_most, open_fds(pid));
        ++scrapes;
        if (sample(http_get_in_b(pair, METRICS_PORT, "/metrics"), "process_open_fds") >= 0)
            ++answered;
        QTest::qWait(250);
    }
    for (std::thread &attacker : attackers)
        attacker.join();
    QVERIFY(!failed_to_enter);
    // waitForFinished() is false for a process that already ended.
    QVERIFY2(sender.process().state() == QProcess::NotRunning || sender.process().waitForFinished(30000),
             "gravelin-send did not end");
    QCOMPARE(sender.process().exitCode(), 0);
    QTest::qWait(1500);  // the last snapshot

    // The count is the sender's own, to the datagram.
    const QByteArray metrics = http_get_in_b(pair, METRICS_PORT, "/metrics");
    const double received = sample(metrics, "gravelin_group_received_datagrams_total{");
    qInfo("attack: RSS %lld KiB before, at most %lld KiB under attack; descriptors %d before, at most %d; "
          "%d of %d scrapes answered during the attack; header clients cut off %d of %d (most sent %lld bytes); "
          "idle connections closed by the endpoint %d of %d; slow clients cut off %d of %d; datagrams %.0f of %d",
          rss_before, rss_most, fds_before, fds_most, answered, scrapes, header_cut.load(), HEADER_CLIENTS,
          header_sent_most.load(), idle_closed.load(), idle_opened.load(), slow_cut.load(), SLOW_CLIENTS, received, count);
    QCOMPARE(received, double(count));
    QCOMPARE(header_cut.load(), HEADER_CLIENTS);
    QVERIFY2(header_sent_most < HEADER_BYTES, "an unending header was read to the end");
    QVERIFY(idle_opened.load() > 0);
    QCOMPARE(idle_closed.load(), idle_opened.load());
    QCOMPARE(slow_cut.load(), SLOW_CLIENTS);
    // Bounded: the two 16 MiB headers alone would be 32 MiB held; the
    // endpoint holds 8 KiB per client at most. Under the sanitizers the
    // resident size tells nothing of that (AddressSanitizer keeps freed memory
    // in quarantine, ThreadSanitizer adds shadow memory for every page
    // touched); the header check above still holds there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QVERIFY2(rss_most - rss_before < 16 * 1024, qPrintable(QString::number(rss_most - rss_before)));
#endif
    // The endpoint's places (32) and the watch's own descriptors, far below 1,024.
    QVERIFY2(fds_most < fds_before + 48, qPrintable(QString::number(fds_most)));
    // Prometheus is not shut out for the whole attack.
    QVERIFY2(answered * 2 >= scrapes, qPrintable(QStringLiteral("%1 of %2").arg(answered).arg(scrapes)));

    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(watch.process().waitForFinished(15000));
    QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
}

void NetnsWatchService::sighup_ends_with_summary()
{
    GRAVELIN_REQUIRE_NETNS();
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    NamespaceProcess watch;
    watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"),
                {"-i", NetnsPair::VETH_B, "-p", "5022", "--json", "-t", "60"});
    QVERIFY(watch.started());
    QTest::qWait(1500);
    QCOMPARE(watch.process().state(), QProcess::Running);
    ::kill(pid_t(watch.process().processId()), SIGHUP);
    QVERIFY(watch.process().waitForFinished(15000));
    const QByteArray err = watch.process().readAllStandardError();
    QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(watch.process().exitCode() == 0, err.constData());
    QCOMPARE(last_json_line(watch.process().readAllStandardOutput()).value("type").toString(), QStringLiteral("summary"));
}

void NetnsWatchService::unwritable_output_data()
{
    QTest::addColumn<QString>("output");  // a file, or empty for a pipe whose reader closed it
    QTest::addColumn<QString>("reason");
    QTest::newRow("closed pipe") << QString() << QStringLiteral("Broken pipe");
    QTest::newRow("full device") << QStringLiteral("/dev/full") << QStringLiteral("No space left on device");
}

void NetnsWatchService::unwritable_output()
{
    QFETCH(QString, output);
    QFETCH(QString, reason);
    GRAVELIN_REQUIRE_NETNS();
    QVERIFY2(QFileInfo(binary("GRAVELIN_WATCH_BINARY")).isExecutable(), "GRAVELIN_WATCH_BINARY is not built");
    QVERIFY2(QFileInfo(binary("GRAVELIN_SEND_BINARY")).isExecutable(), "GRAVELIN_SEND_BINARY is not built");
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.3.4";
    const int port = 5023;

    // A flow line a second while the stream lasts; the run is asked for 60 s.
    const QStringList arguments{"-i", NetnsPair::VETH_B, "-p", QString::number(port), "--json", "-t", "60",
                                QLatin1String(group)};
    NamespaceProcess watch;
    if (!output.isEmpty()) {
        watch.process().setStandardOutputFile(output);
        watch.start(pair.name_b(), binary("GRAVELIN_WATCH_BINARY"), arguments);
    } else {
        // The reader, true(1), ends at once; pipefail gives the watch's status.
        watch.start(pair.name_b(), QStringLiteral("bash"),
                    QStringList{"-c", "set -o pipefail; \"$0\" \"$@\" | true", binary("GRAVELIN_WATCH_BINARY")} +
                        arguments);
    }
    QVERIFY(watch.started());
    QTest::qWait(1000);
    NamespaceProcess sender;
    sender.start(pair.name_a(), binary("GRAVELIN_SEND_BINARY"),
                 {"-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(port), "-n", "2000", "-r", "200", "-s", "200",
                  QLatin1String(group)});
    QVERIFY(sender.started());

    QElapsedTimer clock;
    clock.start();
    QVERIFY2(watch.process().waitForFinished(30000), "the watch went on writing to nowhere");
    // It ended of itself, soon after the first line that could not go out.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    const QByteArray err = watch.process().readAllStandardError();
    QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(watch.process().exitCode() != 0, err.constData());
    QVERIFY2(err.contains("cannot write to standard output: " + reason.toUtf8()), err.constData());
}

QTEST_GUILESS_MAIN(NetnsWatchService)
#include "netns_watch_service.moc"
