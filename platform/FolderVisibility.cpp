/*
 * Converts a Qt path to the platform's native string, lets FolderAttributes make the change, and
 * words the returned HideResult for the user only when it is a failure.
 */
#include "platform/FolderVisibility.h"

#include "platform/FolderAttributes.h"

#include <QFile>
#include <QString>

namespace {

QString describe(const HideResult& result, bool hidden)
{
    switch (result.error) {
    case HideError::None:
        return {};
    case HideError::NotFound:
        return QStringLiteral("文件夹不存在");
    case HideError::NotAFolder:
        return QStringLiteral("该路径不是文件夹");
    case HideError::AccessDenied:
        return hidden ? QStringLiteral("没有权限隐藏该文件夹") : QStringLiteral("没有权限显示该文件夹");
    case HideError::NoParent:
        return hidden ? QStringLiteral("根文件夹不能隐藏") : QStringLiteral("根文件夹不能显示");
    case HideError::AlwaysHidden:
        return QStringLiteral("文件夹名称以“.”开头，系统总是隐藏它，无法显示");
    case HideError::NotKept:
        return QStringLiteral("文件系统没有保存隐藏属性");
    // Leaves the switch for the general text below: hiding a name that contains a newline on Linux
    // (EINVAL, 22) gives "隐藏文件夹失败（错误代码 22）".
    case HideError::Failed:
        break;
    }
    const QString action = hidden ? QStringLiteral("隐藏") : QStringLiteral("显示");
    if (result.systemError != 0) {
        return QStringLiteral("%1文件夹失败（错误代码 %2）").arg(action).arg(result.systemError);
    }
    return QStringLiteral("%1文件夹失败").arg(action);
}

} // namespace

bool FolderVisibility::setHidden(const QString& path, bool hidden, QString* error)
{
#ifdef _WIN32
    const FolderAttributes::NativePath nativePath = path.toStdWString();
#else
    // encodeName gives the bytes the file system calls expect, which NativePath requires on Unix.
    const FolderAttributes::NativePath nativePath = QFile::encodeName(path).toStdString();
#endif
    const HideResult result = FolderAttributes::setHidden(nativePath, hidden);
    // On success *error keeps its old text, so callers must go by the return value.
    if (!result.ok() && error != nullptr) {
        *error = describe(result, hidden);
    }
    return result.ok();
}
