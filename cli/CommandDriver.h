#pragma once

#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"

class ProgressDisplay;

/// Drives one folder command, or the completion of an interrupted one, for the command line: its progress to the
/// display, Ctrl+C to a cancel. The one place that knows how a command is run, so that moving the commands onto
/// another runner changes only this class.
///
/// Ctrl+C during a walk is the window's confirmed "取消": the cancel is put on record first (recordCancel, from the
/// walk's report, on its thread), then the walk is asked to turn back between two batches; nothing is stopped in the
/// middle of a batch. Another Ctrl+C only says that the cancel is under way. Ctrl+C during the check is taken once the
/// check is over, before anything changes.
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

    /// check(), then, once it has passed, run().
    [[nodiscard]] Result run(FolderCommand& command);

    /// Completes the interrupted command with its password (checked already, see CommandRecovery::passwordMatches).
    [[nodiscard]] FolderCommand::Outcome complete(CommandRecovery& recovery, const QString& password);

private:
    // Called from each report of the walk: takes a new Ctrl+C as a cancel, with `recordCancel` first.
    template <typename RecordCancel>
    void followInterrupts(const JournaledWalk::Report& report, RecordCancel recordCancel);

    ProgressDisplay& display;
    int interruptsSeen = 0;
    bool cancelTaken = false;
    bool tooLateSaid = false;
};
