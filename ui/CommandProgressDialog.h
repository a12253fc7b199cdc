#pragma once

#include "cipher/JournaledWalk.h"

#include <QElapsedTimer>
#include <QProgressDialog>

class QMessageBox;

#include <functional>
#include <optional>

/// The progress dialog of a folder command, titled with the program's name. "取消", Esc and the close button ask
/// once whether to cancel (default no), in a box modal to this dialog that the command's session waits on; on yes the
/// walk turns into the pass back over what it did, and the label says so. During a pass back, and once the outcome is
/// being saved, they do nothing: stopping a pass back half-way would leave the folder part transformed, and the label
/// says which of the two runs. The dialog hides only through finish(), and nothing shows it again after that
/// (QProgressDialog's own timer included).
class CommandProgressDialog : public QProgressDialog
{
    Q_OBJECT

public:
    /// `fileCount`: the files of the walk; with none, the bar shows that something is going on until the first report.
    CommandProgressDialog(const QString& labelText, int fileCount, QWidget* parent);

    /// The walk begins after a check that the dialog was shown for: its label and bar are now the walk's.
    void startWalk(const QString& labelText, int fileCount);

    /// True once the user has confirmed the cancel.
    bool cancelWasRequested() const { return cancelRequested; }

    /// True while the cancel question is up.
    bool questionOpen() const { return question != nullptr; }

    /// `ask`, when the user asks to cancel: true when the command takes the question (CommandSession::requestCancel),
    /// false when it cannot be cancelled now and no question is to be shown. `answered`, with the user's answer.
    void setCancelHandlers(std::function<bool()> ask, std::function<void(bool)> answered);

    /// Shows where the walk stands: the bar in bytes (so it moves within a large file too), the label after the
    /// pass it is in and what it is busy with (a wait for the disk, with what the system still has to write where
    /// it says; the final save as a step of its own, which cannot be cancelled). A question still up once the walk
    /// can no longer be cancelled closes unanswered.
    void showProgress(const JournaledWalk::Report& report);

    /// "退出" was chosen: the label says that the program closes once the command is done.
    void noteQuitPending();

    /// The command has ended: hides the dialog for good.
    void finish();

    void setVisible(bool visible) override;
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void askToCancel();
    void takeAnswer(bool yes);
    void closeQuestion();
    void disableCancel();
    void showLabel();
    // The label after what the walk is busy with: a note while it waits for the disk, its own label once it ends.
    void showPhase(JournaledWalk::Phase phase);

    QString passLabel;
    QString diskNote; // while the walk waits for the disk
    QElapsedTimer sinceDiskCount;
    std::function<bool()> askCancel;
    std::function<void(bool)> cancelAnswered;
    QMessageBox* question = nullptr;
    std::optional<JournaledWalk::Direction> direction; // of the last report
    bool cancelRequested = false;
    bool quitPending = false;
    bool ended = false;
    bool finishing = false; // the walk is over, the outcome is being saved
};
