#include "ui/CommandProgressDialog.h"

#include "commands/CommandMessages.h"
#include "platform/NativeSpace.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

// The bar counts in steps of the pass's bytes: a bar in bytes would not fit an int for large folders.
constexpr qint64 barSteps = 10000;
// How often the label's count of the data the system still has to write is read again.
constexpr qint64 diskCountIntervalMs = 500;

} // namespace

CommandProgressDialog::CommandProgressDialog(const QString& labelText, int fileCount, QWidget* parent)
    : QProgressDialog(labelText, QStringLiteral("取消"), 0, fileCount > 0 ? static_cast<int>(barSteps) : 0, parent),
      passLabel(labelText)
{
    setWindowTitle(QStringLiteral("Quillbox"));
    // Shown and hidden by the command only: the dialog's own timer would show it again seconds after a command that
    // ended early, over the box that reports it, and then neither could be closed.
    setAutoReset(false);
    setAutoClose(false);
    setMinimumDuration(0);
    // QProgressDialog hides itself on cancel; ask instead.
    disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    connect(this, &QProgressDialog::canceled, this, &CommandProgressDialog::askToCancel);
}

void CommandProgressDialog::startWalk(const QString& labelText, int fileCount)
{
    // A cancel asked for during the check stays asked for: the walk then does not start.
    if (!cancelRequested) {
        passLabel = labelText;
        showLabel();
    }
    setMaximum(fileCount > 0 ? static_cast<int>(barSteps) : 0);
    setValue(0);
}

void CommandProgressDialog::setVisible(bool visible)
{
    if (visible && ended) {
        return;
    }
    QProgressDialog::setVisible(visible);
}

void CommandProgressDialog::finish()
{
    ended = true;
    hide();
}

void CommandProgressDialog::reject()
{
    askToCancel();
}

void CommandProgressDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
    askToCancel();
}

void CommandProgressDialog::askToCancel()
{
    if (cancelRequested || asking || ended || finishing ||
        (direction && *direction != JournaledWalk::Direction::Forward)) {
        return;
    }
    asking = true;
    const CommandMessage question = cancelQuestion();
    QMessageBox box(QMessageBox::Question, question.title, question.text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // The walk waits in the report that let this question in, so it is still where it was when asked.
    const bool yes = box.exec() == QMessageBox::Yes;
    asking = false;
    if (!yes) {
        return;
    }
    // On record before the label promises it. Should the database refuse, the walk still turns back at its next
    // batch and records its pass back itself (and says so if it cannot).
    if (recordCancel) {
        static_cast<void>(recordCancel());
    }
    cancelRequested = true;
    passLabel = passBackLabel(JournaledWalk::Direction::BackAfterCancel);
    showLabel();
    setCancelButtonText(QStringLiteral("正在取消"));
    disableCancel();
}

void CommandProgressDialog::disableCancel()
{
    // The button stays visible but can no longer be pressed.
    const auto buttons = findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        button->setEnabled(false);
    }
}

void CommandProgressDialog::noteQuitPending()
{
    quitPending = true;
    showLabel();
}

void CommandProgressDialog::showLabel()
{
    QString text = passLabel;
    if (!diskNote.isEmpty()) {
        text += QLatin1Char('\n') + diskNote;
    }
    if (quitPending) {
        text += QLatin1Char('\n') + quitPendingNote();
    }
    if (text != labelText()) {
        setLabelText(text);
    }
}

void CommandProgressDialog::showPhase(JournaledWalk::Phase phase)
{
    QString note;
    if (phase == JournaledWalk::Phase::WaitingForDisk) {
        // The system's count changes by the moment; read at most a few times a second, so that the label does not
        // flicker.
        if (!sinceDiskCount.isValid() || sinceDiskCount.elapsed() >= diskCountIntervalMs || diskNote.isEmpty()) {
            diskNote = diskWaitNote(systemDataToWrite());
            sinceDiskCount.start();
        }
        note = diskNote;
    }
    diskNote = note;
    if (phase == JournaledWalk::Phase::Finishing && !finishing) {
        // Too late for a cancel: every file is done, or was put back.
        finishing = true;
        passLabel = finishingLabel();
        disableCancel();
    }
    showLabel();
}

void CommandProgressDialog::showProgress(const JournaledWalk::Report& report)
{
    if (!direction || *direction != report.direction) {
        // The first report tells the pass the dialog was opened for (its label says it already); a change
        // afterwards is a pass back beginning.
        if (direction) {
            passLabel = passBackLabel(report.direction);
            showLabel();
        }
        // A pass back cannot be cancelled: stopping it half-way would leave the folder part transformed.
        if (report.direction != JournaledWalk::Direction::Forward) {
            disableCancel();
        }
        direction = report.direction;
    }
    showPhase(report.phase);
    int value = 0;
    if (report.bytesTotal > 0) {
        value = static_cast<int>(report.bytesDone * barSteps / report.bytesTotal);
    } else if (report.total > 0) {
        value = static_cast<int>(report.done * barSteps / report.total);
    } else {
        value = static_cast<int>(barSteps);
    }
    if (maximum() != barSteps) {
        setMaximum(static_cast<int>(barSteps));
    }
    setValue(value);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
