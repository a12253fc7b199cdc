/*
 * Turns the error of a failed open into a short Chinese phrase for the user; whatever has no
 * phrase of its own gets the general "无法打开".
 */
#include "cipher/OpenFailureReason.h"

#include <QFileInfo>

QString openFailureReason(NativeFile::OpenError error, const QString& path)
{
    switch (error) {
    case NativeFile::OpenError::NotFound:
        return QStringLiteral("文件不存在");
    case NativeFile::OpenError::AccessDenied:
        // The error alone does not tell a read-only file from other refusals, so the path is
        // looked at again here.
        return QFileInfo(path).isWritable() ? QStringLiteral("没有访问权限") : QStringLiteral("只读文件");
    case NativeFile::OpenError::ReadOnlyDisk:
        // Not "只读文件": there is no attribute on the file to clear.
        return QStringLiteral("磁盘是只读的（例如写保护的存储卡或只读的共享文件夹）");
    case NativeFile::OpenError::FolderDenied:
        return QStringLiteral("没有权限打开它所在的文件夹");
    case NativeFile::OpenError::InUse:
        return QStringLiteral("文件正被其他程序使用");
    case NativeFile::OpenError::NotRegular:
        return QStringLiteral("不是普通文件");
    case NativeFile::OpenError::Replaced:
        return QStringLiteral("路径中的文件夹已被移走或替换");
    case NativeFile::OpenError::TooManyFiles:
        return QStringLiteral("打开的文件太多");
    // Listed instead of a default, so compilers can warn when a new enumerator is not handled.
    case NativeFile::OpenError::None:
    case NativeFile::OpenError::Other:
        break;
    }
    return QStringLiteral("无法打开");
}
