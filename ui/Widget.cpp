#include "ui/Widget.h"

#include "commands/CommandMessages.h"
#include "commands/VisibilityCheck.h"
#include "platform/FolderVisibility.h"
#include "registry/Store.h"
#include "ui/CommandProgressDialog.h"
#include "ui/HelpDialog.h"
#include "ui/PlainTextBox.h"
#include "ui_Widget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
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
    session = new CommandSession(this);
    connect(session, &CommandSession::checkPassed, this, &Widget::onCheckPassed);
    connect(session, &CommandSession::progress, this, &Widget::onProgress);
    connect(session, &CommandSession::finished, this, &Widget::onFinished);
    connect(session, &CommandSession::forgotten, this, &Widget::onForgotten);
    connect(session, &CommandSession::passwordNeeded, this, &Widget::askRecoveryPassword);
    connect(session, &CommandSession::passwordRejected, this, &Widget::onRecoveryPasswordRejected);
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
    const QString listFile = Store::openFilePath();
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
    if (phase != Phase::Idle) {
        return;
    }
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

void Widget::enterPhase(Phase next)
{
    phase = next;
    // Not while a command runs: a second one, or a folder hidden or shown under the walk, would act on the same
    // files, and its status line would stand for the command's.
    const bool idle = phase == Phase::Idle;
    for (QPushButton* button :
         {ui->btnSelectFolder, ui->btnEncrypt, ui->btnDecrypt, ui->btnHideFolder, ui->btnShowFolder}) {
        button->setEnabled(idle);
    }
}

void Widget::endCommand()
{
    closeProgress();
    walkWaitsForAnswer = false;
    interruptedQueue.clear();
    enterPhase(Phase::Idle);
    quitIfRequested();
}

void Widget::openProgress(const QString& label, int fileCount, bool showNow)
{
    closeProgress();
    progress = new CommandProgressDialog(label, fileCount, this);
    // Not modal: the window's own close button then still takes it to the tray, and the window repaints; its
    // controls are disabled meanwhile instead.
    progress->setWindowModality(Qt::NonModal);
    progress->setCancelHandlers([this] { return session->requestCancel(); },
                                [this](bool cancel) { onCancelAnswered(cancel); });
    if (quitRequested) {
        progress->noteQuitPending();
    }
    if (showNow) {
        progress->show();
        return;
    }
    // A check over sooner than this (most are) shows no dialog: it would only flash before the walk's or the box.
    QTimer::singleShot(checkDialogDelayMs, progress, [this, dialog = progress] {
        if (phase == Phase::Checking && progress == dialog) {
            dialog->show();
        }
    });
}

void Widget::closeProgress()
{
    if (progress == nullptr) {
        return;
    }
    progress->finish();
    progress->deleteLater();
    progress = nullptr;
}

void Widget::runFolderCommand(FolderCommand::Kind kind)
{
    if (phase != Phase::Idle || session->isBusy()) {
        return;
    }
    commandKind = kind;
    commandPath = pathInField();
    enterPhase(Phase::Checking);
    // The check of a large tree (every file opened) and the password's hash take a while, with no progress to show:
    // the dialog comes up once the check is not over at once.
    openProgress(checkingLabel(), 0, false);
    session->start(kind, commandPath, ui->lineEditPwd->text());
}

void Widget::onCheckPassed(int fileCount)
{
    if (phase == Phase::Recovering) {
        openProgress(recoveryProgressLabel(recovering), fileCount, true);
        session->run();
        return;
    }
    if (phase != Phase::Checking) {
        return;
    }
    checkedFileCount = fileCount;
    if (progress != nullptr && progress->questionOpen()) {
        // Nothing has changed yet: the walk begins only if the user says not to cancel.
        walkWaitsForAnswer = true;
        return;
    }
    startWalk();
}

void Widget::onCancelAnswered(bool cancel)
{
    session->answerCancel(cancel);
    if (walkWaitsForAnswer) {
        walkWaitsForAnswer = false;
        startWalk();
    }
}

void Widget::startWalk()
{
    if (quitRequested) {
        // "退出" during the check: nothing has changed, and nothing needs to before the program closes.
        session->discard();
        endCommand();
        return;
    }
    if (progress->cancelWasRequested()) {
        // Cancelled before the walk: no file was touched, and the box must not say that files were put back.
        session->discard();
        closeProgress();
        const CommandMessage cancelled = messageForCancelDuringCheck(commandKind, commandPath);
        showPlainTextBox(this, iconFor(cancelled.severity), cancelled.title, cancelled.text);
        endCommand();
        return;
    }
    enterPhase(Phase::Walking);
    progress->startWalk(commandKind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密中...")
                                                                    : QStringLiteral("解密中..."),
                        checkedFileCount);
    progress->show();
    session->run();
}

void Widget::onProgress(const JournaledWalk::Report& report)
{
    if (progress != nullptr) {
        progress->showProgress(report);
    }
}

void Widget::onFinished(const FolderCommand::Outcome& outcome)
{
    if (phase == Phase::Recovering) {
        closeProgress();
        reloadFolderList();
        const CommandMessage message = messageForRecovery(recovering, outcome);
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        offerNextInterrupted();
        return;
    }
    const bool walked = phase == Phase::Walking;
    closeProgress();
    showCommandOutcome(outcome, walked);
}

void Widget::showCommandOutcome(const FolderCommand::Outcome& outcome, bool walked)
{
    if (walked) {
        if (outcome.completed() || outcome.status == FolderCommand::Status::PartlyDecrypted) {
            reportSuccess(commandKind, commandPath, outcome);
            endCommand();
            return;
        }
        // A failed walk normally leaves the registry as it was; reload anyway in case putting it back failed.
        reloadFolderList();
    }
    const CommandMessage message = messageForOutcome(commandKind, outcome, commandPath);
    if (outcome.status == FolderCommand::Status::EncryptedFilesMissing) {
        offerToForgetFolder(message, outcome.remainingFiles);
        return;
    }
    if (outcome.status == FolderCommand::Status::PendingRecovery) {
        offerPendingCommand(outcome);
        return;
    }
    showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
    endCommand();
}

void Widget::offerToForgetFolder(const CommandMessage& refusal, int remainingFiles)
{
    PlainTextBox box(QMessageBox::Warning,
                     refusal.title,
                     refusal.text + QStringLiteral("\n\n") + forgetFolderQuestion(commandPath, remainingFiles),
                     QMessageBox::Yes | QMessageBox::No,
                     this);
    // Removing the row is for good: only on purpose.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        endCommand();
        return;
    }
    enterPhase(Phase::Forgetting);
    session->forgetFolder();
}

void Widget::onForgotten(bool removed)
{
    if (!removed) {
        const CommandMessage failure = messageForForgetFailure(commandPath);
        showPlainTextBox(this, iconFor(failure.severity), failure.title, failure.text);
        endCommand();
        return;
    }
    registry.reloadFolderList(folderModel);
    ui->tableView->resizeColumnsToContents();
    ui->lineEditPath->clear();
    ui->lineEditPwd->clear();
    const CommandMessage forgotten = messageForForgotten(commandPath);
    showPlainTextBox(this, iconFor(forgotten.severity), forgotten.title, forgotten.text);
    endCommand();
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
    if (phase != Phase::Idle || path.isEmpty()) {
        return;
    }
    const VisibilityCheck check = VisibilityCheck::of(registry, path);
    if (!check.allowed()) {
        const CommandMessage message = messageForVisibilityRefusal(hidden, path, check);
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        return;
    }
    QString error;
    if (!setFolderHidden(path, hidden, &error)) {
        const CommandMessage failure = messageForVisibilityFailure(hidden, path, error);
        showPlainTextBox(this, iconFor(failure.severity), failure.title, failure.text);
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
    if (phase != Phase::Idle) {
        quitRequested = true;
        if (openRecoveryPrompt != nullptr) {
            openRecoveryPrompt->reject();
        }
        if (progress != nullptr) {
            progress->noteQuitPending();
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
    if (quitRequested && phase == Phase::Idle) {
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
    // The path field stays the command's while one runs.
    if (phase != Phase::Idle) {
        return;
    }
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
    if (phase != Phase::Idle) {
        return;
    }
    // A short read of the records, before any command runs: the window's controls stay as they are when there is
    // nothing to complete.
    offerInterrupted(CommandRecovery::find(), std::nullopt);
}

void Widget::offerInterrupted(const QList<CommandRecovery::Interrupted>& commands, std::optional<qint64> only)
{
    interruptedQueue.clear();
    for (const CommandRecovery::Interrupted& command : commands) {
        if (!only || command.id == *only) {
            interruptedQueue.append(command);
        }
    }
    if (interruptedQueue.isEmpty()) {
        endCommand();
        return;
    }
    enterPhase(Phase::Recovering);
    offerNextInterrupted();
}

void Widget::offerNextInterrupted()
{
    // The commands not yet offered stay recorded and are offered at the next start.
    if (quitRequested || interruptedQueue.isEmpty()) {
        endCommand();
        return;
    }
    recovering = interruptedQueue.takeFirst();
    // The lock first, then the prompt; a damaged record is refused without one, and its box says why.
    session->beginCompletion(recovering);
}

void Widget::offerPendingCommand(const FolderCommand::Outcome& refusal)
{
    const CommandMessage message = messageForOutcome(FolderCommand::Kind::Encrypt, refusal, refusal.pendingFolder);
    if (refusal.recordDamaged) {
        // There is nothing to complete: only the refusal and what to do.
        showPlainTextBox(this, iconFor(message.severity), message.title, message.text);
        endCommand();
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
        endCommand();
        return;
    }
    // Found again by its record: the same path as at start-up, prompt and all.
    offerInterrupted(CommandRecovery::find(), refusal.pendingId);
}

void Widget::askRecoveryPassword()
{
    const RecoveryPrompt prompt = recoveryPrompt(recovering);
    QInputDialog dialog(this);
    dialog.setWindowTitle(prompt.title);
    dialog.setLabelText(PlainTextBox::shortened(prompt.text));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(prompt.completeButton);
    dialog.setCancelButtonText(prompt.laterButton);
    showPromptTextPlain(dialog, prompt.text);
    placeRecoveryPrompt(dialog);
    int answer = QDialog::Rejected;
    if (!quitRequested) {
        openRecoveryPrompt = &dialog;
        answer = dialog.exec();
        openRecoveryPrompt = nullptr;
    }
    if (answer != QDialog::Accepted || quitRequested) {
        session->discard();
        offerNextInterrupted();
        return;
    }
    // Checked on the session's thread, once: the completion takes it as accepted.
    session->offerPassword(dialog.textValue());
}

void Widget::onRecoveryPasswordRejected()
{
    const CommandMessage wrong = recoveryWrongPassword();
    showPlainTextBox(this, QMessageBox::Warning, wrong.title, wrong.text);
    askRecoveryPassword();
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
