#pragma once

#include "cipher/JournaledWalk.h"

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

class WalkBatches;
class WorkerPool;

/// What a pass reports: its files done and its bytes read and written, batched by time, and the waits for the disk.
/// Every report is made on the walk's own thread.
class WalkProgress
{
public:
    using Direction = JournaledWalk::Direction;
    using Report = JournaledWalk::Report;

    WalkProgress(const WalkBatches& batches,
                 const QList<WalkFile>& files,
                 qint64 chunkSize,
                 const JournaledWalk::Progress& progress);

    void setDirection(Direction to) { direction = to; }
    Direction currentDirection() const { return direction; }

    /// A pass starts (or turns back) at `position`: its totals are taken anew, and reported at once.
    void start(WalkPosition position);

    /// Every unit before `position` is done (read and written).
    void report(WalkPosition position, bool now);
    /// The units from `position` on are being read: `bytesRead` of them so far.
    void reportRead(WalkPosition position, qint64 bytesRead, bool now = false);
    /// The last counts again, once progressIntervalMs has passed since the last report, or `now`.
    void reportBytes(bool now);

    /// A batch from `start` on is being written (`bytesWritten` of it so far, counted by the writing threads) while
    /// the next is read; until untrack().
    void track(WalkPosition start, const std::atomic<qint64>* bytesWritten);
    void untrack() { writingFrom.reset(); }

    /// Runs `wait` (a wait for the disk) on the pool and reports meanwhile, every waitReportMs: the bar stays, and a
    /// wait that lasts diskWaitShownMs is reported as one (Phase::WaitingForDisk), so that the window can say why.
    /// The pool must have no other piece of this walk in hand.
    bool waitReporting(WorkerPool& pool, const std::function<bool()>& wait);

    /// While the disk or the pool is waited for: how often the window hears from the walk.
    static constexpr int waitReportMs = 20;

private:
    // The bytes of the units before `p`.
    qint64 bytesAt(WalkPosition p) const;

    const WalkBatches& batches;
    const QList<WalkFile>& files;
    const qint64 chunkSize;
    const JournaledWalk::Progress& progress;
    Direction direction = Direction::Forward;
    std::vector<qint64> bytesBefore; // bytesBefore[k]: the sizes of files [0, k)
    qsizetype passFiles = 0;
    qint64 passBytes = 0;
    // The pass's bytes read and written so far, and its files done (see reportBytes).
    qint64 readTo = 0;
    qint64 writtenTo = 0;
    qsizetype filesDone = 0;
    std::optional<WalkPosition> writingFrom;
    const std::atomic<qint64>* writtenOfBatch = nullptr;
    QElapsedTimer sinceReport;
    std::optional<Report> lastReport;
};
