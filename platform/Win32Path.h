#pragma once

// Paths as the Win32 file calls take them beyond 260 characters: the "\\?\" form. Plain string work on purpose, with
// no system call, so that the same code is tested on every platform and under Wine.
//
// The "\\?\" prefix hands the rest of the path to the file system as it is: no "." or ".." is resolved, "/" is no
// separator, and a relative path means nothing. So a path gets the prefix only once it is absolute, with backslashes,
// and with "." and ".." taken out here, the way Win32 itself would take them out (by the text, not by following
// links). Unlike Win32's own normalisation, trailing dots and spaces of a name are kept: the names the walk hands
// over are the exact names of the folder's entries, and only the prefixed form reaches such a file at all.

#include <string>
#include <vector>

namespace Win32Path {

namespace detail {

inline bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

inline bool isDriveLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

inline bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wstring(prefix).size(), prefix) == 0;
}

// The names between separators, without empty ones, "." and ".." (which takes the name before it away, and nothing
// at the root, as on Windows).
inline std::vector<std::wstring> components(const std::wstring& path, std::size_t from)
{
    std::vector<std::wstring> names;
    std::size_t start = from;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) {
            ++end;
        }
        const std::wstring name = path.substr(start, end - start);
        if (name == L"..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != L".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

inline std::wstring joined(std::wstring root, const std::vector<std::wstring>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            root += L'\\';
        }
        root += names[i];
    }
    return root;
}

} // namespace detail

/// Already in the form that Win32 passes on unchanged: "\\?\" (also "//?/"), or a device path "\\.\".
inline bool isPrefixed(const std::wstring& path)
{
    return path.size() >= 4 && detail::isSeparator(path[0]) && detail::isSeparator(path[1]) &&
           (path[2] == L'?' || path[2] == L'.') && detail::isSeparator(path[3]);
}

/// Absolute on Windows: a drive with a separator ("C:\", "C:/"), a UNC path ("\\server\share"), or prefixed. "C:x"
/// (relative to the drive's current folder) and "\x" (relative to the current drive) are not.
inline bool isAbsolute(const std::wstring& path)
{
    if (isPrefixed(path)) {
        return true;
    }
    if (path.size() >= 3 && detail::isDriveLetter(path[0]) && path[1] == L':' && detail::isSeparator(path[2])) {
        return true;
    }
    return path.size() >= 3 && detail::isSeparator(path[0]) && detail::isSeparator(path[1]) &&
           !detail::isSeparator(path[2]);
}

/// The absolute path in the "\\?\" form: "C:\x" and "C:/x" become "\\?\C:\x", "\\server\share\x" becomes
/// "\\?\UNC\server\share\x"; a prefixed path is returned unchanged. Separators are made backslashes, repeated and
/// trailing ones dropped, "." and ".." resolved. A root keeps its separator ("\\?\C:\", "\\?\UNC\server\share\"),
/// without which "\\?\C:" would be the volume rather than its root folder. A relative path, or a UNC path without
/// its share, gives an empty string, which every file call refuses: the caller makes paths absolute first.
inline std::wstring extended(const std::wstring& path)
{
    if (isPrefixed(path)) {
        return path;
    }
    if (!isAbsolute(path)) {
        return {};
    }
    if (detail::isDriveLetter(path[0]) && path[1] == L':') {
        return detail::joined(std::wstring(L"\\\\?\\") + path[0] + L":\\", detail::components(path, 3));
    }
    // "\\server\share": the server and the share are the root, which ".." does not climb above.
    std::size_t at = 2;
    std::wstring root = L"\\\\?\\UNC";
    for (int part = 0; part < 2; ++part) {
        const std::size_t start = at;
        while (at < path.size() && !detail::isSeparator(path[at])) {
            ++at;
        }
        if (at == start) {
            return {};
        }
        root += L'\\';
        root += path.substr(start, at - start);
        ++at;
    }
    return detail::joined(root + L'\\', detail::components(path, at));
}

/// The path as the user knows it: "\\?\C:\x" becomes "C:\x", "\\?\UNC\server\share\x" becomes
/// "\\server\share\x"; any other path (also "\\?\Volume{...}\", which has no such form) is returned unchanged.
inline std::wstring plain(const std::wstring& path)
{
    if (detail::startsWith(path, L"\\\\?\\UNC\\")) {
        return L"\\\\" + path.substr(8);
    }
    if (path.size() >= 7 && detail::startsWith(path, L"\\\\?\\") && detail::isDriveLetter(path[4]) && path[5] == L':' &&
        path[6] == L'\\') {
        return path.substr(4);
    }
    return path;
}

/// Whether a path in the form extended() gives is the root folder of a volume, which has no parent folder: a drive
/// ("\\?\C:\"), a share ("\\?\UNC\server\share\"), a volume by its name ("\\?\Volume{...}\").
inline bool isRoot(const std::wstring& path)
{
    if (!isPrefixed(path)) {
        return false;
    }
    const std::vector<std::wstring> names = detail::components(path, 4);
    if (!names.empty() && names[0] == L"UNC") {
        return names.size() <= 3;
    }
    return names.size() <= 1;
}

} // namespace Win32Path
