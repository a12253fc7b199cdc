/*
 * Compares the files now in an encrypted folder with the manifest recorded for it and sorts them
 * into encrypted, changed, missing, unrecorded and unreadable. Registry lookups come first, and an
 * early return ends the check when they fail or show that a comparison would mean nothing. The
 * tree is then listed and each file fingerprinted from its first and last page, so the cost grows
 * with the number of files rather than their size. Matching takes two passes, by path and then by
 * content, which share the set of manifest entries already claimed. Entries still unclaimed after
 * both are reported missing.
 */
#include "commands/FolderStatus.h"

#include "cipher/JournaledWalk.h"
#include "cipher/PageChecksum.h"
#include "platform/NativePath.h"
#include "registry/CommandJournal.h"
#include "registry/FolderManifest.h"
#include "registry/FolderRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMultiHash>
#include <QSet>

#include <optional>

namespace {

// The fingerprint as FileFingerprint defines it, of the file as it is now: read only, so that a file this program
// could not write is still told apart, and nothing about the file changes.
std::optional<FileFingerprint> fingerprintOf(QFile& file, qint64 size)
{
    // The last page starts at a multiple of the page size. With pages of 4096 bytes, for instance,
    // a file of 10000 bytes has it at 8192, leaving 1808 bytes to read. Subtracting 1 first keeps
    // a file of exactly 8192 bytes at 4096 instead of at its end, where nothing is left.
    constexpr qint64 page = PageChecksum::pageSize;
    const qint64 starts[2] = {0, size > 0 ? (size - 1) / page * page : 0};
    quint64 sums[2] = {0, 0};
    char bytes[page];
    for (int i = 0; i < 2; ++i) {
        // A file of at most one page, an empty one included, has a single page serving as both
        // head and tail, so it is read once.
        if (i == 1 && starts[1] == starts[0]) {
            sums[1] = sums[0];
            break;
        }
        const qint64 length = qMin(page, size - starts[i]);
        // A short read, as when the file shrank after its size was taken, gives no fingerprint
        // rather than one of partial data.
        if (!file.seek(starts[i]) || file.read(bytes, length) != length) {
            return std::nullopt;
        }
        sums[i] = PageChecksum::of(bytes, static_cast<qsizetype>(length));
    }
    return FileFingerprint{sums[0], sums[1]};
}

} // namespace

FolderStatus FolderStatus::of(const FolderRegistry& registry, const QString& path)
{
    // The status starts as Checked, so every early return below has to set its own first.
    FolderStatus status;
    status.folder = path;
    bool readable = false;
    const QStringList listed = registry.encryptedFolders(&readable);
    // Tested before the list is used: a failed read must not pass for a folder that is not listed.
    if (!readable) {
        status.status = Status::RegistryUnreadable;
        return status;
    }
    const std::optional<QString> name = FolderRegistry::registeredName(listed, path, CommandJournal::pathCase);
    if (!name) {
        status.status = Status::NotListed;
        return status;
    }
    status.folder = *name;
    // Files part way through a command fit neither their record nor the manifest; its completion says how they stand.
    const QList<CommandJournal::Command> pending = CommandJournal().pendingCommands(&readable);
    if (!readable) {
        status.status = Status::RegistryUnreadable;
        return status;
    }
    for (const CommandJournal::Command& command : pending) {
        if (CommandJournal::foldersOverlap(command.folder, status.folder)) {
            status.status = Status::PendingCommand;
            status.pendingFolder = command.folder;
            return status;
        }
    }
    const std::optional<FolderManifest::Manifest> manifest = FolderManifest::of(status.folder, &readable);
    if (!readable) {
        status.status = Status::RegistryUnreadable;
        return status;
    }
    if (!manifest) {
        status.status = Status::NoManifest;
        return status;
    }
    // Filled in before the folder is looked for, so that the total also stands when the folder is
    // missing.
    status.recordedFiles = static_cast<int>(manifest->files.size());
    status.partial = manifest->partial;
    if (!QFileInfo(status.folder).isDir()) {
        status.status = Status::FolderMissing;
        for (const WalkFile& entry : manifest->files) {
            status.missing.append(entry.path);
        }
        return status;
    }
    const std::optional<FileIdentity> here = identityOfPath(status.folder);
    // Two known identities are needed to tell folders apart; otherwise the flag stays false. A
    // difference is only reported, and the files are still compared.
    status.otherFolder = manifest->folder.known() && here && here->known() &&
                         (here->volume != manifest->folder.volume || here->index != manifest->folder.index);

    const FolderCipher::Tree tree = FolderCipher::listTree(status.folder);
    status.unreadableFolders = tree.unreadableFolders;
    status.hiddenEntries = tree.hiddenEntries;
    const QString root = FolderCipher::walkRoot(status.folder);
    // The pointers here and in the sets below point into the manifest's own list, which must stay
    // unmodified until the function returns.
    QHash<QString, const WalkFile*> recorded;
    for (const WalkFile& entry : manifest->files) {
        recorded.insert(entry.path, &entry);
    }
    const auto asRecorded = [](const WalkFile& entry, qint64 size, const FileFingerprint& now) {
        return entry.size == size && entry.after.head == now.head && entry.after.tail == now.tail;
    };

    // First the files at a recorded place; those elsewhere may then take an entry whose place holds nothing of it.
    struct Seen
    {
        QString relative;
        qint64 size = 0;
        FileFingerprint now;
    };
    QList<Seen> elsewhere;
    QSet<const WalkFile*> claimed;
    int unreadableRecorded = 0;
    for (const QString& relative : tree.files) {
        const QString file = pathBelow(root, relative);
        QFile handle(file);
        const qint64 size = QFileInfo(file).size();
        const std::optional<FileFingerprint> now =
            handle.open(QIODevice::ReadOnly) ? fingerprintOf(handle, size) : std::nullopt;
        const WalkFile* entry = recorded.value(relative);
        if (!now) {
            status.unreadable.append({relative, handle.errorString()});
            if (entry) {
                // Claiming the entry keeps it from being listed as missing too, or being matched
                // to a file elsewhere.
                claimed.insert(entry);
                ++unreadableRecorded;
            }
            continue;
        }
        if (!entry) {
            elsewhere.append({relative, size, *now});
            continue;
        }
        // Claimed even if the content differs: when a.txt was changed and b.txt holds its recorded
        // content, a.txt counts as changed and b.txt as unrecorded.
        claimed.insert(entry);
        if (asRecorded(*entry, size, *now)) {
            ++status.encrypted;
        } else {
            status.changed.append(
                {relative, entry->size == size ? QStringLiteral("内容已改变") : QStringLiteral("大小已改变")});
        }
    }
    // Several entries may share one size and fingerprint, hence a multi-hash.
    QMultiHash<std::pair<qint64, std::pair<quint64, quint64>>, const WalkFile*> unclaimed;
    for (const WalkFile& entry : manifest->files) {
        if (!claimed.contains(&entry)) {
            unclaimed.insert({entry.size, {entry.after.head, entry.after.tail}}, &entry);
        }
    }
    for (const Seen& file : std::as_const(elsewhere)) {
        const std::pair<qint64, std::pair<quint64, quint64>> key{file.size, {file.now.head, file.now.tail}};
        if (const WalkFile* entry = unclaimed.value(key)) {
            // Each entry is used up by one file: with two identical entries unclaimed and three
            // matching files elsewhere, two count as renamed and the third as unrecorded.
            unclaimed.remove(key, entry);
            claimed.insert(entry);
            ++status.encrypted;
            ++status.renamed;
        } else {
            status.unrecorded.append(file.relative);
        }
    }
    for (const WalkFile& entry : manifest->files) {
        if (!claimed.contains(&entry)) {
            status.missing.append(entry.path);
        }
    }
    // Every entry is counted once: as it was left, changed, unreadable at its place, or missing.
    Q_ASSERT(status.encrypted + status.changed.size() + status.missing.size() + unreadableRecorded ==
             status.recordedFiles);
    return status;
}
