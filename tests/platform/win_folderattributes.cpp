// The Windows folder attributes layer against the real Win32 calls, run under Wine on Linux. Plain C++ without Qt,
// so that the MinGW-w64 cross compiler alone can build it. Exits non-zero when any check fails.

#include "platform/FolderAttributes.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int checks = 0;
int failures = 0;

void check(bool passed, const char* what)
{
    ++checks;
    if (!passed) {
        ++failures;
    }
    std::printf("%s %s\n", passed ? "PASS" : "FAIL", what);
    std::fflush(stdout);
}

// As the folder dialog gives paths: forward slashes.
std::wstring forwardSlashes(std::wstring path)
{
    for (wchar_t& c : path) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    return path;
}

// The attributes a test looks at: all but the one that only says "this is a folder".
DWORD attributesOf(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? attributes : (attributes & ~FILE_ATTRIBUTE_DIRECTORY);
}

constexpr DWORD readOnly = FILE_ATTRIBUTE_READONLY;
constexpr DWORD hiddenAttribute = FILE_ATTRIBUTE_HIDDEN;
constexpr DWORD systemAttribute = FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD archive = FILE_ATTRIBUTE_ARCHIVE;

struct Case
{
    const char* what;
    const wchar_t* name;
    DWORD before;
    bool hidden;
};

const Case cases[] = {
    {"hide a plain folder: hidden only", L"plain", 0, true},
    {"hide keeps read-only, system and archive", L"customised", readOnly | systemAttribute | archive, true},
    {"show clears only hidden", L"customised hidden", readOnly | systemAttribute | archive | hiddenAttribute, false},
    {"show a folder with only hidden: no attributes left", L"only hidden", hiddenAttribute, false},
    {"hide an already hidden folder: unchanged", L"hidden already", hiddenAttribute | systemAttribute, true},
    {"show a visible folder: unchanged", L"visible already", readOnly | systemAttribute, false},
    {"hide a folder with a Chinese name", L"\u9690\u85cf \u6587\u4ef6\u5939", systemAttribute, true},
};

// Makes the folder and gives it the attributes; returns those the file system kept. Wine keeps only hidden and
// system on folders (read-only and archive are dropped), Windows keeps all of them; the checks use what was kept,
// and hidden and system must always be kept, so that the checks cannot fade to nothing.
bool prepare(const std::wstring& path, DWORD attributes, const char* what, DWORD* kept)
{
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        std::printf("FAIL %s: cannot create the folder (error %lu)\n", what, GetLastError());
        return false;
    }
    if (attributes != 0 && !SetFileAttributesW(path.c_str(), attributes)) {
        std::printf("FAIL %s: cannot set up the attributes (error %lu)\n", what, GetLastError());
        return false;
    }
    *kept = attributesOf(path);
    const DWORD required = attributes & (hiddenAttribute | systemAttribute);
    if (*kept == INVALID_FILE_ATTRIBUTES || (*kept & required) != required) {
        std::printf("FAIL %s: set-up attributes 0x%lx read back as 0x%lx\n", what, attributes, *kept);
        return false;
    }
    if (*kept != attributes) {
        std::printf("NOTE %s: this file system keeps 0x%lx of 0x%lx on a folder; checking those\n",
                    what,
                    *kept,
                    attributes);
    }
    return true;
}

void runCase(const std::wstring& base, const Case& c)
{
    const std::wstring path = base + c.name;
    DWORD before = 0;
    if (!prepare(path, c.before, c.what, &before)) {
        check(false, c.what);
        return;
    }
    const DWORD expected = c.hidden ? (before | hiddenAttribute) : (before & ~hiddenAttribute);
    const HideResult result = FolderAttributes::setHidden(forwardSlashes(path), c.hidden);
    const DWORD after = attributesOf(path);
    if (!result.ok() || after != expected) {
        std::printf("     result %d (system error %d), attributes 0x%lx, expected 0x%lx\n",
                    static_cast<int>(result.error),
                    result.systemError,
                    after,
                    expected);
    }
    check(result.ok() && after == expected, c.what);
}

void runFailures(const std::wstring& base)
{
    const HideResult hideMissing = FolderAttributes::setHidden(forwardSlashes(base + L"missing"), true);
    check(hideMissing.error == HideError::NotFound, "hide a missing folder: reported as not found");

    const HideResult showMissing = FolderAttributes::setHidden(forwardSlashes(base + L"missing"), false);
    check(showMissing.error == HideError::NotFound, "show a missing folder: reported as not found");

    const HideResult belowMissing = FolderAttributes::setHidden(forwardSlashes(base + L"missing\\sub"), true);
    check(belowMissing.error == HideError::NotFound, "hide below a missing folder: reported as not found");

    const std::wstring file = base + L"notes.txt";
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    const DWORD fileBefore = attributesOf(file);
    const HideResult onFile = FolderAttributes::setHidden(forwardSlashes(file), true);
    check(fileBefore != INVALID_FILE_ATTRIBUTES && onFile.error == HideError::NotAFolder &&
              attributesOf(file) == fileBefore,
          "hide a file: refused, attributes unchanged");

    const std::wstring backslashed = base + L"backslashes";
    DWORD kept = 0;
    const bool made = prepare(backslashed, 0, "hide by a path with backslashes", &kept);
    const HideResult byBackslashes = FolderAttributes::setHidden(backslashed, true);
    check(made && byBackslashes.ok() && attributesOf(backslashed) == (kept | hiddenAttribute),
          "hide by a path with backslashes");
}

// Paths as the program may hand them over: longer than 260 characters, relative to the current folder, with "..".
void runPaths(const std::wstring& base)
{
    // Made through the "\\?\" form, as a folder this deep can only be made on Windows without long-path support.
    std::wstring deep = L"\\\\?\\" + base + L"deep";
    bool made = CreateDirectoryW(deep.c_str(), nullptr) != 0;
    while (made && deep.size() < 300) {
        deep += L"\\a-folder-name-of-forty-characters-long-";
        made = CreateDirectoryW(deep.c_str(), nullptr) != 0;
    }
    const std::wstring deepPlain = deep.substr(4);
    const HideResult hideDeep = FolderAttributes::setHidden(forwardSlashes(deepPlain), true);
    check(made && deepPlain.size() > MAX_PATH && hideDeep.ok() && (attributesOf(deep) & hiddenAttribute),
          "hide a folder whose path is longer than 260 characters, given without the prefix");
    const HideResult showDeep = FolderAttributes::setHidden(deep, false);
    check(showDeep.ok() && attributesOf(deep) != INVALID_FILE_ATTRIBUTES && !(attributesOf(deep) & hiddenAttribute),
          "show it again by its \\\\?\\ path");

    wchar_t current[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, current);
    DWORD kept = 0;
    const bool relativeMade = prepare(base + L"relative", 0, "hide by a path relative to the current folder", &kept);
    SetCurrentDirectoryW((base + L"deep").c_str());
    const HideResult byRelative = FolderAttributes::setHidden(L"../relative", true);
    const HideResult byDot = FolderAttributes::setHidden(L".\\..\\relative", false);
    SetCurrentDirectoryW(current);
    check(relativeMade && byRelative.ok() && byDot.ok() && attributesOf(base + L"relative") == kept,
          "hide and show by paths relative to the current folder, with . and ..");
    const HideResult byDotDot = FolderAttributes::setHidden(forwardSlashes(base + L"deep\\..\\relative"), true);
    check(byDotDot.ok() && attributesOf(base + L"relative") == (kept | hiddenAttribute),
          "hide by an absolute path with ..");
}

// A drive's root, however it is written, is refused as Linux refuses "/", and keeps its attributes.
void runRoots(const std::wstring& base)
{
    const std::wstring drive = base.substr(0, 3); // "C:\", the drive of the temporary folder
    const DWORD before = GetFileAttributesW(drive.c_str());
    const std::wstring roots[] = {
        drive,
        forwardSlashes(drive),
        drive.substr(0, 2) + L"\\.",
        L"\\\\?\\" + drive,
        base + L"..\\..\\..\\..\\..\\..\\..\\..",
    };
    bool refused = before != INVALID_FILE_ATTRIBUTES;
    for (const std::wstring& root : roots) {
        for (const bool hidden : {true, false}) {
            const HideResult result = FolderAttributes::setHidden(root, hidden);
            if (result.error != HideError::NoParent) {
                std::printf("     %ls (%s): result %d, system error %d\n",
                            root.c_str(),
                            hidden ? "hide" : "show",
                            static_cast<int>(result.error),
                            result.systemError);
                refused = false;
            }
        }
    }
    check(refused && GetFileAttributesW(drive.c_str()) == before,
          "a drive's root (C:\\, C:/, C:\\., \\\\?\\C:\\, through ..) is refused, unchanged");
    const HideResult noShare = FolderAttributes::setHidden(L"\\\\server", true);
    check(noShare.error == HideError::NotFound, "a server without a share: not found");
}

// Removes the test folders again; attributes first, since a read-only folder may not be removed. `folder` ends in a
// separator and is given in the "\\?\" form, as some are deeper than 260 characters.
void removeTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = folder + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path + L"\\");
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

int main()
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        std::printf("FAIL no temporary folder (error %lu)\n", GetLastError());
        return 1;
    }
    const std::wstring base =
        std::wstring(temp) + L"quillbox-attributes-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    if (!CreateDirectoryW(base.c_str(), nullptr)) {
        std::printf("FAIL cannot create the test folder (error %lu)\n", GetLastError());
        return 1;
    }

    for (const Case& c : cases) {
        runCase(base, c);
    }
    runFailures(base);
    runPaths(base);
    runRoots(base);
    removeTree(L"\\\\?\\" + base);

    if (failures == 0) {
        std::printf("win_folderattributes: all %d checks passed\n", checks);
        return 0;
    }
    std::printf("win_folderattributes: %d of %d checks FAILED\n", failures, checks);
    return 1;
}
