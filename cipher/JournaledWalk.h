#pragma once

#include "cipher/PageChecksum.h"
#include "platform/NativeFiles.h"
#include "records/FileProblem.h"
#include "records/WalkFile.h"
#include "records/WalkPosition.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

/// The durable record a journaled walk keeps, so that a walk cut short at any moment can be completed later. The walk
/// calls it only through DurabilityOrder, in the order whose rules are at the top of DurabilityOrder.cpp.
class WalkJournal
{
public:
    virtual ~WalkJournal() = default;

    /// Makes the units from `start` on that `pageSums` covers (8 bytes little-endian per page, in walk order) the ones
    /// in flight: every unit before `start` is done and on the disk, and `pageSums` hold the checksums of the pages of
    /// every batch written since (the window), the last one's before the pass writes it. Within a window `start`
    /// stays the same and `pageSums` only grows at its end; a new window starts anew. `givenUp`: the files an earlier
    /// version's pass back gave up, as the record being completed lists them (JournaledWalk::State::givenUp); the
    /// walk adds none. Must be on record (on the disk, where the pass flushes) when it returns true: the walk writes
    /// the last batch only then.
    [[nodiscard]] virtual bool
    recordBatch(WalkPosition start, const QByteArray& pageSums, const QList<qint64>& givenUp) = 0;

    /// The forward pass failed, or was cancelled (`cancelled`); from now on the pass transforms the units before `end`
    /// back, from the first one. `givenUp` as for recordBatch(): files the pass back leaves alone.
    [[nodiscard]] virtual bool recordUndo(WalkPosition end, const QList<qint64>& givenUp, bool cancelled) = 0;

    /// What is left to do, after recordBatch() returned true, before the batch is on record on the disk: a wait that
    /// the walk runs on a thread of its own while it keeps reporting, true once it is. Empty when recordBatch()
    /// waited itself.
    virtual std::function<bool()> durability() { return {}; }
};

/// The folder transform over a planned list of files, in batches recorded in a WalkJournal before they are written,
/// so that a walk killed at any moment, and any walk that failed and was being transformed back, can be completed
/// by resume() after a restart without losing a byte.
///
/// Per batch (up to batchBytes of chunks from up to batchFiles files): read every chunk, checksum each page and
/// transform it in memory, record the checksums of the window so far, then write the chunks and start their
/// write-out to the disk without waiting (where the system can). With flushing on, the data of a window (the batches
/// up to windowBytes or windowFiles) is flushed once at its end, before the record moves past it; on Windows through
/// the handles that wrote it, which stay open until then (DataFlush::flushesThroughHandles()). A page of the window on
/// disk then either matches its checksum (not written yet) or matches it once transformed again (written), so the
/// window in flight can be settled after a kill or a power cut. A file that fails turns the walk into a pass back over
/// everything done. The pass back never drops a file it could not put back: where it cannot reach or write one (a
/// folder on the way renamed, or closed to this user; the file made read-only), it stops with the record as it stands
/// (Result::Status::Blocked), and resume() puts every file back once the cause is gone; the same for a failed forward
/// batch that cannot be put back whole. Files are opened with NativeFile: links and non-regular files are refused. The
/// files of a batch are opened, read and written several at a time by a few threads (WorkerPool), and the next batch is
/// read while one is written; reading changes nothing, and a batch is recorded only once the one before is written
/// (and, at a window's end, flushed). Memory stays at about two batches.
class JournaledWalk
{
public:
    /// How the data reaches the disk before the journal moves on (what a power loss can take back).
    enum class Flush
    {
        None,       ///< only what the system writes on its own: safe against a killed program, not a power loss
        EachFile,   ///< fdatasync / FlushFileBuffers on every file of a batch
        FileSystem, ///< syncfs once per batch and file system on Linux; elsewhere EachFile
    };

    /// The product's choice: see docs/durability.md for what it costs and what it guarantees.
    static constexpr Flush defaultFlush = Flush::FileSystem;

    /// Size of the pieces (units) a file is transformed in; memory use does not grow with the file.
    static constexpr qint64 chunkSize = 1024 * 1024;
    /// How often the walk reports while it reads and writes, in milliseconds.
    static constexpr int progressIntervalMs = 20;

    struct Options
    {
        qint64 chunkSize = JournaledWalk::chunkSize;
        /// A divisor of chunkSize, a multiple of 64, at most PageChecksum::pageSize.
        qint64 pageSize = PageChecksum::pageSize;
        /// 0: the walk's own choice (batchBytesOf, batchFilesOf). The files of a batch are open together: the walk
        /// raises the process's limit of open files for them where it may, and takes fewer where it cannot.
        qint64 batchBytes = 0;
        int batchFiles = 0;
        /// Where the folder's file system is copy-on-write (btrfs): there the old blocks of what a batch rewrote are
        /// freed only once it is flushed, and the check before the walk counts two batches of this size.
        qint64 copyOnWriteBatchBytes = 4 * 1024 * 1024;
        int copyOnWriteBatchFiles = 256;
        /// The batches between two flushes of the data (a window): the flush comes once a window holds this many
        /// bytes or files, before a pass back, and at the end of the pass. Every batch of the window stays on
        /// record until then. 0: the walk's own choice (windowBytesOf, windowFilesOf).
        qint64 windowBytes = 0;
        int windowFiles = 0;
        /// How many times those a full window may grow to while the flush of the window before still runs behind the
        /// walk (largestWindowBytesOf, largestWindowFilesOf); 1: a window ends at its size and waits for that flush.
        int windowGrowth = 4;
        Flush flush = defaultFlush;
    };

    /// The batch the walk takes with these options: 32 MiB whether it flushes or not. Each batch costs its record
    /// and a hand-over to the threads and back, and a batch of few chunks leaves most threads idle (a 4 MiB batch of
    /// a large file is four chunks for fifteen threads): unflushed, 4 MiB batches, once meant to stay in the
    /// processor's cache, took about twice as long on a tree of large files (see docs/walk.md). Flushed, up to 4,096
    /// files: every record then waits for a flush of the log, which on a busy disk waits behind the data's write-out,
    /// and at 1,024 files that was the largest serial cost on small files (20 records on 20,000 files of 4 KiB, 293
    /// on 300,000 tiny files; 5 and 74 now; see docs/durability.md). Unflushed the record waits for nothing, and 4,096
    /// files measured no faster than 1,024. Two batches stay within the open files a default hard limit allows (the
    /// walk takes fewer where it cannot raise its own), and on Windows a batch is one window.
    static qint64 batchBytesOf(const Options& options)
    {
        return options.batchBytes > 0 ? options.batchBytes : 32 * 1024 * 1024;
    }
    static int batchFilesOf(const Options& options)
    {
        return options.batchFiles > 0 ? options.batchFiles : options.flush == Flush::None ? 1024 : 4096;
    }

    /// The window the walk takes with these options: when it flushes, many batches (up to 256 MiB from up to 32,768
    /// files; fewer files where the flush goes through the handles that wrote, which stay open until then), so that
    /// the data is flushed once for them all, as a plain loop flushes once at its end; each batch still has its record
    /// on the disk before it is written, which costs a flush of the record's log, not of the data. Without flushing a
    /// window is one batch whatever is asked (every batch is as good as on the disk once written). On a copy-on-write
    /// file system every batch is its own window whatever these say (WalkBatches::windowFull()).
    static qint64 windowBytesOf(const Options& options);
    static int windowFilesOf(const Options& options);
    /// The most a window may hold: a full window whose flush would have to wait for the flush behind the walk (the
    /// window before's) goes on taking batches until that flush has returned, up to windowGrowth times its size, so
    /// that the walk keeps the disk busy instead of waiting for it. Where no flush runs behind the walk (no flushing,
    /// flushes through the handles that wrote) the same as windowBytesOf and windowFilesOf. What counts on the
    /// window's size (the record's checksums, the check of the disk's space) counts these.
    static qint64 largestWindowBytesOf(const Options& options);
    static int largestWindowFilesOf(const Options& options);

    /// Where a pass stands, as its journal recorded it.
    struct State
    {
        bool undoing = false;   ///< the pass transforms back what a failed forward pass did
        bool cancelled = false; ///< undoing: the forward pass was cancelled rather than failed
        WalkPosition end;       ///< the pass covers the units before it
        WalkPosition done;      ///< every unit before it is done
        QByteArray inFlight;    ///< page checksums of the window that starts at `done`; empty when none
        /// Files an earlier version's pass back gave up (records of this version list none): left alone.
        QList<qint64> givenUp;
    };

    struct Result
    {
        enum class Status
        {
            Completed,     ///< the pass covered everything (for a pass back: the files are as before the command)
            Undone,        ///< a file failed the forward pass; everything done has been transformed back
            Cancelled,     ///< the forward pass was cancelled; everything done has been transformed back
            Stopped,       ///< resume: the files no longer fit the record; nothing (more) was changed
            JournalFailed, ///< the journal could not record a step; what it holds still matches the files
            /// The data written could not be put on the disk (failedFile, -1 when not known, and why): the pass
            /// stopped, its journal still fits the files, and resume() completes it once the cause is gone.
            FlushFailed,
            /// A write found the disk full where going back was not possible or not wanted (a pass back, a resumed
            /// pass, or a batch that could not be put back): the pass stopped, its journal still fits the files, and
            /// resume() completes it once space is freed.
            DiskFull,
            /// A file failed (failedFile), or the forward pass was cancelled (`cancelled`), and a file transformed
            /// could not be reached or written to put it back (unreachedFile): the pass stopped, its journal still
            /// fits the files, and resume() completes it once the cause is gone.
            Blocked,
        };
        Status status = Status::Completed;
        /// Undone, DiskFull: the file that failed; Stopped: the file that does not fit; Blocked: the file that turned
        /// the walk back (not known in a pass back resumed from its record); -1 when there is none.
        qint64 failedFile = -1;
        QString error; ///< why, for the user
        /// Blocked: the file that could not be put back (-1: the folder itself), and why.
        qint64 unreachedFile = -1;
        QString unreachedError;
        /// Blocked: the pass back follows a cancel rather than a failure.
        bool cancelled = false;
        /// Files an earlier version's pass back gave up, as the record being completed lists them; empty otherwise.
        QList<qint64> unrestored;
    };

    /// What a pass is doing when it reports.
    enum class Direction
    {
        Forward,
        BackAfterFailure, ///< a file failed: everything done goes back
        BackAfterCancel,  ///< the user cancelled: everything done goes back
    };

    /// What the walk is busy with when it reports.
    enum class Phase
    {
        Working,        ///< reading and writing files
        WaitingForDisk, ///< waiting for the disk (the window's flush, the record's) longer than diskWaitShownMs
        Finishing,      ///< the walk is over; the command saves its outcome in the registry (FolderCommand)
    };

    /// Where the current pass stands. A pass back starts again from 0, with its own totals.
    struct Report
    {
        qsizetype done = 0;  ///< files whose every unit is done
        qsizetype total = 0; ///< files in the pass
        /// Half the bytes read plus half the bytes written: never less than in the report before within a pass.
        qint64 bytesDone = 0;
        qint64 bytesTotal = 0;
        Direction direction = Direction::Forward;
        Phase phase = Phase::Working;
    };

    /// How long a wait for the disk lasts before the walk reports it as one (Phase::WaitingForDisk).
    static constexpr int diskWaitShownMs = 500;

    /// Reported on the walk's own thread: at the start of a pass, then batched by time
    /// (progressIntervalMs) while the threads read and write (so also within a large file), once each
    /// batch is read and once it is written, at its end, and while it waits for the disk (the last report again, as
    /// WaitingForDisk once the wait has lasted diskWaitShownMs, and once more as Working when it is over).
    using Progress = std::function<void(const Report&)>;

    /// Asked between two batches of a forward pass: true turns the pass into the pass back over everything done,
    /// recorded as a cancel (Result::Status::Cancelled). Never asked during a pass back.
    using CancelRequest = std::function<bool()>;

    /// Run on the walk's thread by a forward pass that has written every file, while the data of its last window is
    /// flushed: the command's end prepared, not committed (DurabilityOrder.cpp, rule 9). The pass completes only once
    /// that flush has passed; after a failed one it returns FlushFailed or DiskFull as for any window's flush. Not
    /// run on a copy-on-write file system, whose last flush frees the old blocks the end's writes may need.
    using BesideLastFlush = std::function<void()>;

    /// The check before a walk: every listed file (its path below `root`, as FolderCipher::Tree::files has it)
    /// opened once below `root` (never created, links refused), its identity, size and fingerprints (as it is, and
    /// transformed with `key`) taken, and a file met again under another name (a hard link) listed only the first
    /// time.
    struct Plan
    {
        /// Below `root`, as listed (WalkFile::path).
        QList<WalkFile> files;
        /// listedDone[k]: how many of the listed names are done once files[0, k) are; listedDone.size() is
        /// files.size() + 1.
        QList<qsizetype> listedDone;
        /// Names that could not be opened for reading and writing, or read, with why (as the check found it); the walk
        /// must not start while there are any. Absolute paths, for the user.
        QList<FileProblem> unopenable;
        /// Files with more names (hard links) than the list holds, by the first name listed (absolute): a name outside
        /// the folder would see the file change while nothing records it there. Also a file with several names whose
        /// identity is not known, since its names cannot be counted.
        QStringList linkedOutside;
    };
    /// `listed` is taken over: its paths move into the plan's files (pass it with std::move where it is not needed
    /// after).
    static Plan plan(const QString& root, QStringList listed, const QByteArray& key);

    /// `root`: the folder the files lie in (FolderCipher::walkRoot), their paths below it; every file is reached
    /// through it (NativeTree) and must be the file planned (its identity, where known).
    JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal);
    JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal, Options options);

    /// Past the last unit: the end of a forward pass over every file.
    WalkPosition end() const;

    /// The forward pass over every file, as planned just before (the sizes are checked as files are opened).
    Result run(const Progress& progress = {},
               const CancelRequest& cancelRequested = {},
               const BesideLastFlush& besideLastFlush = {});

    /// Completes a pass that its journal recorded: first checks every file against the record (the same file, its
    /// size, and where fingerprinted, its first and last page in the state the record says: transformed before the
    /// recorded position, as planned after the batch in flight), then settles the batch in flight (each page is
    /// transformed unless it already is); if the files do not fit, stops before changing anything. Then goes on as
    /// run() would.
    Result resume(const State& state,
                  const Progress& progress = {},
                  const CancelRequest& cancelRequested = {},
                  const BesideLastFlush& besideLastFlush = {});

private:
    QString root;
    QList<WalkFile> files;
    QByteArray key;
    WalkJournal& journal;
    Options options;
};
