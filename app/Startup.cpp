#include "app/Startup.h"

#include "registry/RegistryDatabase.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QMessageBox>

int runQuillbox(QApplication& app)
{
    if (!RegistryDatabase::open(RegistryDatabase::defaultFileName)) {
        // Drawn before the application style is set, so it uses the platform's default style.
        QMessageBox::critical(nullptr, QStringLiteral("错误"), QStringLiteral("无法打开数据库！"));
        return 1;
    }
    QApplication::setStyle(QStringLiteral("Fusion"));

    Widget window;
    window.show();
    return app.exec();
}
