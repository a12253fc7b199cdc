/*
 * Runs one command of the command line from its arguments to an exit code. run() parses the
 * arguments and hands them to one function per group of commands; each opens the registry first,
 * and those that change something then ask for the instance lock before they touch a folder.
 * Encrypting, decrypting and completing go through a CommandDriver, whose outcome is turned into a
 * Report (a message and whether the command is done), and show() turns that into the exit code.
 * Helpers that return false have already shown the reason, except where an `absent` flag or `stop`
 * tells the caller otherwise.
 */
#include "cli/CliProgram.h"

#include "cli/CliArguments.h"
#include "cli/CommandDriver.h"
#include "cli/Console.h"
#include "cli/ProgressDisplay.h"
#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "commands/FolderStatus.h"
#include "commands/InstanceLockCheck.h"
#include "commands/StartFolder.h"
#include "commands/VisibilityCheck.h"
#include "platform/FolderVisibility.h"
#include "platform/Terminal.h"
#include "registry/FolderRegistry.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QScopeGuard>

#include <optional>

namespace {

using Command = CliArguments::Command;

// Limits the typed attempts for each interrupted command; a password from standard input gets one
// attempt, since the next line belongs to the next command.
constexpr int passwordTries = 3;

// Returns false in every case, so that a helper can show its reason and give up in one statement:
// `return failed(...)`.
bool failed(const CommandMessage& message)
{
    Console::show(message, true);
    return false;
}

// Said below a failure whose command stays recorded: the window completes it at its next start, and so does this.
QString completeHint()
{
    return QStringLiteral("\n\n在命令行中，也可以运行“quillbox-cli complete”，按提示输入密码，完成中断的操作。");
}

CommandMessage withCompleteHint(CommandMessage message)
{
    message.text += completeHint();
    return message;
}

// Opens Mdata in the working directory, as the window does. `create`: as the window, which makes it where there is
// none; the commands that only read leave a folder without one as it is (false then, `absent` set).
bool openRegistry(bool create, bool* absent = nullptr)
{
    // Tested before opening, because opening makes the file. Nothing is shown on this path, while
    // a failure to open has been shown already, so `absent` tells the caller whether it still has
    // to say something.
    if (!create && !QFileInfo::exists(RegistryDatabase::defaultFileName)) {
        if (absent) {
            *absent = true;
        }
        return false;
    }
    // The qualified name is needed: inside this function the plain name finds this function, not
    // the static member that takes a file name.
    return CliProgram::openRegistry(RegistryDatabase::defaultFileName);
}

QString noRegistryHere()
{
    return QStringLiteral("当前文件夹中没有数据库文件 Mdata：\n%1\n本程序把已加密文件夹的列表保存在启动时所在的文件夹"
                          "中；请先切换到保存它的文件夹（通常是 quillbox 所在的文件夹）再运行。\n")
        .arg(shownPath(QFileInfo(RegistryDatabase::defaultFileName).absoluteFilePath()));
}

// The window's warning about a start folder that is cleaned away, or the system folder: there a new encryption's record
// would be lost with it. Asked on a terminal (default no); refused otherwise.
bool startFolderAccepted()
{
    QString folder;
    const StartFolderRisk risk = registryFolderRisk(&folder);
    if (risk == StartFolderRisk::None) {
        return true;
    }
    const QString text =
        (risk == StartFolderRisk::Temporary
             ? QStringLiteral(
                   "当前文件夹是临时文件夹：\n%1\n\n文件夹列表（数据库文件 Mdata）保存在当前文件夹中。临时"
                   "文件夹随时可能被系统或解压程序清理掉，列表会随之丢失，已加密的文件夹就无法再用本程序解密。")
             : QStringLiteral("当前文件夹是系统文件夹：\n%1\n\n文件夹列表（数据库文件 Mdata）保存在当前文件夹中。这里"
                              "不是存放个人数据的地方，列表可能在系统更新或清理时丢失，以后也找不到它。"))
            .arg(shownPath(folder)) +
        QStringLiteral("\n\n请先切换到一个固定的文件夹（例如 quillbox 所在的文件夹）再运行；在计划任务中，请把“起始于”"
                       "设为该文件夹。");
    const CommandMessage warning{CommandMessage::Severity::Warning, QStringLiteral("注意"), text};
    // With no terminal there is nobody to ask, so the warning itself becomes the refusal and a
    // scheduled run ends instead of waiting for an answer.
    if (!Terminal::inputIsTerminal()) {
        return failed(warning);
    }
    Console::show(warning, true);
    return Console::confirm(QStringLiteral("仍然继续吗？"));
}

// Neither a terminal to type a password into nor --password-stdin.
CommandMessage noPasswordSource()
{
    return {
        CommandMessage::Severity::Warning,
        QStringLiteral("提示"),
        QStringLiteral("需要密码：请在终端中运行，以便输入密码；在脚本中，请使用 --password-stdin，从标准输入的第一行"
                       "给出密码。")};
}

// The password from the first line of standard input; false, with the reason shown, when there is none.
bool readStandardInputPassword(QString* password)
{
    if (Console::askLine(QString(), password) != Console::Answer::Given) {
        return failed({CommandMessage::Severity::Warning,
                       QStringLiteral("提示"),
                       QStringLiteral("使用 --password-stdin 时，请在标准输入的第一行给出密码。")});
    }
    return true;
}

// The password typed into the terminal without echo, twice to encrypt; false, with the reason shown, when there is
// none.
bool readTerminalPassword(bool twice, QString* password)
{
    // Holds because runFolderCommand has already returned WrongUsage when there is neither a
    // terminal nor --password-stdin.
    Q_ASSERT(Terminal::inputIsTerminal());
    const CommandMessage interrupted{CommandMessage::Severity::Information,
                                     QStringLiteral("已取消"),
                                     QStringLiteral("没有输入密码，没有做任何改动。")};
    if (Console::askHidden(QStringLiteral("请输入密码："), password) != Console::Answer::Given) {
        return failed(interrupted);
    }
    if (!twice) {
        return true;
    }
    QString again;
    if (Console::askHidden(QStringLiteral("请再次输入密码："), &again) != Console::Answer::Given) {
        return failed(interrupted);
    }
    // A mismatch ends the command rather than asking again. Encrypting with a mistyped password
    // would leave the user without the one that decrypts, so the two entries must be equal
    // character for character.
    if (again != *password) {
        return failed({CommandMessage::Severity::Warning,
                       QStringLiteral("提醒"),
                       QStringLiteral("两次输入的密码不一致，没有做任何改动。")});
    }
    return true;
}

// The row of a folder that is gone (EncryptedFilesMissing): removed only on purpose, by --forget or a yes typed into
// the terminal (default no); never asked when the password came from standard input.
int offerToForget(CommandDriver& driver,
                  const QString& path,
                  const CliArguments& arguments,
                  const CommandMessage& refusal,
                  int remaining)
{
    const QString question = forgetFolderQuestion(path, remaining);
    bool forget = arguments.forget;
    if (!forget && !arguments.passwordStdin && Terminal::inputIsTerminal()) {
        Console::show(refusal, true);
        // The last line of the text is the question and what stands above it is the explanation.
        // For "A\n\nB" `end` is 2: "A" is written with a single line break after it, and "B" goes
        // to the prompt.
        const qsizetype end = question.lastIndexOf(QLatin1Char('\n'));
        Console::write(question.left(end).trimmed() + QLatin1Char('\n'), true);
        forget = Console::confirm(question.mid(end + 1));
        if (!forget) {
            return CliProgram::Failed;
        }
    } else if (!forget) {
        // Neither --forget nor a way to ask: the row stays and only the refusal is shown.
        Console::show(refusal, true);
        return CliProgram::Failed;
    }
    // Takes no path: it acts on the folder of the run this same driver has just made, so it must
    // follow that run and cannot be called on a fresh driver.
    if (!driver.forgetFolder()) {
        Console::show(messageForForgetFailure(path), true);
        return CliProgram::Failed;
    }
    Console::show(messageForForgotten(path), false);
    return CliProgram::Done;
}

// Encrypts or decrypts one folder. The steps are ordered so that the cheap refusals come first:
// password source, start folder, registry, instance lock, and only then the typed password and the
// run. A password on standard input is the exception, being read at the start, so that a missing
// line counts as wrong usage before the registry is opened or made.
int runFolderCommand(FolderCommand::Kind kind, const CliArguments& arguments)
{
    const QString path = CliArguments::absoluteFolder(arguments.folder);
    // Wrong usage is found before anything is opened or made.
    QString password;
    if (arguments.passwordStdin) {
        if (!readStandardInputPassword(&password)) {
            return CliProgram::WrongUsage;
        }
    } else if (!Terminal::inputIsTerminal()) {
        Console::show(noPasswordSource(), true);
        return CliProgram::WrongUsage;
    }
    // Asked only for encrypting, which adds a new record to the list; decrypting from such a
    // folder must stay possible, as its record is already there.
    if (kind == FolderCommand::Kind::Encrypt && !startFolderAccepted()) {
        return CliProgram::Failed;
    }
    if (!openRegistry(true)) {
        return CliProgram::Failed;
    }
    // Before the password is typed: a copy that may not change files asks for nothing.
    if (const FolderCommand::Outcome locked = requireInstanceLock(); !locked.completed()) {
        Console::show(messageForOutcome(kind, locked, path), true);
        return CliProgram::Failed;
    }
    // Typed twice only to encrypt, where nothing yet exists to check the password against.
    if (!arguments.passwordStdin && !readTerminalPassword(kind == FolderCommand::Kind::Encrypt, &password)) {
        return CliProgram::Failed;
    }
    // Declared before the driver that is built on it, so that it is destroyed after the driver.
    ProgressDisplay display(Terminal::isTerminal(Terminal::Stream::Error));
    CommandDriver driver(display);
    const CommandDriver::Result result = driver.run(kind, path, password);
    const FolderCommand::Outcome& outcome = result.outcome;
    // Looked at before the outcome's status, since a cancel during the check has a message of its
    // own.
    if (result.cancelledDuringCheck) {
        Console::show(messageForCancelDuringCheck(kind, path), true);
        return CliProgram::Failed;
    }
    if (outcome.status == FolderCommand::Status::EncryptedFilesMissing) {
        // The refusal is passed along instead of shown here, because with --forget the row is
        // removed without it being shown.
        return offerToForget(driver, path, arguments, messageForOutcome(kind, outcome, path), outcome.remainingFiles);
    }
    return CliProgram::show(CliProgram::reportOf(kind, outcome, path));
}

// The password of the completion begun: a line of standard input, or typed into the terminal (an empty line puts it
// off), tried up to passwordTries times there; each is checked by the session. False when it is put off, wrong, or
// Ctrl+C came (`stop`); the completion then still waits for a password.
bool recoveryPassword(CommandDriver& driver,
                      const CommandRecovery::Interrupted& command,
                      const CliArguments& arguments,
                      bool* stop)
{
    FolderCommand::Outcome wrong;
    wrong.status = FolderCommand::Status::WrongPassword;
    wrong.recordKept = true;
    QString password;
    if (arguments.passwordStdin) {
        // Takes exactly one line per call. An empty line skips this command and still uses up its
        // line, so a script can leave one command for later without shifting the passwords of
        // those after it.
        if (Console::askLine(QString(), &password) != Console::Answer::Given || password.isEmpty()) {
            return failed({CommandMessage::Severity::Warning,
                           QStringLiteral("提示"),
                           QStringLiteral("标准输入中没有该操作的密码，已跳过：\n%1").arg(shownPath(command.folder)) +
                               completeHint()});
        }
        // No second try here: reading again would take the line meant for the next command.
        if (!driver.offerPassword(password)) {
            return failed(withCompleteHint(messageForRecovery(command, wrong)));
        }
        return true;
    }
    for (int attempt = 0; attempt < passwordTries; ++attempt) {
        // Asked between the session's steps: its worker waits for nothing meanwhile.
        const Console::Answer answer =
            Console::askHidden(QStringLiteral("请输入密码（直接按回车表示以后再说）："), &password);
        // Only Ctrl+C sets `stop`, which ends the whole list; the other ways out of this function
        // leave the caller free to go on with the next command.
        if (answer == Console::Answer::Interrupted) {
            *stop = true;
            return false;
        }
        if (answer != Console::Answer::Given || password.isEmpty()) {
            Console::write(QStringLiteral("以后再说：完成之前，该文件夹不能加密或解密。\n"), true);
            return false;
        }
        if (driver.offerPassword(password)) {
            return true;
        }
        // Shown after the first and second wrong password of three; after the third the loop ends
        // and the message below, with the hint about completing later, takes its place.
        if (attempt + 1 < passwordTries) {
            Console::show(recoveryWrongPassword(), true);
        }
    }
    return failed(withCompleteHint(messageForRecovery(command, wrong)));
}

// Goes through the interrupted commands one by one. Each gets beginCompletion, then a password,
// then either complete or discard. A failure marks the exit code and the loop goes on to the next
// command, unless the user pressed Ctrl+C.
int completeInterrupted(const CliArguments& arguments)
{
    bool absent = false;
    if (!openRegistry(false, &absent)) {
        if (!absent) {
            return CliProgram::Failed;
        }
        // Without a registry nothing can have been recorded as interrupted, so this counts as
        // success and no file is made.
        Console::write(QStringLiteral("没有需要完成的中断操作。\n"), false);
        return CliProgram::Done;
    }
    ProgressDisplay display(Terminal::isTerminal(Terminal::Stream::Error));
    CommandDriver driver(display);
    const QList<CommandRecovery::Interrupted> interrupted = driver.findInterrupted();
    if (interrupted.isEmpty()) {
        Console::write(QStringLiteral("没有需要完成的中断操作。\n"), false);
        return CliProgram::Done;
    }
    // Asked for only once there is something to complete, so that an empty list succeeds even
    // where the lock would be refused. It also means that first() has an element to name.
    if (const FolderCommand::Outcome locked = requireInstanceLock(); !locked.completed()) {
        Console::show(messageForRecovery(interrupted.first(), locked), true);
        return CliProgram::Failed;
    }
    if (!arguments.passwordStdin && !Terminal::inputIsTerminal()) {
        Console::show(noPasswordSource(), true);
        return CliProgram::WrongUsage;
    }
    int exitCode = CliProgram::Done;
    for (const CommandRecovery::Interrupted& command : interrupted) {
        // A damaged record is refused here, before its password is asked for or its contents named as if true.
        if (const std::optional<FolderCommand::Outcome> refused = driver.beginCompletion(command)) {
            // Refused before recoveryPassword is reached, so no line of standard input is used up.
            // With three commands of which the second is refused, the second line goes to the
            // third command.
            Console::show(messageForRecovery(command, *refused), true);
            exitCode = CliProgram::Failed;
            continue;
        }
        const RecoveryPrompt prompt = recoveryPrompt(command);
        Console::show({CommandMessage::Severity::Information, prompt.title, prompt.text}, true);
        bool stop = false;
        if (!recoveryPassword(driver, command, arguments, &stop)) {
            // Drops the completion that beginCompletion opened, as no password was accepted for
            // it; the next round begins another on the same driver.
            driver.discard();
            exitCode = CliProgram::Failed;
            if (stop) {
                break;
            }
            continue;
        }
        const FolderCommand::Outcome outcome = driver.complete(command);
        // Done covers more than a plain completion: when the interrupted command was itself a
        // cancel, the status Cancelled is its proper end, and the loop goes on instead of reaching
        // the break below.
        if (CliProgram::show(CliProgram::reportOfCompletion(command, outcome)) == CliProgram::Done) {
            continue;
        }
        // Never set back to Done, so one failure among several commands decides the exit code even
        // if the later ones succeed.
        exitCode = CliProgram::Failed;
        // Ctrl+C cancelled this one: the user wants to stop, not to be asked about the next.
        if (outcome.status == FolderCommand::Status::Cancelled) {
            break;
        }
    }
    return exitCode;
}

// Hides or shows a folder. It needs no password, but it does take the instance lock, and the check
// against the registry comes before the folder is touched.
int changeVisibility(bool hidden, const CliArguments& arguments)
{
    const QString path = CliArguments::absoluteFolder(arguments.folder);
    if (!openRegistry(true)) {
        return CliProgram::Failed;
    }
    if (const FolderCommand::Outcome locked = requireInstanceLock(); !locked.completed()) {
        Console::show(messageForVisibilityLock(hidden, locked), true);
        return CliProgram::Failed;
    }
    FolderRegistry registry;
    // Needs the database opened above. A refusal here leaves the folder as it is.
    const VisibilityCheck check = VisibilityCheck::of(registry, path);
    if (!check.allowed()) {
        Console::show(messageForVisibilityRefusal(hidden, path, check), true);
        return CliProgram::Failed;
    }
    QString error;
    if (!FolderVisibility::setHidden(path, hidden, &error)) {
        Console::show(messageForVisibilityFailure(hidden, path, error), true);
        return CliProgram::Failed;
    }
    Console::show(messageForVisibilityChanged(hidden, path), false);
    return CliProgram::Done;
}

int listFolders()
{
    bool absent = false;
    if (!openRegistry(false, &absent)) {
        if (absent) {
            // A missing registry is an empty list, not a failure, but the user is told where the
            // program looked, since being in the wrong folder looks the same.
            Console::write(noRegistryHere(), true);
            return CliProgram::Done;
        }
        return CliProgram::Failed;
    }
    bool readable = false;
    // `readable` separates a list that is empty from one that could not be read; without it a
    // damaged database would pass for one with no folders.
    const QStringList folders = FolderRegistry().encryptedFolders(&readable);
    if (!readable) {
        Console::write(QStringLiteral("无法读取文件夹记录（数据库文件 Mdata 可能已被占用或已损坏）。\n"), true);
        return CliProgram::Failed;
    }
    QString lines;
    for (const QString& folder : folders) {
        lines += shownPath(folder) + QLatin1Char('\n');
    }
    Console::write(lines, false);
    if (folders.isEmpty()) {
        Console::write(QStringLiteral("列表中没有已加密的文件夹。\n"), true);
    }
    // Counted apart from the list above, because an interrupted command may concern a folder that
    // is not in it. It does not change the exit code.
    if (const qsizetype waiting = CommandRecovery::find().size(); waiting > 0) {
        Console::write(
            QStringLiteral("另有 %1 个中断的操作还没有完成，请运行“quillbox-cli complete”完成。\n").arg(waiting),
            true);
    }
    return CliProgram::Done;
}

// Reports on one folder without asking for the instance lock, as it changes nothing.
int showStatus(const CliArguments& arguments)
{
    const QString path = CliArguments::absoluteFolder(arguments.folder);
    bool absent = false;
    if (!openRegistry(false, &absent)) {
        if (absent) {
            // Built by hand, as there is no registry to ask. Unlike in listFolders, a missing
            // registry is a failure here: the question about this folder has no answer.
            FolderStatus none;
            none.status = FolderStatus::Status::NotListed;
            none.folder = path;
            Console::show(messageForFolderStatus(none), true);
            Console::write(noRegistryHere(), true);
        }
        return CliProgram::Failed;
    }
    const FolderStatus status = FolderStatus::of(FolderRegistry(), path);
    // A folder found missing is still an answer, so it exits with Done just as a checked one does;
    // a script has to read the message to tell them apart. The other statuses exit with Failed.
    const bool told =
        status.status == FolderStatus::Status::Checked || status.status == FolderStatus::Status::FolderMissing;
    Console::show(messageForFolderStatus(status), !told);
    return told ? CliProgram::Done : CliProgram::Failed;
}

} // namespace

// Shows the reason for a failure itself, with the absolute path, so callers return without a
// message of their own.
bool CliProgram::openRegistry(const QString& fileName)
{
    RegistryDatabase::Problem problem = RegistryDatabase::Problem::None;
    if (!RegistryDatabase::open(fileName, nullptr, &problem)) {
        return failed(messageForUnopenableDatabase(QFileInfo(fileName).absoluteFilePath(), problem));
    }
    return true;
}

CliProgram::Report
CliProgram::reportOf(FolderCommand::Kind kind, const FolderCommand::Outcome& outcome, const QString& path)
{
    // A partly decrypted folder gets its text from messageForSuccess but is not done, so it exits
    // with Failed.
    if (outcome.completed() || outcome.status == FolderCommand::Status::PartlyDecrypted) {
        return {messageForSuccess(kind, outcome), outcome.completed()};
    }
    const CommandMessage message = messageForOutcome(kind, outcome, path);
    // The hint to run `complete` is added only where that can help: the record was kept, or an
    // earlier command is pending with an undamaged record. A pending record that is damaged, with
    // `recordKept` false, gets the message alone.
    const bool waits =
        outcome.recordKept || (outcome.status == FolderCommand::Status::PendingRecovery && !outcome.recordDamaged);
    return {waits ? withCompleteHint(message) : message, false};
}

CliProgram::Report CliProgram::reportOfCompletion(const CommandRecovery::Interrupted& command,
                                                  const FolderCommand::Outcome& outcome)
{
    const CommandMessage message = messageForRecovery(command, outcome);
    // An undo carried to its end and a cancel that was itself the interrupted command count as
    // done: nothing is left to complete.
    const bool done = outcome.completed() || outcome.status == FolderCommand::Status::UndoCompleted ||
                      (outcome.status == FolderCommand::Status::Cancelled && command.isCancel());
    // The hint needs both: not done, and a record still kept for a later attempt.
    return {done || !outcome.recordKept ? message : withCompleteHint(message), done};
}

int CliProgram::show(const Report& report)
{
    Console::show(report.message, !report.done);
    return report.done ? Done : Failed;
}

// The commands and options here are written out by hand, so a change to the table or the options
// in CliArguments::parse has to be made here too.
QString CliProgram::usage()
{
    return QStringLiteral(
        "用法：quillbox-cli <命令> [文件夹] [选项]\n"
        "\n"
        "命令：\n"
        "  encrypt <文件夹>   加密文件夹（在终端中输入两次密码）\n"
        "  decrypt <文件夹>   解密已加密的文件夹\n"
        "  hide <文件夹>      隐藏文件夹\n"
        "  show <文件夹>      显示文件夹\n"
        "  list               列出已加密的文件夹\n"
        "  status <文件夹>    对照加密时的记录，查看已加密文件夹中的文件现在的状态（不改动任何文件）\n"
        "  complete           逐个完成被中断的操作，每个都要输入其密码\n"
        "\n"
        "选项：\n"
        "  --password-stdin   从标准输入的第一行读取密码（用于脚本；complete 时每个操作读一行）\n"
        "  --forget           解密时如果文件夹或其中加密的文件都已找不到，不再询问，直接把它从列表中删除\n"
        "  -h, --help         显示本说明\n"
        "  --version          显示版本\n"
        "\n"
        "文件夹列表（数据库文件 Mdata）在当前文件夹中，与在这里启动 quillbox 时相同。\n"
        "退出码：0 完成；1 被拒绝、失败、已取消或只完成了一部分；2 用法错误。\n");
}

int CliProgram::run(const QStringList& arguments)
{
    // As the window on quitting: the lock file goes with the copy that held it.
    const auto releaseLock = qScopeGuard([] { InstanceLock::release(); });
    const CliArguments parsed = CliArguments::parse(arguments);
    // Comes before help and version because parse can return with both set: `--help --bad` reports
    // the unknown option.
    if (!parsed.error.isEmpty()) {
        Console::write(parsed.error + QStringLiteral("\n运行“quillbox-cli --help”查看用法。\n"), true);
        return WrongUsage;
    }
    if (parsed.help) {
        Console::write(usage(), false);
        return Done;
    }
    if (parsed.version) {
        Console::write(QStringLiteral("quillbox-cli %1\n").arg(QCoreApplication::applicationVersion()), false);
        return Done;
    }
    switch (parsed.command) {
    case Command::Encrypt:
        return runFolderCommand(FolderCommand::Kind::Encrypt, parsed);
    case Command::Decrypt:
        return runFolderCommand(FolderCommand::Kind::Decrypt, parsed);
    case Command::Hide:
        return changeVisibility(true, parsed);
    case Command::Show:
        return changeVisibility(false, parsed);
    case Command::List:
        return listFolders();
    case Command::Status:
        return showStatus(parsed);
    case Command::Complete:
        return completeInterrupted(parsed);
    case Command::None:
        break;
    }
    Console::write(usage(), true);
    return WrongUsage;
}
