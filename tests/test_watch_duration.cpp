// gravelin-watch's --duration: the run ends once the time has passed, also
// past the 2^31 ms (about 24.8 days) that one Qt timer interval holds.

#include "watch/run_deadline.h"

#include <QElapsedTimer>
#include <QtTest/QtTest>
#include <chrono>
#include <climits>

using namespace std::chrono_literals;
using watch::RunDeadline;

class TestWatchDuration : public QObject {
    Q_OBJECT

private slots:
    void long_durations_are_kept_whole_data()
    {
        QTest::addColumn<qint64>("duration_ms");
        const qint64 day = 24LL * 3600 * 1000;
        QTest::newRow("one second") << qint64(1000);
        QTest::newRow("24 days") << 24 * day;
        QTest::newRow("2^31 ms") << qint64(1LL << 31);
        // Wrapped to a negative interval, so it never ended.
        QTest::newRow("30 days") << 30 * day;
        // Wrapped to about 10.3 days.
        QTest::newRow("60 days") << 60 * day;
        QTest::newRow("3 years") << 3 * 365 * day;
    }
    void long_durations_are_kept_whole()
    {
        QFETCH(qint64, duration_ms);
        int ended = 0;
        const RunDeadline deadline(std::chrono::milliseconds(duration_ms), [&] { ++ended; });
        // The whole time is still ahead (less the moments this test took)...
        QVERIFY2(deadline.remaining() <= std::chrono::milliseconds(duration_ms), qPrintable(QString::number(deadline.remaining().count())));
        QVERIFY2(deadline.remaining() > std::chrono::milliseconds(duration_ms) - 5s, qPrintable(QString::number(deadline.remaining().count())));
        // ...and the timer waits for what it can hold of it, never a wrapped interval.
        const std::chrono::milliseconds step = deadline.current_step();
        QVERIFY2(step > 0ms, qPrintable(QString::number(step.count())));
        QVERIFY(step <= std::chrono::milliseconds(INT_MAX));
        QVERIFY(step <= std::chrono::milliseconds(duration_ms));
        if (duration_ms > INT_MAX)
            QCOMPARE(step, std::chrono::milliseconds(INT_MAX));
        QTest::qWait(50);
        QCOMPARE(ended, 0);
    }

    void ends_after_several_steps()
    {
        // Steps of 70 ms stand in for the timer's 24.8-day limit: the run must
        // end once the 300 ms have passed, not after the first step.
        int ended = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 ended_at = -1;
        const RunDeadline deadline(300ms, [&] {
            ++ended;
            ended_at = clock.elapsed();
        }, 70ms);
        QCOMPARE(deadline.current_step(), 70ms);
        QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 10000);
        QVERIFY2(ended_at >= 300, qPrintable(QString::number(ended_at)));
        // Once, and the timer is not armed again.
        QTest::qWait(200);
        QCOMPARE(ended, 1);
        QCOMPARE(deadline.current_step(), 0ms);
    }

    void short_duration_ends_once()
    {
        int ended = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 ended_at = -1;
        const RunDeadline deadline(100ms, [&] {
            ++ended;
            ended_at = clock.elapsed();
        });
        QCOMPARE(deadline.current_step() <= 100ms, true);
        QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 10000);
        QVERIFY2(ended_at >= 100, qPrintable(QString::number(ended_at)));
        QTest::qWait(150);
        QCOMPARE(ended, 1);
    }
};

QTEST_GUILESS_MAIN(TestWatchDuration)
#include "test_watch_duration.moc"
