#pragma once

#include "journal/PowerCutTrace.h"

#include <QRandomGenerator>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// A disk as a power cut can leave it, replayed from a write trace. The state at the start is on the disk. A write
// lands in the page cache; each 4 KiB page written since the last flush that covers it may reach the disk in any of
// the forms it had since (or not at all), independently of every other page. A file's size grows or shrinks on the
// disk only with its flush, or as it stood at the cut. A name made, removed or moved reaches the disk when its
// folder is flushed (fsync on the folder, syncfs, sync); of those not flushed, a random leading part does (a
// journaling file system commits them in order). A flush (fsync / fdatasync of a file, syncfs, sync) is honoured.
class PowerCutDisk
{
public:
    static constexpr qint64 pageSize = 4096;

    using Files = std::map<std::string, std::string>; // absolute path -> content

    explicit PowerCutDisk(const Files& start)
    {
        for (const auto& [path, content] : start) {
            const int id = newInode();
            inodes[id].durable = content;
            inodes[id].current = content;
            durableNames[path] = id;
            currentNames[path] = id;
        }
    }

    void apply(const PowerCutTrace::Record& record)
    {
        using PowerCutTrace::Kind;
        switch (record.kind) {
        case Kind::Write:
            write(inodeOf(record.path), record.offset, record.data);
            break;
        case Kind::Truncate:
            truncate(inodeOf(record.path), record.offset);
            break;
        case Kind::Sync:
            flushData(inodeOf(record.path));
            break;
        case Kind::SyncFolder:
            flushNamesIn(record.path);
            break;
        case Kind::SyncAll:
            for (auto& [id, inode] : inodes) {
                flushData(id);
            }
            for (const Name& name : pendingNames) {
                applyName(name, durableNames);
            }
            pendingNames.clear();
            break;
        case Kind::Create: {
            const int id = newInode();
            currentNames[record.path] = id;
            pendingNames.push_back({Name::Create, record.path, {}, id});
            break;
        }
        case Kind::Unlink:
            currentNames.erase(record.path);
            pendingNames.push_back({Name::Unlink, record.path, {}, -1});
            break;
        case Kind::Rename: {
            const auto found = currentNames.find(record.path);
            if (found != currentNames.end()) {
                currentNames[record.data] = found->second;
                currentNames.erase(record.path);
            }
            pendingNames.push_back({Name::Rename, record.path, record.data, -1});
            break;
        }
        }
    }

    /// What the disk holds after a power cut now, its choices drawn from `random`.
    Files cut(QRandomGenerator& random) const
    {
        std::map<std::string, int> names = durableNames;
        const size_t kept = pendingNames.empty() ? 0 : random.bounded(static_cast<quint32>(pendingNames.size() + 1));
        for (size_t i = 0; i < kept; ++i) {
            applyName(pendingNames[i], names);
        }
        Files files;
        for (const auto& [path, id] : names) {
            files[path] = afterCut(inodes.at(id), random);
        }
        return files;
    }

private:
    struct Inode
    {
        std::string durable;
        std::string current;
        std::map<qint64, std::vector<std::string>> pending; // page -> its forms since the last flush
    };
    struct Name
    {
        enum Kind
        {
            Create,
            Unlink,
            Rename
        } kind;
        std::string path;
        std::string to;
        int inode;
    };

    int newInode()
    {
        const int id = nextInode++;
        inodes[id];
        return id;
    }

    int inodeOf(const std::string& path)
    {
        const auto found = currentNames.find(path);
        if (found != currentNames.end()) {
            return found->second;
        }
        // A file that was there all along but not in the starting state: taken as empty on the disk.
        const int id = newInode();
        currentNames[path] = id;
        durableNames[path] = id;
        return id;
    }

    void write(int id, qint64 offset, const std::string& data)
    {
        Inode& inode = inodes[id];
        const size_t end = static_cast<size_t>(offset) + data.size();
        if (inode.current.size() < end) {
            inode.current.resize(end, '\0');
        }
        inode.current.replace(static_cast<size_t>(offset), data.size(), data);
        for (qint64 page = offset / pageSize; page * pageSize < static_cast<qint64>(end); ++page) {
            inode.pending[page].push_back(pageOf(inode.current, page));
        }
    }

    void truncate(int id, qint64 length)
    {
        Inode& inode = inodes[id];
        inode.current.resize(static_cast<size_t>(length), '\0');
        for (auto& [page, forms] : inode.pending) {
            forms.push_back(pageOf(inode.current, page));
        }
    }

    static std::string pageOf(const std::string& content, qint64 page)
    {
        const size_t start = static_cast<size_t>(page * pageSize);
        return start >= content.size() ? std::string() : content.substr(start, static_cast<size_t>(pageSize));
    }

    void flushData(int id)
    {
        Inode& inode = inodes[id];
        inode.durable = inode.current;
        inode.pending.clear();
    }

    void flushNamesIn(const std::string& folder)
    {
        std::vector<Name> rest;
        for (const Name& name : pendingNames) {
            const bool inFolder =
                name.path.rfind(folder + "/", 0) == 0 && name.path.find('/', folder.size() + 1) == std::string::npos;
            if (inFolder) {
                applyName(name, durableNames);
            } else {
                rest.push_back(name);
            }
        }
        pendingNames = rest;
    }

    static void applyName(const Name& name, std::map<std::string, int>& names)
    {
        switch (name.kind) {
        case Name::Create:
            names[name.path] = name.inode;
            break;
        case Name::Unlink:
            names.erase(name.path);
            break;
        case Name::Rename: {
            const auto found = names.find(name.path);
            if (found != names.end()) {
                names[name.to] = found->second;
                names.erase(found);
            }
            break;
        }
        }
    }

    static std::string afterCut(const Inode& inode, QRandomGenerator& random)
    {
        std::string content = inode.durable;
        const size_t size = inode.current.size() != inode.durable.size() && random.bounded(2) == 0
                                ? inode.current.size()
                                : inode.durable.size();
        content.resize(size, '\0');
        for (const auto& [page, forms] : inode.pending) {
            const quint32 pick = random.bounded(static_cast<quint32>(forms.size() + 1));
            const size_t start = static_cast<size_t>(page * pageSize);
            if (pick == 0 || start >= size) {
                continue;
            }
            const std::string& form = forms[pick - 1];
            content.replace(start, std::min(form.size(), size - start), form.substr(0, size - start));
        }
        return content;
    }

    std::map<int, Inode> inodes;
    std::map<std::string, int> durableNames;
    std::map<std::string, int> currentNames;
    std::vector<Name> pendingNames;
    int nextInode = 0;
};
