#pragma once

#include "records/CommandKind.h"
#include "records/FileIdentity.h"
#include "records/WalkFile.h"
#include "records/WalkPosition.h"
#include "registry/FolderManifest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

/// The record of encryptions and decryptions in progress, in the registry database beside `optpath` (which keeps
/// its schema and rows), on the Store's connection. It lets a command that was cut short be completed at the next
/// start.
///
/// Tables: `pending_command` (one row per command: the folder, encrypt or decrypt, a verifier of the password, whether
/// the command is being transformed back after a failure, how far the pass has got), `pending_file` (the command's
/// files in walk order with their sizes, in rows of up to fileRowSize files), `pending_chunk` (one row per command:
/// where the window of batches being written starts, which is how far the walk has got, and the page checksums of
/// its first batch) and `pending_window` (per later batch of the window, the checksums it adds, in order).
/// The fields that steer a completion (the folder, its kind, the verifier, the pass and its end, the sizes, the files
/// given up, a cancel on record) and the file list are covered by a SHA-256 checksum of the record's own, renewed in
/// the same transaction as any of them; a record that does not match it, or whose fields do not fit together, is read
/// as not intact and must not be followed (records of older versions have no checksum: only the fields are checked).
/// Never the password or the key. Every change is one transaction, and the end of a command (its registry change and
/// the removal of its record) is one too, so the registry and the files agree at every moment.
///
/// The record is half of the first rule in FolderManifest.h (every encrypted file is covered by a record the tool can
/// act on): it goes only in finish(), in the transaction that lists the folder with its manifest (or, for a
/// decryption, removes the entries of the files it decrypted and keeps the rest: keepRemainder()), or in abandon()
/// once a pass back has put every file back. A pass that cannot reach a file keeps it (JournaledWalk). Its files
/// fall under the second rule as well: a command whose tree reaches one of them, under any name, is refused until
/// this one is completed (FolderCommand). Keeps nothing but prepared statements and the connection's sync setting
/// between calls.
class CommandJournal
{
public:
    /// One command in progress, as recorded.
    struct Command
    {
        qint64 id = 0;
        QString folder;              ///< the path exactly as the command had it
        FileIdentity folderIdentity; ///< the folder's, when the command began; unknown in older records
        CommandKind kind = CommandKind::Encrypt;
        QString verifier; ///< PasswordVerifier form
        bool undoing = false;
        bool cancelled = false; ///< undoing because the user cancelled the command, not because a file failed
        /// The user confirmed a cancel while the command went forward: completing it is completing the cancel.
        bool cancelRequested = false;
        WalkPosition end;
        WalkPosition done;
        qint64 chunkSize = 0;
        qint64 pageSize = 0;
        qint64 fileCount = 0;
        /// Page checksums of the window of batches that starts at `done`; empty when none is in flight.
        QByteArray batchPages;
        QList<qint64> givenUp;
        /// False when the record contradicts itself or its checksum; it must not be acted on then (but still keeps
        /// its folder from both commands).
        bool intact = true;

        /// Completing it ends in a cancel: the folder goes back to how it was before the command.
        bool isCancel() const { return (undoing && cancelled) || (!undoing && cancelRequested); }
    };

    /// Files per row of pending_file.
    static constexpr qsizetype fileRowSize = 2048;

    /// Creates the three tables unless they exist. False when that failed (for instance, a read-only file); the
    /// registry is still usable then, and begin() refuses.
    static bool createTables();

    /// Records a command about to start: the folder, its kind, the password's verifier, the files in walk order,
    /// the end of its pass, nothing done yet. The registry change that finish() will make (a row for the folder with
    /// `verifier` on encrypt, its removal on decrypt) is tried and taken back inside the same transaction, so a
    /// registry that would refuse it refuses now. The id of the record, or nothing (and `error`) on failure, when
    /// nothing was stored.
    [[nodiscard]] std::optional<qint64> begin(const QString& folder,
                                              FileIdentity folderIdentity,
                                              CommandKind kind,
                                              const QString& verifier,
                                              const QList<WalkFile>& files,
                                              WalkPosition end,
                                              qint64 chunkSize,
                                              qint64 pageSize,
                                              QString* error = nullptr);

    /// Whether every step (begin, the batches, the pass back, the end) waits until the database file is on the disk.
    /// On by default. Off, nothing waits for the disk: safe against a killed program, not against a power loss, for
    /// runs that do not flush the files' data either.
    void setFlushToDisk(bool flush) { flushToDisk = flush; }

    /// With flushing on and the write-ahead log in use: recordBatch() commits without waiting for the disk, and the
    /// caller flushes the log (logToFlush()) itself, on a thread of its own, before it relies on the step. The other
    /// steps still wait themselves. Off by default.
    void setLogFlushedByCaller(bool byCaller) { logByCaller = byCaller; }

    /// After a recordBatch() that returned true: the file (the write-ahead log) the caller must flush (fdatasync)
    /// before the step is on the disk; empty when the step waited itself.
    QString logToFlush() const { return pendingLogFlush; }

    /// Every unit before `start` is done; `pages` are the checksums of the window that starts there. When `start` is
    /// the last step's and `pages` begins with its checksums, only what is added is written.
    [[nodiscard]] bool
    recordBatch(qint64 id, WalkPosition start, const QByteArray& pages, const QList<qint64>& givenUp);

    /// The command failed, or was cancelled (`cancelled`): from now on its pass transforms the units before `end`
    /// back, from the start.
    [[nodiscard]] bool startUndo(qint64 id, WalkPosition end, const QList<qint64>& givenUp, bool cancelled = false);

    /// The user confirmed a cancel of the command while it goes forward: on record, on the disk (the commit waits for
    /// it, whatever the steps of the walk do), before the walk turns back, so that a completion after a kill
    /// completes the cancel. Leaves the connection's sync setting and the batches' statements as they were; changes
    /// nothing once the pass back is on record. Between two steps of the walk only (from its report). False when the
    /// record could not be written (or is damaged).
    [[nodiscard]] bool recordCancel(qint64 id);

    /// The command completed: in one transaction, the registry change (on encrypt the folder's row with the recorded
    /// verifier and, if given, `manifest`, the files it encrypted; on decrypt the removal of the row and of its
    /// manifest, or, where keepRemainder() was given files, that remainder as the folder's manifest, the row kept)
    /// and the removal of the record. When it fails, nothing changes.
    [[nodiscard]] bool finish(qint64 id, const FolderManifest::Manifest* manifest = nullptr);

private:
    // A transaction on the Store's connection, rolled back unless committed (CommandJournal.cpp).
    class Transaction;

public:
    /// finish() in two steps, so that its rows are written while the walk's last flush runs: prepareFinish() makes
    /// the change and the removal inside a transaction it leaves open, and commitFinish() commits it, which the caller
    /// does only once that flush has returned and passed (DurabilityOrder.cpp, rule 9). An Ending dropped uncommitted
    /// rolls it all back: the record and the registry stay as they were. Nothing else may use the database while an
    /// Ending is open. Null when the change failed (nothing changed then).
    class Ending
    {
    public:
        ~Ending();
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;

    private:
        friend class CommandJournal;
        explicit Ending(CommandJournal& journal);

        CommandJournal& journal;
        std::unique_ptr<Transaction> transaction;
    };
    [[nodiscard]] std::unique_ptr<Ending> prepareFinish(qint64 id, const FolderManifest::Manifest* manifest = nullptr);
    [[nodiscard]] bool commitFinish(std::unique_ptr<Ending> ending);

    /// A decryption that will not take every file of the folder's manifest: what stays encrypted, which finish()
    /// keeps as the folder's manifest, with its row. Recorded before any file is touched. False on failure.
    [[nodiscard]] bool keepRemainder(qint64 id, const FolderManifest::Manifest& remainder);

    /// Removes the record without touching the registry (the command was undone).
    [[nodiscard]] bool abandon(qint64 id);

    /// Whether the last step that failed (recordBatch, startUndo, finish, abandon) did so because the disk holding
    /// the database was full (SQLITE_FULL): the record is as it was before that step.
    bool failedForSpace() const { return lastFailureFull; }

    /// Every command in progress, oldest first. `ok` is false when they could not be read (empty then); a database
    /// without the tables has none.
    [[nodiscard]] QList<Command> pendingCommands(bool* ok = nullptr) const;

    /// The command's files in walk order, or nothing when the record is missing or damaged.
    [[nodiscard]] std::optional<QList<WalkFile>> files(qint64 id) const;

    /// How the file system compares names: without regard to letter case on Windows, where one folder has all the
    /// spellings.
#ifdef Q_OS_WIN
    static constexpr Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;
#else
    static constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;
#endif

    /// Whether one folder is the other or lies inside it (compared as cleaned absolute paths, and also with links
    /// resolved; without regard to letter case on Windows).
    [[nodiscard]] static bool foldersOverlap(const QString& a, const QString& b);

    /// Whether both paths name one folder (compared as foldersOverlap compares).
    [[nodiscard]] static bool sameFolder(const QString& a, const QString& b);

    /// Whether `inner` lies inside `outer` and is not that folder itself (compared as foldersOverlap compares).
    [[nodiscard]] static bool folderLiesInside(const QString& inner, const QString& outer);

    CommandJournal();
    ~CommandJournal();
    CommandJournal(const CommandJournal&) = delete;
    CommandJournal& operator=(const CommandJournal&) = delete;

private:
    struct Statements;

    // Sets the connection's waiting for the disk (SQLite's `synchronous`: EXTRA, or OFF for runs that do not flush
    // their data either) and checks that it took; once, not per step. Waiting again when this object goes.
    [[nodiscard]] bool waitForDisk(bool wait);

    // The batches of a command commit in SQLite's write-ahead log, in exclusive locking mode so that its index is kept
    // in memory (no -shm file, whose mapping dies of SIGBUS on a full copy-on-write file system); the file is put
    // back into its classic rollback journal mode and normal locking when the command ends.
    void enterWriteAheadLog();
    void leaveWriteAheadLog();
    // Back to overwriting freed content (turned off while batches run, and for the trial at begin()); false when
    // SQLite did not take it (a later call tries again).
    bool wipeFreedPages();
    // The write-ahead log of the database.
    static QString logPath();
    // recordBatch() checkpoints once the log, written without waiting, holds more.
    static constexpr qint64 checkpointLogBytes = 4 * 1024 * 1024;

    std::unique_ptr<Statements> statements;
    static constexpr int synchronousExtra = 3;
    int synchronousSet = -1; // what waitForDisk set and saw taken; -1 before, or when it did not take
    bool logTried = false;
    bool inWriteAheadLog = false;
    bool freedPagesKept = false;
    bool flushToDisk = true;
    bool logByCaller = false;
    QString pendingLogFlush;
    bool autoCheckpointOff = false;
    bool logNameFlushed = false; // a commit in this command's log has waited for the disk, its folder flushed too
    bool lastFailureFull = false;
};
