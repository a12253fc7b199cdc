// The single-copy lock beside Mdata, through the headless driver as a copy of its own: while the lock cannot be
// created, or another running process (this test) holds it, encrypting, decrypting and completing an interrupted
// command refuse and change nothing; once the lock can be had, the same command takes it and runs.
#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "support/InterruptedEncryption.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestInstanceLock : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    const QString password = QStringLiteral("lock-password");

    QString database() const { return dir->filePath(QStringLiteral("Mdata")); }
    QString lockPath() const { return dir->filePath(QStringLiteral("Mdata.lock")); }
    QString folder() const { return dir->filePath(QStringLiteral("folder")); }

    static CipherFixture::Tree original()
    {
        return {{QStringLiteral("a.txt"), QByteArrayLiteral("first file")},
                {QStringLiteral("sub/b.bin"), CipherFixture::randomBytes(3 * 1024 * 1024 + 1, 8)},
                {QStringLiteral("sub/c.txt"), QByteArray()}};
    }

    CipherFixture::Tree readTree() const
    {
        CipherFixture::Tree tree;
        for (const auto& entry : original()) {
            tree[entry.first] = CipherFixture::readFile(folder() + QLatin1Char('/') + entry.first);
        }
        return tree;
    }

    QString drive(const QString& action)
    {
        QStringList arguments{database(), action};
        if (action != QLatin1String("recover")) {
            arguments << folder();
        }
        arguments << password;
        QProcess driver;
        driver.start(QStringLiteral(QUILL_JOURNAL_DRIVER), arguments);
        if (!driver.waitForFinished(60000)) {
            return QStringLiteral("<did not finish>");
        }
        return QString::fromUtf8(driver.readAllStandardOutput() + driver.readAllStandardError());
    }

    // An encryption recorded as the command does before its walk, then cut short before its first batch.
    void recordInterruptedEncryption()
    {
        QVERIFY(RegistryDatabase::open(database()));
        const bool recorded = recordEncryptionBeforeFirstBatch(folder(), password);
        QSqlDatabase::database().close();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        QVERIFY(recorded);
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        for (const auto& [name, content] : original()) {
            QVERIFY(CipherFixture::writeFile(folder() + QLatin1Char('/') + name, content));
        }
    }
    void cleanup() { dir.reset(); }

    // A lock file that names this very process, which holds no lock: left by an earlier copy that had the same
    // process id before the system restarted (ids come round again on Windows). Taken over, not "already running".
    void lockNamingThisProcessIsTakenOver()
    {
        QByteArray contents;
        {
            QLockFile mine(lockPath());
            QVERIFY(mine.tryLock(0));
            QFile file(lockPath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            contents = file.readAll();
        }
        QVERIFY(CipherFixture::writeFile(lockPath(), contents));
        QCOMPARE(InstanceLock::take(database()), InstanceLock::State::Held);
        InstanceLock::release();
        QVERIFY(!QFileInfo::exists(lockPath()));
    }

    void refusedUntilTheLockCanBeTaken_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("heldByAnother");
        for (const char* action : {"encrypt", "decrypt", "recover"}) {
            QTest::newRow(QByteArray(action) + ", a folder in the lock file's place") << action << false;
            QTest::newRow(QByteArray(action) + ", held by another running process") << action << true;
        }
    }
    void refusedUntilTheLockCanBeTaken()
    {
        QFETCH(QString, action);
        QFETCH(bool, heldByAnother);
        const CipherFixture::Tree encrypted =
            CipherFixture::referenceTransform(original(), CipherFixture::referenceKey(password));
        if (action == QLatin1String("decrypt")) {
            const QString output = drive(QStringLiteral("encrypt"));
            QVERIFY2(output.contains(QStringLiteral("status: Completed")), qPrintable(output));
        } else if (action == QLatin1String("recover")) {
            recordInterruptedEncryption();
            QVERIFY(!QTest::currentTestFailed());
        }
        const CipherFixture::Tree before = readTree();

        // This process's id is alive: to the driver, its lock is another running copy's.
        QLockFile held(lockPath());
        if (heldByAnother) {
            QVERIFY(held.tryLock(0));
        } else {
            QVERIFY(QDir().mkdir(lockPath()));
        }
        const QString refused = drive(action);
        QVERIFY2(refused.contains(QStringLiteral("status: NoInstanceLock")), qPrintable(refused));
        QVERIFY2(refused.contains(QStringLiteral("problem: %1 (%2)")
                                      .arg(lockPath(),
                                           heldByAnother ? QStringLiteral("另一个正在运行的 Quillbox 正在使用它")
                                                         : QStringLiteral("无法创建"))),
                 qPrintable(refused));
        QVERIFY(readTree() == before);

        if (heldByAnother) {
            held.unlock();
        } else {
            QVERIFY(QDir().rmdir(lockPath()));
        }
        const QString done = drive(action);
        QVERIFY2(done.contains(QStringLiteral("status: Completed")), qPrintable(done));
        QVERIFY(readTree() == (action == QLatin1String("decrypt") ? original() : encrypted));
        QVERIFY(!QFile::exists(lockPath())); // released when the driver ended
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
