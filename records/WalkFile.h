#pragma once

#include "records/FileFingerprint.h"
#include "records/FileIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <optional>

/// A file of a command, as its walk planned it: the one record of a file that the walk, the command's record
/// (CommandJournal, which keeps it as it is while the command runs) and the folder's manifest (FolderManifest, which
/// keeps what the encryption left) share.
struct WalkFile
{
    /// Below the walk's folder (FolderCipher::walkRoot), '/' between names, as the folder's manifest stores it; the
    /// walk's folder is said once for all its files (a walk over many small files holds little more than their
    /// names). pathBelow() makes the absolute path the user is shown and the command's record stores.
    QString path;
    qint64 size = 0;
    /// Bytes of blocks it held on its disk when planned (below size for a sparse file); not kept in the record or the
    /// manifest (0 in a file read back from them).
    qint64 allocated = 0;
    /// Which file it is; the walk touches no other under that name. Not known in records of older versions.
    FileIdentity identity;
    /// Its content as planned, and once transformed; only when `fingerprinted` (not in records of older versions).
    /// In a folder's manifest, `after` is the file as its encryption left it, and `before` is not kept.
    FileFingerprint before;
    FileFingerprint after;
    bool fingerprinted = false;
};

/// The form of a folder's path that its walk's files lie below (FolderCipher::walkRoot): absolute, cleaned.
inline QString walkRootOf(const QString& folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

/// `relative` (a WalkFile's path, a listed file) below `root`: absolute, '/' between names.
inline QString pathBelow(const QString& root, const QString& relative)
{
    return root.endsWith(QLatin1Char('/')) ? root + relative : root + QLatin1Char('/') + relative;
}

/// The inverse of pathBelow: `path` below `root`, or nothing when it does not lie below it.
inline std::optional<QString> pathInside(const QString& root, const QString& path)
{
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size()) {
        return std::nullopt;
    }
    return path.mid(prefix.size());
}
