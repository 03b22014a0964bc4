// The joins monitor's hand-over rules, its serialised queries and its loop, with
// an injected listing query.

#include "base/logging.h"
#include "workers/joins_monitor.h"

#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using Outcome = std::variant<std::string, platform::JoinsListingError>;

// One call to get_current_joins: the force flag it is given and what the injected query answers
// while that call runs. A list of these plays a history of polls and forced refreshes against one
// monitor.
struct Step {
    bool force = false;
    std::optional<std::string> output;  // nullopt: the query fails
};
using Steps = QList<Step>;
using Listings = QList<QByteArray>;

// Collects log lines for as long as it lives. The sink captures this, so the destructor must put
// an empty sink in its place before the members go, or a later log line would write into a dead
// object. The mutex is needed because the loop tests log from a pool thread while the test thread
// reads.
class LogCapture {
public:
    LogCapture()
    {
        set_log_sink([this](const QString &line) {
            QMutexLocker lock(&mutex_);
            lines_.append(line);
        });
    }
    ~LogCapture() { set_log_sink({}); }
    QStringList lines()
    {
        // The lock covers the copy made for the return value, so the caller gets a list that later
        // log lines cannot change.
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    QMutex mutex_;
    QStringList lines_;
};

} // namespace

// Lets the alias travel through QVariant, which addColumn and QFETCH use to carry the values of a
// data row.
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TestJoinsMonitor : public QObject {
    Q_OBJECT

private slots:
    void hand_over_data();
    void hand_over();
    void refresh_runs_on_the_emitting_thread();
    void carrier_gone_drops_delivery();
    void forced_query_waits_for_running_query();
    void loop_starts_forced_then_polls();
    void loop_ends_promptly_on_shutdown();
};

// A row gives the calls, the listings expected on the signal in order, the bytes remembered at the
// end, and how many error lines the failures leave in the log.
void TestJoinsMonitor::hand_over_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<Listings>("handed_over");
    QTest::addColumn<std::optional<QByteArray>>("last_raw");
    QTest::addColumn<int>("errors");

    const Step fail{false, std::nullopt};
    QTest::newRow("forced empty listing") << Steps{{true, ""}} << Listings{""} << std::optional<QByteArray>("") << 0;
    // A fresh monitor remembers no value at all, which differs from remembering empty bytes. So
    // even an unforced first query with an empty listing counts as a change and is handed over.
    QTest::newRow("polled empty listing against null")
        << Steps{{false, ""}} << Listings{""} << std::optional<QByteArray>("") << 0;
    QTest::newRow("polled identical bytes") << Steps{{true, "A"}, {false, "A"}, {false, "A"}} << Listings{"A"}
                                            << std::optional<QByteArray>("A") << 0;
    // Comparison is with the latest listing alone and by bytes: "A", then "A\r\n", then "A" again
    // gives three deliveries, because each differs from the one just before it.
    QTest::newRow("polled changed bytes") << Steps{{true, "A"}, {false, "A\r\n"}, {false, "A"}}
                                          << Listings{"A", "A\r\n", "A"} << std::optional<QByteArray>("A") << 0;
    // Force skips the comparison but still stores the bytes, so the second "A" goes out and the
    // polled third does not.
    QTest::newRow("forced identical bytes") << Steps{{true, "A"}, {true, "A"}, {false, "A"}} << Listings{"A", "A"}
                                            << std::optional<QByteArray>("A") << 0;
    // If a failure cleared the remembered bytes, the poll after it would deliver "A" a second
    // time. One delivery and one error line show that it does not.
    QTest::newRow("failure keeps last_raw") << Steps{{true, "A"}, fail, {false, "A"}} << Listings{"A"}
                                            << std::optional<QByteArray>("A") << 1;
    QTest::newRow("forced failure keeps last_raw") << Steps{{true, "A"}, {true, std::nullopt}, {false, "A"}}
                                                   << Listings{"A"} << std::optional<QByteArray>("A") << 1;
    QTest::newRow("failure before anything") << Steps{fail, fail} << Listings{} << std::optional<QByteArray>() << 2;
    // The explicit length of 3 keeps the bytes behind the NUL. Built from the bare literals, both
    // strings would be "A" and the second step would look unchanged.
    QTest::newRow("bytes after a NUL count") << Steps{{false, std::string("A\0B", 3)}, {false, std::string("A\0C", 3)}}
                                             << Listings{QByteArray("A\0B", 3), QByteArray("A\0C", 3)}
                                             << std::optional<QByteArray>(QByteArray("A\0C", 3)) << 0;
}

void TestJoinsMonitor::hand_over()
{
    QFETCH(Steps, steps);
    QFETCH(Listings, handed_over);
    QFETCH(std::optional<QByteArray>, last_raw);
    QFETCH(int, errors);

    // Shared with the query lambda by reference and set before each call, so one monitor sees the
    // steps one after another and its memory carries over between them.
    std::optional<std::string> output;
    JoinsMonitor monitor(std::chrono::milliseconds(10), [&]() -> Outcome {
        if (output)
            return *output;
        return platform::JoinsListingError{"exit status 1"};
    });
    QSignalSpy spy(monitor.signals_carrier(), &JoinsSignals::joins);
    LogCapture log;
    for (const Step &step : steps) {
        output = step.output;
        monitor.get_current_joins(step.force);
    }

    Listings received;
    for (const QList<QVariant> &arguments : spy)
        received.append(arguments.at(0).toByteArray());
    QCOMPARE(received, handed_over);
    // Whether a value exists is compared first, so the "<null>" placeholder of the next check
    // cannot stand in for real bytes of that text.
    QCOMPARE(monitor.last_raw_for_test().has_value(), last_raw.has_value());
    QCOMPARE(monitor.last_raw_for_test().value_or("<null>"), last_raw.value_or("<null>"));
    // The whole log is compared: one identical line per failed query, and an empty list when
    // errors is 0, so an unexpected extra line fails the row as well.
    QCOMPARE(log.lines(), QStringList(errors, "ERROR:JoinsMonitor:netsh int ip show joins failed: exit status 1"));
}

void TestJoinsMonitor::refresh_runs_on_the_emitting_thread()
{
    std::atomic<std::thread::id> query_thread{};
    JoinsMonitor monitor(std::chrono::milliseconds(10), [&]() -> Outcome {
        query_thread = std::this_thread::get_id();
        return std::string("listing");
    });
    JoinsSignals *carrier = monitor.signals_carrier();

    // From the GUI thread: handed over before the emission returns.
    QSignalSpy spy(carrier, &JoinsSignals::joins);
    // No event loop runs between this emission and the count below, so a queued delivery would
    // leave the spy at 0.
    emit carrier->refresh();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(query_thread.load(), std::this_thread::get_id());

    // From another thread: the query runs there, forced although nothing changed.
    std::atomic_int handed_over{0};
    // The direct connection makes the counter rise on the emitting thread. An automatic one would
    // queue the call to the carrier's own thread, which is blocked in join(), and the count would
    // still be 0 when the asker reads it.
    connect(carrier, &JoinsSignals::joins, carrier, [&] { ++handed_over; }, Qt::DirectConnection);
    std::thread::id other;
    // Starts at -1 so that a thread that did not get as far as the assignment is told apart from
    // one that saw no delivery.
    int handed_over_when_returned = -1;
    std::thread asker([&] {
        other = std::this_thread::get_id();
        emit carrier->refresh();
        handed_over_when_returned = handed_over.load();
    });
    // The join must come before the checks: other and handed_over_when_returned are plain
    // variables written by that thread.
    asker.join();
    QCOMPARE(query_thread.load(), other);
    QCOMPARE(handed_over_when_returned, 1);
}

void TestJoinsMonitor::carrier_gone_drops_delivery()
{
    JoinsMonitor monitor(std::chrono::milliseconds(10), [] { return Outcome(std::string("listing")); });
    LogCapture log;
    // With the carrier destroyed the refresh still runs the query and stores its bytes; only the
    // emission is dropped, leaving one debug line.
    monitor.destroy_carrier_for_test();
    monitor.force_refresh();
    QCOMPARE(log.lines(), QStringList{"DEBUG:JoinsMonitor:Signal source deleted during shutdown; dropping emit"});
    QCOMPARE(monitor.last_raw_for_test().value_or("<null>"), QByteArray("listing"));
}

void TestJoinsMonitor::forced_query_waits_for_running_query()
{
    // The first query holds on until the second one has entered the query or
    // half a second has passed. A monitor that let queries overlap is caught
    // by the count of queries in flight and by the order of events.
    QMutex events_mutex;
    QStringList events;
    const auto note = [&](const QString &event) {
        QMutexLocker lock(&events_mutex);
        events.append(event);
    };
    // Raised on entry and lowered on exit, so two overlapping queries would bring it to 2 and
    // most_in_flight would keep that peak.
    std::atomic_int in_flight{0};
    std::atomic_int most_in_flight{0};
    std::atomic_int calls{0};
    QSemaphore first_entered;
    QSemaphore second_entered;

    JoinsMonitor monitor(std::chrono::milliseconds(10), [&]() -> Outcome {
        const int call = ++calls;
        const int now = ++in_flight;
        most_in_flight = std::max(most_in_flight.load(), now);
        note(QStringLiteral("enter %1").arg(call));
        if (call == 1) {
            first_entered.release();
            // With serialised queries the second one cannot enter while this one waits, so the
            // wait runs its full 500 ms and times out. Overlapping queries would end it early and
            // put "enter 2" before "leave 1".
            second_entered.tryAcquire(1, 500);
        } else {
            second_entered.release();
        }
        note(QStringLiteral("leave %1").arg(call));
        --in_flight;
        return std::string(call == 1 ? "polled" : "forced");
    });
    QByteArrayList handed_over;
    // The two deliveries come from two threads, the poller and this one, and are recorded right
    // where they happen. That is why the list shares the mutex with the events.
    connect(monitor.signals_carrier(), &JoinsSignals::joins, monitor.signals_carrier(),
            [&](const QByteArray &listing) {
                QMutexLocker lock(&events_mutex);
                handed_over.append(listing);
            },
            Qt::DirectConnection);

    std::thread poller([&] { monitor.get_current_joins(false); });
    // Forcing before the polled query is inside would leave open which of the two gets call number
    // 1, and the expected order below depends on it.
    QVERIFY(first_entered.tryAcquire(1, 5000));
    monitor.force_refresh();  // on this thread, while the polled query runs
    poller.join();

    QCOMPARE(most_in_flight.load(), 1);
    QCOMPARE(events, (QStringList{"enter 1", "leave 1", "enter 2", "leave 2"}));
    QCOMPARE(handed_over, (QByteArrayList{"polled", "forced"}));
    QCOMPARE(monitor.last_raw_for_test().value_or("<null>"), QByteArray("forced"));
}

void TestJoinsMonitor::loop_starts_forced_then_polls()
{
    // Empty first: handed over because the first query is forced. Then two
    // unchanged polls, a change, and unchanged polls again.
    const QList<std::string> script{"", "", "", "X", "X"};
    std::atomic_int calls{0};
    LogCapture log;
    JoinsMonitor monitor(std::chrono::milliseconds(5), [&]() -> Outcome {
        const int call = calls++;
        // Calls past the end repeat the last entry: call 7 gives index min(7, 4) = 4, again "X",
        // so the loop can poll on without a change.
        return script.at(std::min<qsizetype>(call, script.size() - 1));
    });
    QByteArrayList received;
    // Queued to this object, so received is touched on the test thread alone, although the signal
    // comes from the pool thread.
    connect(monitor.signals_carrier(), &JoinsSignals::joins, this,
            [&](const QByteArray &listing) { received.append(listing); }, Qt::QueuedConnection);

    QThreadPool pool;
    pool.start(&monitor);
    // Waits for the eighth query to begin, 5 + 3. By then the seven before it have finished,
    // including the change to "X" and a repeat of it.
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() >= script.size() + 3, 10000);
    monitor.shutdown_now = true;
    QVERIFY(pool.waitForDone(5000));
    // Deliveries still in the queue once the loop has ended are run here, before the list is
    // compared.
    QCoreApplication::sendPostedEvents();

    QCOMPARE(received, (QByteArrayList{"", "X"}));
    QCOMPARE(log.lines().value(0), QStringLiteral("CRITICAL:JoinsMonitor:In run joins"));
    QCOMPARE(log.lines().size(), 1);
}

void TestJoinsMonitor::loop_ends_promptly_on_shutdown()
{
    std::atomic_int calls{0};
    // The pause between polls is far longer than the waits below, so the loop can pass only if
    // setting shutdown_now ends the pause early.
    JoinsMonitor monitor(std::chrono::minutes(10), [&]() -> Outcome {
        ++calls;
        return std::string();
    });
    QVERIFY(!monitor.autoDelete());  // the window owns it; the pool must not delete it
    QThreadPool pool;
    pool.start(&monitor);
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 5000);
    monitor.shutdown_now = true;
    QVERIFY(pool.waitForDone(5000));  // far less than the ten-minute pause
    QCOMPARE(calls.load(), 1);        // and no further query on the way out
}

QTEST_GUILESS_MAIN(TestJoinsMonitor)
#include "test_joins_monitor.moc"
