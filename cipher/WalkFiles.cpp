/*
 * Opens planned files as they were planned, takes checksums of a file's end pages, and words the
 * reasons for failures. openPlanned() checks the path, the open, the identity and the size in that
 * order, and the first that fails decides the message. Nothing is kept between calls.
 */
#include "cipher/WalkFiles.h"

#include "cipher/OpenFailureReason.h"
#include "cipher/XorCipher.h"
#include "platform/NativePath.h"

#include <QDir>

namespace WalkFiles {

qint64 tailPageStart(qint64 size)
{
    // With size - 1, a file of exactly 4096 bytes gives 0 rather than an empty page at 4096; 4097
    // gives 4096.
    return size > 0 ? (size - 1) / fingerprintPage * fingerprintPage : 0;
}

bool readFingerprints(NativeFile& file,
                      qint64 size,
                      const QByteArray* key,
                      FileFingerprint* asIs,
                      FileFingerprint* transformed,
                      int* systemError)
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
        // A short read counts as failure. The results are stored only after both pages are read,
        // so on false they are unchanged.
        if (length > 0 && file.readAt(starts[i], page, length, &failed, systemError) != length) {
            return false;
        }
        // An empty file reads nothing and gets the checksum of zero bytes.
        sums[i][0] = PageChecksum::of(page, static_cast<qsizetype>(qMax<qint64>(length, 0)));
        if (key) {
            // Changes the page in place, so the checksum as it is must be taken before. Both
            // starts are multiples of 4096, and so of the 32-byte key.
            XorCipher::transform(page, qMax<qint64>(length, 0), *key);
            sums[i][1] = PageChecksum::of(page, static_cast<qsizetype>(qMax<qint64>(length, 0)));
        }
    }
    *asIs = {sums[0][0], sums[1][0]};
    if (transformed) {
        *transformed = {sums[0][1], sums[1][1]};
    }
    return true;
}

std::optional<NativeString> nativeBelow(const QString& relative)
{
    if (relative.isEmpty() || QDir::isAbsolutePath(relative)) {
        return std::nullopt;
    }
    return toNativeRelativePath(relative);
}

std::optional<Failure>
openPlanned(const QString& root, const QList<WalkFile>& files, qint64 file, NativeFile* handle, NativeTree& through)
{
    const WalkFile& planned = files[file];
    const std::optional<NativeString> relative = nativeBelow(planned.path);
    if (!relative) {
        return Failure{file, QStringLiteral("不在要处理的文件夹中")};
    }
    const NativeFile::OpenError error = through.openFile(*relative, handle);
    if (error != NativeFile::OpenError::None) {
        return Failure{file, openFailureReason(error, pathBelow(root, planned.path))};
    }
    // Asked of the open handle, not the path, so the answer concerns the file that will be used.
    // An identity unknown at planning is not compared.
    if (planned.identity.known() && handle->identity() != planned.identity) {
        return Failure{file, QStringLiteral("已被另一个文件替换")};
    }
    // Units are cut from the planned size, so another size would no longer match their offsets and
    // lengths.
    if (handle->size() != planned.size) {
        return Failure{file, sizeChanged(planned.size, handle->size())};
    }
    return std::nullopt;
}

QString openFailure(const QString& path)
{
    NativeFile file;
    const NativeFile::OpenError error = file.open(toNativePath(path).c_str());
    // The second attempt may succeed where the first failed; then only the general wording is
    // left.
    return error == NativeFile::OpenError::None ? QStringLiteral("无法打开") : openFailureReason(error, path);
}

QString readFailure(int systemError)
{
    // 0 means no system error is known, so none is quoted.
    return systemError != 0 ? QStringLiteral("无法读取：%1").arg(qt_error_string(systemError))
                            : QStringLiteral("无法读取");
}

QString sizeChanged(qint64 planned, qint64 now)
{
    return QStringLiteral("文件大小已改变（原为 %1 字节，现为 %2 字节）").arg(planned).arg(now);
}

} // namespace WalkFiles
