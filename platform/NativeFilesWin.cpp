#include "platform/NativeFiles.h"

#include "platform/Win32FileId.h"

#include <windows.h>

#include <cstring>
#include <utility>

bool handleIdentity(void* handle, FileIdentity* identity)
{
    // FileIdInfo (Windows 8 and later) gives ReFS's 128-bit identifiers; where the system or the file system does not
    // answer it, the older call's 64-bit index. Win32FileId.h says how either becomes the stored form.
    FILE_ID_INFO ids;
    if (GetFileInformationByHandleEx(static_cast<HANDLE>(handle), FileIdInfo, &ids, sizeof ids)) {
        unsigned long long lower = 0;
        unsigned long long upper = 0;
        static_assert(sizeof ids.FileId.Identifier == 16, "FILE_ID_128 is 16 bytes");
        std::memcpy(&lower, ids.FileId.Identifier, 8);
        std::memcpy(&upper, ids.FileId.Identifier + 8, 8);
        *identity = Win32FileId::fromFileIdInfo(ids.VolumeSerialNumber, lower, upper);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(static_cast<HANDLE>(handle), &information)) {
        return false;
    }
    *identity = Win32FileId::fromFileIndex(information.dwVolumeSerialNumber,
                                           information.nFileIndexHigh,
                                           information.nFileIndexLow);
    return true;
}

bool isOnlineOnly(unsigned long attributes)
{
    // Spelled out: older SDK headers lack the two recall attributes.
    constexpr unsigned long recallOnDataAccess = 0x00400000; // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
    constexpr unsigned long recallOnOpen = 0x00040000;       // FILE_ATTRIBUTE_RECALL_ON_OPEN
    constexpr unsigned long offline = 0x00001000;            // FILE_ATTRIBUTE_OFFLINE
    return (attributes & (recallOnDataAccess | recallOnOpen | offline)) != 0;
}

bool readDirectory(const NativePathChar* folder, std::vector<DirectoryEntry>* entries, unsigned long* hidden)
{
    entries->clear();
    std::wstring pattern(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(),
                                   FindExInfoBasic,
                                   &data,
                                   FindExSearchNameMatch,
                                   nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        // Only the root of an empty drive has no entries at all; any other folder holds "." and "..".
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::wstring name(data.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        const DWORD attributes = data.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DEVICE) {
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_HIDDEN) {
            if (hidden) {
                ++*hidden;
            }
            continue;
        }
        // Symbolic links and junctions (also volume mount points) lead elsewhere. Other reparse points, such as
        // files kept by a cloud service, are ordinary files and folders here (once their data is on this computer).
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
            continue;
        }
        const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Told from the listing: even the check's open of such a file would download it. A folder kept online
        // only is entered; its files say their own state.
        entries->push_back({name, isFolder, !isFolder && isOnlineOnly(attributes)});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

NativeFile::~NativeFile()
{
    if (handle) {
        CloseHandle(handle);
    }
}

NativeFile::OpenError NativeFile::open(const NativePathChar* path)
{
    // Others may go on reading, but no program may write to the file while its content is being rewritten.
    HANDLE opened = CreateFileW(path,
                                GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder cannot be opened this way and reports only that access was denied.
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return OpenError::NotRegular;
        }
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return OpenError::NotFound;
        case ERROR_PATH_NOT_FOUND:
            return OpenError::Replaced;
        case ERROR_ACCESS_DENIED:
            return OpenError::AccessDenied;
        case ERROR_WRITE_PROTECT:
            return OpenError::ReadOnlyDisk;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return OpenError::InUse;
        case ERROR_TOO_MANY_OPEN_FILES:
            return OpenError::TooManyFiles;
        default:
            return OpenError::Other;
        }
    }
    handle = opened;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(opened, &information)) {
        return OpenError::Other;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(opened) != FILE_TYPE_DISK) {
        return OpenError::NotRegular;
    }
    if (!handleIdentity(opened, &fileIdentity)) {
        return OpenError::Other;
    }
    fileSize = static_cast<long long>((static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                                      information.nFileSizeLow);
    linkCount = information.nNumberOfLinks;
    return OpenError::None;
}

long long NativeFile::allocated() const
{
    // The room a sparse or compressed file takes on the disk; the size itself for any other file.
    FILE_COMPRESSION_INFO information;
    if (!handle || !GetFileInformationByHandleEx(static_cast<HANDLE>(handle),
                                                 FileCompressionInfo,
                                                 &information,
                                                 sizeof information)) {
        return fileSize;
    }
    return static_cast<long long>(information.CompressedFileSize.QuadPart);
}

long long NativeFile::currentSize() const
{
    LARGE_INTEGER size;
    return handle && GetFileSizeEx(static_cast<HANDLE>(handle), &size) ? static_cast<long long>(size.QuadPart) : -1;
}

namespace {

OVERLAPPED at(long long offset)
{
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFull);
    position.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    return position;
}

DWORD piece(long long remaining)
{
    return remaining > 0x40000000 ? 0x40000000 : static_cast<DWORD>(remaining);
}

} // namespace

long long NativeFile::readAt(long long offset, char* buffer, long long length, bool* failed, int* systemError)
{
    *failed = false;
    long long done = 0;
    while (done < length) {
        OVERLAPPED position = at(offset + done);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle), buffer + done, piece(length - done), &got, &position)) {
            // Reading at or past the end of a file opened for synchronous access reports end of file this way.
            const DWORD code = GetLastError();
            *failed = code != ERROR_HANDLE_EOF;
            if (*failed && systemError) {
                *systemError = static_cast<int>(code);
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
        OVERLAPPED position = at(offset + done);
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(handle), buffer + done, piece(length - done), &put, &position)) {
            const DWORD code = GetLastError();
            why = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? IoError::NoSpace : IoError::Other;
            break;
        }
        if (put == 0) {
            why = IoError::Other;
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
    return handle && FlushFileBuffers(static_cast<HANDLE>(handle));
}

namespace {

// NtFlushBuffersFileEx (ntdll, Windows 8 and later): with FLUSH_FLAGS_NO_SYNC it writes the file's cached data and
// metadata out and waits for the disk to take them, but sends no flush of the device's own cache. NTFS, FAT and
// exFAT take it; ReFS refuses. Not in the SDK headers of user mode, so declared here and loaded.
struct IoStatusBlock
{
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
using FlushBuffersFileEx = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, IoStatusBlock*);
constexpr ULONG flushFlagsNoSync = 0x00000002;

FlushBuffersFileEx flushBuffersFileEx()
{
    static const FlushBuffersFileEx function = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<FlushBuffersFileEx>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtFlushBuffersFileEx")))
                     : nullptr;
    }();
    return function;
}

} // namespace

long long openFilesAllowed(long long wanted)
{
    return wanted;
}

void NativeFile::startWriteOut(long long, long long)
{
    // Every write-out call of Windows waits until the disk has the data; on a writer thread that wait would only
    // hold the batch up. The window's flush writes it out.
}

bool NativeFile::writeOutWithoutDeviceFlush()
{
    const FlushBuffersFileEx flush = flushBuffersFileEx();
    if (!handle || !flush) {
        return false;
    }
    // Only where the flag is documented to write the data out: a network share's redirector, or another file system,
    // might take it without writing anything, and one device flush would then not cover the file.
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationByHandleW(static_cast<HANDLE>(handle),
                                       nullptr,
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       name,
                                       MAX_PATH + 1)) {
        return false;
    }
    const std::wstring fileSystem(name);
    if (fileSystem != L"NTFS" && fileSystem != L"FAT" && fileSystem != L"FAT32" && fileSystem != L"exFAT") {
        return false;
    }
    IoStatusBlock status{};
    return flush(static_cast<HANDLE>(handle), flushFlagsNoSync, nullptr, 0, &status) >= 0;
}

int NativeFile::duplicateDescriptor() const
{
    return -1;
}

bool NativeFile::close()
{
    HANDLE closing = static_cast<HANDLE>(handle);
    handle = nullptr;
    return !closing || CloseHandle(closing);
}

bool pathIdentity(const NativePathChar* path, FileIdentity* identity)
{
    // Backup semantics: folders open too. No access asked for, only the file's information.
    HANDLE opened = CreateFileW(path,
                                0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = handleIdentity(opened, identity);
    CloseHandle(opened);
    return ok;
}

NativeTree::NativeTree(NativeString root) : rootPath(std::move(root)) {}

NativeTree::~NativeTree() = default;

std::unique_ptr<NativeTree> NativeTree::branch()
{
    // Paths are joined here; the walk checks every file's identity.
    return std::make_unique<NativeTree>(rootPath);
}

namespace {

NativeString joined(const NativeString& root, const NativeString& relative)
{
    if (relative.empty()) {
        return root;
    }
    const bool separated = !root.empty() && (root.back() == L'\\' || root.back() == L'/');
    return separated ? root + relative : root + L'\\' + relative;
}

} // namespace

bool NativeTree::readFolder(const NativeString& relative,
                            std::vector<DirectoryEntry>* entries,
                            FileIdentity* identity,
                            unsigned long* hidden)
{
    const NativeString path = joined(rootPath, relative);
    return pathIdentity(path.c_str(), identity) && readDirectory(path.c_str(), entries, hidden);
}

NativeFile::OpenError NativeTree::openFile(const NativeString& relative, NativeFile* file)
{
    return file->open(joined(rootPath, relative).c_str());
}
