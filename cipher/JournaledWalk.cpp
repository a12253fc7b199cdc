#include "cipher/JournaledWalk.h"

#include "cipher/DataFlush.h"
#include "cipher/NativeFiles.h"
#include "cipher/NativePath.h"
#include "cipher/NativeSpace.h"
#include "cipher/WorkerPool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// The pass back keeps every file it transformed: it never drops a file it could not put back. Where it cannot
// reach one (a folder on the way renamed or no longer open to this user, the file made read-only, a write or close
// that fails), it stops with the record as it stands, every page of the window in flight in one of its two forms,
// as a kill at that moment would leave it; completing the record once the cause is gone puts every file back. The
// same holds for a forward batch that fails and cannot be put back whole. Only a record of an earlier version lists
// files it gave up (given_up); a pass resumed from one leaves those alone, and the list never grows.

namespace {

// A batch's bytes, starting at a page boundary. The system copies every byte read or written between the page cache
// and this buffer, and on some processors (the AMD EPYC of our machines among them) such copies take over twice as
// long into or out of a buffer that starts a few bytes off a page boundary (as a large allocation starts, behind its
// header). A large file's chunks then start at page boundaries too.
class BatchBytes
{
public:
    BatchBytes() = default;
    BatchBytes(BatchBytes&&) = default;
    BatchBytes& operator=(BatchBytes&&) = default;
    // A copy would share the bytes behind `start` without QByteArray knowing of the writes.
    BatchBytes(const BatchBytes&) = delete;
    BatchBytes& operator=(const BatchBytes&) = delete;

    qint64 size() const { return length; }
    char* data() { return start; }
    const char* constData() const { return start; }

    void allocate(qint64 size)
    {
        storage = QByteArray(static_cast<qsizetype>(size) + static_cast<qsizetype>(alignment) - 1, Qt::Uninitialized);
        const auto address = reinterpret_cast<quintptr>(storage.data());
        start = storage.data() + (alignment - address % alignment) % alignment;
        length = size;
    }

private:
    static constexpr quintptr alignment = 4096;
    // Moving a QByteArray keeps its bytes where they are, so `start` stays valid when a BatchBytes is swapped.
    QByteArray storage;
    char* start = nullptr;
    qint64 length = 0;
};

NativeString nativePath(const QString& path)
{
    return toNativePath(path);
}

// The cipher's own words for why a file cannot be opened for reading and writing.
QString openFailure(const QString& path)
{
    const QList<FolderCipher::Problem> problems = FolderCipher::findUnwritableFiles({path});
    return problems.isEmpty() ? QStringLiteral("无法打开") : problems.first().reason;
}

// Chunks and pages start at multiples of 32 in their file, where the key stream starts over.
void xorFromKeyStart(char* data, qint64 length, const QByteArray& key)
{
    const char* k = key.constData();
    qint64 i = 0;
    for (; i + 32 <= length; i += 32) {
        for (int j = 0; j < 32; ++j) {
            data[i + j] = static_cast<char>(data[i + j] ^ k[j]);
        }
    }
    for (int j = 0; i < length; ++i, ++j) {
        data[i] = static_cast<char>(data[i] ^ k[j]);
    }
}

// The path of a file below `root` as NativeTree takes it; nothing when it does not lie below the root.
std::optional<NativeString> relativeNative(const QString& root, const QString& path)
{
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size()) {
        return std::nullopt;
    }
    return toNativeRelativePath(path.mid(prefix.size()));
}

constexpr qint64 fingerprintPage = PageChecksum::pageSize;

qint64 tailPageStart(qint64 size)
{
    return size > 0 ? (size - 1) / fingerprintPage * fingerprintPage : 0;
}

// Reads the file's first and last page; their checksums as they are and, with a key, as they would be transformed.
bool readFingerprints(NativeFile& file,
                      qint64 size,
                      const QByteArray* key,
                      FileFingerprint* asIs,
                      FileFingerprint* transformed,
                      int* systemError = nullptr)
{
    char page[fingerprintPage];
    const qint64 starts[2] = {0, tailPageStart(size)};
    quint64 sums[2][2] = {{0, 0}, {0, 0}};
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && starts[1] == starts[0]) {
            // A file of one page: its last page is its first, read a moment ago.
            sums[1][0] = sums[0][0];
            sums[1][1] = sums[0][1];
            break;
        }
        const qint64 length = qMin(fingerprintPage, size - starts[i]);
        bool failed = false;
        if (length > 0 && file.readAt(starts[i], page, length, &failed, systemError) != length) {
            return false;
        }
        sums[i][0] = PageChecksum::of(page, static_cast<qsizetype>(qMax<qint64>(length, 0)));
        if (key) {
            xorFromKeyStart(page, qMax<qint64>(length, 0), *key);
            sums[i][1] = PageChecksum::of(page, static_cast<qsizetype>(qMax<qint64>(length, 0)));
        }
    }
    *asIs = {sums[0][0], sums[1][0]};
    if (transformed) {
        *transformed = {sums[0][1], sums[1][1]};
    }
    return true;
}

// Why a read failed, with the system's own words for it (errno; GetLastError() on Windows).
QString readFailure(int systemError)
{
    return systemError != 0 ? QStringLiteral("无法读取：%1").arg(qt_error_string(systemError))
                            : QStringLiteral("无法读取");
}

struct Unit
{
    WalkPosition position;
    qint64 offset = 0; // in the file
    qint64 length = 0;
    qint64 at = 0;        // in the batch buffer
    qsizetype handle = 0; // index into the batch's open files
};

struct OpenFile
{
    qint64 file = 0;
    NativeString path;
    std::shared_ptr<NativeFile> handle; // null once closed; shared with the next batch when it goes on with the file
    FileIdentity identity;
    bool heldOver = false;    // opened by the batch before, which left it open for this one
    bool closeFailed = false; // closed after its write, and the system reported an error
};

struct Failure
{
    qint64 file = -1;
    QString error;
    bool noSpace = false; ///< a write or flush found the disk full
    bool stop = false;    ///< the batch is left to the record: the pass ends without going back
    /// stop: the file that could not be put back and why (then `file` is the one that failed first, -1 for none).
    qint64 unreachedFile = -1;
    QString unreachedError = {};
};

QString noSpaceReason()
{
    return QStringLiteral("磁盘空间不足");
}

} // namespace

JournaledWalk::Plan JournaledWalk::plan(const QString& root, const QStringList& listed, const QByteArray& key)
{
    // Each name is looked at on its own, several at a time (WorkerPool), into its own place; what is met twice is
    // decided after, in order, as the list is closed up.
    Plan plan;
    plan.files.resize(listed.size());
    WalkFile* const files = plan.files.data(); // detached once, here: the threads write to their own places
    std::vector<unsigned long> links(static_cast<size_t>(listed.size()), 0); // 0: could not be opened
    // Why a name could not be opened, found by the open itself: nothing opens it again to ask.
    std::vector<QString> failures(static_cast<size_t>(listed.size()));
    const auto examine = [&](NativeTree& tree, qsizetype first, qsizetype last) {
        for (qsizetype i = first; i < last; ++i) {
            const std::optional<NativeString> relative = relativeNative(root, listed[i]);
            NativeFile file;
            WalkFile& planned = files[i];
            QString& failure = failures[static_cast<size_t>(i)];
            if (!relative) {
                failure = QStringLiteral("不在要处理的文件夹中");
                continue;
            }
            if (const NativeFile::OpenError error = tree.openFile(*relative, &file);
                error != NativeFile::OpenError::None) {
                failure = FolderCipher::openFailureReason(error, listed[i]);
                continue;
            }
            if (!readFingerprints(file, file.size(), &key, &planned.before, &planned.after)) {
                failure = QStringLiteral("读取失败");
                continue;
            }
            links[static_cast<size_t>(i)] = qMax(file.links(), 1ul);
            planned.size = file.size();
            planned.allocated = file.allocated();
            planned.identity = file.identity();
            planned.fingerprinted = true;
        }
    };
    constexpr qsizetype namesPerPiece = 256;
    const int pieces = static_cast<int>((listed.size() + namesPerPiece - 1) / namesPerPiece);
    NativeTree trunk(nativePath(root));
    if (pieces <= 1) {
        examine(trunk, 0, listed.size());
    } else {
        WorkerPool pool(qMin(WorkerPool::threadsForWalk(), pieces));
        const std::vector<std::unique_ptr<NativeTree>> trees = trunk.branches(pool.threads());
        pool.run(pieces, [&](int piece, int worker) {
            // No tree: the folder cannot be opened, and every name stays unopened.
            if (NativeTree* tree = trees[static_cast<size_t>(worker)].get()) {
                const qsizetype first = piece * namesPerPiece;
                examine(*tree, first, qMin(first + namesPerPiece, listed.size()));
            }
        });
    }

    QHash<std::pair<quint64, quint64>, qsizetype> seen;
    QList<qsizetype> names;
    QList<qsizetype> firstListed; // per kept file, its place in `listed`
    qsizetype kept = 0;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const unsigned long fileLinks = links[static_cast<size_t>(i)];
        if (fileLinks == 0) {
            // A folder that could not be opened at all left no reason: its files cannot be reached.
            const QString& failure = failures[static_cast<size_t>(i)];
            plan.unopenable.append({listed[i], failure.isEmpty() ? QStringLiteral("无法打开") : failure});
            continue;
        }
        // Only a file with more than one name can be met again. Some file systems (network shares, folders shared
        // with a virtual machine) give no stable file index: two files that report the same one must still both
        // be transformed, and so must two whose identity is not known at all.
        const FileIdentity& identity = plan.files[i].identity;
        if (fileLinks > 1 && identity.known()) {
            const auto found = seen.constFind({identity.volume, identity.index});
            if (found != seen.constEnd()) {
                ++names[*found];
                continue;
            }
            seen.insert({identity.volume, identity.index}, kept);
        }
        if (kept != i) {
            plan.files[kept] = std::move(plan.files[i]);
        }
        plan.files[kept].path = listed[i];
        ++kept;
        names.append(1);
        firstListed.append(i);
    }
    plan.files.resize(kept);
    for (qsizetype k = 0; k < kept; ++k) {
        const WalkFile& file = plan.files[k];
        const unsigned long fileLinks = links[static_cast<size_t>(firstListed[k])];
        if (fileLinks > 1 && (!file.identity.known() || static_cast<unsigned long>(names[k]) < fileLinks)) {
            plan.linkedOutside.append(file.path);
        }
    }
    plan.listedDone.reserve(names.size() + 1);
    plan.listedDone.append(0);
    for (const qsizetype count : names) {
        plan.listedDone.append(plan.listedDone.last() + count);
    }
    return plan;
}

JournaledWalk::JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal)
    : JournaledWalk(std::move(root), std::move(files), std::move(key), journal, Options())
{}

JournaledWalk::JournaledWalk(QString root, QList<WalkFile> files, QByteArray key, WalkJournal& journal, Options options)
    : root(std::move(root)), files(std::move(files)), key(std::move(key)), journal(journal), options(options)
{}
WalkPosition JournaledWalk::end() const
{
    return {files.size(), 0};
}

// One pass of the walk, forward or back, with the batch being worked on.
class JournaledWalk::Pass
{
public:
    Pass(const JournaledWalk& walk, const State& state, const Progress& progress, const CancelRequest& cancelRequested)
        : walk(walk), undoing(state.undoing), passEnd(state.end), progress(progress), cancelRequested(cancelRequested),
          givenUpList(state.givenUp), givenUpSet(state.givenUp.cbegin(), state.givenUp.cend()),
          tree(nativePath(walk.root))
    {
        direction = !undoing          ? Direction::Forward
                    : state.cancelled ? Direction::BackAfterCancel
                                      : Direction::BackAfterFailure;
        bytesBefore.reserve(static_cast<size_t>(walk.files.size()) + 1);
        bytesBefore.push_back(0);
        for (const WalkFile& file : walk.files) {
            bytesBefore.push_back(bytesBefore.back() + file.size);
        }
        if (walk.options.flush != Flush::None) {
            flusher = std::make_unique<DataFlush>(
                walk.options.flush == Flush::EachFile ? DataFlush::Method::EachFile : DataFlush::Method::FileSystem);
            keepForFlush = DataFlush::flushesThroughHandles();
        }
        batchBytes = batchBytesOf(walk.options);
        batchFiles = batchFilesOf(walk.options);
        if (fileSystemIsCopyOnWrite(nativePath(walk.root).c_str())) {
            batchBytes = qMin(batchBytes, walk.options.copyOnWriteBatchBytes);
            batchFiles = qMin(batchFiles, walk.options.copyOnWriteBatchFiles);
        }
        // The files of a batch are open together, and those of the next one are opened while it is written; some
        // descriptors stay for the rest of the program (the threads' folders among them).
        constexpr int spareFiles = 256;
        const long long allowed = openFilesAllowed(2 * static_cast<long long>(batchFiles) + spareFiles);
        batchFiles =
            static_cast<int>(std::min<long long>(batchFiles, std::max<long long>(8, (allowed - spareFiles) / 2)));
        pool = std::make_unique<WorkerPool>(walk.options.threads > 0 ? walk.options.threads
                                                                     : WorkerPool::threadsForWalk());
        // Each thread reaches the files through a tree of its own, all from the same open folder.
        trees = tree.branches(pool->threads());
    }

    Result run(const State& state, bool resuming)
    {
        this->resuming = resuming;
        if (const std::optional<QString> wrong = invalidSetup()) {
            return stopped(-1, *wrong);
        }
        // Reported before empty files at the start are passed over, so that the bar starts at 0.
        startProgress(state.done);
        WalkPosition position = normalized(state.done);
        if (resuming) {
            if (std::optional<Result> misfit = checkTree(state, position)) {
                return *misfit;
            }
            if (!state.inFlight.isEmpty()) {
                std::optional<WalkPosition> settledTo;
                if (std::optional<Result> stop = settle(position, state.inFlight, &settledTo)) {
                    return *stop;
                }
                position = *settledTo;
            }
        }
        return walkFrom(position);
    }

private:
    // --- positions -------------------------------------------------------------------------------------------

    qint64 fileCount() const { return walk.files.size(); }
    qint64 chunksOf(qint64 file) const
    {
        return (walk.files[file].size + walk.options.chunkSize - 1) / walk.options.chunkSize;
    }

    // The first unit at or after `p` that the pass works on: empty files and given-up files have none.
    WalkPosition normalized(WalkPosition p) const
    {
        while (p.file < fileCount() && (p.chunk >= chunksOf(p.file) || givenUpSet.contains(p.file))) {
            p = {p.file + 1, 0};
        }
        if (p.file >= fileCount()) {
            p = {fileCount(), 0};
        }
        return p;
    }
    WalkPosition after(WalkPosition p) const { return normalized({p.file, p.chunk + 1}); }

    // For a position from normalized(): whether it is a unit of the pass.
    bool inPass(WalkPosition p) const { return p < passEnd; }

    Unit unitAt(WalkPosition p) const
    {
        Unit unit;
        unit.position = p;
        unit.offset = p.chunk * walk.options.chunkSize;
        unit.length = qMin(walk.options.chunkSize, walk.files[p.file].size - unit.offset);
        return unit;
    }
    qint64 pagesOf(qint64 length) const { return (length + walk.options.pageSize - 1) / walk.options.pageSize; }
    static qint64 batchLength(const std::vector<Unit>& units)
    {
        return units.empty() ? 0 : units.back().at + units.back().length;
    }

    std::optional<QString> invalidSetup() const
    {
        const Options& o = walk.options;
        if (walk.key.size() != FolderCipher::keyLength) {
            return QStringLiteral("密钥无效");
        }
        if (o.pageSize <= 0 || o.pageSize > PageChecksum::pageSize || o.pageSize % 64 != 0 || o.chunkSize <= 0 ||
            o.chunkSize % o.pageSize != 0 || o.batchBytes < 0 || o.batchFiles < 0 || o.windowBytes < 0 ||
            o.windowFiles < 0) {
            return QStringLiteral("进度记录的格式不受支持");
        }
        return std::nullopt;
    }

    // --- progress --------------------------------------------------------------------------------------------

    qsizetype filesInPass() const
    {
        const WalkPosition last = passEnd;
        return static_cast<qsizetype>(qMin(fileCount(), last.chunk > 0 ? last.file + 1 : last.file));
    }
    void startProgress(WalkPosition position)
    {
        passFiles = filesInPass();
        passBytes = bytesAt(passEnd);
        readTo = 0;
        writtenTo = 0;
        filesDone = 0;
        sinceReport.start();
        report(position, true);
    }
    // The bytes of the units before `p`.
    qint64 bytesAt(WalkPosition p) const
    {
        if (p.file >= fileCount()) {
            return bytesBefore.back();
        }
        const auto file = static_cast<size_t>(p.file);
        return bytesBefore[file] + qMin(p.chunk * walk.options.chunkSize, walk.files[p.file].size);
    }
    // Every unit before `position` is done (read and written).
    void report(WalkPosition position, bool now)
    {
        writtenTo = inPass(position) ? bytesAt(position) : passBytes;
        filesDone = inPass(position) ? static_cast<qsizetype>(position.file) : passFiles;
        // Nothing is written before it is read.
        readTo = qMax(readTo, writtenTo);
        reportBytes(now);
    }
    // The units from `position` on are being read: `bytesRead` of them so far.
    void reportRead(WalkPosition position, qint64 bytesRead, bool now = false)
    {
        readTo = bytesAt(position) + bytesRead;
        reportBytes(now);
    }
    // The bar counts half of the bytes read (and transformed in memory) and half of those written. Each count only
    // grows within a pass, while the next batch is read during the write of the one before; a bar after the batch
    // read alone, or after the batch written alone, would step back whenever the walk turns from one to the other.
    void reportBytes(bool now)
    {
        if (writing) {
            writtenTo = bytesAt(writing->start) + writing->bytesWritten.load();
            filesDone = static_cast<qsizetype>(writing->start.file);
        }
        if (!progress || (!now && sinceReport.elapsed() < FolderCipher::progressIntervalMs)) {
            return;
        }
        Q_ASSERT(readTo >= writtenTo);
        Report at;
        at.done = qMin(filesDone, passFiles);
        at.total = passFiles;
        at.bytesTotal = passBytes;
        at.bytesDone = qMin((readTo + writtenTo) / 2, passBytes);
        at.direction = direction;
        progress(at);
        lastReport = at;
        sinceReport.restart();
    }

    // --- files of a batch ------------------------------------------------------------------------------------

    // Opens a file of the walk through the tree, as the file planned: nothing but that file, at its planned size.
    std::optional<Failure> openPlanned(qint64 file, NativeFile* handle) { return openPlanned(file, handle, tree); }
    std::optional<Failure> openPlanned(qint64 file, NativeFile* handle, NativeTree& through) const
    {
        const WalkFile& planned = walk.files[file];
        const std::optional<NativeString> relative = relativeNative(walk.root, planned.path);
        if (!relative) {
            return Failure{file, QStringLiteral("不在要处理的文件夹中")};
        }
        const NativeFile::OpenError error = through.openFile(*relative, handle);
        if (error != NativeFile::OpenError::None) {
            return Failure{file, FolderCipher::openFailureReason(error, planned.path)};
        }
        if (planned.identity.known() && handle->identity() != planned.identity) {
            return Failure{file, QStringLiteral("已被另一个文件替换")};
        }
        if (handle->size() != planned.size) {
            return Failure{file, sizeChanged(file, handle->size())};
        }
        return std::nullopt;
    }

    // Opens a file of the batch through `branch` (a tree of the calling thread), once per batch.
    std::optional<Failure> openForBatch(OpenFile& opened, NativeTree* branch)
    {
        opened.path = nativePath(walk.files[opened.file].path);
        opened.handle = std::make_shared<NativeFile>();
        if (!branch) {
            opened.handle.reset();
            return Failure{opened.file, openFailure(walk.files[opened.file].path)};
        }
        if (std::optional<Failure> failure = openPlanned(opened.file, opened.handle.get(), *branch)) {
            opened.handle.reset();
            return failure;
        }
        opened.identity = opened.handle->identity();
        return std::nullopt;
    }

    QString sizeChanged(qint64 file, qint64 now) const
    {
        return QStringLiteral("文件大小已改变（原为 %1 字节，现为 %2 字节）").arg(walk.files[file].size).arg(now);
    }

    // Units of one batch from `from` on: up to batchBytes (at least one unit) from up to batchFiles files.
    std::vector<Unit> formBatch(WalkPosition from) const
    {
        std::vector<Unit> units;
        qint64 bytes = 0;
        int filesInBatch = 0;
        WalkPosition p = normalized(from);
        while (inPass(p) && addToBatch(units, unitAt(p), &bytes, &filesInBatch)) {
            p = after(p);
        }
        return units;
    }

    // Adds the unit to a batch being formed, placed in the buffer after the others, unless the batch is full: up to
    // batchBytes (at least one unit) from up to batchFiles files. `*bytes`, `*files`: what the batch holds so far.
    bool addToBatch(std::vector<Unit>& batch, Unit unit, qint64* bytes, int* files) const
    {
        const bool newFile = batch.empty() || batch.back().position.file != unit.position.file;
        if (!batch.empty() && (*bytes + unit.length > batchBytes || (newFile && *files >= batchFiles))) {
            return false;
        }
        unit.at = *bytes;
        *bytes += unit.length;
        *files += newFile ? 1 : 0;
        batch.push_back(unit);
        return true;
    }

    // The units that the batch recorded with `pages` page checksums covers, from `from` on; nothing when the record
    // does not fit the files.
    std::optional<std::vector<Unit>> recordedBatch(WalkPosition from, qint64 pages) const
    {
        std::vector<Unit> units;
        qint64 counted = 0;
        qint64 bytes = 0;
        for (WalkPosition p = normalized(from); counted < pages && inPass(p); p = after(p)) {
            Unit unit = unitAt(p);
            unit.at = bytes;
            bytes += unit.length;
            counted += pagesOf(unit.length);
            units.push_back(unit);
        }
        if (counted != pages) {
            return std::nullopt;
        }
        return units;
    }

    char* bufferFor(const std::vector<Unit>& units)
    {
        const qint64 bytes = units.empty() ? 0 : units.back().at + units.back().length;
        if (buffer.size() < bytes) {
            // Grown as the batches need it: a small folder does not take a whole batch's memory.
            const qint64 size = qMax(bytes, qMin(2 * static_cast<qint64>(buffer.size()), batchBytes));
            buffer.allocate(size);
        }
        return buffer.data();
    }

    // Consecutive items (units or runs) for the threads, each piece about an equal share of the work: its bytes, and
    // for each file a fixed cost of its system calls, which is most of a small file's. `firstOfFile(i)`: whether item
    // i starts a file.
    template <typename Length, typename StartsFile>
    std::vector<std::pair<size_t, size_t>> piecesOf(size_t count, Length length, StartsFile firstOfFile) const
    {
        constexpr qint64 costOfFile = 16 * 1024;
        qint64 total = 0;
        for (size_t i = 0; i < count; ++i) {
            total += length(i) + (firstOfFile(i) ? costOfFile : 0);
        }
        // A few pieces a thread, so that one slow file does not hold the others up; none so small that handing it out
        // costs more than it saves.
        const qint64 share = qMax<qint64>(total / (2 * pool->threads()) + 1, 4 * costOfFile);
        std::vector<std::pair<size_t, size_t>> pieces;
        qint64 inPiece = 0;
        for (size_t i = 0; i < count; ++i) {
            if (pieces.empty() || inPiece >= share) {
                pieces.push_back({i, i});
                inPiece = 0;
            }
            inPiece += length(i) + (firstOfFile(i) ? costOfFile : 0);
            pieces.back().second = i + 1;
        }
        return pieces;
    }

    // Opens and reads every unit, several files or chunks at a time on the pool's threads (each file opened once, by
    // whichever thread comes to it first). On a failure, `*failedAt` is the index of the first unit whose file
    // failed: every unit before it has been read. With `sums`, each unit is also checksummed page by page and
    // transformed in memory right after it is read, while its bytes are still in the processor's cache.
    std::optional<Failure> readBatch(std::vector<Unit>& units, size_t* failedAt, QByteArray* sums = nullptr)
    {
        openFiles.clear();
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
            pages += pagesOf(unit.length);
        }
        if (sums) {
            sums->resize(static_cast<qsizetype>(pages * 8));
        }
        char* out = sums ? sums->data() : nullptr;
        const qint64 pageSize = walk.options.pageSize;
        std::vector<std::once_flag> opening(openFiles.size());
        std::vector<std::optional<Failure>> openFailed(openFiles.size());
        const auto pieces = piecesOf(
            units.size(),
            [&](size_t i) { return units[i].length; },
            [&](size_t i) { return i == 0 || units[i].handle != units[i - 1].handle; });
        std::vector<std::optional<std::pair<size_t, Failure>>> failed(pieces.size());
        std::atomic<qint64> bytesRead{0};
        const auto readPiece = [&](int piece, int worker) {
            for (size_t i = pieces[static_cast<size_t>(piece)].first; i < pieces[static_cast<size_t>(piece)].second;
                 ++i) {
                Unit& unit = units[i];
                const auto h = static_cast<size_t>(unit.handle);
                OpenFile& opened = openFiles[h];
                std::call_once(opening[h], [&] {
                    if (!opened.handle) {
                        openFailed[h] = openForBatch(opened, trees[static_cast<size_t>(worker)].get());
                    }
                });
                if (openFailed[h]) {
                    failed[static_cast<size_t>(piece)] = {{i, *openFailed[h]}};
                    return;
                }
                bool readFailed = false;
                int systemError = 0;
                char* bytes = data + unit.at;
                if (opened.handle->readAt(unit.offset, bytes, unit.length, &readFailed, &systemError) != unit.length) {
                    failed[static_cast<size_t>(piece)] = {
                        {i,
                         Failure{unit.position.file,
                                 readFailed ? readFailure(systemError) : QStringLiteral("读取不完整")}}};
                    return;
                }
                if (out) {
                    char* unitSums = out + pageAt[i] * 8;
                    PageChecksum::pagesThenTransform(bytes, unit.length, pageSize, walk.key.constData(), unitSums);
                    if (!asPlanned(unit, unitSums)) {
                        failed[static_cast<size_t>(piece)] = {
                            {i, Failure{unit.position.file, QStringLiteral("处理过程中文件被其他程序改动")}}};
                        return;
                    }
                }
                bytesRead += unit.length;
            }
        };
        // A large file's batch takes long enough that the window must hear from the walk within it.
        pool->run(
            static_cast<int>(pieces.size()),
            readPiece,
            [&] { reportRead(units.front().position, bytesRead.load()); },
            waitReportMs);
        for (const OpenFile& opened : openFiles) {
            if (opened.handle) {
                noteFileSystem(opened);
            }
        }
        for (const auto& failure : failed) {
            if (failure) {
                *failedAt = failure->first;
                return failure->second;
            }
        }
        // A batch read, and below a batch written, are reported whatever the time: two reports a batch cost
        // nothing next to its files, and the bar then follows every batch.
        reportRead(units.front().position, bytesRead.load(), true);
        return std::nullopt;
    }

    // Whether the unit's pages that the file's fingerprint covers (its first and last page) are as planned, by their
    // checksums just taken (`sums`, one per page of the unit). A file changed between the plan and its turn would be
    // transformed in a form the fingerprints do not know, which a later decryption would take for a file changed
    // since and leave encrypted.
    bool asPlanned(const Unit& unit, const char* sums) const
    {
        const WalkFile& file = walk.files[unit.position.file];
        if (!file.fingerprinted || walk.options.pageSize != fingerprintPage) {
            return true;
        }
        const FileFingerprint& expected = undoing ? file.after : file.before;
        const qint64 tail = tailPageStart(file.size);
        const auto sumAt = [&](qint64 offset) {
            return qFromLittleEndian<quint64>(sums + (offset - unit.offset) / fingerprintPage * 8);
        };
        if (unit.offset == 0 && sumAt(0) != expected.head) {
            return false;
        }
        return !(tail >= unit.offset && tail < unit.offset + unit.length && sumAt(tail) != expected.tail);
    }

    // A run: consecutive units of one file, contiguous in the file and in the buffer, written with one call.
    struct Run
    {
        size_t first = 0;
        size_t last = 0; // inclusive
        qint64 offset = 0;
        qint64 length = 0;
        qint64 at = 0;
    };
    static std::vector<Run> runsOf(const std::vector<Unit>& units)
    {
        std::vector<Run> runs;
        for (size_t i = 0; i < units.size(); ++i) {
            if (!runs.empty() && units[runs.back().last].handle == units[i].handle) {
                runs.back().last = i;
                runs.back().length += units[i].length;
            } else {
                runs.push_back({i, i, units[i].offset, units[i].length, units[i].at});
            }
        }
        return runs;
    }

    // Closes the batch's files and, with flushing on, puts what they got on the disk, together with everything the
    // window wrote before (`flushNow`), or only notes them for the window's flush. The first failure is returned
    // (the file it concerns); every file is closed whatever happens, but `keepOpen`, which the next batch goes on
    // with (it holds the handle too). The batch's files stay listed, closed, until the batch is ended, so that a
    // failure can still reopen them to put bytes back.
    std::optional<Failure> closeAndFlush(bool written, qint64 keepOpen = -1, bool flushNow = true)
    {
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
            if (written && keepForFlush && opened.handle) {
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
            windowPending = true;
            if (flushNow) {
                failure = flushWindow();
            }
        }
        return failure;
    }

    // The batch's file, open again if it was closed; null, with why, when it cannot be reached as the file the batch
    // read.
    NativeFile* reopened(OpenFile& opened, QString* why)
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

    // --- the window -------------------------------------------------------------------------------------------

    // Keeps the file's file system for the window's flush, and asks once per file system met whether it is
    // copy-on-write.
    void noteFileSystem(const OpenFile& opened)
    {
        if (!flusher) {
            return;
        }
        flusher->keepFileSystemOf(*opened.handle);
        const quint64 volume = opened.identity.volume;
        if (std::find(volumesSeen.begin(), volumesSeen.end(), volume) != volumesSeen.end()) {
            return;
        }
        volumesSeen.push_back(volume);
        copyOnWrite = copyOnWrite || fileSystemIsCopyOnWrite(opened.path.c_str());
    }
    //
    // Why a window of batches is as safe as a flush per batch. The record of a batch (the checksums of every page
    // of the window so far, from the window's start) is on the disk before any byte of the batch is written, for
    // the system may write a dirty page to the disk at any moment after the write. A page of the window's batches,
    // after a power cut, is then either as planned or transformed, and the record on the disk covers it: every
    // batch written had its record made durable first, and a later batch's record only adds to the window. Pages
    // before the window's start are on the disk transformed: the window before was flushed before the first record
    // of this one named the new start. Pages after the last durable batch are untouched. So the completion can settle
    // every page of the window by its checksum, and trust the rest. The window's start moves only with the first
    // record after a flush; a pass back is recorded only once the window is flushed, as it takes everything before
    // its end for transformed. The record's pages are counted over the files not given up (by an earlier version),
    // a list that stays the same for the whole pass.

    // Waits until the data of every batch since the last flush is on the disk. The flush runs on a thread of its own
    // while this one keeps reporting, so that a window the progress drives stays live however long the disk takes.
    std::optional<Failure> flushWindow()
    {
        // A flush that failed once says nothing of the window's data even if the next one passes.
        if (flushFailure) {
            return flushFailure;
        }
        if (!flusher || !windowPending) {
            endWindow();
            return std::nullopt;
        }
        NativeString failedPath;
        const bool flushed = waitReporting([&] { return flusher->flush(&failedPath); });
        const qint64 firstFile = windowFirstFile;
        endWindow();
        if (flushed) {
            return std::nullopt;
        }
        qint64 file = -1;
        for (qint64 f = qMax<qint64>(firstFile, 0); f < fileCount() && file < 0 && !failedPath.empty(); ++f) {
            file = nativePath(walk.files[f].path) == failedPath ? f : -1;
        }
        const bool noSpace = flusher->failure() == IoError::NoSpace;
        const QString why = noSpace                                ? noSpaceReason()
                            : flusher->failure() == IoError::InUse ? QStringLiteral("文件正被其他程序使用")
                                                                   : QStringLiteral("写入磁盘失败");
        flushFailure = Failure{file, why, noSpace, true};
        return flushFailure;
    }

    // Runs `wait` (a wait for the disk) on a thread of its own and reports meanwhile, every waitReportMs: the bar
    // stays, and a wait that lasts is reported as one, so that the window can say why.
    bool waitReporting(const std::function<bool()>& wait)
    {
        QElapsedTimer waited;
        waited.start();
        bool reportedWaiting = false;
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        bool ok = false;
        std::thread worker([&] {
            const bool result = wait();
            const std::lock_guard<std::mutex> guard(lock);
            ok = result;
            done = true;
            finished.notify_one();
        });
        std::unique_lock<std::mutex> waiting(lock);
        while (!finished.wait_for(waiting, std::chrono::milliseconds(waitReportMs), [&] { return done; })) {
            waiting.unlock();
            if (progress && lastReport) {
                Report at = *lastReport;
                if (waited.elapsed() >= diskWaitShownMs) {
                    at.phase = Phase::WaitingForDisk;
                    reportedWaiting = true;
                }
                progress(at);
            }
            waiting.lock();
        }
        waiting.unlock();
        worker.join();
        if (reportedWaiting) {
            progress(*lastReport);
        }
        return ok;
    }

    void endWindow()
    {
        windowPending = false;
        windowSums.clear();
        windowBytesUsed = 0;
        windowFilesUsed = 0;
        windowFirstFile = -1;
    }

    // The window's data could not be flushed: the record still covers every page of it, so the pass stops with it,
    // and completing the command settles the window once the disk takes it.
    Result windowNotFlushed(const Failure& failure) const
    {
        if (failure.noSpace) {
            return diskFull(failure);
        }
        Result result;
        result.status = Result::Status::FlushFailed;
        result.failedFile = failure.file;
        result.error = failure.error;
        result.unrestored = givenUpList;
        return result;
    }

    // Starts a new window at the batch unless one is open and may take it.
    void openWindowFor(const std::vector<Unit>& units)
    {
        if (windowPending) {
            return;
        }
        windowSums.clear();
        windowStart = units.front().position;
        windowFirstFile = windowStart.file;
    }

    // --- the pass ----------------------------------------------------------------------------------------------

    // The batch written, or being written, while the next one is read; what its write ended in, for the walk.
    struct WriteFailure
    {
        Failure failure;
        bool windowNotFlushed = false; // written, but the window's flush after it failed
        WalkPosition batchStart;
    };

    // Ends the walk after the batch written last failed (or its window's flush did): the batch read meanwhile, if any,
    // is dropped unwritten first.
    Result afterWriteFailure(const WriteFailure& failed)
    {
        closeAndFlush(false);
        if (failed.windowNotFlushed) {
            return windowNotFlushed(failed.failure);
        }
        return failed.failure.stop ? stoppedWithRecord(failed.failure) : failForward(failed.batchStart, failed.failure);
    }

    // The user cancelled, between two batches: every unit before `position` is done once the batch in flight is,
    // and none after it is touched (nothing read since is open).
    Result cancelAt(WalkPosition position)
    {
        if (std::optional<WriteFailure> failed = finishWriting()) {
            return afterWriteFailure(*failed);
        }
        if (std::optional<Failure> failure = flushWindow()) {
            return windowNotFlushed(*failure);
        }
        if (carried && flusher) {
            flusher->closing(carried->handle.get());
        }
        carried.reset();
        return goBack(position, true);
    }

    Result walkFrom(WalkPosition position)
    {
        while (inPass(position)) {
            // Only here, between batches: every unit before `position` is done (once the batch in flight is) and
            // none after it is touched.
            if (!undoing && cancelRequested && cancelRequested()) {
                return cancelAt(position);
            }
            std::vector<Unit> units = formBatch(position);
            if (units.empty()) {
                // Only empty or given-up files are left before the end (a pass back that ends at the first unit).
                position = passEnd;
                break;
            }
            size_t failedAt = 0;
            QByteArray sums;
            // Read while the batch before is written; it must be done before this one is recorded.
            std::optional<Failure> readFailure = readBatch(units, &failedAt, &sums);
            if (std::optional<WriteFailure> failed = finishWriting()) {
                return afterWriteFailure(*failed);
            }
            // Asked again now that the batch before is done: a cancel during it need not wait for this one too.
            if (!undoing && cancelRequested && cancelRequested()) {
                closeAndFlush(false);
                return cancelAt(position);
            }
            if (readFailure) {
                closeAndFlush(false);
                if (!undoing) {
                    return failForward(units.front().position, *readFailure);
                }
                // Nothing of this batch is written yet, and the record ends before it: the pass stops with it.
                return stoppedWithRecord(cannotPutBack(readFailure->file, readFailure->error));
            }
            const WalkPosition batchStart = units.front().position;
            const WalkPosition batchEnd = after(units.back().position);
            openWindowFor(units);
            windowSums.append(sums);
            if (!walk.journal.recordBatch(windowStart, windowSums, givenUpList)) {
                closeAndFlush(false);
                return journalFailed();
            }
            if (const std::function<bool()> wait = walk.journal.durability(); wait && !waitReporting(wait)) {
                closeAndFlush(false);
                return journalFailed();
            }
            // A file that goes on in the next batch stays open for it.
            const qint64 goesOn = batchEnd.file == units.back().position.file ? batchEnd.file : -1;
            startWriting(std::move(units), goesOn, batchStart, batchEnd);
            position = batchEnd;
        }
        if (std::optional<WriteFailure> failed = finishWriting()) {
            return afterWriteFailure(*failed);
        }
        if (std::optional<Failure> failure = flushWindow()) {
            return windowNotFlushed(*failure);
        }
        report(position, true);
        Result result;
        result.unrestored = givenUpList;
        return result;
    }

    // The batch being written by the pool's threads.
    struct Writing
    {
        std::vector<Unit> units;
        std::vector<Run> runs;
        std::vector<std::pair<size_t, size_t>> pieces;
        std::vector<qint64> written;
        std::vector<IoError> why;
        std::vector<char> resized;
        std::atomic<qint64> bytesWritten{0};
        std::atomic<bool> failing{false};
        qint64 keepOpen = -1;
        WalkPosition start;
        WalkPosition end;
        std::shared_ptr<WorkerPool::Job> job;
    };

    // Starts writing the batch just read and recorded, several files at a time on the pool's threads, and returns:
    // the next batch is read meanwhile. Its files and buffer become the batch in flight's (writingFiles,
    // writingBuffer) until finishWriting(). Forward: a failure stops the writing of runs not yet begun. A file that
    // goes on in the next batch (`keepOpen`) is handed on to it, still open.
    void startWriting(std::vector<Unit> units, qint64 keepOpen, WalkPosition start, WalkPosition end)
    {
        auto w = std::make_unique<Writing>();
        w->units = std::move(units);
        w->runs = runsOf(w->units);
        const size_t runCount = w->runs.size();
        w->written.assign(runCount, 0);
        w->why.assign(runCount, IoError::None);
        w->resized.assign(runCount, 0);
        w->keepOpen = keepOpen;
        w->start = start;
        w->end = end;
        w->pieces = piecesOf(
            runCount,
            [&](size_t r) { return w->runs[r].length; },
            [](size_t) { return true; });
        if (keepOpen >= 0 && !openFiles.empty() && openFiles.back().file == keepOpen && openFiles.back().handle) {
            carried = openFiles.back();
            carried->heldOver = false;
            carried->closeFailed = false;
        }
        std::swap(openFiles, writingFiles);
        std::swap(buffer, writingBuffer);
        Writing* const writingNow = w.get();
        w->job = pool->start(static_cast<int>(w->pieces.size()),
                             [this, writingNow](int piece, int) { writePiece(*writingNow, piece); });
        writing = std::move(w);
    }

    void writePiece(Writing& w, int piece)
    {
        const std::pair<size_t, size_t> range = w.pieces[static_cast<size_t>(piece)];
        for (size_t r = range.first; r < range.second; ++r) {
            const Run& run = w.runs[r];
            OpenFile& opened = writingFiles[static_cast<size_t>(w.units[run.first].handle)];
            if (!undoing && w.failing.load()) {
                return;
            }
            w.written[r] =
                opened.handle->writeAt(run.offset, writingBuffer.constData() + run.at, run.length, &w.why[r]);
            w.bytesWritten += w.written[r];
            if (w.written[r] != run.length) {
                w.failing = true;
                continue;
            }
            if (flusher && run.length >= writeOutFrom) {
                // The disk starts on it now, while the walk goes on; the window's flush then waits for less. A small
                // file's run is left to the flush, which writes many of them out together at a fraction of a call
                // each.
                opened.handle->startWriteOut(run.offset, run.length);
            }
            // Bytes another program added or cut meanwhile would stay as they are while the file counts as done.
            const Unit& last = w.units[run.last];
            w.resized[r] = !undoing && last.position.chunk + 1 == chunksOf(opened.file) &&
                           opened.handle->currentSize() != walk.files[opened.file].size;
            // Closed here, beside the others, unless the next batch goes on with it or the window's flush is to go
            // through this handle.
            if (!w.resized[r] && opened.file != w.keepOpen && !(flusher && opened.heldOver) && !keepForFlush) {
                opened.closeFailed = !opened.handle->close();
                opened.handle.reset();
            }
        }
    }

    // Waits for the batch in flight, if any, and ends it: its files closed (and noted for the window's flush), the
    // window flushed when full. Forward: a failed write puts back everything the batch wrote. Back: a file that
    // failed is given up and the others go on. The failure, if the walk must end.
    std::optional<WriteFailure> finishWriting()
    {
        if (!writing) {
            return std::nullopt;
        }
        Writing& w = *writing;
        pool->wait(
            w.job,
            [&] { reportBytes(false); },
            waitReportMs);
        // The batch in flight's files and buffer are the batch in hand's while it is ended.
        std::swap(openFiles, writingFiles);
        std::swap(buffer, writingBuffer);
        std::optional<Failure> failure = endWrite(w);
        bool windowFailed = false;
        if (!failure) {
            windowBytesUsed += batchLength(w.units);
            windowFilesUsed += static_cast<int>(w.units.back().handle) + 1;
            // On a copy-on-write file system the old blocks are freed only as the data is committed, and the check
            // before the walk counts on two batches at most: there every batch is its own window.
            const bool windowFull =
                copyOnWrite ||
                windowBytesUsed >= (walk.options.windowBytes > 0 ? walk.options.windowBytes : batchBytes) ||
                windowFilesUsed >= (walk.options.windowFiles > 0 ? walk.options.windowFiles : batchFiles);
            if (!inPass(w.end) || windowFull) {
                failure = flushWindow();
                windowFailed = failure.has_value();
            }
        }
        std::swap(openFiles, writingFiles);
        std::swap(buffer, writingBuffer);
        // Only a file handed on to the next batch is still open among them, and that batch holds it.
        writingFiles.clear();
        const WalkPosition start = w.start;
        const WalkPosition end = w.end;
        writing.reset();
        if (failure) {
            // What it held was closed with the batch (or the walk ends): no batch goes on with it.
            carried.reset();
            return WriteFailure{*failure, windowFailed, start};
        }
        report(end, true);
        return std::nullopt;
    }

    // What the batch's writes ended in, on the batch in hand (openFiles, buffer).
    std::optional<Failure> endWrite(const Writing& w)
    {
        const std::vector<Unit>& units = w.units;
        const std::vector<Run>& runs = w.runs;
        for (size_t r = 0; r < runs.size(); ++r) {
            if (w.written[r] == runs[r].length) {
                continue;
            }
            const qint64 file = openFiles[static_cast<size_t>(units[runs[r].first].handle)].file;
            const bool noSpace = w.why[r] == IoError::NoSpace;
            if (undoing || (noSpace && resuming)) {
                // The batch is on record, each of its pages in one of its two forms (a write cut short by a full
                // disk stops at a page of the page cache); completing the pass settles it once the cause is gone.
                // Giving the file up or going back would leave it changed for a reason that passes.
                closeAndFlush(true);
                return noSpace ? Failure{file, noSpaceReason(), true, true}
                               : cannotPutBack(file, QStringLiteral("写入失败"));
            }
            if (w.written[r] == 0 && w.why[r] == IoError::None) {
                continue; // not begun: another run failed first
            }
            firstFailure = Failure{file, noSpace ? noSpaceReason() : QStringLiteral("写入失败"), noSpace};
            return putBack(units, runs, w.written).value_or(*firstFailure);
        }
        for (size_t r = 0; r < runs.size(); ++r) {
            if (w.resized[r]) {
                firstFailure = Failure{openFiles[static_cast<size_t>(units[runs[r].first].handle)].file,
                                       QStringLiteral("处理过程中文件被其他程序改动（大小已改变）")};
                return putBack(units, runs, w.written).value_or(*firstFailure);
            }
        }
        if (std::optional<Failure> failure = closeAndFlush(true, w.keepOpen, false)) {
            if (failure->noSpace && (undoing || resuming)) {
                failure->stop = true;
                return failure;
            }
            if (undoing) {
                return cannotPutBack(failure->file, failure->error);
            }
            firstFailure = failure;
            return putBack(units, runs, w.written).value_or(*failure);
        }
        return std::nullopt;
    }

    // Forward pass: writes the original bytes back over the first `written[r]` bytes of each run r, so that the batch
    // is as it was before, and closes the batch's files, flushing what was put back. Where a file cannot be put back
    // whole (no room on the disk, as on a copy-on-write file system, or the file cannot be reached or written), the
    // failure that stops the pass: the batch is left to the record, which still fits it page by page, and nothing is
    // given up.
    std::optional<Failure>
    putBack(const std::vector<Unit>& units, const std::vector<Run>& runs, const std::vector<qint64>& written)
    {
        std::optional<Failure> stuck;
        for (size_t r = 0; r < runs.size(); ++r) {
            const Run& run = runs[r];
            const qint64 length = written[r];
            if (length == 0) {
                continue;
            }
            OpenFile& opened = openFiles[static_cast<size_t>(units[run.first].handle)];
            char* bytes = buffer.data() + run.at;
            xorFromKeyStart(bytes, length, walk.key);
            QString why = QStringLiteral("写入失败");
            NativeFile* handle = reopened(opened, &why);
            IoError error = IoError::None;
            if ((!handle || handle->writeAt(run.offset, bytes, length, &error) != length) && !stuck) {
                stuck = error == IoError::NoSpace ? Failure{opened.file, noSpaceReason(), true, true}
                                                  : cannotPutBack(opened.file, why);
            }
        }
        if (std::optional<Failure> failure = closeAndFlush(true)) {
            if (!stuck) {
                // What was put back, or written before, may not be on the disk: the record must keep the batch.
                stuck = failure->noSpace ? Failure{failure->file, noSpaceReason(), true, true}
                                         : cannotPutBack(failure->file, failure->error);
            }
        }
        return stuck;
    }

    // Turns the forward pass into the pass back over the units before `end`, every one of them done (a failed batch
    // has been put back). The same for a failure and a cancel; only the record and the result tell them apart.
    Result goBack(WalkPosition end, bool cancelled)
    {
        // The pass back takes every unit before `end` for transformed on the disk.
        if (std::optional<Failure> failure = flushWindow()) {
            return windowNotFlushed(*failure);
        }
        if (!walk.journal.recordUndo(end, givenUpList, cancelled)) {
            return journalFailed();
        }
        undoing = true;
        direction = cancelled ? Direction::BackAfterCancel : Direction::BackAfterFailure;
        passEnd = end;
        // Every file is reached anew from the folder, by its recorded path, as a completion would reach it: through
        // the folders the forward pass's threads still hold open, a file in a folder renamed meanwhile would be
        // reached or not depending on the thread that comes to it.
        trees = tree.branches(pool->threads());
        startProgress({0, 0});
        Result back = walkFrom({0, 0});
        if (back.status != Result::Status::Completed) {
            return back;
        }
        back.status = cancelled ? Result::Status::Cancelled : Result::Status::Undone;
        return back;
    }

    Result failForward(WalkPosition batchStart, const Failure& failure)
    {
        firstFailure = failure;
        Result result = goBack(batchStart, false);
        if (result.status == Result::Status::Undone) {
            result.failedFile = failure.file;
            result.error = failure.error;
        }
        return result;
    }

    // A Failure that stops the pass, for a full disk or for a file it cannot put back.
    Result stoppedWithRecord(const Failure& failure) const
    {
        return failure.noSpace ? diskFull(failure) : blocked(failure);
    }

    // The pass cannot put `file` back, for `why`: it stops with the record as it stands (see the top of this file).
    // Named together with the failure that turned the pass back, if any.
    Failure cannotPutBack(qint64 file, const QString& why) const
    {
        Failure failure = firstFailure.value_or(Failure{});
        failure.noSpace = false;
        failure.stop = true;
        failure.unreachedFile = file;
        failure.unreachedError = why;
        return failure;
    }

    Result blocked(const Failure& failure) const
    {
        Q_ASSERT(failure.stop && !failure.unreachedError.isEmpty());
        Result result;
        result.status = Result::Status::Blocked;
        result.failedFile = failure.file;
        result.error = failure.error;
        result.unreachedFile = failure.unreachedFile;
        result.unreachedError = failure.unreachedError;
        result.cancelled = direction == Direction::BackAfterCancel;
        result.unrestored = givenUpList;
        return result;
    }

    // The pass stops for a full disk, the record as it stands: completing it later, with space, goes on from there.
    Result diskFull(const Failure& failure) const
    {
        Result result;
        result.status = Result::Status::DiskFull;
        result.failedFile = failure.file;
        result.error = failure.error;
        result.unrestored = givenUpList;
        return result;
    }

    Result journalFailed() const
    {
        Result result;
        result.status = Result::Status::JournalFailed;
        result.error = QStringLiteral("无法记录处理进度");
        result.unrestored = givenUpList;
        return result;
    }

    Result stopped(qint64 file, const QString& error) const
    {
        Result result;
        result.status = Result::Status::Stopped;
        result.failedFile = file;
        result.error = error;
        return result;
    }

    // --- resuming ------------------------------------------------------------------------------------------------

    enum class PageState
    {
        AsPlanned,
        Transformed,
        Either, // in the batch in flight: settle() tells
    };

    PageState stateOfUnit(WalkPosition unit, const State& state, WalkPosition from, WalkPosition flightEnd) const
    {
        if (!state.inFlight.isEmpty() && !(unit < from) && unit < flightEnd) {
            return PageState::Either;
        }
        if (!undoing) {
            return unit < from ? PageState::Transformed : PageState::AsPlanned;
        }
        // Going back: the units before `from` are back as planned, those up to the end of the pass still transformed.
        if (unit < from) {
            return PageState::AsPlanned;
        }
        return unit < passEnd ? PageState::Transformed : PageState::AsPlanned;
    }

    PageState stateOfPage(qint64 file,
                          qint64 start,
                          qint64 length,
                          const State& state,
                          WalkPosition from,
                          WalkPosition flightEnd) const
    {
        const qint64 chunk = walk.options.chunkSize;
        const PageState first = stateOfUnit({file, start / chunk}, state, from, flightEnd);
        const PageState last = stateOfUnit({file, (start + length - 1) / chunk}, state, from, flightEnd);
        return first == last ? first : PageState::Either;
    }

    // Every file of the record is there, is the file planned, at its planned size; and where the record has
    // fingerprints, the first and last page of each file are in the state the record says. A backup of the record
    // put back after the command went on, or a file put back from a copy, is found here, before anything is written.
    std::optional<Result> checkTree(const State& state, WalkPosition from)
    {
        WalkPosition flightEnd = from;
        if (!state.inFlight.isEmpty()) {
            const std::optional<std::vector<Unit>> batch = recordedBatch(from, state.inFlight.size() / 8);
            if (batch && !batch->empty()) {
                flightEnd = after(batch->back().position);
            }
        }
        const qint64 lastInPass = qMin(fileCount(), filesInPass()) - 1;
        for (qint64 file = 0; file < fileCount(); ++file) {
            // Every file is opened: in a large tree that takes a while, and the window must not look hung meanwhile.
            // The bar stays where the record says the pass is.
            report(from, false);
            if (givenUpSet.contains(file)) {
                continue;
            }
            const WalkFile& planned = walk.files[file];
            // A record of an older version says nothing of the files' content; only those still to be touched are
            // looked at then.
            if (!planned.fingerprinted && (file < from.file || file > lastInPass)) {
                continue;
            }
            NativeFile handle;
            if (std::optional<Failure> failure = openPlanned(file, &handle)) {
                return stopped(failure->file, failure->error);
            }
            if (!planned.fingerprinted) {
                continue;
            }
            FileFingerprint onDisk;
            int systemError = 0;
            if (!readFingerprints(handle, planned.size, nullptr, &onDisk, nullptr, &systemError)) {
                return stopped(file, readFailure(systemError));
            }
            const qint64 starts[2] = {0, tailPageStart(planned.size)};
            const quint64 found[2] = {onDisk.head, onDisk.tail};
            const quint64 asPlanned[2] = {planned.before.head, planned.before.tail};
            const quint64 transformed[2] = {planned.after.head, planned.after.tail};
            for (int i = 0; i < 2; ++i) {
                const qint64 length = qMin(fingerprintPage, planned.size - starts[i]);
                if (length <= 0) {
                    continue;
                }
                const PageState expected = stateOfPage(file, starts[i], length, state, from, flightEnd);
                if (expected == PageState::Either) {
                    continue;
                }
                const quint64 wanted = expected == PageState::Transformed ? transformed[i] : asPlanned[i];
                const quint64 other = expected == PageState::Transformed ? asPlanned[i] : transformed[i];
                if (found[i] == wanted) {
                    continue;
                }
                return stopped(file,
                               found[i] == other
                                   ? QStringLiteral("文件的状态与进度记录不符，进度记录比文件旧（例如 Mdata "
                                                    "是从备份中恢复的），或文件是从副本放回的")
                                   : QStringLiteral("中断后文件内容被改动过"));
            }
        }
        return std::nullopt;
    }

    // Completes the window in flight: each page that still matches its checksum is transformed, each that matches it
    // once transformed is left. A page matching neither means the file was changed since: stop before writing. The
    // window is read and written in slices of at most a batch, and flushed once at the end, before anything moves
    // the record past it.
    std::optional<Result> settle(WalkPosition from, const QByteArray& recorded, std::optional<WalkPosition>* settledTo)
    {
        const qint64 pages = recorded.size() / 8;
        std::optional<std::vector<Unit>> window = recordedBatch(from, pages);
        if (recorded.size() % 8 != 0 || !window) {
            return stopped(-1, QStringLiteral("进度记录与文件夹中的文件不符"));
        }
        qint64 index = 0;
        for (size_t first = 0; first < window->size();) {
            std::vector<Unit> units = sliceOf(*window, &first);
            if (std::optional<Result> stop = settleSlice(units, recorded, &index)) {
                return stop;
            }
            report(after(units.back().position), false);
        }
        if (std::optional<Failure> failure = flushWindow()) {
            return windowNotFlushed(*failure);
        }
        *settledTo = after(window->back().position);
        report(**settledTo, false);
        return std::nullopt;
    }

    // The next slice of the recorded units from `*first` on, as formBatch() would cut it, placed in the buffer from 0.
    std::vector<Unit> sliceOf(const std::vector<Unit>& units, size_t* first) const
    {
        std::vector<Unit> slice;
        qint64 bytes = 0;
        int filesInSlice = 0;
        while (*first < units.size() && addToBatch(slice, units[*first], &bytes, &filesInSlice)) {
            ++*first;
        }
        return slice;
    }

    // Settles one slice; `*index` is the number of the slice's first page in the record, and moves past it.
    std::optional<Result> settleSlice(std::vector<Unit>& units, const QByteArray& recorded, qint64* index)
    {
        size_t failedAt = 0;
        if (std::optional<Failure> failure = readBatch(units, &failedAt)) {
            closeAndFlush(false);
            return stopped(failure->file, failure->error);
        }
        const qint64 pageSize = walk.options.pageSize;
        std::vector<bool> needed;
        std::vector<bool> unitNeeded(units.size(), false);
        char transformed[PageChecksum::pageSize];
        for (size_t u = 0; u < units.size(); ++u) {
            const Unit& unit = units[u];
            for (qint64 page = 0; page * pageSize < unit.length; ++page, ++*index) {
                const qint64 length = qMin(pageSize, unit.length - page * pageSize);
                const char* onDisk = buffer.constData() + unit.at + page * pageSize;
                std::memcpy(transformed, onDisk, static_cast<size_t>(length));
                xorFromKeyStart(transformed, length, walk.key);
                const quint64 sum = qFromLittleEndian<quint64>(recorded.constData() + *index * 8);
                const bool asBefore = PageChecksum::of(onDisk, static_cast<qsizetype>(length)) == sum;
                const bool asAfter = PageChecksum::of(transformed, static_cast<qsizetype>(length)) == sum;
                if (asBefore == asAfter &&
                    (!asBefore || std::memcmp(onDisk, transformed, static_cast<size_t>(length)) != 0)) {
                    closeAndFlush(false);
                    return stopped(unit.position.file,
                                   QStringLiteral("中断后文件内容被改动过，无法判断哪些部分已经处理"));
                }
                needed.push_back(asBefore && !asAfter);
                unitNeeded[u] = unitNeeded[u] || needed.back();
            }
        }
        qint64 page = 0;
        for (size_t u = 0; u < units.size(); ++u) {
            const Unit& unit = units[u];
            char* bytes = buffer.data() + unit.at;
            for (qint64 p = 0; p * pageSize < unit.length; ++p, ++page) {
                if (needed[static_cast<size_t>(page)]) {
                    xorFromKeyStart(bytes + p * pageSize, qMin(pageSize, unit.length - p * pageSize), walk.key);
                }
            }
            IoError why = IoError::None;
            NativeFile* handle = openFiles[unit.handle].handle.get();
            if (unitNeeded[u] && handle->writeAt(unit.offset, bytes, unit.length, &why) != unit.length) {
                // Every page is still in one of its two forms, so the record still fits: it stays as it is.
                closeAndFlush(true);
                if (why == IoError::NoSpace) {
                    return diskFull({unit.position.file, noSpaceReason(), true, true});
                }
                return stopped(unit.position.file, QStringLiteral("写入失败"));
            }
            if (unitNeeded[u] && flusher) {
                handle->startWriteOut(unit.offset, unit.length);
            }
        }
        // Where the flush holds the handles that wrote (Windows), a file that goes on in the next slice could not be
        // opened again beside its own handle: each slice is flushed then.
        if (std::optional<Failure> failure = closeAndFlush(true, -1, keepForFlush)) {
            closeAndFlush(true);
            return flushFailure ? windowNotFlushed(*failure) : stopped(failure->file, failure->error);
        }
        return std::nullopt;
    }

    const JournaledWalk& walk;
    bool undoing;
    bool resuming = false;
    WalkPosition passEnd;
    const Progress& progress;
    const CancelRequest& cancelRequested;
    Direction direction = Direction::Forward;
    std::vector<qint64> bytesBefore; // bytesBefore[k]: the sizes of files [0, k)
    qint64 passBytes = 0;
    // Files that an earlier version's pass back gave up, as its record lists them: left alone, and never more of
    // them (see the top of this file).
    const QList<qint64> givenUpList;
    const QSet<qint64> givenUpSet;
    // The forward pass's failure that turned it back; none after a cancel, or in a pass back resumed from a record.
    std::optional<Failure> firstFailure;
    std::unique_ptr<DataFlush> flusher;
    // The files written are handed to the window's flush, still open, instead of being closed after their writes
    // (DataFlush::flushesThroughHandles()); the window holds at most its files open, a batch's by default.
    bool keepForFlush = false;
    NativeTree tree;
    std::unique_ptr<WorkerPool> pool;
    std::vector<std::unique_ptr<NativeTree>>
        trees; // one per thread of the pool; null where the folder cannot be opened
    std::vector<OpenFile> openFiles;
    std::optional<OpenFile> carried; // the last file of the batch before, going on in the next one
    BatchBytes buffer;
    // The batch being written while the next one is read: its files and buffer, and how its writes go.
    std::vector<OpenFile> writingFiles;
    BatchBytes writingBuffer;
    std::unique_ptr<Writing> writing;
    qsizetype passFiles = 0;
    // The pass's bytes read and written so far, and its files done (see reportBytes).
    qint64 readTo = 0;
    qint64 writtenTo = 0;
    qsizetype filesDone = 0;
    QElapsedTimer sinceReport;
    std::optional<Report> lastReport;
    // While the disk is flushed: how often the window hears from the walk.
    static constexpr int waitReportMs = 20;
    static constexpr qint64 writeOutFrom = 256 * 1024;
    // The window: its first unit, the checksums of its pages so far, what it holds; pending while any of its data
    // written is not known to be on the disk.
    WalkPosition windowStart;
    QByteArray windowSums;
    qint64 windowBytesUsed = 0;
    int windowFilesUsed = 0;
    qint64 windowFirstFile = -1;
    bool windowPending = false;
    std::optional<Failure> flushFailure;
    std::vector<quint64> volumesSeen;
    bool copyOnWrite = false;
    // The batch limits the pass goes by: the options', lower on a copy-on-write file system or where fewer files
    // may be open at once.
    qint64 batchBytes = 0;
    int batchFiles = 0;
};

JournaledWalk::Result JournaledWalk::run(const Progress& progress, const CancelRequest& cancelRequested)
{
    State state;
    state.end = end();
    Pass pass(*this, state, progress, cancelRequested);
    return pass.run(state, false);
}

JournaledWalk::Result
JournaledWalk::resume(const State& state, const Progress& progress, const CancelRequest& cancelRequested)
{
    Pass pass(*this, state, progress, cancelRequested);
    return pass.run(state, true);
}
