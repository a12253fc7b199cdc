#include "cipher/DataFlush.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the file the name stands for now, if it is still the file that was written (a name swapped for another
// file or a link since is left alone: its data is not ours to flush).
int openSame(const NativeString& path, const FileIdentity& identity)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || static_cast<unsigned long long>(status.st_dev) != identity.volume ||
        static_cast<unsigned long long>(status.st_ino) != identity.index) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool syncData(int descriptor)
{
    int result = 0;
    do {
#if defined(__APPLE__)
        // macOS keeps fsync'ed data in the drive's cache; F_FULLFSYNC asks the drive to write it.
        result = ::fcntl(descriptor, F_FULLFSYNC);
        if (result != 0) {
            result = ::fsync(descriptor);
        }
#else
        result = ::fdatasync(descriptor);
#endif
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

DataFlush::DataFlush(Method method) : method(method) {}

DataFlush::~DataFlush()
{
    for (const Volume& volume : volumes) {
        ::close(volume.descriptor);
    }
}

void DataFlush::add(const NativeString& path, const FileIdentity& identity)
{
    noted.push_back({path, identity});
}

bool DataFlush::flush(NativeString* failedPath)
{
    const bool ok = method == Method::FileSystem ? flushFileSystems(failedPath) : flushEach(failedPath);
    noted.clear();
    return ok;
}

bool DataFlush::flushEach(NativeString* failedPath)
{
    for (const Noted& file : noted) {
        const int descriptor = openSame(file.path, file.identity);
        if (descriptor < 0) {
            continue;
        }
        const bool synced = syncData(descriptor);
        ::close(descriptor);
        if (!synced) {
            *failedPath = file.path;
            return false;
        }
    }
    return true;
}

bool DataFlush::flushFileSystems(NativeString* failedPath)
{
#if defined(__linux__)
    std::vector<unsigned long long> written;
    for (const Noted& file : noted) {
        bool known = false;
        for (const Volume& volume : volumes) {
            known = known || volume.id == file.identity.volume;
        }
        if (!known) {
            const int descriptor = openSame(file.path, file.identity);
            if (descriptor < 0) {
                // The name no longer leads to the file that was written: nothing of ours to flush there.
                continue;
            }
            volumes.push_back({file.identity.volume, descriptor, file.path});
        }
        bool listed = false;
        for (const unsigned long long id : written) {
            listed = listed || id == file.identity.volume;
        }
        if (!listed) {
            written.push_back(file.identity.volume);
        }
    }
    for (const Volume& volume : volumes) {
        bool wanted = false;
        for (const unsigned long long id : written) {
            wanted = wanted || id == volume.id;
        }
        if (wanted && ::syncfs(volume.descriptor) != 0) {
            *failedPath = volume.path;
            return false;
        }
    }
    return true;
#else
    return flushEach(failedPath);
#endif
}
