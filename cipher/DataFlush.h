#pragma once

// Putting written file data on the disk, one implementation per platform (DataFlushUnix.cpp, DataFlushWin.cpp).
// Free of Qt types, so that each is plain system calls.

#include "cipher/NativeFiles.h"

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

    /// Notes a file whose writes the next flush must put on the disk.
    void add(const NativeString& path, const FileIdentity& identity);

    /// Flushes what was noted since the last flush. False when the system reports an error; then `failedPath`
    /// names the file (EachFile) or a file on the file system (FileSystem) that failed.
    [[nodiscard]] bool flush(NativeString* failedPath);

private:
    struct Noted
    {
        NativeString path;
        FileIdentity identity;
    };

    bool flushEach(NativeString* failedPath);
    bool flushFileSystems(NativeString* failedPath);

    Method method;
    std::vector<Noted> noted;
    // FileSystem: one open descriptor per file system met so far, kept for the whole walk.
    struct Volume
    {
        unsigned long long id = 0;
        int descriptor = -1;
        NativeString path;
    };
    std::vector<Volume> volumes;
};
