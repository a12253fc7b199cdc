#pragma once

#include "cipher/JournaledWalk.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

/// One command at a time (an encryption, a decryption, or the completion of an interrupted one), run on a worker
/// thread of the session's own, driven from the thread that made the session: a window or a command line, whose
/// event loop stays free. Qt Core only.
///
/// Every step that reads or writes the registry, opens the files or hashes a password runs on the worker, through the
/// Store's connection of that thread. The session's signals are emitted on the thread that made it, in the order the
/// steps happen, and every method is called from that thread too. A command goes
///
///     start() or beginCompletion() [+ offerPassword()]  ->  checkPassed(n)  ->  run()  ->  progress...  ->  finished()
///
/// where a refusal ends it early with finished(), and discard() drops a checked command instead of running it (nothing
/// has changed then). While a forward pass runs, requestCancel() opens the cancel question: the walk waits between its
/// batches until answerCancel() says whether to go back.
class CommandSession : public QObject
{
    Q_OBJECT

public:
    explicit CommandSession(QObject* parent = nullptr);
    /// Lets the command that runs finish (an open cancel question counts as answered no), then ends the worker.
    ~CommandSession() override;

    /// From a start to its finished() (or to discard(), or to forgotten()): no other command may start meanwhile.
    [[nodiscard]] bool isBusy() const { return busy; }

    /// Checks an encryption or decryption of `path` (FolderCommand::check): checkStarted(), then checkPassed() with
    /// the number of files, or finished() with the refusal. Nothing changes before run().
    void start(FolderCommand::Kind kind, const QString& path, const QString& password);

    /// Finds the commands waiting to be completed: interruptedFound(), oldest first.
    void findInterrupted();

    /// Begins completing an interrupted command: takes the single-copy lock, then passwordNeeded(); finished() instead
    /// when this copy cannot take the lock, or the record is damaged (nothing changed in either case).
    void beginCompletion(const CommandRecovery::Interrupted& command);

    /// The password for the completion begun: checkStarted(), then checkPassed() with the record's number of files,
    /// or passwordRejected() (offer another, or discard()).
    void offerPassword(const QString& password);

    /// After checkPassed(): makes the change, with progress() along the way and finished() at the end.
    void run();

    /// After checkPassed() or passwordNeeded(): drops the command, which has changed nothing.
    void discard();

    /// After a decryption ended with EncryptedFilesMissing: removes the folder's row and its manifest, on the user's
    /// explicit wish (FolderCommand::forgetFolder); forgotten() says whether it did.
    void forgetFolder();

    /// The user asks to cancel the walk. True when the question is now open: the walk waits at its next step between
    /// batches until answerCancel(). False when nothing can be cancelled now (no walk forward: a pass back, the
    /// outcome being saved, or no command), and no question is open. Also before run(): the walk then waits at once.
    [[nodiscard]] bool requestCancel();

    /// The answer to the question requestCancel() opened: true puts the cancel on record (on the worker) and turns the
    /// walk back over what it did; false lets it go on.
    void answerCancel(bool cancel);

signals:
    /// The check before a change began (it lists and opens every file, and hashes the password: seconds in a large
    /// tree).
    void checkStarted();
    /// The check passed: run() may follow. `fileCount`: the files the walk covers.
    void checkPassed(int fileCount);
    /// beginCompletion(): the folder's password is needed (offerPassword()).
    void passwordNeeded();
    /// offerPassword(): the password does not match the record.
    void passwordRejected();
    /// Where the walk stands; reports that come faster than this thread takes them are merged into the latest.
    void progress(const JournaledWalk::Report& report);
    /// requestCancel() opened the question.
    void cancelQuestion();
    /// The command ended, refused or run; `outcome` says everything to show.
    void finished(const FolderCommand::Outcome& outcome);
    /// forgetFolder(): whether the row was removed.
    void forgotten(bool removed);
    /// findInterrupted(): every command waiting to be completed.
    void interruptedFound(const QList<CommandRecovery::Interrupted>& commands);

private:
    struct Worker;
    struct CancelGate;

    void onWorker(std::function<void()> step);
    void end(const FolderCommand::Outcome& outcome);
    void deliverProgress();

    std::unique_ptr<Worker> worker;
    std::unique_ptr<CancelGate> gate;
    bool busy = false;
    bool checked = false; // checkPassed() was emitted, run() or discard() may follow
    bool walking = false; // run() was called, finished() has not come yet
};
