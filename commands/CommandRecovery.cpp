/*
 * Finishes an interrupted encryption or decryption from its journal record. passwordMatches() and
 * complete() each read the record afresh by id rather than rely on the copy given to the
 * constructor. complete() refuses for the lock, a missing record, damage or a wrong password, in
 * that order, and only then turns the record into a walk state for RecordedCommand. It takes the
 * lock and checks the password itself unless takeInstanceLock() and passwordMatches() already
 * succeeded.
 */
#include "commands/CommandRecovery.h"

#include "registry/RegistryDatabase.h"

#include "commands/InstanceLockCheck.h"
#include "commands/JournaledCommand.h"
#include "registry/CommandJournal.h"
#include "registry/PasswordVerifier.h"

#include <optional>
#include <utility>

namespace {

// Searches only the waiting commands, so an id no longer among them gives nullopt, as does an
// empty list.
std::optional<CommandJournal::Command> recordOf(qint64 id)
{
    const QList<CommandJournal::Command> commands = CommandJournal().pendingCommands();
    for (const CommandJournal::Command& command : commands) {
        if (command.id == id) {
            return command;
        }
    }
    return std::nullopt;
}

// Shared by the missing and the damaged record: both are TreeChanged, and complete() adds
// recordDamaged for the second.
FolderCommand::Outcome cannotUse(const QString& folder, const QString& reason)
{
    FolderCommand::Outcome outcome;
    outcome.status = FolderCommand::Status::TreeChanged;
    outcome.problems = {{folder, reason}};
    outcome.recordKept = true;
    return outcome;
}

} // namespace

QList<CommandRecovery::Interrupted> CommandRecovery::find()
{
    return CommandJournal().pendingCommands();
}

CommandRecovery::CommandRecovery(Interrupted interrupted) : command(std::move(interrupted)) {}

void CommandRecovery::setBatchLimits(qint64 bytes, int files)
{
    batchBytes = bytes;
    batchFiles = files;
}

void CommandRecovery::setWindowLimits(qint64 bytes, int files)
{
    windowBytes = bytes;
    windowFiles = files;
}

// Needs the journal local to complete(), so it records something only while the walk runs, as from
// its cancel callback; otherwise it returns true and writes nothing.
bool CommandRecovery::recordCancel()
{
    return !runningJournal || runningJournal->recordCancel(command.id);
}

FolderCommand::Outcome CommandRecovery::takeInstanceLock()
{
    FolderCommand::Outcome locked = requireInstanceLock();
    lockHeld = locked.completed();
    if (!lockHeld) {
        locked.recordKept = true;
    }
    return locked;
}

bool CommandRecovery::passwordMatches(const QString& password)
{
    const std::optional<CommandJournal::Command> record = recordOf(command.id);
    // matches() also takes stored values that are no verifier, as FolderCommand uses it for old
    // rows; isVerifier() first keeps those from being accepted here.
    const bool matches = record && PasswordVerifier::isVerifier(record->verifier) &&
                         PasswordVerifier::matches(record->verifier, password);
    if (matches) {
        acceptedPassword = password;
        // A flag of its own, because the initially empty acceptedPassword would otherwise equal an
        // empty password.
        passwordAccepted = true;
    }
    return matches;
}

FolderCommand::Outcome CommandRecovery::complete(const QString& password,
                                                 const FolderCommand::Progress& progress,
                                                 const JournaledWalk::CancelRequest& cancelRequested)
{
    if (!lockHeld) {
        if (FolderCommand::Outcome locked = takeInstanceLock(); !locked.completed()) {
            return locked;
        }
    }
    const std::optional<CommandJournal::Command> record = recordOf(command.id);
    if (!record) {
        return cannotUse(command.folder, QStringLiteral("找不到该操作的进度记录"));
    }
    CommandJournal journal;
    const std::optional<QList<WalkFile>> files = journal.files(record->id);
    // Never followed, not even to check the password against its verifier: a field flipped would steer the walk
    // (encrypt read as decrypt, a pass back read as going forward) and garble the files while reporting success.
    if (!record->intact || !files) {
        FolderCommand::Outcome damaged = cannotUse(command.folder, QStringLiteral("进度记录已损坏"));
        damaged.recordDamaged = true;
        return damaged;
    }
    // The verifier is slow on purpose: a password passwordMatches() accepted for this record is not checked again.
    const bool accepted = passwordAccepted && password == acceptedPassword;
    if (!accepted &&
        (!PasswordVerifier::isVerifier(record->verifier) || !PasswordVerifier::matches(record->verifier, password))) {
        FolderCommand::Outcome outcome;
        outcome.status = FolderCommand::Status::WrongPassword;
        outcome.recordKept = true;
        return outcome;
    }
    Q_ASSERT(record->intact && files);

    JournaledWalk::State state;
    state.undoing = record->undoing;
    state.cancelled = record->cancelled;
    state.end = record->end;
    state.done = record->done;
    state.inFlight = record->batchPages;
    state.givenUp = record->givenUp;
    JournaledWalk::Options options;
    // Chunk and page size come from the record, so that the recorded progress keeps its meaning;
    // batch and window limits are this object's and may differ from the interrupted run.
    options.chunkSize = record->chunkSize;
    options.pageSize = record->pageSize;
    options.batchBytes = batchBytes;
    options.batchFiles = batchFiles;
    options.windowBytes = windowBytes;
    options.windowFiles = windowFiles;

    // A cancel the user confirmed before the interruption is taken as asked again at once: the walk settles the
    // batch in flight, then goes back.
    const bool cancelOnRecord = !record->undoing && record->cancelRequested;
    // With undoing false and a cancel on record, the first call already answers true, even without
    // a callback. With undoing true the pass back is under way, and only the callback counts.
    const JournaledWalk::CancelRequest cancel = [cancelOnRecord, &cancelRequested] {
        return cancelOnRecord || (cancelRequested && cancelRequested());
    };
    RecordedCommand
        recorded{journal, record->id, record->folder, record->kind, *files, options, record->folderIdentity};
    runningJournal = &journal;
    QByteArray key = FolderCipher::deriveKey(password);
    FolderCommand::Outcome outcome = recorded.complete(key, state, true, progress, cancel);
    key.fill('\0');
    // The journal dies with this call, so the pointer must not outlive the walk.
    runningJournal = nullptr;
    outcome.fileCount = static_cast<int>(files->size());
    // Asked right after the walk, while what stopped the registry from being written can still be
    // found.
    if (outcome.status == FolderCommand::Status::Unfinished) {
        outcome.registryProblem = RegistryDatabase::writeProblem();
    }
    return outcome;
}
