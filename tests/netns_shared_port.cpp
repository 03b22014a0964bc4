// Gravelin beside other receivers of the same port, against the real kernel:
// the test process lives in namespace a (10.77.0.1 on gva0), senders run in
// namespace b. Other programs are plain sockets bound with or without
// address reuse, as media players and other tools bind them.

#include "netns_fixture.h"

#include "app/group_result_box.h"
#include "app/start_request.h"
#include "platform/ipv4_text.h"
#include "platform/udp_socket.h"
#include "workers/multicast_group_control.h"

#include <QSignalSpy>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string ADDRESS_A = NetnsPair::ADDRESS_A;
const std::string ADDRESS_B = NetnsPair::ADDRESS_B;
const char *const GROUP = "239.1.2.3";
constexpr int DATAGRAMS = 200;
constexpr int QUIET_MS = 500;  // a receiver is drained once nothing came for this long

// Another program's receiving socket on namespace a.
class OtherReceiver {
public:
    // bind_address "0.0.0.0", a group or the adapter's address; joins `group` on
    // the adapter when it is not empty.
    OtherReceiver(const char *bind_address, int port, bool reuse, const char *group)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (reuse)
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int buffer = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, bind_address, &local.sin_addr);
        bind_errno_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 ? 0 : errno;
        if (bind_errno_ == 0 && group && *group) {
            ip_mreq request{};
            ::inet_pton(AF_INET, group, &request.imr_multiaddr);
            ::inet_pton(AF_INET, ADDRESS_A.c_str(), &request.imr_interface);
            joined_ = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
        }
    }
    ~OtherReceiver() { ::close(fd_); }
    bool bound() const { return bind_errno_ == 0; }
    int bind_errno() const { return bind_errno_; }
    bool joined() const { return joined_; }

    // Counts what arrives until nothing came for QUIET_MS (at most 10 s).
    int drain()
    {
        int count = 0;
        char buffer[2048];
        QElapsedTimer total;
        total.start();
        pollfd watched{fd_, POLLIN, 0};
        while (total.elapsed() < 10000 && ::poll(&watched, 1, QUIET_MS) > 0) {
            while (::recv(fd_, buffer, sizeof buffer, 0) >= 0)
                ++count;
        }
        return count;
    }

private:
    int fd_ = -1;
    int bind_errno_ = 0;
    bool joined_ = false;
};

// Gravelin's socket as its worker opens it (the same platform call), drained
// here so the test counts what the system hands to it.
class GravelinSocket {
public:
    GravelinSocket(int port, bool join)
    {
        platform::SocketError error;
        socket_ = platform::UdpSocket::open(*platform::parse_ipv4_text(ADDRESS_A), port, error);
        if (socket_ && join)
            join_error_ = socket_->join(*platform::parse_ipv4_text(GROUP), *platform::parse_ipv4_text(ADDRESS_A));
    }
    bool ready() const { return socket_ && !join_error_; }

    int drain()
    {
        int count = 0;
        platform::ReceiveBatch batch;
        QElapsedTimer total;
        total.start();
        while (total.elapsed() < 10000 && socket_->wait_readable(QUIET_MS)) {
            // A batch that is not full emptied every queue it read; the next
            // wait returns at once when anything arrived meanwhile.
            for (;;) {
                const std::optional<platform::SocketError> error = socket_->receive_batch(batch);
                count += int(batch.size());
                if (error || batch.size() < batch.capacity())
                    break;
            }
        }
        return count;
    }

private:
    std::unique_ptr<platform::UdpSocket> socket_;
    std::optional<platform::SocketError> join_error_;
};

std::vector<std::string> payloads(int count)
{
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.push_back("datagram " + std::to_string(i));
    return result;
}

// Each test case takes a port of its own, so no socket of an earlier case
// (closed, or still lingering) takes part.
int next_port()
{
    static int port = 47000;
    return ++port;
}

struct StartOutcome {
    bool opened = false;
    std::optional<StartFailure> failure;
};

StartOutcome start_worker(MulticastGroupControl &worker, int port)
{
    QSignalSpy failed(worker.signals_carrier(), &MulticastGroupSignals::start_failed);
    emit worker.signals_carrier()->start(QString::fromStdString(ADDRESS_A), port);
    StartOutcome outcome;
    outcome.opened = worker.is_open();
    if (failed.count() == 1)
        outcome.failure = failed.at(0).at(0).value<StartFailure>();
    return outcome;
}

GroupResult join_worker(MulticastGroupControl &worker)
{
    QSignalSpy results(worker.signals_carrier(), &MulticastGroupSignals::result);
    emit worker.signals_carrier()->join(QString::fromLatin1(GROUP));
    return results.count() == 1 ? results.at(0).at(0).value<GroupResult>() : GroupResult{};
}

} // namespace

class NetnsSharedPort : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->enter_a());
    }
    void cleanupTestCase() { pair_.reset(); }

    // Beside receivers that allow address reuse (a player on 0.0.0.0:P, a tool
    // on group:P), the worker starts and joins, and every receiver, Gravelin's
    // socket among them, gets every datagram sent to the group.
    void sharing_receivers_all_get_every_datagram()
    {
        const int port = next_port();
        OtherReceiver wildcard("0.0.0.0", port, true, GROUP);
        OtherReceiver group_bound(GROUP, port, true, GROUP);
        QVERIFY(wildcard.bound() && wildcard.joined());
        QVERIFY(group_bound.bound() && group_bound.joined());

        MulticastGroupControl worker;
        const StartOutcome started = start_worker(worker, port);
        QVERIFY2(started.opened && !started.failure,
                 started.failure ? qPrintable(started.failure->text) : "no socket");
        const GroupResult joined = join_worker(worker);
        QCOMPARE(joined.join, std::optional<QString>(QString::fromLatin1(GROUP)));
        QVERIFY(!joined.error);

        GravelinSocket gravelin(port, true);
        QVERIFY(gravelin.ready());

        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), ADDRESS_B, GROUP, port, payloads(DATAGRAMS), 200),
                 std::size_t(DATAGRAMS));
        const int at_wildcard = wildcard.drain();
        const int at_group = group_bound.drain();
        const int at_gravelin = gravelin.drain();
        qInfo("multicast, %d sent: 0.0.0.0 receiver %d, group receiver %d, Gravelin's socket %d", DATAGRAMS,
              at_wildcard, at_group, at_gravelin);
        QCOMPARE(at_wildcard, DATAGRAMS);
        QCOMPARE(at_group, DATAGRAMS);
        QCOMPARE(at_gravelin, DATAGRAMS);
        emit worker.signals_carrier()->stop();
    }

    // A program bound without address reuse holds the port exclusively: the
    // worker's Start or Join fails with 10048, which the window's boxes put
    // in plain words; and a program started later without reuse cannot bind
    // beside Gravelin.
    void exclusive_holder_refuses_start_or_join_data()
    {
        QTest::addColumn<QString>("holder_address");
        QTest::addColumn<bool>("start_fails"); // else Start opens and Join fails
        QTest::newRow("holder on 0.0.0.0") << "0.0.0.0" << true;
        QTest::newRow("holder on the adapter's address") << QString::fromStdString(ADDRESS_A) << true;
        QTest::newRow("holder on the group") << QString::fromLatin1(GROUP) << false;
    }
    void exclusive_holder_refuses_start_or_join()
    {
        QFETCH(QString, holder_address);
        QFETCH(bool, start_fails);
        const int port = next_port();
        OtherReceiver holder(holder_address.toLatin1().constData(), port, false, nullptr);
        QVERIFY(holder.bound());

        MulticastGroupControl worker;
        const StartOutcome started = start_worker(worker, port);
        if (start_fails) {
            QVERIFY(!started.opened);
            QVERIFY(started.failure);
            QCOMPARE(started.failure->winerror, std::optional<int>(ADDRESS_IN_USE_ERROR));
            QCOMPARE(started.failure->text, QStringLiteral("Address already in use"));
            const QString message =
                start_failure_message(QString::fromStdString(ADDRESS_A), port, *started.failure);
            QVERIFY2(message.contains(QStringLiteral("holds port %1 exclusively").arg(port)) && message.contains("ss -uanp"),
                     qPrintable(message));
            return;
        }
        QVERIFY(started.opened && !started.failure);
        const GroupResult joined = join_worker(worker);
        QVERIFY(!joined.join);
        QVERIFY(joined.error);
        QCOMPARE(joined.error->winerror, std::optional<int>(ADDRESS_IN_USE_ERROR));
        QCOMPARE(group_result_box(joined).title, QStringLiteral("Port Held by Another Program"));
        emit worker.signals_carrier()->stop();
    }

    void later_exclusive_program_cannot_bind_data()
    {
        QTest::addColumn<QString>("late_address");
        QTest::newRow("late program on 0.0.0.0") << "0.0.0.0";
        QTest::newRow("late program on the group") << QString::fromLatin1(GROUP);
        QTest::newRow("late program on the adapter's address") << QString::fromStdString(ADDRESS_A);
    }
    void later_exclusive_program_cannot_bind()
    {
        QFETCH(QString, late_address);
        const int port = next_port();
        MulticastGroupControl worker;
        QVERIFY(start_worker(worker, port).opened);
        QVERIFY(join_worker(worker).join);
        OtherReceiver late(late_address.toLatin1().constData(), port, false, nullptr);
        QCOMPARE(late.bind_errno(), EADDRINUSE);
        emit worker.signals_carrier()->stop();
        // Once Gravelin has let go, the port is free for it.
        OtherReceiver after(late_address.toLatin1().constData(), port, false, nullptr);
        QVERIFY(after.bound());
    }

    // Unicast to adapter:port reaches exactly one socket: the kernel picks the
    // most specific binding, so Gravelin (bound to the adapter's address)
    // takes it from a program bound to 0.0.0.0, whichever bound first. Between
    // two sockets bound alike (both to the adapter's address, with reuse) the
    // one bound last takes it all, as measured on the kernels here.
    void unicast_goes_to_one_socket_data()
    {
        QTest::addColumn<QString>("other_address");
        QTest::addColumn<bool>("other_first");
        QTest::addColumn<int>("gravelin_expected");
        QTest::newRow("other on 0.0.0.0, bound first") << "0.0.0.0" << true << DATAGRAMS;
        QTest::newRow("other on 0.0.0.0, bound after") << "0.0.0.0" << false << DATAGRAMS;
        QTest::newRow("other on the adapter's address, first") << QString::fromStdString(ADDRESS_A) << true
                                                                << DATAGRAMS;
        QTest::newRow("other on the adapter's address, after") << QString::fromStdString(ADDRESS_A) << false << 0;
    }
    void unicast_goes_to_one_socket()
    {
        QFETCH(QString, other_address);
        QFETCH(bool, other_first);
        QFETCH(int, gravelin_expected);
        const int port = next_port();
        std::unique_ptr<OtherReceiver> other;
        std::unique_ptr<GravelinSocket> gravelin;
        const auto make_other = [&] {
            other = std::make_unique<OtherReceiver>(other_address.toLatin1().constData(), port, true, nullptr);
        };
        if (other_first)
            make_other();
        gravelin = std::make_unique<GravelinSocket>(port, false);
        if (!other_first)
            make_other();
        QVERIFY(other->bound());
        QVERIFY(gravelin->ready());

        QCOMPARE(send_udp_from(*pair_, pair_->name_b(), ADDRESS_B, ADDRESS_A, port, payloads(DATAGRAMS), 200),
                 std::size_t(DATAGRAMS));
        const int at_other = other->drain();
        const int at_gravelin = gravelin->drain();
        qInfo("unicast to %s:%d, %d sent: Gravelin %d, other program on %s %d", ADDRESS_A.c_str(), port, DATAGRAMS,
              at_gravelin, qPrintable(other_address), at_other);
        QCOMPARE(at_other + at_gravelin, DATAGRAMS);
        QCOMPARE(at_gravelin, gravelin_expected);
    }
};

QTEST_GUILESS_MAIN(NetnsSharedPort)
#include "netns_shared_port.moc"
