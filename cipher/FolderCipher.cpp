#include "cipher/FolderCipher.h"

#include "cipher/EntryName.h"
#include "cipher/JournaledWalk.h"
#include "cipher/WorkerPool.h"
#include "platform/FreedMemory.h"
#include "platform/NativeFiles.h"
#include "platform/NativePath.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace {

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

// The walk's journal when nothing is to survive the program: it records nothing, and so never refuses.
class NoRecord : public WalkJournal
{
public:
    bool recordBatch(WalkPosition, const QByteArray&, const QList<qint64>&) override { return true; }
    bool recordUndo(WalkPosition, const QList<qint64>&, bool) override { return true; }
};

// The deepest folder that holds every one of the (absolute, cleaned) paths.
QString commonFolder(const QStringList& paths)
{
    QString common = paths.isEmpty() ? QString() : QFileInfo(paths.first()).path();
    for (const QString& path : paths) {
        while (!common.isEmpty() &&
               !(path.startsWith(common) && path.size() > common.size() &&
                 (common.endsWith(QLatin1Char('/')) || path.at(common.size()) == QLatin1Char('/')))) {
            const QString up = QFileInfo(common).path();
            common = up == common ? QString() : up;
        }
    }
    return common;
}

// Whether the name's sort key (its lower-case form) differs from the name itself: a capital letter or anything past
// plain ASCII, which QString::toLower decides.
bool needsLowering(QStringView name)
{
    for (const QChar c : name) {
        if (c.unicode() >= 0x80 || (c.unicode() >= 'A' && c.unicode() <= 'Z')) {
            return true;
        }
    }
    return false;
}

// The entry's path below the root: `listedPrefix`, then its name as text, in one string sized exactly, without a string
// of its own for the name where it is plain ASCII (which every decoding keeps; most names are). Nothing when the name
// is no valid text (EntryName::survivesAsText).
std::optional<QString> listedPath(const QString& listedPrefix, const NativeString& name)
{
    bool ascii = true;
    for (const NativePathChar c : name) {
        ascii = ascii && static_cast<unsigned>(c) < 0x80u;
    }
    QString path;
    if (ascii) {
        path.reserve(listedPrefix.size() + static_cast<qsizetype>(name.size()));
        path.append(listedPrefix);
#ifdef Q_OS_WIN
        path.append(reinterpret_cast<const QChar*>(name.data()), static_cast<qsizetype>(name.size()));
#else
        path.append(QLatin1String(name.data(), static_cast<qsizetype>(name.size())));
#endif
        return path;
    }
    const QString text = fromNative(name);
    if (!EntryName::survivesAsText(name, text)) {
        return std::nullopt;
    }
    path.reserve(listedPrefix.size() + text.size());
    path.append(listedPrefix).append(text);
    return path;
}

// A part of a tree's listing, in listing order: what was listed, or a folder whose whole listing comes here and is
// still to be made.
struct Segment
{
    FolderCipher::Tree listed;
    QString folder;
    NativeString relative;
    bool pending = false;
};

// `relative`: the folder's path below the tree's root, as NativeTree takes it; `rootLength`: the length of the
// root's path with its '/', which the listed files leave out. Folders `depth` levels below are not entered but left
// to `segments` as pending (when given).
void collectFiles(NativeTree& tree,
                  const QString& folder,
                  const NativeString& relative,
                  qsizetype rootLength,
                  FolderCipher::Tree& out,
                  int depth = -1,
                  std::deque<Segment>* segments = nullptr)
{
    std::vector<DirectoryEntry> entries;
    FileIdentity identity;
    unsigned long hidden = 0;
    if (!tree.readFolder(relative, &entries, &identity, &hidden)) {
        out.unreadableFolders.append(folder);
        return;
    }
    out.hiddenEntries += static_cast<qsizetype>(hidden);
    out.folders.append(identity);
    // Each entry's path below the root is made once, sized exactly, and sorted by its name's part: the file's is the
    // one the list keeps, so that a listing over many small files makes one string a file.
    struct Named
    {
        QString listed;
        QString lowered; ///< the name's sort key when it is not the name itself (needsLowering), else null
        qsizetype nameAt;
        bool isFolder;
        bool onlineOnly;
        const NativeString* native;
        QStringView name() const { return QStringView(listed).mid(nameAt); }
        QStringView key() const { return lowered.isNull() ? name() : QStringView(lowered); }
    };
    std::vector<Named> named;
    named.reserve(entries.size());
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QString listedPrefix = prefix.mid(rootLength);
    QList<FolderCipher::Problem> badNames;
    for (const DirectoryEntry& entry : entries) {
        std::optional<QString> listed = listedPath(listedPrefix, entry.name);
        // Left out, and a folder not entered: its text leads to another entry or to none.
        if (!listed) {
            badNames.append({prefix + EntryName::visible(entry.name),
                             entry.isFolder ? QStringLiteral("文件夹名无法识别") : QStringLiteral("文件名无法识别")});
            continue;
        }
        const QStringView name = QStringView(*listed).mid(listedPrefix.size());
        QString lowered = needsLowering(name) ? name.toString().toLower() : QString();
        named.push_back({std::move(*listed),
                         std::move(lowered),
                         listedPrefix.size(),
                         entry.isFolder,
                         entry.onlineOnly,
                         &entry.name});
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
        const int byKey = a.key().compare(b.key());
        return byKey != 0 ? byKey < 0 : a.name().compare(b.name()) < 0;
    });
    for (Named& entry : named) {
        if (entry.isFolder) {
            NativeString below = relative;
            if (!below.empty()) {
                below += nativeSeparator;
            }
            below += *entry.native;
            QString path = prefix;
            path.append(entry.name());
            if (segments && depth == 0) {
                Segment later;
                later.folder = std::move(path);
                later.relative = std::move(below);
                later.pending = true;
                segments->push_back(std::move(later));
                segments->emplace_back();
            } else {
                collectFiles(tree,
                             path,
                             below,
                             rootLength,
                             segments ? segments->back().listed : out,
                             depth - 1,
                             segments);
            }
        } else if (entry.onlineOnly) {
            QString path = prefix;
            path.append(entry.name());
            out.onlineOnly.append(std::move(path));
        } else {
            // Below the root: a tree's paths are most of what a walk over many small files holds in memory.
            out.files.append(std::move(entry.listed));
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
        if (EntryName::survivesAsText(entry.name, name) && !entry.onlineOnly) {
            count += entry.isFolder ? countFilesIn(prefix + name) : 1;
        }
    }
    return count;
}

} // namespace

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
    const QString root = walkRoot(folder);
    for (QString& file : tree.files) {
        file = pathBelow(root, file);
    }
    return tree.files;
}

QString FolderCipher::walkRoot(const QString& folder)
{
    return walkRootOf(folder);
}

FolderCipher::Tree FolderCipher::listTree(const QString& folder)
{
    Tree out;
    if (!QFileInfo(folder).isDir()) {
        return out;
    }
    const QString root = walkRoot(folder);
    NativeTree trunk(NativePath(root).native());
    // The two levels below the folder are listed here; the folders below them, each a part of the listing of its
    // own, several at a time (WorkerPool), each thread through a tree of its own from the same open folder.
    const qsizetype rootLength = root.size() + (root.endsWith(QLatin1Char('/')) ? 0 : 1);
    std::deque<Segment> segments(1);
    collectFiles(trunk, root, NativeString(), rootLength, segments.back().listed, 1, &segments);
    std::vector<size_t> pending;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].pending) {
            pending.push_back(i);
        }
    }
    if (!pending.empty()) {
        WorkerPool& pool = WorkerPool::shared();
        const std::vector<std::unique_ptr<NativeTree>> trees = trunk.branches(pool.threads());
        pool.run(static_cast<int>(pending.size()), [&](int piece, int worker) {
            Segment& segment = segments[pending[static_cast<size_t>(piece)]];
            if (NativeTree* tree = trees[static_cast<size_t>(worker)].get()) {
                collectFiles(*tree, segment.folder, segment.relative, rootLength, segment.listed);
            } else {
                segment.listed.unreadableFolders.append(segment.folder);
            }
        });
    }
    qsizetype files = 0;
    for (const Segment& segment : segments) {
        files += segment.listed.files.size();
    }
    out.files.reserve(files);
    for (Segment& segment : segments) {
        // Moved, not copied: a copy would touch every path's string once more, to count its new reference.
        out.files.append(std::move(segment.listed.files));
        out.unreadableFolders.append(std::move(segment.listed.unreadableFolders));
        out.undecodableNames.append(std::move(segment.listed.undecodableNames));
        out.folders.append(std::move(segment.listed.folders));
        out.hiddenEntries += segment.listed.hiddenEntries;
        out.onlineOnly.append(std::move(segment.listed.onlineOnly));
        segment.listed = Tree();
    }
    // The parts' lists were grown and freed on the threads, between the paths that stay: resident, and of no use to
    // the check that comes next and allocates a record per file (about 30 bytes a file over many small files).
    returnFreedMemory();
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

namespace {

// The one walk, as the commands run it, without a record: the check (JournaledWalk::plan), then the journaled walk with
// a journal that keeps nothing and no flush. `root` holds every file (absolute, cleaned paths).
FolderCipher::WalkResult walkWithoutRecord(const QString& root,
                                           const QStringList& absolute,
                                           const QByteArray& key,
                                           const std::function<void(qsizetype done)>& progress = {})
{
    FolderCipher::WalkResult result;
    qsizetype reported = -1;
    const auto report = [&progress, &reported](qsizetype done) {
        if (progress && done != reported) {
            progress(done);
            reported = done;
        }
    };
    report(0);
    if (key.size() != FolderCipher::keyLength && !absolute.isEmpty()) {
        result.failedPath = absolute.first();
        result.error = QStringLiteral("密钥无效");
        return result;
    }
    QStringList files;
    files.reserve(absolute.size());
    for (const QString& path : absolute) {
        std::optional<QString> below = pathInside(root, path);
        if (!below) {
            // Files on two drives share no folder to walk through.
            result.failedPath = path;
            result.error = QStringLiteral("不在要处理的文件夹中");
            return result;
        }
        files.append(std::move(*below));
    }
    // The check before the walk, as the commands make it: every file opened, nothing changed. A file that cannot be
    // opened fails the walk before the first byte is written.
    const JournaledWalk::Plan plan = JournaledWalk::plan(root, std::move(files), key);
    if (!plan.unopenable.isEmpty()) {
        result.failedPath = plan.unopenable.first().path;
        result.error = plan.unopenable.first().reason;
        return result;
    }
    NoRecord journal;
    JournaledWalk::Options options;
    options.flush = JournaledWalk::Flush::None;
    JournaledWalk walk(root, plan.files, key, journal, options);
    const qsizetype listed = plan.listedDone.last();
    const JournaledWalk::Result outcome = walk.run([&](const JournaledWalk::Report& at) {
        // A pass back undoes what the forward pass did; the count of files done stays where the failure left it
        // until the result says 0.
        if (at.direction == JournaledWalk::Direction::Forward) {
            report(plan.listedDone.value(at.done, listed));
        }
    });
    if (outcome.status == JournaledWalk::Result::Status::Completed) {
        result.transformed = listed;
        report(listed);
        return result;
    }
    const qint64 failed = outcome.failedFile;
    result.failedPath = failed >= 0 && failed < plan.files.size() ? pathBelow(root, plan.files[failed].path) : root;
    result.error = outcome.error;
    // Undone: every file is back as it was. A pass back that stopped (a full disk, a file it could not put back),
    // with no record to complete it from: some bytes may still be transformed.
    result.failedFileRestored = outcome.status == JournaledWalk::Result::Status::Undone;
    if (!result.failedFileRestored) {
        result.error += QStringLiteral("，且未能恢复原内容");
        // The files before the failed one were transformed and may not all be back.
        result.transformed = failed >= 0 && failed < plan.files.size() ? plan.listedDone[failed] : 0;
    }
    report(result.transformed);
    return result;
}

} // namespace

bool FolderCipher::transformFile(const QString& path, const QByteArray& key, QString* error)
{
    const QString file = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const FolderCipher::WalkResult result = walkWithoutRecord(QFileInfo(file).path(), {file}, key);
    if (!result.ok() && error) {
        *error = result.error;
    }
    return result.ok();
}

FolderCipher::WalkResult FolderCipher::transformFiles(const QStringList& files,
                                                      const QByteArray& key,
                                                      const std::function<void(qsizetype done)>& progress)
{
    QStringList cleaned;
    cleaned.reserve(files.size());
    for (const QString& path : files) {
        cleaned.append(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    }
    return walkWithoutRecord(commonFolder(cleaned), cleaned, key, progress);
}
