#pragma once

#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// What the main window needs around it for one test: the registry in a fresh temporary folder, open through the
// Store the way start-up opens it, with that folder as the working directory.
class UiFixture
{
public:
    bool open()
    {
        originalDir = QDir::currentPath();
        dir = std::make_unique<QTemporaryDir>();
        QString error;
        if (!dir->isValid() || !QDir::setCurrent(dir->path())) {
            return false;
        }
        if (!RegistryDatabase::open(dir->filePath(RegistryDatabase::defaultFileName), &error)) {
            qWarning("RegistryDatabase::open: %s", qPrintable(error));
            return false;
        }
        return true;
    }

    void close()
    {
        // A command took the lock beside this registry; it goes with the folder, as at the end of a run.
        InstanceLock::release();
        Store::close();
        if (!originalDir.isEmpty()) {
            QDir::setCurrent(originalDir);
        }
        dir.reset();
    }

    // A row as the encrypt command leaves it, written directly so that a test need not wait for a real verifier.
    static bool insertFolder(const QString& path, const QString& pwd)
    {
        QSqlQuery query(Store::connection());
        query.prepare(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES (?,?,1)"));
        query.addBindValue(path);
        query.addBindValue(pwd);
        return query.exec();
    }

    QString originalDir;
    std::unique_ptr<QTemporaryDir> dir;
};
