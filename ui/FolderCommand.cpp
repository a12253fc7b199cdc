/*
 * Encrypts or decrypts one folder in two calls: check() validates the request and lists the files,
 * then run() changes the registry and walks that list. The walk itself is supplied by the caller
 * and serves both directions, so undoing a failed run is the same walk over the files already
 * done. When a file fails, the files go back first, then the registry change is reversed, and the
 * outcome records what could not be restored.
 */
#include "ui/FolderCommand.h"

#include "registry/FolderRegistry.h"

#include <utility>

FolderCommand::FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password)
    : commandKind(kind), registry(registry), folderPath(std::move(path)), password(std::move(password))
{}

bool FolderCommand::isValidInput(const QString& path, const QString& password)
{
    // Five is refused and six accepted, for both kinds of command. QString counts UTF-16 units, so
    // a character outside the basic plane counts as two.
    return !path.isEmpty() && password.size() > 5;
}

// Also builds the Completed outcome, despite the name. The file count comes from the current list,
// so it is 0 for a refusal made before check() has listed the files.
FolderCommand::Outcome FolderCommand::fail(Status status, QList<FolderCipher::Problem> problems) const
{
    Outcome outcome;
    outcome.status = status;
    outcome.problems = std::move(problems);
    outcome.fileCount = static_cast<int>(files.size());
    return outcome;
}

FolderCommand::Outcome FolderCommand::check()
{
    // Without this, a repeated check that is refused early would report the previous list's count.
    files.clear();
    if (!isValidInput(folderPath, password)) {
        return fail(Status::InvalidInput);
    }
    if (commandKind == Kind::Encrypt) {
        if (registry.isEncryptedFolder(folderPath)) {
            return fail(Status::AlreadyEncrypted);
        }
    } else {
        // Asked before the password, so a folder with no record is reported as not encrypted
        // rather than as a wrong password.
        if (!registry.isEncryptedFolder(folderPath)) {
            return fail(Status::NotEncrypted);
        }
        if (!registry.isPasswordCorrect(folderPath, password)) {
            return fail(Status::WrongPassword);
        }
    }
    files = FolderCipher::listFiles(folderPath);
    QList<FolderCipher::Problem> unwritable = FolderCipher::findUnwritableFiles(files);
    if (!unwritable.isEmpty()) {
        return fail(Status::UnwritableFiles, std::move(unwritable));
    }
    // Completed here means only that run() may start; no file has been transformed.
    return fail(Status::Completed);
}

QStringList FolderCommand::transformBack(qsizetype count, const QByteArray& key, const Walk& walk) const
{
    // The same walk as the forward pass, so the user keeps seeing progress; a file that fails is noted and the
    // rest are still put back.
    QStringList unrestored;
    // The walk takes files in list order, so the first `count` are the ones it finished.
    QStringList remaining = files.mid(0, count);
    while (!remaining.isEmpty()) {
        const FolderCipher::WalkResult undone = walk(remaining, key);
        if (undone.ok()) {
            break;
        }
        unrestored.append(undone.failedPath);
        // Skips the files just put back and the one that failed. With four remaining and a failure
        // after one success, mid(2) leaves the last two. The extra one also makes the list shrink
        // on each failure, so the loop ends.
        remaining = remaining.mid(undone.transformed + 1);
    }
    return unrestored;
}

FolderCommand::Outcome FolderCommand::run(const Walk& walk)
{
    // The registry changes first and for real: a registry that refuses the change stops the command before any
    // file is touched. If the walk fails, the change is undone with the files.
    std::optional<FolderRegistry::FolderRecord> removedRecord;
    if (commandKind == Kind::Encrypt) {
        if (!registry.addEncryptedFolder(folderPath, password)) {
            return fail(Status::RegistryRefused);
        }
    } else {
        // Read before the removal, since a failed walk needs this record to restore the entry.
        removedRecord = registry.folderRecord(folderPath);
        if (!removedRecord || !registry.removeFolder(folderPath)) {
            return fail(Status::RegistryRefused);
        }
    }

    QByteArray key = FolderCipher::deriveKey(password);
    const FolderCipher::WalkResult walked = walk(files, key);
    if (walked.ok()) {
        key.fill('\0');
        return fail(Status::Completed);
    }

    Outcome outcome = fail(Status::FileFailed, {{walked.failedPath, walked.error}});
    // The count excludes the file that failed: if the fourth fails, three are walked back. The
    // fourth is judged by failedFileRestored instead.
    outcome.unrestored = transformBack(walked.transformed, key, walk);
    if (!walked.failedFileRestored) {
        outcome.unrestored.prepend(walked.failedPath);
    }
    // Overwritten only now because transformBack still needed the key.
    key.fill('\0');
    const bool registryRestored =
        commandKind == Kind::Encrypt ? registry.removeFolder(folderPath) : registry.restoreFolderRecord(*removedRecord);
    outcome.registryRestored = registryRestored;
    return outcome;
}
