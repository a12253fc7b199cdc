// A full disk on real file systems: a small tmpfs and a loop-mounted btrfs, in a mount namespace of this process's
// own (the drivers it starts share it; the mounts go with it). The check before a command refuses a folder whose
// rewrite the disk cannot hold; a disk that fills up during the walk anyway makes the command go back, or stop with
// its record kept, and say so; the record is completed once space is freed. Needs root, mount, and mkfs.btrfs for
// the btrfs cases.
#include "cipher/CipherFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr qint64 mib = 1024 * 1024;

struct Driven
{
    int exitCode = -1;
    bool crashed = false;
    QString output;
};

qint64 allocatedBytes(const QString& path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<qint64>(status.st_blocks) * 512 : -1;
}

qint64 freeBytes(const QString& path)
{
    struct statvfs system;
    return ::statvfs(QFile::encodeName(path).constData(), &system) == 0
               ? static_cast<qint64>(system.f_bavail) * static_cast<qint64>(system.f_frsize)
               : -1;
}

// A sparse file: `size` bytes, only its first page written.
bool writeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("sparse head") == 11 && file.resize(size);
}

// Writes the file until the disk is full (committing in between, for btrfs).
void fill(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    const QByteArray block(static_cast<int>(mib), 'f');
    for (const qint64 piece : {mib, 64 * 1024LL, 4096LL, 4096LL}) {
        while (file.write(block.constData(), piece) == piece && file.flush()) {
        }
        ::sync();
    }
}

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString mountPoint;
    bool btrfsAvailable = false;

    QString folder() const { return mountPoint + QStringLiteral("/folder"); }
    QString filler() const { return mountPoint + QStringLiteral("/filler"); }

    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // Mounts a fresh file system of `sizeMiB` at a new mount point in the temporary folder.
    bool mountFresh(const QString& type, int sizeMiB)
    {
        mountPoint = dir->filePath(QStringLiteral("mnt"));
        QDir().mkpath(mountPoint);
        const QByteArray target = QFile::encodeName(mountPoint);
        if (type == QLatin1String("tmpfs")) {
            const QByteArray options = QStringLiteral("size=%1m").arg(sizeMiB).toLatin1();
            return ::mount("tmpfs", target.constData(), "tmpfs", 0, options.constData()) == 0;
        }
        const QString image = dir->filePath(QStringLiteral("btrfs.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(sizeMiB * mib)) {
            return false;
        }
        file.close();
        // A loop device that goes when the file system is unmounted (or this namespace ends).
        return run(QStringLiteral("mkfs.btrfs"), {QStringLiteral("-q"), image}) &&
               run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint});
    }

    Driven drive(const QString& database, const QStringList& arguments)
    {
        Driven driven;
        QProcess process;
        process.setProgram(QStringLiteral(QUILL_JOURNAL_DRIVER));
        process.setArguments(QStringList{database} + arguments);
        process.start();
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            driven.output = QStringLiteral("<did not finish>");
            return driven;
        }
        driven.crashed = process.exitStatus() == QProcess::CrashExit;
        driven.exitCode = process.exitCode();
        driven.output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return driven;
    }

    // The folder's files, each with its bytes.
    CipherFixture::Tree snapshot() const
    {
        CipherFixture::Tree tree;
        for (const QString& name : QDir(folder()).entryList(QDir::Files)) {
            tree[name] = CipherFixture::readFile(folder() + QLatin1Char('/') + name);
        }
        return tree;
    }

    // A dense file, then a sparse one with a hole of `holeMiB`, in walk order.
    void makeFolder(qint64 denseMiB, qint64 holeMiB)
    {
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/a-dense.bin"),
                                         CipherFixture::randomBytes(denseMiB * mib, 7)));
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/b-small.txt"), "a small file"));
        if (holeMiB > 0) {
            QVERIFY(writeSparse(folder() + QStringLiteral("/c-sparse.bin"), holeMiB * mib));
        }
        ::sync();
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("needs root to mount file systems");
        }
        // A namespace of our own: nothing mounted here shows outside, and it all goes when the test ends.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            QSKIP("cannot make a private mount namespace");
        }
        btrfsAvailable = !QStandardPaths::findExecutable(QStringLiteral("mkfs.btrfs")).isEmpty() &&
                         !QStandardPaths::findExecutable(QStringLiteral("mount")).isEmpty();
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    void cleanup()
    {
        if (!mountPoint.isEmpty()) {
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
            mountPoint.clear();
        }
        dir.reset();
    }

    void checkRefusesWithTheNumbers_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("sizeMiB");
        QTest::addColumn<qint64>("denseMiB");
        QTest::addColumn<qint64>("holeMiB");
        QTest::addColumn<qint64>("leftFreeMiB"); // filled up to about this much before the command; 0: not filled
        QTest::addColumn<QString>("largest");
        // The hole needs 40 MiB of new pages; 20 MiB are free.
        QTest::newRow("tmpfs, a sparse file")
            << QStringLiteral("tmpfs") << 20 << 1LL << 40LL << 0LL << QStringLiteral("c-sparse.bin");
        // Every block is rewritten elsewhere first: a 60 MiB file (one extent) on 30 MiB free.
        QTest::newRow("btrfs, a file of one extent larger than the free space")
            << QStringLiteral("btrfs") << 256 << 60LL << 0LL << 30LL << QStringLiteral("a-dense.bin");
    }
    void checkRefusesWithTheNumbers()
    {
        QFETCH(QString, type);
        QFETCH(int, sizeMiB);
        QFETCH(qint64, denseMiB);
        QFETCH(qint64, holeMiB);
        QFETCH(qint64, leftFreeMiB);
        QFETCH(QString, largest);
        if (type == QLatin1String("btrfs") && !btrfsAvailable) {
            QSKIP("mkfs.btrfs or mount is not installed");
        }
        QVERIFY(mountFresh(type, sizeMiB));
        makeFolder(denseMiB, holeMiB);
        if (leftFreeMiB > 0) {
            const qint64 spare = freeBytes(mountPoint) - leftFreeMiB * mib;
            QVERIFY(CipherFixture::writeFile(filler(), QByteArray(static_cast<int>(qMax<qint64>(spare, 0)), 'f')));
            ::sync();
        }
        const CipherFixture::Tree before = snapshot();
        const qint64 allocatedBefore = allocatedBytes(folder() + QLatin1Char('/') + largest);
        const qint64 freeBefore = freeBytes(mountPoint);

        const Driven driven = drive(dir->filePath(QStringLiteral("Mdata")),
                                    {QStringLiteral("encrypt"), folder(), QStringLiteral("password1")});
        QVERIFY2(driven.output.contains(QLatin1String("status: InsufficientSpace")), qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QStringLiteral("problem: %1/%2").arg(folder(), largest)),
                 qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QStringLiteral("磁盘空间不足")), qPrintable(driven.output));
        const QRegularExpression numbers(QStringLiteral("space: needed (\\d+) available (\\d+)"));
        const QRegularExpressionMatch match = numbers.match(driven.output);
        QVERIFY2(match.hasMatch(), qPrintable(driven.output));
        QVERIFY(match.captured(1).toLongLong() > match.captured(2).toLongLong());
        QVERIFY(match.captured(2).toLongLong() <= freeBefore + mib);

        QVERIFY(snapshot() == before);
        QCOMPARE(allocatedBytes(folder() + QLatin1Char('/') + largest), allocatedBefore);
        QVERIFY(freeBytes(mountPoint) >= freeBefore - mib);
    }

    // The rule for copy-on-write counts one extent of a file at a time, not the whole folder: three 40 MiB files
    // walk on about 60 MiB free.
    void copyOnWriteFolderLargerThanTheFreeSpaceCompletes()
    {
        if (!btrfsAvailable) {
            QSKIP("mkfs.btrfs or mount is not installed");
        }
        QVERIFY(mountFresh(QStringLiteral("btrfs"), 256));
        CipherFixture::Tree original;
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("part%1.bin").arg(i);
            original[name] = CipherFixture::randomBytes(40 * mib, 20 + static_cast<quint32>(i));
            QVERIFY(CipherFixture::writeFile(folder() + QLatin1Char('/') + name, original[name]));
        }
        ::sync();
        const qint64 spare = freeBytes(mountPoint) - 60 * mib;
        QVERIFY(CipherFixture::writeFile(filler(), QByteArray(static_cast<int>(qMax<qint64>(spare, 0)), 'f')));
        ::sync();
        QVERIFY(freeBytes(mountPoint) < 120 * mib);

        const Driven driven = drive(dir->filePath(QStringLiteral("Mdata")),
                                    {QStringLiteral("encrypt"), folder(), QStringLiteral("password1")});
        QVERIFY2(driven.output.contains(QLatin1String("status: Completed")), qPrintable(driven.output));
        QVERIFY(snapshot() ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(QStringLiteral("password1"))));
    }

    // The disk fills up as the walk begins (the registry on another disk): the hole cannot be filled, the command
    // goes back and says why; every byte is as before, and the sparse file holds no more blocks than before.
    void fullTmpfsDuringWalkGoesBack()
    {
        QVERIFY(mountFresh(QStringLiteral("tmpfs"), 24));
        makeFolder(2, 8);
        const CipherFixture::Tree before = snapshot();
        const QString sparse = folder() + QStringLiteral("/c-sparse.bin");
        const qint64 allocatedBefore = allocatedBytes(sparse);

        const Driven driven = drive(dir->filePath(QStringLiteral("Mdata")),
                                    {QStringLiteral("encrypt"),
                                     folder(),
                                     QStringLiteral("password1"),
                                     QStringLiteral("--fill-at-report"),
                                     QStringLiteral("1"),
                                     filler()});
        QVERIFY2(!driven.crashed && driven.exitCode == 0, qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QLatin1String("status: FileFailed")), qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QStringLiteral("problem: %1 (磁盘空间不足)").arg(sparse)),
                 qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QStringLiteral("文件夹未做任何改动")), qPrintable(driven.output));
        QVERIFY2(!driven.output.contains(QLatin1String("record kept")), qPrintable(driven.output));
        QVERIFY(snapshot() == before);
        QCOMPARE(allocatedBytes(sparse), allocatedBefore);
    }

    // Killed as its walk began, the command is completed while the disk is full: it says so, keeps its record and
    // leaves the folder blocked; once space is freed, it completes.
    void completionOnAFullDiskWaitsForSpace()
    {
        QVERIFY(mountFresh(QStringLiteral("tmpfs"), 24));
        makeFolder(2, 8);
        const CipherFixture::Tree original = snapshot();
        const QString database = dir->filePath(QStringLiteral("Mdata"));
        const Driven killed = drive(
            database,
            {QStringLiteral("encrypt"), folder(), QStringLiteral("password1"), QStringLiteral("--kill-at-start")});
        QVERIFY2(killed.crashed, qPrintable(killed.output));
        fill(filler());

        for (int attempt = 0; attempt < 2; ++attempt) {
            const Driven full = drive(database, {QStringLiteral("recover"), QStringLiteral("password1")});
            // A normal end, with exit code 1: not completed.
            QVERIFY2(!full.crashed && full.exitCode == 1, qPrintable(full.output));
            QVERIFY2(full.output.contains(QLatin1String("status: DiskFull")), qPrintable(full.output));
            QVERIFY2(full.output.contains(QLatin1String("record kept")), qPrintable(full.output));
            QVERIFY2(full.output.contains(QStringLiteral("磁盘空间不足")), qPrintable(full.output));
        }
        const Driven blocked = drive(database, {QStringLiteral("encrypt"), folder(), QStringLiteral("password1")});
        QVERIFY2(blocked.output.contains(QLatin1String("status: PendingRecovery")), qPrintable(blocked.output));

        QVERIFY(QFile::remove(filler()));
        const Driven freed = drive(database, {QStringLiteral("recover"), QStringLiteral("password1")});
        QVERIFY2(freed.output.contains(QLatin1String("status: Completed")), qPrintable(freed.output));
        QVERIFY(snapshot() ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(QStringLiteral("password1"))));
    }

    // On btrfs every rewrite needs new blocks, the record's too: with the registry on the same disk, filling it
    // during the walk stops the command with its record (no SIGBUS in SQLite's shared memory: the driver ends
    // normally), completing it while the disk is still full says so again, and once space is freed it completes.
    // With the registry elsewhere the walk itself meets the full disk and goes back, or stops where even that
    // cannot be written.
    void fullBtrfsDuringWalk_data()
    {
        QTest::addColumn<bool>("registryOnTheDisk");
        QTest::newRow("registry on the full disk") << true;
        QTest::newRow("registry elsewhere") << false;
    }
    void fullBtrfsDuringWalk()
    {
        QFETCH(bool, registryOnTheDisk);
        if (!btrfsAvailable) {
            QSKIP("mkfs.btrfs or mount is not installed");
        }
        QVERIFY(mountFresh(QStringLiteral("btrfs"), 256));
        makeFolder(30, 4);
        for (int i = 0; i < 40; ++i) {
            QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/d%1.bin").arg(i, 2, 10, QLatin1Char('0')),
                                             CipherFixture::randomBytes(20000, static_cast<quint32>(i))));
        }
        ::sync();
        const CipherFixture::Tree original = snapshot();
        const CipherFixture::Tree encrypted =
            CipherFixture::referenceTransform(original, CipherFixture::referenceKey(QStringLiteral("password1")));
        const QString database =
            registryOnTheDisk ? mountPoint + QStringLiteral("/Mdata") : dir->filePath(QStringLiteral("Mdata"));

        const Driven driven = drive(database,
                                    {QStringLiteral("encrypt"),
                                     folder(),
                                     QStringLiteral("password1"),
                                     QStringLiteral("--fill-at-report"),
                                     QStringLiteral("2"),
                                     filler()});
        QVERIFY2(!driven.crashed && driven.exitCode == 0, qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QStringLiteral("磁盘空间不足")), qPrintable(driven.output));
        QVERIFY(!QFile::exists(database + QStringLiteral("-shm")));
        if (driven.output.contains(QLatin1String("status: FileFailed"))) {
            QVERIFY(!registryOnTheDisk);
            QVERIFY(snapshot() == original);
            return;
        }
        QVERIFY2(driven.output.contains(QLatin1String("status: DiskFull")), qPrintable(driven.output));
        QVERIFY2(driven.output.contains(QLatin1String("record kept")), qPrintable(driven.output));

        const Driven stillFull = drive(database, {QStringLiteral("recover"), QStringLiteral("password1")});
        QVERIFY2(!stillFull.crashed && stillFull.exitCode == 1, qPrintable(stillFull.output));
        if (registryOnTheDisk) {
            // Beside Mdata on the full disk, the single-copy lock cannot be made either: refused before anything.
            QVERIFY2(stillFull.output.contains(QLatin1String("status: NoInstanceLock")), qPrintable(stillFull.output));
        } else {
            QVERIFY2(stillFull.output.contains(QLatin1String("status: DiskFull")), qPrintable(stillFull.output));
            QVERIFY2(stillFull.output.contains(QLatin1String("record kept")), qPrintable(stillFull.output));
        }

        QVERIFY(QFile::remove(filler()));
        ::sync();
        const Driven freed = drive(database, {QStringLiteral("recover"), QStringLiteral("password1")});
        QVERIFY2(!freed.crashed && freed.exitCode == 0, qPrintable(freed.output));
        if (freed.output.contains(QLatin1String("status: UndoCompleted"))) {
            QVERIFY(snapshot() == original);
        } else {
            QVERIFY2(freed.output.contains(QLatin1String("status: Completed")), qPrintable(freed.output));
            QVERIFY(snapshot() == encrypted);
        }
        QVERIFY(!QFile::exists(database + QStringLiteral("-shm")));
        QVERIFY(!QFile::exists(database + QStringLiteral("-wal")));
    }
};

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
