#include "commands/FolderCommand.h"

#include "cipher/DiskSpace.h"
#include "commands/JournaledCommand.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryDatabase.h"

#include <QFileInfo>

#include <utility>

FolderCommand::FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password)
    : commandKind(kind), registry(registry), folderPath(std::move(path)), password(std::move(password))
{}

bool FolderCommand::isValidInput(const QString& path, const QString& password)
{
    return !path.isEmpty() && password.size() > 5;
}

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
    files.clear();
    plan = {};
    if (!isValidInput(folderPath, password)) {
        return fail(Status::InvalidInput);
    }
    // Before the registry is asked: while a command on this folder waits to be completed, the registry does not
    // tell its state yet (an interrupted encryption has no row so far, an interrupted decryption still has one).
    bool readable = false;
    const std::optional<CommandJournal::Command> pending =
        CommandJournal().pendingCommandAffecting(folderPath, &readable);
    if (!readable) {
        return fail(Status::RegistryRefused);
    }
    if (pending) {
        Outcome outcome = fail(Status::PendingRecovery);
        outcome.pendingFolder = pending->folder;
        outcome.pendingKind = pending->kind == CommandJournal::Kind::Decrypt ? Kind::Decrypt : Kind::Encrypt;
        return outcome;
    }
    if (commandKind == Kind::Encrypt) {
        if (registry.isEncryptedFolder(folderPath)) {
            return fail(Status::AlreadyEncrypted);
        }
        // Under another spelling (a trailing slash, "..", a link, letter case on Windows) a second encryption would
        // XOR the files once more: with the same password, back to the original bytes while the list shows them as
        // encrypted twice.
        bool listed = false;
        const QStringList registered = registry.encryptedFolders(&listed);
        if (!listed) {
            return fail(Status::RegistryRefused);
        }
        for (const QString& other : registered) {
            if (CommandJournal::sameFolder(other, folderPath)) {
                return fail(Status::AlreadyEncrypted);
            }
        }
        // A mistyped path would otherwise be registered, and reported encrypted, with nothing done.
        if (!QFileInfo(folderPath).isDir()) {
            return fail(Status::NoSuchFolder, {{folderPath, QStringLiteral("不存在")}});
        }
    } else {
        if (!registry.isEncryptedFolder(folderPath)) {
            return fail(Status::NotEncrypted);
        }
        if (!registry.isPasswordCorrect(folderPath, password)) {
            return fail(Status::WrongPassword);
        }
    }
    // The database is written all through the command; transformed with the files, it would be lost with every
    // record in it, the progress record of this very command included.
    const QString database = RegistryDatabase::openFilePath();
    if (!database.isEmpty() && CommandJournal::foldersOverlap(database, folderPath)) {
        return fail(Status::HoldsDatabase, {{database, QStringLiteral("本程序的数据库")}});
    }
    // A folder that cannot be read now may be readable later; its files, left out of this walk, would then be taken
    // in by the next one, which would garble them.
    QStringList unreadable;
    files = FolderCipher::listFiles(folderPath, &unreadable);
    if (!unreadable.isEmpty()) {
        QList<FolderCipher::Problem> folders;
        for (const QString& folder : std::as_const(unreadable)) {
            folders.append({folder, QStringLiteral("无法读取")});
        }
        files.clear();
        return fail(Status::UnreadableFolders, std::move(folders));
    }
    plan = JournaledWalk::plan(files);
    if (!plan.unopenable.isEmpty()) {
        QList<FolderCipher::Problem> unwritable = FolderCipher::findUnwritableFiles(plan.unopenable);
        if (unwritable.isEmpty()) {
            // Openable again a moment later: still refused, since the walk was planned without them.
            for (const QString& path : std::as_const(plan.unopenable)) {
                unwritable.append({path, QStringLiteral("无法打开")});
            }
        }
        return fail(Status::UnwritableFiles, std::move(unwritable));
    }
    if (const std::optional<DiskSpace::Shortfall> shortfall =
            DiskSpace::check(plan.files, database, JournaledWalk::Options())) {
        Outcome outcome = fail(Status::InsufficientSpace, shortfall->largest);
        outcome.spaceNeeded = shortfall->needed;
        outcome.spaceAvailable = shortfall->available;
        outcome.spaceVolume = shortfall->volumePath;
        return outcome;
    }
    return fail(Status::Completed);
}

QString FolderCommand::verifierForRecord() const
{
    // Decrypting: the row's own verifier (checked against the password a moment ago) saves making a new one.
    if (commandKind == Kind::Decrypt) {
        const std::optional<FolderRegistry::FolderRecord> record = registry.folderRecord(folderPath);
        if (record && PasswordVerifier::isVerifier(record->pwd.toString())) {
            return record->pwd.toString();
        }
    }
    return PasswordVerifier::create(password);
}

FolderCommand::Outcome FolderCommand::run(const Progress& progress)
{
    const QString verifier = verifierForRecord();
    QList<CommandJournal::File> recorded;
    recorded.reserve(plan.files.size());
    for (const WalkFile& file : std::as_const(plan.files)) {
        recorded.append({file.path, file.size});
    }
    CommandJournal journal;
    const JournaledWalk::Options options;
    journal.setFlushToDisk(options.flush != JournaledWalk::Flush::None);
    const std::optional<qint64> id =
        journal.begin(folderPath,
                      commandKind == Kind::Encrypt ? CommandJournal::Kind::Encrypt : CommandJournal::Kind::Decrypt,
                      verifier,
                      recorded,
                      {plan.files.size(), 0},
                      options.chunkSize,
                      options.pageSize);
    if (!id) {
        return fail(Status::RegistryRefused);
    }

    const int listed = static_cast<int>(files.size());
    // The forward pass counts the listed names (a file under two names is done once); a pass back counts its own.
    const JournaledWalk::Progress walkProgress = [this, &progress, listed](qsizetype done, qsizetype total, bool back) {
        if (!progress) {
            return;
        }
        if (back) {
            progress(done, total);
        } else {
            progress(plan.listedDone.value(done, listed), listed);
        }
    };
    RecordedCommand command{journal, *id, folderPath, commandKind, plan.files, options};
    QByteArray key = FolderCipher::deriveKey(password);
    Outcome outcome = command.complete(key, {}, false, walkProgress);
    key.fill('\0');
    outcome.fileCount = listed;
    return outcome;
}
