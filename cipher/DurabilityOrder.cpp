#include "cipher/DurabilityOrder.h"

#include "platform/DataFlush.h"
#include "platform/NativePath.h"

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
// 3. A window's data is flushed before the record moves past it: the record names a new window start only once
//    every batch of the window before is on the disk, and the pass back is recorded only then (Clean), as it takes
//    every unit before its end for transformed on the disk.
// 4. A flush that failed once says nothing of the window's data even if a later one passes: after it nothing more
//    is recorded or written. The pass stops with the record as it stands, which still covers every page of the
//    window, and completing the command settles the window once the disk takes it.
// 5. A resumed pass first settles the window its record holds (each page transformed unless it already is), which
//    the record on the disk covers already, and flushes it before anything moves the record past it.
// 6. Without flushing (Flush::None) a batch counts as on the disk once its writes return: the system keeps what a
//    killed program wrote, and only a power loss, which that choice does not cover, can take it back. Every batch
//    is then its own window.
// 7. The record's pages are counted over the files not given up (by an earlier version), a list that stays the
//    same for the whole pass and goes with every step.
// 8. A batch is recorded only once the record before it is durable and its batch written (from Clean or Written,
//    never while Recording): the journal may take every earlier step for on the disk. CommandJournal, which commits
//    a batch to its log without waiting and leaves the log's flush to the wait it hands out, checkpoints the log on
//    that ground only.
//
// Every step checks the unit's step (Q_ASSERT, in a debug build). A record out of order (recordBatch(),
// recordUndo()) is also refused in any build: the pass then stops as for a record that failed, with the record as
// it stands. A write without its record fails the assertion where it is made (BatchIo, WalkPass, WalkResume.cpp).

DurabilityOrder::DurabilityOrder(WalkJournal& journal,
                                 JournaledWalk::Flush flush,
                                 const QString& root,
                                 const QList<WalkFile>& files,
                                 const QList<qint64>& givenUp,
                                 Wait wait)
    : journal(journal), root(root), files(files), givenUp(givenUp), wait(std::move(wait))
{
    if (flush != JournaledWalk::Flush::None) {
        flusher = std::make_unique<DataFlush>(flush == JournaledWalk::Flush::EachFile ? DataFlush::Method::EachFile
                                                                                      : DataFlush::Method::FileSystem);
        throughHandles = DataFlush::flushesThroughHandles();
    }
}

DurabilityOrder::~DurabilityOrder() = default;

bool DurabilityOrder::recordBatch(WalkPosition batchStart, const QByteArray& sums)
{
    const bool inOrder = current == Step::Clean || current == Step::Written;
    Q_ASSERT_X(inOrder, "DurabilityOrder::recordBatch", "a batch recorded before the one in hand was written");
    Q_ASSERT(current == Step::Written ? pending : !pending);
    if (!inOrder) {
        current = Step::Stopped;
        return false;
    }
    if (current == Step::Clean) {
        // Rule 3: the window before is flushed, so the record may name the batch as the new window's start.
        windowSums.clear();
        windowStart = batchStart;
        windowFirstFile = windowStart.file;
    }
    // Rule 2: the window's record only grows.
    Q_ASSERT(!(batchStart < windowStart));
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
    qint64 file = -1;
    for (qint64 f = qMax<qint64>(firstFile, 0); f < files.size() && file < 0 && !failedPath.empty(); ++f) {
        file = toNativePath(pathBelow(root, files[f].path)) == failedPath ? f : -1;
    }
    const bool noSpace = flusher->failure() == IoError::NoSpace;
    const QString why = noSpace                                ? WalkFiles::noSpaceReason()
                        : flusher->failure() == IoError::InUse ? QStringLiteral("文件正被其他程序使用")
                                                               : QStringLiteral("写入磁盘失败");
    flushFailure = Failure{file, why, noSpace, true};
    current = Step::Stopped;
    return flushFailure;
}

bool DurabilityOrder::recordUndo(WalkPosition end, bool cancelled)
{
    // Rule 3: the pass back takes every unit before `end` for transformed on the disk.
    const bool inOrder = current == Step::Clean;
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
