#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Makes a file or folder immutable for as long as the object lives (the ext4 'i' attribute, as chattr +i sets it),
// so that even root cannot write it.
class ImmutableFile
{
public:
    explicit ImmutableFile(const QString& path) : path(path) { ok = setImmutable(path, true); }
    ~ImmutableFile()
    {
        if (ok) {
            setImmutable(path, false);
        }
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool isSet() const { return ok; }

    static bool setImmutable(const QString& path, bool immutable)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

private:
    QString path;
    bool ok = false;
};
