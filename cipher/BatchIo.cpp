#include "cipher/BatchIo.h"

#include "cipher/DurabilityOrder.h"
#include "cipher/PageChecksum.h"
#include "cipher/WalkBatches.h"
#include "cipher/WalkProgress.h"
#include "platform/DataFlush.h"
#include "platform/NativePath.h"
#include "platform/NativeSpace.h"

#include <QtEndian>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// A file's system calls counted as bytes, for the pieces below.
constexpr qint64 costOfFile = 16 * 1024;

// The first item of each piece, then `count`: pieces of about 256 KiB by `cost(i)` (an item's bytes, and costOfFile
// where it begins a file), taken by the threads in order. A large item is a piece of its own.
template <typename Cost> std::vector<size_t> piecesOf(size_t count, Cost cost)
{
    constexpr qint64 pieceCost = 256 * 1024;
    std::vector<size_t> starts;
    starts.reserve(count + 1);
    qint64 inPiece = pieceCost;
    for (size_t i = 0; i < count; ++i) {
        if (inPiece >= pieceCost) {
            starts.push_back(i);
            inPiece = 0;
        }
        inPiece += cost(i);
    }
    starts.push_back(count);
    return starts;
}

} // namespace

void BatchBytes::allocate(qint64 size)
{
    storage = QByteArray(static_cast<qsizetype>(size) + static_cast<qsizetype>(alignment) - 1, Qt::Uninitialized);
    const auto address = reinterpret_cast<quintptr>(storage.data());
    start = storage.data() + (alignment - address % alignment) % alignment;
    length = size;
}

BatchIo::BatchIo(const QString& root,
                 const QList<WalkFile>& files,
                 const QByteArray& key,
                 const JournaledWalk::Options& options,
                 const WalkBatches& batches,
                 WalkProgress& progress,
                 DurabilityOrder& order,
                 WorkerPool& pool,
                 bool undoing)
    : root(root), walkFiles(files), key(key), options(options), batches(batches), progress(progress), order(order),
      pool(pool), undoing(undoing), tree(toNativePath(root))
{
    // Each thread reaches the files through a tree of its own, all from the same open folder.
    trees = tree.branches(pool.threads());
}

BatchIo::~BatchIo() = default;

void BatchIo::turnBack()
{
    undoing = true;
    trees = tree.branches(pool.threads());
}

std::optional<Failure> BatchIo::openPlanned(qint64 file, NativeFile* handle)
{
    return WalkFiles::openPlanned(root, walkFiles, file, handle, tree);
}

std::optional<Failure> BatchIo::openForBatch(OpenFile& opened, NativeTree* branch)
{
    if (!branch) {
        return Failure{opened.file, WalkFiles::openFailure(pathBelow(root, walkFiles[opened.file].path))};
    }
    // The whole path is for the flush's notes alone; without flushing, a file is reached through its folder only.
    if (order.notes()) {
        opened.path = toNativePath(pathBelow(root, walkFiles[opened.file].path));
    }
    opened.handle = std::make_shared<NativeFile>();
    if (std::optional<Failure> failure =
            WalkFiles::openPlanned(root, walkFiles, opened.file, opened.handle.get(), *branch)) {
        opened.handle.reset();
        return failure;
    }
    opened.identity = opened.handle->identity();
    return std::nullopt;
}

char* BatchIo::bufferFor(const std::vector<Unit>& units)
{
    const qint64 bytes = WalkBatches::batchLength(units);
    if (buffer.size() < bytes) {
        // Grown as the batches need it: a small folder does not take a whole batch's memory.
        const qint64 size = qMax(bytes, qMin(2 * static_cast<qint64>(buffer.size()), batches.batchBytes()));
        buffer.allocate(size);
    }
    return buffer.data();
}

std::optional<Failure> BatchIo::readBatch(std::vector<Unit>& units, size_t* failedAt, QByteArray* sums)
{
    DataFlush* const flusher = order.notes();
    openFiles.clear();
    openFiles.reserve(units.size());
    if (carried && !units.empty() && carried->file == units.front().position.file) {
        openFiles.push_back(std::move(*carried));
        openFiles.back().heldOver = true;
    } else if (carried && flusher) {
        // Noted for the window's flush through its handle, which goes now: by its name from here on.
        flusher->closing(carried->handle.get());
    }
    carried.reset();
    char* data = bufferFor(units);
    std::vector<qint64> pageAt(units.size());
    qint64 pages = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        Unit& unit = units[i];
        if (openFiles.empty() || openFiles.back().file != unit.position.file) {
            OpenFile opened;
            opened.file = unit.position.file;
            openFiles.push_back(std::move(opened));
        }
        unit.handle = static_cast<qsizetype>(openFiles.size()) - 1;
        pageAt[i] = pages;
        pages += batches.pagesOf(unit.length);
    }
    if (sums) {
        sums->resize(static_cast<qsizetype>(pages * 8));
    }
    char* out = sums ? sums->data() : nullptr;
    const qint64 pageSize = options.pageSize;
    std::vector<std::once_flag> opening(openFiles.size());
    std::vector<std::optional<Failure>> openFailed(openFiles.size());
    // A large file's chunks are a piece each, read side by side, and small files go a few together, so that a thread
    // stays in a folder for a few files instead of opening its way to another one for every file.
    const std::vector<size_t> pieceStarts = piecesOf(units.size(), [&](size_t i) {
        return units[i].length + (i == 0 || units[i].handle != units[i - 1].handle ? costOfFile : 0);
    });
    std::vector<std::optional<Failure>> failed(units.size());
    std::atomic<qint64> bytesRead{0};
    // False when the unit failed: the rest of its piece is left unread.
    const auto readUnit = [&](size_t i, int worker) {
        Unit& unit = units[i];
        const auto h = static_cast<size_t>(unit.handle);
        OpenFile& opened = openFiles[h];
        std::call_once(opening[h], [&] {
            if (!opened.handle) {
                openFailed[h] = openForBatch(opened, trees[static_cast<size_t>(worker)].get());
            }
        });
        if (openFailed[h]) {
            failed[i] = *openFailed[h];
            return false;
        }
        bool readFailed = false;
        int systemError = 0;
        char* bytes = data + unit.at;
        if (opened.handle->readAt(unit.offset, bytes, unit.length, &readFailed, &systemError) != unit.length) {
            failed[i] = Failure{unit.position.file,
                                readFailed ? WalkFiles::readFailure(systemError) : QStringLiteral("读取不完整")};
            return false;
        }
        if (out) {
            char* unitSums = out + pageAt[i] * 8;
            PageChecksum::pagesThenTransform(bytes, unit.length, pageSize, key.constData(), unitSums);
            if (!asPlanned(unit, unitSums)) {
                failed[i] = Failure{unit.position.file, QStringLiteral("处理过程中文件被其他程序改动")};
                return false;
            }
        }
        bytesRead += unit.length;
        return true;
    };
    // A large file's batch takes long enough that the window must hear from the walk within it.
    pool.run(
        static_cast<int>(pieceStarts.size() - 1),
        [&](int piece, int worker) {
            for (size_t i = pieceStarts[static_cast<size_t>(piece)];
                 i < pieceStarts[static_cast<size_t>(piece) + 1] && readUnit(i, worker);
                 ++i) {
            }
        },
        [&] { progress.reportRead(units.front().position, bytesRead.load()); },
        WalkProgress::waitReportMs);
    for (const OpenFile& opened : openFiles) {
        if (opened.handle) {
            noteFileSystem(opened);
        }
    }
    for (size_t i = 0; i < failed.size(); ++i) {
        if (failed[i]) {
            *failedAt = i;
            return failed[i];
        }
    }
    // A batch read, and below a batch written, are reported whatever the time: two reports a batch cost nothing next
    // to its files, and the bar then follows every batch.
    progress.reportRead(units.front().position, bytesRead.load(), true);
    return std::nullopt;
}

// Whether the unit's pages that the file's fingerprint covers (its first and last page) are as planned, by their
// checksums just taken (`sums`, one per page of the unit). A file changed between the plan and its turn would be
// transformed in a form the fingerprints do not know, which a later decryption would take for a file changed since
// and leave encrypted.
bool BatchIo::asPlanned(const Unit& unit, const char* sums) const
{
    const WalkFile& file = walkFiles[unit.position.file];
    if (!file.fingerprinted || options.pageSize != WalkFiles::fingerprintPage) {
        return true;
    }
    const FileFingerprint& expected = undoing ? file.after : file.before;
    const qint64 tail = WalkFiles::tailPageStart(file.size);
    const auto sumAt = [&](qint64 offset) {
        return qFromLittleEndian<quint64>(sums + (offset - unit.offset) / WalkFiles::fingerprintPage * 8);
    };
    if (unit.offset == 0 && sumAt(0) != expected.head) {
        return false;
    }
    return !(tail >= unit.offset && tail < unit.offset + unit.length && sumAt(tail) != expected.tail);
}

std::optional<Failure> BatchIo::closeAndFlush(bool written, qint64 keepOpen, bool flushNow)
{
    DataFlush* const flusher = order.notes();
    std::optional<Failure> failure;
    for (OpenFile& opened : openFiles) {
        if (opened.closeFailed && !failure) {
            failure = Failure{opened.file, QStringLiteral("关闭文件失败")};
        }
        opened.closeFailed = false;
        if (opened.file == keepOpen && opened.handle) {
            // Reopening a large file for each of its batches costs more than the rest of the batch's bookkeeping.
            // Still open, it is flushed through its own handle.
            if (written && flusher) {
                flusher->add(opened.path, opened.identity, opened.handle.get());
            }
            continue;
        }
        if (written && order.flushesThroughHandles() && opened.handle) {
            // The window's flush goes through the handle that wrote, and closes it then.
            flusher->keep(opened.path, opened.identity, std::move(opened.handle));
            continue;
        }
        if (flusher) {
            flusher->closing(opened.handle.get());
        }
        if (opened.handle && !opened.handle->close() && !failure) {
            failure = Failure{opened.file, QStringLiteral("关闭文件失败")};
        }
        opened.handle.reset();
        if (written && flusher) {
            flusher->add(opened.path, opened.identity);
        }
    }
    if (written && flusher && !failure) {
        order.noteWritten();
        if (flushNow) {
            failure = order.flushWindow();
        }
    }
    return failure;
}

NativeFile* BatchIo::reopened(OpenFile& opened, QString* why)
{
    if (!opened.handle) {
        auto handle = std::make_shared<NativeFile>();
        // Not the size planned any more: its content is no longer what the batch read.
        if (std::optional<Failure> failure = openPlanned(opened.file, handle.get())) {
            *why = failure->error;
            return nullptr;
        }
        if (handle->identity() != opened.identity) {
            *why = QStringLiteral("已被另一个文件替换");
            return nullptr;
        }
        opened.handle = std::move(handle);
    }
    return opened.handle.get();
}

// Keeps the file's file system for the window's flush, and asks once per file system met whether it is
// copy-on-write.
void BatchIo::noteFileSystem(const OpenFile& opened)
{
    DataFlush* const flusher = order.notes();
    if (!flusher) {
        return;
    }
    flusher->keepFileSystemOf(*opened.handle);
    const quint64 volume = opened.identity.volume;
    if (std::find(volumesSeen.begin(), volumesSeen.end(), volume) != volumesSeen.end()) {
        return;
    }
    volumesSeen.push_back(volume);
    copyOnWriteMet = copyOnWriteMet || fileSystemIsCopyOnWrite(opened.path.c_str());
}

void BatchIo::startWriting(std::vector<Unit> units, qint64 keepOpen, WalkPosition start, WalkPosition end)
{
    Q_ASSERT_X(order.mayWrite(), "BatchIo::startWriting", "a batch written before its record is on the disk");
    auto w = std::make_unique<Writing>();
    w->units = std::move(units);
    w->runs = WalkBatches::runsOf(w->units);
    const size_t runCount = w->runs.size();
    w->written.assign(runCount, 0);
    w->why.assign(runCount, IoError::None);
    w->resized.assign(runCount, 0);
    w->keepOpen = keepOpen;
    w->start = start;
    w->end = end;
    if (keepOpen >= 0 && !openFiles.empty() && openFiles.back().file == keepOpen && openFiles.back().handle) {
        carried = openFiles.back();
        carried->heldOver = false;
        carried->closeFailed = false;
    }
    std::swap(openFiles, writingFiles);
    std::swap(buffer, writingBuffer);
    Writing* const writingNow = w.get();
    progress.track(start, &writingNow->bytesWritten);
    // Runs taken in order, a large file's alone and small files' a few together, so that the threads write their own
    // stretches of the batch's results and count their bytes once a piece: the largest file of a batch is not cut
    // up, and the threads it leaves free go on to the other runs and then to the next batch's reads.
    w->pieceStarts = piecesOf(runCount, [&](size_t r) { return writingNow->runs[r].length + costOfFile; });
    w->job = pool.start(static_cast<int>(w->pieceStarts.size() - 1), [this, writingNow](int piece, int) {
        qint64 bytes = 0;
        for (size_t r = writingNow->pieceStarts[static_cast<size_t>(piece)];
             r < writingNow->pieceStarts[static_cast<size_t>(piece) + 1];
             ++r) {
            writeRun(*writingNow, r);
            bytes += writingNow->written[r];
        }
        writingNow->bytesWritten += bytes;
    });
    inFlight = std::move(w);
}

void BatchIo::writeRun(Writing& w, size_t r)
{
    const bool flushing = order.notes() != nullptr;
    const Run& run = w.runs[r];
    OpenFile& opened = writingFiles[static_cast<size_t>(w.units[run.first].handle)];
    if (!undoing && w.failing.load()) {
        return;
    }
    w.written[r] = opened.handle->writeAt(run.offset, writingBuffer.constData() + run.at, run.length, &w.why[r]);
    if (w.written[r] != run.length) {
        w.failing = true;
        return;
    }
    if (flushing && run.length >= writeOutFrom) {
        // The disk starts on it now, while the walk goes on; the window's flush then waits for less. A small file's
        // run is left to the flush, which writes many of them out together at a fraction of a call each.
        opened.handle->startWriteOut(run.offset, run.length);
    }
    // Bytes another program added or cut meanwhile would stay as they are while the file counts as done.
    const Unit& last = w.units[run.last];
    w.resized[r] = !undoing && last.position.chunk + 1 == batches.chunksOf(opened.file) &&
                   opened.handle->currentSize() != walkFiles[opened.file].size;
    // Closed here, beside the others, unless the next batch goes on with it or the window's flush is to go through
    // this handle.
    if (!w.resized[r] && opened.file != w.keepOpen && !(flushing && opened.heldOver) &&
        !order.flushesThroughHandles()) {
        opened.closeFailed = !opened.handle->close();
        opened.handle.reset();
    }
}

const BatchIo::Writing& BatchIo::waitForWriting()
{
    Q_ASSERT(inFlight);
    pool.wait(
        inFlight->job,
        [&] { progress.reportBytes(false); },
        WalkProgress::waitReportMs);
    std::swap(openFiles, writingFiles);
    std::swap(buffer, writingBuffer);
    return *inFlight;
}

void BatchIo::endWriting(bool failed)
{
    std::swap(openFiles, writingFiles);
    std::swap(buffer, writingBuffer);
    // Only a file handed on to the next batch is still open among them, and that batch holds it.
    writingFiles.clear();
    inFlight.reset();
    progress.untrack();
    if (failed) {
        // What it held was closed with the batch (or the walk ends): no batch goes on with it.
        carried.reset();
    }
}

void BatchIo::dropCarried()
{
    if (carried && order.notes()) {
        order.notes()->closing(carried->handle.get());
    }
    carried.reset();
}
