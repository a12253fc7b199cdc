#pragma once

#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs mounted on a folder for as long as the object lives, in a mount namespace of this thread's own (so
// the rest of the machine never sees it, and it goes with the process should the test be killed). Needs root;
// isMounted() says whether it worked. Child processes and threads started from this thread afterwards share the
// namespace; threads started before keep the one they had.
class TmpfsMount
{
public:
    TmpfsMount(const QString& folder, qint64 bytes) : path(QFile::encodeName(folder))
    {
        const QByteArray options = "size=" + QByteArray::number(bytes);
        mounted = enterOwnNamespace() && ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) == 0;
    }

    // Enters the namespace (once per process). A test whose windows run their commands on threads of their own calls
    // it before it makes the first window, so that those threads see the disks it mounts later.
    static bool enterOwnNamespace()
    {
        static const bool ownNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return ownNamespace;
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
