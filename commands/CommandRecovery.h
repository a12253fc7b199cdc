#pragma once

#include "commands/FolderCommand.h"
#include "registry/CommandJournal.h"

#include <QList>
#include <QString>

/// Completing, at start-up, an encryption or decryption that was cut short (the program was killed, crashed, or
/// the machine lost power): headless, so that the main window only asks and shows.
///
/// The command's record (CommandJournal) says where its walk stood. Completing it needs the folder's password,
/// checked against the verifier in the record; then the walk goes on where it was, in the order it had, and ends
/// as the command would have (for one that was being transformed back after a failure: the folder as it was
/// before). If the files no longer fit the record, nothing is changed. Completing is itself recorded, so an
/// interruption of it is completed the same way.
class CommandRecovery
{
public:
    /// A command waiting to be completed, as its record holds it: what it was, how far it got, whether it is intact
    /// (a damaged one cannot be completed: complete() says so, changing nothing, and its folder stays refused).
    using Interrupted = CommandJournal::Command;

    /// Every command waiting to be completed, oldest first (none when the database cannot say).
    static QList<Interrupted> find();

    explicit CommandRecovery(Interrupted interrupted);

    const Interrupted& interrupted() const { return command; }

    /// As FolderCommand::setBatchLimits, for the walk that completes the command.
    void setBatchLimits(qint64 bytes, int files);

    /// As FolderCommand::setWindowLimits, for the walk that completes the command.
    void setWindowLimits(qint64 bytes, int files);

    /// Takes the single-copy lock as complete() would (see requireInstanceLock): Completed when this copy holds it.
    /// Asked before the password, so that none is asked for a command this copy may not complete; complete() then
    /// does not take it again.
    [[nodiscard]] FolderCommand::Outcome takeInstanceLock();

    /// Whether the password is the folder's, by the verifier in the record (slow on purpose). A password found to
    /// match is remembered: complete() with it does not check it a second time.
    [[nodiscard]] bool passwordMatches(const QString& password);

    /// Completes the command with its password: NoInstanceLock when this copy cannot take the single-copy lock (see
    /// requireInstanceLock), TreeChanged with recordDamaged when the record is damaged (asked before the password, so
    /// `password` may be empty then) and WrongPassword when the password does not match, nothing done in any of
    /// these; otherwise
    /// Completed, UndoCompleted (Cancelled for a cancel that was cut short), or what went wrong (TreeChanged,
    /// FileFailed, Unfinished, DiskFull, UndoBlocked; UnwritableFiles is never given: a file that cannot be written now
    /// counts as a change of the tree). `cancelRequested`, asked between batches of a forward pass, turns the
    /// completion into the pass back over everything the interrupted command did: Cancelled, the folder as before that
    /// command. A record with a cancel on record (Interrupted::cancelRequested) is completed that way from the start.
    [[nodiscard]] FolderCommand::Outcome complete(const QString& password,
                                                  const FolderCommand::Progress& progress = {},
                                                  const JournaledWalk::CancelRequest& cancelRequested = {});

    /// As FolderCommand::recordCancel, for the completion that runs (true before it has begun).
    [[nodiscard]] bool recordCancel();

private:
    Interrupted command;
    CommandJournal* runningJournal = nullptr; // while complete() walks
    qint64 batchBytes = JournaledWalk::Options().batchBytes;
    int batchFiles = JournaledWalk::Options().batchFiles;
    qint64 windowBytes = JournaledWalk::Options().windowBytes;
    int windowFiles = JournaledWalk::Options().windowFiles;
    bool lockHeld = false;    // takeInstanceLock() passed
    QString acceptedPassword; // passwordMatches() accepted it
    bool passwordAccepted = false;
};
