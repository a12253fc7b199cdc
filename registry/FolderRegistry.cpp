/*
 * Keeps the list of encrypted folders in the SQL table `optpath` and answers questions about it,
 * holding nothing itself between calls. A new folder's password goes through
 * PasswordVerifier::create, and addFolderRecord stores the result, which isPasswordCorrect later
 * hands to PasswordVerifier::matches. The table must exist first, since without it the lookups
 * fail and report that as no match. Forgetting a folder also reaches into FolderManifest, so that
 * both deletions stand or fall together.
 */
#include "registry/FolderRegistry.h"

#include "registry/FolderManifest.h"
#include "registry/PasswordVerifier.h"
#include "registry/Store.h"

#include <QSqlDatabase>

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QVariant>

bool FolderRegistry::createFolderTable()
{
    QSqlQuery query(Store::connection());
    // UNIQUE on name makes a second insert of the same path fail, so addFolderRecord needs no
    // lookup first. AUTOINCREMENT keeps a deleted row's id from being given to a later folder.
    return query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS optpath (id INTEGER PRIMARY KEY AUTOINCREMENT,name "
                                     "TEXT NOT NULL UNIQUE,pwd TEXT,flag BOOL)"));
}

bool FolderRegistry::isEncryptedFolder(const QString& path) const
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM optpath WHERE name=:name AND flag=1"));
    query.bindValue(QStringLiteral(":name"), path);
    if (!query.exec() || !query.next()) {
        return false;
    }
    return query.value(0).toInt() > 0;
}

bool FolderRegistry::isPasswordCorrect(const QString& path, const QString& password) const
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("SELECT pwd FROM optpath WHERE name=:name"));
    query.bindValue(QStringLiteral(":name"), path);
    if (!query.exec() || !query.next()) {
        return false;
    }
    const QVariant stored = query.value(0);
    // toString() would turn NULL into an empty string, so it is caught before the comparison.
    if (stored.isNull()) {
        return false;
    }
    return PasswordVerifier::matches(stored.toString(), password);
}

QStringList FolderRegistry::encryptedFolders(bool* ok) const
{
    QSqlQuery query(Store::connection());
    QStringList names;
    bool ran = query.exec(QStringLiteral("SELECT name FROM optpath WHERE flag=1"));
    while (ran && query.next()) {
        names.append(query.value(0).toString());
    }
    // A step that fails ends the rows early, and only the error tells it from the end.
    ran = ran && !query.lastError().isValid();
    if (ok != nullptr) {
        *ok = ran;
    }
    // If a step fails after three rows, those three names are dropped, so a cut-off list cannot
    // pass for a whole one.
    return ran ? names : QStringList();
}

std::optional<QString>
FolderRegistry::registeredName(const QStringList& names, const QString& path, Qt::CaseSensitivity sensitivity)
{
    // The exact spelling wins over list order: with "/a/Docs" before "/a/docs", the path "/a/docs"
    // yields itself even when case is ignored.
    if (names.contains(path)) {
        return path;
    }
    for (const QString& name : names) {
        if (name.compare(path, sensitivity) == 0) {
            return name;
        }
    }
    return std::nullopt;
}

bool FolderRegistry::addEncryptedFolder(const QString& path, const QString& password)
{
    const QString verifier = PasswordVerifier::create(password);
    return !verifier.isEmpty() && addFolderRecord(path, verifier);
}

bool FolderRegistry::addFolderRecord(const QString& path, const QString& verifier)
{
    if (verifier.isEmpty()) {
        return false;
    }
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES (:name,:pwd,:flag)"));
    query.bindValue(QStringLiteral(":name"), path);
    query.bindValue(QStringLiteral(":pwd"), verifier);
    query.bindValue(QStringLiteral(":flag"), true);
    return query.exec();
}

bool FolderRegistry::removeFolder(const QString& path)
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("DELETE FROM optpath WHERE name=:name"));
    query.bindValue(QStringLiteral(":name"), path);
    return query.exec();
}

bool FolderRegistry::forgetFolder(const QString& path)
{
    QSqlDatabase db = Store::connection();
    if (!db.transaction()) {
        return false;
    }
    // Both deletions run on this thread's connection, hence inside the transaction. Deleting no
    // rows counts as success, so an unregistered path gives true as well.
    if (removeFolder(path) && FolderManifest::remove(path) && db.commit()) {
        return true;
    }
    // Also reached when the commit fails; a transaction left open would make the next
    // transaction() fail.
    db.rollback();
    return false;
}

std::optional<FolderRegistry::FolderRecord> FolderRegistry::folderRecord(const QString& path) const
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("SELECT id,name,pwd,flag FROM optpath WHERE name=:name"));
    query.bindValue(QStringLiteral(":name"), path);
    if (!query.exec() || !query.next()) {
        return std::nullopt;
    }
    return FolderRecord{query.value(0).toInt(), query.value(1).toString(), query.value(2), query.value(3)};
}

std::optional<QString> FolderRegistry::folderPathForId(int id) const
{
    QSqlQuery query(Store::connection());
    // The name is read by position, so it must stay the second column in createFolderTable.
    query.prepare(QStringLiteral("SELECT * FROM optpath WHERE id=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        return std::nullopt;
    }
    std::optional<QString> path;
    while (query.next()) {
        path = query.value(1).toString();
    }
    return path;
}

void FolderRegistry::loadFolderList(QSqlQueryModel* model) const
{
    model->setQuery(QStringLiteral("select id,name,pwd from optpath"), Store::connection());
}

void FolderRegistry::reloadFolderList(QSqlQueryModel* model) const
{
    // Id and name keep columns 0 and 1, as in loadFolderList.
    model->setQuery(QStringLiteral("select id,name from optpath"), Store::connection());
}
