#pragma once

#include "records/CommandKind.h"

#include <QString>

class FolderRegistry;

/// Whether the hide and show commands may change a folder.
///
/// Encryption and decryption leave out every hidden entry below the folder they start at. A folder inside an
/// encrypted folder whose visibility changes between the two would be skipped by one and transformed by the other:
/// its files would stay encrypted with no record, or its plain files would be garbled. So such a folder is refused,
/// and so is one inside a folder whose command waits to be completed. The folder itself may change (the walk starts
/// at it even when it is hidden), and so may every folder outside.
struct VisibilityCheck
{
    enum class Status
    {
        Allowed,
        InsideEncrypted, ///< the folder lies inside a registered folder (enclosingFolder)
        InsidePending,   ///< the folder lies inside one whose command waits to be completed (enclosingFolder)
        RegistryUnreadable,
    };

    Status status = Status::Allowed;
    /// The registered or pending folder, as it is stored.
    QString enclosingFolder;
    /// InsidePending: what the waiting command is.
    CommandKind pendingKind = CommandKind::Encrypt;
    /// InsidePending: the waiting command's record is damaged (pendingKind is not to be trusted then).
    bool pendingDamaged = false;

    bool allowed() const { return status == Status::Allowed; }

    /// Checks the path against the registry and the commands in progress; changes nothing.
    [[nodiscard]] static VisibilityCheck of(const FolderRegistry& registry, const QString& path);
};
