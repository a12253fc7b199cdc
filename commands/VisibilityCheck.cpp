/*
 * Looks for a folder that encloses the path, first among the pending commands, then among the
 * registered encrypted folders, and reports the first one found. If either list it reaches cannot
 * be read, the check ends in a refusal.
 */
#include "commands/VisibilityCheck.h"

#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"

VisibilityCheck VisibilityCheck::of(const FolderRegistry& registry, const QString& path)
{
    VisibilityCheck check;
    bool readable = false;
    const QList<CommandJournal::Command> pending = CommandJournal().pendingCommands(&readable);
    // A failed read must not pass for an empty list, which would let the change through.
    if (!readable) {
        check.status = Status::RegistryUnreadable;
        return check;
    }
    for (const CommandJournal::Command& command : pending) {
        if (CommandJournal::folderLiesInside(path, command.folder)) {
            check.status = Status::InsidePending;
            check.enclosingFolder = command.folder;
            check.pendingKind = command.kind;
            check.pendingDamaged = !command.intact;
            return check;
        }
    }
    const QStringList encrypted = registry.encryptedFolders(&readable);
    if (!readable) {
        check.status = Status::RegistryUnreadable;
        return check;
    }
    for (const QString& folder : encrypted) {
        if (CommandJournal::folderLiesInside(path, folder)) {
            check.status = Status::InsideEncrypted;
            check.enclosingFolder = folder;
            return check;
        }
    }
    // Neither list holds an enclosing folder, so status keeps its default, Allowed.
    return check;
}
