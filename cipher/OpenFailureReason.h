#pragma once

#include "platform/NativeFiles.h"

#include <QString>

/// Why the file at `path` could not be opened for reading and writing, for the user ("只读文件", "文件正被其他程序使用"
/// ...): the words of the check before a walk and of the walk itself.
QString openFailureReason(NativeFile::OpenError error, const QString& path);
