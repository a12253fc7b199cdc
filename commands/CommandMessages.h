#pragma once

#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "commands/ShownPath.h"
#include "commands/VisibilityCheck.h"
#include "registry/RegistryDatabase.h"

#include <QString>

/// What the main window tells the user when a folder command does not complete.
struct CommandMessage
{
    enum class Severity
    {
        Warning,
        Critical,
        Information
    };
    Severity severity = Severity::Warning;
    QString title;
    QString text;
};

/// The box for an outcome other than Completed of a command on `folder`.
[[nodiscard]] CommandMessage
messageForOutcome(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome, const QString& folder);

/// The box at start-up when the database `file` cannot be opened: "无法打开数据库！", its folder, the cause and what to
/// do.
[[nodiscard]] CommandMessage messageForUnopenableDatabase(const QString& file, RegistryDatabase::Problem problem);

/// The box after a command completed: for a decryption, with the files it left as they were.
[[nodiscard]] CommandMessage messageForSuccess(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome);

/// Asked after EncryptedFilesMissing, below its text: whether to remove the folder's row (default no), naming how many
/// files stay encrypted with it (0: not known, a row of an older version).
[[nodiscard]] QString forgetFolderQuestion(const QString& folder, int encryptedFiles);

/// Asked after PendingRecovery, below its text: whether to complete the interrupted command (or the interrupted cancel
/// of one) now ("现在完成", or "以后再说"); yes leads to the start-up prompt for it. Not asked for a damaged record.
[[nodiscard]] QString completePendingQuestion(const FolderCommand::Outcome& refusal);

/// The texts of the start-up prompt for an interrupted command: window title, the question, and the buttons that
/// complete it and that put it off.
struct RecoveryPrompt
{
    QString title;
    QString text;
    QString completeButton;
    QString laterButton;
};

[[nodiscard]] RecoveryPrompt recoveryPrompt(const CommandRecovery::Interrupted& interrupted);

/// The label of the progress dialog while an interrupted command is completed.
[[nodiscard]] QString recoveryProgressLabel(const CommandRecovery::Interrupted& interrupted);

/// The question that "取消", Esc and closing the progress dialog ask (Yes cancels; the default is No).
[[nodiscard]] CommandMessage cancelQuestion();

/// The box after a cancel that came while the command still checked the folder: no file was touched.
[[nodiscard]] CommandMessage messageForCancelDuringCheck(FolderCommand::Kind kind, const QString& folder);

/// The label of the progress dialog while a command checks the folder, before it changes anything.
[[nodiscard]] QString checkingLabel();

/// The label of the progress dialog while a pass back runs: after a failure, or after a cancel.
[[nodiscard]] QString passBackLabel(JournaledWalk::Direction direction);

/// Added below the progress dialog's label once "退出" was chosen while a command runs.
[[nodiscard]] QString quitPendingNote();

/// Added below the progress dialog's label while the walk waits for the disk (JournaledWalk::Phase::WaitingForDisk).
/// `systemBytesToWrite`: what the whole system still has to write (systemDataToWrite()), -1 when not known.
[[nodiscard]] QString diskWaitNote(qint64 systemBytesToWrite);

/// The label of the progress dialog once the walk is over and the command saves its outcome
/// (JournaledWalk::Phase::Finishing).
[[nodiscard]] QString finishingLabel();

/// The box after a wrong password at the start-up prompt (the prompt then asks again).
[[nodiscard]] CommandMessage recoveryWrongPassword();

/// The box after completing an interrupted command, whatever the outcome.
[[nodiscard]] CommandMessage messageForRecovery(const CommandRecovery::Interrupted& interrupted,
                                                const FolderCommand::Outcome& outcome);

/// The box when the hide (hidden true) or show command refuses the folder at the path.
[[nodiscard]] CommandMessage
messageForVisibilityRefusal(bool hidden, const QString& path, const VisibilityCheck& check);

/// The hide (hidden true) or show command changed the folder at the path.
[[nodiscard]] CommandMessage messageForVisibilityChanged(bool hidden, const QString& path);

/// The hide or show command could not change the folder; `error` is FolderVisibility's reason.
[[nodiscard]] CommandMessage messageForVisibilityFailure(bool hidden, const QString& path, const QString& error);

/// The hide or show command refused for want of the single-copy lock (`locked`: requireInstanceLock's outcome).
[[nodiscard]] CommandMessage messageForVisibilityLock(bool hidden, const FolderCommand::Outcome& locked);

/// After the user chose to remove a missing folder's row (forgetFolderQuestion): done, or it could not be removed.
[[nodiscard]] CommandMessage messageForForgotten(const QString& folder);
[[nodiscard]] CommandMessage messageForForgetFailure(const QString& folder);

struct FolderStatus;

/// How a listed folder's files stand against its record (FolderStatus), or why that cannot be told.
[[nodiscard]] CommandMessage messageForFolderStatus(const FolderStatus& status);
