// Defines pread() and pwrite() itself, so the fortified inline wrappers of the C headers must stay out.
#undef _FORTIFY_SOURCE

#include "IoFault.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t, off_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

// The single plan all the wrappers below consult. `seen` counts the calls that matched it since
// arming, and that count alone decides what the next matching call gets.
struct Fault
{
    bool armed = false;
    char path[PATH_MAX] = {};
    int operation = 0;
    long passCalls = 0;
    long partialBytes = 0;
    long failingCalls = 0;
    int errorNumber = 0;
    long seen = 0;
};

Fault fault;

ReadFunction realRead()
{
    // RTLD_NEXT finds the definition after this library in lookup order; calling pread() by name
    // here would come back to the wrapper below and recurse.
    static auto function = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "pread"));
    return function;
}

WriteFunction realWrite()
{
    static auto function = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "pwrite"));
    return function;
}

// Matches by the path the descriptor leads to, so it makes no difference how or when the file was
// opened.
bool onTarget(int fd, int operation)
{
    if (!fault.armed || fault.operation != operation) {
        return false;
    }
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() adds no terminator, so one byte of the buffer is held back for it.
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return false;
    }
    target[length] = '\0';
    return strcmp(target, fault.path) == 0;
}

enum class Action
{
    Pass,
    Partial,
    Fail,
};

// With passCalls 2, partialBytes 100 and failingCalls 1, calls 0 and 1 pass, call 2 is partial,
// call 3 fails and call 4 passes again. Each call of this function uses up one place in that
// sequence.
Action nextAction()
{
    const long call = fault.seen++;
    if (call < fault.passCalls) {
        return Action::Pass;
    }
    long index = call - fault.passCalls;
    if (fault.partialBytes > 0) {
        if (index == 0) {
            return Action::Partial;
        }
        // The partial call took index 0, so the failing calls are counted from the one after it.
        --index;
    }
    if (fault.failingCalls < 0 || index < fault.failingCalls) {
        return Action::Fail;
    }
    return Action::Pass;
}

ssize_t failure()
{
    // For a read, 0 means end of file, so errno is left alone.
    if (fault.errorNumber == 0) {
        return 0;
    }
    errno = fault.errorNumber;
    return -1;
}

size_t partialCount(size_t count)
{
    return count < static_cast<size_t>(fault.partialBytes) ? count : static_cast<size_t>(fault.partialBytes);
}

} // namespace

extern "C" {

void quillIoFaultArm(const char* path,
                     int operation,
                     long passCalls,
                     long partialBytes,
                     long failingCalls,
                     int errorNumber)
{
    // Clears the count and zeroes the path, so the copy below, one byte short of the array, stays
    // terminated.
    fault = Fault();
    strncpy(fault.path, path, sizeof fault.path - 1);
    fault.operation = operation;
    fault.passCalls = passCalls;
    fault.partialBytes = partialBytes;
    fault.failingCalls = failingCalls;
    fault.errorNumber = errorNumber;
    fault.armed = true;
}

void quillIoFaultDisarm()
{
    // onTarget() tests this flag first, so the rest of the plan can stay until the next arming
    // replaces it.
    fault.armed = false;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (!onTarget(fd, IoFaultRead)) {
        return realRead()(fd, buffer, count, offset);
    }
    switch (nextAction()) {
    case Action::Pass:
        return realRead()(fd, buffer, count, offset);
    case Action::Partial:
        return realRead()(fd, buffer, partialCount(count), offset);
    case Action::Fail:
        break;
    }
    return failure();
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    // The real write runs first and its own result is returned, so the caller learns of the resize
    // only by looking at the file. The calls are counted here rather than in nextAction(), because
    // partialBytes is a file size in this case.
    if (onTarget(fd, IoFaultResize)) {
        const ssize_t written = realWrite()(fd, buffer, count, offset);
        const long call = fault.seen++;
        if (call >= fault.passCalls && (fault.failingCalls < 0 || call < fault.passCalls + fault.failingCalls)) {
            static_cast<void>(ftruncate(fd, static_cast<off_t>(fault.partialBytes)));
        }
        return written;
    }
    if (!onTarget(fd, IoFaultWrite)) {
        return realWrite()(fd, buffer, count, offset);
    }
    switch (nextAction()) {
    case Action::Pass:
        return realWrite()(fd, buffer, count, offset);
    case Action::Partial:
        return realWrite()(fd, buffer, partialCount(count), offset);
    case Action::Fail:
        break;
    }
    return failure();
}

int fdatasync(int fd)
{
    using FlushFunction = int (*)(int);
    static auto real = reinterpret_cast<FlushFunction>(dlsym(RTLD_NEXT, "fdatasync"));
    // The && keeps flushes of other files from being counted. A failing call never reaches the
    // real flush.
    return onTarget(fd, IoFaultFlush) && nextAction() != Action::Pass ? static_cast<int>(failure()) : real(fd);
}

int syncfs(int fd)
{
    using FlushFunction = int (*)(int);
    static auto real = reinterpret_cast<FlushFunction>(dlsym(RTLD_NEXT, "syncfs"));
    // Shares one count with fdatasync(), so passCalls spans both kinds of flush.
    return onTarget(fd, IoFaultFlush) && nextAction() != Action::Pass ? static_cast<int>(failure()) : real(fd);
}

// The same calls under the names that code built with 64-bit file offsets uses.
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    // Going through the wrapper keeps both names under the same plan and count.
    return pread(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite(fd, buffer, count, offset);
}
}
