#include "registry/RegistryDatabase.h"

#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/Store.h"

#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QVariant>

#include <utility>
#include <vector>

const QString RegistryDatabase::defaultFileName = QStringLiteral("Mdata");

namespace {

bool hasRegistryColumns(QString* error)
{
    QSqlQuery query(Store::connection());
    if (!query.exec(QStringLiteral("PRAGMA table_info(optpath)"))) {
        *error = query.lastError().text();
        return false;
    }
    QSet<QString> columns;
    while (query.next()) {
        columns.insert(query.value(1).toString().toLower());
    }
    for (const char* required : {"id", "name", "pwd", "flag"}) {
        if (!columns.contains(QString::fromLatin1(required))) {
            *error = QStringLiteral("optpath has no column %1").arg(QString::fromLatin1(required));
            return false;
        }
    }
    return true;
}

// Rewrites every plain-text pwd as a verifier of the same password. All or nothing: on any failure (a read-only
// file, most commonly) the rows stay as they were, and they still match their passwords as plain text.
void replacePlainTextPasswords()
{
    std::vector<std::pair<qint64, QString>> plainRows;
    {
        QSqlQuery query(Store::connection());
        if (!query.exec(QStringLiteral("SELECT id, pwd FROM optpath WHERE pwd IS NOT NULL"))) {
            return;
        }
        while (query.next()) {
            const QString stored = query.value(1).toString();
            if (!PasswordVerifier::isVerifier(stored)) {
                plainRows.emplace_back(query.value(0).toLongLong(), stored);
            }
        }
    }
    if (plainRows.empty()) {
        return;
    }

    QSqlDatabase db = Store::connection();
    if (!db.transaction()) {
        return;
    }
    bool ok = true;
    for (const auto& [id, password] : plainRows) {
        const QString verifier = PasswordVerifier::create(password);
        QSqlQuery update(Store::connection());
        update.prepare(QStringLiteral("UPDATE optpath SET pwd=:pwd WHERE id=:id"));
        update.bindValue(QStringLiteral(":pwd"), verifier);
        update.bindValue(QStringLiteral(":id"), id);
        if (verifier.isEmpty() || !update.exec()) {
            ok = false;
            break;
        }
    }
    if (!ok || !db.commit()) {
        db.rollback();
    }
}

// SQLite's primary result codes (sqlite3.h); Qt's driver gives the code of a failure as its native error code.
constexpr int sqliteBusy = 5;
constexpr int sqliteLocked = 6;
constexpr int sqliteReadOnly = 8;
constexpr int sqliteCorrupt = 11;
constexpr int sqliteFull = 13;
constexpr int sqliteCantOpen = 14;
constexpr int sqliteNotADatabase = 26;

// Less than this free beside the file: a failed write there is put down to the disk. A transaction needs room for its
// rollback journal or log, a few pages at the least.
constexpr qint64 nearlyFull = 256 * 1024;

bool diskNearlyFull(const QString& fileName)
{
    const QStorageInfo storage(QFileInfo(fileName).absolutePath());
    return storage.isValid() && storage.bytesAvailable() < nearlyFull;
}

RegistryDatabase::Problem problemOf(const QSqlError& error, const QString& fileName)
{
    using Problem = RegistryDatabase::Problem;
    bool numeric = false;
    const int code = error.nativeErrorCode().toInt(&numeric) & 0xff;
    if (!numeric) {
        return diskNearlyFull(fileName) ? Problem::Full : Problem::Other;
    }
    switch (code) {
    case sqliteBusy:
    case sqliteLocked:
        return Problem::Busy;
    case sqliteReadOnly:
        return Problem::ReadOnly;
    case sqliteCorrupt:
    case sqliteNotADatabase:
        return Problem::NotADatabase;
    case sqliteFull:
        return Problem::Full;
    case sqliteCantOpen:
        if (diskNearlyFull(fileName)) {
            return Problem::Full;
        }
        return QFileInfo::exists(fileName) ? Problem::ReadOnly : Problem::CannotCreate;
    default:
        break;
    }
    // An I/O error where the disk has no room left is the disk's.
    return diskNearlyFull(fileName) ? Problem::Full : Problem::Other;
}

// After the registry's table could not be made: read the file's schema to tell which of the causes it is. The
// table statement's own error does not reach here.
RegistryDatabase::Problem openingProblem(const QString& fileName)
{
    QSqlQuery schema(Store::connection());
    if (!schema.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))) {
        return problemOf(schema.lastError(), fileName);
    }
    // Readable but not writable: a new file in a folder that cannot be written, or a read-only file without optpath.
    if (diskNearlyFull(fileName)) {
        return RegistryDatabase::Problem::Full;
    }
    return QFileInfo(fileName).size() == 0 ? RegistryDatabase::Problem::CannotCreate
                                           : RegistryDatabase::Problem::ReadOnly;
}

QString journalMode()
{
    QSqlQuery mode(Store::connection());
    return mode.exec(QStringLiteral("PRAGMA journal_mode")) && mode.next() ? mode.value(0).toString() : QString();
}

} // namespace

RegistryDatabase::Problem RegistryDatabase::writeProblem()
{
    QSqlDatabase db = Store::connection();
    if (!db.isOpen()) {
        return Problem::Other;
    }
    const QString fileName = Store::openFilePath();
    QSqlQuery probe(db);
    // Rewrites the header's user version with its own value: a real write, rolled back, so nothing changes.
    if (!probe.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return problemOf(probe.lastError(), fileName);
    }
    Problem problem = Problem::None;
    if (!probe.exec(QStringLiteral("PRAGMA user_version")) || !probe.next()) {
        problem = problemOf(probe.lastError(), fileName);
    } else {
        const qint64 version = probe.value(0).toLongLong();
        probe.finish();
        if (!probe.exec(QStringLiteral("PRAGMA user_version=%1").arg(version))) {
            problem = problemOf(probe.lastError(), fileName);
        }
    }
    QSqlQuery rollback(db);
    rollback.exec(QStringLiteral("ROLLBACK"));
    if (problem == Problem::None && diskNearlyFull(fileName)) {
        problem = Problem::Full;
    }
    return problem;
}

bool RegistryDatabase::open(const QString& fileName, QString* error, Problem* problem)
{
    QString localError;
    QString& reason = error ? *error : localError;
    Problem localProblem = Problem::None;
    Problem& cause = problem ? *problem : localProblem;
    cause = Problem::None;
    bool ok = false;
    {
        QSqlDatabase db = Store::open(fileName);
        if (!db.isOpen()) {
            reason = db.lastError().text();
            cause = problemOf(db.lastError(), fileName);
        } else {
            QSqlQuery pragma(Store::connection());
            // Before the first access: a file left in write-ahead-log mode by a command cut short is then read with
            // the log's index in this process's memory instead of a mapped -shm file, which dies of SIGBUS where a
            // full copy-on-write disk has no block for it. Normal locking comes back once the log is taken in.
            pragma.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
            // Freed content (an old plain-text password, a removed row's verifier) is overwritten, not left
            // in the file's free pages.
            if (!pragma.exec(QStringLiteral("PRAGMA secure_delete=ON"))) {
                reason = pragma.lastError().text();
                cause = problemOf(pragma.lastError(), fileName);
            } else if (!FolderRegistry::createFolderTable()) {
                reason = QStringLiteral("optpath cannot be created; the file may not be a SQLite database");
                cause = openingProblem(fileName);
            } else if (!hasRegistryColumns(&reason)) {
                cause = Problem::NotRegistry;
            } else {
                // Only now, so that a file that is not ours is left as it was. A read-only file opens without them;
                // commands then refuse to start, since they cannot keep a record of their progress.
                CommandJournal::createTables();
                // A command that was cut short leaves the file in SQLite's write-ahead log mode (its batches commit
                // there); the log is taken in now and the file goes back to the classic mode that other tools expect.
                if (journalMode().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) {
                    QSqlQuery classic(Store::connection());
                    classic.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
                }
                replacePlainTextPasswords();
                // Refused while the log is still in use (it could not be taken in: a full disk, say); then the
                // file stays locked by this copy until the next start, which the lock file ensures anyway.
                QSqlQuery normal(Store::connection());
                normal.exec(QStringLiteral("PRAGMA locking_mode=NORMAL"));
                normal.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"));
                ok = true;
            }
            if (!ok) {
                db.close();
            }
        }
    }
    if (!ok) {
        Store::close();
    }
    return ok;
}
