#pragma once

#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "registry/CommandJournal.h"
#include "registry/FolderManifest.h"
#include "registry/RegistryDatabase.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class FolderRegistry;

/// One encryption or decryption of a folder, from the checks to the registry update, without any GUI.
///
/// Either the command completes (every file transformed and the registry updated) or it leaves every file and the
/// registry as they were and says why. Its progress is recorded in the registry database while it runs (see
/// CommandJournal), so that a command cut short by a crash or a power loss is completed at the next start
/// (CommandRecovery); until then, neither command runs on that folder. The registry changes only at the end, in
/// the same transaction that removes the record; a registry that would refuse the change is found out before any
/// file is touched. A walk that fails, or is cancelled, transforms back what it did.
class FolderCommand
{
public:
    enum class Kind
    {
        Encrypt,
        Decrypt
    };

    enum class Status
    {
        Completed,
        InvalidInput,     ///< empty path or a password shorter than 6 UTF-16 code units
        AlreadyEncrypted, ///< encrypt: the folder is registered, under this name or another that leads to it
        /// encrypt: the folder lies inside a registered folder or holds one (otherFolder names it); nothing changed.
        NestedEncrypted,
        NoSuchFolder, ///< encrypt: the path leads to no folder
        /// decrypt: the folder is not there, or holds none of the files its encryption recorded (a drive not
        /// plugged in, a folder moved or renamed); nothing was changed. The row can be removed on purpose
        /// (forgetFolder).
        EncryptedFilesMissing,
        /// decrypt: the folder at the path is not the one encrypted, which is now at pendingFolder (two folders
        /// swapped names, say); nothing was changed.
        FolderMoved,
        /// Some files of the tree are files of another registered folder (problems names them, pendingFolder the
        /// folder), reached under another name (a hard link, a bind mount); nothing was changed.
        HoldsRegisteredFile,
        /// encrypt: some files have other names (hard links) outside the folder (problems names them), which would
        /// see them change with no record there; nothing was changed.
        LinkedOutside,
        /// decrypt: every file found was decrypted, but remainingFiles of the encryption's files were not there or
        /// had been changed since; they stay recorded and the folder stays listed, for a later decryption.
        PartlyDecrypted,
        NotEncrypted,    ///< decrypt: the folder is not registered
        WrongPassword,   ///< decrypt: the password does not match the record
        UnwritableFiles, ///< some files cannot be opened for reading and writing; nothing was changed
        /// Some folders of the tree cannot be read (problems names them), so their files could not be included;
        /// nothing was changed.
        UnreadableFolders,
        /// Some names in the tree are no valid text and could not be opened again by the text kept of them
        /// (problems names them); nothing was changed.
        UndecodableNames,
        /// Some files of the tree have their data elsewhere, not on this computer (a cloud service's "online only"
        /// files; problems names them): the check would have downloaded each. Nothing was changed, nothing opened.
        OnlineOnlyFiles,
        /// This copy does not hold the single-copy lock beside the database and cannot take it (problems names the
        /// lock file and why: it cannot be created, or another running copy holds it); nothing was changed.
        NoInstanceLock,
        /// The folder holds the registry's own database file; nothing was changed.
        HoldsDatabase,
        /// The folder holds this program's own files (its executable, its guide; problems names the first); nothing
        /// was changed.
        HoldsProgram,
        RegistryRefused, ///< the registry could not record the change; nothing was changed
        FileFailed,      ///< a file failed during the walk; the files already done were transformed back
        /// An interrupted command on this folder, or on one that contains it or lies inside it, waits to be completed
        /// at the next start; nothing was changed.
        PendingRecovery,
        /// The progress record could not be updated: the files may be part done, the record still says exactly how
        /// far, and the next start completes the command.
        Unfinished,
        /// The data written could not be put on the disk (problems names the file, or the folder when it is not
        /// known, and why, such as another program holding the file): the files may be part done, the record says
        /// how far (recordKept), and the next start completes the command once the cause is gone.
        FlushFailed,
        /// Completing an interrupted command: the files no longer fit its record (problems names the file); nothing
        /// was changed, the record stays.
        TreeChanged,
        /// Completing an interrupted command that was being transformed back after a failure: done, the folder is as
        /// it was before that command.
        UndoCompleted,
        /// The user cancelled the walk: every file done was transformed back, the registry is unchanged. Also the
        /// end of completing an interrupted command whose cancel was cut short.
        Cancelled,
        /// A file system cannot hold what the walk needs (spaceNeeded, spaceAvailable on the disk of spaceVolume;
        /// problems names the files that need the most); nothing was changed.
        InsufficientSpace,
        /// The disk filled up while the walk ran, where it could not go back (a pass back, a completion, a batch that
        /// could not be put back): the files may be part done, the record says how far (recordKept) and the command
        /// is completed at the next start once space is freed. problems names the file.
        DiskFull,
        /// A file failed (problems names it; none when the user cancelled, see undoCancelled, or when completing a
        /// command that was being transformed back), and putting the files back could not reach or write one that
        /// had been transformed (unreached: the file and why). Nothing is lost: the walk stopped with its record kept
        /// (recordKept), which fits the files, and the command is completed at the next start once the cause is
        /// removed; until then the folder is blocked (PendingRecovery).
        UndoBlocked,
    };

    struct Outcome
    {
        Status status = Status::Completed;
        /// UnwritableFiles: every file that cannot be written. UnreadableFolders: every folder that cannot be read.
        /// UndecodableNames: every such file and folder. OnlineOnlyFiles: every such file. HoldsDatabase: the database
        /// file. NoInstanceLock: the lock file. FileFailed, TreeChanged, FlushFailed: the file and why. UndoBlocked:
        /// the file that failed first, if any.
        QList<FolderCipher::Problem> problems;
        /// Files that an earlier version gave up while transforming back (listed in its record) and that are still
        /// transformed; empty for records of this version, which gives up no file.
        QStringList unrestored;
        /// UndoBlocked: the file that could not be put back (the folder, when no single file), and why.
        FolderCipher::Problem unreached;
        /// UndoBlocked: the files were being put back because the user cancelled.
        bool undoCancelled = false;
        /// FileFailed: false when the registry could not be put back as it was. The registry changes only when a
        /// command ends, so it always is now.
        bool registryRestored = true;
        /// The number of files the walk covers (valid once the checks have passed).
        int fileCount = 0;
        /// PendingRecovery: the folder whose command waits, and what that command was. NestedEncrypted,
        /// HoldsRegisteredFile: the registered folder. FolderMoved: where the encrypted folder is now.
        QString pendingFolder;
        Kind pendingKind = Kind::Encrypt;
        /// PendingRecovery: the record of the command that waits (CommandRecovery::Interrupted::id).
        qint64 pendingId = 0;
        /// PendingRecovery: the command that waits was cancelled by the user (its pass back, or the cancel itself,
        /// was cut short); completing it puts the folder back as it was before that command.
        bool pendingCancel = false;
        /// PendingRecovery: the record of the command that waits is damaged (see CommandJournal::Command::intact);
        /// it cannot be completed, and its folder stays refused. TreeChanged: completing was refused for that.
        bool recordDamaged = false;
        /// The command's progress record is still in the database: the next start offers to complete it
        /// (Unfinished, FlushFailed, TreeChanged, DiskFull, UndoBlocked, and a FileFailed or UndoCompleted whose record
        /// could not be removed).
        bool recordKept = false;
        /// Unfinished: every file is transformed; only the registry update at the end failed.
        bool filesDone = false;
        /// Decrypt: files of the folder left as they are, with why (added since the encryption, or changed since);
        /// Completed leaves them alone too.
        QList<FolderCipher::Problem> leftAlone;
        /// Decrypt: files the encryption recorded that are no longer in the folder. EncryptedFilesMissing: how many
        /// it recorded.
        int missingFiles = 0;
        /// PartlyDecrypted, EncryptedFilesMissing: files of the record that stay encrypted and recorded.
        int remainingFiles = 0;
        /// Hidden files and folders below the folder, which the walk leaves out as it always does.
        qsizetype hiddenEntries = 0;
        /// EncryptedFilesMissing: whether the folder itself is there.
        bool folderExists = true;
        /// Completed: a cancel was asked for only once every file was done, so it was not taken.
        bool cancelTooLate = false;
        /// InsufficientSpace: bytes the walk needs free, and bytes free, on the file system of spaceVolume.
        qint64 spaceNeeded = 0;
        qint64 spaceAvailable = 0;
        QString spaceVolume;
        /// RegistryRefused, Unfinished: why the database refused the write, as far as it can be told.
        RegistryDatabase::Problem registryProblem = RegistryDatabase::Problem::None;

        bool completed() const { return status == Status::Completed; }
    };

    /// Where the walk stands (files and bytes done of the pass, and which pass); a pass back starts again from 0.
    using Progress = std::function<void(const JournaledWalk::Report& report)>;

    FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password);

    /// The password rule shared by both commands.
    [[nodiscard]] static bool isValidInput(const QString& path, const QString& password);

    /// Runs every check that needs no change: input, the single-copy lock (taken here if this copy does not hold it
    /// yet), a command waiting to be completed, registry state, password, the registry's own file, whether every
    /// folder and every name can be read, whether each file can be written and whether the disks can hold what the
    /// walk needs (cipher/DiskSpace.h). On Completed, fileCount holds the number of files and run() may follow.
    [[nodiscard]] Outcome check();

    /// Makes the change: records the command, walks the files, then updates the registry and removes the record in
    /// one transaction. When a file fails, or `cancelRequested` returns true (asked between batches), the files
    /// already transformed are transformed back (FileFailed, Cancelled). Call only after check() has passed.
    [[nodiscard]] Outcome run(const Progress& progress = {}, const JournaledWalk::CancelRequest& cancelRequested = {});

    /// The user confirmed a cancel (on the thread of the walk, in one of its reports): puts it on record before the
    /// walk turns back, so that a completion after a kill completes the cancel rather than the command. True when
    /// there is nothing to record yet (no record is made before run() begins the walk). Not a substitute for
    /// `cancelRequested`, which still turns the walk.
    [[nodiscard]] bool recordCancel();

    /// Removes the folder's row and its manifest: for a row whose folder is gone (EncryptedFilesMissing), on the
    /// user's explicit wish, once check() has accepted the password. False when nothing was removed.
    [[nodiscard]] bool forgetFolder();

    /// Batches of at most `bytes` from at most `files` files instead of the walk's own limits: more batches, and so
    /// more steps of the record, in a small tree. The data flush and the record's waits stay as they ship.
    void setBatchLimits(qint64 bytes, int files);

    /// Flushes of the data after at most `bytes` from at most `files` files instead of the walk's own window: more
    /// windows, and so more flushes, in a small tree.
    void setWindowLimits(qint64 bytes, int files);

    Kind kind() const { return commandKind; }
    const QString& path() const { return folderPath; }

private:
    Outcome fail(Status status, QList<FolderCipher::Problem> problems = {}) const;
    QString verifierForRecord() const;
    // The checks by identity: what the tree holds or lies in must not be the registry's own files, a folder with a
    // command waiting, or (encrypting) a registered folder. Completed when none.
    // `pendingCommands` and (encrypting) `registered` as check() read them.
    Outcome checkIdentities(const FolderCipher::Tree& tree,
                            const QList<CommandJournal::Command>& pendingCommands,
                            const QStringList& registered);
    // Decrypting a folder with a manifest: keeps in the plan only the files the encryption left, as it left them,
    // and the manifest's other files in `remainder`.
    std::optional<Outcome> keepEncryptedFiles(const FolderManifest::Manifest& manifest, Outcome* outcome);
    // Decrypting: FolderMoved when the folder is not the one recorded and that one is found beside it.
    std::optional<Outcome> recordedFolderElsewhere(const FolderManifest::Manifest& manifest) const;
    // HoldsRegisteredFile when a planned file (`planned`: path by identity) is in the manifest of a folder other than
    // this one.
    std::optional<Outcome> reachesRegisteredFile(const QHash<std::pair<quint64, quint64>, QString>& planned) const;
    Outcome pendingRecovery(const CommandJournal::Command& pending) const;
    // HoldsProgram when the plan takes in the executable or the guide of this program.
    std::optional<Outcome> holdsProgramFiles() const;

    Kind commandKind;
    FolderRegistry& registry;
    QString folderPath;
    QString password;
    QStringList files;
    JournaledWalk::Plan plan;
    /// Decrypting: the manifest's files this decryption leaves encrypted (not found, or changed since).
    FolderManifest::Manifest remainder;
    CommandJournal::Identity folderIdentity;
    bool passwordAccepted = false;
    Outcome checked; // what check() found, for run() to pass on
    // While run() walks: its record, for recordCancel().
    CommandJournal* runningJournal = nullptr;
    qint64 runningId = 0;
    JournaledWalk::Options walkOptions;
};
