#pragma once

// The parts of a journaled walk share these records, and reach its planned files the same way. Internal to
// cipher/: only the walk's own files include it.

#include "cipher/PageChecksum.h"
#include "platform/NativeFiles.h"
#include "records/WalkFile.h"
#include "records/WalkPosition.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

/// A chunk of a file in a batch: where it lies in the file and in the batch's buffer.
struct Unit
{
    WalkPosition position;
    qint64 offset = 0; ///< in the file
    qint64 length = 0;
    qint64 at = 0;        ///< in the batch buffer
    qsizetype handle = 0; ///< index into the batch's open files
};

/// Consecutive units of one file, contiguous in the file and in the buffer, ended together once all are written.
struct Run
{
    size_t first = 0;
    size_t last = 0; ///< inclusive
    qint64 offset = 0;
    qint64 length = 0;
    qint64 at = 0;
};

/// A file of the batch in hand.
struct OpenFile
{
    qint64 file = 0;
    NativeString path;
    std::shared_ptr<NativeFile> handle; ///< null once closed; shared with the next batch when it goes on with the file
    FileIdentity identity;
    bool heldOver = false;    ///< opened by the batch before, which left it open for this one
    bool closeFailed = false; ///< closed after its write, and the system reported an error
};

/// Why a step of the walk failed, and what the pass must do about it.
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

namespace WalkFiles {

/// The page a fingerprint covers.
constexpr qint64 fingerprintPage = PageChecksum::pageSize;

/// Where the last page of a file of `size` bytes starts (a multiple of fingerprintPage).
qint64 tailPageStart(qint64 size);

/// Reads the file's first and last page; their checksums as they are and, with a key, as they would be transformed.
[[nodiscard]] bool readFingerprints(NativeFile& file,
                                    qint64 size,
                                    const QByteArray* key,
                                    FileFingerprint* asIs,
                                    FileFingerprint* transformed,
                                    int* systemError = nullptr);

/// A path below the walk's folder (WalkFile::path) as NativeTree takes it; nothing for one that names no file below
/// it (empty, or absolute).
std::optional<NativeString> nativeBelow(const QString& relative);

/// Opens a planned file through `through` (a tree of the walk's folder), as the file planned: nothing but that file,
/// at its planned size.
std::optional<Failure>
openPlanned(const QString& root, const QList<WalkFile>& files, qint64 file, NativeFile* handle, NativeTree& through);

/// The cipher's own words for why a file cannot be opened for reading and writing (it is opened again to learn why).
QString openFailure(const QString& path);

/// Why a read failed, with the system's own words for it (errno; GetLastError() on Windows).
QString readFailure(int systemError);

/// The file is no longer the size planned.
QString sizeChanged(qint64 planned, qint64 now);

inline QString noSpaceReason()
{
    return QStringLiteral("磁盘空间不足");
}

} // namespace WalkFiles
