#include "cipher/DataFlush.h"

#include <windows.h>

DataFlush::DataFlush(Method method) : method(method) {}

DataFlush::~DataFlush() = default;

void DataFlush::add(const NativeString& path, const FileIdentity& identity, NativeFile* open)
{
    if (!noted.empty() && noted.back().identity == identity && noted.back().path == path) {
        noted.back().open = open;
        lastOpen = open ? noted.size() - 1 : lastOpen;
        return;
    }
    noted.push_back({path, identity, open});
    lastOpen = open ? noted.size() - 1 : lastOpen;
}

void DataFlush::closing(const NativeFile* open)
{
    if (open && lastOpen < noted.size() && noted[lastOpen].open == open) {
        noted[lastOpen].open = nullptr;
    }
}

void DataFlush::keepFileSystemOf(const NativeFile&) {}

bool DataFlush::flush(NativeString* failedPath)
{
    // Windows has no flush of a whole volume for an ordinary user, so both methods flush file by file.
    const bool ok = flushEach(failedPath);
    noted.clear();
    return ok;
}

bool DataFlush::flushEach(NativeString* failedPath)
{
    for (const Noted& file : noted) {
        if (file.open) {
            if (!file.open->flushData()) {
                *failedPath = file.path;
                return false;
            }
            continue;
        }
        // FlushFileBuffers needs write access, which the walk's own handle, while open, grants no other handle.
        // A reparse point is opened as itself, never followed.
        HANDLE handle = CreateFileW(file.path.c_str(),
                                    GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                continue;
            }
            // Refused (another program holds it, access taken away): its data may still be only in the cache.
            *failedPath = file.path;
            return false;
        }
        FileIdentity identity;
        // Unknown identities (a redirector's) compare equal: flushed rather than skipped.
        const bool same = handleIdentity(handle, &identity) && identity == file.identity;
        const bool flushed = !same || FlushFileBuffers(handle);
        CloseHandle(handle);
        if (!flushed) {
            *failedPath = file.path;
            return false;
        }
    }
    return true;
}

bool DataFlush::flushFileSystems(NativeString* failedPath)
{
    return flushEach(failedPath);
}
