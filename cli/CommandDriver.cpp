#include "cli/CommandDriver.h"

#include "cli/ProgressDisplay.h"
#include "commands/CommandMessages.h"
#include "platform/Terminal.h"

#include <QEventLoop>
#include <QTimer>

#include <atomic>

namespace {

// Raised from the signal handler (or the console's own thread on Windows); read on the main thread.
std::atomic<int> interrupts{0};

void countInterrupt()
{
    interrupts.fetch_add(1);
}

// How often a Ctrl+C is looked for while the walk sends no report (the final save, a slow disk).
constexpr int interruptPollMs = 50;

QString stillCancellingNote()
{
    return QStringLiteral("正在取消，请稍候：已处理的文件正在恢复原样，完成之前请不要关闭本窗口。");
}

QString stillRestoringNote()
{
    return QStringLiteral("正在把已处理的文件恢复原样，这一步不能取消，请稍候。");
}

QString tooLateNote()
{
    return QStringLiteral("所有文件都已处理完毕，正在保存文件夹记录，已经无法取消。");
}

} // namespace

CommandDriver::CommandDriver(ProgressDisplay& display) : display(display)
{
    Terminal::interceptInterrupt(countInterrupt);
    interruptsSeen = interrupts.load();
}

void CommandDriver::followInterrupts()
{
    // Before the walk's first report it is not known whether it goes forward (a completion may be a pass back): the
    // Ctrl+C waits for it.
    const int now = interrupts.load();
    if (now == interruptsSeen || !lastReport) {
        return;
    }
    interruptsSeen = now;
    if (cancelTaken) {
        display.note(stillCancellingNote());
    } else if (session.requestCancel()) {
        // Confirmed at once: the session puts the cancel on record on its worker, then the walk turns back at its
        // next step between batches. A kill from then on completes the cancel, not the command.
        session.answerCancel(true);
        cancelTaken = true;
        display.note(passBackLabel(JournaledWalk::Direction::BackAfterCancel));
    } else if (lastReport->direction != JournaledWalk::Direction::Forward) {
        // A pass back after a failure: stopping it half-way would leave the folder part transformed.
        display.note(stillRestoringNote());
    } else if (!tooLateSaid) {
        // The outcome is being saved: every file is done.
        display.note(tooLateNote());
        tooLateSaid = true;
    }
}

FolderCommand::Outcome CommandDriver::walk()
{
    lastReport.reset();
    cancelTaken = false;
    tooLateSaid = false;
    FolderCommand::Outcome outcome;
    QEventLoop loop;
    QObject step; // the connections of this step go with it
    QObject::connect(&session, &CommandSession::progress, &step, [this](const JournaledWalk::Report& report) {
        lastReport = report;
        followInterrupts();
        display.show(report);
    });
    QObject::connect(&session,
                     &CommandSession::finished,
                     &step,
                     [&outcome, &loop](const FolderCommand::Outcome& ended) {
                         outcome = ended;
                         loop.quit();
                     });
    QTimer poll;
    poll.setInterval(interruptPollMs);
    QObject::connect(&poll, &QTimer::timeout, &step, [this] { followInterrupts(); });
    poll.start();
    session.run();
    loop.exec();
    display.finish();
    return outcome;
}

CommandDriver::Result CommandDriver::run(FolderCommand::Kind kind, const QString& path, const QString& password)
{
    Result result;
    display.start(checkingLabel());
    bool passed = false;
    {
        QEventLoop loop;
        QObject step;
        QObject::connect(&session, &CommandSession::checkPassed, &step, [&passed, &loop] {
            passed = true;
            loop.quit();
        });
        QObject::connect(&session,
                         &CommandSession::finished,
                         &step,
                         [&result, &loop](const FolderCommand::Outcome& refused) {
                             result.outcome = refused;
                             loop.quit();
                         });
        session.start(kind, path, password);
        loop.exec();
    }
    if (!passed) {
        display.finish();
        return result;
    }
    if (interrupts.load() != interruptsSeen) {
        // Nothing has changed yet: the checked command is dropped.
        interruptsSeen = interrupts.load();
        session.discard();
        display.finish();
        result.cancelledDuringCheck = true;
        return result;
    }
    display.start(kind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中..."));
    result.outcome = walk();
    return result;
}

bool CommandDriver::forgetFolder()
{
    bool removed = false;
    QEventLoop loop;
    QObject step;
    QObject::connect(&session, &CommandSession::forgotten, &step, [&removed, &loop](bool done) {
        removed = done;
        loop.quit();
    });
    session.forgetFolder();
    loop.exec();
    return removed;
}

QList<CommandRecovery::Interrupted> CommandDriver::findInterrupted()
{
    QList<CommandRecovery::Interrupted> found;
    QEventLoop loop;
    QObject step;
    QObject::connect(&session,
                     &CommandSession::interruptedFound,
                     &step,
                     [&found, &loop](const QList<CommandRecovery::Interrupted>& commands) {
                         found = commands;
                         loop.quit();
                     });
    session.findInterrupted();
    loop.exec();
    return found;
}

std::optional<FolderCommand::Outcome> CommandDriver::beginCompletion(const CommandRecovery::Interrupted& command)
{
    std::optional<FolderCommand::Outcome> refused;
    QEventLoop loop;
    QObject step;
    QObject::connect(&session, &CommandSession::passwordNeeded, &step, [&loop] { loop.quit(); });
    QObject::connect(&session,
                     &CommandSession::finished,
                     &step,
                     [&refused, &loop](const FolderCommand::Outcome& outcome) {
                         refused = outcome;
                         loop.quit();
                     });
    session.beginCompletion(command);
    loop.exec();
    return refused;
}

bool CommandDriver::offerPassword(const QString& password)
{
    bool accepted = false;
    QEventLoop loop;
    QObject step;
    QObject::connect(&session, &CommandSession::checkPassed, &step, [&accepted, &loop] {
        accepted = true;
        loop.quit();
    });
    QObject::connect(&session, &CommandSession::passwordRejected, &step, [&loop] { loop.quit(); });
    session.offerPassword(password);
    loop.exec();
    return accepted;
}

void CommandDriver::discard()
{
    session.discard();
}

FolderCommand::Outcome CommandDriver::complete(const CommandRecovery::Interrupted& command)
{
    display.start(recoveryProgressLabel(command));
    return walk();
}
