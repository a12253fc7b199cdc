// The Windows side of the cipher's file layer (cipher/NativeFilesWin.cpp), cross-built with MinGW-w64 and run under
// Wine. Plain Win32, no Qt: it checks what the folder walk relies on.
#include "cipher/NativeFiles.h"

#include "support/Win32Checks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Win32Checks::check;
using Win32Checks::writeFile;

// Returns at most the first 64 KiB, and the buffer is cut to the bytes actually read, so a failed
// read gives an empty string. The marker for a failed open matches no content expected here, so
// the comparison fails. Only reading is shared, so the open is refused while a handle with write
// access exists; close that handle first.
std::string readFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "<unreadable>";
    }
    std::string content(1 << 16, '\0');
    DWORD got = 0;
    ReadFile(file, &content[0], static_cast<DWORD>(content.size()), &got, nullptr);
    CloseHandle(file);
    content.resize(got);
    return content;
}

// Sorted because a directory listing comes in no promised order. The order is by character value,
// so expected lists must put ASCII names before the Chinese one.
std::vector<std::wstring> names(const std::vector<DirectoryEntry>& entries, bool folders)
{
    std::vector<std::wstring> result;
    for (const DirectoryEntry& entry : entries) {
        if (entry.isFolder == folders) {
            result.push_back(entry.name);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace

// The blocks build on one another: a.txt starts as the five bytes "alpha", and sub must stay empty
// until its listing has been checked, as the hard link is put there later.
int main()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so none is added. The process id keeps runs
    // at the same time out of each other's folder.
    const std::wstring root = std::wstring(temp) + L"quill-nativefiles-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"\\sub").c_str(), nullptr);
    CreateDirectoryW((root + L"\\hidden-folder").c_str(), nullptr);
    writeFile(root + L"\\a.txt", "alpha");
    writeFile(root + L"\\\u4e2d\u6587.txt", "chinese");
    writeFile(root + L"\\shortcut.lnk", "a shortcut is a file");
    writeFile(root + L"\\hidden.txt", "hidden");
    SetFileAttributesW((root + L"\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((root + L"\\hidden-folder").c_str(), FILE_ATTRIBUTE_HIDDEN);

    std::vector<DirectoryEntry> entries;
    check(readDirectory(root.c_str(), &entries), "an existing folder can be read");
    check(names(entries, false) == std::vector<std::wstring>{L"a.txt", L"shortcut.lnk", L"\u4e2d\u6587.txt"},
          "files: hidden left out, a .lnk file kept");
    check(names(entries, true) == std::vector<std::wstring>{L"sub"}, "folders: hidden left out, no . or ..");
    // The vector still holds the root's entries here, so this also proves that readDirectory drops
    // old content.
    check(readDirectory((root + L"\\sub").c_str(), &entries) && entries.empty(), "an empty folder has no entries");

    {
        NativeFile file;
        check(file.open((root + L"\\a.txt").c_str()) == NativeFile::OpenError::None, "a file opens");
        check(file.size() == 5, "its size");
        char buffer[16] = {};
        // Starts as true so that the check below proves a good read resets it.
        bool failed = true;
        // Of five bytes, four remain after offset 1, so asking for 10 gives 4.
        check(file.readAt(1, buffer, 10, &failed) == 4 && !failed, "a read stops at the end without an error");
        check(std::string(buffer, 4) == "lpha", "and reads from the offset");
        check(file.writeAt(0, "AL", 2) == 2, "a write at an offset");
        check(file.close(), "close");
        check(readFile(root + L"\\a.txt") == "ALpha", "the write landed in place, the length kept");
    }

    {
        const bool linked = CreateHardLinkW((root + L"\\sub\\link.txt").c_str(), (root + L"\\a.txt").c_str(), nullptr);
        check(linked, "a hard link can be made");
        FileIdentity first;
        FileIdentity second;
        NativeFile file;
        check(file.open((root + L"\\a.txt").c_str()) == NativeFile::OpenError::None, "one name opens");
        first = file.identity();
        NativeFile same;
        // Windows keeps share modes per file, not per name, so the handle opened through a.txt
        // also blocks link.txt.
        check(same.open((root + L"\\sub\\link.txt").c_str()) == NativeFile::OpenError::InUse,
              "while it is open, nobody may open it for writing under its other name");
        check(file.close(), "close");
        check(same.open((root + L"\\sub\\link.txt").c_str()) == NativeFile::OpenError::None, "the other name opens");
        second = same.identity();
        check(first.volume == second.volume && first.index == second.index, "two names of one file have one identity");
        NativeFile other;
        // The other object is still open on a.txt's data, so both files exist while their indexes
        // are compared. Both lie on one volume, so the index alone must differ.
        check(other.open((root + L"\\shortcut.lnk").c_str()) == NativeFile::OpenError::None &&
                  other.identity().index != first.index,
              "another file has another identity");
    }

    {
        NativeFile file;
        check(file.open((root + L"\\missing.txt").c_str()) == NativeFile::OpenError::NotFound,
              "a missing file is not created");
        check(GetFileAttributesW((root + L"\\missing.txt").c_str()) == INVALID_FILE_ATTRIBUTES, "and still missing");
        NativeFile folder;
        check(folder.open((root + L"\\sub").c_str()) == NativeFile::OpenError::NotRegular, "a folder is no file");
    }

    {
        // This handle shares both reading and writing, so the refusal below must come from the
        // sharing NativeFile itself asks for.
        HANDLE writer = CreateFileW((root + L"\\a.txt").c_str(),
                                    GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr,
                                    OPEN_EXISTING,
                                    0,
                                    nullptr);
        NativeFile file;
        check(file.open((root + L"\\a.txt").c_str()) == NativeFile::OpenError::InUse,
              "a file another program writes to is in use");
        // Deletion is not shared by this handle, so a.txt could not be deleted below while it is
        // open.
        CloseHandle(writer);
    }

    std::vector<DirectoryEntry> none;
    check(!readDirectory((root + L"\\no-such-folder").c_str(), &none) && none.empty(),
          "a missing folder cannot be read");

    SetFileAttributesW((root + L"\\hidden.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((root + L"\\hidden-folder").c_str(), FILE_ATTRIBUTE_NORMAL);
    // The link goes too, since RemoveDirectoryW removes only empty folders; the data disappears
    // with the last of its two names.
    for (const wchar_t* name :
         {L"\\sub\\link.txt", L"\\a.txt", L"\\\u4e2d\u6587.txt", L"\\shortcut.lnk", L"\\hidden.txt"}) {
        DeleteFileW((root + name).c_str());
    }
    RemoveDirectoryW((root + L"\\sub").c_str());
    RemoveDirectoryW((root + L"\\hidden-folder").c_str());
    RemoveDirectoryW(root.c_str());

    return Win32Checks::finish();
}
