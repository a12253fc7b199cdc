// The single-copy lock beside Mdata, through the headless driver as a copy of its own: while the lock cannot be
// created, or another running process (this test) holds it, encrypting, decrypting and completing an interrupted
// command refuse and change nothing; once the lock can be had, the same command takes it and runs.
#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/InterruptedEncryption.h"

#include <QDateTime>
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
        Store::close();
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

    // What a take-over leaves: a lock file naming a copy that is gone, or this very process (an earlier copy had the
    // same id before the system restarted: ids come round again on Windows, under Wine in every new session), written
    // under one of this machine's names; and QLockFile's removal lock beside it, from a take-over that was cut off.
    void lockLeftBehindIsTakenOver_data()
    {
        QTest::addColumn<QString>("owner");       // "self", "gone"
        QTest::addColumn<QString>("hostName");    // "as written", "capitals", "netbios", "other"
        QTest::addColumn<bool>("machineId");      // the lock file has this machine's id line
        QTest::addColumn<QString>("removalLock"); // "", "empty", "empty just now", "gone", "held"
        QTest::addColumn<bool>("taken");

        QTest::newRow("this id, host name as written") << "self"
                                                       << "as written" << true << "" << true;
        QTest::newRow("this id, host name in capitals (%COMPUTERNAME%)") << "self"
                                                                         << "capitals" << false << "" << true;
        QTest::newRow("this id, NetBIOS form of the host name") << "self"
                                                                << "netbios" << false << "" << true;
        QTest::newRow("this id, another machine's name") << "self"
                                                         << "other" << false << "" << false;
        QTest::newRow("this id, another machine's name but this machine's id") << "self"
                                                                               << "other" << true << "" << true;
        QTest::newRow("gone, empty removal lock from a cut") << "gone"
                                                             << "as written" << true << "empty" << true;
        QTest::newRow("gone, empty removal lock left just now") << "gone"
                                                                << "as written" << true << "empty just now" << true;
        QTest::newRow("gone, removal lock of a copy that is gone") << "gone"
                                                                   << "as written" << true << "gone" << true;
        QTest::newRow("this id in capitals, empty removal lock") << "self"
                                                                 << "capitals" << false << "empty" << true;
        QTest::newRow("gone, removal lock held by a running copy") << "gone"
                                                                   << "as written" << true << "held" << false;
    }
    void lockLeftBehindIsTakenOver()
    {
        QFETCH(QString, owner);
        QFETCH(QString, hostName);
        QFETCH(bool, machineId);
        QFETCH(QString, removalLock);
        QFETCH(bool, taken);

        // A process that has ended: its id names no running process (or, taken again meanwhile, another program).
        QProcess ended;
        ended.start(QStringLiteral(QUILL_JOURNAL_DRIVER), {});
        QVERIFY(ended.waitForStarted(30000));
        const QByteArray goneId = QByteArray::number(ended.processId());
        QVERIFY(ended.waitForFinished(30000));

        // The lines QLockFile writes for this process, with the one under test changed.
        QList<QByteArray> lines;
        {
            QLockFile mine(lockPath());
            QVERIFY(mine.tryLock(0));
            QFile file(lockPath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            lines = file.readAll().split('\n');
        }
        QVERIFY(lines.size() >= 5);
        if (owner == QLatin1String("gone")) {
            lines[0] = goneId;
        }
        const QString host = QString::fromUtf8(lines[2]);
        if (hostName == QLatin1String("capitals")) {
            lines[2] = host.toUpper().toUtf8();
        } else if (hostName == QLatin1String("netbios")) {
            lines[2] = host.section(QLatin1Char('.'), 0, 0).left(15).toUpper().toUtf8();
        } else if (hostName == QLatin1String("other")) {
            lines[2] = "another-pc";
        }
        if (!machineId) {
            lines[3].clear();
        }
        QVERIFY(CipherFixture::writeFile(lockPath(), lines.join('\n')));

        const QString removalPath = lockPath() + QStringLiteral(".rmlock");
        QLockFile held(removalPath);
        if (removalLock == QLatin1String("held")) {
            QVERIFY(held.tryLock(0));
        } else if (removalLock.startsWith(QLatin1String("empty"))) {
            QVERIFY(CipherFixture::writeFile(removalPath, QByteArray()));
            if (removalLock == QLatin1String("empty")) {
                QFile file(removalPath);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
            }
        } else if (removalLock == QLatin1String("gone")) {
            QVERIFY(CipherFixture::writeFile(removalPath, goneId + "\nquillbox\n" + lines[2] + "\n\n\n"));
        }
        const QByteArray before = CipherFixture::readFile(lockPath());

        const InstanceLock::State state = InstanceLock::take(database());
        if (!taken) {
            QCOMPARE(state, InstanceLock::State::HeldByAnother);
            QCOMPARE(CipherFixture::readFile(lockPath()), before);
            return;
        }
        QCOMPARE(state, InstanceLock::State::Held);
        QVERIFY(!QFileInfo::exists(removalPath));
        qint64 pid = 0;
        QVERIFY(QLockFile(lockPath()).getLockInfo(&pid, nullptr, nullptr));
        QCOMPARE(pid, QCoreApplication::applicationPid());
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
