#pragma once

#include <QString>

/// Opening the registry's SQLite file on Qt's default connection.
class RegistryDatabase
{
public:
    /// The database file's name, resolved against the working directory.
    static const QString defaultFileName;

    /// Opens the default connection on the file (created when absent), creates `optpath` if needed and checks that
    /// it has the registry's columns, then creates the tables of CommandJournal if needed. Where the file can be
    /// written, legacy plain-text passwords are replaced by verifiers in one transaction, with deleted content
    /// overwritten. On failure the connection is removed again, the file is left as it was, and error (if given) says
    /// why, for diagnostics only.
    [[nodiscard]] static bool open(const QString& fileName, QString* error = nullptr);

    /// The absolute path of the file the default connection has open; empty when none is open.
    static QString openFilePath();
};
