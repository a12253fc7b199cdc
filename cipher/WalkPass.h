#pragma once

#include "cipher/BatchIo.h"
#include "cipher/DurabilityOrder.h"
#include "cipher/JournaledWalk.h"
#include "cipher/WalkBatches.h"
#include "cipher/WalkFiles.h"
#include "cipher/WalkProgress.h"

#include <QSet>

#include <optional>
#include <vector>

class WorkerPool;

/// One pass of a journaled walk, forward or back: the steps of the walk over its parts. WalkBatches forms the
/// batches, BatchIo reads and writes them on the pool, DurabilityOrder orders their record and their flush, and
/// WalkProgress reports. The pass decides what a failure turns into: a pass back, or a stop with the record as it
/// stands (see the top of WalkPass.cpp). Resuming from a record is in WalkResume.cpp.
class WalkPass
{
public:
    using Result = JournaledWalk::Result;
    using State = JournaledWalk::State;
    using Direction = JournaledWalk::Direction;

    WalkPass(const QString& root,
             const QList<WalkFile>& files,
             const QByteArray& key,
             WalkJournal& journal,
             const JournaledWalk::Options& options,
             const State& state,
             const JournaledWalk::Progress& progress,
             const JournaledWalk::CancelRequest& cancelRequested);

    /// The pass from `state` on; `resuming`: from a record, checked against the files and settled first.
    /// `besideLastFlush`: run while a forward pass's last flush runs (JournaledWalk::BesideLastFlush).
    Result run(const State& state, bool resuming, const JournaledWalk::BesideLastFlush& besideLastFlush = {});

private:
    // --- the pass (WalkPass.cpp) ---

    // The batch written last, and what its write ended in, for the walk.
    struct WriteFailure
    {
        Failure failure;
        bool windowNotFlushed = false; // written, but the window's flush after it failed
        WalkPosition batchStart;
    };

    std::optional<QString> invalidSetup() const;
    Result walkFrom(WalkPosition position);
    Result cancelAt(WalkPosition position);
    std::optional<WriteFailure> finishWriting();
    std::optional<Failure> endWrite(const BatchIo::Writing& w);
    std::optional<Failure>
    putBack(const std::vector<Unit>& units, const std::vector<Run>& runs, const std::vector<qint64>& written);
    Result afterWriteFailure(const WriteFailure& failed);
    Result goBack(WalkPosition end, bool cancelled);
    Result failForward(WalkPosition batchStart, const Failure& failure);
    Failure cannotPutBack(qint64 file, const QString& why) const;

    // --- results ---

    Result windowNotFlushed(const Failure& failure) const;
    Result stoppedWithRecord(const Failure& failure) const;
    Result blocked(const Failure& failure) const;
    Result diskFull(const Failure& failure) const;
    Result journalFailed() const;
    Result stopped(qint64 file, const QString& error) const;

    // --- resuming (WalkResume.cpp) ---

    enum class PageState
    {
        AsPlanned,
        Transformed,
        Either, // in the batch in flight: settle() tells
    };
    PageState stateOfUnit(WalkPosition unit, const State& state, WalkPosition from, WalkPosition flightEnd) const;
    PageState stateOfPage(qint64 file,
                          qint64 start,
                          qint64 length,
                          const State& state,
                          WalkPosition from,
                          WalkPosition flightEnd) const;
    std::optional<Result> checkTree(const State& state, WalkPosition from);
    std::optional<Result> settle(WalkPosition from, const QByteArray& recorded, std::optional<WalkPosition>* settledTo);
    std::optional<Result> settleSlice(std::vector<Unit>& units, const QByteArray& recorded, qint64* index);

    const QString& root;
    const QList<WalkFile>& files;
    const QByteArray& key;
    const JournaledWalk::Options& options;
    const JournaledWalk::CancelRequest& cancelRequested;
    bool undoing;
    bool resuming = false;
    const JournaledWalk::BesideLastFlush* besideLastFlush = nullptr;
    // Files that an earlier version's pass back gave up, as its record lists them: left alone, and never more of
    // them (see the top of WalkPass.cpp).
    const QList<qint64> givenUpList;
    const QSet<qint64> givenUpSet;
    // The forward pass's failure that turned it back; none after a cancel, or in a pass back resumed from a record.
    std::optional<Failure> firstFailure;
    WorkerPool& pool;
    WalkBatches batches;
    WalkProgress progress;
    DurabilityOrder order;
    BatchIo io;
};
