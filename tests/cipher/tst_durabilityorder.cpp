#include "cipher/DurabilityOrder.h"

#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/PageChecksum.h"
#include "cipher/WalkBatches.h"
#include "platform/DataFlush.h"
#include "platform/NativeFiles.h"
#include "platform/NativePath.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <memory>
#include <vector>

using namespace CipherFixture;

namespace {

// Writes `count` files of one page below `dir` (`prefix` and their number; sizes from `size` on, `step` apart; random
// contents from `seed` on), listed with their identities as the check lists them. False when one cannot be written.
bool writeOnePageFiles(const QTemporaryDir& dir,
                       const QString& prefix,
                       int count,
                       qint64 size,
                       qint64 step,
                       quint32 seed,
                       QList<WalkFile>* files,
                       QList<QByteArray>* contents)
{
    for (int i = 0; i < count; ++i) {
        WalkFile file;
        file.path = prefix + QString::number(i) + QStringLiteral(".bin");
        file.size = size + step * i;
        contents->append(randomBytes(file.size, seed + static_cast<quint32>(i)));
        if (!writeFile(dir.filePath(file.path), contents->last()) ||
            !pathIdentity(toNativePath(dir.filePath(file.path)).c_str(), &file.identity)) {
            return false;
        }
        files->append(file);
    }
    return true;
}

// The record's checksums of a batch of one-page files: files first .. first + count - 1 of `contents`.
QByteArray checksumsOf(const QList<QByteArray>& contents, int first, int count)
{
    QByteArray sums;
    for (int f = first; f < first + count; ++f) {
        char sum[8];
        qToLittleEndian(PageChecksum::of(contents[f].constData(), contents[f].size()), sum);
        sums.append(sum, 8);
    }
    return sums;
}

// A journal whose record becomes durable only in the wait it hands out, as the commands' record does (its log is
// flushed there). While that wait runs, it reads every file of the batch just recorded: each must still hold exactly
// the bytes whose checksums the record holds, or the walk wrote the batch before its record was on the disk. Files
// of one page each, so that the record's n-th checksum is the n-th file's from the window's start.
class WaitingJournal : public WalkJournal
{
public:
    WaitingJournal(const QString& root, const QList<WalkFile>& files) : root(root), files(files) {}

    int failWait = -1; // the record whose wait fails, -1 for none
    int records = 0;
    std::atomic<int> checked{0};
    std::atomic<int> writtenEarly{0};
    bool undone = false;

    bool recordBatch(WalkPosition start, const QByteArray& sums, const QList<qint64>&) override
    {
        // The pages this record adds: those past the last one's end (a record may start anew inside what the one
        // before covered, once the window before its start is flushed).
        const qint64 recordedEnd = records > 0 ? windowStart.file + windowSums.size() / 8 : 0;
        firstNew = qMax<qint64>(0, recordedEnd - start.file);
        windowStart = start;
        windowSums = sums;
        ++records;
        return true;
    }
    std::function<bool()> durability() override
    {
        const bool fails = records - 1 == failWait;
        return [this, fails] {
            for (qsizetype page = firstNew; page < windowSums.size() / 8; ++page) {
                const QByteArray content = readFile(root + QLatin1Char('/') + files[windowStart.file + page].path);
                const quint64 recorded = qFromLittleEndian<quint64>(windowSums.constData() + page * 8);
                writtenEarly += PageChecksum::of(content.constData(), content.size()) == recorded ? 0 : 1;
                ++checked;
            }
            return !fails;
        };
    }
    bool recordUndo(WalkPosition, const QList<qint64>&, bool) override
    {
        undone = true;
        return true;
    }

private:
    const QString root;
    const QList<WalkFile>& files;
    WalkPosition windowStart;
    QByteArray windowSums;
    qsizetype firstNew = 0;
};

// A journal that keeps each record's start, and checks it against the windows whose flush has returned: a record
// that starts past a window not known to be on the disk would let a power cut take that window's writes back
// while the completion trusts them.
class StartsJournal : public WalkJournal
{
public:
    qint64 flushedUpTo = 0; // every file before it is flushed (the flushes that have returned)
    QList<qint64> starts;
    QStringList early;

    bool recordBatch(WalkPosition start, const QByteArray&, const QList<qint64>&) override
    {
        starts.append(start.file);
        if (start.file > flushedUpTo) {
            early << QStringLiteral("record %1 starts at file %2, flushed up to %3")
                         .arg(starts.size() - 1)
                         .arg(start.file)
                         .arg(flushedUpTo);
        }
        return true;
    }
    bool recordUndo(WalkPosition, const QList<qint64>&, bool) override { return true; }
};

} // namespace

// The order the walk keeps between its record and its files (DurabilityOrder), seen from the files: nothing of a
// batch is written until the wait that makes its record durable is over, in the forward pass and in the pass back,
// and a wait that fails stops the walk before the batch is written. The power-cut test finds a write that overtakes
// the wait only in a run whose cut falls between them, and never makes the wait fail; this looks at every batch.
class TestDurabilityOrder : public QObject
{
    Q_OBJECT

private slots:
    void batchIsWrittenOnlyOnceItsRecordIsDurable_data()
    {
        QTest::addColumn<int>("cancelAfter"); // records before the cancel is asked, -1 for none
        QTest::addColumn<int>("failWait");    // the record whose wait fails, -1 for none
        QTest::newRow("forward pass") << -1 << -1;
        QTest::newRow("pass back after a cancel") << 3 << -1;
        QTest::newRow("wait that fails") << -1 << 2;
    }
    void batchIsWrittenOnlyOnceItsRecordIsDurable()
    {
        QFETCH(int, cancelAfter);
        QFETCH(int, failWait);
        QTemporaryDir dir;
        const QByteArray key = FolderCipher::deriveKey(QStringLiteral("顺序 password"));
        QList<WalkFile> files;
        QList<QByteArray> contents;
        for (int i = 0; i < 30; ++i) {
            WalkFile file;
            file.path = QStringLiteral("f%1.bin").arg(i); // below the walk's folder
            file.size = 100 + 130 * i;                    // one page each
            contents.append(randomBytes(file.size, static_cast<quint32>(i + 1)));
            QVERIFY(writeFile(dir.filePath(file.path), contents.last()));
            files.append(file);
        }
        WaitingJournal journal(dir.path(), files);
        journal.failWait = failWait;
        JournaledWalk::Options options;
        options.batchFiles = 4;
        options.windowFiles = 12; // three batches a window: records that add to a window, and new windows
        options.flush = JournaledWalk::Flush::EachFile;
        JournaledWalk walk(dir.path(), files, key, journal, options);
        const JournaledWalk::Result result =
            walk.run({}, [&] { return cancelAfter >= 0 && journal.records >= cancelAfter; });

        QCOMPARE(journal.writtenEarly.load(), 0);
        QVERIFY(journal.checked.load() > 0);
        if (failWait >= 0) {
            QCOMPARE(result.status, JournaledWalk::Result::Status::JournalFailed);
            QCOMPARE(journal.records, failWait + 1);
            // The batches before it are written, the one whose record did not become durable is not.
            for (int i = 0; i < files.size(); ++i) {
                QCOMPARE(readFile(dir.filePath(files[i].path)),
                         i < 4 * failWait ? referenceXor(contents[i], key) : contents[i]);
            }
            return;
        }
        QCOMPARE(result.status,
                 cancelAfter >= 0 ? JournaledWalk::Result::Status::Cancelled
                                  : JournaledWalk::Result::Status::Completed);
        QCOMPARE(journal.undone, cancelAfter >= 0);
        for (int i = 0; i < files.size(); ++i) {
            QCOMPARE(readFile(dir.filePath(files[i].path)),
                     cancelAfter >= 0 ? contents[i] : referenceXor(contents[i], key));
        }
    }

    // Rule 3 with the flush behind the walk, on the unit itself and the walk's rule for a window's end (WalkBatches::
    // windowFull() told whether a flush is behind, as WalkPass asks it): the unit's flushes behind are held (the Start
    // it is given) until the test lets the first one return, or the unit waits for it, while the next window is
    // recorded and written. Eight batches of two one-page files, windows of two batches that grow up to `growth` times
    // that while the flush before them has not returned: the record may start at the next window only once the window
    // before it is flushed, and it does so at its first record after that.
    void recordLeavesAWindowOnlyOnceItsFlushHasReturned_data()
    {
        QTest::addColumn<int>("growth");        // JournaledWalk::Options::windowGrowth
        QTest::addColumn<int>("releaseBefore"); // the batch before whose record the first flush may return, -1: never
        QTest::addColumn<QList<qint64>>("starts");
        QTest::addColumn<QList<int>>("windowEnds"); // the batches after which a window's flush started behind the walk
        QTest::newRow("flush returns before the next window")
            << 1 << 2 << QList<qint64>{0, 0, 4, 4, 4, 4, 8, 8} << QList<int>{1, 3, 5};
        QTest::newRow("flush returns inside the next window")
            << 1 << 3 << QList<qint64>{0, 0, 0, 4, 4, 4, 8, 8} << QList<int>{1, 3, 5};
        QTest::newRow("flush waited for at the next window's end")
            << 1 << -1 << QList<qint64>{0, 0, 0, 0, 4, 4, 8, 8} << QList<int>{1, 3, 5};
        QTest::newRow("flush returns as the next window is full")
            << 2 << 3 << QList<qint64>{0, 0, 0, 4, 4, 4, 4, 4} << QList<int>{1, 3};
        QTest::newRow("window grows until the flush before it returns")
            << 2 << 4 << QList<qint64>{0, 0, 0, 0, 4, 4, 4, 4} << QList<int>{1, 4};
        QTest::newRow("window grows to its largest, then waits for the flush")
            << 2 << -1 << QList<qint64>{0, 0, 0, 0, 0, 0, 4, 4} << QList<int>{1, 5};
    }
    void recordLeavesAWindowOnlyOnceItsFlushHasReturned()
    {
        QFETCH(int, growth);
        QFETCH(int, releaseBefore);
        QFETCH(QList<qint64>, starts);
        QFETCH(QList<int>, windowEnds);
        constexpr int batchCount = 8;
        QTemporaryDir dir;
        QList<WalkFile> files;
        QList<QByteArray> contents;
        QVERIFY(writeOnePageFiles(dir, QStringLiteral("w"), 2 * batchCount, 200, 10, 7, &files, &contents));
        JournaledWalk::Options options;
        options.batchFiles = 2;
        options.windowFiles = 4;
        options.windowGrowth = growth;
        options.flush = JournaledWalk::Flush::EachFile;
        const QSet<qint64> none;
        const WalkBatches batches(dir.path(), files, options, none, {files.size(), 0});
        StartsJournal journal;
        struct Held
        {
            std::function<void()> flush;
            qint64 windowEnd = 0;
            bool returned = false;
        };
        std::vector<std::shared_ptr<Held>> held;
        const auto returnFlush = [&journal](Held& flush) {
            if (!flush.returned) {
                flush.flush();
                flush.returned = true;
                journal.flushedUpTo = flush.windowEnd;
            }
        };
        int batch = 0;
        QList<int> ended;
        const DurabilityOrder::Start start = [&](std::function<void()> flush) -> std::function<void()> {
            held.push_back(std::make_shared<Held>(Held{std::move(flush), 2 * (batch + 1)}));
            ended.append(batch);
            const std::shared_ptr<Held> flushing = held.back();
            return [flushing, returnFlush] { returnFlush(*flushing); };
        };
        const QList<qint64> givenUp;
        DurabilityOrder order(
            journal,
            options.flush,
            dir.path(),
            files,
            givenUp,
            [](const std::function<bool()>& wait) { return wait(); },
            start);
        for (batch = 0; batch < batchCount; ++batch) {
            if (batch == releaseBefore) {
                QCOMPARE(held.size(), size_t(1));
                returnFlush(*held.front());
            }
            QVERIFY(order.recordBatch({2 * batch, 0}, checksumsOf(contents, 2 * batch, 2)));
            QVERIFY(order.mayWrite());
            for (int f = 2 * batch; f < 2 * batch + 2; ++f) {
                QVERIFY(writeFile(dir.filePath(files[f].path), referenceXor(contents[f], QByteArray(32, 'k'))));
                order.notes()->add(toNativePath(dir.filePath(files[f].path)), files[f].identity);
            }
            order.noteWritten();
            order.batchWritten(files[2 * batch].size + files[2 * batch + 1].size, 2);
            // As the walk decides: the window ends at its size unless a flush is still behind it.
            const bool last = batch + 1 == batchCount;
            QCOMPARE(order.flushingBehind(), !held.empty() && !held.back()->returned);
            if (!last && batches.windowFull(order.windowBytes(), order.windowFiles(), false, order.flushingBehind())) {
                QVERIFY(!order.flushWindowBehind());
                QCOMPARE(order.step(), DurabilityOrder::Step::Flushing);
            }
        }
        QVERIFY(!order.flushWindow());
        QCOMPARE(order.step(), DurabilityOrder::Step::Clean);
        QVERIFY2(journal.early.isEmpty(), qPrintable(journal.early.join(QLatin1Char('\n'))));
        QCOMPARE(journal.starts, starts);
        QCOMPARE(ended, windowEnds);
        // Every flush behind returned, each before the next window's end at the latest; no window past its largest.
        for (const std::shared_ptr<Held>& flush : held) {
            QVERIFY(flush->returned);
        }
        for (qsizetype w = 1; w < ended.size(); ++w) {
            QVERIFY(2 * (ended[w] - ended[w - 1]) <= JournaledWalk::largestWindowFilesOf(options));
        }
    }

    // Rule 9 on the unit itself: what the command's end prepares runs while a flush is held (not returned): the last
    // window's own, or the window's before it, still behind the walk (the last one is flushed after it). The unit is
    // Clean, which lets the end commit, only once every flush has returned and passed. Without flushing there is
    // nothing to wait for: the end is prepared after the last batch. (A flush that fails under the end prepared
    // beside it: tst_failedflush.)
    void endIsPreparedBesideTheLastFlush_data()
    {
        QTest::addColumn<int>("flush");
        QTest::addColumn<int>("windows");
        QTest::addColumn<int>("stepBeside"); // DurabilityOrder::Step
        QTest::newRow("the last window's flush behind") << static_cast<int>(JournaledWalk::Flush::EachFile) << 1
                                                        << static_cast<int>(DurabilityOrder::Step::Flushing);
        QTest::newRow("the window before still flushed behind") << static_cast<int>(JournaledWalk::Flush::EachFile) << 2
                                                                << static_cast<int>(DurabilityOrder::Step::Written);
        QTest::newRow("nothing flushed") << static_cast<int>(JournaledWalk::Flush::None) << 2
                                         << static_cast<int>(DurabilityOrder::Step::Clean);
    }
    void endIsPreparedBesideTheLastFlush()
    {
        QFETCH(int, flush);
        QFETCH(int, windows);
        QFETCH(int, stepBeside);
        const auto method = static_cast<JournaledWalk::Flush>(flush);
        QTemporaryDir dir;
        QList<WalkFile> files;
        QList<QByteArray> contents;
        QVERIFY(writeOnePageFiles(dir, QStringLiteral("e"), 2 * windows, 300, 1, 40, &files, &contents));
        StartsJournal journal;
        std::function<void()> heldFlush;
        bool flushReturned = false;
        const DurabilityOrder::Start start = [&](std::function<void()> flush) -> std::function<void()> {
            heldFlush = std::move(flush);
            return [&] {
                heldFlush();
                flushReturned = true;
            };
        };
        const QList<qint64> givenUp;
        DurabilityOrder order(
            journal,
            method,
            dir.path(),
            files,
            givenUp,
            [](const std::function<bool()>& wait) { return wait(); },
            start);
        // A batch of two one-page files a window; every window but the last flushed behind the walk.
        for (int window = 0; window < windows; ++window) {
            QVERIFY(order.recordBatch({2 * window, 0}, checksumsOf(contents, 2 * window, 2)));
            for (int f = 2 * window; f < 2 * window + 2; ++f) {
                const QString path = dir.filePath(files[f].path);
                QVERIFY(writeFile(path, referenceXor(contents[f], QByteArray(32, 'e'))));
                if (order.notes()) {
                    order.notes()->add(toNativePath(path), files[f].identity);
                }
            }
            order.noteWritten();
            order.batchWritten(files[2 * window].size + files[2 * window + 1].size, 2);
            if (window + 1 < windows) {
                QVERIFY(!order.flushWindowBehind());
            }
        }
        bool prepared = false;
        const std::optional<Failure> failure = order.flushWindowBeside([&] {
            prepared = true;
            QVERIFY(!flushReturned);
            QCOMPARE(static_cast<int>(order.step()), stepBeside);
        });
        QVERIFY(prepared);
        QVERIFY(!failure);
        QCOMPARE(order.step(), DurabilityOrder::Step::Clean);
        QCOMPARE(flushReturned, method != JournaledWalk::Flush::None);
    }
};

QTEST_GUILESS_MAIN(TestDurabilityOrder)
#include "tst_durabilityorder.moc"
