// Resuming a pass from its record: the files checked against it before anything is written, then the window in
// flight settled page by page (DurabilityOrder.cpp, rule 5).

#include "cipher/WalkPass.h"

#include "cipher/PageChecksum.h"
#include "cipher/XorCipher.h"

#include <QtEndian>

#include <cstring>

WalkPass::PageState
WalkPass::stateOfUnit(WalkPosition unit, const State& state, WalkPosition from, WalkPosition flightEnd) const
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
    return unit < batches.end() ? PageState::Transformed : PageState::AsPlanned;
}

WalkPass::PageState WalkPass::stateOfPage(qint64 file,
                                          qint64 start,
                                          qint64 length,
                                          const State& state,
                                          WalkPosition from,
                                          WalkPosition flightEnd) const
{
    const qint64 chunk = options.chunkSize;
    const PageState first = stateOfUnit({file, start / chunk}, state, from, flightEnd);
    const PageState last = stateOfUnit({file, (start + length - 1) / chunk}, state, from, flightEnd);
    return first == last ? first : PageState::Either;
}

// Every file of the record is there, is the file planned, at its planned size; and where the record has fingerprints,
// the first and last page of each file are in the state the record says. A backup of the record put back after the
// command went on, or a file put back from a copy, is found here, before anything is written.
std::optional<WalkPass::Result> WalkPass::checkTree(const State& state, WalkPosition from)
{
    WalkPosition flightEnd = from;
    if (!state.inFlight.isEmpty()) {
        const std::optional<std::vector<Unit>> batch = batches.recordedBatch(from, state.inFlight.size() / 8);
        if (batch && !batch->empty()) {
            flightEnd = batches.after(batch->back().position);
        }
    }
    const qint64 fileCount = batches.fileCount();
    const qint64 lastInPass = qMin(fileCount, batches.filesInPass()) - 1;
    for (qint64 file = 0; file < fileCount; ++file) {
        // Every file is opened: in a large tree that takes a while, and the window must not look hung meanwhile. The
        // bar stays where the record says the pass is.
        progress.report(from, false);
        if (batches.givenUp(file)) {
            continue;
        }
        const WalkFile& planned = files[file];
        // A record of an older version says nothing of the files' content; only those still to be touched are looked
        // at then.
        if (!planned.fingerprinted && (file < from.file || file > lastInPass)) {
            continue;
        }
        NativeFile handle;
        if (std::optional<Failure> failure = io.openPlanned(file, &handle)) {
            return stopped(failure->file, failure->error);
        }
        if (!planned.fingerprinted) {
            continue;
        }
        FileFingerprint onDisk;
        int systemError = 0;
        if (!WalkFiles::readFingerprints(handle, planned.size, nullptr, &onDisk, nullptr, &systemError)) {
            return stopped(file, WalkFiles::readFailure(systemError));
        }
        const qint64 starts[2] = {0, WalkFiles::tailPageStart(planned.size)};
        const quint64 found[2] = {onDisk.head, onDisk.tail};
        const quint64 asPlanned[2] = {planned.before.head, planned.before.tail};
        const quint64 transformed[2] = {planned.after.head, planned.after.tail};
        for (int i = 0; i < 2; ++i) {
            const qint64 length = qMin(WalkFiles::fingerprintPage, planned.size - starts[i]);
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
                           found[i] == other ? QStringLiteral("文件的状态与进度记录不符，进度记录比文件旧（例如 Mdata "
                                                              "是从备份中恢复的），或文件是从副本放回的")
                                             : QStringLiteral("中断后文件内容被改动过"));
        }
    }
    return std::nullopt;
}

// Completes the window in flight: each page that still matches its checksum is transformed, each that matches it
// once transformed is left. A page matching neither means the file was changed since: stop before writing. The
// window is read and written in slices of at most a batch, and flushed once at the end, before anything moves the
// record past it.
std::optional<WalkPass::Result>
WalkPass::settle(WalkPosition from, const QByteArray& recorded, std::optional<WalkPosition>* settledTo)
{
    const qint64 pages = recorded.size() / 8;
    std::optional<std::vector<Unit>> window = batches.recordedBatch(from, pages);
    if (recorded.size() % 8 != 0 || !window) {
        return stopped(-1, QStringLiteral("进度记录与文件夹中的文件不符"));
    }
    qint64 index = 0;
    for (size_t first = 0; first < window->size();) {
        std::vector<Unit> units = batches.sliceOf(*window, &first);
        if (std::optional<Result> stop = settleSlice(units, recorded, &index)) {
            return stop;
        }
        progress.report(batches.after(units.back().position), false);
    }
    if (std::optional<Failure> failure = order.flushWindow()) {
        return windowNotFlushed(*failure);
    }
    *settledTo = batches.after(window->back().position);
    progress.report(**settledTo, false);
    return std::nullopt;
}

// Settles one slice; `*index` is the number of the slice's first page in the record, and moves past it.
std::optional<WalkPass::Result>
WalkPass::settleSlice(std::vector<Unit>& units, const QByteArray& recorded, qint64* index)
{
    size_t failedAt = 0;
    if (std::optional<Failure> failure = io.readBatch(units, &failedAt)) {
        io.closeAndFlush(false);
        return stopped(failure->file, failure->error);
    }
    const qint64 pageSize = options.pageSize;
    BatchBytes& buffer = io.bytes();
    std::vector<bool> needed;
    std::vector<bool> unitNeeded(units.size(), false);
    char transformed[PageChecksum::pageSize];
    for (size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        for (qint64 page = 0; page * pageSize < unit.length; ++page, ++*index) {
            const qint64 length = qMin(pageSize, unit.length - page * pageSize);
            const char* onDisk = buffer.constData() + unit.at + page * pageSize;
            std::memcpy(transformed, onDisk, static_cast<size_t>(length));
            XorCipher::transform(transformed, length, key);
            const quint64 sum = qFromLittleEndian<quint64>(recorded.constData() + *index * 8);
            const bool asBefore = PageChecksum::of(onDisk, static_cast<qsizetype>(length)) == sum;
            const bool asAfter = PageChecksum::of(transformed, static_cast<qsizetype>(length)) == sum;
            if (asBefore == asAfter &&
                (!asBefore || std::memcmp(onDisk, transformed, static_cast<size_t>(length)) != 0)) {
                io.closeAndFlush(false);
                return stopped(unit.position.file, QStringLiteral("中断后文件内容被改动过，无法判断哪些部分已经处理"));
            }
            needed.push_back(asBefore && !asAfter);
            unitNeeded[u] = unitNeeded[u] || needed.back();
        }
    }
    // The window is on record from the run cut short: its pages may be written.
    order.settleRecordedWindow();
    std::vector<OpenFile>& openFiles = io.files();
    qint64 page = 0;
    for (size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        char* bytes = buffer.data() + unit.at;
        for (qint64 p = 0; p * pageSize < unit.length; ++p, ++page) {
            if (needed[static_cast<size_t>(page)]) {
                XorCipher::transform(bytes + p * pageSize, qMin(pageSize, unit.length - p * pageSize), key);
            }
        }
        IoError why = IoError::None;
        NativeFile* handle = openFiles[static_cast<size_t>(unit.handle)].handle.get();
        Q_ASSERT(!unitNeeded[u] || order.mayWrite());
        if (unitNeeded[u] && handle->writeAt(unit.offset, bytes, unit.length, &why) != unit.length) {
            // Every page is still in one of its two forms, so the record still fits: it stays as it is.
            io.closeAndFlush(true);
            if (why == IoError::NoSpace) {
                return diskFull({unit.position.file, WalkFiles::noSpaceReason(), true, true});
            }
            return stopped(unit.position.file, QStringLiteral("写入失败"));
        }
        if (unitNeeded[u] && order.notes()) {
            handle->startWriteOut(unit.offset, unit.length);
        }
    }
    // Where the flush holds the handles that wrote (Windows), a file that goes on in the next slice could not be
    // opened again beside its own handle: each slice is flushed then.
    if (std::optional<Failure> failure = io.closeAndFlush(true, -1, order.flushesThroughHandles())) {
        io.closeAndFlush(true);
        return order.flushFailed() ? windowNotFlushed(*failure) : stopped(failure->file, failure->error);
    }
    return std::nullopt;
}
