#pragma once

// The records of a write trace (WriteTrace.cpp writes them, PowerCutDisk replays them). Free of Qt, so that the
// preloaded library links nothing but the C library.

#include <cstdint>
#include <string>
#include <vector>

namespace PowerCutTrace {

using qint64 = std::int64_t;
using quint32 = std::uint32_t;

enum class Kind : char
{
    Write = 'w',      ///< data at an offset of a file
    Sync = 's',       ///< fsync / fdatasync of a file: its data and size on the disk
    SyncFolder = 'd', ///< fsync of a folder: its entries on the disk
    SyncAll = 'S',    ///< syncfs / sync: everything on the file system
    Truncate = 't',   ///< ftruncate, or an open with O_TRUNC (length 0)
    Create = 'c',     ///< a new file's name in its folder
    Unlink = 'u',     ///< a name removed
    Rename = 'r',     ///< a name moved (`second`: where to)
};

struct Record
{
    Kind kind = Kind::Write;
    std::string path;
    qint64 offset = 0; ///< Write: where; Truncate: the new length
    std::string data;  ///< Write: the bytes; Rename: the new path
};

// Every whole record of a trace; a record cut short at the end (the writer killed) is left out.
inline std::vector<Record> parse(const std::string& bytes)
{
    std::vector<Record> records;
    size_t at = 0;
    const auto take = [&bytes, &at](void* out, size_t n) {
        if (bytes.size() - at < n) {
            return false;
        }
        bytes.copy(static_cast<char*>(out), n, at);
        at += n;
        return true;
    };
    while (at < bytes.size()) {
        Record record;
        char kind = 0;
        quint32 pathLength = 0;
        qint64 numbers[2] = {0, 0};
        if (!take(&kind, 1) || !take(&pathLength, 4) || bytes.size() - at < pathLength) {
            break;
        }
        record.kind = static_cast<Kind>(kind);
        record.path = bytes.substr(at, pathLength);
        at += pathLength;
        if (!take(numbers, 16) || numbers[1] < 0 || bytes.size() - at < static_cast<size_t>(numbers[1])) {
            break;
        }
        record.offset = numbers[0];
        record.data = bytes.substr(at, static_cast<size_t>(numbers[1]));
        at += static_cast<size_t>(numbers[1]);
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace PowerCutTrace
