#pragma once

#include "cipher/JournaledWalk.h"
#include "cipher/WalkFiles.h"

#include <QSet>

#include <optional>
#include <utility>
#include <vector>

/// Forming the batches and windows of a pass: which units come next, how many go into a batch (by bytes and files,
/// lower on a copy-on-write file system or where few files may be open at once), when a window is full, and the runs
/// a batch is written in. Pure arithmetic over the planned files; reads and writes nothing.
class WalkBatches
{
public:
    /// `root`: the walk's folder, whose file system sets the batch's limits; `givenUp`: files the pass leaves alone;
    /// `end`: the pass covers the units before it.
    WalkBatches(const QString& root,
                const QList<WalkFile>& files,
                const JournaledWalk::Options& options,
                const QSet<qint64>& givenUp,
                WalkPosition end);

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

    /// Whether a window holding `bytes` and `files` of batches written is full, so that its data is flushed now. While
    /// the flush of the window before runs behind the walk (`flushBehind`), ending this one would wait for it: the
    /// window then takes more batches, up to its largest size (JournaledWalk::largestWindowBytesOf), and ends at the
    /// first batch after that flush has returned. On a copy-on-write file system the old blocks are freed only as the
    /// data is committed, and the check before the walk counts on two batches at most: there every batch is its own
    /// window.
    bool windowFull(qint64 bytes, int files, bool copyOnWrite, bool flushBehind) const;

    /// Runs of the units: each file's consecutive units, ended together (its size checked, the file closed) once all
    /// of them are written.
    static std::vector<Run> runsOf(const std::vector<Unit>& units);

private:
    // Adds the unit to a batch being formed, placed in the buffer after the others, unless the batch is full.
    // `*bytes`, `*files`: what the batch holds so far.
    bool addToBatch(std::vector<Unit>& batch, Unit unit, qint64* bytes, int* files) const;

    const QList<WalkFile>& files;
    const JournaledWalk::Options& options;
    const QSet<qint64>& givenUpSet;
    WalkPosition passEnd;
    // The batch limits the pass goes by: the options', lower on a copy-on-write file system or where fewer files
    // may be open at once.
    qint64 maxBytes = 0;
    int maxFiles = 0;
};
