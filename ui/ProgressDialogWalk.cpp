#include "ui/ProgressDialogWalk.h"

#include <QCoreApplication>
#include <QProgressDialog>

FolderCipher::WalkResult
transformFilesWithDialog(const QStringList& files, const QByteArray& key, QProgressDialog* progress)
{
    if (!progress) {
        return FolderCipher::transformFiles(files, key);
    }
    // A fresh dialog stands one below its minimum; starting there makes the last update land on the maximum.
    const int start = progress->minimum();
    progress->setValue(start);
    return FolderCipher::transformFiles(files, key, [progress, start](qsizetype done) {
        progress->setValue(start + static_cast<int>(done));
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    });
}

FolderCipher::WalkResult
transformFolderWithDialog(const QString& path, const QByteArray& key, QProgressDialog* progress)
{
    return transformFilesWithDialog(FolderCipher::listFiles(path), key, progress);
}
