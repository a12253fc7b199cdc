#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class QSqlQueryModel;

/// The table `optpath` of folders this tool has encrypted, through the Store's connection of the calling thread.
///
/// Stateless: every operation runs one statement on the Store's connection. Paths are compared exactly as text.
/// Every value from the user reaches SQL as a bound parameter.
class FolderRegistry
{
public:
    /// One row of `optpath`, as stored.
    struct FolderRecord
    {
        int id = 0;
        QString name;
        QVariant pwd;
        QVariant flag;
    };

    /// Creates `optpath` unless it exists. False when the statement failed (for instance, the file is no database).
    static bool createFolderTable();

    /// True when a row with exactly this path and flag 1 exists; false otherwise or when the query fails.
    [[nodiscard]] bool isEncryptedFolder(const QString& path) const;

    /// True when the row for the path (whatever its flag) holds a verifier of the password, or the password itself
    /// as legacy plain text. False when there is no row, its pwd is NULL, or the query fails.
    [[nodiscard]] bool isPasswordCorrect(const QString& path, const QString& password) const;

    /// The paths of every row with flag 1, as stored. `ok` is false when the query failed (empty then).
    [[nodiscard]] QStringList encryptedFolders(bool* ok = nullptr) const;

    /// The name under which the path is registered among `names` (as encryptedFolders() lists them): the path itself
    /// when it is one of them, else, where names are compared without regard to case (`sensitivity`: the file
    /// system's rule, CommandJournal::pathCase), the first one written in other letters. Nothing when none is.
    [[nodiscard]] static std::optional<QString>
    registeredName(const QStringList& names, const QString& path, Qt::CaseSensitivity sensitivity);

    /// Stores a row for the path with a fresh verifier of the password and flag 1. False when nothing was stored
    /// (a row for the path exists, the database refuses writes, or the verifier could not be made).
    [[nodiscard]] bool addEncryptedFolder(const QString& path, const QString& password);

    /// Stores a row for the path with an existing verifier (PasswordVerifier::create) and flag 1. False when nothing
    /// was stored.
    [[nodiscard]] bool addFolderRecord(const QString& path, const QString& verifier);

    /// Deletes the row for the path. True when the statement ran, also when no row matched.
    [[nodiscard]] bool removeFolder(const QString& path);

    /// Deletes the row for the path and the manifest of its files, in one transaction: for a folder that is gone, on
    /// the user's wish. False when nothing changed.
    [[nodiscard]] bool forgetFolder(const QString& path);

    /// The row for exactly this path, or nothing when there is none or the query fails.
    [[nodiscard]] std::optional<FolderRecord> folderRecord(const QString& path) const;

    /// The path stored under the id, or nothing when there is no such row or the query fails.
    [[nodiscard]] std::optional<QString> folderPathForId(int id) const;

    /// Points the model at id, name and pwd of every row (used once, when the main window is built).
    void loadFolderList(QSqlQueryModel* model) const;

    /// Points the model at id and name of every row (after every change to the table).
    void reloadFolderList(QSqlQueryModel* model) const;
};
