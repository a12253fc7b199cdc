#include "platform/DataFlush.h"

#include "platform/UnixDataSync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Opens the file the name stands for now, if it is still the file that was written. -1 with `*gone` when the name
// no longer leads to it (removed, or swapped for another file or a link: that data is not ours to flush); -1
// without when the system refuses for another reason.
int openSame(const NativeString& path, const FileIdentity& identity, bool* gone)
{
    *gone = false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        *gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
        return -1;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        ::close(descriptor);
        return -1;
    }
    if (static_cast<unsigned long long>(status.st_dev) != identity.volume ||
        static_cast<unsigned long long>(status.st_ino) != identity.index) {
        ::close(descriptor);
        *gone = true;
        return -1;
    }
    return descriptor;
}

IoError failureOf(int error)
{
    return error == ENOSPC || error == EDQUOT ? IoError::NoSpace : IoError::Other;
}

} // namespace

DataFlush::DataFlush(Method method) : method(method) {}

DataFlush::~DataFlush()
{
    for (const Volume& volume : volumes) {
        ::close(volume.descriptor);
    }
}

void DataFlush::add(const NativeString& path, const FileIdentity& identity, NativeFile* open)
{
    if (!noted.empty() && noted.back().identity == identity && noted.back().path == path) {
        noted.back().open = open;
        lastOpen = open ? noted.size() - 1 : lastOpen;
        return;
    }
    noted.push_back({path, identity, open, {}});
    lastOpen = open ? noted.size() - 1 : lastOpen;
}

void DataFlush::closing(const NativeFile* open)
{
    if (open && lastOpen < noted.size() && noted[lastOpen].open == open) {
        noted[lastOpen].open = nullptr;
    }
}

bool DataFlush::flushesThroughHandles()
{
    return false;
}

void DataFlush::keep(const NativeString& path, const FileIdentity& identity, std::shared_ptr<NativeFile> handle)
{
    // The walk closes its files itself here (flushesThroughHandles()); were one handed over, it is flushed through
    // and closed with the notes, as on Windows.
    NativeFile* const open = handle.get();
    add(path, identity, open);
    noted.back().kept = std::move(handle);
}

void DataFlush::keepFileSystemOf(const NativeFile& file)
{
#if defined(__linux__)
    if (method != Method::FileSystem) {
        return;
    }
    const std::lock_guard<std::mutex> guard(volumesLock);
    for (const Volume& volume : volumes) {
        if (volume.id == file.identity().volume) {
            return;
        }
    }
    const int descriptor = file.duplicateDescriptor();
    if (descriptor >= 0) {
        volumes.push_back({file.identity().volume, descriptor, {}});
    }
#else
    static_cast<void>(file);
#endif
}

bool DataFlush::flush(NativeString* failedPath)
{
    return flush(take(), failedPath);
}

DataFlush::Notes DataFlush::take()
{
    Notes taken = std::move(noted);
    noted.clear();
    lastOpen = 0;
    // The walk may close a handle it noted before this flush is done: those files are flushed by their names.
    for (Noted& file : taken) {
        file.open = file.kept ? file.open : nullptr;
    }
    return taken;
}

bool DataFlush::flush(Notes notes, NativeString* failedPath)
{
    return method == Method::FileSystem ? flushFileSystems(notes, failedPath) : flushEach(notes, failedPath);
}

bool DataFlush::flushEach(const Notes& files, NativeString* failedPath)
{
    for (const Noted& file : files) {
        if (file.open) {
            if (!file.open->flushData()) {
                lastFailure = failureOf(errno);
                *failedPath = file.path;
                return false;
            }
            continue;
        }
        bool gone = false;
        const int descriptor = openSame(file.path, file.identity, &gone);
        if (descriptor < 0 && gone) {
            continue;
        }
        const bool synced = descriptor >= 0 && syncFileData(descriptor);
        const int error = errno;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        if (!synced) {
            lastFailure = failureOf(error);
            *failedPath = file.path;
            return false;
        }
    }
    return true;
}

bool DataFlush::flushFileSystems(const Notes& files, NativeString* failedPath)
{
#if defined(__linux__)
    // The descriptors of the file systems written, looked up (and kept) under the lock, flushed outside it: the walk
    // may note the next window's file systems meanwhile.
    std::vector<Volume> written;
    {
        const std::lock_guard<std::mutex> guard(volumesLock);
        for (const Noted& file : files) {
            const Volume* known = nullptr;
            for (const Volume& volume : volumes) {
                known = volume.id == file.identity.volume ? &volume : known;
            }
            if (!known) {
                bool gone = false;
                const int descriptor = openSame(file.path, file.identity, &gone);
                if (descriptor < 0 && gone) {
                    continue;
                }
                if (descriptor < 0) {
                    lastFailure = IoError::Other;
                    *failedPath = file.path;
                    return false;
                }
                volumes.push_back({file.identity.volume, descriptor, file.path});
                known = &volumes.back();
            }
            bool listed = false;
            for (const Volume& volume : written) {
                listed = listed || volume.id == file.identity.volume;
            }
            if (!listed) {
                written.push_back(*known);
            }
        }
    }
    for (const Volume& volume : written) {
        if (::syncfs(volume.descriptor) != 0) {
            lastFailure = failureOf(errno);
            *failedPath = volume.path;
            for (const Noted& file : files) {
                *failedPath = failedPath->empty() && file.identity.volume == volume.id ? file.path : *failedPath;
            }
            return false;
        }
    }
    return true;
#else
    return flushEach(files, failedPath);
#endif
}
