#pragma once

#include "cipher/JournaledWalk.h"
#include "commands/FolderCommand.h"
#include "registry/CommandJournal.h"

/// What a command and the completion of an interrupted one share: a recorded command's pass walked to its end, and
/// the record ended (on completion: the registry change and the record's removal in one transaction; after a pass
/// back: the record's removal). Failures keep the record whenever it still describes the files.
struct RecordedCommand
{
    CommandJournal& journal;
    qint64 id = 0;
    QString folder; ///< the command's path: its files lie below it; named when a failure concerns no single file
    FolderCommand::Kind kind = FolderCommand::Kind::Encrypt;
    QList<WalkFile> files;
    JournaledWalk::Options options;
    /// The folder's identity when the command began; an encryption keeps it in the folder's manifest.
    CommandJournal::Identity folderIdentity;

    /// The record's form of a walk's files, and back.
    static QList<CommandJournal::File> recordOf(const QList<WalkFile>& files);
    static QList<WalkFile> walkOf(const QList<CommandJournal::File>& files);

    /// Runs the pass from `state` (resuming: after an interruption, so the tree is checked first) and ends the record.
    /// `progress` sees every pass, forward and back; `cancelRequested` may turn a forward pass into the pass back.
    [[nodiscard]] FolderCommand::Outcome complete(const QByteArray& key,
                                                  const JournaledWalk::State& state,
                                                  bool resuming,
                                                  const JournaledWalk::Progress& progress,
                                                  const JournaledWalk::CancelRequest& cancelRequested = {}) const;
};
