#pragma once

#include <QByteArray>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

// Files under names taken as bytes, which need not be valid UTF-8 and so cannot go through QString (Linux).
namespace RawNames {

// Creates the file with the content, and any folders above it, under the exact bytes of the path.
inline bool writeFile(const QByteArray& path, const QByteArray& content)
{
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1)) {
        const QByteArray folder = path.left(slash);
        if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}

using Snapshot = std::map<QByteArray, QByteArray>; // path below the root -> content, "<folder>" for a folder

// Every entry below the root with its content, names as bytes.
inline void snapshotInto(const QByteArray& root, const QByteArray& below, Snapshot& snapshot)
{
    DIR* directory = ::opendir((root + below).constData());
    if (!directory) {
        snapshot[below] = "<unreadable folder>";
        return;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        const QByteArray relative = below + '/' + name;
        struct stat status;
        if (::lstat((root + relative).constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
            snapshot[relative] = "<folder>";
            snapshotInto(root, relative, snapshot);
            continue;
        }
        QByteArray content;
        const int fd = ::open((root + relative).constData(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t got = 0; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            content.append(buffer, got);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        snapshot[relative] = content;
    }
    ::closedir(directory);
}

inline Snapshot snapshot(const QByteArray& root)
{
    Snapshot taken;
    snapshotInto(root, QByteArray(), taken);
    return taken;
}

} // namespace RawNames
