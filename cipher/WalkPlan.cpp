#include "cipher/JournaledWalk.h"

#include "cipher/OpenFailureReason.h"
#include "cipher/WalkFiles.h"
#include "cipher/WorkerPool.h"
#include "platform/NativePath.h"

#include <QHash>

#include <algorithm>
#include <utility>
#include <vector>

JournaledWalk::Plan JournaledWalk::plan(const QString& root, QStringList listed, const QByteArray& key)
{
    // Each name is looked at on its own, several at a time (WorkerPool), into its own place; what is met twice is
    // decided after, in order, as the list is closed up. The plan is the peak of a command's memory over many files:
    // what is kept per name here is kept small. The listing's paths move into the planned files and the listing goes
    // before the first file is opened, so that its list and the plan's tables are not held at once.
    Plan plan;
    const qsizetype count = listed.size();
    plan.files.reserve(count); // exactly: resize() alone rounds a large list up
    for (QString& path : listed) {
        plan.files.emplace_back().path = std::move(path);
    }
    listed = QStringList();
    WalkFile* const files = plan.files.data(); // detached once, here: the threads write to their own places
    constexpr qsizetype namesPerPiece = 256;
    const int pieces = static_cast<int>((count + namesPerPiece - 1) / namesPerPiece);
    // Per piece of names, in their order, only the names that need it: why a name could not be opened (found by the
    // open itself: nothing opens it again to ask), and the links of a file with more than one name. A name opened
    // and read is `fingerprinted`.
    using Failure = std::pair<qsizetype, QString>;
    using Links = std::pair<qsizetype, unsigned long>;
    struct Piece
    {
        std::vector<Failure> failed;
        std::vector<Links> linked;
    };
    std::vector<Piece> byPiece(static_cast<size_t>(std::max(pieces, 1)));
    const auto examine = [&](NativeTree& tree, qsizetype first, qsizetype last) {
        Piece& piece = byPiece[static_cast<size_t>(first / namesPerPiece)];
        for (qsizetype i = first; i < last; ++i) {
            WalkFile& planned = files[i];
            const std::optional<NativeString> relative = WalkFiles::nativeBelow(planned.path);
            NativeFile file;
            if (!relative) {
                piece.failed.emplace_back(i, QStringLiteral("不在要处理的文件夹中"));
                continue;
            }
            if (const NativeFile::OpenError error = tree.openFile(*relative, &file);
                error != NativeFile::OpenError::None) {
                piece.failed.emplace_back(i, openFailureReason(error, pathBelow(root, planned.path)));
                continue;
            }
            if (!WalkFiles::readFingerprints(file, file.size(), &key, &planned.before, &planned.after)) {
                piece.failed.emplace_back(i, QStringLiteral("读取失败"));
                continue;
            }
            if (file.links() > 1) {
                piece.linked.emplace_back(i, file.links());
            }
            planned.size = file.size();
            planned.allocated = file.allocated();
            planned.identity = file.identity();
            planned.fingerprinted = true;
        }
    };
    NativeTree trunk(toNativePath(root));
    if (pieces <= 1) {
        examine(trunk, 0, count);
    } else {
        WorkerPool& pool = WorkerPool::shared();
        const std::vector<std::unique_ptr<NativeTree>> trees = trunk.branches(pool.threads());
        pool.run(pieces, [&](int piece, int worker) {
            // No tree: the folder cannot be opened, and every name stays unopened.
            if (NativeTree* tree = trees[static_cast<size_t>(worker)].get()) {
                const qsizetype first = piece * namesPerPiece;
                examine(*tree, first, qMin(first + namesPerPiece, count));
            }
        });
    }

    // What a piece noted about name i, or `none`.
    const auto noted = [&byPiece](auto member, qsizetype i, auto none) {
        const auto& notes = byPiece[static_cast<size_t>(i / namesPerPiece)].*member;
        const auto found = std::lower_bound(notes.begin(), notes.end(), i, [](const auto& note, qsizetype at) {
            return note.first < at;
        });
        return found != notes.end() && found->first == i ? found->second : none;
    };
    QHash<std::pair<quint64, quint64>, qsizetype> seen;
    // Per kept file k, first its number of names at listedDone[k + 1], summed up once the list is closed up.
    plan.listedDone.reserve(count + 1);
    plan.listedDone.append(0);
    // The kept files with more than one name, and how many.
    std::vector<Links> linked;
    qsizetype kept = 0;
    for (qsizetype i = 0; i < count; ++i) {
        // Names before i are moved or dropped by now, never this one: kept <= i.
        if (!plan.files[i].fingerprinted) {
            // A folder that could not be opened at all left no reason: its files cannot be reached.
            const QString failure = noted(&Piece::failed, i, QString());
            plan.unopenable.append(
                {pathBelow(root, plan.files[i].path), failure.isEmpty() ? QStringLiteral("无法打开") : failure});
            continue;
        }
        const unsigned long fileLinks = noted(&Piece::linked, i, 1ul);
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
        if (fileLinks > 1) {
            linked.emplace_back(kept, fileLinks);
        }
        if (kept != i) {
            plan.files[kept] = std::move(plan.files[i]);
        }
        ++kept;
        plan.listedDone.append(1);
    }
    plan.files.resize(kept);
    for (const auto& [k, fileLinks] : linked) {
        const WalkFile& file = plan.files[k];
        const qsizetype names = plan.listedDone[k + 1];
        if (!file.identity.known() || static_cast<unsigned long>(names) < fileLinks) {
            plan.linkedOutside.append(pathBelow(root, file.path));
        }
    }
    for (qsizetype k = 1; k < plan.listedDone.size(); ++k) {
        plan.listedDone[k] += plan.listedDone[k - 1];
    }
    return plan;
}
