#pragma once

#include "cipher/JournaledWalk.h"
#include "cipher/OpenFailureReason.h"
#include "cipher/XorCipher.h"
#include "platform/NativeFiles.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

/// The folder cipher: the listing of a folder tree and the walk over it that applies the cipher (XorCipher) in place,
/// through the commands' own walk (JournaledWalk) without a record. Stateless; the calling thread waits for all of it.
class FolderCipher
{
public:
    /// A file that the walk would fail on, found before anything changes.
    using Problem = FileProblem;

    /// The outcome of a walk over a list of files. The walk is the commands' own (JournaledWalk), without a record: a
    /// file that fails makes it put back everything it did, so a failed walk normally leaves every file as it was.
    struct WalkResult
    {
        /// Listed files left transformed: all of them when the walk succeeded; 0 after a failure that was put back;
        /// when failedFileRestored is false, the files listed before failedPath (transformed, maybe not all put back).
        qsizetype transformed = 0;
        QString failedPath; ///< empty when every file was transformed
        QString error;      ///< why failedPath failed, for the user
        /// False only when putting the files back failed too (a write refused again, a full disk): failedPath and
        /// the files before it may then still be transformed, in part.
        bool failedFileRestored = true;
        bool ok() const { return failedPath.isEmpty(); }
    };

    /// Size of the pieces a file is transformed in (JournaledWalk::chunkSize); memory use does not grow with the file.
    static constexpr qint64 chunkSize = JournaledWalk::chunkSize;
    /// Length of a key from deriveKey (XorCipher::keyLength).
    static constexpr int keyLength = XorCipher::keyLength;
    /// How often transformFiles reports progress while it works, in milliseconds (JournaledWalk::progressIntervalMs).
    static constexpr int progressIntervalMs = JournaledWalk::progressIntervalMs;

    /// The cipher's key of the password: XorCipher::deriveKey.
    static QByteArray deriveKey(const QString& password) { return XorCipher::deriveKey(password); }

    /// Transforms the file in place, as transformFiles({path}) does; its length stays. On failure (it is missing, is no
    /// regular file or cannot be opened for reading and writing; a read fails or ends early; a write fails) the file
    /// keeps its original bytes, the result is false and `error` says why. Should putting the bytes back fail as
    /// well, `error` says so. Never creates a file.
    [[nodiscard]] static bool transformFile(const QString& path, const QByteArray& key, QString* error = nullptr);

    /// Absolute paths of every file a walk over the folder transforms, in walk order: a folder's files by name
    /// ignoring case, then its sub-folders the same way, depth first. Hidden entries, entries that are neither file
    /// nor folder, files whose data is not on this computer (Tree::onlineOnly), and entries whose name is no valid text
    /// (see the next overload) are skipped. Below the folder, symbolic links and junctions are not followed (a Windows
    /// shortcut is an ordinary file). The folder itself may be hidden or a link. A missing folder gives an empty list.
    static QStringList listFiles(const QString& folder);

    /// listFiles, also naming every folder of the tree that could not be read (its files are missing from the list),
    /// the folder itself included, in walk order; and, if asked, every file and folder whose name is no valid text
    /// (bytes that are not UTF-8 on Unix, an unpaired surrogate on Windows), which no path in the program can lead
    /// to: `path` is its folder's path and the name with those bytes written as \xFF (so it leads nowhere), `reason`
    /// says file or folder. Such a folder is not entered.
    static QStringList
    listFiles(const QString& folder, QStringList* unreadableFolders, QList<Problem>* undecodableNames = nullptr);

    /// What a walk over a folder sees: listFiles' list, the folders that could not be read, and the identity of every
    /// folder that could (the folder itself first).
    struct Tree
    {
        /// listFiles' files, each below walkRoot(folder) ('/' between names), as the walk's plan takes them
        /// (JournaledWalk::plan): the folder's path is not repeated in every file's. Every other list is absolute.
        QStringList files;
        QStringList unreadableFolders;
        /// Entries whose names are no valid text, which are left out (see listFiles).
        QList<Problem> undecodableNames;
        QList<FileIdentity> folders;
        /// Hidden files and folders below the folder, which the walk leaves out (a hidden folder is not entered).
        qsizetype hiddenEntries = 0;
        /// Files whose data is not on this computer (DirectoryEntry::onlineOnly; Windows only), left out of `files`:
        /// nothing may open them, as that would download them.
        QStringList onlineOnly;
    };

    /// listFiles, every folder below the folder opened relative to the one above it, never through a link
    /// (NativeTree).
    static Tree listTree(const QString& folder);

    /// The form of the folder's path that listFiles puts before every file: absolute, cleaned.
    static QString walkRoot(const QString& folder);

    /// listFiles(folder).size(), without building the list: for sizing a progress dialog.
    static int countFiles(const QString& folder);

    /// Why the file at `path` could not be opened for reading and writing, in the words the check before a walk uses
    /// (::openFailureReason, JournaledWalk::Plan::unopenable).
    static QString openFailureReason(NativeFile::OpenError error, const QString& path)
    {
        return ::openFailureReason(error, path);
    }

    /// The walk the commands run (JournaledWalk::plan, then JournaledWalk in batches), with no record and no flush, so
    /// it does not survive a kill: first every file is opened and fingerprinted, and if one cannot be opened nothing
    /// changes and it is failedPath; then the files are transformed in order, and a file that fails (a read or write
    /// error, a file changed since the check) makes the walk put back everything it did. A file met again under
    /// another name (a hard link) is transformed only the first time and counts as done after that. Calls `progress`
    /// with the number of listed files done so far, when it changes, batched by time (every progressIntervalMs
    /// while files are being done); the last call gives `transformed`.
    static WalkResult transformFiles(const QStringList& files,
                                     const QByteArray& key,
                                     const std::function<void(qsizetype done)>& progress = {});
};
