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

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void explainCancel();

    bool cancelRequested = false;
};
