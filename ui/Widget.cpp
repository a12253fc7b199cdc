#include "ui/Widget.h"

#include "ui/HelpDialog.h"
#include "ui_Widget.h"

#include <QIcon>
#include <QSqlQueryModel>

#include "platform/FolderVisibility.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>

#include <optional>

namespace {

// The text names the user's folder: shown as plain text, so that a name with "<" in it is not taken for markup.
void warnFolderUnchanged(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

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

void Widget::on_btnSelectFolder_clicked()
{
    const QString path =
        QFileDialog::getExistingDirectory(this, QStringLiteral("选择文件夹"), QString(), QFileDialog::ShowDirsOnly);
    if (path.isEmpty()) {
        return;
    }
    ui->lineEditPath->setText(path);
    ui->labelStatus->setText(QStringLiteral("状态：已选择文件夹 → ") + path);
}

void Widget::on_btnEncrypt_clicked() {}

void Widget::on_btnDecrypt_clicked() {}

void Widget::on_btnHideFolder_clicked()
{
    const QString path = ui->lineEditPath->text();
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!setFolderHidden(path, true, &error)) {
        warnFolderUnchanged(this,
                            QStringLiteral("隐藏失败"),
                            QStringLiteral("无法隐藏文件夹“%1”：%2！").arg(path, error));
        return;
    }
    ui->labelStatus->setText(QStringLiteral("状态：🙈 文件夹已隐藏"));
}

void Widget::on_btnShowFolder_clicked()
{
    const QString path = ui->lineEditPath->text();
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!setFolderHidden(path, false, &error)) {
        warnFolderUnchanged(this,
                            QStringLiteral("显示失败"),
                            QStringLiteral("无法显示文件夹“%1”：%2！").arg(path, error));
        return;
    }
    ui->labelStatus->setText(QStringLiteral("状态：👁\uFE0F 文件夹已显示"));
}

void Widget::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A single click does nothing: the icon opens its menu itself on the platform's context click.
    if (reason == QSystemTrayIcon::DoubleClick) {
        onShowWindow();
    }
}

void Widget::onShowWindow()
{
    show();
    raise();
    activateWindow();
}

void Widget::setupTrayIcon()
{
    // A slot, so reachable by name: a second call must not put a second icon into the tray.
    if (trayIcon != nullptr) {
        return;
    }
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QApplication::style()->standardIcon(QStyle::SP_DirIcon));
    trayIcon->setToolTip(QStringLiteral("Quillkeeper"));

    trayMenu = new QMenu(this);
    const QAction* showAction = trayMenu->addAction(QStringLiteral("显示窗口"));
    connect(showAction, &QAction::triggered, this, &Widget::onShowWindow);
    trayMenu->addSeparator();
    const QAction* quitAction = trayMenu->addAction(QStringLiteral("退出"));
    connect(quitAction, &QAction::triggered, this, &Widget::onQuit);
    trayIcon->setContextMenu(trayMenu);

    trayIcon->show();
    connect(trayIcon, &QSystemTrayIcon::activated, this, &Widget::onTrayIconActivated);
}

void Widget::onQuit()
{
    // Hidden first: from here on closeEvent lets every close through, including those that come with quitting.
    trayIcon->hide();
    QCoreApplication::quit();
}

void Widget::on_tableView_doubleClicked(QModelIndex)
{
    const QModelIndex current = ui->tableView->currentIndex();
    if (!current.isValid()) {
        return;
    }
    // Column 0 holds the id both before and after a reload of the list.
    bool isId = false;
    const int id = folderModel->index(current.row(), 0).data().toInt(&isId);
    if (!isId) {
        return;
    }
    if (const std::optional<QString> path = registry.folderPathForId(id)) {
        ui->lineEditPath->setText(*path);
    }
}

void Widget::on_helpBtn_clicked()
{
    // Modeless and never reused: every press opens another guide window, and the main window stays usable. Each
    // one is a child of the main window and lives until the main window goes.
    auto* help = new HelpDialog(this);
    help->show();
}

void Widget::closeEvent(QCloseEvent* event)
{
    // Without a system tray a hidden window could never be brought back, so then the close goes through and, the
    // main window being the last one, ends the program.
    if (trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        trayIcon->showMessage(QStringLiteral("Quillkeeper"),
                              QStringLiteral("程序已最小化到系统托盘，双击托盘图标可恢复窗口"),
                              QSystemTrayIcon::Information,
                              2000);
        event->ignore();
        return;
    }
    event->accept();
}

bool Widget::setFolderHidden(const QString& path, bool hidden, QString* error)
{
    return FolderVisibility::setHidden(path, hidden, error);
}
