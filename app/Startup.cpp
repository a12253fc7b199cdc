#include "app/Startup.h"

#include "commands/CommandMessages.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "ui/QtTranslation.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>

int runQuillbox(QApplication& app)
{
    // Before the first box: Qt's own buttons and links read in Chinese like the rest.
    installQtTranslation(app);
    // Beside the database, so that every copy started in this working directory finds it. Two copies on one
    // registry would each take the other's command in progress for an interrupted one and run it a second time over
    // the same files. Where the lock cannot be created now (the folder cannot be written, the disk is full), this copy
    // still starts and shows its list, but each command takes the lock first and refuses without it.
    if (InstanceLock::take(RegistryDatabase::defaultFileName) == InstanceLock::State::HeldByAnother) {
        QMessageBox::information(nullptr,
                                 QStringLiteral("提示"),
                                 QStringLiteral("Quillbox 已经在运行。请使用已打开的窗口。\n"
                                                "如果看不到窗口，请双击系统托盘图标恢复窗口。"));
        return 0;
    }
    const auto releaseLock = qScopeGuard([] { InstanceLock::release(); });

    QString error;
    RegistryDatabase::Problem problem = RegistryDatabase::Problem::None;
    if (!RegistryDatabase::open(RegistryDatabase::defaultFileName, &error, &problem)) {
        // Drawn before the application style is set, so it uses the platform's default style. The folder is named:
        // the program may have been started from one the user did not expect.
        const CommandMessage message =
            messageForUnopenableDatabase(QFileInfo(RegistryDatabase::defaultFileName).absoluteFilePath(), problem);
        QMessageBox box(QMessageBox::Critical, message.title, message.text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }
    QApplication::setStyle(QStringLiteral("Fusion"));

    Widget window;
    window.show();
    return app.exec();
}
