#include "platform/FolderAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

HideResult systemFailure(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return {HideError::NotFound, code};
    case EACCES:
    case EPERM:
    case EROFS:
        return {HideError::AccessDenied, code};
    default:
        return {HideError::Failed, code};
    }
}

struct Location
{
    std::string parent;
    std::string name; ///< empty for a root folder
};

// Taken from the text of the path rather than its resolved form, so that a link to a folder is hidden under the
// link's own name, the entry the user sees in the file manager.
Location splitPath(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool locate(const std::string& folder, Location* where)
{
    *where = splitPath(folder);
    if (where->name == "." || where->name == "..") {
        char* real = realpath(folder.c_str(), nullptr);
        if (real == nullptr) {
            return false;
        }
        *where = splitPath(real);
        std::free(real);
    }
    return true;
}

bool readAll(int fd, std::string* content)
{
    char buffer[8192];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        content->append(buffer, static_cast<std::size_t>(count));
    }
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// The content without every line that is exactly `line`; *found tells whether there was one. Every other byte,
// including a last line without a newline, stays as it was.
std::string withoutLine(const std::string& content, const std::string& line, bool* found)
{
    std::string rest;
    *found = false;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t newline = content.find('\n', start);
        const std::size_t end = newline == std::string::npos ? content.size() : newline;
        const std::size_t next = newline == std::string::npos ? content.size() : newline + 1;
        if (content.compare(start, end - start, line) == 0) {
            *found = true;
        } else {
            rest.append(content, start, next - start);
        }
        start = next;
    }
    return rest;
}

std::string folderOf(const std::string& file)
{
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// Makes the rename or unlink in the folder durable; by then the change is made, so a failure here is not reported.
void syncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes the content to a new file beside `path` and renames it over `path`, so that a reader sees the old file or
// the new one, never a part. The new file takes the old one's permissions and, where allowed, its owner.
HideResult replaceFile(const std::string& path, const std::string& content, const struct stat* old)
{
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = path + ".quillbox-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) {
            return systemFailure(errno);
        }
    }

    int error = 0;
    if (old != nullptr) {
        if (old->st_uid != geteuid() || old->st_gid != getegid()) {
            // Only root may give a file away; anyone else's rewrite becomes theirs, as with any editor.
            [[maybe_unused]] const int ignored = fchown(fd, old->st_uid, old->st_gid);
        }
        // The mode given to open() was narrowed by the umask.
        if (fchmod(fd, mode) != 0) {
            error = errno;
        }
    }
    if (error == 0 && !writeAll(fd, content)) {
        error = errno;
    }
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return systemFailure(error);
    }
    syncFolder(folderOf(path));
    return {};
}

HideResult setListed(const Location& where, bool hidden)
{
    if (where.name.find('\n') != std::string::npos) {
        // A ".hidden" line cannot hold such a name.
        return {HideError::Failed, EINVAL};
    }

    std::string listPath = where.parent == "/" ? std::string("/.hidden") : where.parent + "/.hidden";
    // A ".hidden" that is a link (a managed dotfile, say) stays a link: its target is the file that changes.
    struct stat linkInfo;
    if (lstat(listPath.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        char* target = realpath(listPath.c_str(), nullptr);
        if (target == nullptr) {
            return {HideError::Failed, errno};
        }
        listPath = target;
        std::free(target);
    }

    std::string content;
    struct stat listInfo;
    bool exists = false;
    const int fd = open(listPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        exists = true;
        bool readOk = fstat(fd, &listInfo) == 0;
        if (readOk && !S_ISREG(listInfo.st_mode)) {
            close(fd);
            return {HideError::Failed, EISDIR};
        }
        readOk = readOk && readAll(fd, &content);
        const int readError = errno;
        close(fd);
        if (!readOk) {
            return systemFailure(readError);
        }
    } else if (errno != ENOENT) {
        return systemFailure(errno);
    }

    bool listed = false;
    std::string edited = withoutLine(content, where.name, &listed);
    if (listed == hidden) {
        return {};
    }
    if (hidden) {
        edited = content;
        if (!edited.empty() && edited.back() != '\n') {
            edited += '\n';
        }
        edited += where.name;
        edited += '\n';
    }

    // A ".hidden" left with nothing in it is removed, so that hiding and showing again leaves the parent as it was.
    if (edited.empty()) {
        if (unlink(listPath.c_str()) != 0) {
            return systemFailure(errno);
        }
        syncFolder(folderOf(listPath));
        return {};
    }
    return replaceFile(listPath, edited, exists ? &listInfo : nullptr);
}

#ifdef __APPLE__
// Finder honours the UF_HIDDEN flag and ignores ".hidden" files.
HideResult setFlag(const std::string& folder, const struct stat& info, bool hidden)
{
    const unsigned int flags = hidden ? (info.st_flags | UF_HIDDEN) : (info.st_flags & ~UF_HIDDEN);
    if (flags == info.st_flags) {
        return {};
    }
    if (chflags(folder.c_str(), flags) != 0) {
        return systemFailure(errno);
    }
    return {};
}
#endif

} // namespace

HideResult FolderAttributes::setHidden(const NativePath& folder, bool hidden)
{
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        return systemFailure(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return {HideError::NotAFolder, 0};
    }
    Location where;
    if (!locate(folder, &where)) {
        return systemFailure(errno);
    }
    if (where.name.empty()) {
        return {HideError::NoParent, 0};
    }
    // File managers hide such a name whatever any list or flag says.
    if (where.name[0] == '.') {
        return hidden ? HideResult{} : HideResult{HideError::AlwaysHidden, 0};
    }
#ifdef __APPLE__
    return setFlag(folder, info, hidden);
#else
    return setListed(where, hidden);
#endif
}
