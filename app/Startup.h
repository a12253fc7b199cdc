#pragma once

class QApplication;

/// Everything the program does once its application object exists: opens the registry database "Mdata" in the
/// working directory, builds and shows the main window and runs the event loop until it ends.
///
/// Returns the exit code: the event loop's result, or 1 after telling the user when the database cannot be used.
int runQuillbox(QApplication& app);
