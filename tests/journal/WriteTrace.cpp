// An LD_PRELOAD library that records, into a trace file, every write, flush and name change the process makes on
// the files below one folder, so that a test can rebuild what a power cut at any moment could leave on the disk.
//
//   QUILL_TRACE_ROOT   the folder whose files are traced (the tree and Mdata with its journal files; Mdata.lock is
//                      left out)
//   QUILL_TRACE_FILE   where the trace goes (outside the root)
//   QUILL_TRACE_DROP_SYNCFS=1  syncfs returns 0 without flushing: the walk's record then moves on before its data
//                      is on the disk (to show that the replay sees it)
//   QUILL_TRACE_REFUSE_WAL=1   `PRAGMA journal_mode=WAL` only asks the mode, as a SQLite without the write-ahead
//                      log answers it: the commands fall back to the rollback journal
//   QUILL_TRACE_MOVE_WRITTEN=1  the first file of the tree that is closed after a write is renamed at once (and
//                      its folder flushed), and renamed back (flushed again) at the next fsync or fdatasync: a tree
//                      changed during the walk, the file's data still in the page cache
//   QUILL_TRACE_CHEAP_VERIFIER=1  password verifiers made at libsodium's lowest Argon2id cost (a verifier carries
//                      its cost, so checking it is cheap too): a thousand completions then take seconds, not minutes
//
// Records, one after the other: a byte (the kind, see PowerCutTrace.h), the path's length (4 bytes) and the path,
// two 8-byte numbers (offset and length, or a second path's length), then the data of a write or a second path.
// Everything little-endian, as the machine writes it.
#include "journal/PowerCutTrace.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using namespace PowerCutTrace;

std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

struct Setup
{
    std::string root;
    int out = -1;
    bool dropSyncfs = false;
    bool refuseWal = false;
    bool cheapVerifier = false;
    bool moveWritten = false;
};

Setup& setup()
{
    static Setup s = [] {
        Setup made;
        const char* root = std::getenv("QUILL_TRACE_ROOT");
        const char* file = std::getenv("QUILL_TRACE_FILE");
        if (root && file) {
            made.root = root;
            while (made.root.size() > 1 && made.root.back() == '/') {
                made.root.pop_back();
            }
            made.out = static_cast<int>(
                ::syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        }
        made.dropSyncfs = std::getenv("QUILL_TRACE_DROP_SYNCFS") != nullptr;
        made.refuseWal = std::getenv("QUILL_TRACE_REFUSE_WAL") != nullptr;
        made.cheapVerifier = std::getenv("QUILL_TRACE_CHEAP_VERIFIER") != nullptr;
        made.moveWritten = std::getenv("QUILL_TRACE_MOVE_WRITTEN") != nullptr;
        return made;
    }();
    return s;
}

std::unordered_map<int, std::string>& traced()
{
    static std::unordered_map<int, std::string> fds;
    return fds;
}

bool endsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

bool underRoot(const std::string& path)
{
    const Setup& s = setup();
    if (s.out < 0 || s.root.empty() || endsWith(path, ".lock")) {
        return false;
    }
    return path == s.root ||
           (path.size() > s.root.size() && path.compare(0, s.root.size(), s.root) == 0 && path[s.root.size()] == '/');
}

std::string pathOfDescriptor(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The absolute path of `name` relative to `dirfd`, without resolving the last component.
std::string absoluteAt(int dirfd, const char* name)
{
    if (name[0] == '/') {
        return name;
    }
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        base = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    } else {
        base = pathOfDescriptor(dirfd);
    }
    return base + "/" + name;
}

void emit(Kind kind, const std::string& path, qint64 a, qint64 b, const void* data, size_t length)
{
    const int out = setup().out;
    std::string record;
    record.push_back(static_cast<char>(kind));
    const quint32 pathLength = static_cast<quint32>(path.size());
    record.append(reinterpret_cast<const char*>(&pathLength), 4);
    record.append(path);
    record.append(reinterpret_cast<const char*>(&a), 8);
    record.append(reinterpret_cast<const char*>(&b), 8);
    if (data) {
        record.append(static_cast<const char*>(data), length);
    }
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t put = static_cast<ssize_t>(::syscall(SYS_write, out, record.data() + done, record.size() - done));
        if (put <= 0) {
            return;
        }
        done += static_cast<size_t>(put);
    }
}

// The traced path of a descriptor, or empty.
std::string tracedPath(int fd)
{
    const auto found = traced().find(fd);
    return found == traced().end() ? std::string() : found->second;
}

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void noteOpen(int fd, int flags, bool existed)
{
    if (fd < 0) {
        return;
    }
    const std::string opened = pathOfDescriptor(fd);
    std::lock_guard<std::mutex> guard(lock());
    traced().erase(fd);
    if (!underRoot(opened)) {
        return;
    }
    traced()[fd] = opened;
    if (!existed && (flags & O_CREAT)) {
        emit(Kind::Create, opened, 0, 0, nullptr, 0);
    } else if (flags & O_TRUNC) {
        emit(Kind::Truncate, opened, 0, 0, nullptr, 0);
    }
}

int openCommon(int dirfd, const char* name, int flags, mode_t mode, bool large)
{
    using OpenAt = int (*)(int, const char*, int, ...);
    static const OpenAt openat64Real = real<OpenAt>("openat64");
    static const OpenAt openatReal = real<OpenAt>("openat");
    struct stat status;
    const bool existed = ::fstatat(dirfd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = (large ? openat64Real : openatReal)(dirfd, name, flags, mode);
    noteOpen(fd, flags, existed);
    return fd;
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

bool isTraced(int fd)
{
    std::lock_guard<std::mutex> guard(lock());
    return !tracedPath(fd).empty();
}

// QUILL_TRACE_MOVE_WRITTEN: the tree's descriptors written so far, and where the moved file stands.
std::unordered_map<int, bool>& writtenInTree()
{
    static std::unordered_map<int, bool> fds;
    return fds;
}
enum class Move
{
    NotYet,
    Moved,
    Back
};
Move moveState = Move::NotYet;
std::string movedFile;

void noteWrite(int fd, qint64 offset, const void* data, ssize_t written)
{
    if (written <= 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock());
    const std::string path = tracedPath(fd);
    if (!path.empty()) {
        emit(Kind::Write, path, offset, written, data, static_cast<size_t>(written));
        if (path.substr(path.rfind('/') + 1).rfind("Mdata", 0) != 0) {
            writtenInTree()[fd] = true;
        }
    }
}

// Renames a file and flushes its folder, past this library, and records both. Under the lock.
void moveFile(const std::string& from, const std::string& to)
{
    static const auto renameReal = real<int (*)(const char*, const char*)>("rename");
    static const auto fsyncReal = real<int (*)(int)>("fsync");
    if (renameReal(from.c_str(), to.c_str()) != 0) {
        return;
    }
    emit(Kind::Rename, from, 0, static_cast<qint64>(to.size()), to.data(), to.size());
    const std::string folder = from.substr(0, from.rfind('/'));
    const int descriptor =
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor >= 0 && fsyncReal(descriptor) == 0) {
        emit(Kind::SyncFolder, folder, 0, 0, nullptr, 0);
    }
    ::syscall(SYS_close, descriptor);
}

// At the first flush after the move, the file comes back under its name.
void moveBack()
{
    std::lock_guard<std::mutex> guard(lock());
    if (moveState == Move::Moved) {
        moveFile(movedFile + ".moved", movedFile);
        moveState = Move::Back;
    }
}

void noteVector(int fd, qint64 offset, const struct iovec* vector, int count, ssize_t written)
{
    qint64 left = written;
    for (int i = 0; i < count && left > 0; ++i) {
        const qint64 piece = std::min<qint64>(left, static_cast<qint64>(vector[i].iov_len));
        noteWrite(fd, offset, vector[i].iov_base, static_cast<ssize_t>(piece));
        offset += piece;
        left -= piece;
    }
}

void noteFlush(int fd, Kind kind)
{
    std::lock_guard<std::mutex> guard(lock());
    const std::string path = tracedPath(fd);
    struct stat status;
    if (kind == Kind::Sync && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        kind = Kind::SyncFolder;
    }
    if (!path.empty()) {
        emit(kind, path, 0, 0, nullptr, 0);
    }
}

void noteName(Kind kind, const std::string& path, const std::string& second)
{
    std::lock_guard<std::mutex> guard(lock());
    if (underRoot(path) || underRoot(second)) {
        emit(kind, path, 0, static_cast<qint64>(second.size()), second.data(), second.size());
    }
}

} // namespace

extern "C" {

int open(const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon(AT_FDCWD, name, flags, mode, false);
}

int open64(const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon(AT_FDCWD, name, flags, mode, true);
}

int openat(int dirfd, const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon(dirfd, name, flags, mode, false);
}

int openat64(int dirfd, const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openCommon(dirfd, name, flags, mode, true);
}

int creat(const char* name, mode_t mode)
{
    return openCommon(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode, false);
}

int creat64(const char* name, mode_t mode)
{
    return openCommon(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode, true);
}

int close(int fd)
{
    static const auto closeReal = real<int (*)(int)>("close");
    std::string moving;
    {
        std::lock_guard<std::mutex> guard(lock());
        if (setup().moveWritten && moveState == Move::NotYet && writtenInTree().count(fd)) {
            moving = tracedPath(fd);
        }
        traced().erase(fd);
        writtenInTree().erase(fd);
    }
    const int result = closeReal(fd);
    if (!moving.empty()) {
        std::lock_guard<std::mutex> guard(lock());
        movedFile = moving;
        moveFile(moving, moving + ".moved");
        moveState = Move::Moved;
    }
    return result;
}

int dup(int fd)
{
    static const auto dupReal = real<int (*)(int)>("dup");
    const int copy = dupReal(fd);
    std::lock_guard<std::mutex> guard(lock());
    const std::string path = tracedPath(fd);
    if (copy >= 0 && !path.empty()) {
        traced()[copy] = path;
    }
    return copy;
}

int fcntl(int fd, int command, ...)
{
    using Fcntl = int (*)(int, int, ...);
    static const Fcntl fcntlReal = real<Fcntl>("fcntl");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    const int result = fcntlReal(fd, command, argument);
    if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0) {
        std::lock_guard<std::mutex> guard(lock());
        const std::string path = tracedPath(fd);
        if (!path.empty()) {
            traced()[result] = path;
        }
    }
    return result;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    static const auto pwriteReal = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t written = pwriteReal(fd, data, length, offset);
    noteWrite(fd, offset, data, written);
    return written;
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset)
{
    static const auto pwriteReal = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t written = pwriteReal(fd, data, length, offset);
    noteWrite(fd, offset, data, written);
    return written;
}

ssize_t write(int fd, const void* data, size_t length)
{
    static const auto writeReal = real<ssize_t (*)(int, const void*, size_t)>("write");
    const bool wanted = isTraced(fd);
    const off_t offset = wanted ? ::lseek(fd, 0, SEEK_CUR) : 0;
    const ssize_t written = writeReal(fd, data, length);
    if (wanted) {
        noteWrite(fd, offset, data, written);
    }
    return written;
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset)
{
    static const auto pwritevReal = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    const ssize_t written = pwritevReal(fd, vector, count, offset);
    noteVector(fd, offset, vector, count, written);
    return written;
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset)
{
    static const auto pwritevReal = real<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    const ssize_t written = pwritevReal(fd, vector, count, offset);
    noteVector(fd, offset, vector, count, written);
    return written;
}

ssize_t writev(int fd, const struct iovec* vector, int count)
{
    static const auto writevReal = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const bool wanted = isTraced(fd);
    const off_t offset = wanted ? ::lseek(fd, 0, SEEK_CUR) : 0;
    const ssize_t written = writevReal(fd, vector, count);
    if (wanted) {
        noteVector(fd, offset, vector, count, written);
    }
    return written;
}

int fsync(int fd)
{
    static const auto fsyncReal = real<int (*)(int)>("fsync");
    moveBack();
    const int result = fsyncReal(fd);
    if (result == 0) {
        noteFlush(fd, Kind::Sync);
    }
    return result;
}

int fdatasync(int fd)
{
    static const auto fdatasyncReal = real<int (*)(int)>("fdatasync");
    moveBack();
    const int result = fdatasyncReal(fd);
    if (result == 0) {
        noteFlush(fd, Kind::Sync);
    }
    return result;
}

int syncfs(int fd)
{
    static const auto syncfsReal = real<int (*)(int)>("syncfs");
    if (setup().dropSyncfs) {
        return 0;
    }
    const int result = syncfsReal(fd);
    if (result == 0) {
        noteFlush(fd, Kind::SyncAll);
        std::lock_guard<std::mutex> guard(lock());
        if (tracedPath(fd).empty() && setup().out >= 0) {
            emit(Kind::SyncAll, setup().root, 0, 0, nullptr, 0);
        }
    }
    return result;
}

void sync()
{
    static const auto syncReal = real<void (*)()>("sync");
    syncReal();
    std::lock_guard<std::mutex> guard(lock());
    if (setup().out >= 0) {
        emit(Kind::SyncAll, setup().root, 0, 0, nullptr, 0);
    }
}

// sync_file_range starts write-out but waits for no disk cache: not a flush, so it passes untraced.

int ftruncate(int fd, off_t length)
{
    static const auto ftruncateReal = real<int (*)(int, off_t)>("ftruncate");
    const int result = ftruncateReal(fd, length);
    if (result == 0) {
        std::lock_guard<std::mutex> guard(lock());
        const std::string path = tracedPath(fd);
        if (!path.empty()) {
            emit(Kind::Truncate, path, length, 0, nullptr, 0);
        }
    }
    return result;
}

int ftruncate64(int fd, off64_t length)
{
    return ftruncate(fd, static_cast<off_t>(length));
}

int unlink(const char* name)
{
    static const auto unlinkReal = real<int (*)(const char*)>("unlink");
    const std::string path = absoluteAt(AT_FDCWD, name);
    const int result = unlinkReal(name);
    if (result == 0) {
        noteName(Kind::Unlink, path, std::string());
    }
    return result;
}

int unlinkat(int dirfd, const char* name, int flags)
{
    static const auto unlinkatReal = real<int (*)(int, const char*, int)>("unlinkat");
    const std::string path = absoluteAt(dirfd, name);
    const int result = unlinkatReal(dirfd, name, flags);
    if (result == 0) {
        noteName(Kind::Unlink, path, std::string());
    }
    return result;
}

int rename(const char* from, const char* to)
{
    static const auto renameReal = real<int (*)(const char*, const char*)>("rename");
    const std::string a = absoluteAt(AT_FDCWD, from);
    const std::string b = absoluteAt(AT_FDCWD, to);
    const int result = renameReal(from, to);
    if (result == 0) {
        noteName(Kind::Rename, a, b);
    }
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static const auto renameatReal = real<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string a = absoluteAt(fromDir, from);
    const std::string b = absoluteAt(toDir, to);
    const int result = renameatReal(fromDir, from, toDir, to);
    if (result == 0) {
        noteName(Kind::Rename, a, b);
    }
    return result;
}

// Qt's SQLite driver prepares its statements in UTF-16.
int sqlite3_prepare16_v2(void* db, const void* sql, int bytes, void** statement, const void** tail)
{
    using Prepare = int (*)(void*, const void*, int, void**, const void**);
    // SQLite comes with Qt's driver plugin, loaded later and on its own: not found by RTLD_NEXT.
    static const Prepare prepareReal = reinterpret_cast<Prepare>(
        ::dlsym(::dlopen("libsqlite3.so.0", RTLD_NOLOAD | RTLD_LAZY), "sqlite3_prepare16_v2"));
    static const char16_t enter[] = u"PRAGMA journal_mode=WAL";
    static const char16_t ask[] = u"PRAGMA journal_mode";
    const size_t enterBytes = sizeof enter - sizeof(char16_t);
    if (setup().refuseWal && sql && (bytes < 0 || static_cast<size_t>(bytes) >= enterBytes) &&
        std::memcmp(sql, enter, enterBytes) == 0) {
        return prepareReal(db, ask, -1, statement, tail);
    }
    return prepareReal(db, sql, bytes, statement, tail);
}

int crypto_pwhash_str_alg(char* out,
                          const char* password,
                          unsigned long long length,
                          unsigned long long opslimit,
                          size_t memlimit,
                          int algorithm)
{
    using Hash = int (*)(char*, const char*, unsigned long long, unsigned long long, size_t, int);
    static const Hash hashReal = real<Hash>("crypto_pwhash_str_alg");
    if (setup().cheapVerifier) {
        opslimit = 1;
        memlimit = 8192;
    }
    return hashReal(out, password, length, opslimit, memlimit, algorithm);
}

} // extern "C"
