#include "platform/UsableCores.h"

#include "cipher/WorkerPool.h"

#include <QTest>

#include <sched.h>

// The cores the process may use, as taskset or a container's cpuset sets them, and the walk's pool sized from them.
// sched_setaffinity(0, ...) sets the calling thread's mask, which is what sched_getaffinity(0, ...) reads.
class TestUsableCores : public QObject
{
    Q_OBJECT

private slots:
    void init() { QCOMPARE(sched_getaffinity(0, sizeof(all), &all), 0); }
    void cleanup() { QCOMPARE(sched_setaffinity(0, sizeof(all), &all), 0); }

    void countsTheCoresOfTheAffinity_data()
    {
        QTest::addColumn<int>("cores"); // taken from the lowest of the mask
        QTest::addColumn<int>("poolThreads");
        QTest::newRow("one core") << 1 << 2;
        QTest::newRow("two cores") << 2 << 2;
        QTest::newRow("three cores") << 3 << 3;
        QTest::newRow("twelve cores") << 12 << 12;
    }
    void countsTheCoresOfTheAffinity()
    {
        QFETCH(int, cores);
        QFETCH(int, poolThreads);
        if (CPU_COUNT(&all) < cores) {
            QSKIP("the process may not use that many cores here");
        }
        cpu_set_t held;
        CPU_ZERO(&held);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &held);
                ++taken;
            }
        }
        QCOMPARE(sched_setaffinity(0, sizeof(held), &held), 0);
        QCOMPARE(usableCores(), cores);
        QCOMPARE(WorkerPool::threadsForWalk(), poolThreads);
    }

private:
    cpu_set_t all;
};

QTEST_GUILESS_MAIN(TestUsableCores)
#include "tst_usablecores.moc"
