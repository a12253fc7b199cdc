#include "app/Startup.h"

#include "commands/CommandMessages.h"
#include "commands/StartFolder.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "ui/QtTranslation.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

namespace {

// Mdata is kept in the working directory. Started from a folder that is cleaned away later, or from the system
// folder, the list of encrypted folders would be lost with it, and those folders could no longer be decrypted here:
// the user is told, and chooses. (A warning, not a refusal: someone who keeps the program there on purpose may go on.)
bool keepListInStartFolder()
{
    QString folder;
    const StartFolderRisk risk = registryFolderRisk(&folder);
    if (risk == StartFolderRisk::None) {
        return true;
    }
    const QString text =
        risk == StartFolderRisk::Temporary
            ? QStringLiteral("本程序是从临时文件夹中启动的：\n%1\n\n"
                             "文件夹列表（数据库文件 Mdata）保存在启动时所在的文件夹中。临时文件夹（例如在压缩包里直接"
                             "双击运行时解压到的文件夹）随时可能被系统或解压程序清理掉，列表会随之丢失，已加密的文件夹"
                             "就无法再用本程序解密。\n\n"
                             "请退出，先把压缩包中的全部文件解压到一个固定的文件夹（例如桌面上的一个文件夹），再从那里"
                             "启动本程序。如果这里已有 Mdata，请把它一起移过去。")
            : QStringLiteral(
                  "本程序是在系统文件夹中启动的：\n%1\n\n"
                  "文件夹列表（数据库文件 Mdata）保存在启动时所在的文件夹中。以管理员身份运行时，程序常常从"
                  "系统文件夹启动；这里不是存放个人数据的地方，列表可能在系统更新或清理时丢失，下次正常启动"
                  "时也找不到它。\n\n"
                  "请退出，然后在解压出的程序文件夹中直接双击本程序启动（不要以管理员身份运行）。如果这里已有 "
                  "Mdata，请把它移到那个文件夹中。");
    QMessageBox box(QMessageBox::Warning, QStringLiteral("注意"), text.arg(QDir::toNativeSeparators(folder)));
    box.setTextFormat(Qt::PlainText);
    QPushButton* quit = box.addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
    box.addButton(QStringLiteral("仍然继续"), QMessageBox::AcceptRole);
    box.setDefaultButton(quit);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() != quit;
}

} // namespace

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
    if (!keepListInStartFolder()) {
        return 0;
    }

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
