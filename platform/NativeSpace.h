#pragma once

// The room files take on their disks and what their file systems have free, one implementation per platform
// (NativeSpaceUnix.cpp, NativeSpaceWin.cpp). Free of Qt types, so that each is plain system calls.

#include "platform/NativeFiles.h"

/// What a file holds on its disk now, as the check before a walk needs it.
struct FileSpace
{
    unsigned long long volume = 0; ///< its file system, as FileIdentity::volume
    long long size = 0;
    /// Bytes of the blocks it holds; below `size` for a sparse file, whose holes a rewrite fills with new blocks.
    long long allocated = 0;
    /// Its file system writes every rewritten block to a new place and frees the old one only later (btrfs).
    bool copyOnWrite = false;
};

/// Asks about the file at `path` without following a link in its last component; false when that fails. For files
/// the walk has planned, their plan holds the same (WalkFile::allocated, the volume of their identity).
[[nodiscard]] bool fileSpace(const NativePathChar* path, FileSpace* space);

/// Whether the file system holding `path` writes every rewritten block to a new place and frees the old one only
/// later (btrfs); asked once per file system.
[[nodiscard]] bool fileSystemIsCopyOnWrite(const NativePathChar* path);

/// Bytes that this program may still write on the file system holding `path` (what statvfs calls f_bavail);
/// false when that is unknown.
[[nodiscard]] bool availableSpace(const NativePathChar* path, long long* available);

/// Bytes that the whole system has written but not yet on its disks (Linux: Dirty and Writeback of /proc/meminfo,
/// every disk and program together); -1 where the system does not say (Windows).
[[nodiscard]] long long systemDataToWrite();
