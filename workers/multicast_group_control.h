#pragma once

#include "platform/udp_socket.h"

#include <QByteArray>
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

    std::optional<QString> join;
    std::optional<QString> leave;
    std::optional<Error> error;
    std::optional<QString> group;
    std::optional<Friendly> friendly;

    bool operator==(const GroupResult &) const = default;
};

// "{'join': '239.254.12.16'}": the members present, in declaration order.
QString render_group_result(const GroupResult &result);

// One received datagram, carried by copy to the GUI thread.
struct ReceivedDatagram {
    int num_bytes = 0;
    QString sender_address;
    quint16 sender_port = 0;
    QByteArray payload;
};

Q_DECLARE_METATYPE(GroupResult)
Q_DECLARE_METATYPE(ReceivedDatagram)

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
    void result(const GroupResult &result);
    void received(const ReceivedDatagram &datagram);
    // Emitted inside start() on the emitting thread when the socket did not open.
    void start_failed(const StartFailure &failure);
};

// Owns the one UDP socket: start, stop, join and leave run on the GUI thread
// inside the emission of their signal; run() drains the socket on a pool thread.
class MulticastGroupControl : public QRunnable {
public:
    static constexpr double POLL_INTERVAL_SECONDS = 0.05;
    static constexpr int WSAEINVAL = 10022;
    static constexpr int WSAEADDRNOTAVAIL = 10049;
    static constexpr int RECEIVE_BUFFER_BYTES = 6000;

    MulticastGroupControl();
    ~MulticastGroupControl() override;

    void run() override;
    void start(const QString &address, qint64 port);
    void stop();
    void join(const QString &group);
    void leave(const QString &group);

    MulticastGroupSignals *signals_carrier() const { return carrier_.data(); }
    // Deletes the carrier while the loop may be emitting, as a teardown at
    // shutdown does; the loop then drops what it receives with a debug line.
    void destroy_carrier_for_test();

    bool is_open();           // whether a socket is open (takes the lock)
    int bound_port();         // the open socket's port, 0 when none
    QString ip_address();     // the address of the last successful start

    std::atomic_bool shutdown_now{false};

    // At most this many datagrams, or this much time, per drain, so the
    // shutdown flag is seen in bounded time under any traffic.
    static constexpr int MAX_DATAGRAMS_PER_DRAIN = 2000;
    static constexpr int MAX_DRAIN_MILLISECONDS = 20;

private:
    void change_membership(const QString &group, bool add);
    void close_socket();
    void drain(char *buffer);
    void hand_over(const ReceivedDatagram &datagram);

    QPointer<MulticastGroupSignals> carrier_;  // deleted under carrier_lock_
    QMutex carrier_lock_;                      // held by the loop while it emits
    QMutex sock_lock;
    QWaitCondition poll_done_;       // polling_ went false
    QWaitCondition socket_opened_;   // wakes the idle loop when start opens a socket
    std::unique_ptr<platform::UdpSocket> sock;  // guarded by sock_lock
    QString ip_address_;                        // guarded by sock_lock
    bool polling_ = false;                      // guarded by sock_lock
};
