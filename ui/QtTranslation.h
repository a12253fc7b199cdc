#pragma once

class QCoreApplication;

/// Installs Qt's own Simplified Chinese texts (the standard buttons "是"/"否"/"确定"/"取消", "Show Details..." of
/// a message box, the folder dialog) on the application. Looks in the folder "translations" beside the executable
/// first (the Windows package carries it there), then in Qt's own translations folder. False when neither has it:
/// those texts then stay in English.
bool installQtTranslation(QCoreApplication& app);
