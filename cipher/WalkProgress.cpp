#include "cipher/WalkProgress.h"

#include "cipher/WalkBatches.h"
#include "cipher/WorkerPool.h"

WalkProgress::WalkProgress(const WalkBatches& batches,
                           const QList<WalkFile>& files,
                           qint64 chunkSize,
                           const JournaledWalk::Progress& progress)
    : batches(batches), files(files), chunkSize(chunkSize), progress(progress)
{
    bytesBefore.reserve(static_cast<size_t>(files.size()) + 1);
    bytesBefore.push_back(0);
    for (const WalkFile& file : files) {
        bytesBefore.push_back(bytesBefore.back() + file.size);
    }
}

void WalkProgress::start(WalkPosition position)
{
    passFiles = batches.filesInPass();
    passBytes = bytesAt(batches.end());
    readTo = 0;
    writtenTo = 0;
    filesDone = 0;
    sinceReport.start();
    report(position, true);
}

qint64 WalkProgress::bytesAt(WalkPosition p) const
{
    if (p.file >= files.size()) {
        return bytesBefore.back();
    }
    const auto file = static_cast<size_t>(p.file);
    return bytesBefore[file] + qMin(p.chunk * chunkSize, files[p.file].size);
}

void WalkProgress::report(WalkPosition position, bool now)
{
    writtenTo = batches.inPass(position) ? bytesAt(position) : passBytes;
    filesDone = batches.inPass(position) ? static_cast<qsizetype>(position.file) : passFiles;
    // Nothing is written before it is read.
    readTo = qMax(readTo, writtenTo);
    reportBytes(now);
}

void WalkProgress::reportRead(WalkPosition position, qint64 bytesRead, bool now)
{
    readTo = bytesAt(position) + bytesRead;
    reportBytes(now);
}

void WalkProgress::track(WalkPosition start, const std::atomic<qint64>* bytesWritten)
{
    writingFrom = start;
    writtenOfBatch = bytesWritten;
}

// The bar counts half of the bytes read (and transformed in memory) and half of those written. Each count only grows
// within a pass, while the next batch is read during the write of the one before; a bar after the batch read alone,
// or after the batch written alone, would step back whenever the walk turns from one to the other.
void WalkProgress::reportBytes(bool now)
{
    if (writingFrom) {
        writtenTo = bytesAt(*writingFrom) + writtenOfBatch->load();
        filesDone = static_cast<qsizetype>(writingFrom->file);
    }
    if (!progress || (!now && sinceReport.elapsed() < JournaledWalk::progressIntervalMs)) {
        return;
    }
    Q_ASSERT(readTo >= writtenTo);
    Report at;
    at.done = qMin(filesDone, passFiles);
    at.total = passFiles;
    at.bytesTotal = passBytes;
    at.bytesDone = qMin((readTo + writtenTo) / 2, passBytes);
    at.direction = direction;
    progress(at);
    lastReport = at;
    sinceReport.restart();
}

bool WalkProgress::waitReporting(WorkerPool& pool, const std::function<bool()>& wait)
{
    QElapsedTimer waited;
    waited.start();
    bool reportedWaiting = false;
    bool ok = false;
    pool.run(
        1,
        [&](int, int) { ok = wait(); },
        [&] {
            if (progress && lastReport) {
                Report at = *lastReport;
                if (waited.elapsed() >= JournaledWalk::diskWaitShownMs) {
                    at.phase = JournaledWalk::Phase::WaitingForDisk;
                    reportedWaiting = true;
                }
                progress(at);
            }
        },
        waitReportMs);
    if (reportedWaiting) {
        progress(*lastReport);
    }
    return ok;
}
