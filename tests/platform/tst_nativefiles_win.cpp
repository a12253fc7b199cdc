// The Windows side of the cipher's file layer (platform/NativeFilesWin.cpp), cross-built with MinGW-w64 and run under
// Wine. Plain Win32, no Qt: it checks what the folder walk relies on.
#include "platform/NativeFiles.h"
#include "platform/NativeSpace.h"
#include "platform/Win32FileId.h"
#include "platform/Win32Path.h"

#include "support/Win32Checks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Win32Checks::check;
using Win32Checks::writeFile;

// Reads at most 65536 bytes in a single call, enough for the short texts used here. It shares
// reading only, so it is refused while a handle that can write is open: close the NativeFile
// first, or the result is the marker.
std::string readFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "<unreadable>";
    }
    std::string content(1 << 16, '\0');
    // Stays 0 if the read fails, so the result is then an empty string and not 65536 zeros.
    DWORD got = 0;
    ReadFile(file, &content[0], static_cast<DWORD>(content.size()), &got, nullptr);
    CloseHandle(file);
    content.resize(got);
    return content;
}

// Sorted, because the order of a listing depends on the file system. The order is that of the
// UTF-16 values, so in the expected lists the Chinese name comes after the Latin ones.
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

// Also false when the folder cannot be read at all. A check that a name is absent therefore needs
// a second one that finds another name in the same folder, as the junction check does.
bool lists(const std::wstring& folder, const std::wstring& name)
{
    std::vector<DirectoryEntry> entries;
    return readDirectory(folder.c_str(), &entries) &&
           std::any_of(entries.begin(), entries.end(), [&](const DirectoryEntry& entry) { return entry.name == name; });
}

// Reading an identity and getting a usable one are two questions; requiring known() keeps two
// unknown identities from passing as the same file.
bool identityOf(const std::wstring& path, FileIdentity* identity)
{
    return pathIdentity(path.c_str(), identity) && identity->known();
}

// What this system's two calls give for one file, and whether the identity matches the one the older call gave (which
// the records written before hold).
void checkIdentityCalls(const std::wstring& path)
{
    // Asking for no access is enough to query a file and conflicts with nobody's sharing.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and main() passes one.
    HANDLE handle = CreateFileW(path.c_str(),
                                0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    FILE_ID_INFO ids;
    // Not each Windows, file system or Wine build answers this call, so a refusal is printed as a
    // note and does not fail the test.
    const bool idInfo = GetFileInformationByHandleEx(handle, FileIdInfo, &ids, sizeof ids) != 0;
    BY_HANDLE_FILE_INFORMATION older;
    const bool olderOk = GetFileInformationByHandle(handle, &older) != 0;
    FileIdentity identity;
    const bool read = handleIdentity(handle, &identity);
    CloseHandle(handle);
    if (idInfo) {
        unsigned long long lower = 0;
        unsigned long long upper = 0;
        // The identifier is 16 bytes with the low half first; the upper half is printed first so
        // that it reads as one hexadecimal number.
        std::memcpy(&lower, ids.FileId.Identifier, 8);
        std::memcpy(&upper, ids.FileId.Identifier + 8, 8);
        std::printf("NOTE FileIdInfo: serial 0x%016llx, identifier 0x%016llx%016llx\n",
                    static_cast<unsigned long long>(ids.VolumeSerialNumber),
                    upper,
                    lower);
    } else {
        std::printf("NOTE FileIdInfo not answered (error %lu): the older call is used\n", GetLastError());
    }
    if (olderOk) {
        std::printf("NOTE GetFileInformationByHandle: serial 0x%08lx, index 0x%08lx%08lx\n",
                    older.dwVolumeSerialNumber,
                    older.nFileIndexHigh,
                    older.nFileIndexLow);
    }
    check(read && identity.known(), "a file's identity is read and known");
    // Built from the older call's three 32-bit values alone, so the comparison holds
    // handleIdentity to them whichever way it came to its own answer.
    const FileIdentity before =
        Win32FileId::fromFileIndex(older.dwVolumeSerialNumber, older.nFileIndexHigh, older.nFileIndexLow);
    check(olderOk && identity == before, "it is the identity the older call gives, which existing records hold");
}

// REPARSE_DATA_BUFFER's mount point form (ntifs.h, which MinGW's windows.h does not bring).
struct MountPointBuffer
{
    // The layout is fixed by Windows: a 4-byte tag and six 2-byte fields put `paths` at byte 16
    // without padding. Adding or reordering a field breaks the request.
    DWORD tag;
    // Counts the bytes after `reserved`, that is without the first 8 of the structure.
    WORD dataLength;
    WORD reserved;
    // Offsets and lengths are in bytes, not characters. Offsets count from the start of `paths`,
    // and lengths leave out the terminating zero.
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
    // Holds both names with their zeros: for a target of n characters that is 2n + 6 units, so n
    // may reach 509.
    wchar_t paths[1024];
};

// Makes `junction` (an empty folder) a junction to the folder `target` (a path such as "C:\x"), as mklink /J does.
bool makeJunction(const std::wstring& junction, const std::wstring& target)
{
    // Fails if the name exists already, so a folder with content is never turned into a junction.
    if (!CreateDirectoryW(junction.c_str(), nullptr)) {
        return false;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT addresses the folder itself instead of whatever it may lead to;
    // the backup flag is needed to open a folder at all.
    HANDLE folder = CreateFileW(junction.c_str(),
                                GENERIC_WRITE,
                                0,
                                nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::wstring substitute = L"\\??\\" + target;
    // Zeroed as a whole, which supplies the terminating zeros that the two copies below leave out.
    MountPointBuffer buffer = {};
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.substituteOffset = 0;
    // For the target "C:\x", the substitute has 8 characters, so its length is 16 bytes; the print
    // name starts at 18, after the zero, and is 8 bytes long. The data length becomes 8 + 18 + 8 +
    // 2 = 36, and the request is 44 bytes in all.
    buffer.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    buffer.printOffset = static_cast<WORD>(buffer.substituteLength + sizeof(wchar_t));
    buffer.printLength = static_cast<WORD>(target.size() * sizeof(wchar_t));
    std::memcpy(buffer.paths, substitute.c_str(), buffer.substituteLength);
    std::memcpy(reinterpret_cast<char*>(buffer.paths) + buffer.printOffset, target.c_str(), buffer.printLength);
    // The four offsets and lengths, then both names with their terminating zeros.
    buffer.dataLength = static_cast<WORD>(8 + buffer.printOffset + buffer.printLength + sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(folder,
                                      FSCTL_SET_REPARSE_POINT,
                                      &buffer,
                                      8 + static_cast<DWORD>(buffer.dataLength), // the tag, the length, reserved
                                      nullptr,
                                      0,
                                      &returned,
                                      nullptr);
    // The empty folder stays behind in this case; the caller removes it.
    if (!made) {
        std::printf("NOTE FSCTL_SET_REPARSE_POINT failed (error %lu)\n", GetLastError());
    }
    CloseHandle(folder);
    return made != 0;
}

// Paths beyond 260 characters, in the "\\?\" form the program hands every call.
void checkLongPaths(const std::wstring& root)
{
    const std::wstring prefixed = Win32Path::extended(root);
    std::wstring deep = prefixed;
    std::wstring relative;
    bool made = true;
    // A level adds 40 characters, the name's 39 and a backslash. The loop stops at 320 or more,
    // still at least 316 without the four characters of the prefix and so well over MAX_PATH,
    // while a single name stays far below the limit for one component.
    while (made && deep.size() < 320) {
        const std::wstring name = L"a-folder-name-of-forty-characters-long-";
        deep += L"\\" + name;
        // Grows in step with `deep` but without the root and without a leading backslash, the form
        // in which NativeTree takes a path below its root.
        relative += (relative.empty() ? L"" : L"\\") + name;
        made = CreateDirectoryW(deep.c_str(), nullptr) != 0;
    }
    made = made && writeFile(deep + L"\\deep.txt", "deep");
    check(made && Win32Path::plain(deep).size() > MAX_PATH, "a tree deeper than 260 characters is made");
    check(lists(deep, L"deep.txt"), "its deepest folder is read");
    {
        NativeFile file;
        check(file.open((deep + L"\\deep.txt").c_str()) == NativeFile::OpenError::None && file.size() == 4 &&
                  file.identity().known(),
              "its file opens, with its size and identity");
    }
    FileSpace space;
    long long available = 0;
    FileIdentity fileIdentity;
    // The size is that of the text "deep". The volume must equal the one in the file's identity,
    // so that space figures and identities can be matched to the same disk.
    check(fileSpace((deep + L"\\deep.txt").c_str(), &space) && space.size == 4 &&
              identityOf(deep + L"\\deep.txt", &fileIdentity) && space.volume == fileIdentity.volume,
          "its room on the disk, on the volume of its identity");
    check(availableSpace((deep + L"\\deep.txt").c_str(), &available) && available > 0,
          "the free space of its disk, asked by the file's long path");
    FileIdentity direct;
    FileIdentity viaTree;
    std::vector<DirectoryEntry> entries;
    NativeTree tree(prefixed);
    // Two routes to one folder, the full path and the root plus a relative path, must agree on its
    // identity, or the same folder would count as two.
    check(identityOf(deep, &direct) && tree.readFolder(relative, &entries, &viaTree) && viaTree == direct &&
              entries.size() == 1,
          "the folder through NativeTree from the prefixed root: the same identity, its one file");
    {
        NativeFile byTree;
        check(tree.openFile(relative + L"\\deep.txt", &byTree) == NativeFile::OpenError::None,
              "the file through NativeTree");
    }

    // A name with a trailing dot exists only through the prefixed form, which takes it as it is.
    const std::wstring dotted = prefixed + L"\\dotted.";
    check(writeFile(dotted, "dot") && lists(prefixed, L"dotted."), "a name ending in a dot is made and listed");
    NativeFile dottedFile;
    check(dottedFile.open(dotted.c_str()) == NativeFile::OpenError::None && dottedFile.size() == 3,
          "and opens by its exact name");
    // The delete is tried only after a successful close. It needs the prefixed name too: in an
    // ordinary path Windows drops the final dot and would look for "dotted".
    check(dottedFile.close() && DeleteFileW(dotted.c_str()), "and is removed");

    std::vector<DirectoryEntry> driveRoot;
    // The first three characters are the drive with its backslash, such as "C:\", which assumes a
    // temporary folder on a drive letter. The backslash matters: in the prefixed form, "C:"
    // without it names the volume and not its root folder.
    const std::wstring drive = Win32Path::extended(root.substr(0, 3));
    FileIdentity driveIdentity;
    long long driveAvailable = 0;
    check(readDirectory(drive.c_str(), &driveRoot) && !driveRoot.empty() && identityOf(drive, &driveIdentity) &&
              availableSpace(drive.c_str(), &driveAvailable) && driveAvailable > 0,
          "the drive's root in the prefixed form is read, and its free space");

    // Removed again from the deepest folder up.
    DeleteFileW((deep + L"\\deep.txt").c_str());
    // RemoveDirectoryW takes only empty folders, so the path is cut at its last backslash after
    // each removal and the parent comes next. The loop ends at the length of the root, which
    // main() still needs.
    while (deep.size() > prefixed.size()) {
        RemoveDirectoryW(deep.c_str());
        deep.resize(deep.rfind(L'\\'));
    }
}

// The chosen folder is compared with the registered ones by identity: a junction to a registered folder, or another
// spelling of its path, must give that folder's identity.
void checkFolderIdentity(const std::wstring& root)
{
    const std::wstring target = root + L"\\Target";
    CreateDirectoryW(target.c_str(), nullptr);
    // Gives the target something to be recognised by when it is listed through the junction and
    // after the junction is gone.
    writeFile(target + L"\\inside.txt", "inside");
    CreateDirectoryW((root + L"\\Other").c_str(), nullptr);
    FileIdentity targetIdentity;
    FileIdentity otherIdentity;
    check(identityOf(target, &targetIdentity) && identityOf(root + L"\\Other", &otherIdentity) &&
              !(targetIdentity == otherIdentity),
          "two folders have two identities");

    // After the "\\?\" prefix Windows no longer resolves "..", nor turns slashes into backslashes,
    // so Win32Path::extended has to do that itself. The different case is left for the file system
    // to match.
    std::wstring spelled = root + L"/sub/../TARGET/";
    for (wchar_t& c : spelled) {
        c = c == L'\\' ? L'/' : c;
    }
    FileIdentity bySpelling;
    check(identityOf(Win32Path::extended(spelled), &bySpelling) && bySpelling == targetIdentity,
          "another spelling (slashes, another case, .., a trailing slash) is the same folder");

    const std::wstring junction = root + L"\\junction";
    // Some systems and file systems have no junctions. That is noted and not counted as a failure,
    // and the empty folder that may be left is removed.
    if (!makeJunction(junction, target)) {
        std::printf("NOTE this system makes no junction; only the spellings above are checked\n");
        RemoveDirectoryW(junction.c_str());
    } else {
        FileIdentity byJunction;
        check(identityOf(Win32Path::extended(junction), &byJunction) && byJunction == targetIdentity,
              "a junction to a folder gives that folder's identity");
        std::vector<DirectoryEntry> entries;
        FileIdentity treeIdentity;
        // A junction given as the root is followed, as the user chose it, whereas one met inside a
        // tree is skipped in the check below.
        NativeTree tree(Win32Path::extended(junction));
        check(tree.readFolder(L"", &entries, &treeIdentity) && treeIdentity == targetIdentity &&
                  lists(junction, L"inside.txt"),
              "a tree chosen through the junction is the target's, with its files");
        // Here the target lies in the same tree, so following the junction would reach its files
        // twice. Finding "Target" in the same listing proves that the folder was read.
        check(!lists(root, L"junction") && lists(root, L"Target"), "a junction inside a tree is left out of it");
        // Removing a junction takes away the link alone. The target's file must still exist at
        // this point, so the clean-up comes after.
        check(RemoveDirectoryW(junction.c_str()) && lists(target, L"inside.txt"),
              "removing the junction leaves the target");
    }
    DeleteFileW((target + L"\\inside.txt").c_str());
    RemoveDirectoryW(target.c_str());
    RemoveDirectoryW((root + L"\\Other").c_str());
}

} // namespace

// Files whose data a cloud service keeps (OneDrive's "online only") are told by their attributes alone, from the
// listing: the check would download them by opening them.
void checkOnlineOnly(const std::wstring& root)
{
    // One attribute value, the answer expected for it, and the text that names the row if the
    // check fails.
    struct Case
    {
        unsigned long attributes;
        bool onlineOnly;
        const char* what;
    };
    // The reparse-point bit settles nothing by itself: it is set in a row that expects false and
    // in one that expects true. The recall and offline bits make the difference.
    const Case cases[] = {
        {FILE_ATTRIBUTE_NORMAL, false, "an ordinary file is on this computer"},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, false, "archive and read-only say nothing of where it is"},
        {FILE_ATTRIBUTE_REPARSE_POINT | 0x00080000,
         false,
         "a cloud file pinned to this device (FILE_ATTRIBUTE_PINNED, its data here) is an ordinary file"},
        {0x00400000, true, "FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS: online only"},
        {0x00040000, true, "FILE_ATTRIBUTE_RECALL_ON_OPEN: online only"},
        {FILE_ATTRIBUTE_OFFLINE, true, "FILE_ATTRIBUTE_OFFLINE: online only"},
        {FILE_ATTRIBUTE_REPARSE_POINT | 0x00100000 | 0x00400000,
         true,
         "an online-only cloud file (a reparse point, FILE_ATTRIBUTE_UNPINNED, recalled on access)"},
    };
    for (const Case& c : cases) {
        check(isOnlineOnly(c.attributes) == c.onlineOnly, c.what);
    }

    const std::wstring folder = root + L"\\\u4e91";
    const std::wstring file = folder + L"\\offline.txt";
    check(CreateDirectoryW(folder.c_str(), nullptr) && writeFile(file, "cloud") &&
              writeFile(folder + L"\\here.txt", "x"),
          "a folder with a file to be marked offline is made");
    // Read back after setting, because a file system may accept the attribute and not keep it.
    const bool kept = SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_OFFLINE) &&
                      (GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_OFFLINE) != 0;
    if (!kept) {
        std::printf("NOTE this system does not keep FILE_ATTRIBUTE_OFFLINE on a file; only the attribute values are "
                    "checked\n");
    } else {
        // Held with no sharing at all: a listing that opened it would be refused, and could not tell it apart.
        HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::vector<DirectoryEntry> entries;
        const bool read = readDirectory(folder.c_str(), &entries);
        CloseHandle(holder);
        bool offline = false;
        bool here = false;
        for (const DirectoryEntry& entry : entries) {
            // Gathered over the whole listing, since the order of the entries is not fixed.
            // Together with the count of two below, this rules out a missing, doubled or extra
            // entry.
            offline |= entry.name == L"offline.txt" && entry.onlineOnly && !entry.isFolder;
            here |= entry.name == L"here.txt" && !entry.onlineOnly;
        }
        check(read && entries.size() == 2 && offline && here,
              "the listing marks the offline file online only, the other not, with the file held unshared");
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    DeleteFileW(file.c_str());
    DeleteFileW((folder + L"\\here.txt").c_str());
    RemoveDirectoryW(folder.c_str());
}

// Builds one small tree, checks it from simple listing to special cases, and takes it down again.
// The steps share the tree, so their order matters: the listings come first, while the content is
// exactly what is written here.
int main()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time out of each other's folder.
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
    unsigned long hidden = 0;
    check(readDirectory(root.c_str(), &entries, &hidden), "an existing folder can be read");
    // One hidden file and one hidden folder make two; the count covers both kinds.
    check(hidden == 2, "the hidden file and folder left out are counted");
    check(names(entries, false) == std::vector<std::wstring>{L"a.txt", L"shortcut.lnk", L"\u4e2d\u6587.txt"},
          "files: hidden left out, a .lnk file kept");
    check(names(entries, true) == std::vector<std::wstring>{L"sub"}, "folders: hidden left out, no . or ..");
    // The vector still holds the root's entries from the call above, so this also checks that
    // readDirectory replaces old content instead of adding to it.
    check(readDirectory((root + L"\\sub").c_str(), &entries) && entries.empty(), "an empty folder has no entries");

    {
        NativeFile file;
        check(file.open((root + L"\\a.txt").c_str()) == NativeFile::OpenError::None, "a file opens");
        check(file.size() == 5, "its size");
        char buffer[16] = {};
        // Starts as true, so the check passes only if readAt itself reports that nothing failed.
        bool failed = true;
        // "alpha" has 5 bytes: from offset 1 only 4 of the 10 asked for are left. A short count at
        // the end of the file is a normal result, told apart from an error by the flag.
        check(file.readAt(1, buffer, 10, &failed) == 4 && !failed, "a read stops at the end without an error");
        check(std::string(buffer, 4) == "lpha", "and reads from the offset");
        check(file.writeAt(0, "AL", 2) == 2, "a write at an offset");
        // Must come before readFile, which would be refused while this handle can still write.
        check(file.close(), "close");
        check(readFile(root + L"\\a.txt") == "ALpha", "the write landed in place, the length kept");
    }

    {
        // Made only now, because "sub" had to be empty for the listing above; the link also raises
        // the count that links() is checked for.
        const bool linked = CreateHardLinkW((root + L"\\sub\\link.txt").c_str(), (root + L"\\a.txt").c_str(), nullptr);
        check(linked, "a hard link can be made");
        FileIdentity first;
        FileIdentity second;
        NativeFile file;
        check(file.open((root + L"\\a.txt").c_str()) == NativeFile::OpenError::None, "one name opens");
        first = file.identity();
        NativeFile same;
        // Windows applies sharing to the file and not to the name, so the second name meets the
        // first handle.
        check(same.open((root + L"\\sub\\link.txt").c_str()) == NativeFile::OpenError::InUse,
              "while it is open, nobody may open it for writing under its other name");
        check(file.close(), "close");
        check(same.open((root + L"\\sub\\link.txt").c_str()) == NativeFile::OpenError::None, "the other name opens");
        second = same.identity();
        check(first.volume == second.volume && first.index == second.index, "two names of one file have one identity");
        // `file` is closed by now, so its link count has to outlast the handle.
        check(file.links() == 2 && same.links() == 2, "each name knows the file has two");
        NativeFile other;
        check(other.open((root + L"\\shortcut.lnk").c_str()) == NativeFile::OpenError::None &&
                  other.identity().index != first.index,
              "another file has another identity");
    }

    {
        NativeFile file;
        check(file.open((root + L"\\missing.txt").c_str()) == NativeFile::OpenError::NotFound,
              "a missing file is not created");
        // Opening must not create anything as a side effect: a walk that comes upon a deleted file
        // would otherwise leave an empty one.
        check(GetFileAttributesW((root + L"\\missing.txt").c_str()) == INVALID_FILE_ATTRIBUTES, "and still missing");
        NativeFile folder;
        check(folder.open((root + L"\\sub").c_str()) == NativeFile::OpenError::NotRegular, "a folder is no file");
    }

    {
        // This handle shares both reading and writing, so it refuses nobody. The refusal has to
        // come from NativeFile, which does not tolerate another writer beside it.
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
        CloseHandle(writer);
    }

    // A fresh vector, so being empty afterwards shows that the failed call added nothing.
    std::vector<DirectoryEntry> none;
    check(!readDirectory((root + L"\\no-such-folder").c_str(), &none) && none.empty(),
          "a missing folder cannot be read");

    // Once for a file and once for a folder, as identities are compared for both.
    checkIdentityCalls(root + L"\\a.txt");
    checkIdentityCalls(root + L"\\sub");
    // These helpers make what they need below the root and remove it themselves, so the clean-up
    // at the end knows only the files made in main().
    checkLongPaths(root);
    checkFolderIdentity(root);
    checkOnlineOnly(root);

    SetFileAttributesW((root + L"\\hidden.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((root + L"\\hidden-folder").c_str(), FILE_ATTRIBUTE_NORMAL);
    // Files go before folders, because RemoveDirectoryW refuses a folder that still has content.
    // The link in "sub" is a name of its own and has to be deleted as well as "a.txt".
    for (const wchar_t* name :
         {L"\\sub\\link.txt", L"\\a.txt", L"\\\u4e2d\u6587.txt", L"\\shortcut.lnk", L"\\hidden.txt"}) {
        DeleteFileW((root + name).c_str());
    }
    RemoveDirectoryW((root + L"\\sub").c_str());
    RemoveDirectoryW((root + L"\\hidden-folder").c_str());
    RemoveDirectoryW(root.c_str());

    // Becomes the exit code of the program, by which a test runner tells success from failure.
    return Win32Checks::finish();
}
