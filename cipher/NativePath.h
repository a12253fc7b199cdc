#pragma once

// The one place where a Qt path becomes what the system calls take, and back.

#include "cipher/NativeFiles.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <optional>

/// The path as the system calls take it: UTF-16 with backslashes on Windows, the file name encoding's bytes elsewhere.
inline NativeString toNativePath(const QString& path)
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(path).toStdWString();
#else
    const QByteArray bytes = QFile::encodeName(path);
    return NativeString(bytes.constData(), static_cast<size_t>(bytes.size()));
#endif
}

/// A name or path from the system calls as a Qt string.
inline QString fromNativePath(const NativeString& path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path);
#else
    return QFile::decodeName(QByteArray::fromRawData(path.data(), static_cast<qsizetype>(path.size())));
#endif
}

/// The identity of what the path leads to, links followed; nothing when it leads nowhere.
inline std::optional<FileIdentity> identityOfPath(const QString& path)
{
    FileIdentity identity;
    if (!pathIdentity(toNativePath(path).c_str(), &identity)) {
        return std::nullopt;
    }
    return identity;
}
