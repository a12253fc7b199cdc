#include "cipher/JournaledWalk.h"

#include "cipher/OpenFailureReason.h"
#include "cipher/WalkFiles.h"
#include "cipher/WorkerPool.h"
#include "platform/NativePath.h"

#include <QHash>

#include <algorithm>
#include <utility>
#include <vector>

JournaledWalk::Plan JournaledWalk::plan(const QString& root, const QStringList& listed, const QByteArray& key)
{
    // Each name is looked at on its own, several at a time (WorkerPool), into its own place; what is met twice is
    // decided after, in order, as the list is closed up. The plan is the peak of a command's memory over many files
    // (the listing, the planned files and these tables at once): what is kept per name here is kept small.
    Plan plan;
    plan.files.resize(listed.size());
    WalkFile* const files = plan.files.data(); // detached once, here: the threads write to their own places
    std::vector<unsigned long> links(static_cast<size_t>(listed.size()), 0); // 0: could not be opened
    constexpr qsizetype namesPerPiece = 256;
    const int pieces = static_cast<int>((listed.size() + namesPerPiece - 1) / namesPerPiece);
    // Why a name could not be opened, found by the open itself: nothing opens it again to ask. Per piece of names,
    // in their order, only the names that failed.
    using Failure = std::pair<qsizetype, QString>;
    std::vector<std::vector<Failure>> failures(static_cast<size_t>(std::max(pieces, 1)));
    const auto examine = [&](NativeTree& tree, qsizetype first, qsizetype last) {
        std::vector<Failure>& failed = failures[static_cast<size_t>(first / namesPerPiece)];
        for (qsizetype i = first; i < last; ++i) {
            const std::optional<NativeString> relative = WalkFiles::nativeBelow(listed[i]);
            NativeFile file;
            WalkFile& planned = files[i];
            if (!relative) {
                failed.emplace_back(i, QStringLiteral("不在要处理的文件夹中"));
                continue;
            }
            if (const NativeFile::OpenError error = tree.openFile(*relative, &file);
                error != NativeFile::OpenError::None) {
                failed.emplace_back(i, openFailureReason(error, pathBelow(root, listed[i])));
                continue;
            }
            if (!WalkFiles::readFingerprints(file, file.size(), &key, &planned.before, &planned.after)) {
                failed.emplace_back(i, QStringLiteral("读取失败"));
                continue;
            }
            links[static_cast<size_t>(i)] = qMax(file.links(), 1ul);
            planned.size = file.size();
            planned.allocated = file.allocated();
            planned.identity = file.identity();
            planned.fingerprinted = true;
        }
    };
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

    const auto failureOf = [&failures](qsizetype i) {
        const std::vector<Failure>& failed = failures[static_cast<size_t>(i / namesPerPiece)];
        const auto found = std::lower_bound(failed.begin(), failed.end(), i, [](const Failure& failure, qsizetype at) {
            return failure.first < at;
        });
        return found != failed.end() && found->first == i ? found->second : QString();
    };
    QHash<std::pair<quint64, quint64>, qsizetype> seen;
    // Per kept file k, first its number of names at listedDone[k + 1], summed up once the list is closed up; its
    // links are moved to links[k] with it.
    plan.listedDone.reserve(listed.size() + 1);
    plan.listedDone.append(0);
    qsizetype kept = 0;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const unsigned long fileLinks = links[static_cast<size_t>(i)];
        if (fileLinks == 0) {
            // A folder that could not be opened at all left no reason: its files cannot be reached.
            const QString failure = failureOf(i);
            plan.unopenable.append(
                {pathBelow(root, listed[i]), failure.isEmpty() ? QStringLiteral("无法打开") : failure});
            continue;
        }
        // Only a file with more than one name can be met again. Some file systems (network shares, folders shared
        // with a virtual machine) give no stable file index: two files that report the same one must still both
        // be transformed, and so must two whose identity is not known at all.
        const FileIdentity& identity = plan.files[i].identity;
        if (fileLinks > 1 && identity.known()) {
            const auto found = seen.constFind({identity.volume, identity.index});
            if (found != seen.constEnd()) {
                ++plan.listedDone[*found + 1];
                continue;
            }
            seen.insert({identity.volume, identity.index}, kept);
        }
        if (kept != i) {
            plan.files[kept] = std::move(plan.files[i]);
        }
        plan.files[kept].path = listed[i];
        links[static_cast<size_t>(kept)] = fileLinks; // kept <= i: this name's links are read already
        ++kept;
        plan.listedDone.append(1);
    }
    plan.files.resize(kept);
    for (qsizetype k = 0; k < kept; ++k) {
        const WalkFile& file = plan.files[k];
        const unsigned long fileLinks = links[static_cast<size_t>(k)];
        const qsizetype names = plan.listedDone[k + 1];
        if (fileLinks > 1 && (!file.identity.known() || static_cast<unsigned long>(names) < fileLinks)) {
            plan.linkedOutside.append(pathBelow(root, file.path));
        }
    }
    for (qsizetype k = 1; k < plan.listedDone.size(); ++k) {
        plan.listedDone[k] += plan.listedDone[k - 1];
    }
    return plan;
}
