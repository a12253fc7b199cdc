#pragma once

#include "records/FileFingerprint.h"
#include "records/FileIdentity.h"

#include <QString>

/// A file of a command, as its walk planned it: the one record of a file that the walk, the command's record
/// (CommandJournal, which keeps it as it is while the command runs) and the folder's manifest (FolderManifest, which
/// keeps what the encryption left) share.
struct WalkFile
{
    /// Absolute, below the walk's folder. In a folder's manifest: below the folder, '/' between names, as stored.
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
