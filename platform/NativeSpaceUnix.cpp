#include "platform/NativeSpace.h"

#include <cstdio>

#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

// File systems that never overwrite a data block in place. Measured: btrfs (a rewrite holds the old extent until
// all of it is rewritten and the transaction commits). By their design and not measured here: ZFS and bcachefs.
// ext4, XFS (a block shared by a reflink aside) and tmpfs overwrite in place.
bool fileSystemIsCopyOnWrite(const NativePathChar* path)
{
#if defined(__linux__)
    struct statfs system;
    if (::statfs(path, &system) != 0) {
        return false;
    }
    const unsigned long type = static_cast<unsigned long>(system.f_type);
    return type == 0x9123683eUL     // btrfs
           || type == 0x2fc12fc1UL  // ZFS
           || type == 0xca451a4eUL; // bcachefs
#else
    (void)path;
    return false;
#endif
}

bool fileSpace(const NativePathChar* path, FileSpace* space)
{
    struct stat status;
    if (::lstat(path, &status) != 0) {
        return false;
    }
    space->volume = static_cast<unsigned long long>(status.st_dev);
    space->size = static_cast<long long>(status.st_size);
    // st_blocks counts 512-byte units whatever the block size.
    space->allocated = static_cast<long long>(status.st_blocks) * 512;
    space->copyOnWrite = fileSystemIsCopyOnWrite(path);
    return true;
}

bool availableSpace(const NativePathChar* path, long long* available)
{
    struct statvfs system;
    if (::statvfs(path, &system) != 0) {
        return false;
    }
    *available = static_cast<long long>(system.f_bavail) * static_cast<long long>(system.f_frsize);
    return true;
}

long long systemDataToWrite()
{
#if defined(__linux__)
    // Lines such as "Dirty:  1234 kB"; read with stdio, the file is a few kilobytes.
    FILE* info = std::fopen("/proc/meminfo", "r");
    if (!info) {
        return -1;
    }
    long long total = 0;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, info)) {
        long long kilobytes = 0;
        if (std::sscanf(line, "Dirty: %lld kB", &kilobytes) == 1 ||
            std::sscanf(line, "Writeback: %lld kB", &kilobytes) == 1) {
            total += kilobytes * 1024;
            ++found;
        }
    }
    std::fclose(info);
    return found == 2 ? total : -1;
#else
    return -1;
#endif
}
