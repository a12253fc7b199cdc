#pragma once

#include <QString>

/// Opening the registry's SQLite file, through the Store (registry/Store.h).
class RegistryDatabase
{
public:
    /// The database file's name, resolved against the working directory.
    static const QString defaultFileName;

    /// Why the database cannot be opened or written, as far as SQLite and the file system tell.
    enum class Problem
    {
        None,
        ReadOnly,     ///< the file, or the folder that holds it, cannot be written
        Busy,         ///< another program holds a lock on the file
        Full,         ///< the disk that holds it has no room
        NotADatabase, ///< the file is damaged, or no SQLite database at all
        NotRegistry,  ///< a SQLite database, but not ours (no table optpath with the registry's columns)
        CannotCreate, ///< the file is not there and cannot be created in its folder
        Other,
    };

    /// Opens the file through the Store (created when absent), creates `optpath` if needed and checks that
    /// it has the registry's columns, then creates the tables of CommandJournal if needed. Where the file can be
    /// written, legacy plain-text passwords are replaced by verifiers in one transaction, with deleted content
    /// overwritten. On failure the connection is removed again, the file is left as it was, and error (if given) says
    /// why, for diagnostics only.
    [[nodiscard]] static bool open(const QString& fileName, QString* error = nullptr, Problem* problem = nullptr);

    /// Why the open database refuses to be written now: tries a write that changes nothing (rolled back) and looks
    /// at the disk's free space. None when it can be written; Other when no database is open or the cause is unknown.
    [[nodiscard]] static Problem writeProblem();
};
