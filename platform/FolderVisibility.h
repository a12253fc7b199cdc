#pragma once

class QString;

/// Hiding and showing a folder for the main window: a Qt path in, success or a reason for the user out.
class FolderVisibility
{
public:
    /// Hides (hidden true) or shows the folder at the path, as the folder dialog gives it (forward slashes).
    /// Only the folder's hidden state changes. True on success, also when the folder was in that state already;
    /// otherwise false, nothing has been changed, and *error (when given) holds a short reason in Simplified
    /// Chinese without final punctuation, such as "文件夹不存在".
    [[nodiscard]] static bool setHidden(const QString& path, bool hidden, QString* error = nullptr);
};
