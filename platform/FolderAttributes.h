#pragma once

#include <string>

// Plain C++ on purpose: the Windows implementation must build with a bare MinGW-w64 cross compiler (no Qt), so
// that it can be tested under Wine.

/// Why a folder's hidden state could not be changed.
enum class HideError
{
    None,
    NotFound,     ///< the path names nothing
    NotAFolder,   ///< the path names something other than a folder
    AccessDenied, ///< the folder (Windows) or its parent's ".hidden" file (Linux) may not be changed
    NoParent,     ///< a root folder ("/"; a drive's or a share's root on Windows): no parent lists it
    AlwaysHidden, ///< a name beginning with a dot, which Linux file managers always hide: it cannot be shown
    NotKept,      ///< the call succeeded but the file system did not keep the hidden attribute
    Failed        ///< anything else; systemError holds the operating system's code
};

/// The outcome of one hide or show.
struct HideResult
{
    HideError error = HideError::None;
    /// errno on Unix, GetLastError() on Windows; 0 when the failure came from no system call.
    int systemError = 0;

    bool ok() const { return error == HideError::None; }
};

/// Hides a folder from the desktop's file manager, or shows it again, changing nothing else about it.
///
/// Windows: sets or clears FILE_ATTRIBUTE_HIDDEN and keeps every other attribute; refuses a drive's or a share's root.
/// macOS: sets or clears the UF_HIDDEN flag and keeps every other flag.
/// Linux and other Unix desktops: adds the folder's name to, or removes it from, the file ".hidden" in its parent
/// folder, which common file managers honour; the file is replaced atomically and its other lines are kept.
class FolderAttributes
{
public:
#ifdef _WIN32
    /// A path as UTF-16 text; forward slashes and backslashes both work, a relative path is taken from the current
    /// folder, and the length is not limited to 260 characters (each call gets the "\\?\" form).
    using NativePath = std::wstring;
#else
    /// A path in the file system's encoding.
    using NativePath = std::string;
#endif

    /// Hides (hidden true) or shows the folder at the path. Succeeds without writing anything when the folder is
    /// already in that state. On failure nothing has been changed.
    [[nodiscard]] static HideResult setHidden(const NativePath& folder, bool hidden);
};
