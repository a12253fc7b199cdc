#pragma once

#include <QString>

/// A file (or folder) a command cannot take as it is, and why: found by the check before anything changes, or by the
/// walk when a file fails. Every layer names its problems with this, and every box lists them.
struct FileProblem
{
    QString path;
    QString reason; ///< short text for the user, e.g. "只读文件", "无法打开"
};
