#include "platform/FolderAttributes.h"

#include <windows.h>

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
        return {HideError::NotFound, static_cast<int>(code)};
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        return {HideError::AccessDenied, static_cast<int>(code)};
    default:
        return {HideError::Failed, static_cast<int>(code)};
    }
}

} // namespace

HideResult FolderAttributes::setHidden(const NativePath& folder, bool hidden)
{
    const DWORD current = GetFileAttributesW(folder.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) {
        return failure(GetLastError());
    }
    if ((current & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {HideError::NotAFolder, 0};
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
