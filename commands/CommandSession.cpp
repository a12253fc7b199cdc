#include "commands/CommandSession.h"

#include "registry/FolderRegistry.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <optional>

// What only the worker thread touches once the session is made: the commands, and the context object through which
// steps are queued to that thread.
struct CommandSession::Worker
{
    QThread thread;
    QObject context;
    FolderRegistry registry;
    std::unique_ptr<FolderCommand> command;
    std::unique_ptr<CommandRecovery> recovery;
    QString password; // the completion's, once the record accepted it
};

// What both threads touch, under its mutex: the cancel question, and the latest report not yet delivered.
struct CommandSession::CancelGate
{
    QMutex mutex;
    QWaitCondition answered;
    bool cancellable = false; // the walk may still be turned back
    bool open = false;        // the question is up; the walk waits between batches
    bool confirmed = false;   // answered yes
    bool recorded = false;    // the confirmed cancel was put on record
    bool closing = false;     // the session goes: no one will answer
    std::optional<JournaledWalk::Report> pending;

    // A new command: cancellable from its check on (a cancel asked for then is answered before the walk begins).
    void reset()
    {
        cancellable = true;
        open = false;
        confirmed = false;
        recorded = false;
        pending.reset();
    }
};

CommandSession::CommandSession(QObject* parent)
    : QObject(parent), worker(std::make_unique<Worker>()), gate(std::make_unique<CancelGate>())
{
    worker->thread.setObjectName(QStringLiteral("quillbox-command"));
    worker->context.moveToThread(&worker->thread);
    worker->thread.start();
}

CommandSession::~CommandSession()
{
    {
        QMutexLocker lock(&gate->mutex);
        gate->closing = true;
        gate->open = false;
        gate->answered.wakeAll();
    }
    // A step that runs ends first: a walk cut off here would leave its folder for the next start to complete.
    worker->thread.quit();
    worker->thread.wait();
}

void CommandSession::onWorker(std::function<void()> step)
{
    QMetaObject::invokeMethod(&worker->context, std::move(step), Qt::QueuedConnection);
}

void CommandSession::end(const FolderCommand::Outcome& outcome)
{
    busy = false;
    checked = false;
    walking = false;
    {
        QMutexLocker lock(&gate->mutex);
        gate->cancellable = false;
        gate->open = false;
    }
    emit finished(outcome);
}

void CommandSession::deliverProgress()
{
    std::optional<JournaledWalk::Report> report;
    {
        QMutexLocker lock(&gate->mutex);
        report.swap(gate->pending);
    }
    if (report && walking) {
        emit progress(*report);
    }
}

void CommandSession::start(FolderCommand::Kind kind, const QString& path, const QString& password)
{
    Q_ASSERT(!busy);
    if (busy) {
        return;
    }
    busy = true;
    {
        QMutexLocker lock(&gate->mutex);
        gate->reset();
    }
    onWorker([this, kind, path, password] {
        worker->recovery.reset();
        worker->command = std::make_unique<FolderCommand>(kind, worker->registry, path, password);
        QMetaObject::invokeMethod(
            this,
            [this] { emit checkStarted(); },
            Qt::QueuedConnection);
        const FolderCommand::Outcome outcome = worker->command->check();
        QMetaObject::invokeMethod(
            this,
            [this, outcome] {
                if (outcome.completed()) {
                    checked = true;
                    emit checkPassed(outcome.fileCount);
                } else {
                    end(outcome);
                }
            },
            Qt::QueuedConnection);
    });
}

void CommandSession::findInterrupted()
{
    onWorker([this] {
        const QList<CommandRecovery::Interrupted> found = CommandRecovery::find();
        QMetaObject::invokeMethod(
            this,
            [this, found] { emit interruptedFound(found); },
            Qt::QueuedConnection);
    });
}

void CommandSession::beginCompletion(const CommandRecovery::Interrupted& command)
{
    Q_ASSERT(!busy);
    if (busy) {
        return;
    }
    busy = true;
    {
        QMutexLocker lock(&gate->mutex);
        gate->reset();
    }
    onWorker([this, command] {
        worker->command.reset();
        worker->password.clear();
        worker->recovery = std::make_unique<CommandRecovery>(command);
        std::optional<FolderCommand::Outcome> refused;
        // The lock first, so that no password is asked for a command this copy may not complete; taken once for the
        // whole completion.
        if (FolderCommand::Outcome locked = worker->recovery->takeInstanceLock(); !locked.completed()) {
            refused = locked;
        } else if (!command.intact) {
            // Nothing of a damaged record is followed or asked for: the completion refuses it, changing nothing.
            refused = worker->recovery->complete(QString());
        }
        QMetaObject::invokeMethod(
            this,
            [this, refused] {
                if (refused) {
                    end(*refused);
                } else {
                    emit passwordNeeded();
                }
            },
            Qt::QueuedConnection);
    });
}

void CommandSession::offerPassword(const QString& password)
{
    Q_ASSERT(busy && !checked && !walking);
    if (!busy || checked || walking) {
        return;
    }
    onWorker([this, password] {
        if (!worker->recovery) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this] { emit checkStarted(); },
            Qt::QueuedConnection);
        // Hashed once here; complete() takes the password as accepted.
        const bool matches = worker->recovery->passwordMatches(password);
        if (matches) {
            worker->password = password;
        }
        const int fileCount = static_cast<int>(worker->recovery->interrupted().fileCount);
        QMetaObject::invokeMethod(
            this,
            [this, matches, fileCount] {
                if (matches) {
                    checked = true;
                    emit checkPassed(fileCount);
                } else {
                    emit passwordRejected();
                }
            },
            Qt::QueuedConnection);
    });
}

void CommandSession::run()
{
    Q_ASSERT(busy && checked);
    if (!busy || !checked) {
        return;
    }
    checked = false;
    walking = true;
    onWorker([this] {
        // On the worker, between batches: waits while the question is open; a confirmed cancel goes on record once,
        // before the walk turns back, so that a kill meanwhile completes the cancel rather than the command.
        const auto cancelRequested = [this] {
            QMutexLocker lock(&gate->mutex);
            while (gate->open && !gate->closing) {
                gate->answered.wait(&gate->mutex);
            }
            if (!gate->confirmed) {
                return false;
            }
            if (!gate->recorded) {
                gate->recorded = true;
                lock.unlock();
                static_cast<void>(worker->recovery ? worker->recovery->recordCancel()
                                                   : worker->command->recordCancel());
            }
            return true;
        };
        const auto report = [this](const JournaledWalk::Report& at) {
            QMutexLocker lock(&gate->mutex);
            if (at.direction != JournaledWalk::Direction::Forward || at.phase == JournaledWalk::Phase::Finishing) {
                // A pass back cannot be stopped half-way, and once the outcome is being saved every file is done.
                gate->cancellable = false;
                gate->open = false;
                gate->answered.wakeAll();
            }
            const bool queued = gate->pending.has_value();
            gate->pending = at;
            lock.unlock();
            if (!queued) {
                QMetaObject::invokeMethod(
                    this,
                    [this] { deliverProgress(); },
                    Qt::QueuedConnection);
            }
        };
        const FolderCommand::Outcome outcome =
            worker->recovery ? worker->recovery->complete(worker->password, report, cancelRequested)
                             : worker->command->run(report, cancelRequested);
        worker->password.clear();
        QMetaObject::invokeMethod(
            this,
            [this, outcome] {
                // Any report still queued comes first.
                deliverProgress();
                end(outcome);
            },
            Qt::QueuedConnection);
    });
}

void CommandSession::discard()
{
    if (!busy || walking) {
        return;
    }
    busy = false;
    checked = false;
    {
        QMutexLocker lock(&gate->mutex);
        gate->cancellable = false;
        gate->open = false;
    }
    onWorker([this] {
        worker->command.reset();
        worker->recovery.reset();
        worker->password.clear();
    });
}

void CommandSession::forgetFolder()
{
    Q_ASSERT(!busy);
    if (busy) {
        return;
    }
    busy = true;
    onWorker([this] {
        const bool removed = worker->command && worker->command->forgetFolder();
        QMetaObject::invokeMethod(
            this,
            [this, removed] {
                busy = false;
                emit forgotten(removed);
            },
            Qt::QueuedConnection);
    });
}

bool CommandSession::requestCancel()
{
    {
        QMutexLocker lock(&gate->mutex);
        if (!busy || !gate->cancellable || gate->confirmed) {
            return false;
        }
        gate->open = true;
    }
    emit cancelQuestion();
    return true;
}

void CommandSession::answerCancel(bool cancel)
{
    QMutexLocker lock(&gate->mutex);
    if (!gate->open) {
        return;
    }
    gate->open = false;
    gate->confirmed = cancel;
    gate->answered.wakeAll();
}
