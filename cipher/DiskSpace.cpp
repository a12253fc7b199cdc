#include "cipher/DiskSpace.h"

#include "platform/DataFlush.h"
#include "platform/NativePath.h"
#include "platform/NativeSpace.h"

#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace {

NativeString nativePath(const QString& path)
{
    return toNativePath(path);
}

// The bytes of `text` in UTF-8, as text.toUtf8().size(): an ASCII path (the usual case) is counted without a copy,
// which over many files was about half of this check's time (a conversion and an allocation a file).
qsizetype utf8Size(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            return text.toUtf8().size();
        }
    }
    return text.size();
}

// Holes are filled a page at a time.
qint64 roundedToPages(qint64 bytes)
{
    constexpr qint64 page = 4096;
    return (bytes + page - 1) / page * page;
}

struct Need
{
    qsizetype file = 0;
    qint64 bytes = 0;
    bool copyOnWrite = false;
};

struct Volume
{
    unsigned long long id = 0;
    QString path;
    qint64 filled = 0;    // holes filled for good
    qint64 heldTwice = 0; // copy-on-write: the most of old blocks held at one moment
    bool copyOnWrite = false;
    qint64 database = 0;
    std::vector<Need> needs;
};

} // namespace

qint64
DiskSpace::databaseGrowth(const QString& root, const QList<WalkFile>& files, const JournaledWalk::Options& options)
{
    // The record's encoding (CommandJournal): 12 bytes and the UTF-8 absolute path per file.
    const qint64 rootBytes = utf8Size(root) + 1;
    qint64 record = 0;
    qint64 bytes = 0;
    qint64 pages = 0;
    for (const WalkFile& file : files) {
        record += 12 + rootBytes + utf8Size(file.path);
        bytes += file.size;
        pages += (file.size + options.pageSize - 1) / options.pageSize;
    }
    // Each batch commits a few pages to the log (its row and its checksums: 8 bytes a page); the log runs to
    // about 1000 pages of 4 KiB before SQLite checkpoints it and starts it over, and on a copy-on-write file system
    // the checkpoint rewrites as many pages of the file.
    constexpr qint64 logPage = 4096 + 24;
    constexpr qint64 logAtMost = 1000 * logPage;
    const qint64 batchBytes = JournaledWalk::batchBytesOf(options);
    const qint64 batches =
        batchBytes > 0 ? bytes / batchBytes + files.size() / JournaledWalk::batchFilesOf(options) + 1 : 1;
    const qint64 log = qMin(logAtMost, batches * (4 + batchBytes / options.pageSize * 8 / 4096) * logPage);
    // Within a window the record keeps the checksums of every batch (8 bytes a page, a row of pending_window each)
    // until the window's flush, in the file once the log is checkpointed; the next window's rows take the freed
    // pages. While a window's flush runs behind the walk the record also covers the next window: two windows, unless
    // the flush goes through the handles that wrote (Windows), where it never runs behind. A window's pages: at most
    // the bytes and files of the largest window (one grows while the flush before it runs behind the walk), and the
    // last batch past them; counted as on a disk that is not copy-on-write (where a window is one batch), and twice,
    // for the rows' pages half full.
    const qint64 windowsHeld = DataFlush::flushesThroughHandles() ? 1 : 2;
    const qint64 windowPages =
        qMin(pages,
             windowsHeld * ((JournaledWalk::largestWindowBytesOf(options) + batchBytes) / options.pageSize +
                            JournaledWalk::largestWindowFilesOf(options) + JournaledWalk::batchFilesOf(options)));
    const qint64 window = 2 * 8 * windowPages;
    // The record in the file and in the rollback journal that writes it, with room for page overhead.
    constexpr qint64 slack = 256 * 1024;
    return 3 * record + 2 * log + window + slack;
}

std::optional<DiskSpace::Shortfall> DiskSpace::check(const QString& root,
                                                     const QList<WalkFile>& files,
                                                     const QString& database,
                                                     const JournaledWalk::Options& options)
{
    std::vector<Volume> volumes;
    const auto volumeOf = [&volumes](unsigned long long id, const QString& path) -> Volume& {
        for (Volume& volume : volumes) {
            if (volume.id == id) {
                return volume;
            }
        }
        volumes.push_back({});
        volumes.back().id = id;
        volumes.back().path = path;
        return volumes.back();
    };

    // What the plan took of each file when it opened it: no second look at the file by its name.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const WalkFile& file = files[i];
        const bool known = std::any_of(volumes.begin(), volumes.end(), [&](const Volume& volume) {
            return volume.id == file.identity.volume;
        });
        // Named by the folder of its first file: the user frees space on that disk, not in that file.
        const qsizetype slash = known ? -1 : file.path.lastIndexOf(QLatin1Char('/'));
        Volume& volume = volumeOf(file.identity.volume, slash < 0 ? root : pathBelow(root, file.path.left(slash)));
        if (!known) {
            volume.copyOnWrite = fileSystemIsCopyOnWrite(nativePath(volume.path).c_str());
        }
        const qint64 holes = file.size > file.allocated ? roundedToPages(file.size - file.allocated) : 0;
        const qint64 rewritten = volume.copyOnWrite ? qMin(file.allocated, copyOnWriteExtent) : 0;
        volume.filled += holes;
        volume.heldTwice = qMax(volume.heldTwice, rewritten);
        if (holes + rewritten > 0) {
            volume.needs.push_back({i, holes + rewritten, volume.copyOnWrite});
        }
    }
    if (!database.isEmpty()) {
        FileSpace space;
        if (fileSpace(nativePath(database).c_str(), &space)) {
            volumeOf(space.volume, database).database = databaseGrowth(root, files, options);
        }
    }

    for (Volume& volume : volumes) {
        // A copy-on-write file system also holds the batch being written and the one before it until they commit.
        const qint64 batches =
            volume.copyOnWrite ? 2 * qMin(JournaledWalk::batchBytesOf(options), options.copyOnWriteBatchBytes) : 0;
        const qint64 needed = volume.filled + volume.heldTwice + batches + volume.database;
        if (volume.filled + volume.heldTwice == 0 && volume.database == 0) {
            continue;
        }
        long long available = 0;
        if (!availableSpace(nativePath(volume.path).c_str(), &available) || needed <= available) {
            continue;
        }
        Shortfall shortfall;
        shortfall.volumePath = volume.path;
        shortfall.needed = needed;
        shortfall.available = available;
        std::stable_sort(volume.needs.begin(), volume.needs.end(), [](const Need& a, const Need& b) {
            return a.bytes > b.bytes;
        });
        for (size_t k = 0; k < volume.needs.size() && shortfall.largest.size() < namedFiles; ++k) {
            const Need& need = volume.needs[k];
            const QString amount = formatBytes(need.bytes);
            shortfall.largest.append({pathBelow(root, files[need.file].path),
                                      need.copyOnWrite ? QStringLiteral("改写时约需 %1").arg(amount)
                                                       : QStringLiteral("稀疏文件，约需 %1").arg(amount)});
        }
        return shortfall;
    }
    return std::nullopt;
}

QString DiskSpace::formatBytes(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * 1024;
    constexpr qint64 gib = mib * 1024;
    if (bytes >= gib) {
        return QStringLiteral("%1 GB").arg(static_cast<double>(bytes) / gib, 0, 'f', 1);
    }
    if (bytes >= mib) {
        return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / mib, 0, 'f', 1);
    }
    if (bytes >= kib) {
        return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / kib, 0, 'f', 1);
    }
    return QStringLiteral("%1 字节").arg(bytes);
}
