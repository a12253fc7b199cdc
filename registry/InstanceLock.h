#pragma once

#include <QString>

/// The single-copy lock: the file "<database>.lock" beside the registry database, held by the one running copy of
/// the program that may change files on that registry's behalf.
///
/// One per process, kept here rather than by its caller, so that start-up and every command consult the same one:
/// start-up takes it to find out whether another copy runs, and a command that changes files takes it (again) before
/// it does, since a copy may start while the file cannot be created and go on without it. Once taken it is held until
/// release() or the end of the process. From the thread that opened the database.
class InstanceLock
{
public:
    enum class State
    {
        Held,          ///< this process holds it
        HeldByAnother, ///< another running process holds it
        /// It cannot be created (the folder cannot be written, the disk is full, something else is in its place).
        CannotCreate,
    };

    /// The lock file of the database file: its absolute path with ".lock" appended.
    [[nodiscard]] static QString filePathFor(const QString& databaseFile);

    /// Takes the lock of the database file for this process, unless it holds it already. A lock left by a process
    /// that is gone, or one naming no process at all (cut short while being written), is taken over; so is one
    /// naming this process's own id, written on this machine under any of its names (in any letter case). QLockFile's
    /// removal lock "<lock>.rmlock" left behind by a take-over that was cut off holds up no start. A lock of another
    /// database file that this process held so far is released first.
    [[nodiscard]] static State take(const QString& databaseFile);

    /// Releases the lock this process holds, removing its file; nothing when it holds none.
    static void release();
};
