#pragma once

#include "cipher/FolderCipher.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class FolderRegistry;

/// One encryption or decryption of a folder, from the checks to the registry update, without any GUI.
///
/// Either the command completes (every file transformed and the registry updated) or it leaves every file and the
/// registry as they were and says why. The registry is changed before the first file is touched, so a registry that
/// refuses the change stops the command early; a walk that fails undoes the files and then the registry change.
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
        AlreadyEncrypted, ///< encrypt: the folder is registered
        NotEncrypted,     ///< decrypt: the folder is not registered
        WrongPassword,    ///< decrypt: the password does not match the record
        UnwritableFiles,  ///< some files cannot be opened for reading and writing; nothing was changed
        RegistryRefused,  ///< the registry could not record the change; nothing was changed
        FileFailed,       ///< a file failed during the walk; the files already done were transformed back
    };

    struct Outcome
    {
        Status status = Status::Completed;
        /// UnwritableFiles: every file that cannot be written. FileFailed: the file that failed.
        QList<FolderCipher::Problem> problems;
        /// FileFailed: files that were transformed but could not be transformed back. Empty in every normal case.
        QStringList unrestored;
        /// FileFailed: false when the registry could not be put back as it was (a rare second failure).
        bool registryRestored = true;
        /// The number of files the walk covers (valid once the checks have passed).
        int fileCount = 0;

        bool completed() const { return status == Status::Completed; }
    };

    /// Transforms the files in order with the key, stopping at the first failure; reports progress as it likes.
    using Walk = std::function<FolderCipher::WalkResult(const QStringList& files, const QByteArray& key)>;

    FolderCommand(Kind kind, FolderRegistry& registry, QString path, QString password);

    /// The password rule shared by both commands.
    [[nodiscard]] static bool isValidInput(const QString& path, const QString& password);

    /// Runs every check that needs no change: input, registry state, password, and whether each file can be
    /// written. On Completed, fileCount holds the number of files and run() may follow.
    [[nodiscard]] Outcome check();

    /// Makes the change: the registry update, then the walk. When a file fails, the files already transformed are
    /// transformed back and the registry update is undone. Call only after check() has passed.
    [[nodiscard]] Outcome run(const Walk& walk);

    Kind kind() const { return commandKind; }
    const QString& path() const { return folderPath; }

private:
    Outcome fail(Status status, QList<FolderCipher::Problem> problems = {}) const;
    QStringList transformBack(qsizetype count, const QByteArray& key, const Walk& walk) const;

    Kind commandKind;
    FolderRegistry& registry;
    QString folderPath;
    QString password;
    QStringList files;
};
