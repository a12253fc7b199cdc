#include "commands/FolderCommand.h"

#include "commands/InstanceLockCheck.h"
#include "commands/JournaledCommand.h"
#include "commands/PasswordHash.h"
#include "commands/ShownPath.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryDatabase.h"

#include "cipher/DiskSpace.h"
#include "cipher/WorkerPool.h"
#include "platform/NativePath.h"
#include "registry/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMultiHash>
#include <QSet>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

FolderCommand::FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password)
    : commandKind(kind), registry(registry), folderPath(std::move(path)), password(std::move(password))
{}

FolderCommand::~FolderCommand()
{
    forgetKey();
    releasePlan();
}

void FolderCommand::releasePlan()
{
    // Over many files the plan's paths were the last thing a command waited for: freed one after another on one
    // thread, a cache miss each (300,000 files: about 45 ms, after the outcome was shown). They are freed on the walk's
    // threads, a piece each; the rest of the plan then goes at once. A list shared with another is left to it.
    QList<WalkFile> files = std::move(plan.files);
    plan = {};
    constexpr qsizetype filesPerPiece = 8192;
    const qsizetype count = files.size();
    if (count <= filesPerPiece || !files.isDetached()) {
        return;
    }
    WalkFile* const planned = files.data();
    WorkerPool::shared().run(static_cast<int>((count + filesPerPiece - 1) / filesPerPiece),
                             [planned, count](int piece, int) {
                                 const qsizetype first = qsizetype(piece) * filesPerPiece;
                                 for (qsizetype i = first; i < qMin(first + filesPerPiece, count); ++i) {
                                     planned[i].path = QString();
                                 }
                             });
}

void FolderCommand::forgetKey()
{
    key.fill('\0');
    key.clear();
}

bool FolderCommand::isValidInput(const QString& path, const QString& password)
{
    return !path.isEmpty() && password.size() > 5;
}

FolderCommand::Outcome FolderCommand::fail(Status status, QList<FolderCipher::Problem> problems) const
{
    Outcome outcome;
    outcome.status = status;
    outcome.problems = std::move(problems);
    outcome.fileCount = static_cast<int>(listedFiles);
    // Read-only, in use, full or damaged call for different remedies; found out by trying, here where it failed.
    if (status == Status::RegistryRefused) {
        outcome.registryProblem = RegistryDatabase::writeProblem();
    }
    return outcome;
}

namespace {

// The folder and every folder around it, links resolved: a registered folder or one with a command waiting that is
// any of these holds the folder.
QList<FileIdentity> selfAndAncestors(const QString& folder)
{
    QList<FileIdentity> identities;
    QString path = QFileInfo(folder).canonicalFilePath();
    while (!path.isEmpty()) {
        if (const std::optional<FileIdentity> identity = identityOfPath(path)) {
            identities.append(*identity);
        }
        const QString parent = QFileInfo(path).path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    return identities;
}

// The registry's own files: the database and what SQLite and the single-copy lock keep beside it.
QList<FileIdentity> databaseFiles(const QString& database)
{
    QList<FileIdentity> identities;
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        if (const std::optional<FileIdentity> identity = identityOfPath(database + QLatin1String(suffix))) {
            identities.append(*identity);
        }
    }
    return identities;
}

// This program's own files: the executable and the guide beside it. Transformed, the program would no longer start, or
// its guide no longer read; and a running executable cannot be opened for writing anyway, which would otherwise be
// reported as a file in use by another program.
QList<std::pair<FileIdentity, QString>> programFiles()
{
    QList<std::pair<FileIdentity, QString>> files;
    const QString executable = QCoreApplication::applicationFilePath();
    for (const QString& path : {executable, QCoreApplication::applicationDirPath() + QStringLiteral("/help.html")}) {
        if (const std::optional<FileIdentity> identity = identityOfPath(path)) {
            files.append({*identity, path});
        }
    }
    return files;
}

bool identityBefore(const FileIdentity& a, const FileIdentity& b)
{
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

// The planned files of known identity, by it: for the checks of the same files under other names. Their numbers in
// the plan, sorted, rather than a hash of identities: the check's memory is the peak of a command over many files.
std::vector<qsizetype> sortedByIdentity(const QList<WalkFile>& files)
{
    std::vector<qsizetype> order;
    order.reserve(static_cast<size_t>(files.size()));
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (files[i].identity.known()) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(), [&files](qsizetype a, qsizetype b) {
        return identityBefore(files[a].identity, files[b].identity);
    });
    return order;
}

// The planned file with that identity (sortedByIdentity()), or -1; never one of unknown identity.
qsizetype plannedWith(const std::vector<qsizetype>& order, const QList<WalkFile>& files, const FileIdentity& identity)
{
    const auto found =
        std::lower_bound(order.begin(), order.end(), identity, [&files](qsizetype i, const FileIdentity& x) {
            return identityBefore(files[i].identity, x);
        });
    return identity.known() && found != order.end() && files[*found].identity == identity ? *found : -1;
}

// Whether a manifest's path as stored (UTF-8) names `path`: always the answer of QString::fromUtf8(stored) == path.
// Stored bytes of ASCII (the usual case) are one character each and met in place; any other goes through that very
// conversion, so that a name with replacement characters matches, or not, as it did once converted.
bool namesStored(const QString& path, QByteArrayView stored)
{
    const qsizetype size = stored.size();
    const bool sameLength = size == path.size();
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(stored[i]);
        if (byte >= 0x80) {
            return QString::fromUtf8(stored) == path;
        }
        // The bytes up to here are ASCII: character i of the conversion is this byte.
        if (sameLength && path[i].unicode() != byte) {
            return false;
        }
    }
    // All ASCII: the conversion has one character a byte.
    return sameLength;
}

} // namespace

void FolderCommand::forgetCheck()
{
    listedFiles = 0;
    releasePlan();
    remainder = {};
    folderIdentity = {};
    forgetKey();
    recordVerifier.clear();
    passwordAccepted = false;
    checked = {};
}

FolderCommand::Outcome FolderCommand::check()
{
    forgetCheck();
    PasswordHash hash;
    Outcome outcome = checkBesideHash(hash);
    if (!hash.started()) {
        return outcome; // refused before the password was reached, or a password of an old version's row
    }
    // Every step since the hash began only read: no record, no file and no row has changed. Whatever they found, a
    // wrong password is what the user hears, as when the hash came first.
    hash.wait();
    if (commandKind == Kind::Decrypt) {
        if (!hash.matched()) {
            forgetCheck();
            return fail(Status::WrongPassword);
        }
        passwordAccepted = true;
    } else {
        // Empty when hashing failed: run() tries once more, and its record refuses a verifier it cannot have.
        recordVerifier = hash.verifier();
    }
    return outcome;
}

FolderCommand::Outcome FolderCommand::checkBesideHash(PasswordHash& hash)
{
    if (!isValidInput(folderPath, password)) {
        return fail(Status::InvalidInput);
    }
    if (Outcome locked = requireInstanceLock(); !locked.completed()) {
        return locked;
    }
    // Before the registry is asked: while a command on this folder waits to be completed, the registry does not
    // tell its state yet (an interrupted encryption has no row so far, an interrupted decryption still has one).
    // Read once: the checks by path here, and those by identity once the tree is listed, use the same list.
    CommandJournal journal;
    bool readable = false;
    const QList<CommandJournal::Command> pendingCommands = journal.pendingCommands(&readable);
    if (!readable) {
        return fail(Status::RegistryRefused);
    }
    for (const CommandJournal::Command& pending : pendingCommands) {
        if (CommandJournal::foldersOverlap(pending.folder, folderPath)) {
            return pendingRecovery(pending);
        }
    }
    QStringList registered;
    std::optional<FolderManifest::Summary> manifest;
    if (commandKind == Kind::Encrypt) {
        // Registered under this name or another spelling (a trailing slash, "..", a link, letter case on Windows; one
        // reading of the list asks both), a second encryption would XOR the files once more: with the same password,
        // back to the original bytes while the list shows them as encrypted twice. Inside or around a registered
        // folder, the files they share would be XORed twice too.
        bool listed = false;
        registered = registry.encryptedFolders(&listed);
        if (!listed) {
            return fail(Status::RegistryRefused);
        }
        for (const QString& other : registered) {
            if (CommandJournal::sameFolder(other, folderPath)) {
                return fail(Status::AlreadyEncrypted);
            }
        }
        for (const QString& other : registered) {
            if (CommandJournal::foldersOverlap(other, folderPath)) {
                Outcome outcome = fail(Status::NestedEncrypted);
                outcome.pendingFolder = other;
                return outcome;
            }
        }
        // A mistyped path would otherwise be registered, and reported encrypted, with nothing done.
        if (!QFileInfo(folderPath).isDir()) {
            return fail(Status::NoSuchFolder, {{folderPath, QStringLiteral("不存在")}});
        }
        // Made beside the listing and the files' opens, as a decryption checks its password: the hash's 64 MiB go
        // once it ends, early in the listing of a large tree, not beside the plan of every file in run().
        hash.create(password);
    } else {
        bool listed = false;
        const QStringList encrypted = registry.encryptedFolders(&listed);
        if (!listed) {
            return fail(Status::RegistryRefused);
        }
        const std::optional<QString> name =
            FolderRegistry::registeredName(encrypted, folderPath, CommandJournal::pathCase);
        if (!name) {
            return fail(Status::NotEncrypted);
        }
        // Typed in other letters on Windows, where they name the same folder: the row's own spelling from here on, so
        // that its verifier, its manifest, the record of this command and the removal of the row all find it.
        folderPath = *name;
        const std::optional<FolderRegistry::FolderRecord> record = registry.folderRecord(folderPath);
        const QString stored = record && !record->pwd.isNull() ? record->pwd.toString() : QString();
        if (stored.isEmpty()) {
            return fail(Status::WrongPassword);
        }
        if (PasswordVerifier::isVerifier(stored)) {
            // Checked beside the steps below, which only read; check() answers once the hash has ended.
            hash.match(stored, password);
            // The command's record takes the row's verifier as it is: the row is not read again for it.
            recordVerifier = stored;
        } else if (!PasswordVerifier::matches(stored, password)) {
            return fail(Status::WrongPassword);
        } else {
            passwordAccepted = true;
        }
        bool manifestRead = false;
        // Its files are read only once the plan is made, and matched against it row by row (keepEncryptedFiles).
        manifest = FolderManifest::summaryOf(folderPath, &manifestRead);
        if (!manifestRead) {
            return fail(Status::RegistryRefused);
        }
        // A drive not plugged in, a folder moved or renamed: the row would go while the files stay encrypted.
        if (!QFileInfo(folderPath).isDir()) {
            Outcome outcome = fail(Status::EncryptedFilesMissing);
            outcome.folderExists = false;
            outcome.remainingFiles = manifest ? static_cast<int>(manifest->fileCount) : 0;
            return outcome;
        }
        if (manifest) {
            if (std::optional<Outcome> moved = recordedFolderElsewhere(manifest->folder)) {
                return *moved;
            }
        }
    }
    // The database is written all through the command; transformed with the files, it would be lost with every
    // record in it, the progress record of this very command included.
    const QString database = Store::openFilePath();
    if (!database.isEmpty() && CommandJournal::foldersOverlap(database, folderPath)) {
        return fail(Status::HoldsDatabase, {{database, QStringLiteral("本程序的数据库")}});
    }
    // A folder that cannot be read now may be readable later; its files, left out of this walk, would then be taken
    // in by the next one, which would garble them.
    FolderCipher::Tree tree = FolderCipher::listTree(folderPath);
    // A wrong password known by now: check() answers that whatever follows, so the files need not be opened.
    if (hash.foundWrong()) {
        return fail(Status::WrongPassword);
    }
    if (!tree.unreadableFolders.isEmpty()) {
        QList<FolderCipher::Problem> folders;
        for (const QString& folder : tree.unreadableFolders) {
            folders.append({folder, QStringLiteral("无法读取")});
        }
        return fail(Status::UnreadableFolders, std::move(folders));
    }
    // A name that is no valid text is opened by another name or none: its file would be left out, or another taken
    // twice, while the command reports success.
    if (!tree.undecodableNames.isEmpty()) {
        return fail(Status::UndecodableNames, tree.undecodableNames);
    }
    // A file whose data the system fetches from a cloud service when it is opened: the check's own open would
    // download it (every one of a large folder), and one that cannot be fetched now would fail the check with no
    // word of why. Refused from the listing alone, before anything opens a file.
    if (!tree.onlineOnly.isEmpty()) {
        QList<FolderCipher::Problem> online;
        for (const QString& file : tree.onlineOnly) {
            online.append({file, QStringLiteral("仅在线可用（尚未下载到本机）")});
        }
        return fail(Status::OnlineOnlyFiles, std::move(online));
    }
    if (tree.folders.isEmpty()) {
        return fail(Status::NoSuchFolder, {{folderPath, QStringLiteral("不存在")}});
    }
    folderIdentity = tree.folders.first();
    const qsizetype hiddenEntries = tree.hiddenEntries;
    Outcome byIdentity = checkIdentities(tree, pendingCommands, registered);
    if (!byIdentity.completed()) {
        return byIdentity;
    }
    listedFiles = tree.files.size();
    // Derived once: the plan fingerprints the files as they will be once transformed with it, and run() walks with it.
    key = FolderCipher::deriveKey(password);
    const QString root = FolderCipher::walkRoot(folderPath);
    // The listing's paths move into the plan's files: its own list would only add to the check's peak.
    plan = JournaledWalk::plan(root, std::move(tree.files), key);

    Outcome outcome = fail(Status::Completed);
    outcome.hiddenEntries = hiddenEntries;
    if (manifest) {
        if (std::optional<Outcome> refused = keepEncryptedFiles(*manifest, &outcome)) {
            return *refused;
        }
    }
    if (std::optional<Outcome> program = holdsProgramFiles()) {
        return *program;
    }
    // Every planned file by identity, for the checks of the same files under other names below: sorted on the first
    // lookup, which only another folder's manifest or a command that waits makes. (Over many files the sort took
    // longer than any other step of the check but the listing and the plan, most often for no lookup at all.)
    std::vector<qsizetype> planned;
    bool sorted = false;
    const std::function<const std::vector<qsizetype>&()> plannedByIdentity = [&]() -> const std::vector<qsizetype>& {
        if (!sorted) {
            planned = sortedByIdentity(plan.files);
            sorted = true;
        }
        return planned;
    };
    const auto isPlanned = [&](const FileIdentity& identity) {
        return plannedWith(plannedByIdentity(), plan.files, identity) >= 0;
    };
    // A file another folder's record lists, reached here under another name, would change state behind that record.
    if (std::optional<Outcome> shared = reachesRegisteredFile(plannedByIdentity)) {
        return *shared;
    }
    if (!plan.unopenable.isEmpty()) {
        return fail(Status::UnwritableFiles, plan.unopenable);
    }
    // The same files under other names: a hard link to the database, a file of a folder whose command waits. The
    // database's few files are met in one pass over the plan.
    if (!database.isEmpty()) {
        const QList<FileIdentity> ownFiles = databaseFiles(database);
        for (const WalkFile& file : std::as_const(plan.files)) {
            if (file.identity.known() && ownFiles.contains(file.identity)) {
                return fail(Status::HoldsDatabase, {{database, QStringLiteral("本程序的数据库")}});
            }
        }
    }
    for (const CommandJournal::Command& command : pendingCommands) {
        const std::optional<QList<WalkFile>> recorded = journal.files(command.id);
        for (const WalkFile& file : recorded.value_or(QList<WalkFile>())) {
            if (isPlanned(file.identity)) {
                return pendingRecovery(command);
            }
        }
    }
    // Its other names would see it encrypted with nothing recorded about them. Decrypting only puts files back.
    if (commandKind == Kind::Encrypt && !plan.linkedOutside.isEmpty()) {
        QList<FolderCipher::Problem> linked;
        for (const QString& path : std::as_const(plan.linkedOutside)) {
            linked.append({path, QStringLiteral("在该文件夹之外还有其他名称（硬链接）")});
        }
        return fail(Status::LinkedOutside, std::move(linked));
    }
    if (const std::optional<DiskSpace::Shortfall> shortfall =
            DiskSpace::check(root, plan.files, database, JournaledWalk::Options())) {
        Outcome refused = fail(Status::InsufficientSpace, shortfall->largest);
        refused.spaceNeeded = shortfall->needed;
        refused.spaceAvailable = shortfall->available;
        refused.spaceVolume = shortfall->volumePath;
        return refused;
    }
    outcome.fileCount = static_cast<int>(plan.listedDone.last());
    checked = outcome;
    return outcome;
}

std::optional<FolderCommand::Outcome> FolderCommand::holdsProgramFiles() const
{
    const QList<std::pair<FileIdentity, QString>> program = programFiles();
    if (program.isEmpty()) {
        return std::nullopt;
    }
    const auto isProgramFile = [&program](const FileIdentity& identity) {
        for (const auto& file : program) {
            if (identity.known() && file.first == identity) {
                return true;
            }
        }
        return false;
    };
    // By identity, so that a hard link or another name of the executable counts too; named as the tree has it. The
    // files the plan could not open are asked separately: the running executable is one of them.
    for (const WalkFile& file : std::as_const(plan.files)) {
        if (isProgramFile(file.identity)) {
            return fail(
                Status::HoldsProgram,
                {{pathBelow(FolderCipher::walkRoot(folderPath), file.path), QStringLiteral("本程序自己的文件")}});
        }
    }
    for (const FolderCipher::Problem& unopened : std::as_const(plan.unopenable)) {
        const QString& path = unopened.path;
        if (const std::optional<FileIdentity> identity = identityOfPath(path); identity && isProgramFile(*identity)) {
            return fail(Status::HoldsProgram, {{path, QStringLiteral("本程序自己的文件")}});
        }
    }
    return std::nullopt;
}

FolderCommand::Outcome FolderCommand::pendingRecovery(const CommandJournal::Command& pending) const
{
    Outcome outcome = fail(Status::PendingRecovery);
    outcome.pendingFolder = pending.folder;
    outcome.pendingId = pending.id;
    outcome.pendingKind = pending.kind;
    outcome.pendingCancel = pending.isCancel();
    // Still refused: a damaged record is no less a command that waits, only one that cannot be followed.
    outcome.recordDamaged = !pending.intact;
    return outcome;
}

FolderCommand::Outcome FolderCommand::checkIdentities(const FolderCipher::Tree& tree,
                                                      const QList<CommandJournal::Command>& pendingCommands,
                                                      const QStringList& registered)
{
    const QSet<FileIdentity> inTree(tree.folders.begin(), tree.folders.end());
    const QList<FileIdentity> enclosing = selfAndAncestors(folderPath);
    const QSet<FileIdentity> around(enclosing.begin(), enclosing.end());
    const auto holdsOrLiesIn = [&](const FileIdentity& identity) {
        return identity.known() && (inTree.contains(identity) || around.contains(identity));
    };
    // The database's folder reached through a bind mount, or under another name.
    const QString database = Store::openFilePath();
    if (!database.isEmpty()) {
        const std::optional<FileIdentity> databaseFolder = identityOfPath(QFileInfo(database).absolutePath());
        if (databaseFolder && inTree.contains(*databaseFolder)) {
            return fail(Status::HoldsDatabase, {{database, QStringLiteral("本程序的数据库")}});
        }
    }
    // A folder whose command waits, renamed or moved since, is still that folder.
    for (const CommandJournal::Command& command : pendingCommands) {
        if (holdsOrLiesIn(command.folderIdentity)) {
            return pendingRecovery(command);
        }
    }
    if (commandKind == Kind::Encrypt) {
        bool readable = false;
        const QList<std::pair<QString, FileIdentity>> encrypted = FolderManifest::folderIdentities(&readable);
        if (!readable) {
            return fail(Status::RegistryRefused);
        }
        for (const auto& [name, identity] : encrypted) {
            if (!registered.contains(name) || !holdsOrLiesIn(identity)) {
                continue;
            }
            if (identity == tree.folders.first()) {
                return fail(Status::AlreadyEncrypted);
            }
            Outcome outcome = fail(Status::NestedEncrypted);
            outcome.pendingFolder = name;
            return outcome;
        }
    }
    return fail(Status::Completed);
}

std::optional<FolderCommand::Outcome> FolderCommand::recordedFolderElsewhere(const FileIdentity& recorded) const
{
    const std::optional<FileIdentity> here = identityOfPath(folderPath);
    if (!recorded.known() || !here || !here->known() || *here == recorded) {
        return std::nullopt;
    }
    // Not the folder encrypted: a copy put back from a backup decrypts by its files, but where the encrypted folder
    // itself is still beside it under another name (two folders swapped names), decrypting here would take the
    // wrong folder's files, and the record of the right one would go.
    const QDir parent = QFileInfo(QDir::cleanPath(QFileInfo(folderPath).absoluteFilePath())).dir();
    const QStringList siblings = parent.entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : siblings) {
        const QString sibling = parent.filePath(name);
        if (const std::optional<FileIdentity> identity = identityOfPath(sibling); identity && *identity == recorded) {
            Outcome outcome = fail(Status::FolderMoved);
            outcome.pendingFolder = sibling;
            return outcome;
        }
    }
    return std::nullopt;
}

std::optional<FolderCommand::Outcome>
FolderCommand::reachesRegisteredFile(const std::function<const std::vector<qsizetype>&()>& byIdentity) const
{
    const bool anyKnown =
        std::any_of(plan.files.begin(), plan.files.end(), [](const WalkFile& file) { return file.identity.known(); });
    if (!anyKnown) {
        return std::nullopt;
    }
    // Unknown identities never match: the manifest keeps only known ones.
    qsizetype here = -1;
    bool readable = false;
    const std::optional<FolderManifest::Listed> shared = FolderManifest::findFile(
        [&](const FileIdentity& identity) {
            here = plannedWith(byIdentity(), plan.files, identity);
            return here >= 0;
        },
        commandKind == Kind::Decrypt ? folderPath : QString(),
        &readable);
    if (!readable) {
        return fail(Status::RegistryRefused);
    }
    if (!shared) {
        return std::nullopt;
    }
    Outcome outcome =
        fail(Status::HoldsRegisteredFile,
             {{pathBelow(FolderCipher::walkRoot(folderPath), plan.files[here].path),
               QStringLiteral("与已加密文件夹中的“%1”是同一个文件").arg(shownPath(shared->relativePath))}});
    outcome.pendingFolder = shared->folder;
    return outcome;
}

std::optional<FolderCommand::Outcome> FolderCommand::keepEncryptedFiles(const FolderManifest::Summary& manifest,
                                                                        Outcome* outcome)
{
    const QString root = FolderCipher::walkRoot(folderPath);
    // The manifest is read a row at a time and met by path, rather than held whole with a hash of its paths beside the
    // plan: over many files that was the command's peak. Of the entries only those not taken as they are found stay
    // in memory (`others`): few, unless the folder changed much. The manifest is in the encryption's walk order, which
    // is the listing's order of the same tree: an entry is first looked for in the planned file after the last one
    // met. Only when it is not there are the planned files' numbers sorted by path (once) and the entry looked up
    // among them; a planned path names one file, so both find the same.
    // An entry's path is met in its stored bytes; a QString is made of it only for the lookup by path and for the
    // entries kept (over many files, converting every path was most of the matching's time).
    std::vector<qsizetype> byPath;
    qsizetype nextInOrder = 0;
    const auto plannedAt = [&](QByteArrayView stored, const auto& pathOf) {
        if (nextInOrder < plan.files.size() && namesStored(plan.files[nextInOrder].path, stored)) {
            return nextInOrder++;
        }
        const QString& path = pathOf();
        if (byPath.empty() && !plan.files.isEmpty()) {
            byPath.resize(static_cast<size_t>(plan.files.size()));
            std::iota(byPath.begin(), byPath.end(), qsizetype(0));
            std::sort(byPath.begin(), byPath.end(), [this](qsizetype a, qsizetype b) {
                return plan.files[a].path < plan.files[b].path;
            });
        }
        const auto at = std::lower_bound(byPath.begin(), byPath.end(), path, [this](qsizetype i, const QString& p) {
            return plan.files[i].path < p;
        });
        const qsizetype found = at != byPath.end() && plan.files[*at].path == path ? *at : -1;
        if (found >= 0) {
            nextInOrder = found + 1;
        }
        return found;
    };
    // Per planned file: whether the manifest has an entry under its name (Found), and whether it is decrypted (Taken:
    // an entry as the encryption left it, under its name or another). Per entry kept in `others`: found (met under its
    // own name or claimed by another file, whatever its state), taken. Only taken entries are decrypted; every other
    // entry stays recorded (remainder). One byte a planned file: the plan is the check's peak.
    enum : char
    {
        Found = 1,
        Taken = 2
    };
    std::vector<char> plannedState(static_cast<size_t>(plan.files.size()), 0);
    QList<WalkFile> others;
    std::vector<char> otherState;
    // The unopened files below the folder (few), by path: the place in `others` of their entry, -1 for an entry
    // met in the plan, notRecorded for none.
    constexpr qsizetype notRecorded = -2;
    QHash<QString, qsizetype> unopenedEntries;
    for (const FolderCipher::Problem& problem : std::as_const(plan.unopenable)) {
        if (const std::optional<QString> below = pathInside(root, problem.path)) {
            unopenedEntries.insert(*below, notRecorded);
        }
    }
    qsizetype found = 0;
    qsizetype taken = 0;
    // An encryption's manifest, and the remainder of a decryption, name each path once.
    const bool read = FolderManifest::readFiles(folderPath, manifest, [&](WalkFile&& entry, QByteArrayView stored) {
        bool converted = false;
        const auto pathOf = [&]() -> const QString& {
            if (!converted) {
                entry.path = QString::fromUtf8(stored);
                converted = true;
            }
            return entry.path;
        };
        const qsizetype i = plannedAt(stored, pathOf);
        if (!unopenedEntries.isEmpty()) {
            if (const auto at = unopenedEntries.find(pathOf()); at != unopenedEntries.end()) {
                *at = i >= 0 ? -1 : others.size();
            }
        }
        if (i >= 0) {
            ++found;
            const WalkFile& file = plan.files[i];
            if (entry.size == file.size && entry.after == file.before) {
                plannedState[static_cast<size_t>(i)] = Found | Taken;
                ++taken;
                return;
            }
            plannedState[static_cast<size_t>(i)] = Found;
        }
        static_cast<void>(pathOf());
        others.append(std::move(entry));
        otherState.push_back(i >= 0 ? Found : 0);
    });
    if (!read) {
        return fail(Status::RegistryRefused);
    }
    std::vector<qsizetype>().swap(byPath);
    // A file renamed or moved within the folder since: under a name the manifest does not know, an entry no other
    // file took, as the encryption left it (the same file by identity first).
    QMultiHash<std::pair<qint64, std::pair<quint64, quint64>>, qsizetype> unclaimed;
    for (qsizetype k = 0; k < others.size(); ++k) {
        if (!(otherState[static_cast<size_t>(k)] & Found)) {
            unclaimed.insert({others[k].size, {others[k].after.head, others[k].after.tail}}, k);
        }
    }
    // The planned files to decrypt are those marked Taken (closed up in place once the check goes on).
    int changed = 0;
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const WalkFile& file = plan.files[i];
        const char state = plannedState[static_cast<size_t>(i)];
        if (state & Taken) {
            continue;
        }
        if (state & Found) {
            outcome->leftAlone.append({pathBelow(root, file.path), QStringLiteral("加密之后被改动过")});
            ++changed;
            continue;
        }
        const std::pair<qint64, std::pair<quint64, quint64>> fingerprint{file.size,
                                                                         {file.before.head, file.before.tail}};
        qsizetype entry = -1;
        for (const qsizetype candidate : unclaimed.values(fingerprint)) {
            if (entry < 0 || others[candidate].identity == file.identity) {
                entry = candidate;
            }
        }
        if (entry < 0) {
            // What a decryption before took is in the clear here and no longer recorded: not worth a word.
            if (!manifest.partial) {
                outcome->leftAlone.append({pathBelow(root, file.path), QStringLiteral("加密之后新加入的文件")});
            }
            continue;
        }
        unclaimed.remove(fingerprint, entry);
        otherState[static_cast<size_t>(entry)] = Found | Taken;
        plannedState[static_cast<size_t>(i)] = Taken;
        ++found;
        ++taken;
    }
    // A file added since that cannot be opened does not stop the others: it is left as it is anyway.
    QList<FolderCipher::Problem> unopenable;
    for (const FolderCipher::Problem& unopened : std::as_const(plan.unopenable)) {
        const std::optional<QString> below = pathInside(root, unopened.path);
        const qsizetype entry = below ? unopenedEntries.value(*below, notRecorded) : notRecorded;
        if (entry == notRecorded) {
            if (!manifest.partial) {
                outcome->leftAlone.append({unopened.path, QStringLiteral("加密之后新加入的文件")});
            }
            continue;
        }
        if (entry >= 0 && !(otherState[static_cast<size_t>(entry)] & Found)) {
            otherState[static_cast<size_t>(entry)] |= Found;
            ++found;
        }
        unopenable.append(unopened);
    }
    plan.unopenable = unopenable;
    remainder = {manifest.folder, {}, true};
    for (qsizetype k = 0; k < others.size(); ++k) {
        if (!(otherState[static_cast<size_t>(k)] & Taken)) {
            remainder.files.append(std::move(others[k]));
        }
    }
    others = {};
    // Each entry is decrypted by this command or stays recorded: none is dropped.
    Q_ASSERT(taken + remainder.files.size() == manifest.fileCount);
    outcome->missingFiles = static_cast<int>(manifest.fileCount - found);
    outcome->remainingFiles = static_cast<int>(remainder.files.size());
    // Nothing of the encryption's here as it left it: another folder under this name, or every file away. Going on
    // would only shrink the record by nothing; saying so lets the user find the files, or forget them on purpose.
    if (manifest.fileCount > 0 && taken == 0 && unopenable.isEmpty()) {
        Outcome missing = fail(Status::EncryptedFilesMissing);
        missing.missingFiles = static_cast<int>(manifest.fileCount);
        missing.remainingFiles = static_cast<int>(manifest.fileCount);
        missing.leftAlone = changed > 0 ? outcome->leftAlone : QList<FolderCipher::Problem>();
        return missing;
    }
    // The plan closed up in place, its files and their counts of names alike: planned file i moves to k <= i, and
    // the count of names at i + 1 is read before k + 1 is written.
    qsizetype k = 0;
    qsizetype namesBefore = plan.listedDone[0];
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const qsizetype names = plan.listedDone[i + 1] - namesBefore;
        namesBefore = plan.listedDone[i + 1];
        if (!(plannedState[static_cast<size_t>(i)] & Taken)) {
            continue;
        }
        plan.listedDone[k + 1] = plan.listedDone[k] + names;
        if (k != i) {
            plan.files[k] = std::move(plan.files[i]);
        }
        ++k;
    }
    Q_ASSERT(k == taken);
    plan.files.resize(k);
    plan.listedDone.resize(k + 1);
    return std::nullopt;
}

bool FolderCommand::recordCancel()
{
    return !runningJournal || runningJournal->recordCancel(runningId);
}

bool FolderCommand::forgetFolder()
{
    return commandKind == Kind::Decrypt && passwordAccepted && registry.forgetFolder(folderPath);
}

QString FolderCommand::verifierForRecord() const
{
    // Decrypting: the row's own verifier (checked against the password by check()) saves making a new one;
    // encrypting, the one check() made.
    if (!recordVerifier.isEmpty()) {
        return recordVerifier;
    }
    return PasswordVerifier::create(password);
}

void FolderCommand::setBatchLimits(qint64 bytes, int files)
{
    walkOptions.batchBytes = bytes;
    walkOptions.batchFiles = files;
}

void FolderCommand::setWindowLimits(qint64 bytes, int files)
{
    walkOptions.windowBytes = bytes;
    walkOptions.windowFiles = files;
}

FolderCommand::Outcome FolderCommand::run(const Progress& progress, const JournaledWalk::CancelRequest& cancelRequested)
{
    // check() passed: its hash has ended, and a decryption's matched the row's verifier.
    Q_ASSERT(commandKind == Kind::Encrypt || passwordAccepted);
    const QString verifier = verifierForRecord();
    CommandJournal journal;
    const JournaledWalk::Options options = walkOptions;
    journal.setFlushToDisk(options.flush != JournaledWalk::Flush::None);
    const std::optional<qint64> id = journal.begin(folderPath,
                                                   folderIdentity,
                                                   commandKind,
                                                   verifier,
                                                   plan.files,
                                                   {plan.files.size(), 0},
                                                   options.chunkSize,
                                                   options.pageSize);
    if (!id) {
        return fail(Status::RegistryRefused);
    }
    // Before any file is touched: the files this decryption leaves encrypted keep their record however it ends.
    if (commandKind == Kind::Decrypt && !remainder.files.isEmpty() && !journal.keepRemainder(*id, remainder)) {
        static_cast<void>(journal.abandon(*id));
        return fail(Status::RegistryRefused);
    }

    const int listed = static_cast<int>(plan.listedDone.last());
    // The forward pass counts the listed names (a file under two names is done once); a pass back counts its own.
    const JournaledWalk::Progress walkProgress = [this, &progress, listed](const JournaledWalk::Report& report) {
        if (!progress) {
            return;
        }
        if (report.direction != JournaledWalk::Direction::Forward) {
            progress(report);
            return;
        }
        JournaledWalk::Report listedReport = report;
        listedReport.done = plan.listedDone.value(report.done, listed);
        listedReport.total = listed;
        progress(listedReport);
    };
    runningJournal = &journal;
    runningId = *id;
    // A cancel confirmed while the verifier was made had no record to go to yet.
    if (cancelRequested && cancelRequested()) {
        static_cast<void>(recordCancel());
    }
    RecordedCommand command{journal, *id, folderPath, commandKind, plan.files, options, folderIdentity};
    Q_ASSERT(key.size() == FolderCipher::keyLength); // check() passed, with the key of this password
    Outcome outcome = command.complete(key, {}, false, walkProgress, cancelRequested);
    forgetKey();
    runningJournal = nullptr;
    outcome.cancelTooLate = outcome.completed() && cancelRequested && cancelRequested();
    outcome.fileCount = listed;
    if (outcome.status == Status::Unfinished) {
        outcome.registryProblem = RegistryDatabase::writeProblem();
    }
    outcome.leftAlone = checked.leftAlone;
    outcome.missingFiles = checked.missingFiles;
    outcome.hiddenEntries = checked.hiddenEntries;
    if (outcome.status != Status::PartlyDecrypted) {
        outcome.remainingFiles = 0;
    }
    return outcome;
}
