/*
 * Turns the outcome of a folder command into the box the user sees: severity, title and text, with
 * the wording chosen by status and by whether the command was encrypting or decrypting. Where
 * files are involved, the text is assembled from a capped list and the full count. A failure
 * part-way also gets a warning about files that could not be put back and a note when the folder's
 * record could not be.
 */
#include "ui/CommandMessages.h"

namespace {

// Long lists would make the box taller than the screen; the count says how many there are in all.
constexpr qsizetype listedFilesAtMost = 5;

// Gives one line per problem and an ellipsis line only past the cap: five problems give five
// lines, six give five lines and "……".
QString fileLines(const QList<FolderCipher::Problem>& problems)
{
    QString lines;
    for (qsizetype i = 0; i < problems.size() && i < listedFilesAtMost; ++i) {
        lines += QStringLiteral("%1（%2）\n").arg(problems[i].path, problems[i].reason);
    }
    if (problems.size() > listedFilesAtMost) {
        lines += QStringLiteral("……\n");
    }
    return lines;
}

// The files named here were transformed and not put back, so after a failed encryption they are
// still encrypted and after a failed decryption still decrypted. An empty list gives an empty
// string, which lets the caller append the result unconditionally.
QString unrestoredWarning(FolderCommand::Kind kind, const QStringList& unrestored)
{
    if (unrestored.isEmpty()) {
        return {};
    }
    QString text = kind == FolderCommand::Kind::Encrypt
                       ? QStringLiteral("\n\n警告：以下文件未能恢复原样，仍处于加密状态：\n")
                       : QStringLiteral("\n\n警告：以下文件未能恢复原样，仍处于解密状态：\n");
    for (qsizetype i = 0; i < unrestored.size() && i < listedFilesAtMost; ++i) {
        text += unrestored[i] + QLatin1Char('\n');
    }
    if (unrestored.size() > listedFilesAtMost) {
        text += QStringLiteral("……\n");
    }
    // Counts the whole list, not the lines shown: with eight files, five are listed and the text
    // says 8.
    text += QStringLiteral("共 %1 个文件。请先备份这些文件，再处理该文件夹。").arg(unrestored.size());
    return text;
}

} // namespace

CommandMessage messageForOutcome(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome)
{
    using Status = FolderCommand::Status;
    const bool encrypt = kind == FolderCommand::Kind::Encrypt;
    const QString failedTitle = encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败");
    switch (outcome.status) {
    case Status::InvalidInput:
        // The six matches FolderCommand::isValidInput, which wants more than five.
        return {CommandMessage::Severity::Warning,
                QStringLiteral("提示"),
                encrypt ? QStringLiteral("请选择文件夹并输入≥6位密码！") : QStringLiteral("请选择文件夹并输入密码！")};
    case Status::AlreadyEncrypted:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("安全提醒"),
                QStringLiteral("该文件夹已加密，禁止重复加密！")};
    case Status::NotEncrypted:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("安全提醒"),
                QStringLiteral("该文件夹未加密，无需解密！")};
    case Status::WrongPassword:
        return {CommandMessage::Severity::Warning, QStringLiteral("提醒"), QStringLiteral("密码错误，无法解密！")};
    // This status comes from check(), before run() touches the registry or a file, so the text can
    // say that nothing was changed.
    case Status::UnwritableFiles:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral(
                    "以下文件无法读写，文件夹未做任何改动：\n\n%1\n共 %2 个文件无法读写。请关闭正在使用这些文件的"
                    "程序，或取消它们的只读属性后重试。")
                    .arg(fileLines(outcome.problems))
                    .arg(outcome.problems.size())};
    case Status::RegistryRefused:
        return {CommandMessage::Severity::Critical,
                failedTitle,
                QStringLiteral(
                    "无法更新文件夹记录（数据库文件 Mdata 可能是只读的、已被占用或已损坏），文件夹未做任何改动。")};
    case Status::FileFailed: {
        // value(0) gives a default Problem for an empty list, where indexing would be out of
        // range.
        const FolderCipher::Problem failed = outcome.problems.value(0);
        const QString undone = outcome.unrestored.isEmpty()
                                   ? QStringLiteral("已处理的文件均已恢复原样，文件夹未做任何改动。")
                                   : QStringLiteral("已处理的文件已尽量恢复原样。");
        // Path, reason and closing sentence go in through one arg call, so a "%2" inside a path is
        // not taken for a placeholder.
        return {
            CommandMessage::Severity::Critical,
            failedTitle,
            QStringLiteral("处理以下文件时出错，操作已停止：\n%1（%2）\n\n%3").arg(failed.path, failed.reason, undone) +
                unrestoredWarning(kind, outcome.unrestored) +
                (outcome.registryRestored
                     ? QString()
                     : QStringLiteral("\n\n另外，文件夹记录未能恢复，列表可能与文件夹的实际状态不符。"))};
    }
    // Completed has no box: the result is the default message with empty title and text.
    case Status::Completed:
        break;
    }
    return {};
}
