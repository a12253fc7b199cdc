#pragma once

// Shared by the Unix file layer and the Unix flush: one call that puts a descriptor's data on the disk.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

inline bool syncFileData(int descriptor)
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
