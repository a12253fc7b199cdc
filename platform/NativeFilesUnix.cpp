#include "platform/NativeFiles.h"

#include "platform/UnixDataSync.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace {

// Reads an open folder; takes the descriptor over.
bool readOpenDirectory(int descriptor, std::vector<DirectoryEntry>* entries, unsigned long* hidden)
{
    entries->clear();
    DIR* directory = ::fdopendir(descriptor);
    if (!directory) {
        ::close(descriptor);
        return false;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        const bool dotted = name[0] == '.';
        // "." and "..": the folder itself and the one above, no entries of it.
        if (dotted && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask without following a link.
            struct stat status;
            if (::fstatat(::dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR) {
            continue;
        }
        if (dotted) {
            if (hidden) {
                ++*hidden;
            }
            continue;
        }
        entries->push_back({name, type == DT_DIR});
    }
    // The descriptor may be a copy of one kept open, which shares this position.
    ::rewinddir(directory);
    ::closedir(directory);
    return true;
}

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// O_NOFOLLOW: a name swapped for a link since the listing must not lead outside the folder. O_NONBLOCK: a name
// swapped for a pipe must not hang the open; it makes no difference to a regular file.
constexpr int fileFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

#ifdef O_NOATIME
// A command reads every file twice (the check, then its turn) and rewrites it: the read's access time would dirty
// the inode once more per file, each time under the lock of the inode table's block that the threads share (a
// quarter of the check's time on many small files). The system grants it only to the file's owner (or root); once
// refused, files are opened without it for the rest of the process, as they would be by anyone.
std::atomic<bool> withoutAccessTime{true};
#endif

NativeFile::OpenError openError(int error)
{
    switch (error) {
    case ENOENT:
        return NativeFile::OpenError::NotFound;
    case ENOTDIR:
        return NativeFile::OpenError::Replaced;
    case EACCES:
    case EPERM:
        return NativeFile::OpenError::AccessDenied;
    case EROFS:
        return NativeFile::OpenError::ReadOnlyDisk;
    case ETXTBSY:
        return NativeFile::OpenError::InUse;
    case EMFILE:
    case ENFILE:
        return NativeFile::OpenError::TooManyFiles;
    case EISDIR:
    case ELOOP:
        return NativeFile::OpenError::NotRegular;
    default:
        return NativeFile::OpenError::Other;
    }
}

FileIdentity identityOf(const struct stat& status)
{
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

} // namespace

bool readDirectory(const NativePathChar* folder, std::vector<DirectoryEntry>* entries, unsigned long* hidden)
{
    entries->clear();
    const int descriptor = ::open(folder, folderFlags);
    return descriptor >= 0 && readOpenDirectory(descriptor, entries, hidden);
}

bool pathIdentity(const NativePathChar* path, FileIdentity* identity)
{
    struct stat status;
    if (::stat(path, &status) != 0) {
        return false;
    }
    *identity = identityOf(status);
    return true;
}

NativeFile::~NativeFile()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

NativeFile::OpenError NativeFile::open(const NativePathChar* path)
{
    return openAt(AT_FDCWD, path);
}

NativeFile::OpenError NativeFile::openAt(int folder, const NativePathChar* name)
{
#ifdef O_NOATIME
    if (withoutAccessTime.load(std::memory_order_relaxed)) {
        descriptor = ::openat(folder, name, fileFlags | O_NOATIME);
        // EPERM: not the file's owner (or an immutable file, which the open below refuses again).
        if (descriptor < 0 && errno == EPERM) {
            descriptor = ::openat(folder, name, fileFlags);
            if (descriptor >= 0) {
                withoutAccessTime.store(false, std::memory_order_relaxed);
            }
        }
    } else {
        descriptor = ::openat(folder, name, fileFlags);
    }
#else
    descriptor = ::openat(folder, name, fileFlags);
#endif
    if (descriptor < 0) {
        const int error = errno;
        // The last name is looked up without following a link; ENOTDIR can only come from a folder on the way.
        // Permission denied is the file's own only if the name can be looked up at all: a folder on the way that
        // may not be entered denies the lookup too.
        struct stat status;
        if (error == EACCES && ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) {
            return OpenError::FolderDenied;
        }
        return openError(error);
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        return OpenError::Other;
    }
    if (!S_ISREG(status.st_mode)) {
        return OpenError::NotRegular;
    }
    fileIdentity = identityOf(status);
    fileSize = static_cast<long long>(status.st_size);
    linkCount = static_cast<unsigned long>(status.st_nlink);
    // st_blocks counts 512-byte units whatever the block size.
    allocatedBytes = static_cast<long long>(status.st_blocks) * 512;
    return OpenError::None;
}

long long NativeFile::allocated() const
{
    return allocatedBytes;
}

long long NativeFile::currentSize() const
{
    // The end of a regular file is its size. The walk asks after every file's last write, and a seek to the end
    // costs half of an fstat (240 against 530 ns here), which fills in every field of the file's status. The walk
    // reads and writes at given offsets, so the descriptor's own position is nobody's.
    if (descriptor < 0) {
        return -1;
    }
    const off_t end = ::lseek(descriptor, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<long long>(end);
}

long long NativeFile::readAt(long long offset, char* buffer, long long length, bool* failed, int* systemError)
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
            if (systemError) {
                *systemError = errno;
            }
            break;
        }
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

long long openFilesAllowed(long long wanted)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long long>(limit.rlim_cur) < wanted) {
        // The event loop polls (no select() and its 1,024 descriptors), so a higher limit is safe for the program.
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<long long>(limit.rlim_max) > wanted
                              ? static_cast<rlim_t>(wanted)
                              : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<long long>(limit.rlim_cur);
}

void NativeFile::startWriteOut(long long offset, long long length)
{
#if defined(__linux__)
    // A hint: an error here shows again at the flush that must succeed.
    if (descriptor >= 0 && length > 0) {
        static_cast<void>(::sync_file_range(descriptor, offset, length, SYNC_FILE_RANGE_WRITE));
    }
#else
    static_cast<void>(offset);
    static_cast<void>(length);
#endif
}

int NativeFile::duplicateDescriptor() const
{
    return descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

bool NativeFile::close()
{
    const int closing = descriptor;
    descriptor = -1;
    return closing < 0 || ::close(closing) == 0;
}

NativeTree::NativeTree(NativeString root) : rootPath(std::move(root)) {}

NativeTree::~NativeTree()
{
    for (const Link& link : chain) {
        ::close(link.descriptor);
    }
}

bool NativeTree::openRoot()
{
    if (chain.empty()) {
        // The chosen folder itself may be a link, or lie below one.
        const int root = ::open(rootPath.c_str(), folderFlags);
        if (root < 0) {
            return false;
        }
        chain.push_back({NativeString(), root});
    }
    return true;
}

std::unique_ptr<NativeTree> NativeTree::branch()
{
    if (!openRoot()) {
        return nullptr;
    }
    const int root = ::fcntl(chain.front().descriptor, F_DUPFD_CLOEXEC, 0);
    if (root < 0) {
        return nullptr;
    }
    auto other = std::make_unique<NativeTree>(rootPath);
    other->chain.push_back({NativeString(), root});
    return other;
}

int NativeTree::folderAt(std::string_view relative)
{
    if (!openRoot()) {
        return -1;
    }
    // The names are compared where they lie in the path: a walk goes file after file through the same folders, and
    // only a folder not yet in the chain costs a copy of its name.
    size_t level = 1;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view name = relative.substr(start, end - start);
        if (level < chain.size() && std::string_view(chain[level].name) != name) {
            for (size_t i = level; i < chain.size(); ++i) {
                ::close(chain[i].descriptor);
            }
            chain.resize(level);
        }
        if (level == chain.size()) {
            NativeString owned(name);
            const int folder = ::openat(chain.back().descriptor, owned.c_str(), folderFlags | O_NOFOLLOW);
            if (folder < 0) {
                // A link (ELOOP) or a file (ENOTDIR) where the folder was.
                errno = errno == ELOOP ? ENOTDIR : errno;
                return -1;
            }
            chain.push_back({std::move(owned), folder});
        }
        ++level;
        start = end + 1;
    }
    return chain[level - 1].descriptor;
}

bool NativeTree::readFolder(const NativeString& relative,
                            std::vector<DirectoryEntry>* entries,
                            FileIdentity* identity,
                            unsigned long* hidden)
{
    entries->clear();
    const int folder = folderAt(relative);
    if (folder < 0) {
        return false;
    }
    // A copy shares the kept descriptor's position, which readOpenDirectory puts back at the start when done.
    const int reading = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (reading < 0) {
        return false;
    }
    struct stat status;
    if (::fstat(reading, &status) != 0) {
        ::close(reading);
        return false;
    }
    *identity = identityOf(status);
    return readOpenDirectory(reading, entries, hidden);
}

NativeFile::OpenError NativeTree::openFile(const NativeString& relative, NativeFile* file)
{
    const size_t slash = relative.rfind('/');
    const int folder = folderAt(std::string_view(relative).substr(0, slash == NativeString::npos ? 0 : slash));
    if (folder < 0) {
        // A folder on the way that is a link or a file now (ENOTDIR) was replaced; one that may not be entered, or
        // is gone, was not.
        switch (errno) {
        case ENOTDIR:
            return NativeFile::OpenError::Replaced;
        case EACCES:
        case EPERM:
            return NativeFile::OpenError::FolderDenied;
        default:
            return openError(errno);
        }
    }
    return file->openAt(folder, relative.c_str() + (slash == NativeString::npos ? 0 : slash + 1));
}
