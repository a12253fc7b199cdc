#pragma once

#include <QByteArray>
#include <QStringView>
#include <QtEndian>

#include <cstring>

/// Writing the little-endian fields and UTF-8 paths of the record's and the manifest's file rows straight into the
/// row: a row holds thousands of files, and appending each field on its own (and converting each path into a
/// QByteArray of its own first) cost more than SQLite's storing of the row.
namespace RowBytes {

/// Appends `value` as 8 bytes, little-endian.
inline void append64(QByteArray& row, quint64 value)
{
    char bytes[8];
    qToLittleEndian<quint64>(value, bytes);
    row.append(bytes, 8);
}

/// Writes `value` as 8 (or 4) bytes, little-endian, at `at`; the position after it.
inline char* put64(char* at, quint64 value)
{
    qToLittleEndian<quint64>(value, at);
    return at + 8;
}

inline char* put32(char* at, quint32 value)
{
    qToLittleEndian<quint32>(value, at);
    return at + 4;
}

/// Appends `fixed` (the file's fields before its path, ending with 4 bytes left for the path's length), then
/// `prefix` (UTF-8, as it is) and `path` as UTF-8, and writes the length of both in bytes into those last 4 bytes.
/// The same bytes as `fields + length + prefix + path.toUtf8()`, which for a prefix that ends in '/' are those of the
/// whole path converted at once (no character is split between the two). The record's rows store absolute paths:
/// the folder's part is converted once for all its files, not per file.
inline void appendWithPrefixedPath(QByteArray& row,
                                   const char* fixed,
                                   qsizetype fixedSize,
                                   const QByteArray& prefix,
                                   QStringView path)
{
    const qsizetype start = row.size();
    // A path of ASCII (the usual case) is converted in place; any other goes through Qt's own conversion.
    row.resize(start + fixedSize + prefix.size() + path.size());
    char* out = row.data() + start;
    std::memcpy(out, fixed, static_cast<size_t>(fixedSize));
    std::memcpy(out + fixedSize, prefix.constData(), static_cast<size_t>(prefix.size()));
    char* text = out + fixedSize + prefix.size();
    const char16_t* chars = path.utf16();
    bool ascii = true;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (chars[i] >= 0x80) {
            ascii = false;
            break;
        }
        text[i] = static_cast<char>(chars[i]);
    }
    if (!ascii) {
        const QByteArray utf8 = path.toUtf8();
        row.resize(start + fixedSize + prefix.size());
        row.append(utf8);
        out = row.data() + start;
    }
    put32(out + fixedSize - 4, static_cast<quint32>(row.size() - start - fixedSize));
}

/// Appends `fixed` (the file's fields before its path, ending with 4 bytes left for the path's length), then the
/// path as UTF-8, and writes the path's length in bytes into those last 4 bytes. The same bytes as
/// `fields + length + path.toUtf8()`.
inline void appendWithPath(QByteArray& row, const char* fixed, qsizetype fixedSize, QStringView path)
{
    appendWithPrefixedPath(row, fixed, fixedSize, QByteArray(), path);
}

} // namespace RowBytes
