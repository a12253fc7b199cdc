#pragma once

// Free of Qt types: the system calls (platform/NativeFiles.h) fill it in.

#include <cstddef>
#include <functional>

/// Which file or folder on disk it is, whatever name it was opened by: equal identities are one file (hard links).
/// Linux: device and inode. Windows: the volume serial's lower 32 bits and the file index (platform/Win32FileId.h).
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

/// So that identities key a QHash or QSet as they are (Qt takes std::hash where there is no qHash).
namespace std {
template <> struct hash<FileIdentity>
{
    size_t operator()(const FileIdentity& identity) const noexcept
    {
        const hash<unsigned long long> part;
        const size_t volume = part(identity.volume);
        return volume ^ (part(identity.index) + 0x9e3779b9u + (volume << 6) + (volume >> 2));
    }
};
} // namespace std
