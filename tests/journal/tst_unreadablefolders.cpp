// A folder of the tree that the user may not read: the command refuses before touching anything, since a later
// command, once the folder can be read, would take in files this one left out. Permission bits do not stop root,
// so as root the headless driver runs as an ordinary user (nobody).
#include "cipher/CipherFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t ordinaryUser = 65534;

} // namespace

class TestUnreadableFolders : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString database() const { return dir->filePath(QStringLiteral("Mdata")); }
    QString folder() const { return dir->filePath(QStringLiteral("folder")); }

    // Runs the driver as the ordinary user; returns its output.
    QString drive(const QString& action, const QString& target)
    {
        QStringList arguments{database(), action, target, QStringLiteral("password1")};
        QString program = QStringLiteral(QUILL_JOURNAL_DRIVER);
        if (::geteuid() == 0) {
            arguments = QStringList{QStringLiteral("--reuid=%1").arg(ordinaryUser),
                                    QStringLiteral("--regid=%1").arg(ordinaryUser),
                                    QStringLiteral("--clear-groups"),
                                    program} +
                        arguments;
            program = QStringLiteral("setpriv");
        }
        QProcess driver;
        driver.start(program, arguments);
        if (!driver.waitForFinished(60000)) {
            return QStringLiteral("<did not finish>");
        }
        return QString::fromUtf8(driver.readAllStandardOutput() + driver.readAllStandardError());
    }

    // Hands the tree to the ordinary user, so that only the mode bits set below keep it out.
    static bool giveAway(const QString& path)
    {
        if (::geteuid() != 0) {
            return true;
        }
        bool ok = ::chown(QFile::encodeName(path).constData(), ordinaryUser, ordinaryUser) == 0;
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink()) {
            for (const QFileInfo& entry :
                 QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                ok = giveAway(entry.absoluteFilePath()) && ok;
            }
        }
        return ok;
    }

    static void setMode(const QString& path, mode_t mode)
    {
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/top.txt"), "top file"));
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/locked/inner.txt"), "inside the locked folder"));
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/open/other.txt"), "in a readable folder"));
        setMode(dir->path(), 0755);
        QVERIFY(giveAway(dir->path()));
    }
    void cleanup()
    {
        setMode(folder() + QStringLiteral("/locked"), 0755);
        setMode(folder(), 0755);
        dir.reset();
    }

    void refusedAndNamed_data()
    {
        QTest::addColumn<bool>("encryptFirst");
        QTest::addColumn<QString>("unreadable");
        QTest::newRow("encrypt, a sub-folder") << false << QStringLiteral("locked");
        QTest::newRow("decrypt, a sub-folder") << true << QStringLiteral("locked");
        QTest::newRow("encrypt, the folder itself") << false << QString();
    }
    void refusedAndNamed()
    {
        QFETCH(bool, encryptFirst);
        QFETCH(QString, unreadable);
        if (encryptFirst) {
            QVERIFY(drive(QStringLiteral("encrypt"), folder()).contains(QStringLiteral("status: Completed")));
        }
        const QStringList files{QStringLiteral("/top.txt"),
                                QStringLiteral("/locked/inner.txt"),
                                QStringLiteral("/open/other.txt")};
        QMap<QString, QByteArray> before;
        for (const QString& file : files) {
            before[file] = CipherFixture::readFile(folder() + file);
        }
        const QString locked = unreadable.isEmpty() ? folder() : folder() + QLatin1Char('/') + unreadable;
        setMode(locked, 0);

        const QString output = drive(encryptFirst ? QStringLiteral("decrypt") : QStringLiteral("encrypt"), folder());
        QVERIFY2(output.contains(QStringLiteral("status: UnreadableFolders")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("problem: %1 (无法读取)").arg(locked)), qPrintable(output));

        setMode(locked, 0755);
        for (const QString& file : files) {
            QCOMPARE(CipherFixture::readFile(folder() + file), before[file]);
        }
        // Readable again, the command covers every file, and the pair of commands gives back the original bytes.
        const QString again = drive(encryptFirst ? QStringLiteral("decrypt") : QStringLiteral("encrypt"), folder());
        QVERIFY2(again.contains(QStringLiteral("status: Completed")), qPrintable(again));
        if (!encryptFirst) {
            QVERIFY(drive(QStringLiteral("decrypt"), folder()).contains(QStringLiteral("status: Completed")));
        }
        QCOMPARE(CipherFixture::readFile(folder() + QStringLiteral("/locked/inner.txt")),
                 QByteArray("inside the locked folder"));
        QCOMPARE(CipherFixture::readFile(folder() + QStringLiteral("/top.txt")), QByteArray("top file"));
    }

    // Files are opened without updating their access time, which the system grants only to a file's owner: a file
    // of another owner that the user may write is opened all the same, and goes both ways.
    void writableFilesOfAnotherOwnerAreTransformed()
    {
        if (::geteuid() != 0) {
            QSKIP("handing a file to another owner needs root");
        }
        const QStringList theirs{QStringLiteral("/top.txt"), QStringLiteral("/open/other.txt")};
        for (const QString& file : theirs) {
            QCOMPARE(::chown(QFile::encodeName(folder() + file).constData(), 0, 0), 0);
            setMode(folder() + file, 0666);
        }
        const QString encrypted = drive(QStringLiteral("encrypt"), folder());
        QVERIFY2(encrypted.contains(QStringLiteral("status: Completed")), qPrintable(encrypted));
        QVERIFY(CipherFixture::readFile(folder() + QStringLiteral("/top.txt")) != QByteArray("top file"));
        const QString decrypted = drive(QStringLiteral("decrypt"), folder());
        QVERIFY2(decrypted.contains(QStringLiteral("status: Completed")), qPrintable(decrypted));
        QCOMPARE(CipherFixture::readFile(folder() + QStringLiteral("/top.txt")), QByteArray("top file"));
        QCOMPARE(CipherFixture::readFile(folder() + QStringLiteral("/open/other.txt")),
                 QByteArray("in a readable folder"));
    }
};

QTEST_GUILESS_MAIN(TestUnreadableFolders)
#include "tst_unreadablefolders.moc"
