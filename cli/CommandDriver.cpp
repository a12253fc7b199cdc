#include "cli/CommandDriver.h"

#include "cli/ProgressDisplay.h"
#include "commands/CommandMessages.h"
#include "platform/Terminal.h"

#include <atomic>

namespace {

// Raised from the signal handler (or the console's own thread on Windows); read on the walk's thread.
std::atomic<int> interrupts{0};

void countInterrupt()
{
    interrupts.fetch_add(1);
}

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

template <typename RecordCancel>
void CommandDriver::followInterrupts(const JournaledWalk::Report& report, RecordCancel recordCancel)
{
    const int now = interrupts.load();
    if (now == interruptsSeen) {
        return;
    }
    interruptsSeen = now;
    if (cancelTaken) {
        display.note(stillCancellingNote());
    } else if (report.phase == JournaledWalk::Phase::Finishing) {
        if (!tooLateSaid) {
            display.note(tooLateNote());
            tooLateSaid = true;
        }
    } else if (report.direction != JournaledWalk::Direction::Forward) {
        // A pass back after a failure: stopping it half-way would leave the folder part transformed.
        display.note(stillRestoringNote());
    } else {
        // On record before the walk is asked: a kill from here on completes the cancel, not the command. Should the
        // database refuse, the walk still turns back at its next batch and records its pass back itself.
        static_cast<void>(recordCancel());
        cancelTaken = true;
        display.note(passBackLabel(JournaledWalk::Direction::BackAfterCancel));
    }
}

CommandDriver::Result CommandDriver::run(FolderCommand& command)
{
    Result result;
    cancelTaken = false;
    tooLateSaid = false;
    display.start(checkingLabel());
    result.outcome = command.check();
    if (result.outcome.completed() && interrupts.load() != interruptsSeen) {
        display.finish();
        result.cancelledDuringCheck = true;
        return result;
    }
    if (!result.outcome.completed()) {
        display.finish();
        return result;
    }
    display.start(command.kind() == FolderCommand::Kind::Encrypt ? QStringLiteral("加密中...")
                                                                 : QStringLiteral("解密中..."));
    result.outcome = command.run(
        [this, &command](const JournaledWalk::Report& report) {
            followInterrupts(report, [&command] { return command.recordCancel(); });
            display.show(report);
        },
        [this] { return cancelTaken; });
    display.finish();
    return result;
}

FolderCommand::Outcome CommandDriver::complete(CommandRecovery& recovery, const QString& password)
{
    cancelTaken = false;
    tooLateSaid = false;
    display.start(recoveryProgressLabel(recovery.interrupted()));
    const FolderCommand::Outcome outcome = recovery.complete(
        password,
        [this, &recovery](const JournaledWalk::Report& report) {
            followInterrupts(report, [&recovery] { return recovery.recordCancel(); });
            display.show(report);
        },
        [this] { return cancelTaken; });
    display.finish();
    return outcome;
}
