#include "cipher/WorkerPool.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// The walk's pool: every piece of every job runs exactly once, on one of the pool's threads, and a wait returns only
// once its job's pieces are all done, also while other jobs are under way (a batch's writes and the next one's reads).
class TestWorkerPool : public QObject
{
    Q_OBJECT

private slots:
    void runsEveryPieceOnce_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("jobs");   // started one after the other, then waited for in reverse order
        QTest::addColumn<int>("pieces"); // a job
        QTest::newRow("one thread, one job") << 1 << 1 << 100;
        QTest::newRow("an empty job") << 4 << 1 << 0;
        QTest::newRow("fewer pieces than threads") << 8 << 3 << 2;
        QTest::newRow("many small pieces, jobs overlapping") << 4 << 16 << 5000;
        QTest::newRow("one piece a job, many jobs") << 3 << 200 << 1;
        QTest::newRow("more threads than a job wakes at once, jobs overlapping") << 16 << 50 << 40;
    }
    void runsEveryPieceOnce()
    {
        QFETCH(int, threads);
        QFETCH(int, jobs);
        QFETCH(int, pieces);
        WorkerPool pool(threads);
        std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
        std::vector<std::shared_ptr<WorkerPool::Job>> started;
        std::atomic<int> wrongWorker{0};
        for (int j = 0; j < jobs; ++j) {
            runs.push_back(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(pieces) + 1));
            std::atomic<int>* counts = runs.back().get();
            started.push_back(pool.start(pieces, [counts, threads, &wrongWorker](int piece, int worker) {
                if (worker < 0 || worker >= threads) {
                    ++wrongWorker;
                }
                ++counts[piece];
            }));
        }
        for (int j = jobs - 1; j >= 0; --j) {
            pool.wait(started[static_cast<size_t>(j)]);
            for (int p = 0; p < pieces; ++p) {
                QCOMPARE(runs[static_cast<size_t>(j)][p].load(), 1);
            }
        }
        QCOMPARE(wrongWorker.load(), 0);
        // A job run after the others, on the threads they left waiting.
        std::atomic<int> after{0};
        pool.run(pieces, [&after](int, int) { ++after; });
        QCOMPARE(after.load(), pieces);
    }

    // A walk's jobs come one after the other: once the queue runs dry, one thread stays awake for a while to take the
    // next job (and wake the others), then sleeps. The pause steers which of the two finds the next job; neither may
    // leave a job untaken or a piece run twice. (Nothing here is timed: a slow machine only changes which one it is.)
    void jobsOneAfterAnother_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("jobs");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("pauseUs"); // between a job's end and the next one's start
        QTest::newRow("at once: the thread looking out takes it") << 4 << 300 << 20 << 0;
        QTest::newRow("one piece a job, at once") << 2 << 300 << 1 << 0;
        QTest::newRow("while the look-out may be ending") << 8 << 40 << 30 << 900;
        QTest::newRow("after every thread sleeps") << 4 << 6 << 20 << 5000;
    }
    void jobsOneAfterAnother()
    {
        QFETCH(int, threads);
        QFETCH(int, jobs);
        QFETCH(int, pieces);
        QFETCH(int, pauseUs);
        WorkerPool pool(threads);
        for (int j = 0; j < jobs; ++j) {
            std::vector<std::atomic<int>> counts(static_cast<size_t>(pieces));
            pool.run(pieces, [&counts](int piece, int) { ++counts[static_cast<size_t>(piece)]; });
            for (int p = 0; p < pieces; ++p) {
                QCOMPARE(counts[static_cast<size_t>(p)].load(), 1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
    }
};

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "tst_workerpool.moc"
