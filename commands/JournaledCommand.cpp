#include "commands/JournaledCommand.h"

#include "platform/NativeFiles.h"
#include "platform/NativePath.h"
#include "registry/Store.h"

#include <memory>
#include <optional>

namespace {

// The walk's journal is the command's record in the registry database.
class RecordJournal : public WalkJournal
{
public:
    RecordJournal(CommandJournal& journal, qint64 id) : journal(journal), id(id)
    {
#if !defined(Q_OS_WIN)
        // The log's flush is then the walk's to run (durability(), on its pool), which goes on reporting progress
        // meanwhile. Not on Windows, where a second handle of SQLite's log, opened as the walk opens files, would
        // keep SQLite from writing it.
        journal.setLogFlushedByCaller(true);
#endif
    }
    ~RecordJournal() override
    {
        journal.setLogFlushedByCaller(false);
    }
    RecordJournal(const RecordJournal&) = delete;
    RecordJournal& operator=(const RecordJournal&) = delete;

    bool recordBatch(WalkPosition start, const QByteArray& pageSums, const QList<qint64>& givenUp) override
    {
        return journal.recordBatch(id, start, pageSums, givenUp);
    }

    std::function<bool()> durability() override
    {
        const QString path = journal.logToFlush();
        if (path.isEmpty()) {
            return {};
        }
        if (!log || logPath != path) {
            // Kept open for the command: SQLite keeps its log until the command ends.
            log = std::make_unique<NativeFile>();
            logPath = path;
            if (log->open(toNativePath(path).c_str()) != NativeFile::OpenError::None) {
                log.reset();
                return [] { return false; };
            }
        }
        NativeFile* file = log.get();
        return [file] { return file->flushData(); };
    }

    bool recordUndo(WalkPosition end, const QList<qint64>& givenUp, bool cancelled) override
    {
        return journal.startUndo(id, end, givenUp, cancelled);
    }

private:
    CommandJournal& journal;
    qint64 id;
    std::unique_ptr<NativeFile> log;
    QString logPath;
};

// What an encryption leaves in the registry beside the folder's row: every file it transformed, as it left it (the
// command's own list, shared). Nothing for a record of an older version, which does not know how it left them.
std::optional<FolderManifest::Manifest> manifestOf(const FileIdentity& folderIdentity, const QList<WalkFile>& files)
{
    for (const WalkFile& file : files) {
        if (!file.fingerprinted) {
            return std::nullopt;
        }
    }
    return FolderManifest::Manifest{folderIdentity, files, false};
}

} // namespace

CommandOutcome RecordedCommand::complete(const QByteArray& key,
                                         const JournaledWalk::State& state,
                                         bool resuming,
                                         const JournaledWalk::Progress& progress,
                                         const JournaledWalk::CancelRequest& cancelRequested) const
{
    using Status = CommandOutcome::Status;
    using WalkStatus = JournaledWalk::Result::Status;

    // The record waits for the disk exactly when the files' data is flushed: both or neither.
    journal.setFlushToDisk(options.flush != JournaledWalk::Flush::None);
    RecordJournal record(journal, id);
    JournaledWalk walk(FolderCipher::walkRoot(folder), files, key, record, options);
    std::optional<JournaledWalk::Report> lastReport;
    const JournaledWalk::Progress walkProgress = [&progress, &lastReport](const JournaledWalk::Report& report) {
        lastReport = report;
        progress(report);
    };
    // A forward pass's end (the registry change, the record's removal) is written while the walk's last flush runs,
    // and committed below only if the walk completed, which it does only once that flush has passed (rule 9 in
    // DurabilityOrder.cpp); otherwise the Ending goes uncommitted, and the record stays as the walk left it. Where the
    // walk did not prepare it (a copy-on-write file system), finish() writes it after the flush, as before.
    const std::optional<FolderManifest::Manifest> manifest =
        !state.undoing && kind == CommandKind::Encrypt ? manifestOf(folderIdentity, files) : std::nullopt;
    std::unique_ptr<CommandJournal::Ending> ending;
    bool endPrepared = false;
    JournaledWalk::BesideLastFlush prepareEnd;
    if (!state.undoing) {
        prepareEnd = [this, &manifest, &ending, &endPrepared] {
            ending = journal.prepareFinish(id, manifest ? &*manifest : nullptr);
            endPrepared = true;
        };
    }
    const JournaledWalk::Result result =
        resuming ? walk.resume(state, progress ? walkProgress : progress, cancelRequested, prepareEnd)
                 : walk.run(progress ? walkProgress : progress, cancelRequested, prepareEnd);
    if (result.status != JournaledWalk::Result::Status::Completed) {
        ending.reset();
    }
    // Saving the outcome (the registry's change, the record removed, the database's log written back) waits for the
    // disk too, and can take seconds: a step of its own for the window rather than a bar that stands at the end.
    const bool ends = result.status == JournaledWalk::Result::Status::Completed ||
                      result.status == JournaledWalk::Result::Status::Undone ||
                      result.status == JournaledWalk::Result::Status::Cancelled;
    if (ends && progress && lastReport) {
        JournaledWalk::Report finishing = *lastReport;
        finishing.phase = JournaledWalk::Phase::Finishing;
        progress(finishing);
    }

    CommandOutcome outcome;
    const QString root = FolderCipher::walkRoot(folder);
    const auto pathOf = [this, &root](qint64 file) {
        return file >= 0 && file < files.size() ? pathBelow(root, files[file].path) : folder;
    };
    for (const qint64 file : result.unrestored) {
        outcome.unrestored.append(pathOf(file));
    }
    switch (result.status) {
    case WalkStatus::Completed:
        if (state.undoing) {
            outcome.status = state.cancelled ? Status::Cancelled : Status::UndoCompleted;
            outcome.recordKept = !journal.abandon(id);
        } else if (endPrepared ? journal.commitFinish(std::move(ending))
                               : journal.finish(id, manifest ? &*manifest : nullptr)) {
            outcome.status = Status::Completed;
            // What finish() kept recorded, the row with it (read back: the record that held it is gone now).
            if (kind == CommandKind::Decrypt) {
                bool read = false;
                const std::optional<FolderManifest::Manifest> left = FolderManifest::of(folder, &read);
                if (read && left && !left->files.isEmpty()) {
                    outcome.status = Status::PartlyDecrypted;
                    outcome.remainingFiles = static_cast<int>(left->files.size());
                }
            }
        } else {
            outcome.status = Status::Unfinished;
            outcome.filesDone = true;
            outcome.recordKept = true;
        }
        break;
    case WalkStatus::Undone:
        outcome.status = Status::FileFailed;
        outcome.problems = {{pathOf(result.failedFile), result.error}};
        outcome.recordKept = !journal.abandon(id);
        break;
    case WalkStatus::Cancelled:
        outcome.status = Status::Cancelled;
        outcome.recordKept = !journal.abandon(id);
        break;
    case WalkStatus::Stopped:
        outcome.status = Status::TreeChanged;
        outcome.problems = {{pathOf(result.failedFile), result.error}};
        outcome.recordKept = true;
        break;
    case WalkStatus::DiskFull:
        outcome.status = Status::DiskFull;
        outcome.problems = {{pathOf(result.failedFile), result.error}};
        outcome.recordKept = true;
        break;
    case WalkStatus::Blocked:
        outcome.status = Status::UndoBlocked;
        if (result.failedFile >= 0) {
            outcome.problems = {{pathOf(result.failedFile), result.error}};
        }
        outcome.unreached = {pathOf(result.unreachedFile), result.unreachedError};
        outcome.undoCancelled = result.cancelled;
        outcome.recordKept = true;
        break;
    case WalkStatus::JournalFailed:
        outcome.status = Status::Unfinished;
        outcome.recordKept = true;
        break;
    case WalkStatus::FlushFailed:
        outcome.status = Status::FlushFailed;
        outcome.problems = {{pathOf(result.failedFile), result.error}};
        outcome.recordKept = true;
        break;
    }
    // The record could not take the step for lack of room on the database's disk: the same remedy as a full disk
    // under the files.
    if (outcome.status == Status::Unfinished && journal.failedForSpace()) {
        outcome.status = Status::DiskFull;
        outcome.problems = {{Store::openFilePath(), QStringLiteral("磁盘空间不足")}};
    }
    return outcome;
}
