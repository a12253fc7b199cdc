#pragma once

#include "cipher/JournaledWalk.h"
#include "commands/CommandOutcome.h"
#include "records/CommandKind.h"
#include "records/FileIdentity.h"
#include "records/WalkFile.h"
#include "registry/CommandJournal.h"

/// What a command and the completion of an interrupted one share: a recorded command's pass walked to its end, and
/// the record ended (on completion: the registry change and the record's removal in one transaction; after a pass
/// back: the record's removal). Failures keep the record whenever it still describes the files.
struct RecordedCommand
{
    CommandJournal& journal;
    qint64 id = 0;
    QString folder; ///< the command's path: its files lie below it; named when a failure concerns no single file
    CommandKind kind = CommandKind::Encrypt;
    /// The command's one list of files, as planned and recorded: the walk and the folder's manifest share it.
    const QList<WalkFile>& files;
    JournaledWalk::Options options;
    /// The folder's identity when the command began; an encryption keeps it in the folder's manifest.
    FileIdentity folderIdentity;

    /// Runs the pass from `state` (resuming: after an interruption, so the tree is checked first) and ends the record.
    /// `progress` sees every pass, forward and back; `cancelRequested` may turn a forward pass into the pass back.
    [[nodiscard]] CommandOutcome complete(const QByteArray& key,
                                          const JournaledWalk::State& state,
                                          bool resuming,
                                          const JournaledWalk::Progress& progress,
                                          const JournaledWalk::CancelRequest& cancelRequested = {}) const;
};
