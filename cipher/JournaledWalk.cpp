#include "cipher/JournaledWalk.h"

#include "cipher/WalkPass.h"
#include "platform/DataFlush.h"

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
    // Past a few hundred MiB the data flushed at once costs no less a byte; the bound keeps what a cancel waits for
    // (the window's flush before the pass back) and what the record holds (8 bytes a page) in proportion.
    return options.flush == Flush::None ? batchBytesOf(options) : 1024 * 1024 * 1024;
}

int JournaledWalk::windowFilesOf(const Options& options)
{
    if (options.windowFiles > 0) {
        return options.windowFiles;
    }
    if (options.flush == Flush::None) {
        return batchFilesOf(options);
    }
    // Where the flush goes through the handles that wrote (Windows), every file of the window stays open until the
    // window's flush: each open handle holds kernel memory, and keeps other programs from writing, renaming or
    // removing the file (a backup, a sync) for as long. A few batches of files there; the volume's one device flush
    // a window is then still shared by thousands of files.
    return DataFlush::flushesThroughHandles() ? 4 * batchFilesOf(options) : 32 * 1024;
}

WalkPosition JournaledWalk::end() const
{
    return {files.size(), 0};
}

JournaledWalk::Result JournaledWalk::run(const Progress& progress, const CancelRequest& cancelRequested)
{
    State state;
    state.end = end();
    WalkPass pass(root, files, key, journal, options, state, progress, cancelRequested);
    return pass.run(state, false);
}

JournaledWalk::Result
JournaledWalk::resume(const State& state, const Progress& progress, const CancelRequest& cancelRequested)
{
    WalkPass pass(root, files, key, journal, options, state, progress, cancelRequested);
    return pass.run(state, true);
}
