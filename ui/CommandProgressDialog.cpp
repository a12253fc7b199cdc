#include "ui/CommandProgressDialog.h"

#include "commands/CommandMessages.h"
#include "platform/NativeSpace.h"

#include <QCloseEvent>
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

void CommandProgressDialog::setCancelHandlers(std::function<bool()> ask, std::function<void(bool)> answered)
{
    askCancel = std::move(ask);
    cancelAnswered = std::move(answered);
}

void CommandProgressDialog::finish()
{
    ended = true;
    closeQuestion();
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
    if (cancelRequested || question != nullptr || ended || finishing ||
        (direction && *direction != JournaledWalk::Direction::Forward)) {
        return;
    }
    // Refused where the walk has just become a pass back or saves its outcome: the next report says so.
    if (askCancel && !askCancel()) {
        return;
    }
    const CommandMessage text = cancelQuestion();
    // Modal to this dialog (and so, as Qt's window modality goes, to the window it belongs to), not to the
    // application: the tray menu stays usable, and keys meant for it do not answer the question. The walk waits
    // between its batches until it is answered.
    question = new QMessageBox(QMessageBox::Question, text.title, text.text, QMessageBox::Yes | QMessageBox::No, this);
    question->setDefaultButton(QMessageBox::No);
    question->setEscapeButton(QMessageBox::No);
    question->setWindowModality(Qt::WindowModal);
    question->setAttribute(Qt::WA_DeleteOnClose);
    QMessageBox* box = question;
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (question == box) {
            question = nullptr;
            takeAnswer(box->standardButton(box->clickedButton()) == QMessageBox::Yes);
        }
    });
    box->open();
}

void CommandProgressDialog::takeAnswer(bool yes)
{
    if (yes) {
        cancelRequested = true;
        passLabel = passBackLabel(JournaledWalk::Direction::BackAfterCancel);
        showLabel();
        setCancelButtonText(QStringLiteral("正在取消"));
        disableCancel();
    }
    // The session puts the cancel on record before the walk turns back.
    if (cancelAnswered) {
        cancelAnswered(yes);
    }
}

void CommandProgressDialog::closeQuestion()
{
    if (question == nullptr) {
        return;
    }
    QMessageBox* box = question;
    question = nullptr;
    box->close();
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
        closeQuestion();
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
            closeQuestion();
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
}
