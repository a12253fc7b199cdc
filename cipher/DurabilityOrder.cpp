#include "cipher/DurabilityOrder.h"

#include "platform/DataFlush.h"
#include "platform/NativePath.h"

#include <thread>

// The order that keeps a walk cut short at any moment (a kill, a power cut) completable without losing a byte.
// Every rule is kept here and nowhere else; the walk's other parts ask mayWrite() before they write.
//
// 1. A batch's bytes are written only once a record that covers every page of them is on the disk: the record of
//    its window up to and including the batch (WalkJournal::recordBatch(), then the wait of its durability()), or,
//    in a resumed pass, the record it resumes from (rule 5). The system may write a dirty page to the disk at any
//    moment after the write, so every page on the disk is then either as planned or transformed, and a record on
//    the disk holds its checksum.
// 2. Within a window the record's start stays and its checksums only grow at the end: a later batch's record only
//    adds to the window. Pages before the window's start are on the disk transformed (rule 3), pages after the last
//    durable batch are untouched, so a completion can settle every page of the window by its checksum and trust
//    the rest.
// 3. A window's data is flushed before the record moves past it: the record names a new start only once the flush
//    of every batch before that start has returned, and the pass back is recorded only then (Clean), as it takes
//    every unit before its end for transformed on the disk. A full window's flush may run behind the walk
//    (flushWindowBehind()) while the next window is recorded and written: the record then keeps the flushed
//    window's start and its checksums, and grows over the next window's batches too, so that it covers both (the
//    same stored form: a start and the checksums from it). Only a record made once that flush has returned may start
//    at the next window. One flush at most is behind: the next window's end waits for it. The walk ends that
//    window once the flush has returned (flushingBehind()), letting it grow meanwhile up to its largest size, so
//    that the wait is rare; the record then covers one larger window and the one before, nothing else changes.
// 4. A flush that failed once says nothing of the window's data even if a later one passes: after it is known
//    nothing more is recorded or written. The pass stops with the record as it stands, which still covers every
//    page of the window (and of the next one, for a flush behind the walk), and completing the command settles them
//    once the disk takes it.
// 5. A resumed pass first settles the window its record holds (each page transformed unless it already is), which
//    the record on the disk covers already, and flushes it before anything moves the record past it.
// 6. Without flushing (Flush::None) a batch counts as on the disk once its writes return: the system keeps what a
//    killed program wrote, and only a power loss, which that choice does not cover, can take it back. Every batch
//    is then its own window. Where the flush goes through the handles that wrote (Windows) it is never behind the
//    walk: every file of the window would stay open for two windows.
// 7. The record's pages are counted over the files not given up (by an earlier version), a list that stays the
//    same for the whole pass and goes with every step.
// 8. A batch is recorded only once the record before it is durable and its batch written (from Clean, Written or
//    Flushing, never while Recording): the journal may take every earlier step for on the disk. CommandJournal, which
//    commits a batch to its log without waiting and leaves the log's flush to the wait it hands out, checkpoints the
//    log on that ground only.
// 9. The command's end (its registry change and the record's removal, one transaction) may be prepared while the
//    pass's last flushes run (flushWindowBeside(): the one behind the walk, if any, then the last window's), but is
//    committed only once every one has returned and passed: the walk then completes, and only then. A flush that
//    failed is rule 4's, the end rolled back uncommitted, so the record stays over the window. Nothing run beside
//    the flush takes a step of the walk (asserted), and a kill or power cut before the commit finds the record as
//    the last batch left it.
//
// Every step checks the unit's step (Q_ASSERT, in a debug build). A record out of order (recordBatch(),
// recordUndo()) is also refused in any build: the pass then stops as for a record that failed, with the record as
// it stands. A write without its record fails the assertion where it is made (BatchIo, WalkPass, WalkResume.cpp).

DurabilityOrder::DurabilityOrder(WalkJournal& journal,
                                 JournaledWalk::Flush flush,
                                 const QString& root,
                                 const QList<WalkFile>& files,
                                 const QList<qint64>& givenUp,
                                 Wait wait,
                                 Start start)
    : journal(journal), root(root), files(files), givenUp(givenUp), wait(std::move(wait)), start(std::move(start))
{
    if (flush != JournaledWalk::Flush::None) {
        flusher = std::make_unique<DataFlush>(flush == JournaledWalk::Flush::EachFile ? DataFlush::Method::EachFile
                                                                                      : DataFlush::Method::FileSystem);
        throughHandles = DataFlush::flushesThroughHandles();
    }
}

DurabilityOrder::~DurabilityOrder()
{
    // A pass that stops with a flush behind it (the record as it stands covers that window): the flush still uses
    // the notes and descriptors this unit holds.
    if (behind) {
        behind->join();
    }
}

DurabilityOrder::Start DurabilityOrder::threadOfItsOwn()
{
    return [](std::function<void()> flush) -> std::function<void()> {
        auto thread = std::make_shared<std::thread>(std::move(flush));
        return [thread] { thread->join(); };
    };
}

bool DurabilityOrder::recordBatch(WalkPosition batchStart, const QByteArray& sums)
{
    const bool inOrder = current == Step::Clean || current == Step::Written || current == Step::Flushing;
    Q_ASSERT_X(inOrder, "DurabilityOrder::recordBatch", "a batch recorded before the one in hand was written");
    Q_ASSERT_X(!besideLastFlush, "DurabilityOrder::recordBatch", "a batch recorded beside the pass's last flush");
    Q_ASSERT(current == Step::Written ? pending : !pending);
    Q_ASSERT(current == Step::Flushing ? behind != nullptr : current != Step::Clean || !behind);
    if (!inOrder) {
        current = Step::Stopped;
        return false;
    }
    // Rules 3 and 4: a flush behind that has returned lets the record leave its window, or stops the pass.
    if (behind && behind->returned.load(std::memory_order_acquire) && !settleBehind()) {
        return false;
    }
    if (current == Step::Clean) {
        // Rule 3: every window before is flushed, so the record may name the batch as its start.
        windowSums.clear();
        windowStart = batchStart;
        windowFirstFile = windowStart.file;
    } else if (current == Step::Flushing) {
        // Rule 3: the window before is still being flushed: the record keeps its start and covers this window too.
        behind->nextStart = batchStart;
        windowFirstFile = batchStart.file;
    }
    // Rule 2: the record only grows while its start stays.
    Q_ASSERT(!(batchStart < windowStart));
    Q_ASSERT_X(!behind || windowStart == behind->recordStart,
               "DurabilityOrder::recordBatch",
               "the record moved past a window whose flush has not returned");
    windowSums.append(sums);
    current = Step::Recording;
    if (!journal.recordBatch(windowStart, windowSums, givenUp)) {
        current = Step::Stopped;
        return false;
    }
    // Rule 1: the batch is written only once its record is on the disk.
    if (const std::function<bool()> durable = journal.durability(); durable && !wait(durable)) {
        current = Step::Stopped;
        return false;
    }
    current = Step::OnRecord;
    return true;
}

void DurabilityOrder::settleRecordedWindow()
{
    Q_ASSERT_X(current == Step::Clean || current == Step::OnRecord,
               "DurabilityOrder::settleRecordedWindow",
               "a recorded window settled after the record moved on");
    if (current == Step::Clean || current == Step::OnRecord) {
        current = Step::OnRecord;
    }
}

void DurabilityOrder::batchWritten(qint64 bytes, int filesWritten)
{
    Q_ASSERT_X(current == Step::OnRecord, "DurabilityOrder::batchWritten", "a batch written without its record");
    bytesInWindow += bytes;
    filesInWindow += filesWritten;
    if (flusher) {
        current = Step::Written;
    } else {
        // Rule 6.
        endWindow();
        current = Step::Clean;
    }
}

std::optional<Failure> DurabilityOrder::flushWindow()
{
    // Rule 4.
    if (flushFailure) {
        return flushFailure;
    }
    Q_ASSERT_X(current != Step::Recording && current != Step::Stopped,
               "DurabilityOrder::flushWindow",
               "a window flushed while its record is not on the disk");
    if (behind && !waitBehind()) {
        return flushFailure;
    }
    if (!flusher || !pending) {
        endWindow();
        current = Step::Clean;
        return std::nullopt;
    }
    NativeString failedPath;
    const bool flushed = wait([&] { return flusher->flush(&failedPath); });
    const qint64 firstFile = windowFirstFile;
    endWindow();
    if (flushed) {
        current = Step::Clean;
        return std::nullopt;
    }
    flushFailure = failureOf(failedPath, firstFile);
    current = Step::Stopped;
    return flushFailure;
}

std::optional<Failure> DurabilityOrder::flushWindowBehind()
{
    if (flushFailure || !flusher || throughHandles || !pending) {
        return flushWindow();
    }
    Q_ASSERT_X(current == Step::Written,
               "DurabilityOrder::flushWindowBehind",
               "a window flushed before it was written");
    // One flush at most behind the walk; once it has returned, the record may start at this window.
    if (behind && !waitBehind()) {
        return flushFailure;
    }
    behind = std::make_unique<Behind>();
    behind->recordStart = windowStart;
    behind->sumsFlushed = windowSums.size();
    behind->firstFile = windowFirstFile;
    Behind* const flushing = behind.get();
    DataFlush* const flushed = flusher.get();
    behind->join = start([flushing, flushed, notes = flusher->take()]() mutable {
        flushing->flushed = flushed->flush(std::move(notes), &flushing->failedPath);
        flushing->returned.store(true, std::memory_order_release);
    });
    pending = false;
    bytesInWindow = 0;
    filesInWindow = 0;
    windowFirstFile = -1;
    current = Step::Flushing;
    return std::nullopt;
}

std::optional<Failure> DurabilityOrder::flushWindowBeside(const std::function<void()>& beside)
{
    if (flushFailure || !flusher || throughHandles || (!pending && !behind)) {
        std::optional<Failure> failure = flushWindow();
        if (!failure) {
            beside();
        }
        return failure;
    }
    // Beside the window's flush behind the walk, if one still runs, else beside this window's own, started behind.
    if (!behind) {
        if (std::optional<Failure> failure = flushWindowBehind()) {
            return failure;
        }
    }
    const Step before = current;
    besideLastFlush = true;
    beside();
    besideLastFlush = false;
    Q_ASSERT_X(current == before, "DurabilityOrder::flushWindowBeside", "the walk took a step beside its last flush");
    // Rule 9: what `beside` prepared may be committed only once this returns nothing: the flush behind has returned
    // and passed, and whatever the window written since holds is flushed too.
    std::optional<Failure> failure = flushWindow();
    Q_ASSERT(failure || (current == Step::Clean && !behind));
    return failure;
}

bool DurabilityOrder::waitBehind()
{
    Q_ASSERT(behind);
    const std::function<void()> join = behind->join;
    wait([&join] {
        join();
        return true;
    });
    behind->join = [] {};
    return settleBehind();
}

bool DurabilityOrder::settleBehind()
{
    Q_ASSERT(behind && behind->returned.load(std::memory_order_acquire));
    behind->join();
    behind->join = [] {};
    const std::unique_ptr<Behind> settled = std::move(behind);
    if (!settled->flushed) {
        // Rule 4: the record stays as it stands, over the flushed window and the one after it.
        flushFailure = failureOf(settled->failedPath, settled->firstFile);
        current = Step::Stopped;
        return false;
    }
    // Rule 3: the flushed window is on the disk; the next record starts at the window after it.
    if (settled->nextStart) {
        windowStart = *settled->nextStart;
        windowSums.remove(0, settled->sumsFlushed);
    } else {
        windowSums.clear();
    }
    if (current == Step::Flushing) {
        current = Step::Clean;
    }
    return true;
}

Failure DurabilityOrder::failureOf(const NativeString& failedPath, qint64 firstFile) const
{
    qint64 file = -1;
    for (qint64 f = qMax<qint64>(firstFile, 0); f < files.size() && file < 0 && !failedPath.empty(); ++f) {
        file = toNativePath(pathBelow(root, files[f].path)) == failedPath ? f : -1;
    }
    const bool noSpace = flusher->failure() == IoError::NoSpace;
    const QString why = noSpace                                ? WalkFiles::noSpaceReason()
                        : flusher->failure() == IoError::InUse ? QStringLiteral("文件正被其他程序使用")
                                                               : QStringLiteral("写入磁盘失败");
    return Failure{file, why, noSpace, true};
}

bool DurabilityOrder::recordUndo(WalkPosition end, bool cancelled)
{
    // Rule 3: the pass back takes every unit before `end` for transformed on the disk.
    const bool inOrder = current == Step::Clean && !behind && !besideLastFlush;
    Q_ASSERT_X(inOrder, "DurabilityOrder::recordUndo", "the pass back recorded before the window was flushed");
    if (!inOrder || !journal.recordUndo(end, givenUp, cancelled)) {
        current = Step::Stopped;
        return false;
    }
    return true;
}

void DurabilityOrder::endWindow()
{
    pending = false;
    windowSums.clear();
    bytesInWindow = 0;
    filesInWindow = 0;
    windowFirstFile = -1;
}
