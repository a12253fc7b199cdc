#include "platform/FolderAttributes.h"

#include "platform/Win32Path.h"

#include <windows.h>

#include <vector>

namespace {

// Attributes that SetFileAttributesW cannot change. They are left out of the value written back, which changes
// nothing about them; every other attribute is written back as read, so that none is lost, including ones this
// code does not know.
constexpr DWORD unsettableAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_SPARSE_FILE |
                                       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED |
                                       FILE_ATTRIBUTE_ENCRYPTED;

HideResult failure(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
        return {HideError::NotFound, static_cast<int>(code)};
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        return {HideError::AccessDenied, static_cast<int>(code)};
    default:
        return {HideError::Failed, static_cast<int>(code)};
    }
}

// The folder's absolute path in the "\\?\" form, which no call limits to 260 characters. A relative path is taken
// from the current folder, as GetFullPathNameW resolves it (with "." and ".."); an absolute one is resolved by its
// text alone, which keeps a name's trailing dots and spaces.
bool absoluteExtended(const std::wstring& path, std::wstring* extended)
{
    std::wstring absolute = path;
    if (!Win32Path::isAbsolute(path)) {
        const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        std::vector<wchar_t> buffer(needed);
        const DWORD length = needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
        if (length == 0 || length >= needed) {
            return false;
        }
        absolute.assign(buffer.data(), length);
    }
    *extended = Win32Path::extended(absolute);
    if (extended->empty()) {
        // "\\server" without a share, or an empty path.
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    return true;
}

} // namespace

HideResult FolderAttributes::setHidden(const NativePath& path, bool hidden)
{
    std::wstring folder;
    if (!absoluteExtended(path, &folder)) {
        return failure(GetLastError());
    }
    const DWORD current = GetFileAttributesW(folder.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) {
        return failure(GetLastError());
    }
    if ((current & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {HideError::NotAFolder, 0};
    }
    // A drive's or a share's root is listed by no folder above it; the attribute would hide nothing.
    if (Win32Path::isRoot(folder)) {
        return {HideError::NoParent, 0};
    }
    if (((current & FILE_ATTRIBUTE_HIDDEN) != 0) == hidden) {
        return {};
    }

    DWORD wanted = current & ~unsettableAttributes;
    wanted = hidden ? (wanted | FILE_ATTRIBUTE_HIDDEN) : (wanted & ~FILE_ATTRIBUTE_HIDDEN);
    // NORMAL is the documented value for "no attributes" and is valid only on its own.
    if (wanted == 0) {
        wanted = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileAttributesW(folder.c_str(), wanted)) {
        return failure(GetLastError());
    }

    // Some network shares accept the call and drop the hidden attribute; that must not pass for success.
    const DWORD after = GetFileAttributesW(folder.c_str());
    if (after == INVALID_FILE_ATTRIBUTES) {
        return failure(GetLastError());
    }
    if (((after & FILE_ATTRIBUTE_HIDDEN) != 0) != hidden) {
        return {HideError::NotKept, 0};
    }
    return {};
}
