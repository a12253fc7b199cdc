#pragma once

// Putting written file data on the disk, one implementation per platform (DataFlushUnix.cpp, DataFlushWin.cpp).
// Free of Qt types, so that each is plain system calls.

#include "platform/NativeFiles.h"

#include <memory>
#include <mutex>
#include <vector>

/// Collects the files written since the last flush and asks the system to write their data to the disk, so that a
/// power loss after the flush cannot take the writes back.
class DataFlush
{
public:
    enum class Method
    {
        /// fdatasync / FlushFileBuffers on each file.
        EachFile,
        /// One syncfs per file system on Linux; elsewhere the same as EachFile.
        FileSystem,
    };

    explicit DataFlush(Method method);
    ~DataFlush();
    DataFlush(const DataFlush&) = delete;
    DataFlush& operator=(const DataFlush&) = delete;

    /// Notes a file whose writes the next flush must put on the disk. `open`: the writer's own handle when it is
    /// still open at the flush; the data is then flushed through it, as a second handle may not be granted while
    /// it is open (on Windows the walk's handle lets no other handle write).
    /// Noted again right after (the same file, as it is closed), it replaces the note, so that a handle since closed
    /// is not used.
    void add(const NativeString& path, const FileIdentity& identity, NativeFile* open = nullptr);

    /// The handle given to add() is about to be closed: on Unix the file is flushed by its name from now on; on
    /// Windows it is flushed through that handle now, before it goes (a failure shows at the next flush()).
    void closing(const NativeFile* open);

    /// Whether the walk hands the handles that wrote to the flush (keep()) instead of closing them: Windows, where
    /// a handle opened anew to flush (it needs write access) is refused while another program (a backup, a sync or
    /// a preview) reads the file with read-only sharing, and where a name could lead elsewhere by then.
    static bool flushesThroughHandles();

    /// The handle that wrote the file is the flush's now: the next flush() goes through it and then closes it (a
    /// failure to close fails the flush). Noted again right after with the same handle, it replaces the note.
    void keep(const NativeString& path, const FileIdentity& identity, std::shared_ptr<NativeFile> handle);

    /// FileSystem on Linux: keeps a descriptor of the open file's file system, taken through the file itself, for
    /// the flushes of the walk, unless one is kept already. A batch's file renamed or removed before the flush is
    /// then flushed all the same; only a file noted without one is looked up by its name. Nothing elsewhere.
    void keepFileSystemOf(const NativeFile& file);

    /// Flushes what was noted since the last flush. On Windows every file written through a handle of its own (add(),
    /// keep()) but the last of each volume has its data written out and waited for without the device's cache flush
    /// (NtFlushBuffersFileEx, FLUSH_FLAGS_NO_SYNC), and the last one is flushed in full (FlushFileBuffers), whose
    /// device flush then makes them all durable: one device flush per volume and window where the file system offers
    /// that (NTFS, FAT, exFAT), one per file elsewhere (ReFS) and where the system lacks the call. A file looked up by
    /// its name (EachFile without its open handle, or FileSystem without a kept descriptor of its file system) whose
    /// name no longer leads to it (removed, or replaced by another file or a link) is passed over: its data is out of
    /// reach, and the walk's check at a restart sees it gone. False when the system reports an error or a file cannot
    /// be opened for another reason; then `failedPath` names the file (EachFile) or a file on the file system
    /// (FileSystem) that failed.
    [[nodiscard]] bool flush(NativeString* failedPath);

private:
    struct Noted
    {
        NativeString path;
        FileIdentity identity;
        NativeFile* open = nullptr;
        std::shared_ptr<NativeFile> kept; // keep(): `open` is this handle, closed after the flush
    };

public:
    /// What was noted since the last flush, taken out for a flush on another thread (flush(Notes, ...)) while the
    /// walk notes the next window's files here. Unix only (flushesThroughHandles() false): a taken file is flushed by
    /// its name or its file system, never through a handle the walk may close meanwhile.
    using Notes = std::vector<Noted>;
    Notes take();

    /// flush() of notes taken before: may run on another thread than add(), closing() and keepFileSystemOf(), one
    /// flush at a time. On Windows, which hands its handles to the flush and takes nothing out, on the walk's thread
    /// only, with whatever was noted since.
    [[nodiscard]] bool flush(Notes notes, NativeString* failedPath);

    /// Why the last flush that failed did so: NoSpace when the system had no room for the data it was writing out
    /// (a copy-on-write file system allocates only then; Windows allocates at the write), InUse when a file looked up
    /// by its name was refused as another program holds it (Windows).
    IoError failure() const { return lastFailure; }

private:
    bool flushEach(const Notes& files, NativeString* failedPath);
    bool flushFileSystems(const Notes& files, NativeString* failedPath);

    Method method;
    std::vector<Noted> noted;
    size_t lastOpen = 0; // the last note with a handle, if any: only one file is kept open across batches
    IoError lastFailure = IoError::None;
    // FileSystem: one open descriptor per file system met so far, kept for the whole walk (closed only at the end,
    // after the last flush). Its list is shared with a flush on another thread: `volumesLock`.
    struct Volume
    {
        unsigned long long id = 0;
        int descriptor = -1;
        NativeString path;
    };
    std::vector<Volume> volumes;
    std::mutex volumesLock;
    // Windows: a file whose flush before its handle closed failed, for the next flush() to report; the volumes that
    // refused the write-out without the device flush, whose files are each flushed in full.
    NativeString closingFailed;
    std::vector<unsigned long long> fullOnly;
};
