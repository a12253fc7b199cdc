#include "cipher/JournaledWalk.h"

#include "cipher/WalkPass.h"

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
