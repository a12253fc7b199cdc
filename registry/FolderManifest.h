#pragma once

#include "records/FileIdentity.h"
#include "records/WalkFile.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

/// Which files an encryption transformed, kept beside the folder's row of `optpath` (whose schema stays as it is), on
/// the Store's connection: so that a decryption transforms exactly those files, and only while each is still as
/// the encryption left it. Tables `folder_manifest` (one row per folder: the folder's identity and its number of
/// files) and `folder_manifest_file` (the files in rows of up to rowSize). Rows of `optpath` written before there
/// were manifests have none.
///
/// Two rules keep every encrypted file within the user's reach:
/// 1. Every file in its encrypted state is covered by a record the tool can act on: an entry of a listed folder's
///    manifest here, or the record of an unfinished command (CommandJournal). An entry goes only when its file has
///    been decrypted, or when the user removes the folder's row on purpose; a decryption that cannot reach some of
///    its files (a sub-folder hidden, unmounted, moved away; a file changed since) keeps them here with the row
///    (storeRemainder, then CommandJournal::finish).
/// 2. A file listed here, or in an unfinished command's record (CommandJournal::files), changes state only through
///    its own folder's commands: every command refuses a tree that reaches such a file by identity under another
///    name (findFile here, and FolderCommand against every record waiting), and a decryption refuses a folder at the
///    path that is not the one recorded while that one is found beside it.
class FolderManifest
{
public:
    struct Manifest
    {
        FileIdentity folder;
        /// The files as the encryption left them (WalkFile::after), below the folder ('/' between names) as stored
        /// and as the walk has them (an encryption's plan, shared as it is).
        QList<WalkFile> files;
        /// What a decryption could not take (files not found, or changed since), the folder's other files being
        /// decrypted already: a later decryption finds the folder's other files in the clear and not listed here.
        bool partial = false;
    };

    /// A manifest without its files: what a check needs before the tree is listed.
    struct Summary
    {
        FileIdentity folder;
        qsizetype fileCount = 0;
        bool partial = false;
    };

    /// A file of a folder's manifest.
    struct Listed
    {
        QString folder;
        QString relativePath;
    };

    /// Files per row of folder_manifest_file.
    static constexpr qsizetype rowSize = 2048;

    /// Creates the tables unless they exist. False when that failed.
    static bool createTables();

    /// The manifest of the registered folder at exactly this path; nothing when it has none (a row of an older
    /// version). `ok` is false when it could not be read or is damaged.
    [[nodiscard]] static std::optional<Manifest> of(const QString& folder, bool* ok);

    /// As of(), the files read and checked but not kept: a manifest read or damaged is told as by of(), while a
    /// caller over many files reads them later with readFiles() instead of holding them beside its own list.
    [[nodiscard]] static std::optional<Summary> summaryOf(const QString& folder, bool* ok);

    /// Hands each file of the folder's manifest (`summary` as summaryOf() read it) to `take`, in their stored order,
    /// a row at a time, with its path as stored (UTF-8, valid during the call only) and the file's own path left
    /// empty: a caller that matches many paths builds a QString only for the files it keeps. False when they could
    /// not be read, are damaged, or are no longer what `summary` counted.
    [[nodiscard]] static bool readFiles(const QString& folder,
                                        const Summary& summary,
                                        const std::function<void(WalkFile&&, QByteArrayView storedPath)>& take);

    /// The identity recorded for each folder that has a manifest, by path. `ok` as above.
    [[nodiscard]] static QList<std::pair<QString, FileIdentity>> folderIdentities(bool* ok);

    /// The first file of a manifest, other than the manifest of `except`, whose identity `matches` takes: a tree
    /// that reaches a registered folder's file under another name (a hard link, a bind mount). `ok` as above.
    [[nodiscard]] static std::optional<Listed>
    findFile(const std::function<bool(const FileIdentity&)>& matches, const QString& except, bool* ok);

    /// Stores the folder's manifest, replacing any left over; inside the caller's transaction. `beforeRow`, if given,
    /// is called with the first file of each row before that row is written (CommandJournal::finish frees the
    /// record's row of the same files there, whose pages the row then takes); its false fails the store. False on
    /// failure.
    [[nodiscard]] static bool
    store(const QString& folder, const Manifest& manifest, const std::function<bool(qsizetype from)>& beforeRow = {});

    /// What a decryption in progress (the record `command`) leaves encrypted, kept until it ends: then it becomes the
    /// folder's manifest (CommandJournal::finish), so that no file still encrypted is ever without a record, even
    /// when the decryption is completed after a crash. Inside the caller's transaction. False on failure.
    [[nodiscard]] static bool storeRemainder(qint64 command, const Manifest& remainder);

    /// The remainder stored for `command`; nothing when there is none (every file of the manifest was taken).
    /// `ok` is false when it could not be read or is damaged.
    [[nodiscard]] static std::optional<Manifest> remainderOf(qint64 command, bool* ok);

    /// Removes the remainder of `command`, if any; inside the caller's transaction. False when the statement failed.
    [[nodiscard]] static bool removeRemainder(qint64 command);

    /// Removes the folder's manifest, if any; inside the caller's transaction. False when the statement failed.
    [[nodiscard]] static bool remove(const QString& folder);
};
