/*
 * Puts into words how a command, a completion, a visibility change or a status check ended, and
 * supplies the questions and progress labels around them. messageForOutcome() is the central
 * switch: it hands a partial decryption to messageForSuccess(), and messageForRecovery() falls
 * back on it for endings that need no mention of the interruption. The helpers at the top supply
 * the shared parts, such as short file lists, the cause and remedy of an Mdata problem and the
 * advice to quit and start again. File names and paths are user data that may contain "%1", so the
 * order in which texts are joined and filled matters throughout.
 */
#include "commands/CommandMessages.h"

#include "cipher/DiskSpace.h"
#include "cipher/FolderCipher.h"
#include "commands/FolderStatus.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// Long lists would make the box taller than the screen; the count says how many there are in all.
constexpr qsizetype listedFilesAtMost = 5;

// Gives one line per problem, the path and then the reason in brackets. Seven problems give five
// lines and an ellipsis line; an empty list gives an empty string. The total is not part of the
// result, so a caller that wants it shown adds it.
QString fileLines(const QList<FolderCipher::Problem>& problems)
{
    QString lines;
    for (qsizetype i = 0; i < problems.size() && i < listedFilesAtMost; ++i) {
        // Both values go in with one arg() call: a "%2" inside the path is then not mistaken for
        // the place of the reason.
        lines += QStringLiteral("%1（%2）\n").arg(shownPath(problems[i].path), problems[i].reason);
    }
    if (problems.size() > listedFilesAtMost) {
        lines += QStringLiteral("……\n");
    }
    return lines;
}

// Lists the files that a pass back could not restore. The result is empty when there are none, so
// callers append it without asking, and it starts with a blank line of its own. The state it names
// is the one the command produces: after an undone encryption the files left over are still
// encrypted.
QString unrestoredWarning(FolderCommand::Kind kind, const QStringList& unrestored)
{
    if (unrestored.isEmpty()) {
        return {};
    }
    QString text = kind == FolderCommand::Kind::Encrypt
                       ? QStringLiteral("\n\n警告：以下文件未能恢复原样，仍处于加密状态：\n")
                       : QStringLiteral("\n\n警告：以下文件未能恢复原样，仍处于解密状态：\n");
    for (qsizetype i = 0; i < unrestored.size() && i < listedFilesAtMost; ++i) {
        text += shownPath(unrestored[i]) + QLatin1Char('\n');
    }
    if (unrestored.size() > listedFilesAtMost) {
        text += QStringLiteral("……\n");
    }
    // arg() works on this literal before it joins the text, so percent signs in the paths listed
    // above are not touched.
    text += QStringLiteral("共 %1 个文件。请先备份这些文件，再处理该文件夹。").arg(unrestored.size());
    return text;
}

// What keeps the database from being written, as a phrase ("无法更新文件夹记录（…）"), and what to do about it.
QString registryCause(RegistryDatabase::Problem problem)
{
    using Problem = RegistryDatabase::Problem;
    // The phrases carry no full stop, since callers set them in brackets or put their own stop
    // behind them. None and Other share the general phrase below the switch; without a default
    // label, a compiler that checks enum switches can point out a value added later.
    switch (problem) {
    case Problem::ReadOnly:
        return QStringLiteral("数据库文件 Mdata 是只读的，或它所在的文件夹无法写入");
    case Problem::Busy:
        return QStringLiteral("数据库文件 Mdata 正被其他程序占用");
    case Problem::Full:
        return QStringLiteral("磁盘空间不足，数据库文件 Mdata 无法写入");
    case Problem::NotADatabase:
        return QStringLiteral("数据库文件 Mdata 已损坏");
    case Problem::NotRegistry:
        return QStringLiteral("Mdata 不是本程序的数据库文件");
    case Problem::CannotCreate:
        return QStringLiteral("无法创建数据库文件 Mdata");
    case Problem::None:
    case Problem::Other:
        break;
    }
    return QStringLiteral("数据库文件 Mdata 暂时无法写入");
}

// Returns a clause without closing punctuation, because callers continue it: completeAtNextStart()
// with “，然后”, the RegistryRefused message with “后重试”. None is a valid argument and gives the
// general advice to make sure that Mdata can be written.
QString registryRemedy(RegistryDatabase::Problem problem)
{
    using Problem = RegistryDatabase::Problem;
    switch (problem) {
    case Problem::ReadOnly:
    case Problem::CannotCreate:
        return QStringLiteral("请取消 Mdata 的只读属性，或确认它所在的文件夹可以写入");
    case Problem::Busy:
        return QStringLiteral("请关闭正在使用 Mdata 的其他程序");
    case Problem::Full:
        return QStringLiteral("请先清理 Mdata 所在的磁盘（删除不需要的文件，或把它们移到其他磁盘）");
    case Problem::NotADatabase:
    case Problem::NotRegistry:
        return QStringLiteral("请用 Mdata 的备份替换它");
    case Problem::None:
    case Problem::Other:
        break;
    }
    return QStringLiteral("请确认 Mdata 可以写入（没有被设为只读或被其他程序占用）");
}

// Said wherever only a new start completes a command: closing the window only sends the program to the tray, and a
// copy started meanwhile just says that one is running.
QString quitAndStartAgain()
{
    // A clause without a full stop, so that it fits into the middle of a sentence; callers put
    // “然后” or “请” before it and go on after it.
    return QStringLiteral("退出本程序（在系统托盘图标的菜单中选择“退出”；只关闭窗口，程序仍在托盘中运行）后再启动它");
}

// The remedy comes first because the completion works with the same Mdata: whatever kept it from
// being written has to be gone before the new start. For Busy the text reads: close the other
// programs, then quit and start this one, then enter the password.
QString completeAtNextStart(RegistryDatabase::Problem problem = RegistryDatabase::Problem::None)
{
    return registryRemedy(problem) + QStringLiteral("，然后") + quitAndStartAgain() +
           QStringLiteral("，按提示输入密码即可完成该操作。在此之前，该文件夹不能加密或解密。");
}

// Why the command did not start and what to do; `then` is the last step, which differs for a command that only a
// new start can complete.
QString noInstanceLockText(const FolderCommand::Outcome& outcome, const QString& then)
{
    // value(0) gives a default-constructed Problem for an empty list, so the message then shows an
    // empty path and reason instead of reading past the end. The other messages that name a single
    // file rely on the same behaviour.
    const FolderCipher::Problem lock = outcome.problems.value(0);
    return QStringLiteral("无法取得锁文件 Mdata.lock，文件夹未做任何改动：\n%1（%2）\n\n"
                          "本程序用数据库文件 Mdata 旁边的这个文件保证同一时间只有一个 Quillbox 在加密或解密，两个"
                          "同时处理同一个文件夹会损坏其中的文件。\n\n"
                          "如果锁文件无法创建，请释放磁盘空间，或确认 Mdata 所在的文件夹可以写入；如果另一个 Quillbox "
                          "正在运行（它可能只显示在系统托盘中），请先退出它。")
               .arg(shownPath(lock.path), lock.reason) +
           then;
}

// A record that cannot be followed: what it means for the folder and the only way out. Nothing in it can be
// trusted, not even whether it was an encryption or a decryption.
QString damagedRecordText(const QString& folder)
{
    return QStringLiteral("文件夹“%1”上次被中断的操作，其进度记录（在数据库文件 Mdata 中）已损坏，无法据此完成。\n"
                          "为免损坏文件，程序没有改动任何文件。该文件夹中的文件可能只有一部分已处理。\n\n"
                          "请用备份恢复该文件夹中的文件，并用 Mdata 的备份替换它；在此之前，该文件夹以及包含它或位于"
                          "它里面的文件夹都不能加密或解密。")
        .arg(shownPath(folder));
}

QString kindName(FolderCommand::Kind kind)
{
    return kind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密") : QStringLiteral("解密");
}

// Covers the case where the files are settled but the progress record could not be deleted. While
// that record stays, the folder counts as interrupted and is refused for further commands, so the
// message has to say how to clear it. Empty when no record was left behind, so that it can be
// appended without a test.
QString recordKeptNote(const FolderCommand::Outcome& outcome)
{
    if (!outcome.recordKept) {
        return {};
    }
    return QStringLiteral("\n\n另外，未能删除数据库文件 Mdata 中的进度记录。") +
           completeAtNextStart(outcome.registryProblem);
}

// The advice below a list of files that cannot be written: a disk that is read-only as a whole has no attribute to
// clear on its files.
QString unwritableRemedy(const QList<FolderCipher::Problem>& problems)
{
    // The read-only disk is recognised by its wording: the reason of a problem is compared with
    // the text openFailureReason() gives for that error. A reason worded differently would get the
    // shorter advice. One such file is enough for the longer advice, which still covers files that
    // are in use or have the read-only attribute.
    const QString readOnlyDisk = FolderCipher::openFailureReason(NativeFile::OpenError::ReadOnlyDisk, QString());
    const bool onReadOnlyDisk = std::any_of(problems.cbegin(), problems.cend(), [&](const FolderCipher::Problem& p) {
        return p.reason == readOnlyDisk;
    });
    return onReadOnlyDisk
               ? QStringLiteral("请关闭正在使用这些文件的程序，或取消它们的只读属性；在只读的磁盘上，请解除存储卡"
                                "的写保护，或把文件夹复制到可以写入的磁盘上，然后重试。")
               : QStringLiteral("请关闭正在使用这些文件的程序，或取消它们的只读属性后重试。");
}

} // namespace

// Words the ending of a command of this `kind` on `folderPath`. Which fields of the outcome are
// read depends on the status, so the status and its fields must be set together. Completed gives
// an empty message here; a success has to go to messageForSuccess().
CommandMessage
messageForOutcome(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome, const QString& folderPath)
{
    const QString folder = shownPath(folderPath);
    // What this folder is depends on the status: the encrypted folder in the way for
    // NestedEncrypted and HoldsRegisteredFile, the present place of the original folder for
    // FolderMoved, and the interrupted one for PendingRecovery. It can differ from `folderPath`.
    const QString pendingFolder = shownPath(outcome.pendingFolder);
    using Status = FolderCommand::Status;
    const bool encrypt = kind == FolderCommand::Kind::Encrypt;
    const QString failedTitle = encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败");
    switch (outcome.status) {
    // The minimum of six characters is named for an encryption only; a decryption merely asks for
    // a password.
    case Status::InvalidInput:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("提示"),
                encrypt ? QStringLiteral("请选择文件夹并输入≥6位密码！") : QStringLiteral("请选择文件夹并输入密码！")};
    // The command has not begun, so a plain retry is enough here. messageForRecovery() words the
    // same status differently, because an interrupted command is completed through a new start.
    case Status::NoInstanceLock:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                noInstanceLockText(outcome, QStringLiteral("然后重试。"))};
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
    case Status::UnwritableFiles:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("以下文件无法读写，文件夹未做任何改动：\n\n%1\n共 %2 个文件无法读写。%3")
                    // One pass: a second .arg would also replace a "%1" or "%2F" inside a file name.
                    .arg(fileLines(outcome.problems),
                         QString::number(outcome.problems.size()),
                         unwritableRemedy(outcome.problems))};
    case Status::NestedEncrypted:
        return {
            CommandMessage::Severity::Warning,
            QStringLiteral("安全提醒"),
            QStringLiteral("要加密的文件夹“%1”位于已加密的文件夹“%2”里面，或者包含它，不能加密！\n两个文件夹共有的"
                           "文件会被加密两次，用同一个密码时会直接变回原样，以后也无法正确解密。\n\n如需加密，请先解密"
                           "“%2”。")
                .arg(folder, pendingFolder)};
    // One status covers two situations, told apart by folderExists. Either the folder is there but
    // none of its recorded files was found in it as encrypted, and those changed since are listed
    // where known; or the path leads to no folder, and then there are no files to talk about. The
    // question whether to drop the record is asked separately, with the text of
    // forgetFolderQuestion().
    case Status::EncryptedFilesMissing:
        return {
            CommandMessage::Severity::Warning,
            QStringLiteral("无法解密"),
            outcome.folderExists
                ? QStringLiteral("文件夹“%1”中找不到加密时的任何文件（仍有记录的加密文件共 %2 个：它们不在该文件夹中，"
                                 "或在加密之后被改动过），未做任何改动。\n这里可能已是另一个文件夹，或者文件已被"
                                 "移走。\n\n请把加密过的文件放回该文件夹后再解密。")
                          .arg(folder, QString::number(outcome.remainingFiles)) +
                      (outcome.leftAlone.isEmpty()
                           ? QString()
                           : QStringLiteral("\n\n加密之后被改动过的文件：\n%1").arg(fileLines(outcome.leftAlone)))
                : QStringLiteral("找不到文件夹“%1”（它可能已被移动、改名或删除，或者所在的磁盘没有连接），未做任何"
                                 "改动。\n\n请把文件夹放回原处（或连接磁盘）后再解密。")
                      .arg(folder)};
    // "%1" stands in the text twice and arg() fills both places: the name that no longer leads to
    // the original folder is also the name to give back to it. "%2" is where that folder is now.
    case Status::FolderMoved:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("无法解密"),
                QStringLiteral("“%1”已不是加密时的那个文件夹，未做任何改动。\n加密时的文件夹现在是“%2”（它可能和另一个"
                               "文件夹互换了名称，或被改了名）。\n\n请把它改回原来的名称“%1”后再解密。")
                    .arg(folder, pendingFolder)};
    // The first shared file is enough to explain the refusal. A hard link or a mount gives one
    // file several paths, so working on it here would also change it inside the other folder,
    // whose record would then no longer match its content.
    case Status::HoldsRegisteredFile: {
        const FolderCipher::Problem shared = outcome.problems.value(0);
        return {
            CommandMessage::Severity::Warning,
            encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
            QStringLiteral("此文件夹中的以下文件也属于已加密的文件夹“%1”（通过硬链接或挂载指向同一个文件），文件夹"
                           "未做任何改动：\n%2（%3）\n\n在这里处理它会让“%1”中的文件变成未加密，以后也无法正确解密。"
                           "请先解密“%1”，或把这个文件移出要处理的文件夹后重试。")
                .arg(pendingFolder, shownPath(shared.path), shared.reason)};
    }
    // Worded for an encryption whatever `kind` says. All names of a hard-linked file share one
    // content, so a name outside the folder would show encrypted data too, with no record there to
    // explain it.
    case Status::LinkedOutside:
        return {
            CommandMessage::Severity::Warning,
            QStringLiteral("无法加密"),
            QStringLiteral("以下文件在该文件夹之外还有其他名称（硬链接），文件夹未做任何改动：\n\n%1\n共 %2 个文件。"
                           "加密会让它们在文件夹之外的名称下也变成加密内容，而那里没有任何记录。请删除文件夹之外的"
                           "链接（或把它们一起放进该文件夹），或者把这些文件复制成独立的文件后重试。")
                .arg(fileLines(outcome.problems), QString::number(outcome.problems.size()))};
    // Not a refusal: files were decrypted, and the folder stays listed for the rest. The text is
    // therefore built with the other results, though as a warning.
    case Status::PartlyDecrypted:
        return messageForSuccess(kind, outcome);
    case Status::NoSuchFolder:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("无法加密"),
                QStringLiteral("文件夹“%1”不存在，未做任何改动。请检查路径后重试。")
                    .arg(shownPath(outcome.problems.value(0).path))};
    case Status::UnreadableFolders:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("以下文件夹无法打开，其中的文件无法处理，文件夹未做任何改动：\n\n") +
                    fileLines(outcome.problems) +
                    QStringLiteral("\n请确认有权限打开这些文件夹（或把它们移出要处理的文件夹）后重试。")};
    // The list is joined with + and the last arg() belongs to the final literal alone, so a "%1"
    // inside one of the names stays as it is. The doubled backslash in the source shows up as a
    // single one in the message.
    case Status::UndecodableNames:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("以下文件或文件夹的名称无法识别（其中不能识别的字节以 \\xFF 这样的形式写出），本程序"
                               "无法打开它们，文件夹未做任何改动：\n\n") +
                    fileLines(outcome.problems) +
                    QStringLiteral("\n共 %1 个。请在文件管理器中给它们改一个新名称，然后重试。")
                        .arg(outcome.problems.size())};
    case Status::OnlineOnlyFiles:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("以下文件仅在线可用（尚未下载到本机），文件夹未做任何改动，也没有下载任何文件：\n\n") +
                    fileLines(outcome.problems) +
                    QStringLiteral("\n共 %1 个。请先在 OneDrive 等同步程序中对该文件夹选择“始终保留在此设备上”，"
                                   "下载完成后重试。")
                        .arg(outcome.problems.size())};
    case Status::HoldsDatabase:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("此文件夹中包含本程序的数据库文件 "
                               "Mdata：\n%1\n\n对它加密或解密会损坏所有文件夹记录，文件夹未做任何改动。"
                               "请选择其他文件夹。")
                    .arg(shownPath(outcome.problems.value(0).path))};
    case Status::HoldsProgram:
        return {
            CommandMessage::Severity::Warning,
            encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
            QStringLiteral("此文件夹中包含本程序自己的文件：\n%1\n\n对它加密或解密会损坏本程序，文件夹未做任何改动。"
                           "请选择其他文件夹，或先把本程序移到该文件夹之外。")
                .arg(shownPath(outcome.problems.value(0).path))};
    // Here Mdata could not be written before any file was touched, so nothing has to be completed
    // and a retry follows directly. All three values go in with one call, because the path of
    // Mdata may itself contain "%3".
    case Status::RegistryRefused:
        return {CommandMessage::Severity::Critical,
                failedTitle,
                QStringLiteral("无法更新文件夹记录（%1），文件夹未做任何改动。\n%2\n\n%3后重试。")
                    .arg(registryCause(outcome.registryProblem),
                         shownPath(Store::openFilePath()),
                         registryRemedy(outcome.registryProblem))};
    // The outcome of the pass back decides the wording. With an empty `unrestored` the folder is
    // said to be unchanged; otherwise the text promises no more than an attempt, and the warning
    // appended below names the files that were left over. A progress record that could not be
    // deleted is mentioned last.
    case Status::FileFailed: {
        const FolderCipher::Problem failed = outcome.problems.value(0);
        const QString undone = outcome.unrestored.isEmpty()
                                   ? QStringLiteral("已处理的文件均已恢复原样，文件夹未做任何改动。")
                                   : QStringLiteral("已处理的文件已尽量恢复原样。");
        return {CommandMessage::Severity::Critical,
                failedTitle,
                QStringLiteral("处理以下文件时出错，操作已停止：\n%1（%2）\n\n%3")
                        .arg(shownPath(failed.path), failed.reason, undone) +
                    unrestoredWarning(kind, outcome.unrestored) + recordKeptNote(outcome)};
    }
    case Status::PendingRecovery:
        // The damaged record has to be dealt with first. The text below names the kind of the
        // command and invites the user to enter the password, but a damaged record gives no
        // reliable kind, and no password could complete it.
        if (outcome.recordDamaged) {
            return {CommandMessage::Severity::Critical,
                    QStringLiteral("安全提醒"),
                    damagedRecordText(outcome.pendingFolder)};
        }
        // The shared ending is appended before arg() runs, so one call fills the whole text. The
        // version for a cancel uses "%2" twice: with an encryption it says that the encryption was
        // cancelled and that the folder will return to its state before the encryption.
        return {CommandMessage::Severity::Warning,
                QStringLiteral("安全提醒"),
                (outcome.pendingCancel
                     ? QStringLiteral("文件夹“%1”上次的%2已被取消，但在取消完成之前被意外中断，已处理的文件还没有全部"
                                      "恢复原样。\n完成之前，该文件夹以及包含它或位于它里面的文件夹都不能加密或解密。"
                                      "\n\n可以现在输入该文件夹的密码完成取消，文件夹将回到%2之前的状态。也可以以后再"
                                      "完成：在系统托盘图标的菜单中选择")
                     : QStringLiteral("文件夹“%1”上次的%2被意外中断，还没有完成。\n完成之前，该文件夹以及包含它或位于"
                                      "它里面的文件夹都不能加密或解密。\n\n可以现在输入该文件夹的密码完成它。也可以以后"
                                      "再完成：在系统托盘图标的菜单中选择"))
                    // One pass over the whole text: a "%2" inside the folder's name stays as it is.
                    .append(QStringLiteral(
                        "“退出”（关闭窗口只会把程序收到系统托盘中），再重新启动本程序，按提示输入密码。"))
                    .arg(pendingFolder, kindName(outcome.pendingKind))};
    // filesDone separates two stages. Either all files are processed and just the final save
    // failed, or the progress could not be recorded and the walk stopped part-way. A cause is
    // named only when a specific one is known; for None and Other the sentence would add nothing
    // to the general remedy that follows. In both stages the command stays recorded and is
    // completed after a new start.
    case Status::Unfinished:
        return {CommandMessage::Severity::Critical,
                failedTitle,
                (outcome.filesDone
                     ? QStringLiteral("所有文件都已处理完毕，但无法更新数据库文件 Mdata 中的文件夹记录。\n")
                     : QStringLiteral("无法在数据库文件 Mdata 中记录处理进度，操作已停止。\n文件夹中的文件可能"
                                      "只处理了一部分，但进度记录与文件一致。\n")) +
                    (outcome.registryProblem == RegistryDatabase::Problem::None ||
                             outcome.registryProblem == RegistryDatabase::Problem::Other
                         ? QString()
                         : QStringLiteral("原因：%1。\n").arg(registryCause(outcome.registryProblem))) +
                    QStringLiteral("没有文件丢失。") + completeAtNextStart(outcome.registryProblem)};
    // The command is paused, not undone: the record kept in Mdata is what the completion will
    // continue from. That is why the text asks for a new start and the password, and why
    // recordKeptNote(), meant for a leftover record, is not appended.
    case Status::FlushFailed: {
        const FolderCipher::Problem failed = outcome.problems.value(0);
        return {
            CommandMessage::Severity::Critical,
            failedTitle,
            QStringLiteral("无法把以下文件的数据写入磁盘，操作已暂停：\n%1（%2）\n\n文件夹中的文件可能只处理了一部分，"
                           "但处理进度已保留在 Mdata 中，没有文件丢失。请先排除原因（例如关闭正在打开该文件的"
                           "备份、同步或预览程序，或确认磁盘仍然连接），然后%3，按提示输入密码即可完成该操作。在此"
                           "之前，该文件夹不能加密或解密。")
                    .arg(failed.path, failed.reason, quitAndStartAgain()) +
                unrestoredWarning(kind, outcome.unrestored)};
    }
    // Reached when an interrupted command cannot go on because a file is not as it was at the
    // interruption. Going on would mean working from a record that no longer fits, so the user is
    // asked to put the file back first and then start again.
    case Status::TreeChanged: {
        const FolderCipher::Problem failed = outcome.problems.value(0);
        return {CommandMessage::Severity::Critical,
                QStringLiteral("无法继续"),
                QStringLiteral("无法完成上次中断的操作：\n%1（%2）\n\n为免损坏文件，程序没有再改动任何文件，处理进度仍"
                               "保留在 Mdata 中。请把该文件恢复为中断时的样子（例如放回原处，或取消只读属性），然后%3；"
                               "在此之前，该文件夹不能加密或解密。")
                    .arg(shownPath(failed.path), failed.reason, quitAndStartAgain())};
    }
    case Status::UndoCompleted:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("完成"),
                QStringLiteral("已处理的文件均已恢复原样。") + unrestoredWarning(kind, outcome.unrestored) +
                    recordKeptNote(outcome)};
    // arg() fills the bracketed text alone; the two additions may hold file names and are joined
    // afterwards. For a decryption the message adds that the folder is still encrypted, since a
    // cancelled decryption leaves it in that state.
    case Status::Cancelled:
        return {CommandMessage::Severity::Information,
                QStringLiteral("已取消"),
                (encrypt
                     ? QStringLiteral("加密已取消：\n%1\n\n已处理的文件均已恢复原样，文件夹未做任何改动。")
                     : QStringLiteral("解密已取消：\n%1\n\n已处理的文件均已恢复原样，文件夹未做任何改动（仍为加密）。"))
                        .arg(folder) +
                    unrestoredWarning(kind, outcome.unrestored) + recordKeptNote(outcome)};
    // Found before anything was changed, so a retry after clearing the disk is enough. DiskFull,
    // in contrast, stops a command that is already under way and needs a completion.
    case Status::InsufficientSpace:
        return {CommandMessage::Severity::Warning,
                encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
                QStringLiteral("磁盘空间不足，文件夹未做任何改动。\n\n%1时，“%2”所在的磁盘上需要有约 %3 的可用空间，"
                               "现在只有 %4。%5\n请先清理该磁盘（删除不需要的文件，或把它们移到其他磁盘）后重试。")
                    // One pass, as above: a "%1" inside a path stays as it is.
                    .arg(encrypt ? QStringLiteral("加密") : QStringLiteral("解密"),
                         shownPath(outcome.spaceVolume),
                         DiskSpace::formatBytes(outcome.spaceNeeded),
                         DiskSpace::formatBytes(outcome.spaceAvailable),
                         // Only Mdata's own disk short of room: no file of the folder needs it.
                         outcome.problems.isEmpty()
                             ? QString()
                             : QStringLiteral("需要新空间最多的文件：\n\n") + fileLines(outcome.problems))};
    // The disk filled up in the middle of the walk, so part of the files may be processed already.
    // A plain retry would be refused while the record stands; the text leads to a new start and
    // the password.
    case Status::DiskFull: {
        const FolderCipher::Problem failed = outcome.problems.value(0);
        return {CommandMessage::Severity::Critical,
                failedTitle,
                QStringLiteral("磁盘空间不足，操作已暂停：\n%1（%2）\n\n文件夹中的文件可能只处理了一部分，但处理进度已"
                               "保留在 Mdata 中，没有文件丢失。请先清理该文件所在的磁盘，然后%3，按提示输入密码即可完成"
                               "该操作。在此之前，该文件夹不能加密或解密。")
                        .arg(shownPath(failed.path), failed.reason, quitAndStartAgain()) +
                    unrestoredWarning(kind, outcome.unrestored)};
    }
    // Two different files can be involved. problems[0] is what made the command fail in the first
    // place, while `unreached` is what then stopped the pass back. Mixing them up would send the
    // user to the wrong file.
    case Status::UndoBlocked: {
        const FolderCipher::Problem failed = outcome.problems.value(0);
        // Says why the files were being restored at all: a cancel, or the file that failed. When
        // neither is known the part stays empty, and the message starts with the file that could
        // not be reached.
        const QString first = outcome.undoCancelled ? (encrypt ? QStringLiteral("加密已取消：\n%1\n\n").arg(folder)
                                                               : QStringLiteral("解密已取消：\n%1\n\n").arg(folder))
                              : failed.path.isEmpty() ? QString()
                                                      : QStringLiteral("处理以下文件时出错，操作已停止：\n%1（%2）\n\n")
                                                            .arg(shownPath(failed.path), failed.reason);
        // The placeholders start again at "%1" in each part, so every arg() has to stay attached
        // to its own literal. Joining the parts first and filling them together would put
        // `unreached` and the restart advice into the wrong places.
        return {CommandMessage::Severity::Critical,
                outcome.undoCancelled ? QStringLiteral("取消未能完成") : failedTitle,
                first +
                    (encrypt ? QStringLiteral("在把已加密的文件恢复原样时，无法访问以下文件：\n%1（%2）\n\n")
                             : QStringLiteral("在把已解密的文件恢复原样时，无法访问以下文件：\n%1（%2）\n\n"))
                        .arg(shownPath(outcome.unreached.path), outcome.unreached.reason) +
                    QStringLiteral("为免损坏文件，恢复已暂停。文件夹中的文件可能只恢复了一部分，但处理进度已保留在 "
                                   "Mdata 中，没有文件丢失。请先排除原因（例如把改名或移走的文件夹改回原来的名称、放回"
                                   "原处，恢复文件夹的访问权限，或取消文件的只读属性），然后%1，按提示输入密码即可完成"
                                   "该操作。在此之前，该文件夹不能加密或解密。")
                        .arg(quitAndStartAgain()) +
                    unrestoredWarning(kind, outcome.unrestored)};
    }
    case Status::Completed:
        break;
    }
    return {};
}

// Used when the registry cannot be opened, so the advice differs from registryRemedy(): besides
// repairing Mdata, the user may start the program from another folder, where it keeps a list of
// its own. ReadOnly and CannotCreate share one text, since both come down to a place that cannot
// be written.
CommandMessage messageForUnopenableDatabase(const QString& file, RegistryDatabase::Problem problem)
{
    using Problem = RegistryDatabase::Problem;
    QString cause;
    QString remedy;
    switch (problem) {
    case Problem::CannotCreate:
    case Problem::ReadOnly:
        cause =
            QStringLiteral("无法在这个文件夹中创建或写入数据库文件 Mdata（文件夹或文件是只读的，或没有写入权限）。");
        remedy = QStringLiteral("本程序把文件夹列表保存在启动时所在的文件夹中。请从一个可以写入的文件夹启动本程序。");
        break;
    case Problem::Full:
        cause = QStringLiteral("磁盘空间不足，无法写入数据库文件 Mdata。");
        remedy = QStringLiteral("请先清理该磁盘（删除不需要的文件，或把它们移到其他磁盘），然后重新启动本程序。");
        break;
    case Problem::Busy:
        cause = QStringLiteral("数据库文件 Mdata 正被其他程序占用。");
        remedy = QStringLiteral("请关闭正在使用它的程序，然后重新启动本程序。");
        break;
    case Problem::NotADatabase:
        cause = QStringLiteral("Mdata 已损坏，或不是数据库文件。");
        remedy = QStringLiteral("程序没有改动它。可以用 Mdata 的备份替换它，或从其他文件夹启动本程序。");
        break;
    case Problem::NotRegistry:
        cause = QStringLiteral("Mdata 不是本程序的数据库文件。");
        remedy = QStringLiteral("程序没有改动它。请把它移走，或从其他文件夹启动本程序。");
        break;
    case Problem::None:
    case Problem::Other:
        // No remedy is set for an unspecific failure; the message then ends with the cause.
        cause = QStringLiteral("无法读写数据库文件 Mdata。");
        break;
    }
    // absolutePath() resolves a relative name against the working directory: for plain "Mdata" the
    // message shows the folder the program was started in.
    const QString folder = QFileInfo(file).absolutePath();
    QString text = QStringLiteral("无法打开数据库！\n文件夹：%1\n原因：%2").arg(shownPath(folder), cause);
    if (!remedy.isEmpty()) {
        text += QStringLiteral("\n\n") + remedy;
    }
    return {CommandMessage::Severity::Critical, QStringLiteral("错误"), text};
}

// Meant for Completed and PartlyDecrypted. The notes gathered in `tooLate`, first the hidden
// entries and then the late cancel, end up behind each of the three texts. An encryption returns
// before the status is looked at, so the partial result exists for a decryption only.
CommandMessage messageForSuccess(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome)
{
    // A cancel that came once every file was done cannot put them back any more: the box says it was not taken.
    // What the walk leaves out by rule is said too, so that "全子目录及文件" is never more than was done.
    const QString tooLate =
        (outcome.hiddenEntries > 0
             ? QStringLiteral("\n\n注意：其中有 %1 个隐藏的文件或文件夹，按规则没有%2（隐藏的文件夹连同其中的文件都不"
                              "处理）。")
                   .arg(QString::number(outcome.hiddenEntries),
                        kind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密") : QStringLiteral("解密"))
             : QString()) +
        (outcome.cancelTooLate
             ? QStringLiteral("\n\n取消的请求到达时，所有文件都已处理完毕，所以没有取消，操作已经完成。")
             : QString());
    if (kind == FolderCommand::Kind::Encrypt) {
        return {CommandMessage::Severity::Information,
                QStringLiteral("成功"),
                QStringLiteral("文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！") + tooLate};
    }
    if (outcome.status == FolderCommand::Status::PartlyDecrypted) {
        // The sentence is built in steps, and its full stop comes with the last one. With 5 files
        // remaining and 2 of them missing it says that 5 were not decrypted, then that 2 of these
        // are not in the folder; with none missing it closes straight after the first number.
        QString text = QStringLiteral("找到的加密文件都已解密，但加密时的 %1 个文件这次没有解密，仍为加密状态")
                           .arg(outcome.remainingFiles);
        if (outcome.missingFiles > 0) {
            text += QStringLiteral(
                        "：其中 %1 个不在该文件夹中（所在的子文件夹可能被隐藏、改名或移走，或所在的磁盘没有连接）")
                        .arg(outcome.missingFiles);
        }
        text +=
            QStringLiteral("。\n该文件夹仍保留在列表中，这些文件的记录没有删除。把它们放回原处（或连接磁盘、重新显示"
                           "隐藏的子文件夹）后，再次解密该文件夹即可。");
        if (!outcome.leftAlone.isEmpty()) {
            text += QStringLiteral("\n\n以下文件已保持原样，没有解密：\n%1共 %2 个文件保持原样。")
                        .arg(fileLines(outcome.leftAlone), QString::number(outcome.leftAlone.size()));
        }
        return {CommandMessage::Severity::Warning, QStringLiteral("部分解密"), text + tooLate};
    }
    QString text = QStringLiteral("文件夹解密完成！\n包含：全子目录及文件");
    // The text above speaks of all files, so those left as they were have to be listed, or the
    // user would take them for decrypted.
    if (!outcome.leftAlone.isEmpty()) {
        text +=
            QStringLiteral("\n\n以下文件不是这次加密时的文件，或在加密之后被改动过，已保持原样，没有解密：\n%1共 %2 "
                           "个文件保持原样。")
                .arg(fileLines(outcome.leftAlone), QString::number(outcome.leftAlone.size()));
    }
    return {CommandMessage::Severity::Information, QStringLiteral("成功"), text + tooLate};
}

// The record is what a later decryption needs, so the question spells out what is lost with it.
// With a count of 0 the number is left out: "0 files" would read as if nothing were at stake.
// `lost` is a complete sentence and brings its own full stop.
QString forgetFolderQuestion(const QString& folder, int encryptedFiles)
{
    const QString lost =
        encryptedFiles > 0 ? QStringLiteral("其中仍为加密状态的 %1 个文件将再也无法用本程序解密。").arg(encryptedFiles)
                           : QStringLiteral("本程序将无法再解密该文件夹中的文件。");
    return QStringLiteral("如果确定不再需要这条记录，可以把“%1”从列表中删除。删除后，%2\n\n要从列表中删除它吗？")
        .arg(shownPath(folder), lost);
}

// Expects the outcome of a PendingRecovery refusal. A cancel is named as such, because completing
// it brings the files back, whereas completing the command itself carries it to its end.
QString completePendingQuestion(const FolderCommand::Outcome& refusal)
{
    return refusal.pendingCancel ? QStringLiteral("要现在完成中断的取消吗？")
                                 : QStringLiteral("要现在完成中断的%1吗？").arg(kindName(refusal.pendingKind));
}

RecoveryPrompt recoveryPrompt(const CommandRecovery::Interrupted& interrupted)
{
    const bool encrypt = interrupted.kind == FolderCommand::Kind::Encrypt;
    const QString stop = QStringLiteral("（例如断电、程序崩溃或被强制结束）");
    QString text;
    // The order of the tests separates four states: a cancel on record whose pass back had not
    // begun, a pass back after a cancel, a pass back after an error, and a command simply cut off
    // while going forward. In the first three the password takes the folder back to its earlier
    // state; in the last it finishes the command. An interrupted encryption asks for the password
    // of that encryption, a decryption for the folder's.
    if (!interrupted.undoing && interrupted.cancelRequested) {
        text = encrypt ? QStringLiteral("上次取消加密以下文件夹时，程序在取消完成之前被中断%1：\n%2\n\n"
                                        "请输入这次加密所用的密码，完成取消，文件夹将回到加密之前的状态。")
                       : QStringLiteral("上次取消解密以下文件夹时，程序在取消完成之前被中断%1：\n%2\n\n"
                                        "请输入该文件夹的密码，完成取消，文件夹将回到解密之前的状态（仍为加密）。");
    } else if (interrupted.undoing && interrupted.cancelled) {
        text = encrypt ? QStringLiteral("上次取消加密以下文件夹时，程序在把已加密的文件恢复原样时被中断%1：\n%2\n\n"
                                        "请输入这次加密所用的密码，完成恢复，文件夹将回到加密之前的状态。")
                       : QStringLiteral("上次取消解密以下文件夹时，程序在把已解密的文件恢复原样时被中断%1：\n%2\n\n"
                                        "请输入该文件夹的密码，完成恢复，文件夹将回到解密之前的状态（仍为加密）。");
    } else if (interrupted.undoing) {
        text = encrypt ? QStringLiteral("上次加密以下文件夹时出错，程序在把已加密的文件恢复原样时被中断%1：\n%2\n\n"
                                        "请输入这次加密所用的密码，完成恢复，文件夹将回到加密之前的状态。")
                       : QStringLiteral("上次解密以下文件夹时出错，程序在把已解密的文件恢复原样时被中断%1：\n%2\n\n"
                                        "请输入该文件夹的密码，完成恢复，文件夹将回到解密之前的状态（仍为加密）。");
    } else {
        text = encrypt
                   ? QStringLiteral("上次加密以下文件夹时，程序在中途被中断%1，文件夹中只有一部分文件已加密：\n%2\n\n"
                                    "请输入这次加密所用的密码，完成加密。")
                   : QStringLiteral("上次解密以下文件夹时，程序在中途被中断%1，文件夹中只有一部分文件已解密：\n%2\n\n"
                                    "请输入该文件夹的密码，完成解密。");
    }
    // The reason for the stop and the folder go in with one call, and the closing paragraph is
    // added afterwards.
    text = text.arg(stop, shownPath(interrupted.folder)) +
           QStringLiteral("\n完成之前，该文件夹不能加密或解密；选择“以后再说”，下次启动时会再次提示。");
    // The text quotes the second button, “以后再说”, by its label, so the two literals must be changed
    // together.
    return {QStringLiteral("完成中断的操作"), text, QStringLiteral("继续完成"), QStringLiteral("以后再说")};
}

// The cancel is asked about first, because a pass back can belong to one too and would otherwise
// get the neutral label. The display keeps this label at the first report, so it must already fit
// the direction in which the completion starts.
QString recoveryProgressLabel(const CommandRecovery::Interrupted& interrupted)
{
    if (interrupted.isCancel()) {
        return passBackLabel(JournaledWalk::Direction::BackAfterCancel);
    }
    if (interrupted.undoing) {
        return QStringLiteral("恢复中...");
    }
    return interrupted.kind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中...");
}

CommandMessage cancelQuestion()
{
    return {CommandMessage::Severity::Warning,
            QStringLiteral("取消"),
            QStringLiteral("取消后，已处理的文件将恢复原样。确定要取消吗？")};
}

// Differs from the Cancelled message in what it can promise: the walk had not started, so no file
// was processed and none had to be restored. That is why no outcome is needed, and no warning
// about leftover files.
CommandMessage messageForCancelDuringCheck(FolderCommand::Kind kind, const QString& folder)
{
    return {CommandMessage::Severity::Information,
            QStringLiteral("已取消"),
            (kind == FolderCommand::Kind::Encrypt
                 ? QStringLiteral("加密已取消：\n%1\n\n取消时还在检查文件夹，没有改动任何文件。")
                 : QStringLiteral("解密已取消：\n%1\n\n取消时还在检查文件夹，没有改动任何文件（仍为加密）。"))
                .arg(shownPath(folder))};
}

QString checkingLabel()
{
    return QStringLiteral("正在检查文件夹，尚未改动任何文件...");
}

// Any direction other than BackAfterCancel gets the text about an error, Forward included. It
// should therefore be called with a direction that leads back.
QString passBackLabel(JournaledWalk::Direction direction)
{
    return direction == JournaledWalk::Direction::BackAfterCancel
               ? QStringLiteral("正在取消，已处理的文件正在恢复原样...")
               : QStringLiteral("出现错误，正在将已处理的文件恢复原样...");
}

QString quitPendingNote()
{
    return QStringLiteral("处理完成后程序将自动退出。");
}

QString diskWaitNote(qint64 systemBytesToWrite)
{
    // The system's figure is for every disk and program together: said as such, never as this folder's.
    if (systemBytesToWrite <= 0) {
        // At zero or below there is no amount to show, so the figure is left out instead of being
        // printed.
        return QStringLiteral("正在等待数据写入磁盘，请稍候...");
    }
    return QStringLiteral("正在等待数据写入磁盘，请稍候...（系统中尚未写入磁盘的数据共约 %1）")
        .arg(DiskSpace::formatBytes(systemBytesToWrite));
}

QString finishingLabel()
{
    return QStringLiteral("文件已处理完毕，正在保存文件夹记录（数据库文件 Mdata）...");
}

// Asks for another try, since a rejected password leaves the completion waiting for the next one.
// The WrongPassword text in messageForRecovery() is for a completion that has ended.
CommandMessage recoveryWrongPassword()
{
    return {CommandMessage::Severity::Warning, QStringLiteral("提醒"), QStringLiteral("密码错误，请重新输入！")};
}

// Words the end of a completion. The endings handled here mention the interruption or name the
// folder, which helps when several commands were waiting. The damaged record is tested before the
// status, because none of the texts below would be true for it.
CommandMessage messageForRecovery(const CommandRecovery::Interrupted& interrupted,
                                  const FolderCommand::Outcome& outcome)
{
    const bool encrypt = interrupted.kind == FolderCommand::Kind::Encrypt;
    if (outcome.recordDamaged) {
        return {CommandMessage::Severity::Critical, QStringLiteral("无法继续"), damagedRecordText(interrupted.folder)};
    }
    switch (outcome.status) {
    case FolderCommand::Status::WrongPassword:
        // Not the decryption's "无法解密": what could not go on is the interrupted command, or its cancel.
        return {CommandMessage::Severity::Warning,
                QStringLiteral("提醒"),
                interrupted.isCancel()
                    ? QStringLiteral("密码错误，无法完成中断的取消！")
                    : QStringLiteral("密码错误，无法完成中断的%1！").arg(kindName(interrupted.kind))};
    case FolderCommand::Status::Completed:
        return {
            CommandMessage::Severity::Information,
            QStringLiteral("成功"),
            encrypt
                ? QStringLiteral("中断的加密已完成！\n%1\n包含:全子目录及文件\n请牢记密码，否则无法解密！")
                      .arg(shownPath(interrupted.folder))
                : QStringLiteral("中断的解密已完成！\n%1\n包含：全子目录及文件").arg(shownPath(interrupted.folder))};
    // Here the pass back itself was interrupted and has now reached its end, so the text explains
    // that the folder is back in its earlier state and not that the command succeeded. Files that
    // could not be restored and a leftover record are still reported behind it.
    case FolderCommand::Status::UndoCompleted:
        return {CommandMessage::Severity::Information,
                QStringLiteral("完成"),
                (encrypt
                     ? QStringLiteral("已恢复原样：\n%1\n\n上次的加密出错后未能完成，文件夹现已回到加密之前的状态。")
                     : QStringLiteral("已恢复原样：\n%1\n\n上次的解密出错后未能完成，文件夹现已回到解密之前的状态"
                                      "（仍为加密）。"))
                        .arg(shownPath(interrupted.folder)) +
                    unrestoredWarning(interrupted.kind, outcome.unrestored) + recordKeptNote(outcome)};
    case FolderCommand::Status::Cancelled:
        return {
            CommandMessage::Severity::Information,
            QStringLiteral("已取消"),
            (encrypt
                 ? QStringLiteral("已取消，并已恢复原样：\n%1\n\n中断的加密没有完成，文件夹现已回到加密之前的状态。")
                 : QStringLiteral("已取消，并已恢复原样：\n%1\n\n中断的解密没有完成，文件夹现已回到解密之前的状态"
                                  "（仍为加密）。"))
                    .arg(shownPath(interrupted.folder)) +
                unrestoredWarning(interrupted.kind, outcome.unrestored) + recordKeptNote(outcome)};
    // The lock text names the lock file but not the folder, so a line about the folder goes before
    // it. The last step is a new start instead of a retry.
    case FolderCommand::Status::NoInstanceLock:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("无法继续"),
                QStringLiteral("文件夹“%1”上次被中断的操作暂时无法完成。\n").arg(shownPath(interrupted.folder)) +
                    noInstanceLockText(
                        outcome,
                        QStringLiteral("然后") + quitAndStartAgain() +
                            QStringLiteral("，按提示输入密码完成该操作。在此之前，该文件夹不能加密或解密。"))};
    // The remaining statuses read the same with or without an interruption, so the recorded kind
    // and folder are passed on to the general switch.
    default:
        return messageForOutcome(interrupted.kind, outcome, interrupted.folder);
    }
}

// Encryption and decryption both skip hidden folders. Hiding a subfolder of an encrypted folder
// would keep its files out of the later decryption, and showing one would bring in files that were
// skipped before; that is why these refusals exist. `hidden` is the state asked for, not the
// present one.
CommandMessage messageForVisibilityRefusal(bool hidden, const QString& path, const VisibilityCheck& check)
{
    const QString shown = shownPath(path);
    const QString enclosing = shownPath(check.enclosingFolder);
    const QString action = hidden ? QStringLiteral("隐藏") : QStringLiteral("显示");
    switch (check.status) {
    case VisibilityCheck::Status::InsideEncrypted:
        return {CommandMessage::Severity::Warning,
                QStringLiteral("安全提醒"),
                QStringLiteral("文件夹“%1”位于已加密的文件夹“%2”里面，不能%3！\n加密和解密都会跳过隐藏的文件夹，"
                               "加密之后再隐藏或显示其中的文件夹，以后解密时就会漏掉或错误处理其中的文件。\n\n"
                               "如需%3，请先解密“%2”。")
                    .arg(shown, enclosing, action)};
    case VisibilityCheck::Status::InsidePending:
        // With a damaged record the kind of the command is unknown, and completing it is
        // impossible. The text leaves the kind out and points to the backups instead of a new
        // start.
        if (check.pendingDamaged) {
            return {CommandMessage::Severity::Warning,
                    QStringLiteral("安全提醒"),
                    QStringLiteral("文件夹“%1”位于文件夹“%2”里面，而“%2”上次被中断的操作，其进度记录已损坏，无法完成。"
                                   "\n在此之前，不能隐藏或显示其中的文件夹。\n\n请用备份恢复“%2”中的文件，并用 Mdata "
                                   "的备份替换它。")
                        .arg(shown, enclosing)};
        }
        // "%3" is the interrupted command here, encryption or decryption, whereas in the
        // InsideEncrypted text it is the hiding or showing that was asked for.
        return {
            CommandMessage::Severity::Warning,
            QStringLiteral("安全提醒"),
            QStringLiteral("文件夹“%1”位于文件夹“%2”里面，而“%2”上次的%3被意外中断，还没有完成。\n完成之前，"
                           "不能隐藏或显示其中的文件夹，否则完成时会漏掉或错误处理其中的文件。\n\n请%4，按提示输入该"
                           "文件夹的密码，完成中断的操作。")
                .arg(shown,
                     enclosing,
                     check.pendingKind == FolderCommand::Kind::Encrypt ? QStringLiteral("加密")
                                                                       : QStringLiteral("解密"),
                     quitAndStartAgain())};
    // Without the records it cannot be told whether the folder lies inside an encrypted or
    // interrupted one, so the change is refused and not attempted.
    case VisibilityCheck::Status::RegistryUnreadable:
        return {CommandMessage::Severity::Critical,
                hidden ? QStringLiteral("隐藏失败") : QStringLiteral("显示失败"),
                QStringLiteral("无法读取文件夹记录（数据库文件 Mdata 可能已被占用或已损坏），文件夹未做任何改动。")};
    case VisibilityCheck::Status::Allowed:
        break;
    }
    return {};
}

CommandMessage messageForVisibilityChanged(bool hidden, const QString& path)
{
    return {
        CommandMessage::Severity::Information,
        QStringLiteral("完成"),
        (hidden ? QStringLiteral("文件夹已隐藏：\n%1") : QStringLiteral("文件夹已显示：\n%1")).arg(shownPath(path))};
}

// `error` is placed between a colon and an exclamation mark, so it should be a phrase without
// closing punctuation.
CommandMessage messageForVisibilityFailure(bool hidden, const QString& path, const QString& error)
{
    return {CommandMessage::Severity::Warning,
            hidden ? QStringLiteral("隐藏失败") : QStringLiteral("显示失败"),
            (hidden ? QStringLiteral("无法隐藏文件夹“%1”：%2！") : QStringLiteral("无法显示文件夹“%1”：%2！"))
                .arg(shownPath(path), error)};
}

// Hiding and showing need the same lock as encrypting, so its explanation is reused. Nothing has
// begun, and a retry is enough.
CommandMessage messageForVisibilityLock(bool hidden, const FolderCommand::Outcome& locked)
{
    return {CommandMessage::Severity::Warning,
            hidden ? QStringLiteral("无法隐藏") : QStringLiteral("无法显示"),
            noInstanceLockText(locked, QStringLiteral("然后重试。"))};
}

CommandMessage messageForForgotten(const QString& folder)
{
    return {CommandMessage::Severity::Information,
            QStringLiteral("完成"),
            QStringLiteral("已从列表中删除：\n%1").arg(shownPath(folder))};
}

CommandMessage messageForForgetFailure(const QString& folder)
{
    return {CommandMessage::Severity::Critical,
            QStringLiteral("删除失败"),
            QStringLiteral("无法从列表中删除“%1”（数据库文件 Mdata 可能是只读的或已被占用）。").arg(shownPath(folder))};
}

// Each status except Checked returns at once with its own text, because there was nothing to
// compare. For Checked the message grows in a fixed order: the counts, then the lists of files,
// then remarks that help to read them.
CommandMessage messageForFolderStatus(const FolderStatus& status)
{
    const QString folder = shownPath(status.folder);
    const QString title = QStringLiteral("文件夹状态");
    using Status = FolderStatus::Status;
    switch (status.status) {
    case Status::NotListed:
        return {CommandMessage::Severity::Warning,
                title,
                QStringLiteral("文件夹“%1”不在已加密文件夹的列表中，没有可以对照的记录。").arg(folder)};
    case Status::NoManifest:
        return {CommandMessage::Severity::Warning,
                title,
                QStringLiteral("文件夹“%1”是由本程序的旧版本加密的，当时没有记录每个文件加密后的状态，无法逐个检查。")
                    .arg(folder)};
    // Names pendingFolder instead of the folder asked about, since the interrupted command may be
    // recorded for another one. Half-processed files fit neither the state before nor the one
    // after, so a comparison has to wait for the completion.
    case Status::PendingCommand:
        return {CommandMessage::Severity::Warning,
                title,
                QStringLiteral("文件夹“%1”上次的操作被意外中断，还没有完成，其中的文件只处理了一部分，无法与记录对照。"
                               "\n\n请先完成它：运行“quillbox-cli complete”，或%2，按提示输入密码。")
                    .arg(shownPath(status.pendingFolder), quitAndStartAgain())};
    case Status::RegistryUnreadable:
        return {CommandMessage::Severity::Critical,
                title,
                QStringLiteral("无法读取文件夹记录（数据库文件 Mdata 可能已被占用或已损坏），没有做任何检查。")};
    // With the folder gone, the whole recorded number counts as not found. The records are kept,
    // so the files can still be decrypted once they are back.
    case Status::FolderMissing:
        return {CommandMessage::Severity::Warning,
                title,
                QStringLiteral("找不到文件夹“%1”（它可能已被移动、改名或删除，或者所在的磁盘没有连接）。\n加密时记录的 "
                               "%2 个文件都找不到，它们的记录仍然保留。")
                    .arg(folder, QString::number(status.recordedFiles))};
    case Status::Checked:
        break;
    }
    // Wraps plain paths as problems with an empty reason, so that section() can print both kinds
    // of list.
    const auto names = [](const QStringList& paths) {
        QList<FolderCipher::Problem> listed;
        for (const QString& path : paths) {
            listed.append({path, QString()});
        }
        return listed;
    };
    // Gives a heading with at most five files below it, or nothing at all for an empty list, so
    // that no bare heading appears. Unlike fileLines() it leaves out the brackets when a file has
    // no reason. trimmed() takes off the last newline, because the next part brings its own blank
    // line.
    const auto section = [](const QString& heading, const QList<FolderCipher::Problem>& files) {
        if (files.isEmpty()) {
            return QString();
        }
        QString lines;
        for (qsizetype i = 0; i < files.size() && i < listedFilesAtMost; ++i) {
            lines += shownPath(files[i].path) +
                     (files[i].reason.isEmpty() ? QString() : QStringLiteral("（%1）").arg(files[i].reason)) +
                     QLatin1Char('\n');
        }
        if (files.size() > listedFilesAtMost) {
            lines += QStringLiteral("……\n");
        }
        return QStringLiteral("\n\n%1\n%2").arg(heading, lines.trimmed());
    };
    // The three indented counts concern recorded files; the last one counts files outside the
    // record and does not belong to that total. With 10 recorded files, 7 may be unchanged, 2
    // changed and 1 missing, while 4 more are unrecorded.
    QString text = QStringLiteral("文件夹：%1\n加密时记录的文件共 %2 个：\n"
                                  "  仍为加密状态，与记录一致：%3 个\n"
                                  "  加密之后被改动过：%4 个\n"
                                  "  找不到：%5 个\n"
                                  "不在记录中的文件：%6 个")
                       .arg(folder,
                            QString::number(status.recordedFiles),
                            QString::number(status.encrypted),
                            QString::number(status.changed.size()),
                            QString::number(status.missing.size()),
                            QString::number(status.unrecorded.size()));
    // These files could not be compared, so they get a line of their own and are not counted as
    // changed.
    if (!status.unreadable.isEmpty()) {
        text += QStringLiteral("\n无法读取、没有检查的文件：%1 个").arg(status.unreadable.size());
    }
    // The renamed files are part of the `encrypted` count above: with 7 unchanged and 2 renamed,
    // the message speaks of 2 among those 7, not of 9.
    if (status.renamed > 0) {
        text += QStringLiteral("\n\n与记录一致的文件中，有 %1 个已改名或移到该文件夹中的其他位置，解密时仍会找到它们。")
                    .arg(status.renamed);
    }
    // From here on finished pieces are appended, and arg() is applied to fresh literals only. The
    // text now holds file names, and calling arg() on it as a whole could replace a "%1" inside
    // one of them.
    text += section(QStringLiteral("加密之后被改动过的文件（解密时将保持原样）："), status.changed);
    text += section(QStringLiteral("找不到的文件（所在的子文件夹可能被隐藏、改名或移走）："), names(status.missing));
    text += section(QStringLiteral("不在记录中的文件（解密时将保持原样）："), names(status.unrecorded));
    text += section(QStringLiteral("无法读取的文件："), status.unreadable);
    text += section(QStringLiteral("无法打开的文件夹，其中的文件没有检查："), names(status.unreadableFolders));
    // Without this remark, files decrypted last time would look like strangers in the folder,
    // since they turn up among the unrecorded ones.
    if (status.partial) {
        text += QStringLiteral("\n\n该文件夹上次只解密了一部分：当时已解密的文件不再记录，算作不在记录中的文件。");
    }
    if (status.otherFolder) {
        text += QStringLiteral("\n\n注意：这里的文件夹已不是加密时的那一个（它可能被替换过，或是从备份中放回的）。");
    }
    // The check leaves out what the walks leave out. A recorded file whose subfolder has been
    // hidden since then is therefore not seen and appears among the missing ones.
    if (status.hiddenEntries > 0) {
        text += QStringLiteral("\n\n其中有 %1 个隐藏的文件或文件夹没有检查（加密和解密也都跳过它们）。")
                    .arg(status.hiddenEntries);
    }
    text += QStringLiteral("\n\n本次检查没有改动任何文件。");
    // The severity describes the check, which ran to its end. It stays Information even when files
    // are changed or missing; those findings are in the text.
    return {CommandMessage::Severity::Information, title, text};
}
