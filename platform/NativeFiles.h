#pragma once

// The operating-system calls under the folder walk, one implementation per platform (NativeFilesUnix.cpp,
// NativeFilesWin.cpp). Free of Qt types, so that each is plain system calls.

#include "records/FileIdentity.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
using NativePathChar = wchar_t;
#else
using NativePathChar = char;
#endif
using NativeString = std::basic_string<NativePathChar>;

/// One entry of a folder that the walk visits.
struct DirectoryEntry
{
    NativeString name;
    bool isFolder = false; ///< otherwise a regular file
    /// A file whose data is not on this computer (a cloud placeholder: OneDrive's "online only", an archived
    /// file; see isOnlineOnly): opening it would have the system fetch it. Never on Unix.
    bool onlineOnly = false;
};

#ifdef _WIN32
/// Whether a file with these attributes (dwFileAttributes) has its data elsewhere, to be fetched when it is opened or
/// read: FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, FILE_ATTRIBUTE_RECALL_ON_OPEN or FILE_ATTRIBUTE_OFFLINE.
[[nodiscard]] bool isOnlineOnly(unsigned long attributes);
#endif

/// The entries of `folder` that the walk visits: its regular files and its sub-folders, unsorted. Left out are
/// hidden entries (a name starting with a dot on Unix, the hidden attribute on Windows), symbolic links, junctions,
/// and anything that is neither file nor folder. False, with `entries` empty, when the folder cannot be read.
/// `hidden`, when given, is raised by the hidden files and folders left out, so that what a walk skips can be told.
/// A file whose data is not on this computer is listed, marked onlineOnly, from its listing alone (nothing opens it).
[[nodiscard]] bool
readDirectory(const NativePathChar* folder, std::vector<DirectoryEntry>* entries, unsigned long* hidden = nullptr);

/// The identity of what the path leads to, links followed. False when it leads nowhere.
[[nodiscard]] bool pathIdentity(const NativePathChar* path, FileIdentity* identity);

#ifdef _WIN32
/// The identity of an open file or folder (a HANDLE); the one way every Windows identity is read. False when the
/// system gives none.
[[nodiscard]] bool handleIdentity(void* handle, FileIdentity* identity);
#endif

/// Why a write or a flush failed, as far as the walk must tell: a disk without room is no change of the tree, and is
/// over once space is freed.
enum class IoError
{
    None,
    NoSpace, ///< ENOSPC, EDQUOT; ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
    InUse,   ///< another program holds the file (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION)
    Other,
};

/// Lets the process hold at least `wanted` files open at once where the system allows it (raising the soft limit of
/// open descriptors towards the hard one on Unix); returns how many it may hold, `wanted` where there is no such
/// limit (Windows).
long long openFilesAllowed(long long wanted);

/// One regular file opened for reading and writing in place, closed when the object goes.
class NativeFile
{
public:
    enum class OpenError
    {
        None,
        NotFound,
        AccessDenied, ///< read-only, no permission
        ReadOnlyDisk, ///< the file system is read-only as a whole (EROFS; ERROR_WRITE_PROTECT: a write-protected card)
        FolderDenied, ///< a folder on the way may not be entered (no permission; Unix)
        InUse,        ///< another program holds it open or locked (Windows)
        NotRegular,   ///< a folder, device or pipe
        Replaced,     ///< a folder on the way is now a link or no folder (NativeTree)
        TooManyFiles, ///< the process or the system has no file handle left (EMFILE, ENFILE; ERROR_TOO_MANY_OPEN_FILES)
        Other,
    };

    NativeFile() = default;
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    /// Opens an existing regular file; never creates one, and does not follow a link in the last component on Unix.
    /// On Windows no other program may write to it while it is open.
    [[nodiscard]] OpenError open(const NativePathChar* path);

#ifndef _WIN32
    /// open() of the entry `name` of the open folder `folder`, never through a link.
    [[nodiscard]] OpenError openAt(int folder, const NativePathChar* name);
#endif

    /// Identity and length at the time of opening.
    const FileIdentity& identity() const
    {
        return fileIdentity;
    }
    long long size() const
    {
        return fileSize;
    }
    /// Bytes of the blocks the file held on its disk when opened: below size() for a sparse (or compressed) file,
    /// whose rewrite needs new blocks; size() when unknown.
    long long allocated() const;

    /// How many names the file has (hard links), at the time of opening.
    unsigned long links() const
    {
        return linkCount;
    }

    /// The length now, which another program may have changed since the file was opened; -1 when unknown.
    long long currentSize() const;

    /// Reads up to `length` bytes at `offset`, retrying short reads. Returns the bytes read before the end of the
    /// file or an error; `*failed` tells whether an error stopped it, and `systemError` (if given) the system's code
    /// for it (errno; GetLastError() on Windows).
    long long readAt(long long offset, char* buffer, long long length, bool* failed, int* systemError = nullptr);

    /// Writes `length` bytes at `offset`, retrying short writes. Returns the bytes written before an error, if any;
    /// `error` (if given) says why it stopped short.
    long long writeAt(long long offset, const char* buffer, long long length, IoError* error = nullptr);

    /// Asks the system to put the data written through this file on the disk (fdatasync, FlushFileBuffers). False
    /// when it reports an error.
    [[nodiscard]] bool flushData();

    /// Starts writing the data at [offset, offset + length) to the disk without waiting for it (sync_file_range on
    /// Linux). It makes nothing durable by itself: a later flush then finds less to write. Nothing where the system
    /// offers no such call: Windows has none that does not wait (its write-out calls return once the data is on the
    /// disk), and its cache writes dirty data out by itself within seconds.
    void startWriteOut(long long offset, long long length);

#ifdef _WIN32
    /// Writes the file's cached data and metadata out and waits for it, without the device's cache flush
    /// (NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC): a later flushData() of a file on the same disk makes it
    /// durable. False where the system or the file system does not offer it (only NTFS, FAT and exFAT do; not ReFS,
    /// a network share, Windows before 8) or on an error: flushData() then does the whole flush.
    [[nodiscard]] bool writeOutWithoutDeviceFlush();
#endif

    /// A second descriptor of the open file, the caller's to close; -1 on failure, and always on Windows (no
    /// descriptors). A file system flushed through it is the file's own, whatever its name leads to by then.
    [[nodiscard]] int duplicateDescriptor() const;

    /// Closes the file; false when the system reports an error on closing.
    [[nodiscard]] bool close();

private:
#ifdef _WIN32
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
    FileIdentity fileIdentity;
    long long fileSize = 0;
    unsigned long linkCount = 1;
#ifndef _WIN32
    long long allocatedBytes = 0;
#endif
};

/// The files and folders below one folder, reached by their paths relative to it ('/' between names on Unix, '\\' on
/// Windows; empty for the folder itself). On Unix every folder on the way is opened relative to the one above it and
/// never through a link, so a folder swapped for a link since it was listed cannot lead outside the tree; the folder
/// itself may be reached through links. The folders of the last path are kept open, as a walk goes file by file
/// through one folder after the other. On Windows paths are joined; the caller checks identities.
class NativeTree
{
public:
    explicit NativeTree(NativeString root);
    ~NativeTree();
    NativeTree(const NativeTree&) = delete;
    NativeTree& operator=(const NativeTree&) = delete;

    const NativeString& root() const { return rootPath; }

    /// Another tree over the same folder, for another thread: on Unix it starts from this tree's own descriptor of
    /// the folder (opened now if not yet), so both reach the same folder even if its path leads elsewhere by then.
    /// Null when the folder cannot be opened.
    [[nodiscard]] std::unique_ptr<NativeTree> branch();

    /// A branch() for each of `count` threads, by number.
    [[nodiscard]] std::vector<std::unique_ptr<NativeTree>> branches(int count)
    {
        std::vector<std::unique_ptr<NativeTree>> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(branch());
        }
        return made;
    }

    /// The entries of the folder at `relative` as readDirectory() gives them, and the folder's identity. False when
    /// it cannot be read (or a folder on the way is no longer one).
    [[nodiscard]] bool readFolder(const NativeString& relative,
                                  std::vector<DirectoryEntry>* entries,
                                  FileIdentity* identity,
                                  unsigned long* hidden = nullptr);

    /// Opens the file at `relative` as NativeFile::open() does.
    [[nodiscard]] NativeFile::OpenError openFile(const NativeString& relative, NativeFile* file);

private:
#ifndef _WIN32
    bool openRoot();
    // The descriptor of the folder at `relative` (owned by the chain), or -1 with errno set.
    int folderAt(std::string_view relative);
    struct Link
    {
        NativeString name;
        int descriptor = -1;
    };
    std::vector<Link> chain; // chain[0] is the root (empty name), then one folder per level of the last path
#endif
    NativeString rootPath;
};
