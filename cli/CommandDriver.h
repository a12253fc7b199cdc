#pragma once

#include "commands/CommandRecovery.h"
#include "commands/CommandSession.h"
#include "commands/FolderCommand.h"

#include <QList>

#include <optional>

class ProgressDisplay;

/// Drives the commands of the command line through a CommandSession, as the window does: each step is handed to the
/// session's worker and waited for in a local event loop on the main thread, the walk's progress goes to the display
/// and Ctrl+C to the session's cancel. Between two steps the worker waits for nothing, so the terminal's questions (a
/// password, whether to forget a folder) are asked there, on the main thread, and never while a step runs.
///
/// Ctrl+C during a walk is the window's confirmed "取消": requestCancel() and answerCancel(true) at once, so that the
/// session puts the cancel on record on the worker before the walk turns back between two batches; nothing is stopped
/// in the middle of a batch. Another Ctrl+C only says that the cancel is under way. Ctrl+C during the check is taken
/// once the check is over, before anything changes.
class CommandDriver
{
public:
    explicit CommandDriver(ProgressDisplay& display);

    /// What became of a folder command.
    struct Result
    {
        FolderCommand::Outcome outcome;
        /// Ctrl+C came while the command still checked the folder: nothing was changed, the walk did not start.
        bool cancelledDuringCheck = false;
    };

    /// The check of an encryption or decryption of `path`, then, once it has passed, the walk.
    [[nodiscard]] Result run(FolderCommand::Kind kind, const QString& path, const QString& password);

    /// After run() ended with EncryptedFilesMissing: removes the folder's row, on the user's explicit wish; whether it
    /// did.
    [[nodiscard]] bool forgetFolder();

    /// The commands waiting to be completed, oldest first.
    [[nodiscard]] QList<CommandRecovery::Interrupted> findInterrupted();

    /// Begins completing `command` (the lock, then the wait for its password): nothing when its password is wanted
    /// (offerPassword()), else the refusal (no lock, a damaged record), which changed nothing.
    [[nodiscard]] std::optional<FolderCommand::Outcome> beginCompletion(const CommandRecovery::Interrupted& command);

    /// The password of the completion begun: true when the record accepts it (complete() may follow); false leaves the
    /// completion waiting for another, or for discard().
    [[nodiscard]] bool offerPassword(const QString& password);

    /// Drops the completion begun, which has changed nothing.
    void discard();

    /// Completes the command begun with the password offerPassword() had accepted.
    [[nodiscard]] FolderCommand::Outcome complete(const CommandRecovery::Interrupted& command);

private:
    // Shows the walk's progress and takes Ctrl+C as a cancel until the session's finished().
    [[nodiscard]] FolderCommand::Outcome walk();
    // Takes a new Ctrl+C during the walk: the cancel once, a note after that.
    void followInterrupts();

    ProgressDisplay& display;
    CommandSession session;
    std::optional<JournaledWalk::Report> lastReport; // of the walk that runs
    int interruptsSeen = 0;
    bool cancelTaken = false;
    bool tooLateSaid = false;
};
