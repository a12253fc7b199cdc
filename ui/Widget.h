#pragma once

#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/CommandSession.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"

#include <QModelIndex>
#include <QSystemTrayIcon>
#include <QWidget>

#include <optional>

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
    /// Builds the window and fills the folder list from the registry (the Store, which must be open). Does not show
    /// the window.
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

    // The commands run in `session`, off this thread; the window is a small state machine over it (`phase`), so that
    // it repaints, goes to the tray and opens the tray menu through every step. While a command runs, from its check
    // to its last box, the controls that act on a folder are disabled and their slots refuse.
    enum class Phase
    {
        Idle,
        Checking,   ///< a folder command's check runs
        Walking,    ///< a folder command's change runs
        Forgetting, ///< a missing folder's row is being removed
        Recovering, ///< interrupted commands are being offered and completed, one after the other
    };
    void enterPhase(Phase next);
    // Back to Idle once the last box is answered; a quit chosen meanwhile takes effect then.
    void endCommand();

    // Encryption and decryption share every step but their texts and the registry change.
    void runFolderCommand(FolderCommand::Kind kind);
    void onCheckPassed(int fileCount);
    void onCancelAnswered(bool cancel);
    void startWalk();
    void onFinished(const FolderCommand::Outcome& outcome);
    void onProgress(const JournaledWalk::Report& report);
    void showCommandOutcome(const FolderCommand::Outcome& outcome, bool walked);
    void reportSuccess(FolderCommand::Kind kind, const QString& path, const FolderCommand::Outcome& outcome);
    // The folder of a decryption is gone: the refusal, and the question whether to remove its row (default no).
    void offerToForgetFolder(const CommandMessage& refusal, int remainingFiles);
    void onForgotten(bool removed);
    // The progress dialog of the command, made for its check (shown once the check is not over at once) or its walk.
    void openProgress(const QString& label, int fileCount, bool showNow);
    void closeProgress();

    // Commands cut short last time (killed, crashed, power lost), found once the window is up: for each, the user
    // types the folder's password and the command is completed, or puts it off to the next start.
    void completeInterruptedCommands();
    // Offers these (`only`: the one with that id), one after the other.
    void offerInterrupted(const QList<CommandRecovery::Interrupted>& commands, std::optional<qint64> only);
    void offerNextInterrupted();
    // The prompt for the password of the command being completed; put off or quit: on to the next one.
    void askRecoveryPassword();
    void onRecoveryPasswordRejected();
    // A command refused since an interrupted one waits (PendingRecovery): offers to complete that one now.
    void offerPendingCommand(const FolderCommand::Outcome& refusal);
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
    CommandSession* session = nullptr;
    Phase phase = Phase::Idle;
    // The folder command in hand: its kind and path, as the check took them.
    FolderCommand::Kind commandKind = FolderCommand::Kind::Encrypt;
    QString commandPath;
    int checkedFileCount = 0;
    // Its check passed while the cancel question was up: the walk begins, or not, with the answer.
    bool walkWaitsForAnswer = false;
    // The interrupted commands still to offer, and the one being completed.
    QList<CommandRecovery::Interrupted> interruptedQueue;
    CommandRecovery::Interrupted recovering;
    // Set by "退出" while a command runs: the program ends once that command is done.
    bool quitRequested = false;
    // The start-up prompt while it is open, so that "退出" can put its command off instead of waiting for an answer.
    QInputDialog* openRecoveryPrompt = nullptr;
    // The progress dialog of the command that runs, so that "退出" can say that it waits for the walk.
    CommandProgressDialog* progress = nullptr;
};
