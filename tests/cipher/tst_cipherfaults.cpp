#include "cipher/FolderCipher.h"

#include "cipher/CipherFixture.h"
#include "cipher/IoFault.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace CipherFixture;

// Reads and writes that fail or fall short part-way, made to happen by the IoFault library in front of libc.
class TestCipherFaults : public QObject
{
    Q_OBJECT

private:
    const QByteArray key = FolderCipher::deriveKey(QStringLiteral("故障 password"));

    static void arm(const QString& path,
                    IoFaultOperation operation,
                    long passCalls,
                    long partialBytes,
                    long failingCalls,
                    int errorNumber)
    {
        quillIoFaultArm(QFile::encodeName(QFileInfo(path).canonicalFilePath()).constData(),
                        operation,
                        passCalls,
                        partialBytes,
                        failingCalls,
                        errorNumber);
    }

private slots:
    void initTestCase()
    {
        // Without the library in front of libc every case below would pass for the wrong reason.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("probe"));
        QVERIFY(writeFile(path, "x"));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        arm(path, IoFaultWrite, 0, 0, 1, EIO);
        const ssize_t written = ::pwrite(fd, "y", 1, 0);
        quillIoFaultDisarm();
        ::close(fd);
        QCOMPARE(written, ssize_t(-1));
    }

    void cleanup() { quillIoFaultDisarm(); }

    void failedFileKeepsItsBytes_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("passCalls");
        QTest::addColumn<int>("partialBytes");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("reason");
        // The file is 3 chunks and 100 bytes. The check before the walk reads its first and its last page (two
        // reads); the walk then reads its four chunks and writes them back in one call, which goes on after a
        // short write.
        const int chunk = int(FolderCipher::chunkSize);
        QTest::newRow("write fails at once") << int(IoFaultWrite) << 0 << 0 << EIO << "写入失败";
        QTest::newRow("disk full at once") << int(IoFaultWrite) << 0 << 0 << ENOSPC << "磁盘空间不足";
        QTest::newRow("disk full part-way through the first chunk")
            << int(IoFaultWrite) << 0 << 1000 << ENOSPC << "磁盘空间不足";
        QTest::newRow("write fails in the third chunk")
            << int(IoFaultWrite) << 0 << 2 * chunk + 10 << EIO << "写入失败";
        QTest::newRow("check's read of the first page fails") << int(IoFaultRead) << 0 << 0 << EIO << "读取失败";
        // The walk's own reads say why, in the system's words.
        const QString readFailed = QStringLiteral("无法读取：") + qt_error_string(EIO);
        QTest::newRow("read of the first chunk fails") << int(IoFaultRead) << 2 << 0 << EIO << readFailed;
        QTest::newRow("read fails in the second chunk") << int(IoFaultRead) << 3 << 0 << EIO << readFailed;
        QTest::newRow("read of the third chunk ends early") << int(IoFaultRead) << 4 << 100 << 0 << "读取不完整";
        // Another program cuts or grows the file right after its write: the size asked after the last write tells,
        // and the file is put back (bytes added stay as that program left them).
        const QString resized = QStringLiteral("处理过程中文件被其他程序改动（大小已改变）");
        QTest::newRow("file cut right after its write") << int(IoFaultResize) << 0 << chunk << 0 << resized;
        QTest::newRow("file grown right after its write")
            << int(IoFaultResize) << 0 << 3 * chunk + 100 + 7 << 0 << resized;
    }
    void failedFileKeepsItsBytes()
    {
        QFETCH(int, operation);
        QFETCH(int, passCalls);
        QFETCH(int, partialBytes);
        QFETCH(int, errorNumber);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file.bin"));
        const QByteArray plain = randomBytes(3 * FolderCipher::chunkSize + 100, 11);
        QVERIFY(writeFile(path, plain));

        arm(path, IoFaultOperation(operation), passCalls, partialBytes, 1, errorNumber);
        QString error;
        const bool ok = FolderCipher::transformFile(path, key, &error);
        quillIoFaultDisarm();
        QVERIFY(!ok);
        QCOMPARE(error, reason);
        const QByteArray added(operation == IoFaultResize ? qMax<qsizetype>(partialBytes - plain.size(), 0) : 0, '\0');
        QVERIFY(readFile(path) == plain + added);
    }

    void failureInsideAWalkPutsEveryFileBack()
    {
        QTemporaryDir dir;
        const QByteArray plain = randomBytes(FolderCipher::chunkSize + 5, 13);
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            QVERIFY(writeFile(dir.filePath(QLatin1String(name)), plain));
        }
        const QStringList files = FolderCipher::listFiles(dir.path());
        QCOMPARE(files.size(), 3);

        // The second file's write fails after the first file has been written.
        arm(files.at(1), IoFaultWrite, 0, 0, 1, EIO);
        QList<qsizetype> reports;
        const FolderCipher::WalkResult result =
            FolderCipher::transformFiles(files, key, [&reports](qsizetype done) { reports.append(done); });
        quillIoFaultDisarm();
        QCOMPARE(result.transformed, 0);
        QCOMPARE(result.failedPath, files.at(1));
        QCOMPARE(result.error, QStringLiteral("写入失败"));
        QVERIFY(result.failedFileRestored);
        QCOMPARE(reports.last(), 0);
        for (const QString& path : files) {
            QVERIFY2(readFile(path) == plain, qPrintable(path));
        }
    }

    void restoreThatFailsIsReported()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file.bin"));
        const QByteArray plain = randomBytes(2 * FolderCipher::chunkSize, 17);
        QVERIFY(writeFile(path, plain));

        // The first chunk is written, then no write succeeds any more, so it cannot be put back.
        arm(path, IoFaultWrite, 0, FolderCipher::chunkSize, -1, EIO);
        const FolderCipher::WalkResult result = FolderCipher::transformFiles({path}, key);
        quillIoFaultDisarm();
        QCOMPARE(result.transformed, 0);
        QCOMPARE(result.failedPath, path);
        QVERIFY(!result.failedFileRestored);
        QCOMPARE(result.error, QStringLiteral("写入失败，且未能恢复原内容"));
        const QByteArray now = readFile(path);
        QCOMPARE(now.size(), plain.size());
        QVERIFY(now.left(FolderCipher::chunkSize) == referenceXor(plain, key).left(FolderCipher::chunkSize));
        QVERIFY(now.mid(FolderCipher::chunkSize) == plain.mid(FolderCipher::chunkSize));
    }
};

QTEST_GUILESS_MAIN(TestCipherFaults)
#include "tst_cipherfaults.moc"
