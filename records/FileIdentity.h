#pragma once

// Free of Qt types: the system calls (cipher/NativeFiles.h) fill it in.

/// Which file or folder on disk it is, whatever name it was opened by: equal identities are one file (hard links).
/// Linux: device and inode. Windows: the volume serial's lower 32 bits and the file index (cipher/Win32FileId.h).
/// All zero: not known (a record written before identities were kept, a file system that reports no index).
/// Stored bit for bit by the command's record and the folder's manifest.
struct FileIdentity
{
    unsigned long long volume = 0;
    unsigned long long index = 0;

    bool known() const { return volume != 0 || index != 0; }
    friend bool operator==(const FileIdentity& a, const FileIdentity& b)
    {
        return a.volume == b.volume && a.index == b.index;
    }
    friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
};
