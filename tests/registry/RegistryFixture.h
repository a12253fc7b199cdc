#pragma once

#include "registry/RegistryDatabase.h"
#include "registry/Store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <memory>

// A real registry file in a fresh temporary folder, open through the Store for one test.
class RegistryFixture
{
public:
    RegistryFixture() : dir(std::make_unique<QTemporaryDir>()) {}
    ~RegistryFixture() { close(); }

    QString filePath() const { return dir->filePath(QStringLiteral("Mdata")); }

    bool open()
    {
        QString error;
        const bool ok = RegistryDatabase::open(filePath(), &error);
        if (!ok) {
            qWarning("RegistryDatabase::open: %s", qPrintable(error));
        }
        return ok;
    }

    static void close() { Store::close(); }

    // Inserts a row directly, bypassing the registry, as an older version or another tool might have written it.
    static bool insertRaw(const QString& name, const QVariant& pwd, const QVariant& flag)
    {
        QSqlQuery query(Store::connection());
        query.prepare(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES (?,?,?)"));
        query.addBindValue(name);
        query.addBindValue(pwd);
        query.addBindValue(flag);
        return query.exec();
    }

    static QVariant storedPassword(const QString& name)
    {
        QSqlQuery query(Store::connection());
        query.prepare(QStringLiteral("SELECT pwd FROM optpath WHERE name=?"));
        query.addBindValue(name);
        if (!query.exec() || !query.next()) {
            return {};
        }
        return query.value(0);
    }

    static int rowCount()
    {
        QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM optpath"), Store::connection());
        return query.next() ? query.value(0).toInt() : -1;
    }

    std::unique_ptr<QTemporaryDir> dir;
};
