#pragma once

class QApplication;

/// Everything the program does once its application object exists: takes the lock "Mdata.lock" beside the registry
/// database "Mdata" in the working directory (InstanceLock; held until it returns, and where it cannot be created
/// now, taken by the first command that can), warns when that directory is a temporary or the system folder
/// (startFolderRisk) and lets the user quit there, opens the database, builds and shows the main window and runs the
/// event loop until it ends.
///
/// Returns the exit code: the event loop's result, 0 after telling the user that another running copy holds the
/// lock or when the user quits at the warning (the database is then left unopened), or 1 after telling the user when
/// the database cannot be used.
int runQuillbox(QApplication& app);
