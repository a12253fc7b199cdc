#pragma once

#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandOutcome.h"
#include "registry/CommandJournal.h"
#include "registry/FolderManifest.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class FolderRegistry;
class PasswordHash;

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
    // The names the window, the messages and the tests know these by; the types are the shared ones.
    using Kind = CommandKind;
    using Status = CommandOutcome::Status;
    using Outcome = CommandOutcome;

    /// Where the walk stands (files and bytes done of the pass, and which pass); a pass back starts again from 0.
    using Progress = std::function<void(const JournaledWalk::Report& report)>;

    FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password);
    ~FolderCommand();
    FolderCommand(const FolderCommand&) = delete;
    FolderCommand& operator=(const FolderCommand&) = delete;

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
    // What check() finds, with the password's hash started on a thread of its own (`hash`) where the check reaches
    // the password: every step from there on only reads, so that check() may answer once the hash has ended.
    Outcome checkBesideHash(PasswordHash& hash);
    // Back to nothing checked: the state a refusal leaves.
    void forgetCheck();
    // The key goes as soon as no walk needs it: after run(), before a new check(), and with the command.
    void forgetKey();
    // The plan goes before a new check() and with the command.
    void releasePlan();
    QString verifierForRecord() const;
    // The checks by identity: what the tree holds or lies in must not be the registry's own files, a folder with a
    // command waiting, or (encrypting) a registered folder. Completed when none.
    // `pendingCommands` and (encrypting) `registered` as check() read them.
    Outcome checkIdentities(const FolderCipher::Tree& tree,
                            const QList<CommandJournal::Command>& pendingCommands,
                            const QStringList& registered);
    // Decrypting a folder with a manifest: keeps in the plan only the files the encryption left, as it left them,
    // and the manifest's other files in `remainder`.
    // RegistryRefused when the manifest's files can no longer be read.
    std::optional<Outcome> keepEncryptedFiles(const FolderManifest::Summary& manifest, Outcome* outcome);
    // Decrypting: FolderMoved when the folder is not the one recorded (`recorded`, the manifest's) and that one is
    // found beside it.
    std::optional<Outcome> recordedFolderElsewhere(const FileIdentity& recorded) const;
    // HoldsRegisteredFile when a planned file (`byIdentity` gives the planned files of known identity, sorted by it;
    // asked only once another folder's manifest has a file to look up) is in the manifest of a folder other than this
    // one.
    std::optional<Outcome>
    reachesRegisteredFile(const std::function<const std::vector<qsizetype>&()>& byIdentity) const;
    Outcome pendingRecovery(const CommandJournal::Command& pending) const;
    // HoldsProgram when the plan takes in the executable or the guide of this program.
    std::optional<Outcome> holdsProgramFiles() const;

    Kind commandKind;
    FolderRegistry& registry;
    QString folderPath;
    QString password;
    // The listing itself is not kept: its paths live on in the plan's files, which run() walks.
    qsizetype listedFiles = 0;
    JournaledWalk::Plan plan;
    /// Decrypting: the manifest's files this decryption leaves encrypted (not found, or changed since).
    FolderManifest::Manifest remainder;
    FileIdentity folderIdentity;
    bool passwordAccepted = false;
    // From check() to run(): the password's key, derived once; and the verifier the record takes: decrypting, the one
    // its row holds (empty when the row holds none, as a row of an old version with the password itself), encrypting,
    // one made beside the listing.
    QByteArray key;
    QString recordVerifier;
    Outcome checked; // what check() found, for run() to pass on
    // While run() walks: its record, for recordCancel().
    CommandJournal* runningJournal = nullptr;
    qint64 runningId = 0;
    JournaledWalk::Options walkOptions;
};
