#include "ui/Widget.h"

#include "ui/HelpDialog.h"
#include "ui_Widget.h"

#include <QIcon>
#include <QSqlQueryModel>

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

void Widget::on_btnEncrypt_clicked() {}

void Widget::on_btnDecrypt_clicked() {}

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
