/*
 * Lists folders and does positioned reads and writes on regular files through POSIX calls. A
 * NativeFile owns one descriptor: open() fills it along with the file's identity and size, the
 * transfer and flush methods use it, and close() or the destructor gives it up. Offsets come from
 * the caller, so reads and writes share no file position.
 */
#include "cipher/NativeFiles.h"

#include "cipher/UnixDataSync.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Old entries are dropped before the folder is opened, so a false return leaves the list empty.
bool readDirectory(const NativePathChar* folder, std::vector<DirectoryEntry>* entries)
{
    entries->clear();
    DIR* directory = ::opendir(folder);
    if (!directory) {
        return false;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        // Hidden, and also "." and "..".
        if (name[0] == '.') {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask without following a link.
            struct stat status;
            if (::fstatat(::dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            // A link, pipe or device ends up as DT_UNKNOWN and is dropped below, just as when
            // readdir names such a type itself.
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG || type == DT_DIR) {
            entries->push_back({name, type == DT_DIR});
        }
    }
    ::closedir(directory);
    return true;
}

NativeFile::~NativeFile()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

// Call it while no descriptor is held, since the member is overwritten. If a check after ::open
// fails, the descriptor stays held until close() or the destructor.
NativeFile::OpenError NativeFile::open(const NativePathChar* path)
{
    // O_NOFOLLOW: a name swapped for a link since the listing must not lead outside the folder. O_NONBLOCK: a name
    // swapped for a pipe must not hang the open; it makes no difference to a regular file.
    descriptor = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return OpenError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenError::AccessDenied;
        case ETXTBSY:
            return OpenError::InUse;
        case EISDIR:
        // What O_NOFOLLOW gives when the last part of the path is a link.
        case ELOOP:
            return OpenError::NotRegular;
        default:
            return OpenError::Other;
        }
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        return OpenError::Other;
    }
    if (!S_ISREG(status.st_mode)) {
        return OpenError::NotRegular;
    }
    // Taken from the descriptor, not the path, so they describe the opened file even if its name
    // now leads elsewhere.
    fileIdentity.volume = static_cast<unsigned long long>(status.st_dev);
    fileIdentity.index = static_cast<unsigned long long>(status.st_ino);
    fileSize = static_cast<long long>(status.st_size);
    return OpenError::None;
}

long long NativeFile::readAt(long long offset, char* buffer, long long length, bool* failed)
{
    *failed = false;
    long long done = 0;
    while (done < length) {
        const ssize_t got = ::pread(descriptor, buffer + done, static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *failed = true;
            break;
        }
        // End of file: a short count with *failed still false.
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

long long NativeFile::writeAt(long long offset, const char* buffer, long long length, IoError* error)
{
    long long done = 0;
    IoError why = IoError::None;
    while (done < length) {
        const ssize_t put = ::pwrite(descriptor, buffer + done, static_cast<size_t>(length - done), offset + done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Zero ends the loop too, or it could spin without progress; errno means something only
        // after a negative result.
        if (put <= 0) {
            why = put < 0 && (errno == ENOSPC || errno == EDQUOT) ? IoError::NoSpace : IoError::Other;
            break;
        }
        done += put;
    }
    if (error) {
        *error = why;
    }
    return done;
}

bool NativeFile::flushData()
{
    return descriptor >= 0 && syncFileData(descriptor);
}

bool NativeFile::close()
{
    const int closing = descriptor;
    // Cleared first, so that even after a failed close the destructor does not close a number that
    // may already belong to another file.
    descriptor = -1;
    return closing < 0 || ::close(closing) == 0;
}
