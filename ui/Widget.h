#pragma once

#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"

#include <QModelIndex>
#include <QSystemTrayIcon>
#include <QWidget>

class CommandProgressDialog;
class QInputDialog;
class QMenu;
class QSqlQueryModel;

QT_BEGIN_NAMESPACE
namespace Ui {
class Widget;
}
QT_END_NAMESPACE

/// The main window: the path and password fields, the command buttons, the list of encrypted folders and the
/// status line, built from the form "Widget". Its slots named on_<object>_<signal> are connected by the form.
class Widget : public QWidget
{
    Q_OBJECT

public:
    /// Builds the window and fills the folder list from the registry on the default database connection, which must
    /// be open. Does not show the window.
    explicit Widget(QWidget* parent = nullptr);
    ~Widget() override;

private slots:
    void on_btnSelectFolder_clicked();
    void on_btnEncrypt_clicked();
    void on_btnDecrypt_clicked();
    void on_btnHideFolder_clicked();
    void on_btnShowFolder_clicked();
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onShowWindow();
    void setupTrayIcon();
    void onQuit();
    void on_tableView_doubleClicked(QModelIndex);
    void on_helpBtn_clicked();

private:
    void initWindow();

    // The path field shows the folder with the system's separators; the commands take the stored form back from it.
    void showPathInField(const QString& path);
    [[nodiscard]] QString pathInField() const;
    // The double-click's and Enter's common step: the current row's folder, from the registry, into the path field.
    void takeCurrentRowsPath();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Hides the tray icon, so that closeEvent lets the closes through, and ends the event loop.
    void quitNow();
    // A quit chosen while a command ran takes effect here, once the command and its box are done.
    void quitIfRequested();

    // Closing goes to the tray while there is one to come back from.
    void closeEvent(QCloseEvent* event) override;
    /// Hides or shows the folder at the path, changing only its hidden state. False, with a short reason in *error,
    /// when nothing was changed.
    [[nodiscard]] bool setFolderHidden(const QString& path, bool hidden, QString* error);
    // The hide and show commands: the folder in the path field, the status line only after success. A folder inside
    // an encrypted one is refused (see VisibilityCheck).
    void changeFolderVisibility(bool hidden);

    // Encryption and decryption share every step but their texts and the registry change. The first refuses while
    // another command runs and quits afterwards if asked to meanwhile; the second is the command itself.
    void runFolderCommand(FolderCommand::Kind kind);
    void performFolderCommand(FolderCommand::Kind kind);
    void reportSuccess(FolderCommand::Kind kind, const QString& path, const FolderCommand::Outcome& outcome);
    // The folder of a decryption is gone: the refusal, and the question whether to remove its row (default no).
    void offerToForgetFolder(FolderCommand& command, const CommandMessage& refusal, int remainingFiles);

    // Commands cut short last time (killed, crashed, power lost), found once the window is up: for each, the user
    // types the folder's password and the command is completed, or puts it off to the next start. As with the folder
    // commands, the first guards and quits afterwards if asked to; the second offers the commands.
    void completeInterruptedCommands();
    void offerInterruptedCommands();
    // One of them: the lock, the prompt, the walk and its box. Also run for a command whose folder was refused.
    void completeInterruptedCommand(const CommandRecovery::Interrupted& command);
    // A command refused since an interrupted one waits (PendingRecovery): offers to complete that one now.
    void offerPendingCommand(const FolderCommand::Outcome& refusal);
    // Asks until the password matches the record; false when the user puts the command off or quits.
    [[nodiscard]] bool askRecoveryPassword(const CommandRecovery& recovery, QString* password);
    void placeRecoveryPrompt(QInputDialog& dialog);
    // Centres a dialog on this window, inside the screen's available area.
    void centreOnWindow(QWidget& dialog);
    void moveEvent(QMoveEvent* event) override;
    void showPromptTextPlain(QInputDialog& dialog, const QString& text);
    // Reloads the list as after a command, its columns fitted to the names.
    void reloadFolderList();

    Ui::Widget* ui;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QSqlQueryModel* folderModel = nullptr;
    FolderRegistry registry;
    // True while a command runs, from its checks to its last box; the walk processes events, and nothing may start a
    // second one meanwhile.
    bool commandRunning = false;
    // Set by "退出" while a command runs: the program ends once that command is done.
    bool quitRequested = false;
    // The start-up prompt while it is open, so that "退出" can put its command off instead of waiting for an answer.
    QInputDialog* openRecoveryPrompt = nullptr;
    // The progress dialog while a walk runs, so that "退出" can say that it waits for the walk.
    CommandProgressDialog* openProgress = nullptr;
};
