#include "cipher/FolderCipher.h"

#include "cipher/EntryName.h"
#include "cipher/NativeFiles.h"
#include "cipher/NativePath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace {

QString openFailureReason(NativeFile::OpenError error, const QString& path)
{
    switch (error) {
    case NativeFile::OpenError::NotFound:
        return QStringLiteral("文件不存在");
    case NativeFile::OpenError::AccessDenied:
        return QFileInfo(path).isWritable() ? QStringLiteral("没有访问权限") : QStringLiteral("只读文件");
    case NativeFile::OpenError::InUse:
        return QStringLiteral("文件正被其他程序使用");
    case NativeFile::OpenError::NotRegular:
        return QStringLiteral("不是普通文件");
    case NativeFile::OpenError::Replaced:
        return QStringLiteral("路径中的文件夹已被移走或替换");
    case NativeFile::OpenError::None:
    case NativeFile::OpenError::Other:
        break;
    }
    return QStringLiteral("无法打开");
}

// XORs `length` bytes that start at `offset` in the file with the key stream.
void xorWithKey(char* data, qint64 length, qint64 offset, const QByteArray& key)
{
    constexpr int n = FolderCipher::keyLength;
    unsigned char stream[n];
    for (int j = 0; j < n; ++j) {
        stream[j] = static_cast<unsigned char>(key[static_cast<int>((offset + j) % n)]);
    }
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    qint64 i = 0;
    // A fixed inner length lets the compiler use vector instructions.
    for (; i + n <= length; i += n) {
        for (int j = 0; j < n; ++j) {
            bytes[i + j] ^= stream[j];
        }
    }
    for (int j = 0; i < length; ++i, ++j) {
        bytes[i] ^= stream[j];
    }
}

enum class RangeFailure
{
    None,
    Read,
    ShortRead,
    Write,
};

struct RangeOutcome
{
    qint64 reached = 0; // the bytes [begin, reached) now hold transformed content
    RangeFailure failure = RangeFailure::None;
};

// The one place that rewrites file content: transforms bytes [begin, end) of an open file chunk by chunk, the key
// index being the offset in the file. Stops at the first read or write that fails or falls short.
RangeOutcome transformRange(NativeFile& file, qint64 begin, qint64 end, const QByteArray& key, QByteArray& buffer)
{
    RangeOutcome outcome;
    outcome.reached = begin;
    while (outcome.reached < end) {
        const qint64 offset = outcome.reached;
        const qint64 wanted = qMin<qint64>(qMin<qint64>(end - offset, FolderCipher::chunkSize), buffer.size());
        bool readFailed = false;
        const qint64 got = file.readAt(offset, buffer.data(), wanted, &readFailed);
        if (got != wanted) {
            outcome.failure = readFailed ? RangeFailure::Read : RangeFailure::ShortRead;
            return outcome;
        }
        xorWithKey(buffer.data(), got, offset, key);
        const qint64 written = file.writeAt(offset, buffer.constData(), got);
        outcome.reached += written;
        if (written != got) {
            outcome.failure = RangeFailure::Write;
            return outcome;
        }
    }
    return outcome;
}

// A path as the system calls take it.
class NativePath
{
public:
    explicit NativePath(const QString& path) : text(toNativePath(path)) {}
    const NativePathChar* get() const { return text.c_str(); }
    const NativeString& native() const { return text; }

private:
    NativeString text;
};

QString fromNative(const NativeString& name)
{
    return fromNativePath(name);
}

#ifdef Q_OS_WIN
constexpr NativePathChar nativeSeparator = L'\\';
#else
constexpr NativePathChar nativeSeparator = '/';
#endif

using IdentitySet = QSet<std::pair<quint64, quint64>>;

struct FileOutcome
{
    bool ok = true;
    bool restored = true;
    QString error;
};

// Transforms one file, in `buffer` (grown as needed). With `done`, a file already in it (reached by another name) is
// left alone, and the file transformed is added to it.
FileOutcome transformOneFile(const QString& path, const QByteArray& key, QByteArray& buffer, IdentitySet* done)
{
    FileOutcome outcome;
    if (key.size() != FolderCipher::keyLength) {
        outcome.ok = false;
        outcome.error = QStringLiteral("密钥无效");
        return outcome;
    }
    NativeFile file;
    const NativeFile::OpenError openError = file.open(NativePath(path).get());
    if (openError != NativeFile::OpenError::None) {
        outcome.ok = false;
        outcome.error = openFailureReason(openError, path);
        return outcome;
    }
    const std::pair<quint64, quint64> id{file.identity().volume, file.identity().index};
    const qint64 size = file.size();
    // Only a file with more than one name can be met again; where identities are not known (a redirector reports
    // none), two files must not pass for one.
    if (file.links() < 2 || !file.identity().known()) {
        done = nullptr;
    }
    if (done && done->contains(id)) {
        return outcome;
    }
    // The length at the start is the length the file keeps: a read that ends before it is a failure.
    const auto needed = static_cast<qsizetype>(qBound<qint64>(1, size, FolderCipher::chunkSize));
    if (buffer.size() < needed) {
        buffer = QByteArray(needed, Qt::Uninitialized);
    }

    const RangeOutcome forward = transformRange(file, 0, size, key, buffer);
    if (forward.failure == RangeFailure::None) {
        if (!file.close()) {
            outcome.ok = false;
            outcome.restored = false;
            outcome.error = QStringLiteral("关闭文件失败，内容可能不完整");
        } else if (done) {
            done->insert(id);
        }
        return outcome;
    }

    outcome.ok = false;
    switch (forward.failure) {
    case RangeFailure::Read:
        outcome.error = QStringLiteral("读取失败");
        break;
    case RangeFailure::ShortRead:
        outcome.error = QStringLiteral("读取不完整");
        break;
    case RangeFailure::Write:
    case RangeFailure::None:
        outcome.error = QStringLiteral("写入失败");
        break;
    }
    // Transforming the written part again gives back the original bytes.
    const RangeOutcome back = transformRange(file, 0, forward.reached, key, buffer);
    if (back.failure != RangeFailure::None) {
        outcome.restored = false;
        outcome.error += QStringLiteral("，且未能恢复原内容");
    }
    return outcome;
}

// QString::toLower, without a copy for the common name that has no capital letter and is plain ASCII.
QString lowerCase(const QString& name)
{
    for (const QChar c : name) {
        if (c.unicode() >= 0x80 || (c.unicode() >= 'A' && c.unicode() <= 'Z')) {
            return name.toLower();
        }
    }
    return name;
}

// `relative`: the folder's path below the tree's root, as NativeTree takes it.
void collectFiles(NativeTree& tree, const QString& folder, const NativeString& relative, FolderCipher::Tree& out)
{
    std::vector<DirectoryEntry> entries;
    FileIdentity identity;
    if (!tree.readFolder(relative, &entries, &identity)) {
        out.unreadableFolders.append(folder);
        return;
    }
    out.folders.append(identity);
    struct Named
    {
        QString name;
        QString sortKey;
        bool isFolder;
        const NativeString* native;
    };
    std::vector<Named> named;
    named.reserve(entries.size());
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QList<FolderCipher::Problem> badNames;
    for (const DirectoryEntry& entry : entries) {
        QString name = fromNative(entry.name);
        // Left out, and a folder not entered: its text leads to another entry or to none.
        if (!EntryName::survivesAsText(entry.name, name)) {
            badNames.append({prefix + EntryName::visible(entry.name),
                             entry.isFolder ? QStringLiteral("文件夹名无法识别") : QStringLiteral("文件名无法识别")});
            continue;
        }
        QString sortKey = lowerCase(name);
        named.push_back({std::move(name), std::move(sortKey), entry.isFolder, &entry.name});
    }
    if (!badNames.isEmpty()) {
        // Entries that decode alike come in the order on disk; sorted, the report is the same every time.
        std::sort(badNames.begin(), badNames.end(), [](const FolderCipher::Problem& a, const FolderCipher::Problem& b) {
            return a.path < b.path;
        });
        out.undecodableNames.append(badNames);
    }
    // QDir's order for QDir::Name | QDir::IgnoreCase | QDir::DirsLast: the lower-case names compared code unit by
    // code unit; the exact name settles a tie, which QDir leaves to the order on disk.
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
        if (a.isFolder != b.isFolder) {
            return !a.isFolder;
        }
        const int byKey = a.sortKey.compare(b.sortKey);
        return byKey != 0 ? byKey < 0 : a.name < b.name;
    });
    for (const Named& entry : named) {
        if (entry.isFolder) {
            NativeString below = relative;
            if (!below.empty()) {
                below += nativeSeparator;
            }
            below += *entry.native;
            collectFiles(tree, prefix + entry.name, below, out);
        } else {
            out.files.append(prefix + entry.name);
        }
    }
}

// The same entries and the same recursion as collectFiles, without sorting or building the list.
qint64 countFilesIn(const QString& folder)
{
    std::vector<DirectoryEntry> entries;
    if (!readDirectory(NativePath(folder).get(), &entries)) {
        return 0;
    }
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    qint64 count = 0;
    for (const DirectoryEntry& entry : entries) {
        const QString name = fromNative(entry.name);
        if (EntryName::survivesAsText(entry.name, name)) {
            count += entry.isFolder ? countFilesIn(prefix + name) : 1;
        }
    }
    return count;
}

} // namespace

QByteArray FolderCipher::deriveKey(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

bool FolderCipher::transformFile(const QString& path, const QByteArray& key, QString* error)
{
    QByteArray buffer;
    const FileOutcome outcome = transformOneFile(path, key, buffer, nullptr);
    if (!outcome.ok && error) {
        *error = outcome.error;
    }
    return outcome.ok;
}

QStringList FolderCipher::listFiles(const QString& folder)
{
    return listFiles(folder, nullptr);
}

QStringList
FolderCipher::listFiles(const QString& folder, QStringList* unreadableFolders, QList<Problem>* undecodableNames)
{
    Tree tree = listTree(folder);
    if (unreadableFolders) {
        *unreadableFolders = tree.unreadableFolders;
    }
    if (undecodableNames) {
        *undecodableNames = tree.undecodableNames;
    }
    return tree.files;
}

QString FolderCipher::walkRoot(const QString& folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

FolderCipher::Tree FolderCipher::listTree(const QString& folder)
{
    Tree out;
    if (QFileInfo(folder).isDir()) {
        const QString root = walkRoot(folder);
        NativeTree tree(NativePath(root).native());
        collectFiles(tree, root, NativeString(), out);
    }
    return out;
}

int FolderCipher::countFiles(const QString& folder)
{
    const QFileInfo root(folder);
    if (!root.isDir()) {
        return 0;
    }
    return static_cast<int>(qMin<qint64>(countFilesIn(QDir::cleanPath(root.absoluteFilePath())), INT_MAX));
}

QList<FolderCipher::Problem> FolderCipher::findUnwritableFiles(const QStringList& files)
{
    QList<Problem> problems;
    for (const QString& path : files) {
        NativeFile file;
        const NativeFile::OpenError error = file.open(NativePath(path).get());
        if (error != NativeFile::OpenError::None) {
            problems.append({path, openFailureReason(error, path)});
        }
    }
    return problems;
}

FolderCipher::WalkResult FolderCipher::transformFiles(const QStringList& files,
                                                      const QByteArray& key,
                                                      const std::function<void(qsizetype done)>& progress)
{
    WalkResult result;
    IdentitySet done;
    QByteArray buffer;
    QElapsedTimer sinceReport;
    sinceReport.start();
    for (const QString& path : files) {
        const FileOutcome outcome = transformOneFile(path, key, buffer, &done);
        if (!outcome.ok) {
            result.failedPath = path;
            result.error = outcome.error;
            result.failedFileRestored = outcome.restored;
            break;
        }
        ++result.transformed;
        // Reporting after every small file would cost more than the file itself.
        if (progress && sinceReport.elapsed() >= progressIntervalMs) {
            progress(result.transformed);
            sinceReport.restart();
        }
    }
    if (progress) {
        progress(result.transformed);
    }
    return result;
}
