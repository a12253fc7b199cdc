#pragma once

#include <QProgressDialog>

/// The progress dialog of a folder command. A walk cannot be stopped half-way without leaving the folder part
/// transformed, so "取消", Esc and the close button do not hide the dialog or end the walk: they say so in the
/// label and the dialog stays on screen, keeping the main window blocked, until the command ends.
class CommandProgressDialog : public QProgressDialog
{
    Q_OBJECT

public:
    CommandProgressDialog(const QString& labelText, int maximum, QWidget* parent);

    /// True once the user has asked to cancel.
    bool cancelWasRequested() const { return cancelRequested; }

    /// Shows `done` of `total` files (a pass back after a failure brings its own total) and lets pending events run,
    /// so the windows stay alive during the walk.
    void showProgress(qsizetype done, qsizetype total);

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void explainCancel();

    bool cancelRequested = false;
};
