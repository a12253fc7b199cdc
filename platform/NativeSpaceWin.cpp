#include "platform/NativeSpace.h"

#include <windows.h>

bool fileSpace(const NativePathChar* path, FileSpace* space)
{
    // No access asked: only the attributes are read, so a file another program holds open still answers.
    HANDLE file = CreateFileW(path,
                              0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!known) {
        return false;
    }
    space->volume = information.dwVolumeSerialNumber;
    space->size = static_cast<long long>((static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                                         information.nFileSizeLow);
    // The room a sparse or compressed file takes on the disk; the size itself for any other file.
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(path, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        space->allocated = space->size;
    } else {
        space->allocated = static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
    }
    // NTFS and FAT overwrite in place; ReFS does too, except for blocks shared by block cloning, which is not
    // looked at here.
    space->copyOnWrite = false;
    return true;
}

bool fileSystemIsCopyOnWrite(const NativePathChar*)
{
    // NTFS and FAT overwrite in place; ReFS does too, except for blocks shared by block cloning.
    return false;
}

bool availableSpace(const NativePathChar* path, long long* available)
{
    // GetDiskFreeSpaceExW wants a folder: the file's own folder, or the path itself when it is one.
    std::wstring folder(path);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const std::wstring::size_type slash = folder.find_last_of(L"\\/");
        folder = slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash + 1);
    }
    ULARGE_INTEGER forCaller;
    if (!GetDiskFreeSpaceExW(folder.c_str(), &forCaller, nullptr, nullptr)) {
        return false;
    }
    *available = static_cast<long long>(forCaller.QuadPart);
    return true;
}

long long systemDataToWrite()
{
    // Windows offers no count of the data its cache still has to write.
    return -1;
}
