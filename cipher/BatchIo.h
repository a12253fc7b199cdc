#pragma once

#include "cipher/JournaledWalk.h"
#include "cipher/WalkFiles.h"
#include "cipher/WorkerPool.h"
#include "platform/NativeFiles.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class DurabilityOrder;
class WalkBatches;
class WalkProgress;

/// A batch's bytes, starting at a page boundary. The system copies every byte read or written between the page cache
/// and this buffer, and on some processors (the AMD EPYC of our machines among them) such copies take over twice as
/// long into or out of a buffer that starts a few bytes off a page boundary (as a large allocation starts, behind its
/// header). A large file's chunks then start at page boundaries too.
class BatchBytes
{
public:
    BatchBytes() = default;
    BatchBytes(BatchBytes&&) = default;
    BatchBytes& operator=(BatchBytes&&) = default;
    // A copy would share the bytes behind `start` without QByteArray knowing of the writes.
    BatchBytes(const BatchBytes&) = delete;
    BatchBytes& operator=(const BatchBytes&) = delete;

    qint64 size() const { return length; }
    char* data() { return start; }
    const char* constData() const { return start; }

    void allocate(qint64 size);

private:
    static constexpr quintptr alignment = 4096;
    // Moving a QByteArray keeps its bytes where they are, so `start` stays valid when a BatchBytes is swapped.
    QByteArray storage;
    char* start = nullptr;
    qint64 length = 0;
};

/// Reading and writing the files of a pass on the walk's one pool: the files of a batch are opened, read and
/// checksummed several at a time, and the batch written while the next is read. Every write goes through here, and
/// only where the durability order allows it (DurabilityOrder::mayWrite()); what was written is noted for its flush.
class BatchIo
{
public:
    /// The batch written, or being written, while the next one is read. Each run (a file's units) is written by one
    /// thread with one call: the system takes one write at a time on a file (ext4 and XFS hold the file's lock for
    /// the whole write), so that threads writing the chunks of one file would only wait for each other, while a
    /// thread left free reads the next batch meanwhile.
    struct Writing
    {
        std::vector<Unit> units;
        std::vector<Run> runs;
        std::vector<qint64> written;
        std::vector<IoError> why;
        std::vector<char> resized;
        std::vector<size_t> pieceStarts;     // the first run of each piece, then runs.size()
        std::atomic<qint64> bytesWritten{0}; // added to once a piece
        std::atomic<bool> failing{false};
        qint64 keepOpen = -1;
        WalkPosition start;
        WalkPosition end;
        std::shared_ptr<WorkerPool::Job> job;
    };

    BatchIo(const QString& root,
            const QList<WalkFile>& files,
            const QByteArray& key,
            const JournaledWalk::Options& options,
            const WalkBatches& batches,
            WalkProgress& progress,
            DurabilityOrder& order,
            WorkerPool& pool,
            bool undoing);
    ~BatchIo();
    BatchIo(const BatchIo&) = delete;
    BatchIo& operator=(const BatchIo&) = delete;

    /// The pass turns back: every file is reached anew from the folder, by its recorded path, as a completion would
    /// reach it. Through the folders the forward pass's threads still hold open, a file in a folder renamed meanwhile
    /// would be reached or not depending on the thread that comes to it.
    void turnBack();

    /// Opens a file of the walk through the folder, as the file planned: nothing but that file, at its planned size.
    std::optional<Failure> openPlanned(qint64 file, NativeFile* handle);

    /// Opens and reads every unit, several files or chunks at a time on the pool's threads (each file opened once, by
    /// whichever thread comes to it first). On a failure, `*failedAt` is the index of the first unit whose file
    /// failed: every unit before it has been read. With `sums`, each unit is also checksummed page by page and
    /// transformed in memory right after it is read, while its bytes are still in the processor's cache.
    std::optional<Failure> readBatch(std::vector<Unit>& units, size_t* failedAt, QByteArray* sums = nullptr);

    /// The files and the bytes of the batch in hand.
    std::vector<OpenFile>& files() { return openFiles; }
    BatchBytes& bytes() { return buffer; }

    /// Closes the batch's files and, with flushing on, puts what they got on the disk, together with everything the
    /// window wrote before (`flushNow`), or only notes them for the window's flush. The first failure is returned
    /// (the file it concerns); every file is closed whatever happens, but `keepOpen`, which the next batch goes on
    /// with (it holds the handle too). The batch's files stay listed, closed, until the batch is ended, so that a
    /// failure can still reopen them to put bytes back.
    std::optional<Failure> closeAndFlush(bool written, qint64 keepOpen = -1, bool flushNow = true);

    /// The batch's file, open again if it was closed; null, with why, when it cannot be reached as the file the batch
    /// read.
    NativeFile* reopened(OpenFile& opened, QString* why);

    /// Starts writing the batch just read and recorded, several files at a time on the pool's threads, and returns:
    /// the next batch is read meanwhile. Its files and buffer become the batch in flight's until waitForWriting().
    /// Forward: a failure stops the writing of runs not yet begun. A file that goes on in the next batch (`keepOpen`)
    /// is handed on to it, still open.
    void startWriting(std::vector<Unit> units, qint64 keepOpen, WalkPosition start, WalkPosition end);

    /// The batch in flight, if any.
    const Writing* writing() const { return inFlight.get(); }

    /// Waits for the batch in flight, and makes its files and buffer the batch in hand's while it is ended.
    const Writing& waitForWriting();

    /// The batch in flight is ended: the batch read meanwhile is the batch in hand again. `failed`: the walk ends, and
    /// no batch goes on with the file handed on.
    void endWriting(bool failed);

    /// The file handed on to the next batch, which will not come: closed.
    void dropCarried();

    /// Whether a file system of the files met so far is copy-on-write.
    bool copyOnWrite() const { return copyOnWriteMet; }

private:
    std::optional<Failure> openForBatch(OpenFile& opened, NativeTree* branch);
    bool asPlanned(const Unit& unit, const char* sums) const;
    char* bufferFor(const std::vector<Unit>& units);
    void noteFileSystem(const OpenFile& opened);
    void writeRun(Writing& w, size_t r);

    const QString& root;
    const QList<WalkFile>& walkFiles;
    const QByteArray& key;
    const JournaledWalk::Options& options;
    const WalkBatches& batches;
    WalkProgress& progress;
    DurabilityOrder& order;
    WorkerPool& pool;
    bool undoing = false;
    NativeTree tree;
    // One per thread of the pool; null where the folder cannot be opened.
    std::vector<std::unique_ptr<NativeTree>> trees;
    std::vector<OpenFile> openFiles;
    std::optional<OpenFile> carried; // the last file of the batch before, going on in the next one
    BatchBytes buffer;
    // The batch being written while the next one is read: its files and buffer, and how its writes go.
    std::vector<OpenFile> writingFiles;
    BatchBytes writingBuffer;
    std::unique_ptr<Writing> inFlight;
    std::vector<quint64> volumesSeen;
    bool copyOnWriteMet = false;
    static constexpr qint64 writeOutFrom = 256 * 1024;
};
