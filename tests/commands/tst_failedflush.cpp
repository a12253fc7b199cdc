#include "cipher/CipherFixture.h"
#include "cipher/IoFault.h"
#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "registry/FolderManifest.h"
#include "registry/FolderRegistry.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <optional>

using CipherFixture::Tree;

// A flush of the files' data that the system refuses, under the real headless command on a real registry file: the
// command stops with its record kept, the box names the file and why (not Mdata, which was fine), and the next
// start completes it once the disk takes the data.
class TestFailedFlush : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    const QString password = QStringLiteral("刷新 password");

    QString folder() const { return dir->filePath(QStringLiteral("folder")); }

    static void closeDatabase() { Store::close(); }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
    }
    void cleanup()
    {
        quillIoFaultDisarm();
        closeDatabase();
        dir.reset();
    }

    // The walk's last flush fails while the command's end is being written beside it: the end is rolled back, so
    // the registry still says what it said before the command (an encryption's folder not encrypted, a decryption's
    // still encrypted with its manifest), and the record completes the command.
    void failedFlushNamesTheFileAndIsCompletedLater_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("encryption") << true;
        QTest::newRow("decryption") << false;
    }
    void failedFlushNamesTheFileAndIsCompletedLater()
    {
        QFETCH(bool, encrypt);
        Tree original;
        for (int i = 0; i < 5; ++i) {
            original[QStringLiteral("f%1.bin").arg(i)] = CipherFixture::randomBytes(3000 + 500 * i, quint32(i + 7));
        }
        for (const auto& [relative, content] : original) {
            QVERIFY(CipherFixture::writeFile(folder() + QLatin1Char('/') + relative, content));
        }
        const FolderCommand::Kind kind = encrypt ? FolderCommand::Kind::Encrypt : FolderCommand::Kind::Decrypt;
        FolderRegistry registry;
        if (!encrypt) {
            FolderCommand encryption(FolderCommand::Kind::Encrypt, registry, folder(), password);
            QVERIFY(encryption.check().completed());
            QCOMPARE(encryption.run().status, FolderCommand::Status::Completed);
        }
        // Every flush through a descriptor of the first file fails: by file, its own; by file system, the walk's
        // flush of the whole file system, which goes through the first file it opened.
        const QString first = folder() + QStringLiteral("/f0.bin");
        quillIoFaultArm(QFile::encodeName(QFileInfo(first).canonicalFilePath()).constData(),
                        IoFaultFlush,
                        0,
                        0,
                        -1,
                        EIO);

        FolderCommand command(kind, registry, folder(), password);
        QVERIFY(command.check().completed());
        const FolderCommand::Outcome outcome = command.run();
        quillIoFaultDisarm();
        QCOMPARE(outcome.status, FolderCommand::Status::FlushFailed);
        QVERIFY(outcome.recordKept);
        QCOMPARE(outcome.problems.size(), 1);
        QCOMPARE(outcome.problems[0].path, first);
        QCOMPARE(outcome.problems[0].reason, QStringLiteral("写入磁盘失败"));
        const CommandMessage box = messageForOutcome(kind, outcome, folder());
        QCOMPARE(box.title, encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败"));
        QVERIFY2(box.text.startsWith(
                     QStringLiteral("无法把以下文件的数据写入磁盘，操作已暂停：\n%1（写入磁盘失败）").arg(first)),
                 qPrintable(box.text));
        QVERIFY2(!box.text.contains(QStringLiteral("记录处理进度")), qPrintable(box.text));
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), !encrypt);
        bool read = false;
        const std::optional<FolderManifest::Manifest> manifest = FolderManifest::of(folder(), &read);
        QVERIFY(read);
        QCOMPARE(manifest ? manifest->files.size() : 0, encrypt ? 0 : 5);

        const QList<CommandRecovery::Interrupted> found = CommandRecovery::find();
        QCOMPARE(found.size(), 1);
        CommandRecovery recovery(found[0]);
        QCOMPARE(recovery.complete(password).status, FolderCommand::Status::Completed);
        const Tree expected =
            encrypt ? CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)) : original;
        for (const auto& [relative, content] : expected) {
            QCOMPARE(CipherFixture::readFile(folder() + QLatin1Char('/') + relative), content);
        }
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), encrypt);
    }
};

QTEST_GUILESS_MAIN(TestFailedFlush)
#include "tst_failedflush.moc"
