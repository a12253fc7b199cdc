#include "ui/Widget.h"

#include "commands/CommandMessages.h"
#include "commands/InstanceLockCheck.h"
#include "commands/VisibilityCheck.h"
#include "platform/FolderVisibility.h"
#include "registry/RegistryDatabase.h"
#include "ui/CommandProgressDialog.h"
#include "ui/HelpDialog.h"
#include "ui/PlainTextBox.h"
#include "ui_Widget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSqlQueryModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QUrl>

// Completing interrupted commands at start-up.
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <optional>

namespace {

// A check over sooner than this (most are) shows no dialog: it would only flash before the walk's or the box.
constexpr qint64 checkDialogDelayMs = 300;

// These texts name the user's files and folders: shown as plain text, so that a name with "<" in it is not taken
// for markup.
void showPlainTextBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    PlainTextBox::inform(parent, icon, title, text);
}

// The list's column of folders: each path as the boxes show it, while the model keeps the stored form that the
// commands compare and that a double-click takes.
class ShownPathDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale&) const override { return shownPath(value.toString()); }
};

QMessageBox::Icon iconFor(CommandMessage::Severity severity)
{
    switch (severity) {
    case CommandMessage::Severity::Information:
        return QMessageBox::Information;
    case CommandMessage::Severity::Critical:
        return QMessageBox::Critical;
    case CommandMessage::Severity::Warning:
        break;
    }
    return QMessageBox::Warning;
}

} // namespace

Widget::Widget(QWidget* parent) : QWidget(parent), ui(new Ui::Widget)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icon.ico")));
    initWindow();
    setupTrayIcon();
    // Once the window is up and the event loop runs: commands cut short last time are offered for completion.
    QTimer::singleShot(0, this, &Widget::completeInterruptedCommands);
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
    ui->tableView->setItemDelegateForColumn(1, new ShownPathDelegate(ui->tableView));
    // Enter on a row takes its path as the double-click does, so that the keyboard alone can pick a folder.
    ui->tableView->installEventFilter(this);
    ui->tableView->hideColumn(2);
    ui->tableView->resizeColumnsToContents();
    // The list is kept wherever the program was started, which may not be where the user thinks.
    const QString listFile = RegistryDatabase::openFilePath();
    if (!listFile.isEmpty()) {
        const QString where = QStringLiteral("文件夹列表保存在：") + QDir::toNativeSeparators(listFile);
        ui->tableView->setToolTip(where);
        ui->label->setToolTip(where);
    }
    // They show folder names, which are the user's text, not markup.
    ui->labelStatus->setTextFormat(Qt::PlainText);
    ui->infoLabel->setTextFormat(Qt::PlainText);

    setFixedSize(560, 366);
}

void Widget::reloadFolderList()
{
    registry.reloadFolderList(folderModel);
    ui->tableView->resizeColumnsToContents();
}

void Widget::on_btnSelectFolder_clicked()
{
    // As QFileDialog::getExistingDirectory would, but modal to this window only, like the boxes: the tray menu stays
    // usable while it is open.
    QFileDialog dialog(this, QStringLiteral("选择文件夹"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly);
    dialog.setWindowModality(Qt::WindowModal);
    const QString path = dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    if (path.isEmpty()) {
        return;
    }
    showPathInField(path);
    ui->labelStatus->setText(QStringLiteral("状态：已选择文件夹 → ") + shownPath(path));
}

void Widget::showPathInField(const QString& path)
{
    ui->lineEditPath->setText(QDir::toNativeSeparators(path));
}

QString Widget::pathInField() const
{
    // The field shows the path with the system's separators; the commands take it back in the stored form (forward
    // slashes), so that nothing compares differently from the rows of the list. Exact both ways: on Windows no name
    // holds a backslash and Qt hands out paths with forward slashes only; elsewhere both conversions change nothing.
    return QDir::fromNativeSeparators(ui->lineEditPath->text());
}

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
    performFolderCommand(kind);
    quitIfRequested();
}

void Widget::performFolderCommand(FolderCommand::Kind kind)
{
    const QScopedValueRollback<bool> running(commandRunning, true);
    const bool encrypt = kind == FolderCommand::Kind::Encrypt;
    const QString path = pathInField();

    FolderCommand command(kind, registry, path, ui->lineEditPwd->text());
    // The check of a large tree (every file opened) and the password's hash take a while, with no progress to show:
    // the window keeps handling its events meanwhile, and the dialog comes up once the check is not over at once.
    CommandProgressDialog progress(checkingLabel(), 0, this);
    progress.setWindowModality(Qt::WindowModal);
    const QScopedValueRollback<CommandProgressDialog*> shown(openProgress, &progress);
    progress.setCancelRecorder([&command] { return command.recordCancel(); });
    QElapsedTimer checking;
    checking.start();
    command.setKeepAlive([&progress, &checking] {
        if (!progress.isVisible() && checking.elapsed() >= checkDialogDelayMs) {
            progress.show();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    });
    FolderCommand::Outcome outcome = command.check();
    if (outcome.completed() && quitRequested) {
        // "退出" during the check: nothing has changed, and nothing needs to before the program closes.
        progress.finish();
        return;
    }
    if (outcome.completed() && progress.cancelWasRequested()) {
        // Cancelled before the walk: no file was touched, and the box must not say that files were put back.
        progress.finish();
        const CommandMessage cancelled = messageForCancelDuringCheck(kind, path);
        showPlainTextBox(this, iconFor(cancelled.severity), cancelled.title, cancelled.text);
        return;
    }
    if (outcome.completed()) {
        progress.startWalk(encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中..."), outcome.fileCount);
        progress.show();
        outcome = command.run([&progress](const JournaledWalk::Report& report) { progress.showProgress(report); },
                              [&progress] { return progress.cancelWasRequested(); });
        progress.finish();
        if (outcome.completed() || outcome.status == FolderCommand::Status::PartlyDecrypted) {
            reportSuccess(kind, path, outcome);
            return;
        }
        // A failed walk normally leaves the registry as it was; reload anyway in case putting it back failed.
        reloadFolderList();
    }
    progress.finish();

    const CommandMessage message = messageForOutcome(kind, outcome, path);
    if (outcome.status == FolderCommand::Status::EncryptedFilesMissing) {
        offerToForgetFolder(command, message, outcome.remainingFiles);
        return;
    }
    if (outcome.status == FolderCommand::Status::PendingRecovery) {
        offerPendingCommand(outcome);
        return;
    }
    showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
}

void Widget::offerToForgetFolder(FolderCommand& command, const CommandMessage& refusal, int remainingFiles)
{
    PlainTextBox box(QMessageBox::Warning,
                     refusal.title,
                     refusal.text + QStringLiteral("\n\n") + forgetFolderQuestion(command.path(), remainingFiles),
                     QMessageBox::Yes | QMessageBox::No,
                     this);
    // Removing the row is for good: only on purpose.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        return;
    }
    if (!command.forgetFolder()) {
        showPlainTextBox(this,
                         QMessageBox::Critical,
                         QStringLiteral("删除失败"),
                         QStringLiteral("无法从列表中删除“%1”（数据库文件 Mdata 可能是只读的或已被占用）。")
                             .arg(shownPath(command.path())));
        return;
    }
    registry.reloadFolderList(folderModel);
    ui->tableView->resizeColumnsToContents();
    ui->lineEditPath->clear();
    ui->lineEditPwd->clear();
    showPlainTextBox(this,
                     QMessageBox::Information,
                     QStringLiteral("完成"),
                     QStringLiteral("已从列表中删除：\n%1").arg(shownPath(command.path())));
}

void Widget::reportSuccess(FolderCommand::Kind kind, const QString& path, const FolderCommand::Outcome& outcome)
{
    const CommandMessage message = messageForSuccess(kind, outcome);
    if (kind == FolderCommand::Kind::Encrypt) {
        ui->labelStatus->setText(QStringLiteral("状态：✅ 加密完成（全子目录及文件）"));
        showPlainTextBox(this, QMessageBox::Information, message.title, message.text);
        registry.reloadFolderList(folderModel);
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        ui->lineEditPath->clear();
        ui->lineEditPwd->clear();
    } else {
        ui->labelStatus->setText(outcome.completed()
                                     ? QStringLiteral("状态：✅ 解密完成（全子目录）")
                                     : QStringLiteral("状态：⚠️ 部分解密（%1 个文件仍为加密）")
                                           .arg(outcome.remainingFiles));
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        registry.reloadFolderList(folderModel);
        ui->lineEditPath->clear();
        ui->lineEditPwd->clear();
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
    ui->tableView->resizeColumnsToContents();
}

void Widget::on_btnHideFolder_clicked()
{
    changeFolderVisibility(true);
}

void Widget::on_btnShowFolder_clicked()
{
    changeFolderVisibility(false);
}

void Widget::changeFolderVisibility(bool hidden)
{
    const QString path = pathInField();
    if (path.isEmpty()) {
        return;
    }
    const VisibilityCheck check = VisibilityCheck::of(registry, path);
    if (!check.allowed()) {
        const CommandMessage message = messageForVisibilityRefusal(hidden, path, check);
        showPlainTextBox(this,
                         message.severity == CommandMessage::Severity::Critical ? QMessageBox::Critical
                                                                                : QMessageBox::Warning,
                         message.title,
                         message.text);
        return;
    }
    QString error;
    if (!setFolderHidden(path, hidden, &error)) {
        showPlainTextBox(
            this,
            QMessageBox::Warning,
            hidden ? QStringLiteral("隐藏失败") : QStringLiteral("显示失败"),
            (hidden ? QStringLiteral("无法隐藏文件夹“%1”：%2！") : QStringLiteral("无法显示文件夹“%1”：%2！"))
                .arg(shownPath(path), error));
        return;
    }
    ui->labelStatus->setText(hidden ? QStringLiteral("状态：🙈 文件夹已隐藏")
                                    : QStringLiteral("状态：👁\uFE0F 文件夹已显示"));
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
    // Minimised before it went to the tray, it would come back as an icon only.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // A box or prompt up over the window takes the keyboard, as it would had the window never been hidden.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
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
    // A walk cut short leaves the folder half processed, and its progress dialog refuses the close that quitting
    // begins with, which would drop the quit altogether. So the quit waits for the command, and the tray icon stays
    // until then.
    if (commandRunning) {
        quitRequested = true;
        if (openRecoveryPrompt != nullptr) {
            openRecoveryPrompt->reject();
        }
        if (openProgress != nullptr) {
            openProgress->noteQuitPending();
        }
        return;
    }
    quitNow();
}

void Widget::quitNow()
{
    // Hidden first: from here on closeEvent lets every close through, including those that come with quitting. No
    // command runs, so no progress dialog is left to refuse its close.
    trayIcon->hide();
    QCoreApplication::quit();
}

void Widget::quitIfRequested()
{
    if (quitRequested && !commandRunning) {
        quitNow();
    }
}

void Widget::on_tableView_doubleClicked(QModelIndex)
{
    takeCurrentRowsPath();
}

bool Widget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->tableView && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && ui->tableView->currentIndex().isValid()) {
            takeCurrentRowsPath();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Widget::takeCurrentRowsPath()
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
        showPathInField(*path);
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

void Widget::completeInterruptedCommands()
{
    if (commandRunning) {
        return;
    }
    offerInterruptedCommands();
    quitIfRequested();
}

void Widget::offerInterruptedCommands()
{
    const QScopedValueRollback<bool> running(commandRunning, true);
    const QList<CommandRecovery::Interrupted> interrupted = CommandRecovery::find();
    for (const CommandRecovery::Interrupted& command : interrupted) {
        // The commands not yet offered stay recorded and are offered at the next start.
        if (quitRequested) {
            return;
        }
        completeInterruptedCommand(command);
    }
}

void Widget::completeInterruptedCommand(const CommandRecovery::Interrupted& command)
{
    // Asked first, so that no password is asked for a command this copy may not complete.
    if (const FolderCommand::Outcome locked = requireInstanceLock(); !locked.completed()) {
        const CommandMessage message = messageForRecovery(command, locked);
        showPlainTextBox(this, QMessageBox::Warning, message.title, message.text);
        return;
    }
    CommandRecovery recovery(command);
    recovery.setKeepAlive([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
    if (!command.intact) {
        // Nothing of a damaged record is asked for or named as if it were true (not even its kind): the completion
        // refuses it before the password, changing nothing, and its box says why.
        const CommandMessage message = messageForRecovery(command, recovery.complete(QString()));
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        return;
    }
    QString password;
    if (!askRecoveryPassword(recovery, &password)) {
        return;
    }
    CommandProgressDialog progress(recoveryProgressLabel(command), static_cast<int>(command.fileCount), this);
    progress.setWindowModality(Qt::WindowModal);
    progress.show();
    const QScopedValueRollback<CommandProgressDialog*> shown(openProgress, &progress);
    progress.setCancelRecorder([&recovery] { return recovery.recordCancel(); });
    const FolderCommand::Outcome outcome = recovery.complete(
        password,
        [&progress](const JournaledWalk::Report& report) { progress.showProgress(report); },
        [&progress] { return progress.cancelWasRequested(); });
    progress.finish();
    reloadFolderList();
    const CommandMessage message = messageForRecovery(command, outcome);
    showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
}

void Widget::offerPendingCommand(const FolderCommand::Outcome& refusal)
{
    const CommandMessage message = messageForOutcome(FolderCommand::Kind::Encrypt, refusal, refusal.pendingFolder);
    if (refusal.recordDamaged) {
        // There is nothing to complete: only the refusal and what to do.
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        return;
    }
    PlainTextBox box(QMessageBox::Warning,
                     message.title,
                     message.text + QStringLiteral("\n\n") + completePendingQuestion(refusal),
                     QMessageBox::Yes | QMessageBox::No,
                     this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("现在完成"));
    box.button(QMessageBox::No)->setText(QStringLiteral("以后再说"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes || quitRequested) {
        return;
    }
    // Found again by its record: the same path as at start-up, prompt and all.
    const QList<CommandRecovery::Interrupted> interrupted = CommandRecovery::find();
    for (const CommandRecovery::Interrupted& command : interrupted) {
        if (command.id == refusal.pendingId) {
            completeInterruptedCommand(command);
            return;
        }
    }
}

bool Widget::askRecoveryPassword(const CommandRecovery& recovery, QString* password)
{
    const RecoveryPrompt prompt = recoveryPrompt(recovery.interrupted());
    for (;;) {
        QInputDialog dialog(this);
        dialog.setWindowTitle(prompt.title);
        dialog.setLabelText(PlainTextBox::shortened(prompt.text));
        dialog.setTextEchoMode(QLineEdit::Password);
        dialog.setOkButtonText(prompt.completeButton);
        dialog.setCancelButtonText(prompt.laterButton);
        showPromptTextPlain(dialog, prompt.text);
        placeRecoveryPrompt(dialog);
        if (quitRequested) {
            return false;
        }
        openRecoveryPrompt = &dialog;
        const int answer = dialog.exec();
        openRecoveryPrompt = nullptr;
        if (answer != QDialog::Accepted || quitRequested) {
            return false;
        }
        if (recovery.passwordMatches(dialog.textValue())) {
            *password = dialog.textValue();
            return true;
        }
        const CommandMessage wrong = recoveryWrongPassword();
        showPlainTextBox(this, QMessageBox::Warning, wrong.title, wrong.text);
    }
}

void Widget::placeRecoveryPrompt(QInputDialog& dialog)
{
    // Modal to this window only, so that the tray menu still opens; centred on it, with the keyboard in the field.
    dialog.setWindowModality(Qt::WindowModal);
    dialog.adjustSize();
    centreOnWindow(dialog);
    if (auto* field = dialog.findChild<QLineEdit*>()) {
        field->setFocus();
    }
}

void Widget::showPromptTextPlain(QInputDialog& dialog, const QString& text)
{
    // The folder's name is the user's text, not markup; a path too long for the screen is shortened, and shown whole,
    // selectable, as the label's tool tip.
    if (auto* label = dialog.findChild<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (PlainTextBox::shortened(text) != text) {
            label->setToolTip(text);
        }
    }
}

void Widget::centreOnWindow(QWidget& dialog)
{
    QRect placed = dialog.frameGeometry();
    placed.moveCenter(frameGeometry().center());
    // Within the screen's free area, even where the window itself is partly off it.
    dialog.move(PlainTextBox::placedOnScreen(placed, this));
}

void Widget::moveEvent(QMoveEvent* event)
{
    // At start-up the prompt can open before the window manager has placed the window; it follows the window there,
    // as the prompts opened later are centred on it.
    QWidget::moveEvent(event);
    if (openRecoveryPrompt != nullptr) {
        centreOnWindow(*openRecoveryPrompt);
    }
}
