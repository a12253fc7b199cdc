#include "cipher/JournaledWalk.h"

#include "cipher/WalkPass.h"
#include "platform/DataFlush.h"

#include <climits>
#include <utility>

// The walk in parts: WalkPlan.cpp checks the files before it, WalkPass runs a pass over WalkBatches (forming the
// batches and windows), BatchIo (reading and writing on the pool), DurabilityOrder (the order of the record and the
// flushes, with its rules) and WalkProgress (the reports); WalkResume.cpp completes a pass from its record.

JournaledWalk::JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal)
    : JournaledWalk(std::move(root), std::move(files), std::move(key), journal, Options())
{}

JournaledWalk::JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal, Options options)
    : root(std::move(root)), files(std::move(files)), key(std::move(key)), journal(journal), options(options)
{}

qint64 JournaledWalk::windowBytesOf(const Options& options)
{
    if (options.windowBytes > 0) {
        return options.windowBytes;
    }
    // Windows of 256 MiB and of 1 GiB took the same time on a 1 GiB file and on a mixed tree (docs/durability.md):
    // the data's write-out starts with its writes, so a larger window saves a few flushes of little data. A smaller
    // one keeps what a cancel waits for (the window's flush), what the record holds (8 bytes a page) and what a
    // completion after a power cut reads again (the whole window) in proportion.
    return options.flush == Flush::None ? batchBytesOf(options) : 256 * 1024 * 1024;
}

int JournaledWalk::windowFilesOf(const Options& options)
{
    if (options.windowFiles > 0) {
        return options.windowFiles;
    }
    if (options.flush == Flush::None) {
        return batchFilesOf(options);
    }
    // Each window of small files costs a syncfs, which waits for whatever else the file system holds: 32,768 files
    // make 10 windows of 300,000 files instead of 293 batches. Where the flush goes through the handles that wrote
    // (Windows), every file of the window stays open until the window's flush: each open handle holds the system's
    // memory, and keeps other programs from writing, renaming or removing the file (a backup, a sync) for as long.
    // There up to 4,096 files (one batch of small files); the volume's one device flush a window is still shared by
    // thousands of them.
    return DataFlush::flushesThroughHandles() ? 4 * 1024 : 32 * 1024;
}

namespace {

// Whether a window's flush may run behind the walk: only then does a window grow past its size.
bool flushesBehind(const JournaledWalk::Options& options)
{
    return options.flush != JournaledWalk::Flush::None && !DataFlush::flushesThroughHandles();
}

} // namespace

qint64 JournaledWalk::largestWindowBytesOf(const Options& options)
{
    const qint64 window = windowBytesOf(options);
    return flushesBehind(options) ? window * qMax(1, options.windowGrowth) : window;
}

int JournaledWalk::largestWindowFilesOf(const Options& options)
{
    const qint64 window = windowFilesOf(options);
    return static_cast<int>(
        qMin<qint64>(flushesBehind(options) ? window * qMax(1, options.windowGrowth) : window, INT_MAX));
}

WalkPosition JournaledWalk::end() const
{
    return {files.size(), 0};
}

JournaledWalk::Result JournaledWalk::run(const Progress& progress,
                                         const CancelRequest& cancelRequested,
                                         const BesideLastFlush& besideLastFlush)
{
    State state;
    state.end = end();
    WalkPass pass(root, files, key, journal, options, state, progress, cancelRequested);
    return pass.run(state, false, besideLastFlush);
}

JournaledWalk::Result JournaledWalk::resume(const State& state,
                                            const Progress& progress,
                                            const CancelRequest& cancelRequested,
                                            const BesideLastFlush& besideLastFlush)
{
    WalkPass pass(root, files, key, journal, options, state, progress, cancelRequested);
    return pass.run(state, true, besideLastFlush);
}
