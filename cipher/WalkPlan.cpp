#include "cipher/JournaledWalk.h"

#include "cipher/OpenFailureReason.h"
#include "cipher/WalkFiles.h"
#include "cipher/WorkerPool.h"
#include "platform/NativePath.h"

#include <QHash>

#include <utility>
#include <vector>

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
            const std::optional<NativeString> relative = WalkFiles::relativeNative(root, listed[i]);
            NativeFile file;
            WalkFile& planned = files[i];
            QString& failure = failures[static_cast<size_t>(i)];
            if (!relative) {
                failure = QStringLiteral("不在要处理的文件夹中");
                continue;
            }
            if (const NativeFile::OpenError error = tree.openFile(*relative, &file);
                error != NativeFile::OpenError::None) {
                failure = openFailureReason(error, listed[i]);
                continue;
            }
            if (!WalkFiles::readFingerprints(file, file.size(), &key, &planned.before, &planned.after)) {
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
    NativeTree trunk(toNativePath(root));
    if (pieces <= 1) {
        examine(trunk, 0, listed.size());
    } else {
        WorkerPool& pool = WorkerPool::shared();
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
