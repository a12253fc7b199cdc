#include "registry/InstanceLock.h"

#include <QCoreApplication>
#include <QFile>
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

// The machine a lock file was written on is this one. QLockFile writes %COMPUTERNAME% on Windows (the NetBIOS name:
// capitals, at most 15 characters) and the host name elsewhere, and compares them as they are; the machine's id,
// where the file has one and this system tells its own, decides instead, as QLockFile does. Host names are compared
// without regard to case, and the DNS name's NetBIOS form counts too, so that a lock this machine wrote is recognised
// whichever of its names is in it.
bool writtenOnThisMachine(const QString& lockPath, const QString& host)
{
    QFile file(lockPath);
    if (file.open(QIODevice::ReadOnly)) {
        // pid, application, host name, machine id, boot id: one a line.
        const QList<QByteArray> lines = file.read(4096).split('\n');
        const QByteArray ours = QSysInfo::machineUniqueId();
        if (lines.size() > 3 && !lines[3].isEmpty() && !ours.isEmpty()) {
            return lines[3] == ours;
        }
    }
    if (host.isEmpty()) {
        return true;
    }
    const QString dnsName = QSysInfo::machineHostName();
    QStringList names{dnsName, dnsName.section(QLatin1Char('.'), 0, 0).left(15)};
    const QString computerName = qEnvironmentVariable("COMPUTERNAME");
    if (!computerName.isEmpty()) {
        names.append(computerName);
    }
    for (const QString& name : std::as_const(names)) {
        if (!name.isEmpty() && host.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// QLockFile guards its removal of a stale lock with a second lock file, "<lock>.rmlock", held for a moment. One left
// by a copy that was cut off meanwhile (a power loss leaves it empty, naming no process) counts as stale only after
// 30 seconds, and until then QLockFile takes over no lock at all. Taken here with a stale time of a second: a live
// copy writes its id into it at once and holds it for a moment, and removing one that a live copy holds fails (its
// lock on the file, or on Windows its handle, keeps it), so this cannot break into a take-over in progress. Waits a
// little longer than that second, so that one left just now clears too.
void clearRemovalLock(const QString& lockPath)
{
    const QString path = lockPath + QStringLiteral(".rmlock");
    if (!QFileInfo::exists(path)) {
        return;
    }
    QLockFile removal(path);
    removal.setStaleLockTime(1000);
    if (removal.tryLock(2000)) {
        removal.unlock();
    }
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
    if (QFileInfo::exists(lock.fileName() + QStringLiteral(".rmlock"))) {
        clearRemovalLock(lock.fileName());
        if (lock.tryLock(0)) {
            return InstanceLock::State::Held;
        }
        if (lock.error() != QLockFile::LockFailedError) {
            return InstanceLock::State::CannotCreate;
        }
    }
    qint64 owner = 0;
    QString host;
    if (lock.getLockInfo(&owner, &host, nullptr)) {
        // It names a running process: tryLock takes over one that is gone. Unless the running process is this one,
        // which holds no lock on the file: a copy that had this process's id before a restart of the system (on
        // Windows ids come round again, and Qt cannot tell one boot from the next there; under Wine in every new
        // session) left it.
        const bool thisProcess =
            owner == QCoreApplication::applicationPid() && writtenOnThisMachine(lock.fileName(), host);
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
