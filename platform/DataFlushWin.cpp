#include "platform/DataFlush.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>

// The flush goes through the handles that wrote: a handle opened anew needs write access, which Windows refuses while
// the walk's own handle (it shares reading only) or another program's reading handle with read-only sharing (a
// backup, a sync, a preview) is open, and a name renamed meanwhile would not lead to the file. Every flush call
// waits until the disk has the data, and each FlushFileBuffers also flushes the device's cache, the slow part on a
// USB stick or a hard disk; so all of a volume's files but one are written out without it, and the last one's full
// flush makes them durable together (the device's cache flush covers every write it has taken). Flushing a whole
// volume through a handle to it would need an administrator.

DataFlush::DataFlush(Method method) : method(method) {}

DataFlush::~DataFlush() = default;

bool DataFlush::flushesThroughHandles()
{
    return true;
}

void DataFlush::add(const NativeString& path, const FileIdentity& identity, NativeFile* open)
{
    if (!noted.empty() && noted.back().identity == identity && noted.back().path == path) {
        noted.back().open = open;
        noted.back().kept.reset();
        lastOpen = open ? noted.size() - 1 : lastOpen;
        return;
    }
    noted.push_back({path, identity, open, {}});
    lastOpen = open ? noted.size() - 1 : lastOpen;
}

void DataFlush::keep(const NativeString& path, const FileIdentity& identity, std::shared_ptr<NativeFile> handle)
{
    NativeFile* const open = handle.get();
    add(path, identity, open);
    noted.back().kept = std::move(handle);
}

void DataFlush::closing(const NativeFile* open)
{
    for (size_t i = 0; open && i < noted.size(); ++i) {
        if (noted[i].open != open) {
            continue;
        }
        // Its last chance to be flushed through the handle that wrote it; a failure stops the next flush.
        if (!noted[i].open->flushData() && closingFailed.empty()) {
            closingFailed = noted[i].path;
        }
        noted.erase(noted.begin() + static_cast<std::ptrdiff_t>(i));
        lastOpen = noted.size();
        return;
    }
}

void DataFlush::keepFileSystemOf(const NativeFile&) {}

bool DataFlush::flush(NativeString* failedPath)
{
    // Windows has no flush of a whole volume for an ordinary user, so both methods flush file by file.
    lastFailure = IoError::None;
    bool ok = closingFailed.empty();
    if (!ok) {
        lastFailure = IoError::Other;
        *failedPath = closingFailed;
        closingFailed.clear();
    } else {
        ok = flushEach(noted, failedPath);
    }
    // The kept handles close whatever happened; the walk stops on a failure and reaches its files anew.
    for (Noted& file : noted) {
        if (file.kept && !file.kept->close() && ok) {
            ok = false;
            lastFailure = IoError::Other;
            *failedPath = file.path;
        }
    }
    noted.clear();
    lastOpen = 0;
    return ok;
}

DataFlush::Notes DataFlush::take()
{
    Notes taken = std::move(noted);
    noted.clear();
    lastOpen = 0;
    return taken;
}

bool DataFlush::flush(Notes notes, NativeString* failedPath)
{
    // The walk flushes on its own thread here and takes nothing out (flushesThroughHandles()); were notes taken, they
    // go with the ones noted since.
    noted.insert(noted.begin(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    lastOpen = noted.size();
    return flush(failedPath);
}

bool DataFlush::flushEach(const Notes& files, NativeString* failedPath)
{
    // Through its handle: written out without the device flush unless it is the volume's last one, which is flushed
    // in full after every other. A volume that refuses the cheap call (ReFS) gets a full flush for each file.
    std::vector<unsigned long long> volumes; // met so far, from the end
    std::vector<size_t> last;
    for (size_t i = files.size(); i-- > 0;) {
        const unsigned long long volume = files[i].identity.volume;
        if (files[i].open && std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) {
            volumes.push_back(volume);
            last.push_back(i);
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        NativeFile* const open = files[i].open;
        if (!open || std::find(last.begin(), last.end(), i) != last.end()) {
            continue;
        }
        const unsigned long long volume = files[i].identity.volume;
        const bool cheap =
            std::find(fullOnly.begin(), fullOnly.end(), volume) == fullOnly.end() && open->writeOutWithoutDeviceFlush();
        if (!cheap && std::find(fullOnly.begin(), fullOnly.end(), volume) == fullOnly.end()) {
            fullOnly.push_back(volume);
        }
        if (!cheap && !open->flushData()) {
            lastFailure = IoError::Other;
            *failedPath = files[i].path;
            return false;
        }
    }
    for (const size_t i : last) {
        if (!files[i].open->flushData()) {
            lastFailure = IoError::Other;
            *failedPath = files[i].path;
            return false;
        }
    }
    for (const Noted& file : files) {
        if (file.open) {
            continue;
        }
        // Noted without a handle: opened by its name. A reparse point is opened as itself, never followed.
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
            lastFailure =
                error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? IoError::InUse : IoError::Other;
            *failedPath = file.path;
            return false;
        }
        FileIdentity identity;
        // Unknown identities (a redirector's) compare equal: flushed rather than skipped.
        const bool same = handleIdentity(handle, &identity) && identity == file.identity;
        const bool flushed = !same || FlushFileBuffers(handle);
        CloseHandle(handle);
        if (!flushed) {
            lastFailure = IoError::Other;
            *failedPath = file.path;
            return false;
        }
    }
    return true;
}

bool DataFlush::flushFileSystems(const Notes& files, NativeString* failedPath)
{
    return flushEach(files, failedPath);
}
