#include "ui/CommandProgressDialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>

#include <climits>

CommandProgressDialog::CommandProgressDialog(const QString& labelText, int maximum, QWidget* parent)
    : QProgressDialog(labelText, QStringLiteral("取消"), 0, maximum, parent)
{
    // QProgressDialog hides itself on cancel; keep it up and explain instead.
    disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    connect(this, &QProgressDialog::canceled, this, &CommandProgressDialog::explainCancel);
}

void CommandProgressDialog::reject()
{
    explainCancel();
}

void CommandProgressDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
    explainCancel();
}

void CommandProgressDialog::explainCancel()
{
    if (cancelRequested) {
        return;
    }
    cancelRequested = true;
    setLabelText(
        labelText() +
        QStringLiteral(
            "\n无法中途取消：停在中途会使文件夹一半已处理、一半未处理。\n请稍候，处理完剩余文件后会自动结束。"));
    setCancelButtonText(QStringLiteral("无法取消"));
    // The button stays visible but can no longer be pressed.
    const auto buttons = findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        button->setEnabled(false);
    }
}

void CommandProgressDialog::showProgress(qsizetype done, qsizetype total)
{
    const int last = static_cast<int>(qMin<qsizetype>(total, INT_MAX));
    if (maximum() != last) {
        setMaximum(last);
    }
    setValue(static_cast<int>(qMin<qsizetype>(done, last)));
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
