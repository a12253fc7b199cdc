// A headless encryption, decryption or completion of interrupted ones, for tests that kill it at random moments:
//   journal_driver <database> encrypt|decrypt <folder> <password> [--fail-after-check <file>]
//   journal_driver <database> recover <password>
// It prints "started" once the walk has begun, "walked <µs>" when it is over (how long it took, for the caller to
// spread its kills over), then "status: <name>" with the outcome. --fail-after-check makes
// the file immutable between the check and the walk, so that the walk fails there and goes back (the caller
// clears the attribute again). Exit code 0 when every command it ran ended as it should (completed, or undone
// after a failure it was told to cause), 1 otherwise, 2 on wrong usage.
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"
#include "registry/RegistryDatabase.h"
#include "support/ImmutableFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>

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
    case FolderCommand::Status::UnreadableFolders:
        return "UnreadableFolders";
    case FolderCommand::Status::UndecodableNames:
        return "UndecodableNames";
    case FolderCommand::Status::HoldsDatabase:
        return "HoldsDatabase";
    case FolderCommand::Status::RegistryRefused:
        return "RegistryRefused";
    case FolderCommand::Status::FileFailed:
        return "FileFailed";
    case FolderCommand::Status::PendingRecovery:
        return "PendingRecovery";
    case FolderCommand::Status::Unfinished:
        return "Unfinished";
    case FolderCommand::Status::TreeChanged:
        return "TreeChanged";
    case FolderCommand::Status::UndoCompleted:
        return "UndoCompleted";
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
    std::fflush(stdout);
}

// The harness waits for this before it picks its moment to kill.
FolderCommand::Progress announceStart()
{
    return [announced = false](qsizetype, qsizetype) mutable {
        if (!announced) {
            announced = true;
            walkTimer.start();
            std::printf("started\n");
            std::fflush(stdout);
        }
    };
}

int usage()
{
    std::fprintf(stderr,
                 "usage: journal_driver <database> encrypt|decrypt <folder> <password> [--fail-after-check <file>]\n"
                 "       journal_driver <database> recover <password>\n");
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
    QString error;
    if (!RegistryDatabase::open(args[0], &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(args[0]), qPrintable(error));
        return 1;
    }
    const QString& action = args[1];
    if (action == QLatin1String("recover")) {
        bool ok = true;
        for (const CommandRecovery::Interrupted& interrupted : CommandRecovery::find()) {
            CommandRecovery recovery(interrupted);
            const FolderCommand::Outcome outcome = recovery.complete(args[2], announceStart());
            print(outcome);
            ok = ok && (outcome.status == FolderCommand::Status::Completed ||
                        outcome.status == FolderCommand::Status::UndoCompleted ||
                        outcome.status == FolderCommand::Status::FileFailed);
        }
        return ok ? 0 : 1;
    }
    if ((action != QLatin1String("encrypt") && action != QLatin1String("decrypt")) || args.size() < 4) {
        return usage();
    }
    FolderRegistry registry;
    FolderCommand command(action == QLatin1String("encrypt") ? FolderCommand::Kind::Encrypt
                                                             : FolderCommand::Kind::Decrypt,
                          registry,
                          args[2],
                          args[3]);
    FolderCommand::Outcome outcome = command.check();
    bool failOnPurpose = false;
    if (outcome.completed()) {
        if (args.size() == 6 && args[4] == QLatin1String("--fail-after-check")) {
            failOnPurpose = ImmutableFile::setImmutable(args[5], true);
        }
        outcome = command.run(announceStart());
    }
    print(outcome);
    const bool asExpected = failOnPurpose ? outcome.status == FolderCommand::Status::FileFailed : outcome.completed();
    return asExpected ? 0 : 1;
}
