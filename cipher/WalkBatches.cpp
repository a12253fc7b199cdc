/*
 * Cuts the planned files into units of one chunk each and groups those into batches, slices and
 * write runs. A position is a file index with a chunk index; the loops start from normalized() and
 * step with after(), so files without units are passed over. The limits are fixed in the
 * constructor, and formBatch() and sliceOf() both apply them through addToBatch(), while
 * recordedBatch() goes by the page count alone.
 */
#include "cipher/WalkBatches.h"

#include "platform/NativePath.h"
#include "platform/NativeSpace.h"

#include <algorithm>

// The files, options and given-up set are held by reference, so they must outlive this object.
WalkBatches::WalkBatches(const QString& root,
                         const QList<WalkFile>& files,
                         const JournaledWalk::Options& options,
                         const QSet<qint64>& givenUp,
                         WalkPosition end)
    : files(files), options(options), givenUpSet(givenUp), passEnd(end)
{
    maxBytes = JournaledWalk::batchBytesOf(options);
    maxFiles = JournaledWalk::batchFilesOf(options);
    if (fileSystemIsCopyOnWrite(toNativePath(root).c_str())) {
        maxBytes = qMin(maxBytes, options.copyOnWriteBatchBytes);
        maxFiles = qMin(maxFiles, options.copyOnWriteBatchFiles);
    }
    // The files of a batch are open together, and those of the next one are opened while it is written; some
    // descriptors stay for the rest of the program (the threads' folders among them).
    constexpr int spareFiles = 256;
    // Half of what remains after the spare descriptors goes to each of two batches: with maxFiles
    // 1000 and 1024 allowed, (1024 - 256) / 2 = 384. The floor of 8 also covers an allowance below
    // the spare count.
    const long long allowed = openFilesAllowed(2 * static_cast<long long>(maxFiles) + spareFiles);
    maxFiles = static_cast<int>(std::min<long long>(maxFiles, std::max<long long>(8, (allowed - spareFiles) / 2)));
}

WalkPosition WalkBatches::normalized(WalkPosition p) const
{
    // The bound on the file comes first because chunksOf() indexes the list. An empty file has 0
    // chunks, so chunk 0 is already past it.
    while (p.file < fileCount() && (p.chunk >= chunksOf(p.file) || givenUpSet.contains(p.file))) {
        p = {p.file + 1, 0};
    }
    // One form for the end of the list, whatever chunk was passed in, so that positions there
    // compare equal.
    if (p.file >= fileCount()) {
        p = {fileCount(), 0};
    }
    return p;
}

qsizetype WalkBatches::filesInPass() const
{
    const WalkPosition last = passEnd;
    // An end of {3, 0} covers files 0 to 2, giving 3; {3, 2} reaches into file 3, giving 4.
    return static_cast<qsizetype>(qMin(fileCount(), last.chunk > 0 ? last.file + 1 : last.file));
}

Unit WalkBatches::unitAt(WalkPosition p) const
{
    Unit unit;
    unit.position = p;
    unit.offset = p.chunk * options.chunkSize;
    // The last chunk may be short: size 10 with chunks of 4 gives chunk 2 offset 8 and length 2.
    unit.length = qMin(options.chunkSize, files[p.file].size - unit.offset);
    return unit;
}

std::vector<Unit> WalkBatches::formBatch(WalkPosition from) const
{
    std::vector<Unit> units;
    qint64 bytes = 0;
    int filesInBatch = 0;
    WalkPosition p = normalized(from);
    while (inPass(p) && addToBatch(units, unitAt(p), &bytes, &filesInBatch)) {
        p = after(p);
    }
    return units;
}

bool WalkBatches::addToBatch(std::vector<Unit>& batch, Unit unit, qint64* bytes, int* filesInBatch) const
{
    const bool newFile = batch.empty() || batch.back().position.file != unit.position.file;
    // An empty batch takes its first unit whatever its length, so a chunk above maxBytes still
    // gets through. The file limit stops only a new file; further chunks of the current one go on.
    if (!batch.empty() && (*bytes + unit.length > maxBytes || (newFile && *filesInBatch >= maxFiles))) {
        return false;
    }
    unit.at = *bytes;
    *bytes += unit.length;
    *filesInBatch += newFile ? 1 : 0;
    batch.push_back(unit);
    return true;
}

std::optional<std::vector<Unit>> WalkBatches::recordedBatch(WalkPosition from, qint64 pages) const
{
    std::vector<Unit> units;
    qint64 counted = 0;
    qint64 bytes = 0;
    for (WalkPosition p = normalized(from); counted < pages && inPass(p); p = after(p)) {
        Unit unit = unitAt(p);
        unit.at = bytes;
        bytes += unit.length;
        counted += pagesOf(unit.length);
        units.push_back(unit);
    }
    // Units are taken whole, so the count can overshoot: units of 4 pages against a record of 10
    // reach 12, a misfit. Running out of units falls short and is refused too.
    if (counted != pages) {
        return std::nullopt;
    }
    return units;
}

std::vector<Unit> WalkBatches::sliceOf(const std::vector<Unit>& units, size_t* first) const
{
    std::vector<Unit> slice;
    qint64 bytes = 0;
    int filesInSlice = 0;
    // Each unit is passed by value: its new place in the buffer is set in the slice, and `units`
    // keeps its own.
    while (*first < units.size() && addToBatch(slice, units[*first], &bytes, &filesInSlice)) {
        ++*first;
    }
    return slice;
}

bool WalkBatches::windowFull(qint64 bytes, int filesInWindow, bool copyOnWrite, bool flushBehind) const
{
    if (copyOnWrite) {
        return true;
    }
    // The window's record keeps growing meanwhile; bounded so that it, and the check of the disk's space that
    // counts it, stay bounded.
    return flushBehind ? bytes >= JournaledWalk::largestWindowBytesOf(options) ||
                             filesInWindow >= JournaledWalk::largestWindowFilesOf(options)
                       : bytes >= JournaledWalk::windowBytesOf(options) ||
                             filesInWindow >= JournaledWalk::windowFilesOf(options);
}

std::vector<Run> WalkBatches::runsOf(const std::vector<Unit>& units)
{
    std::vector<Run> runs;
    runs.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        // Compares handles, not files, so these must be assigned before; only neighbouring units
        // are joined.
        if (!runs.empty() && units[runs.back().last].handle == units[i].handle) {
            runs.back().last = i;
            runs.back().length += units[i].length;
        } else {
            runs.push_back({i, i, units[i].offset, units[i].length, units[i].at});
        }
    }
    return runs;
}
