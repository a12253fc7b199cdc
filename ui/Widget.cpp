#include "ui/Widget.h"

#include "cipher/ProgressDialogWalk.h"
#include "ui/CommandMessages.h"
#include "ui/CommandProgressDialog.h"
#include "ui/HelpDialog.h"
#include "ui_Widget.h"

#include <QDesktopServices>
#include <QIcon>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QSqlQueryModel>
#include <QUrl>

Widget::Widget(QWidget* parent) : QWidget(parent), ui(new Ui::Widget)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icon.ico")));
    initWindow();
    setupTrayIcon();
}

Widget::~Widget()
{
    delete ui;
}

void Widget::initWindow()
{
    // The form's own title texts are placeholders; these replace them untranslated.
    setWindowTitle(QStringLiteral("Quillbox"));
    ui->titleLabel->setText(QStringLiteral("📁 Quillkeeper"));
    ui->titleLabel->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #2c3e50;"));
    ui->infoLabel->setStyleSheet(QStringLiteral("color: red; font-size: 12px;"));

    folderModel = new QSqlQueryModel(this);
    registry.loadFolderList(folderModel);
    // Header data lives on the model, not on its query, so these labels survive every reload of the list.
    folderModel->setHeaderData(0, Qt::Horizontal, QStringLiteral("编号"));
    folderModel->setHeaderData(1, Qt::Horizontal, QStringLiteral("文件夹列表"));
    folderModel->setHeaderData(2, Qt::Horizontal, QStringLiteral("密码"));

    ui->tableView->setModel(folderModel);
    ui->tableView->hideColumn(2);
    ui->tableView->resizeColumnsToContents();

    setFixedSize(560, 366);
}

void Widget::on_btnSelectFolder_clicked() {}

void Widget::on_btnEncrypt_clicked()
{
    runFolderCommand(FolderCommand::Kind::Encrypt);
}

void Widget::on_btnDecrypt_clicked()
{
    runFolderCommand(FolderCommand::Kind::Decrypt);
}

void Widget::runFolderCommand(FolderCommand::Kind kind)
{
    if (commandRunning) {
        return;
    }
    const QScopedValueRollback<bool> running(commandRunning, true);
    const bool encrypt = kind == FolderCommand::Kind::Encrypt;
    const QString path = ui->lineEditPath->text();

    FolderCommand command(kind, registry, path, ui->lineEditPwd->text());
    FolderCommand::Outcome outcome = command.check();
    if (outcome.completed()) {
        CommandProgressDialog progress(encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中..."),
                                       outcome.fileCount,
                                       this);
        progress.setWindowModality(Qt::WindowModal);
        progress.show();
        outcome = command.run([&progress](const QStringList& files, const QByteArray& key) {
            return transformFilesWithDialog(files, key, &progress);
        });
        if (outcome.completed()) {
            reportSuccess(kind, path);
            return;
        }
        progress.hide();
        // A failed walk normally leaves the registry as it was; reload anyway in case putting it back failed.
        registry.reloadFolderList(folderModel);
    }

    const CommandMessage message = messageForOutcome(kind, outcome);
    if (message.severity == CommandMessage::Severity::Critical) {
        QMessageBox::critical(this, message.title, message.text);
    } else {
        QMessageBox::warning(this, message.title, message.text);
    }
}

void Widget::reportSuccess(FolderCommand::Kind kind, const QString& path)
{
    if (kind == FolderCommand::Kind::Encrypt) {
        ui->labelStatus->setText(QStringLiteral("状态：✅ 加密完成（全子目录及文件）"));
        QMessageBox::information(this,
                                 QStringLiteral("成功"),
                                 QStringLiteral("文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！"));
        registry.reloadFolderList(folderModel);
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        ui->lineEditPath->clear();
        ui->lineEditPwd->clear();
    } else {
        ui->labelStatus->setText(QStringLiteral("状态：✅ 解密完成（全子目录）"));
        QMessageBox::information(this,
                                 QStringLiteral("成功"),
                                 QStringLiteral("文件夹解密完成！\n包含：全子目录及文件"));
        registry.reloadFolderList(folderModel);
        ui->lineEditPath->clear();
        ui->lineEditPwd->clear();
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
    ui->tableView->resizeColumnsToContents();
}

void Widget::on_btnHideFolder_clicked() {}

void Widget::on_btnShowFolder_clicked() {}

void Widget::onTrayIconActivated(QSystemTrayIcon::ActivationReason) {}

void Widget::onShowWindow() {}

void Widget::setupTrayIcon() {}

void Widget::onQuit() {}

void Widget::on_tableView_doubleClicked(QModelIndex) {}

void Widget::on_helpBtn_clicked()
{
    // Modeless and never reused: every press opens another guide window, and the main window stays usable. Each
    // one is a child of the main window and lives until the main window goes.
    auto* help = new HelpDialog(this);
    help->show();
}
