#pragma once

#include "cipher/JournaledWalk.h"
#include "cipher/WalkFiles.h"

#include <QSet>

#include <optional>
#include <utility>
#include <vector>

/// Forming the batches and windows of a pass: which units come next, how many go into a batch (by bytes and files,
/// lower on a copy-on-write file system or where few files may be open at once), when a window is full, and how a
/// batch is shared out between the pool's threads. Pure arithmetic over the planned files; reads and writes nothing.
class WalkBatches
{
public:
    /// `root`: the walk's folder, whose file system sets the batch's limits; `givenUp`: files the pass leaves alone;
    /// `end`: the pass covers the units before it; `threads`: the pool's, which the pieces are cut for.
    WalkBatches(const QString& root,
                const QList<WalkFile>& files,
                const JournaledWalk::Options& options,
                const QSet<qint64>& givenUp,
                WalkPosition end,
                int threads);

    // --- positions ---

    qint64 fileCount() const { return files.size(); }
    qint64 chunksOf(qint64 file) const { return (files[file].size + options.chunkSize - 1) / options.chunkSize; }
    /// The first unit at or after `p` that the pass works on: empty files and given-up files have none.
    WalkPosition normalized(WalkPosition p) const;
    WalkPosition after(WalkPosition p) const { return normalized({p.file, p.chunk + 1}); }
    /// For a position from normalized(): whether it is a unit of the pass.
    bool inPass(WalkPosition p) const { return p < passEnd; }
    WalkPosition end() const { return passEnd; }
    /// The pass turns back: it now covers the units before `end`.
    void setEnd(WalkPosition end) { passEnd = end; }
    /// The files the pass touches: up to the one its end lies in.
    qsizetype filesInPass() const;
    bool givenUp(qint64 file) const { return givenUpSet.contains(file); }

    Unit unitAt(WalkPosition p) const;
    qint64 pagesOf(qint64 length) const { return (length + options.pageSize - 1) / options.pageSize; }
    static qint64 batchLength(const std::vector<Unit>& units)
    {
        return units.empty() ? 0 : units.back().at + units.back().length;
    }

    // --- batches and windows ---

    qint64 batchBytes() const { return maxBytes; }
    int batchFiles() const { return maxFiles; }

    /// Units of one batch from `from` on: up to batchBytes (at least one unit) from up to batchFiles files.
    std::vector<Unit> formBatch(WalkPosition from) const;

    /// The units that a batch recorded with `pages` page checksums covers, from `from` on; nothing when the record
    /// does not fit the files.
    std::optional<std::vector<Unit>> recordedBatch(WalkPosition from, qint64 pages) const;

    /// The next slice of the recorded units from `*first` on, as formBatch() would cut it, placed in the buffer from 0.
    std::vector<Unit> sliceOf(const std::vector<Unit>& units, size_t* first) const;

    /// Whether a window holding `bytes` and `files` of batches written is full, so that its data is flushed now. On a
    /// copy-on-write file system the old blocks are freed only as the data is committed, and the check before the walk
    /// counts on two batches at most: there every batch is its own window.
    bool windowFull(qint64 bytes, int files, bool copyOnWrite) const;

    /// Runs of the units: each file's consecutive units, written with one call.
    static std::vector<Run> runsOf(const std::vector<Unit>& units);

    /// Consecutive items (units or runs) for the threads, each piece about an equal share of the work: its bytes, and
    /// for each file a fixed cost of its system calls, which is most of a small file's. `firstOfFile(i)`: whether item
    /// i starts a file.
    template <typename Length, typename StartsFile>
    std::vector<std::pair<size_t, size_t>> piecesOf(size_t count, Length length, StartsFile firstOfFile) const
    {
        constexpr qint64 costOfFile = 16 * 1024;
        qint64 total = 0;
        for (size_t i = 0; i < count; ++i) {
            total += length(i) + (firstOfFile(i) ? costOfFile : 0);
        }
        // A few pieces a thread, so that one slow file does not hold the others up; none so small that handing it out
        // costs more than it saves.
        const qint64 share = qMax<qint64>(total / (2 * threads) + 1, 4 * costOfFile);
        std::vector<std::pair<size_t, size_t>> pieces;
        qint64 inPiece = 0;
        for (size_t i = 0; i < count; ++i) {
            if (pieces.empty() || inPiece >= share) {
                pieces.push_back({i, i});
                inPiece = 0;
            }
            inPiece += length(i) + (firstOfFile(i) ? costOfFile : 0);
            pieces.back().second = i + 1;
        }
        return pieces;
    }

private:
    // Adds the unit to a batch being formed, placed in the buffer after the others, unless the batch is full.
    // `*bytes`, `*files`: what the batch holds so far.
    bool addToBatch(std::vector<Unit>& batch, Unit unit, qint64* bytes, int* files) const;

    const QList<WalkFile>& files;
    const JournaledWalk::Options& options;
    const QSet<qint64>& givenUpSet;
    WalkPosition passEnd;
    int threads;
    // The batch limits the pass goes by: the options', lower on a copy-on-write file system or where fewer files
    // may be open at once.
    qint64 maxBytes = 0;
    int maxFiles = 0;
};
