// Defines pread() itself, so the fortified inline wrappers of the C headers must stay out.
#undef _FORTIFY_SOURCE

#include "SlowDisk.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Slowing
{
    std::string root;
    long delayMs = 0;
    long calls = 0; // still to slow; -1: all
};

std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

Slowing slowing[2];

// One slowed call of an operation at a time, as one disk head takes them: how long a step takes then does not depend
// on how many threads share it.
std::mutex& oneAtATime(int operation)
{
    static std::mutex mutexes[2];
    return mutexes[operation];
}

bool below(int fd, const std::string& root)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return false;
    }
    target[length] = '\0';
    return strncmp(target, root.c_str(), root.size()) == 0 &&
           (target[root.size()] == '\0' || target[root.size()] == '/');
}

void wait(int operation, int fd)
{
    long delayMs = 0;
    {
        const std::lock_guard<std::mutex> guard(lock());
        Slowing& s = slowing[operation];
        if (s.calls == 0 || s.root.empty() || !below(fd, s.root)) {
            return;
        }
        if (s.calls > 0) {
            --s.calls;
        }
        delayMs = s.delayMs;
    }
    const std::lock_guard<std::mutex> serial(oneAtATime(operation));
    timespec delay{delayMs / 1000, (delayMs % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void quillSlowDiskSet(int operation, const char* root, long delayMs, long calls)
{
    const std::lock_guard<std::mutex> guard(lock());
    slowing[operation] = {root, delayMs, calls};
}

void quillSlowDiskClear()
{
    const std::lock_guard<std::mutex> guard(lock());
    slowing[SlowDiskRead] = {};
    slowing[SlowDiskFlush] = {};
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    wait(SlowDiskRead, fd);
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    wait(SlowDiskRead, fd);
    return real(fd, buffer, count, offset);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    wait(SlowDiskFlush, fd);
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    wait(SlowDiskFlush, fd);
    return real(fd);
}

int syncfs(int fd)
{
    static const auto real = next<int (*)(int)>("syncfs");
    wait(SlowDiskFlush, fd);
    return real(fd);
}
}

namespace {

// Preloaded into a program of its own, the library takes its reads' slowing from the environment. Defined after
// `slowing`, so initialised after it.
const bool slowedFromEnvironment = [] {
    const char* setting = getenv("QUILL_SLOWDISK_READ");
    const char* colon = setting ? strchr(setting, ':') : nullptr;
    if (colon) {
        quillSlowDiskSet(SlowDiskRead, colon + 1, strtol(setting, nullptr, 10), -1);
    }
    return colon != nullptr;
}();

} // namespace
