#pragma once

#include <QString>

class QSqlDatabase;

/// The one way to the registry's SQLite file (Mdata): the folder rows, the command's record and the manifests.
///
/// Qt lets a connection be used only on the thread that made it, so each thread that asks gets a named connection
/// of its own to the one file, opened on its first use with the settings every connection of the registry has, and
/// removed when that thread (a QThread) finishes. Commands run on a thread of their own (CommandSession) while the
/// window reads the list on its thread; SQLite's locks keep them apart, and one copy of the program holds the file
/// (InstanceLock).
class Store
{
public:
    /// This thread's connection to the store's file, opened now if this thread has none yet. Not open (its
    /// lastError() says why) when no file is set or it cannot be opened; every query on it then fails.
    [[nodiscard]] static QSqlDatabase connection();

    /// Makes `fileName` the store's file and opens this thread's connection to it (RegistryDatabase::open does the
    /// rest of opening the registry). The connections made for an earlier file are dropped as their threads ask
    /// again. The connection, open or not.
    [[nodiscard]] static QSqlDatabase open(const QString& fileName);

    /// Forgets the file and closes this thread's connection. Other threads' connections close when they next ask or
    /// finish; call it once no command runs.
    static void close();

    /// The store's file as it was given to open(); empty when none is set.
    [[nodiscard]] static QString fileName();

    /// The absolute path of the file this thread's connection has open; empty when none is open.
    [[nodiscard]] static QString openFilePath();

    /// Whether `table` of the open file has `column` (letter case aside): for tables an older version made.
    [[nodiscard]] static bool hasColumn(const QString& table, const QString& column);
};
