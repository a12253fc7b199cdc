#pragma once

#include "cipher/FolderCipher.h"

#include <QList>
#include <QString>

class FolderRegistry;

/// How a listed folder's files stand against the manifest its encryption left (FolderManifest): which are still
/// encrypted as recorded, changed since, missing, or not in the record at all. Read from the files' fingerprints (the
/// checksums of their first and last page) without a password; changes nothing, takes no lock.
///
/// A file counts as encrypted as recorded when its size and fingerprint are those the manifest keeps, at its recorded
/// place or (as a decryption would take it) under a name the manifest does not know, for an entry no file holds at its
/// own place.
struct FolderStatus
{
    enum class Status
    {
        Checked,        ///< the counts below are the folder's
        NotListed,      ///< the folder is not in the list of encrypted folders
        NoManifest,     ///< the folder's row is of an older version, which kept no manifest
        PendingCommand, ///< a command on the folder (or one around or inside it) waits to be completed (pendingFolder)
        FolderMissing,  ///< the folder is not there; every recorded file counts as missing
        RegistryUnreadable,
    };

    Status status = Status::Checked;
    /// The folder as its row names it (on Windows, in the row's own letters).
    QString folder;
    /// PendingCommand: the folder whose command waits.
    QString pendingFolder;

    /// Files of the record still as the encryption left them; renamed: how many of them under another name.
    int encrypted = 0;
    int renamed = 0;
    /// Files of the record at their place, but with another size or content (changed since, or decrypted elsewhere).
    QList<FolderCipher::Problem> changed;
    /// Files of the record that were not found (moved away, deleted, or in a folder now hidden or unreadable).
    QStringList missing;
    /// Files of the folder the record does not know (added since; for a partial record, also those decrypted before).
    QStringList unrecorded;
    /// Files of the folder that could not be read to tell (each also counts neither way).
    QList<FolderCipher::Problem> unreadable;
    /// Folders of the tree that could not be read: their files were not looked at.
    QStringList unreadableFolders;
    /// The files recorded in all.
    int recordedFiles = 0;
    /// The record is what a decryption left (the folder's other files were decrypted then).
    bool partial = false;
    /// The folder at the path is not the one encrypted (by its identity), though its files may still fit.
    bool otherFolder = false;
    /// Hidden files and folders below the folder, which commands and this check leave out.
    qsizetype hiddenEntries = 0;

    /// Looks at the folder at `path` (as the folder dialog gives it) against its record in the open registry.
    [[nodiscard]] static FolderStatus of(const FolderRegistry& registry, const QString& path);
};
