#pragma once

#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"

#include <QList>
#include <QString>

#include <optional>

/// The check before a walk that each file system involved can hold what the walk will need, made before anything
/// changes. A rewrite in place needs new blocks where a file has none yet (the holes of a sparse file, which the
/// transform fills), and on a copy-on-write file system for everything it rewrites, until the file system commits
/// and frees the old blocks: the walk flushes every batch, which commits, but an extent is freed only once all of it
/// is rewritten, so the most it holds twice is one extent of the file being walked plus a batch or two. The
/// registry file beside it grows by the command's record and its write-ahead log. docs/durability.md ("The disk is
/// full") states the rule.
class DiskSpace
{
public:
    /// A file system that cannot hold what the walk needs.
    struct Shortfall
    {
        QString volumePath; ///< a folder of the walk on it, or the registry file, for the user
        qint64 needed = 0;  ///< bytes the walk needs free there
        qint64 available = 0;
        /// The files that need the most there, most first (at most a few), each with how much, for the user.
        QList<FolderCipher::Problem> largest;
    };

    /// The largest extent btrfs writes for file data (BTRFS_MAX_EXTENT_SIZE): the most of a file's old blocks that a
    /// rewrite can hold on to before they are freed.
    static constexpr qint64 copyOnWriteExtent = 128 * 1024 * 1024;
    /// How many files the box names.
    static constexpr qsizetype namedFiles = 5;

    /// The first file system, in walk order, whose free space cannot hold what a walk over `files` with `options`
    /// needs, together with the growth of the registry file `database` (none when empty); nothing when every one
    /// can. A file that cannot be asked counts as needing nothing (the walk's own check refuses it).
    [[nodiscard]] static std::optional<Shortfall>
    check(const QList<WalkFile>& files, const QString& database, const JournaledWalk::Options& options);

    /// The bytes the registry file may grow by while a command over `files` runs: its record in the file and in
    /// the rollback journal while it is written, then the write-ahead log that its batches commit in.
    [[nodiscard]] static qint64 databaseGrowth(const QList<WalkFile>& files, const JournaledWalk::Options& options);

    /// A byte count for the user ("12.5 MB", in units of 1024).
    [[nodiscard]] static QString formatBytes(qint64 bytes);
};
