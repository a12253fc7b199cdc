#include "registry/InstanceLock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QSysInfo>

#include <memory>

namespace {

struct ProcessLock
{
    QMutex mutex;
    std::unique_ptr<QLockFile> file;
};

ProcessLock& processLock()
{
    // Destroyed at the end of the process, which removes a lock still held.
    static ProcessLock lock;
    return lock;
}

InstanceLock::State takeFile(QLockFile& lock)
{
    // Held for the whole run, however long: its age says nothing. A lock left by a copy that is gone is still
    // recognised, by the process id written into it, and taken over.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        return InstanceLock::State::Held;
    }
    if (lock.error() != QLockFile::LockFailedError) {
        return InstanceLock::State::CannotCreate; // PermissionError, or UnknownError for a full disk
    }
    qint64 owner = 0;
    QString host;
    if (lock.getLockInfo(&owner, &host, nullptr)) {
        // It names a running process: tryLock takes over one that is gone. Unless the running process is this one,
        // which holds no lock on the file: a copy that had this process's id before a restart of the system (on
        // Windows ids come round again, and Qt cannot tell one boot from the next there) left it.
        const bool thisProcess =
            owner == QCoreApplication::applicationPid() && (host.isEmpty() || host == QSysInfo::machineHostName());
        if (!thisProcess) {
            return InstanceLock::State::HeldByAnother;
        }
    }
    // A lock file naming no process (cut short while being written, by a power loss say) never counts as stale, and
    // would keep the program from ever taking the lock again. Removing it fails while a running copy holds it, so
    // this cannot take the lock from a live owner.
    if (!lock.removeStaleLockFile()) {
        // Not removable: a folder or an immutable file in its place, or a folder that cannot be written. (A copy that
        // has just created its file and not yet written its id into it ends up here too, for a moment; it is named
        // by the next attempt.)
        return InstanceLock::State::CannotCreate;
    }
    if (lock.tryLock(0)) {
        return InstanceLock::State::Held;
    }
    return lock.error() == QLockFile::LockFailedError ? InstanceLock::State::HeldByAnother
                                                      : InstanceLock::State::CannotCreate;
}

} // namespace

QString InstanceLock::filePathFor(const QString& databaseFile)
{
    return QFileInfo(databaseFile).absoluteFilePath() + QStringLiteral(".lock");
}

InstanceLock::State InstanceLock::take(const QString& databaseFile)
{
    const QString path = filePathFor(databaseFile);
    ProcessLock& lock = processLock();
    const QMutexLocker locker(&lock.mutex);
    // QLockFile::tryLock fails on a lock its own object holds.
    if (lock.file && lock.file->isLocked() && lock.file->fileName() == path) {
        return State::Held;
    }
    lock.file = std::make_unique<QLockFile>(path);
    return takeFile(*lock.file);
}

void InstanceLock::release()
{
    ProcessLock& lock = processLock();
    const QMutexLocker locker(&lock.mutex);
    lock.file.reset();
}
