#include "cipher/CipherFixture.h"
#include "commands/CommandMessages.h"
#include "commands/FolderCommand.h"
#include "registry/FolderManifest.h"
#include "registry/FolderRegistry.h"
#include "registry/RegistryDatabase.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/mount.h>
#include <unistd.h>

using CipherFixture::Tree;

Q_DECLARE_METATYPE(FolderCommand::Status)

// What a user does to folders between their commands — renames, links, hides, unplugs — must never leave a file
// encrypted with no record that can decrypt it. Each case is refused or kept recorded, then repaired the way a user
// would, and every folder still listed is decrypted: every byte must be the original one.
class TestNothingForgotten : public QObject
{
    Q_OBJECT

public:
    enum class Case
    {
        SwapNames,         // two folders swap names, then the encrypted name is decrypted
        LinkIntoEncrypted, // a hard link from another folder to a file of an encrypted one, then that folder encrypted
        LinkOutside,       // a file with a hard link outside the folder, then the folder encrypted
        LinkInside,        // a file with both names in the folder: transformed once
        HiddenSubFolder,   // a sub-folder hidden after the encryption, then the folder decrypted
        UnpluggedDrive,    // a sub-folder that is a mounted drive, not mounted at the decryption
    };
    Q_ENUM(Case)

private:
    std::unique_ptr<QTemporaryDir> dir;
    const QString password = QStringLiteral("记录 password");
    Tree photos;
    Tree docs;
    QString mountedAt;

    QString path(const QString& name) const { return dir->filePath(name); }

    static Tree tree(quint32 seed)
    {
        Tree files;
        files[QStringLiteral("desktop.ini")] = CipherFixture::randomBytes(90, seed);
        for (int i = 0; i < 9; ++i) {
            files[QStringLiteral("d%1/f%2.bin").arg(i % 3).arg(i)] =
                CipherFixture::randomBytes(i == 4 ? 2 * 4096 + 5 : 50 + 600 * i, seed * 100 + static_cast<quint32>(i));
        }
        return files;
    }

    static void writeTree(const QString& root, const Tree& files)
    {
        for (const auto& [relative, content] : files) {
            QVERIFY(CipherFixture::writeFile(root + QLatin1Char('/') + relative, content));
        }
    }

    static bool holds(const QString& root, const Tree& files)
    {
        for (const auto& [relative, content] : files) {
            if (CipherFixture::readFile(root + QLatin1Char('/') + relative) != content) {
                qWarning("%s differs", qPrintable(root + QLatin1Char('/') + relative));
                return false;
            }
        }
        return true;
    }

    Tree encrypted(const Tree& files) const
    {
        return CipherFixture::referenceTransform(files, CipherFixture::referenceKey(password));
    }

    FolderCommand::Outcome command(FolderCommand::Kind kind, const QString& folder)
    {
        FolderRegistry registry;
        FolderCommand folderCommand(kind, registry, folder, password);
        FolderCommand::Outcome outcome = folderCommand.check();
        return outcome.completed() ? folderCommand.run() : outcome;
    }

    static bool link(const QString& from, const QString& to) { return ::link(qPrintable(from), qPrintable(to)) == 0; }

    bool bindMount(const QString& source, const QString& target)
    {
        if (::mount(qPrintable(source), qPrintable(target), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        mountedAt = target;
        return true;
    }

    void unmount()
    {
        if (!mountedAt.isEmpty()) {
            QVERIFY(::umount2(qPrintable(mountedAt), MNT_DETACH) == 0);
            mountedAt.clear();
        }
    }

    // Until nothing is listed: every listed folder decrypted, as a user would work down the list.
    void decryptEverything()
    {
        FolderRegistry registry;
        bool listed = false;
        const QStringList folders = registry.encryptedFolders(&listed);
        QVERIFY(listed);
        for (const QString& folder : folders) {
            const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Decrypt, folder);
            QVERIFY2(outcome.completed(),
                     qPrintable(messageForOutcome(FolderCommand::Kind::Decrypt, outcome, folder).text));
        }
        QVERIFY(registry.encryptedFolders(&listed).isEmpty());
    }

    // The headless driver as a program of its own, on this test's Mdata; its output.
    QString drive(const QStringList& arguments) const
    {
        QProcess driver;
        driver.start(QStringLiteral(QUILL_JOURNAL_DRIVER), QStringList{path(QStringLiteral("Mdata"))} + arguments);
        if (!driver.waitForFinished(60000)) {
            return QStringLiteral("<did not finish>");
        }
        return QString::fromUtf8(driver.readAllStandardOutput() + driver.readAllStandardError());
    }

    static void closeDatabase()
    {
        QSqlDatabase::database().close();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(RegistryDatabase::open(path(QStringLiteral("Mdata"))));
        photos = tree(1);
        docs = tree(2);
        writeTree(path(QStringLiteral("photos")), photos);
        writeTree(path(QStringLiteral("docs")), docs);
    }
    void cleanup()
    {
        unmount();
        closeDatabase();
        dir.reset();
    }

    void everyEncryptedFileKeepsARecord_data()
    {
        QTest::addColumn<Case>("scenario");
        QTest::addColumn<FolderCommand::Status>("expected");
        QTest::newRow("two folders swap names") << Case::SwapNames << FolderCommand::Status::FolderMoved;
        QTest::newRow("hard link into an encrypted folder")
            << Case::LinkIntoEncrypted << FolderCommand::Status::HoldsRegisteredFile;
        QTest::newRow("hard link outside the folder") << Case::LinkOutside << FolderCommand::Status::LinkedOutside;
        QTest::newRow("hard link within the folder") << Case::LinkInside << FolderCommand::Status::Completed;
        QTest::newRow("sub-folder hidden since") << Case::HiddenSubFolder << FolderCommand::Status::PartlyDecrypted;
        QTest::newRow("drive not plugged in") << Case::UnpluggedDrive << FolderCommand::Status::PartlyDecrypted;
    }
    void everyEncryptedFileKeepsARecord()
    {
        QFETCH(Case, scenario);
        QFETCH(FolderCommand::Status, expected);
        using Kind = FolderCommand::Kind;
        const QString photosPath = path(QStringLiteral("photos"));
        const QString docsPath = path(QStringLiteral("docs"));
        const QString drive = path(QStringLiteral("drive"));
        if (scenario == Case::UnpluggedDrive) {
            if (::geteuid() != 0) {
                QSKIP("mounting needs root");
            }
            // photos/d2 is a drive of its own, mounted there.
            QVERIFY(QDir().rename(photosPath + QStringLiteral("/d2"), drive));
            QVERIFY(QDir().mkpath(photosPath + QStringLiteral("/d2")));
            QVERIFY(bindMount(drive, photosPath + QStringLiteral("/d2")));
        }
        if (scenario != Case::LinkOutside && scenario != Case::LinkInside) {
            QCOMPARE(command(Kind::Encrypt, photosPath).status, FolderCommand::Status::Completed);
            QVERIFY(holds(photosPath, encrypted(photos)));
        }

        // What the user did, and the command that would have lost track of files.
        FolderCommand::Outcome outcome;
        switch (scenario) {
        case Case::SwapNames:
            QVERIFY(QDir().rename(photosPath, path(QStringLiteral("swap"))));
            QVERIFY(QDir().rename(docsPath, photosPath));
            QVERIFY(QDir().rename(path(QStringLiteral("swap")), docsPath));
            outcome = command(Kind::Decrypt, photosPath);
            QCOMPARE(outcome.pendingFolder, docsPath);
            // The encrypted folder under its new name is still encrypted, and the plain one was not touched.
            QCOMPARE(command(Kind::Encrypt, docsPath).status, FolderCommand::Status::AlreadyEncrypted);
            QVERIFY(holds(docsPath, encrypted(photos)));
            QVERIFY(holds(photosPath, docs));
            break;
        case Case::LinkIntoEncrypted:
            QVERIFY(link(photosPath + QStringLiteral("/d0/f3.bin"), docsPath + QStringLiteral("/linked.bin")));
            outcome = command(Kind::Encrypt, docsPath);
            QCOMPARE(outcome.pendingFolder, photosPath);
            QCOMPARE(outcome.problems.value(0).path, docsPath + QStringLiteral("/linked.bin"));
            QVERIFY(holds(photosPath, encrypted(photos)));
            QVERIFY(holds(docsPath, docs));
            break;
        case Case::LinkOutside:
            QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere"))));
            QVERIFY(link(docsPath + QStringLiteral("/d1/f4.bin"), path(QStringLiteral("elsewhere/f4.bin"))));
            outcome = command(Kind::Encrypt, docsPath);
            QCOMPARE(outcome.problems.size(), 1);
            QCOMPARE(outcome.problems[0].path, docsPath + QStringLiteral("/d1/f4.bin"));
            QVERIFY(holds(docsPath, docs));
            break;
        case Case::LinkInside:
            QVERIFY(link(docsPath + QStringLiteral("/d1/f4.bin"), docsPath + QStringLiteral("/d2/alias.bin")));
            outcome = command(Kind::Encrypt, docsPath);
            QVERIFY(holds(docsPath, encrypted(docs)));
            break;
        case Case::HiddenSubFolder:
        case Case::UnpluggedDrive:
            if (scenario == Case::HiddenSubFolder) {
                QVERIFY(QDir().rename(photosPath + QStringLiteral("/d2"), photosPath + QStringLiteral("/.d2")));
            } else {
                unmount();
            }
            outcome = command(Kind::Decrypt, photosPath);
            QCOMPARE(outcome.remainingFiles, 3);
            QCOMPARE(outcome.missingFiles, 3);
            QVERIFY(messageForSuccess(Kind::Decrypt, outcome).text.contains(QStringLiteral("3 个文件这次没有解密")));
            // What the walk skips by rule is counted in the box.
            QCOMPARE(outcome.hiddenEntries, scenario == Case::HiddenSubFolder ? 1 : 0);
            QCOMPARE(messageForSuccess(Kind::Decrypt, outcome).text.contains(QStringLiteral("1 个隐藏的文件或文件夹")),
                     scenario == Case::HiddenSubFolder);
            // Still listed, with what it still holds encrypted: encrypting it again is refused.
            QVERIFY(FolderRegistry().isEncryptedFolder(photosPath));
            QCOMPARE(command(Kind::Encrypt, photosPath).status, FolderCommand::Status::AlreadyEncrypted);
            break;
        }
        QCOMPARE(outcome.status, expected);

        // Repaired as a user would.
        switch (scenario) {
        case Case::SwapNames:
            QVERIFY(QDir().rename(photosPath, path(QStringLiteral("swap"))));
            QVERIFY(QDir().rename(docsPath, photosPath));
            QVERIFY(QDir().rename(path(QStringLiteral("swap")), docsPath));
            break;
        case Case::LinkIntoEncrypted:
            QVERIFY(QFile::remove(docsPath + QStringLiteral("/linked.bin")));
            QCOMPARE(command(Kind::Encrypt, docsPath).status, FolderCommand::Status::Completed);
            break;
        case Case::LinkOutside:
            QVERIFY(QFile::remove(path(QStringLiteral("elsewhere/f4.bin"))));
            QCOMPARE(command(Kind::Encrypt, docsPath).status, FolderCommand::Status::Completed);
            break;
        case Case::LinkInside:
            break;
        case Case::HiddenSubFolder:
            QVERIFY(QDir().rename(photosPath + QStringLiteral("/.d2"), photosPath + QStringLiteral("/d2")));
            break;
        case Case::UnpluggedDrive:
            QVERIFY(bindMount(drive, photosPath + QStringLiteral("/d2")));
            break;
        }
        decryptEverything();
        QVERIFY(holds(photosPath, photos));
        QVERIFY(holds(docsPath, docs));
    }

    // What a decryption leaves encrypted is recorded before it touches a file: a decryption killed at once and then
    // completed still keeps the folder listed with those files.
    void aPartialDecryptionCutShortKeepsTheRest()
    {
        closeDatabase();
        const QString photosPath = path(QStringLiteral("photos"));
        QVERIFY(drive({QStringLiteral("encrypt"), photosPath, password}).contains(QStringLiteral("status: Completed")));
        QVERIFY(QDir().rename(photosPath + QStringLiteral("/d2"), photosPath + QStringLiteral("/.d2")));
        const QString killed =
            drive({QStringLiteral("decrypt"), photosPath, password, QStringLiteral("--kill-at-start")});
        QVERIFY2(!killed.contains(QStringLiteral("status:")), qPrintable(killed));
        const QString completed = drive({QStringLiteral("recover"), password});
        QVERIFY2(completed.contains(QStringLiteral("status: PartlyDecrypted")), qPrintable(completed));

        QVERIFY(RegistryDatabase::open(path(QStringLiteral("Mdata"))));
        QVERIFY(FolderRegistry().isEncryptedFolder(photosPath));
        bool read = false;
        const std::optional<FolderManifest::Manifest> left = FolderManifest::of(photosPath, &read);
        QVERIFY(read && left);
        QCOMPARE(left->files.size(), 3);
        closeDatabase();

        QVERIFY(QDir().rename(photosPath + QStringLiteral("/.d2"), photosPath + QStringLiteral("/d2")));
        QVERIFY(drive({QStringLiteral("decrypt"), photosPath, password}).contains(QStringLiteral("status: Completed")));
        QVERIFY(holds(photosPath, photos));
        QVERIFY(RegistryDatabase::open(path(QStringLiteral("Mdata"))));
        QVERIFY(!FolderRegistry().isEncryptedFolder(photosPath));
    }
};

QTEST_GUILESS_MAIN(TestNothingForgotten)
#include "tst_nothingforgotten.moc"
