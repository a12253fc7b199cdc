#include "cipher/WalkPass.h"

#include "cipher/PageChecksum.h"
#include "cipher/WorkerPool.h"
#include "cipher/XorCipher.h"

#include <utility>

// The pass back keeps every file it transformed: it never drops a file it could not put back. Where it cannot
// reach one (a folder on the way renamed or no longer open to this user, the file made read-only, a write or close
// that fails), it stops with the record as it stands, every page of the window in flight in one of its two forms,
// as a kill at that moment would leave it; completing the record once the cause is gone puts every file back. The
// same holds for a forward batch that fails and cannot be put back whole. Only a record of an earlier version lists
// files it gave up (given_up); a pass resumed from one leaves those alone, and the list never grows.
//
// The order of the record, the writes and the flushes is DurabilityOrder's (its rules are at the top of
// DurabilityOrder.cpp): the pass asks it before every batch is written and before it turns back.

WalkPass::WalkPass(const QString& root,
                   const QList<WalkFile>& files,
                   const QByteArray& key,
                   WalkJournal& journal,
                   const JournaledWalk::Options& options,
                   const State& state,
                   const JournaledWalk::Progress& progressReport,
                   const JournaledWalk::CancelRequest& cancelRequested)
    : root(root), files(files), key(key), options(options), cancelRequested(cancelRequested), undoing(state.undoing),
      givenUpList(state.givenUp), givenUpSet(state.givenUp.cbegin(), state.givenUp.cend()), pool(WorkerPool::shared()),
      batches(root, files, options, givenUpSet, state.end), progress(batches, files, options.chunkSize, progressReport),
      order(journal,
            options.flush,
            root,
            files,
            givenUpList,
            [this](const std::function<bool()>& wait) { return progress.waitReporting(pool, wait); }),
      io(root, files, key, options, batches, progress, order, pool, state.undoing)
{
    progress.setDirection(!undoing          ? Direction::Forward
                          : state.cancelled ? Direction::BackAfterCancel
                                            : Direction::BackAfterFailure);
}

WalkPass::Result WalkPass::run(const State& state, bool resumingPass, const JournaledWalk::BesideLastFlush& beside)
{
    resuming = resumingPass;
    besideLastFlush = beside ? &beside : nullptr;
    if (const std::optional<QString> wrong = invalidSetup()) {
        return stopped(-1, *wrong);
    }
    // Reported before empty files at the start are passed over, so that the bar starts at 0.
    progress.start(state.done);
    WalkPosition position = batches.normalized(state.done);
    if (resuming) {
        if (std::optional<Result> misfit = checkTree(state, position)) {
            return *misfit;
        }
        if (!state.inFlight.isEmpty()) {
            std::optional<WalkPosition> settledTo;
            if (std::optional<Result> stop = settle(position, state.inFlight, &settledTo)) {
                return *stop;
            }
            position = *settledTo;
        }
    }
    return walkFrom(position);
}

std::optional<QString> WalkPass::invalidSetup() const
{
    const JournaledWalk::Options& o = options;
    if (key.size() != XorCipher::keyLength) {
        return QStringLiteral("密钥无效");
    }
    if (o.pageSize <= 0 || o.pageSize > PageChecksum::pageSize || o.pageSize % 64 != 0 || o.chunkSize <= 0 ||
        o.chunkSize % o.pageSize != 0 || o.batchBytes < 0 || o.batchFiles < 0 || o.windowBytes < 0 ||
        o.windowFiles < 0) {
        return QStringLiteral("进度记录的格式不受支持");
    }
    return std::nullopt;
}

WalkPass::Result WalkPass::walkFrom(WalkPosition position)
{
    while (batches.inPass(position)) {
        // Only here, between batches: every unit before `position` is done (once the batch in flight is) and none
        // after it is touched.
        if (!undoing && cancelRequested && cancelRequested()) {
            return cancelAt(position);
        }
        std::vector<Unit> units = batches.formBatch(position);
        if (units.empty()) {
            // Only empty or given-up files are left before the end (a pass back that ends at the first unit).
            position = batches.end();
            break;
        }
        size_t failedAt = 0;
        QByteArray sums;
        // Read while the batch before is written; it must be done before this one is recorded.
        std::optional<Failure> readFailure = io.readBatch(units, &failedAt, &sums);
        if (std::optional<WriteFailure> failed = finishWriting()) {
            return afterWriteFailure(*failed);
        }
        // Asked again now that the batch before is done: a cancel during it need not wait for this one too.
        if (!undoing && cancelRequested && cancelRequested()) {
            io.closeAndFlush(false);
            return cancelAt(position);
        }
        if (readFailure) {
            io.closeAndFlush(false);
            if (!undoing) {
                return failForward(units.front().position, *readFailure);
            }
            // Nothing of this batch is written yet, and the record ends before it: the pass stops with it.
            return stoppedWithRecord(cannotPutBack(readFailure->file, readFailure->error));
        }
        const WalkPosition batchStart = units.front().position;
        const WalkPosition batchEnd = batches.after(units.back().position);
        if (!order.recordBatch(batchStart, sums)) {
            io.closeAndFlush(false);
            // The window flushed behind the walk may have failed (rule 4): the record then stands over it.
            const std::optional<Failure> flushFailure = order.flushFailed() ? order.flushWindow() : std::nullopt;
            return flushFailure ? windowNotFlushed(*flushFailure) : journalFailed();
        }
        // A file that goes on in the next batch stays open for it.
        const qint64 goesOn = batchEnd.file == units.back().position.file ? batchEnd.file : -1;
        io.startWriting(std::move(units), goesOn, batchStart, batchEnd);
        position = batchEnd;
    }
    if (std::optional<WriteFailure> failed = finishWriting()) {
        return afterWriteFailure(*failed);
    }
    // The last window's flush, with the command's end prepared beside it after a forward pass (rule 9). Not on a
    // copy-on-write file system, where the last batch's old blocks are freed only by the flush: the end's writes
    // follow it, as the check before the walk counted.
    const bool beside = !undoing && besideLastFlush && !io.copyOnWrite();
    if (std::optional<Failure> failure = beside ? order.flushWindowBeside(*besideLastFlush) : order.flushWindow()) {
        return windowNotFlushed(*failure);
    }
    progress.report(position, true);
    Result result;
    result.unrestored = givenUpList;
    return result;
}

// The user cancelled, between two batches: every unit before `position` is done once the batch in flight is, and
// none after it is touched (nothing read since is open).
WalkPass::Result WalkPass::cancelAt(WalkPosition position)
{
    if (std::optional<WriteFailure> failed = finishWriting()) {
        return afterWriteFailure(*failed);
    }
    if (std::optional<Failure> failure = order.flushWindow()) {
        return windowNotFlushed(*failure);
    }
    io.dropCarried();
    return goBack(position, true);
}

// Waits for the batch in flight, if any, and ends it: its files closed (and noted for the window's flush), the
// window flushed when full: behind the walk while it goes on to the next window, at the end of the pass by
// walkFrom() before the pass ends, and on a copy-on-write file system (where the old blocks are freed only by the
// flush, and the check counts two batches) before the next batch. Forward: a failed write puts back everything the
// batch wrote. Back: a file that failed is given up and the others go on. The failure, if the walk must end.
std::optional<WalkPass::WriteFailure> WalkPass::finishWriting()
{
    if (!io.writing()) {
        return std::nullopt;
    }
    const BatchIo::Writing& w = io.waitForWriting();
    std::optional<Failure> failure = endWrite(w);
    bool windowFailed = false;
    if (!failure) {
        order.batchWritten(WalkBatches::batchLength(w.units), static_cast<int>(w.units.back().handle) + 1);
        // The pass's last window is flushed at its end (walkFrom()).
        const bool goesOn = batches.inPass(w.end);
        if (goesOn &&
            batches.windowFull(order.windowBytes(), order.windowFiles(), io.copyOnWrite(), order.flushingBehind())) {
            failure = !io.copyOnWrite() ? order.flushWindowBehind() : order.flushWindow();
            windowFailed = failure.has_value();
        }
    }
    const WalkPosition start = w.start;
    const WalkPosition end = w.end;
    io.endWriting(failure.has_value());
    if (failure) {
        return WriteFailure{*failure, windowFailed, start};
    }
    progress.report(end, true);
    return std::nullopt;
}

// What the batch's writes ended in, on the batch in hand (io.files(), io.bytes()).
std::optional<Failure> WalkPass::endWrite(const BatchIo::Writing& w)
{
    const std::vector<Unit>& units = w.units;
    const std::vector<Run>& runs = w.runs;
    std::vector<OpenFile>& openFiles = io.files();
    for (size_t r = 0; r < runs.size(); ++r) {
        if (w.written[r] == runs[r].length) {
            continue;
        }
        const qint64 file = openFiles[static_cast<size_t>(units[runs[r].first].handle)].file;
        const bool noSpace = w.why[r] == IoError::NoSpace;
        if (undoing || (noSpace && resuming)) {
            // The batch is on record, each of its pages in one of its two forms (a write cut short by a full disk
            // stops at a page of the page cache); completing the pass settles it once the cause is gone. Giving the
            // file up or going back would leave it changed for a reason that passes.
            io.closeAndFlush(true);
            return noSpace ? Failure{file, WalkFiles::noSpaceReason(), true, true}
                           : cannotPutBack(file, QStringLiteral("写入失败"));
        }
        if (w.written[r] == 0 && w.why[r] == IoError::None) {
            continue; // not begun: another run failed first
        }
        firstFailure = Failure{file, noSpace ? WalkFiles::noSpaceReason() : QStringLiteral("写入失败"), noSpace};
        return putBack(units, runs, w.written).value_or(*firstFailure);
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        if (w.resized[r]) {
            firstFailure = Failure{openFiles[static_cast<size_t>(units[runs[r].first].handle)].file,
                                   QStringLiteral("处理过程中文件被其他程序改动（大小已改变）")};
            return putBack(units, runs, w.written).value_or(*firstFailure);
        }
    }
    if (std::optional<Failure> failure = io.closeAndFlush(true, w.keepOpen, false)) {
        if (failure->noSpace && (undoing || resuming)) {
            failure->stop = true;
            return failure;
        }
        if (undoing) {
            return cannotPutBack(failure->file, failure->error);
        }
        firstFailure = failure;
        return putBack(units, runs, w.written).value_or(*failure);
    }
    return std::nullopt;
}

// Forward pass: writes the original bytes back over the first `written[r]` bytes of each run r, so that the batch is
// as it was before, and closes the batch's files, flushing what was put back. Where a file cannot be put back whole
// (no room on the disk, as on a copy-on-write file system, or the file cannot be reached or written), the failure
// that stops the pass: the batch is left to the record, which still fits it page by page, and nothing is given up.
std::optional<Failure>
WalkPass::putBack(const std::vector<Unit>& units, const std::vector<Run>& runs, const std::vector<qint64>& written)
{
    // The batch is still on record: its pages may be written back to the form the record also knows.
    Q_ASSERT_X(order.mayWrite(), "WalkPass::putBack", "a batch put back without its record");
    std::optional<Failure> stuck;
    std::vector<OpenFile>& openFiles = io.files();
    for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        const qint64 length = written[r];
        if (length == 0) {
            continue;
        }
        OpenFile& opened = openFiles[static_cast<size_t>(units[run.first].handle)];
        char* bytes = io.bytes().data() + run.at;
        XorCipher::transform(bytes, length, key);
        QString why = QStringLiteral("写入失败");
        NativeFile* handle = io.reopened(opened, &why);
        IoError error = IoError::None;
        if ((!handle || handle->writeAt(run.offset, bytes, length, &error) != length) && !stuck) {
            stuck = error == IoError::NoSpace ? Failure{opened.file, WalkFiles::noSpaceReason(), true, true}
                                              : cannotPutBack(opened.file, why);
        }
    }
    if (std::optional<Failure> failure = io.closeAndFlush(true)) {
        if (!stuck) {
            // What was put back, or written before, may not be on the disk: the record must keep the batch.
            stuck = failure->noSpace ? Failure{failure->file, WalkFiles::noSpaceReason(), true, true}
                                     : cannotPutBack(failure->file, failure->error);
        }
    }
    return stuck;
}

// Ends the walk after the batch written last failed (or its window's flush did): the batch read meanwhile, if any,
// is dropped unwritten first.
WalkPass::Result WalkPass::afterWriteFailure(const WriteFailure& failed)
{
    io.closeAndFlush(false);
    if (failed.windowNotFlushed) {
        return windowNotFlushed(failed.failure);
    }
    return failed.failure.stop ? stoppedWithRecord(failed.failure) : failForward(failed.batchStart, failed.failure);
}

// Turns the forward pass into the pass back over the units before `end`, every one of them done (a failed batch has
// been put back). The same for a failure and a cancel; only the record and the result tell them apart.
WalkPass::Result WalkPass::goBack(WalkPosition end, bool cancelled)
{
    // The pass back takes every unit before `end` for transformed on the disk.
    if (std::optional<Failure> failure = order.flushWindow()) {
        return windowNotFlushed(*failure);
    }
    if (!order.recordUndo(end, cancelled)) {
        return journalFailed();
    }
    undoing = true;
    progress.setDirection(cancelled ? Direction::BackAfterCancel : Direction::BackAfterFailure);
    batches.setEnd(end);
    io.turnBack();
    progress.start({0, 0});
    Result back = walkFrom({0, 0});
    if (back.status != Result::Status::Completed) {
        return back;
    }
    back.status = cancelled ? Result::Status::Cancelled : Result::Status::Undone;
    return back;
}

WalkPass::Result WalkPass::failForward(WalkPosition batchStart, const Failure& failure)
{
    firstFailure = failure;
    Result result = goBack(batchStart, false);
    if (result.status == Result::Status::Undone) {
        result.failedFile = failure.file;
        result.error = failure.error;
    }
    return result;
}

// The pass cannot put `file` back, for `why`: it stops with the record as it stands (see the top of this file).
// Named together with the failure that turned the pass back, if any.
Failure WalkPass::cannotPutBack(qint64 file, const QString& why) const
{
    Failure failure = firstFailure.value_or(Failure{});
    failure.noSpace = false;
    failure.stop = true;
    failure.unreachedFile = file;
    failure.unreachedError = why;
    return failure;
}

// --- results -----------------------------------------------------------------------------------------------------

// The window's data could not be flushed: the record still covers every page of it, so the pass stops with it, and
// completing the command settles the window once the disk takes it.
WalkPass::Result WalkPass::windowNotFlushed(const Failure& failure) const
{
    if (failure.noSpace) {
        return diskFull(failure);
    }
    Result result;
    result.status = Result::Status::FlushFailed;
    result.failedFile = failure.file;
    result.error = failure.error;
    result.unrestored = givenUpList;
    return result;
}

// A Failure that stops the pass, for a full disk or for a file it cannot put back.
WalkPass::Result WalkPass::stoppedWithRecord(const Failure& failure) const
{
    return failure.noSpace ? diskFull(failure) : blocked(failure);
}

WalkPass::Result WalkPass::blocked(const Failure& failure) const
{
    Q_ASSERT(failure.stop && !failure.unreachedError.isEmpty());
    Result result;
    result.status = Result::Status::Blocked;
    result.failedFile = failure.file;
    result.error = failure.error;
    result.unreachedFile = failure.unreachedFile;
    result.unreachedError = failure.unreachedError;
    result.cancelled = progress.currentDirection() == Direction::BackAfterCancel;
    result.unrestored = givenUpList;
    return result;
}

// The pass stops for a full disk, the record as it stands: completing it later, with space, goes on from there.
WalkPass::Result WalkPass::diskFull(const Failure& failure) const
{
    Result result;
    result.status = Result::Status::DiskFull;
    result.failedFile = failure.file;
    result.error = failure.error;
    result.unrestored = givenUpList;
    return result;
}

WalkPass::Result WalkPass::journalFailed() const
{
    Result result;
    result.status = Result::Status::JournalFailed;
    result.error = QStringLiteral("无法记录处理进度");
    result.unrestored = givenUpList;
    return result;
}

WalkPass::Result WalkPass::stopped(qint64 file, const QString& error) const
{
    Result result;
    result.status = Result::Status::Stopped;
    result.failedFile = file;
    result.error = error;
    return result;
}
