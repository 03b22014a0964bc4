#pragma once

#include "engine/flow_table.h"
#include "engine/traffic_snapshot.h"
#include "platform/udp_socket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QWaitCondition>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

// The outcome of one join or leave; which members are present tells what happened.
struct GroupResult {
    struct Error {
        std::optional<int> winerror;     // absent when the group text was not an address
        std::optional<QString> strerror; // absent likewise
        bool operator==(const Error &) const = default;
    };
    struct Friendly {
        QString title;
        QString message;
        bool operator==(const Friendly &) const = default;
    };

    // What a refused join or leave says about the membership, so a caller
    // acts on it without reading the words meant for the user.
    enum class Refusal {
        other,                 // nothing known about the membership
        already_joined,        // a join of a membership already held
        not_joined,            // a leave of a membership not held
        joined_without_source, // the group is held for every source
        joined_from_sources,   // the group is held from chosen sources only
    };

    std::optional<QString> join;
    std::optional<QString> leave;
    std::optional<Error> error;
    std::optional<QString> group;
    // The source of a source-specific join or leave, as the command received
    // it; absent for a join or leave of the group for every source.
    std::optional<QString> source;
    std::optional<Friendly> friendly;
    Refusal refusal = Refusal::other; // with an error only

    bool operator==(const GroupResult &) const = default;
};

// "{'join': '239.254.12.16'}": the members present, in declaration order
// ("{'join': '232.1.1.1', 'source': '10.0.0.2'}" for a source join).
QString render_group_result(const GroupResult &result);

Q_DECLARE_METATYPE(GroupResult)

// Why a start did not open the socket.
struct StartFailure {
    std::optional<int> winerror;  // absent when the address text was not an IPv4 address
    QString text;
};
Q_DECLARE_METATYPE(StartFailure)

class MulticastGroupSignals : public QObject {
    Q_OBJECT
signals:
    void start(const QString &address, qint64 port);
    void stop();
    void join(const QString &group);
    void leave(const QString &group);
    // One source of a source-specific membership: the group is received from
    // the sources joined this way only. Answered with one `result` each.
    void join_source(const QString &group, const QString &source);
    void leave_source(const QString &group, const QString &source);
    void result(const GroupResult &result);
    // The flows that changed since the previous snapshot, emitted by the
    // receive loop on its pool thread at most every SNAPSHOT_INTERVAL_MS.
    // Connect it queued (the default across threads): it is emitted while the
    // worker holds its socket lock.
    void traffic(const TrafficSnapshot &snapshot);
    // Emitted inside start() on the emitting thread when the socket did not open.
    void start_failed(const StartFailure &failure);
};

// Owns the one UDP socket: start, stop, join and leave run on the GUI thread
// inside the emission of their signal; run() drains the socket on a pool
// thread, counts every datagram in its flow table and hands the window
// snapshots of what changed.
class MulticastGroupControl : public QRunnable {
public:
    static constexpr double POLL_INTERVAL_SECONDS = 0.05;
    static constexpr int WSAEINVAL = 10022;
    static constexpr int WSAEADDRNOTAVAIL = 10049;
    // The bytes of a datagram that are received: all of it, whatever its
    // length, so the analysis sees every MPEG-TS packet of the longest ones.
    // The flow table keeps the first PAYLOAD_BYTES of the latest for View.
    static constexpr int RECEIVE_BUFFER_BYTES = int(platform::ReceiveBatch::MAX_UDP_PAYLOAD);
    // Datagrams read by one system call.
    static constexpr int BATCH_DATAGRAMS = 64;
    // The window is told what changed at most this often: a few dozen times
    // a second, whatever the datagram rate.
    static constexpr int SNAPSHOT_INTERVAL_MS = 40;

    // max_flows bounds the flow table (tests make it small).
    explicit MulticastGroupControl(std::size_t max_flows = engine::FlowTable::MAX_FLOWS);
    ~MulticastGroupControl() override;

    void run() override;
    void start(const QString &address, qint64 port);
    void stop();
    void join(const QString &group);
    void leave(const QString &group);
    void join_source(const QString &group, const QString &source);
    void leave_source(const QString &group, const QString &source);

    MulticastGroupSignals *signals_carrier() const { return carrier_.data(); }
    // Deletes the carrier while the loop may be emitting, as a teardown at
    // shutdown does; the loop then drops what it receives with a debug line.
    void destroy_carrier_for_test();

    bool is_open();           // whether a socket is open (takes the lock)
    int bound_port();         // the open socket's port, 0 when none
    QString ip_address();     // the address of the last successful start
    // The generation of the open socket, 0 when none is open. Every start
    // raises it; a snapshot carries the generation of the socket whose
    // datagrams it counts, so one that differs from this is stale.
    std::uint64_t socket_generation();
    // The latest datagram of a flow of the open socket (takes the lock).
    std::optional<LastDatagram> last_datagram(std::uint64_t flow_id);

    std::atomic_bool shutdown_now{false};

    // At most this many datagrams, or this much time, per drain, so the
    // shutdown flag is seen in bounded time under any traffic.
    static constexpr int MAX_DATAGRAMS_PER_DRAIN = 2000;
    static constexpr int MAX_DRAIN_MILLISECONDS = 20;
    // After a drain that emptied the queues while datagrams were flowing, the
    // loop lets this long pass before it waits again, so that at moderate
    // rates one wake-up reads a batch instead of a single datagram. The
    // 4 MiB receive buffer holds far more than arrives meanwhile.
    static constexpr int GATHER_MICROSECONDS = 1000;

private:
    // source: the source text of a source-specific change, null for the group
    // for every source.
    void change_membership(const QString &group, const std::optional<QString> &source, bool add);
    void close_socket();
    // Reads and counts what is waiting, within the drain's bounds. True when
    // it read something and found every queue empty.
    bool drain(platform::ReceiveBatch &batch);
    int wait_before_snapshot_ms(const QElapsedTimer &since_snapshot);  // needs sock_lock
    void hand_over_if_due(QElapsedTimer &since_snapshot);

    QPointer<MulticastGroupSignals> carrier_;  // deleted under carrier_lock_
    QMutex carrier_lock_;                      // held by the loop while it emits
    QMutex sock_lock;
    QWaitCondition poll_done_;       // polling_ went false
    QWaitCondition socket_opened_;   // wakes the idle loop when start opens a socket
    std::unique_ptr<platform::UdpSocket> sock;  // guarded by sock_lock
    QString ip_address_;                        // guarded by sock_lock
    bool polling_ = false;                      // guarded by sock_lock
    engine::FlowTable flows_;                   // guarded by sock_lock; the open socket's flows
    std::vector<std::uint8_t> latest_;          // the loop's: per datagram of a batch, last of its flow
    std::uint64_t generations_started_ = 0;     // guarded by sock_lock
    std::uint64_t open_generation_ = 0;         // guarded by sock_lock; 0 while closed
    QElapsedTimer since_release_;               // the loop's: when quiet flows were last looked at
    std::optional<std::uint64_t> handed_dropped_;  // guarded by sock_lock; the drops of the latest snapshot
};
