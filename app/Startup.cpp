#include "app/Startup.h"

#include "registry/RegistryDatabase.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>

namespace {

// False only when another running copy holds the lock. Two copies on one registry would each take the other's
// command in progress for an interrupted one and run it a second time over the same files.
bool takeInstanceLock(QLockFile& lock)
{
    // Held for the whole run, however long: its age says nothing. A lock left by a copy that is gone is still
    // recognised, by the process id written into it, and taken over.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        return true;
    }
    if (lock.error() != QLockFile::LockFailedError) {
        // The lock file cannot be created (PermissionError, UnknownError): the folder cannot be written, or the disk
        // is full. Going on without the lock is the lesser harm: refusing would lock the user out of the folders
        // this registry knows, and where the folder cannot be written SQLite cannot write Mdata either, so no
        // second copy could record or complete a command there.
        return true;
    }
    if (lock.getLockInfo(nullptr, nullptr, nullptr)) {
        return false; // it names a running process: tryLock takes over the lock of one that is gone
    }
    // A lock file naming no process (cut short while being written, by a power loss say) never counts as stale, and
    // would keep the program from ever starting again. Removing it fails while a running copy holds it, so this
    // cannot take the lock from a live owner.
    return (lock.removeStaleLockFile() && lock.tryLock(0)) || lock.error() != QLockFile::LockFailedError;
}

} // namespace

int runQuillbox(QApplication& app)
{
    // Beside the database, so that every copy started in this working directory finds it.
    QLockFile instanceLock(QFileInfo(RegistryDatabase::defaultFileName).absoluteFilePath() + QStringLiteral(".lock"));
    if (!takeInstanceLock(instanceLock)) {
        QMessageBox::information(nullptr,
                                 QStringLiteral("提示"),
                                 QStringLiteral("Quillbox 已经在运行。请使用已打开的窗口。\n"
                                                "如果看不到窗口，请双击系统托盘图标恢复窗口。"));
        return 0;
    }

    if (!RegistryDatabase::open(RegistryDatabase::defaultFileName)) {
        // Drawn before the application style is set, so it uses the platform's default style.
        QMessageBox::critical(nullptr, QStringLiteral("错误"), QStringLiteral("无法打开数据库！"));
        return 1;
    }
    QApplication::setStyle(QStringLiteral("Fusion"));

    Widget window;
    window.show();
    return app.exec();
}
