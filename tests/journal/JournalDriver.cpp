// A headless encryption, decryption or completion of interrupted ones, for tests that kill it at random moments:
//   journal_driver <database> encrypt|decrypt <folder> <password> [options]
//   journal_driver <database> recover <password> [options]
// It opens the database, cleans the folder's path and shows the message the user would get as quillbox-cli does
// (cli/CliProgram); what it holds of its own are the hooks below and the lines the tests read. It prints "started" once
// the walk has begun ("going back" when a cancel's pass back begins), "walked <µs>" when it is over (how long it took,
// for the caller to spread its kills over), then "status: <name>" with the outcome and its problems, on standard
// output, and for an outcome other than done the program's message after them.
//
// It runs FolderCommand and CommandRecovery itself, on its main thread, rather than through the command session as
// quillbox-cli does: every hook acts inside the walk's own callbacks, at a moment the tests name. A kill at the n-th
// report counts every report, where the session merges those that come faster than its caller takes them; the fault
// of --when-transformed is made between two batches on the walk's thread, where the session keeps its cancel gate; and
// --cancel-at-report puts the cancel on record from the report itself, so that --kill-after-cancel lands before the
// batch in hand ends, where the session records it only at the next step between batches. Options:
//   --fail-after-check <file>  makes the file immutable between the check and the walk, so that the walk fails there
//                              and goes back (the caller clears the attribute again);
//   --when-transformed <file> rename|lock|immutable <path>
//                              once <file> holds its bytes transformed (between two batches, where a cancel is asked),
//                              renames <path> to <path>.moved, takes every permission off it (chmod 0), or makes it
//                              immutable, so that a pass back cannot reach what lies there; the command is then to
//                              stop with its record (UndoBlocked). The caller undoes it;
//   --fill-at-report <n> <file> writes <file> until its disk is full at the walk's n-th progress report (1: as it
//                              begins, its record made; 2: after its first 20 ms, some batches on record);
//   --kill-at-start            kills itself (SIGKILL) as the walk begins, leaving its record for a completion;
//   --kill-at-report <n>       kills itself (SIGKILL) at the walk's n-th progress report;
//   --cancel-at-report <n>     asks to cancel from the walk's n-th progress report on, as "取消" does (reports come
//                              every 20 ms and within large files), so that the walk goes back from its next batch;
//                              the cancel is put on record there, as the window does once the user confirms it, and
//                              "cancel recorded" printed;
//   --kill-after-cancel        with --cancel-at-report: kills itself (SIGKILL) right after the cancel is on record,
//                              before the batch in hand ends.
//   --batch <bytes> <files>    batches of at most that many bytes from that many files (many batches in a small
//                              tree, for the power-cut test).
//   --window <bytes> <files>   the data flushed after at most that many bytes from that many files (several windows
//                              in a small tree, several batches in each).
// QUILL_DRIVER_SYNCHRONOUS=<value>, when set, is given to SQLite as `PRAGMA synchronous` right after the database is
// opened, as a SQLite built with another default would have it.
// Exit code 0 when every command it ran ended as it should (completed, or undone or stopped after a failure it was
// told to cause), 1 otherwise, 2 on wrong usage.
#include "cipher/FolderCipher.h"
#include "cli/CliArguments.h"
#include "cli/CliProgram.h"
#include "cli/Console.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"
#include "registry/Store.h"
#include "support/ImmutableFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* statusName(FolderCommand::Status status)
{
    switch (status) {
    case FolderCommand::Status::Completed:
        return "Completed";
    case FolderCommand::Status::InvalidInput:
        return "InvalidInput";
    case FolderCommand::Status::NoInstanceLock:
        return "NoInstanceLock";
    case FolderCommand::Status::AlreadyEncrypted:
        return "AlreadyEncrypted";
    case FolderCommand::Status::NotEncrypted:
        return "NotEncrypted";
    case FolderCommand::Status::WrongPassword:
        return "WrongPassword";
    case FolderCommand::Status::UnwritableFiles:
        return "UnwritableFiles";
    case FolderCommand::Status::NoSuchFolder:
        return "NoSuchFolder";
    case FolderCommand::Status::NestedEncrypted:
        return "NestedEncrypted";
    case FolderCommand::Status::EncryptedFilesMissing:
        return "EncryptedFilesMissing";
    case FolderCommand::Status::FolderMoved:
        return "FolderMoved";
    case FolderCommand::Status::HoldsRegisteredFile:
        return "HoldsRegisteredFile";
    case FolderCommand::Status::LinkedOutside:
        return "LinkedOutside";
    case FolderCommand::Status::PartlyDecrypted:
        return "PartlyDecrypted";
    case FolderCommand::Status::UnreadableFolders:
        return "UnreadableFolders";
    case FolderCommand::Status::UndecodableNames:
        return "UndecodableNames";
    case FolderCommand::Status::OnlineOnlyFiles:
        return "OnlineOnlyFiles";
    case FolderCommand::Status::HoldsDatabase:
        return "HoldsDatabase";
    case FolderCommand::Status::HoldsProgram:
        return "HoldsProgram";
    case FolderCommand::Status::RegistryRefused:
        return "RegistryRefused";
    case FolderCommand::Status::FileFailed:
        return "FileFailed";
    case FolderCommand::Status::PendingRecovery:
        return "PendingRecovery";
    case FolderCommand::Status::Unfinished:
        return "Unfinished";
    case FolderCommand::Status::FlushFailed:
        return "FlushFailed";
    case FolderCommand::Status::TreeChanged:
        return "TreeChanged";
    case FolderCommand::Status::UndoCompleted:
        return "UndoCompleted";
    case FolderCommand::Status::InsufficientSpace:
        return "InsufficientSpace";
    case FolderCommand::Status::DiskFull:
        return "DiskFull";
    case FolderCommand::Status::Cancelled:
        return "Cancelled";
    case FolderCommand::Status::UndoBlocked:
        return "UndoBlocked";
    }
    return "?";
}

QElapsedTimer walkTimer;

void print(const FolderCommand::Outcome& outcome)
{
    if (walkTimer.isValid()) {
        std::printf("walked %lld\n", static_cast<long long>(walkTimer.nsecsElapsed() / 1000));
        walkTimer.invalidate();
    }
    std::printf("status: %s\n", statusName(outcome.status));
    for (const FolderCipher::Problem& problem : outcome.problems) {
        std::printf("problem: %s (%s)\n", qPrintable(problem.path), qPrintable(problem.reason));
    }
    for (const QString& path : outcome.unrestored) {
        std::printf("unrestored: %s\n", qPrintable(path));
    }
    if (outcome.status == FolderCommand::Status::UndoBlocked) {
        std::printf("unreached: %s (%s)\n", qPrintable(outcome.unreached.path), qPrintable(outcome.unreached.reason));
    }
    if (outcome.status == FolderCommand::Status::InsufficientSpace) {
        std::printf("space: needed %lld available %lld on %s\n",
                    static_cast<long long>(outcome.spaceNeeded),
                    static_cast<long long>(outcome.spaceAvailable),
                    qPrintable(outcome.spaceVolume));
    }
    if (outcome.recordKept) {
        std::printf("record kept\n");
    }
    std::fflush(stdout);
}

// Writes the file until the disk holds no more. A copy-on-write file system frees blocks only when it commits, so
// it goes round again after each sync, in smaller pieces.
bool fillDisk(const QString& path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return false;
    }
    std::vector<char> block(1024 * 1024, 'f');
    for (const size_t piece : {size_t(1024 * 1024), size_t(64 * 1024), size_t(4096), size_t(4096)}) {
        while (::write(descriptor, block.data(), piece) == static_cast<ssize_t>(piece)) {
        }
        ::fsync(descriptor);
        ::syncfs(descriptor);
    }
    ::close(descriptor);
    return true;
}

bool killAtStart = false;
QString fillFile;
int fillAtReport = 0;
int cancelAtReport = 0;
int killAtReport = 0;
bool killAfterCancel = false;
int reportsSeen = 0;
std::function<bool()> recordCancel; // the command's, as the window calls it

// --when-transformed: the file watched, its bytes once transformed, what to do and to what.
QString watchedFile;
QByteArray watchedTransformed;
QString faultAction;
QString faultPath;
bool faultDone = false;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeFault()
{
    if (faultAction == QLatin1String("rename")) {
        return QFile::rename(faultPath, faultPath + QStringLiteral(".moved"));
    }
    if (faultAction == QLatin1String("lock")) {
        return ::chmod(QFile::encodeName(faultPath).constData(), 0) == 0;
    }
    return faultAction == QLatin1String("immutable") && ImmutableFile::setImmutable(faultPath, true);
}

bool cancelRequested()
{
    if (!watchedFile.isEmpty() && !faultDone && readAll(watchedFile) == watchedTransformed) {
        faultDone = true;
        if (!makeFault()) {
            std::printf("cannot make the fault\n");
        }
    }
    return cancelAtReport > 0 && reportsSeen >= cancelAtReport;
}

// The harness waits for these before it picks its moment to kill: "started" at the walk's first report, "going back"
// at the first report of the pass back after a cancel.
FolderCommand::Progress announceStart()
{
    return [announced = false, announcedBack = false](const JournaledWalk::Report& report) mutable {
        if (!announcedBack && report.direction == JournaledWalk::Direction::BackAfterCancel) {
            announcedBack = true;
            std::printf("going back\n");
            std::fflush(stdout);
        }
        if (++reportsSeen == fillAtReport && !fillDisk(fillFile)) {
            std::printf("cannot fill the disk\n");
        }
        if (reportsSeen == killAtReport) {
            ::raise(SIGKILL);
        }
        if (reportsSeen == cancelAtReport && report.direction == JournaledWalk::Direction::Forward && recordCancel) {
            std::printf(recordCancel() ? "cancel recorded\n" : "cancel not recorded\n");
            std::fflush(stdout);
            if (killAfterCancel) {
                ::raise(SIGKILL);
            }
        }
        if (!announced) {
            announced = true;
            if (killAtStart) {
                ::raise(SIGKILL);
            }
            walkTimer.start();
            std::printf("started\n");
            std::fflush(stdout);
        }
    };
}

int usage()
{
    std::fprintf(stderr,
                 "usage: journal_driver <database> encrypt|decrypt <folder> <password> [options]\n"
                 "       journal_driver <database> recover <password> [options]\n"
                 "options: --fail-after-check <file>, --fill-at-report <n> <file>, --kill-at-start,\n"
                 "         --kill-at-report <n>, --cancel-at-report <n>, --kill-after-cancel,\n"
                 "         --when-transformed <file> rename|lock|immutable <path>,\n"
                 "         --batch <bytes> <files>,\n"
                 "         --window <bytes> <files>\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3) {
        return usage();
    }
    if (!CliProgram::openRegistry(args[0])) {
        return 1;
    }
    if (qEnvironmentVariableIsSet("QUILL_DRIVER_SYNCHRONOUS")) {
        QSqlQuery pragma(Store::connection());
        pragma.exec(QStringLiteral("PRAGMA synchronous=%1").arg(qEnvironmentVariable("QUILL_DRIVER_SYNCHRONOUS")));
    }
    const QString& action = args[1];
    const bool recover = action == QLatin1String("recover");
    if (!recover && ((action != QLatin1String("encrypt") && action != QLatin1String("decrypt")) || args.size() < 4)) {
        return usage();
    }
    QString failFile;
    qint64 batchBytes = 0;
    int batchFiles = 0;
    qint64 windowBytes = 0;
    int windowFiles = 0;
    for (qsizetype i = recover ? 3 : 4; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--fail-after-check") && i + 1 < args.size()) {
            failFile = args[++i];
        } else if (args[i] == QLatin1String("--when-transformed") && i + 3 < args.size()) {
            watchedFile = args[++i];
            faultAction = args[++i];
            faultPath = args[++i];
        } else if (args[i] == QLatin1String("--fill-at-report") && i + 2 < args.size()) {
            fillAtReport = args[++i].toInt();
            fillFile = args[++i];
        } else if (args[i] == QLatin1String("--kill-at-start")) {
            killAtStart = true;
        } else if (args[i] == QLatin1String("--cancel-at-report") && i + 1 < args.size()) {
            cancelAtReport = args[++i].toInt();
        } else if (args[i] == QLatin1String("--kill-at-report") && i + 1 < args.size()) {
            killAtReport = args[++i].toInt();
        } else if (args[i] == QLatin1String("--kill-after-cancel")) {
            killAfterCancel = true;
        } else if (args[i] == QLatin1String("--batch") && i + 2 < args.size()) {
            batchBytes = args[++i].toLongLong();
            batchFiles = args[++i].toInt();
        } else if (args[i] == QLatin1String("--window") && i + 2 < args.size()) {
            windowBytes = args[++i].toLongLong();
            windowFiles = args[++i].toInt();
        } else {
            return usage();
        }
    }
    // Disk-full outcomes the caller asked for by filling the disk.
    const auto stoppedByFullDisk = [](FolderCommand::Status status) {
        return !fillFile.isEmpty() &&
               (status == FolderCommand::Status::FileFailed || status == FolderCommand::Status::DiskFull);
    };
    if (recover) {
        bool ok = true;
        for (const CommandRecovery::Interrupted& interrupted : CommandRecovery::find()) {
            CommandRecovery recovery(interrupted);
            if (batchBytes > 0) {
                recovery.setBatchLimits(batchBytes, batchFiles);
            }
            if (windowBytes > 0) {
                recovery.setWindowLimits(windowBytes, windowFiles);
            }
            recordCancel = [&recovery] { return recovery.recordCancel(); };
            const FolderCommand::Outcome outcome = recovery.complete(args[2], announceStart(), cancelRequested);
            print(outcome);
            if (!outcome.completed()) {
                Console::show(CliProgram::reportOfCompletion(interrupted, outcome).message, false);
            }
            ok = ok && (outcome.status == FolderCommand::Status::Completed ||
                        outcome.status == FolderCommand::Status::UndoCompleted ||
                        outcome.status == FolderCommand::Status::Cancelled ||
                        outcome.status == FolderCommand::Status::FileFailed || stoppedByFullDisk(outcome.status));
        }
        return ok ? 0 : 1;
    }
    FolderRegistry registry;
    const FolderCommand::Kind kind =
        action == QLatin1String("encrypt") ? FolderCommand::Kind::Encrypt : FolderCommand::Kind::Decrypt;
    FolderCommand command(kind, registry, CliArguments::absoluteFolder(args[2]), args[3]);
    if (batchBytes > 0) {
        command.setBatchLimits(batchBytes, batchFiles);
    }
    if (windowBytes > 0) {
        command.setWindowLimits(windowBytes, windowFiles);
    }
    FolderCommand::Outcome outcome = command.check();
    bool failOnPurpose = false;
    if (outcome.completed()) {
        if (!failFile.isEmpty()) {
            failOnPurpose = ImmutableFile::setImmutable(failFile, true);
        }
        recordCancel = [&command] { return command.recordCancel(); };
        if (!watchedFile.isEmpty()) {
            // The key stream starts over with each file, at every 32 bytes.
            const QByteArray key = FolderCipher::deriveKey(args[3]);
            watchedTransformed = readAll(watchedFile);
            for (qsizetype i = 0; i < watchedTransformed.size(); ++i) {
                watchedTransformed[i] = static_cast<char>(watchedTransformed[i] ^ key[i % key.size()]);
            }
        }
        outcome = command.run(announceStart(), cancelRequested);
    }
    print(outcome);
    if (!outcome.completed()) {
        Console::show(CliProgram::reportOf(kind, outcome, command.path()).message, false);
    }
    const bool asExpected = !watchedFile.isEmpty() ? faultDone && outcome.status == FolderCommand::Status::UndoBlocked
                            : failOnPurpose        ? outcome.status == FolderCommand::Status::FileFailed
                            : cancelAtReport > 0
                                ? outcome.status == FolderCommand::Status::Cancelled || outcome.completed()
                                : outcome.completed() || stoppedByFullDisk(outcome.status);
    return asExpected ? 0 : 1;
}
