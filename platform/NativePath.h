#pragma once

// The one place where a Qt path becomes what the system calls take, and back.

#include "platform/NativeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef Q_OS_WIN
#include "platform/Win32Path.h"
#endif

#include <optional>

/// The path as the system calls take it: on Windows UTF-16, absolute (a relative path is taken from the current
/// folder) and in the "\\?\" form, so that no call stops at 260 characters; the file name encoding's bytes elsewhere.
inline NativeString toNativePath(const QString& path)
{
#ifdef Q_OS_WIN
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (path.isEmpty() || Win32Path::isAbsolute(native)) {
        return Win32Path::extended(native);
    }
    return Win32Path::extended(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString());
#else
    const QByteArray bytes = QFile::encodeName(path);
    return NativeString(bytes.constData(), static_cast<size_t>(bytes.size()));
#endif
}

/// A path below a folder ("sub/file.txt"), as NativeTree joins it to the folder's native path: backslashes on
/// Windows, left relative.
inline NativeString toNativeRelativePath(const QString& path)
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(path).toStdWString();
#else
    const QByteArray bytes = QFile::encodeName(path);
    return NativeString(bytes.constData(), static_cast<size_t>(bytes.size()));
#endif
}

/// A name or path from the system calls as a Qt string; a Windows path without its "\\?\" prefix.
inline QString fromNativePath(const NativeString& path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(Win32Path::plain(path));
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
