#pragma once

#include "cipher/JournaledWalk.h"
#include "cipher/WalkFiles.h"
#include "platform/NativeFiles.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class DataFlush;

/// The one place that orders a walk's record against its data: when a batch's record is made and made durable, when
/// a batch may be written, when the window's data is flushed, and when the record may move past the window or turn
/// to the pass back. The walk's other parts read and write; they ask this unit first, and hand it what they wrote.
/// The rules it keeps are numbered at the top of DurabilityOrder.cpp; its step is checked at every call (Q_ASSERT).
class DurabilityOrder
{
public:
    /// Where the walk stands in the order. The window: the batches recorded from one start, whose data is flushed
    /// together.
    enum class Step
    {
        /// Nothing written since the window's data was last flushed (or the walk started): the record may name a new
        /// window, or the pass back.
        Clean,
        /// A batch's record is being made durable: nothing of the batch may be written yet.
        Recording,
        /// The record on the disk covers the batch in hand (or the window being settled): its bytes may be written.
        OnRecord,
        /// The window holds batches written whose data is not known to be on the disk: the next record may only add
        /// to this window, and nothing may be written before it is durable.
        Written,
        /// The window before is being flushed behind the walk (flushWindowBehind()) and nothing is written since: the
        /// next record adds to that window's record (rule 3) unless its flush has returned, and the pass back waits
        /// for it.
        Flushing,
        /// A record or a flush failed: nothing more is recorded or written; the pass stops with the record as it
        /// stands.
        Stopped,
    };

    /// Runs a wait for the disk on the walk's pool, reporting meanwhile (WalkProgress::waitReporting).
    using Wait = std::function<bool(const std::function<bool()>&)>;
    /// Starts `flush` behind the walk (threadOfItsOwn()); what it returns waits until `flush` has returned, and is
    /// called once.
    using Start = std::function<std::function<void()>(std::function<void()> flush)>;
    /// The walk's Start: a thread of its own for each window's flush, so that none of the pool's threads, which read
    /// and write the next window meanwhile, sits in the flush's wait for the disk.
    static Start threadOfItsOwn();

    /// `givenUp`: the files the record lists as given up, passed with every step (the same for the whole pass);
    /// `root`: the folder the files lie in, for naming a file whose flush failed.
    DurabilityOrder(WalkJournal& journal,
                    JournaledWalk::Flush flush,
                    const QString& root,
                    const QList<WalkFile>& files,
                    const QList<qint64>& givenUp,
                    Wait wait,
                    Start start = threadOfItsOwn());
    ~DurabilityOrder();
    DurabilityOrder(const DurabilityOrder&) = delete;
    DurabilityOrder& operator=(const DurabilityOrder&) = delete;

    Step step() const { return current; }

    /// Rules 1 and 2: records the batch that starts at `batchStart`, whose pages have the checksums `sums`, as the
    /// window's next, and waits until the record is on the disk (the journal's durability()). The record starts at
    /// the batch when the window before is flushed; while that window's flush is behind the walk, the record keeps
    /// its start and grows over this window too (rule 3). From Clean, Written or Flushing; OnRecord when it returns
    /// true, Stopped when the record could not be made, the flush behind has failed (flushFailed(), rule 4) or the
    /// step was out of order, which is refused.
    [[nodiscard]] bool recordBatch(WalkPosition batchStart, const QByteArray& sums);

    /// Rule 5: a resumed pass settles the window its record holds from the run cut short, which the record on the
    /// disk covers already: from Clean, OnRecord (its pages may be written).
    void settleRecordedWindow();

    /// Rule 1: whether bytes of the walk's files may be written now.
    bool mayWrite() const { return current == Step::OnRecord; }

    /// The data flush, for the walk's reading and writing to note every file it wrote (DataFlush::add, keep, closing).
    /// Null without flushing. Only this unit flushes.
    DataFlush* notes() { return flusher.get(); }
    /// The files written are handed to the flush still open (DataFlush::flushesThroughHandles()).
    bool flushesThroughHandles() const { return throughHandles; }

    /// Files were written and noted since the last flush: the window's flush must put them on the disk.
    void noteWritten() { pending = pending || flusher != nullptr; }

    /// The batch in hand is written and its files noted: `bytes` and `files` more in the window. OnRecord to Written
    /// (without flushing to Clean: rule 6).
    void batchWritten(qint64 bytes, int files);
    qint64 windowBytes() const { return bytesInWindow; }
    int windowFiles() const { return filesInWindow; }

    /// Rules 3 and 4: waits until the data of every batch written since the last flush is on the disk (the flush
    /// behind the walk, if any, first); Clean then. The failure (with the file it names, when known) leaves the unit
    /// Stopped, and is returned again by every later call: a flush that failed once says nothing of the window's data
    /// even if the next one passes.
    std::optional<Failure> flushWindow();
    /// Rule 3: the window is full and the walk goes on: its data is flushed behind the walk, on a thread of its own,
    /// while the next window's batches are recorded (the record still starting at this window) and written. At most
    /// one flush is behind: the one before is waited for first, which lets the next record start at this window. From
    /// Written; Flushing then. Where the flush goes through the handles that wrote (flushesThroughHandles()) or
    /// nothing is flushed, the same as flushWindow(). A failure as flushWindow()'s.
    std::optional<Failure> flushWindowBehind();
    bool flushFailed() const { return flushFailure.has_value(); }
    /// Rule 9: the pass's last flush, with `beside` run on the calling thread meanwhile (what the command's end
    /// prepares, uncommitted): beside the window's flush behind the walk if one still runs (the last window is then
    /// flushed after it), else beside the last window's own, started behind. Returns once every flush has returned:
    /// Clean and nothing when the data is on the disk, which is when what `beside` prepared may be committed; a
    /// failure as flushWindow()'s otherwise. Where the flush would not run behind (flushesThroughHandles()), or there
    /// is nothing to flush, `beside` runs after the flush and only if it passed.
    std::optional<Failure> flushWindowBeside(const std::function<void()>& beside);
    /// Rule 3: a window's flush runs behind the walk and has not returned yet: flushWindowBehind() would wait for it.
    bool flushingBehind() const { return behind && !behind->returned.load(std::memory_order_acquire); }

    /// Rule 3: the pass turns back over the units before `end`, which it takes for transformed on the disk: from
    /// Clean only (flushWindow() first, which leaves no flush behind). False when the journal refused it (Stopped
    /// then).
    [[nodiscard]] bool recordUndo(WalkPosition end, bool cancelled);

private:
    // A window's flush behind the walk: what it ended in, set on its thread before `returned`.
    struct Behind
    {
        std::function<void()> join;
        std::atomic<bool> returned{false};
        bool flushed = false;
        NativeString failedPath;
        // The record's start when the flush began (the flushed window's), and how many of its checksums belong to
        // the windows up to the flushed one; the window after it, from its first batch recorded.
        WalkPosition recordStart;
        qsizetype sumsFlushed = 0;
        qint64 firstFile = -1;
        std::optional<WalkPosition> nextStart;
    };

    void endWindow();
    // Waits for the flush behind, then settles it (settleBehind()). False when it failed.
    bool waitBehind();
    // The flush behind has returned: on success the record may leave its window (the next record starts at the
    // window after it); otherwise rule 4. False when it failed.
    bool settleBehind();
    Failure failureOf(const NativeString& failedPath, qint64 firstFile) const;

    WalkJournal& journal;
    const QString& root;
    const QList<WalkFile>& files;
    const QList<qint64>& givenUp;
    Wait wait;
    Start start;
    std::unique_ptr<DataFlush> flusher;
    bool throughHandles = false;
    Step current = Step::Clean;
    // The record: its start and the checksums of its pages so far (one window, or two while the first one's flush is
    // behind). The window: what it holds; `pending` while any of its data written is not known to be on the disk.
    WalkPosition windowStart;
    QByteArray windowSums;
    qint64 bytesInWindow = 0;
    int filesInWindow = 0;
    qint64 windowFirstFile = -1;
    bool pending = false;
    std::unique_ptr<Behind> behind;
    std::optional<Failure> flushFailure;
    bool besideLastFlush = false; // flushWindowBeside() runs what it was given
};
