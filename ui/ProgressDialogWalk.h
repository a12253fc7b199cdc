#pragma once

#include "cipher/FolderCipher.h"

class QProgressDialog;

/// FolderCipher::transformFiles driving a progress dialog: sets its value to its minimum first, then to minimum plus
/// the files done, batched by time, and processes pending events after each update so that the windows stay alive.
/// After a full walk the value is minimum + files.size(), the maximum when the dialog's range is 0 to countFiles
/// (with Qt's default autoReset the dialog then resets and hides itself); after a failed walk, which puts every file
/// back, it is the minimum again. Never stops when the dialog is cancelled. A null dialog runs the walk without one.
FolderCipher::WalkResult
transformFilesWithDialog(const QStringList& files, const QByteArray& key, QProgressDialog* progress);

/// FolderCipher::listFiles, then transformFilesWithDialog.
FolderCipher::WalkResult
transformFolderWithDialog(const QString& path, const QByteArray& key, QProgressDialog* progress);
