#pragma once

#include "cipher/FolderCipher.h"
#include "cipher/PageChecksum.h"
#include "registry/CommandJournal.h"
#include "registry/PasswordVerifier.h"

#include <QFileInfo>
#include <QList>
#include <QString>

// The files of `folder` in walk order as a record of an older version lists them: path (below the folder) and size.
inline QList<WalkFile> listedFiles(const QString& folder)
{
    const QString root = FolderCipher::walkRoot(folder);
    QList<WalkFile> files;
    for (const QString& path : FolderCipher::listTree(folder).files) {
        WalkFile file;
        file.path = path;
        file.size = QFileInfo(pathBelow(root, path)).size();
        files.append(file);
    }
    return files;
}

// An encryption of `folder` recorded in the open registry as the command records it before its walk, then cut short
// before its first batch: every file as it was, the record waiting to be completed.
inline bool recordEncryptionBeforeFirstBatch(const QString& folder, const QString& password)
{
    const QList<WalkFile> files = listedFiles(folder);
    return CommandJournal()
        .begin(folder,
               {},
               CommandKind::Encrypt,
               PasswordVerifier::create(password),
               files,
               {files.size(), 0},
               FolderCipher::chunkSize,
               PageChecksum::pageSize)
        .has_value();
}
