#pragma once

#include <QString>

/// A path as the boxes and the status line show it: with the system's own separators (C:\\Users\\… on Windows) and
/// each control character written out (\\n, \\t, \\x1B), so that a name with a newline in it does not read as two.
/// Only for showing: the path the commands keep and compare stays as it is.
[[nodiscard]] QString shownPath(const QString& path);
