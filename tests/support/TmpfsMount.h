#pragma once

#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs mounted on a folder for as long as the object lives, in a mount namespace of this thread's own (so
// the rest of the machine never sees it, and it goes with the process should the test be killed). Needs root;
// isMounted() says whether it worked. Child processes started from this thread inherit the namespace.
class TmpfsMount
{
public:
    TmpfsMount(const QString& folder, qint64 bytes) : path(QFile::encodeName(folder))
    {
        static const bool ownNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const QByteArray options = "size=" + QByteArray::number(bytes);
        mounted = ownNamespace && ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted) {
            ::umount2(path.constData(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool isMounted() const { return mounted; }

    // From now on the file system refuses every write (EROFS), as a write-protected card does.
    bool makeReadOnly() const
    {
        return mounted && ::mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    QByteArray path;
    bool mounted = false;
};
