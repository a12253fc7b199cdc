#include "registry/Store.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

namespace {

// What every thread shares: the file, and a generation that changes with it, so that a thread finds out that its
// connection is to a file the store no longer has.
struct Shared
{
    QMutex mutex;
    QString fileName;
    quint64 generation = 0;
};

Shared& shared()
{
    static Shared state;
    return state;
}

// This thread's connection, by name.
struct ThreadConnection
{
    QString name;
    quint64 generation = 0;
    bool removedAtFinish = false;
};

thread_local ThreadConnection current;

void dropCurrent()
{
    if (current.name.isEmpty()) {
        return;
    }
    {
        QSqlDatabase db = QSqlDatabase::database(current.name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(current.name);
    current.name.clear();
}

// The settings of every connection, before its first access of the file.
void configure(QSqlDatabase& db)
{
    QSqlQuery pragma(db);
    // Freed content (an old plain-text password, a removed row's verifier) is overwritten, not left in the file's
    // free pages.
    pragma.exec(QStringLiteral("PRAGMA secure_delete=ON"));
}

} // namespace

QSqlDatabase Store::connection()
{
    QString fileName;
    quint64 generation = 0;
    {
        QMutexLocker locker(&shared().mutex);
        fileName = shared().fileName;
        generation = shared().generation;
    }
    if (fileName.isEmpty()) {
        dropCurrent();
        return {};
    }
    if (!current.name.isEmpty() && current.generation == generation) {
        QSqlDatabase db = QSqlDatabase::database(current.name, false);
        if (!db.isOpen() && db.open()) {
            configure(db);
        }
        return db;
    }
    dropCurrent();
    const QString name = QStringLiteral("quillbox-store-%1-%2")
                             .arg(generation)
                             .arg(reinterpret_cast<quintptr>(QThread::currentThread()), 0, 16);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(fileName);
    if (db.open()) {
        configure(db);
    }
    current.name = name;
    current.generation = generation;
    if (!current.removedAtFinish && QThread::currentThread() != nullptr) {
        // Emitted on the finishing thread itself, where its connection may still be closed. The main thread never
        // finishes; its connection goes with close() or the process.
        current.removedAtFinish = true;
        QObject::connect(QThread::currentThread(), &QThread::finished, [] { dropCurrent(); });
    }
    return db;
}

QSqlDatabase Store::open(const QString& fileName)
{
    {
        QMutexLocker locker(&shared().mutex);
        shared().fileName = fileName;
        ++shared().generation;
    }
    return connection();
}

void Store::close()
{
    {
        QMutexLocker locker(&shared().mutex);
        shared().fileName.clear();
        ++shared().generation;
    }
    dropCurrent();
}

QString Store::fileName()
{
    QMutexLocker locker(&shared().mutex);
    return shared().fileName;
}

QString Store::openFilePath()
{
    const QSqlDatabase database = connection();
    if (!database.isOpen() || database.databaseName().isEmpty()) {
        return {};
    }
    return QFileInfo(database.databaseName()).absoluteFilePath();
}

bool Store::hasColumn(const QString& table, const QString& column)
{
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        return false;
    }
    while (query.next()) {
        if (query.value(1).toString().compare(column, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}
