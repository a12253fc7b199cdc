#include "ui/HelpDialog.h"

#include "ui_HelpDialog.h"

#include "ui/PlainTextBox.h"

#include <QCoreApplication>
#include <QFile>

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent), ui(new Ui::HelpDialog)
{
    ui->setupUi(this);
    ui->textEdit->setReadOnly(true);
    // 1024 x 768 where the screen has room for it; on a smaller screen, or at a larger scale, what it has.
    setFixedSize(QSize(1024, 768).boundedTo(PlainTextBox::roomOnScreen(parent)));

    // Beside the executable, not in the working directory: that is where installation puts the guide, while the
    // working directory is wherever the user started the program from.
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/help.html"));
    if (file.open(QIODeviceBase::ReadOnly)) {
        ui->textEdit->setHtml(QString::fromUtf8(file.readAll()));
        file.close();
    }
}

HelpDialog::~HelpDialog()
{
    delete ui;
}

void HelpDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Centred on a main window that may itself reach past a small screen's edge: back inside the available area.
    move(PlainTextBox::placedOnScreen(frameGeometry(), this));
}
