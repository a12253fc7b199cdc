#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/WorkerPool.h"
#include "commands/CommandMessages.h"
#include "commands/CommandRecovery.h"
#include "commands/FolderCommand.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/ImmutableFile.h"
#include "support/RawNames.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <optional>

#include <sys/mount.h>
#include <unistd.h>

using CipherFixture::Tree;

Q_DECLARE_METATYPE(FolderCommand::Status)

// The commands headless, on a real registry file and real trees: that they act on the files they planned and
// encrypted, recognised by identity and fingerprint, whatever has been renamed, replaced or put back since.
class TestIdentity : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    const QString password = QStringLiteral("身份 password");

    QString folder(const QString& name = QStringLiteral("folder")) const { return dir->filePath(name); }
    QString database() const { return dir->filePath(QStringLiteral("Mdata")); }

    static Tree tree()
    {
        Tree files;
        for (int i = 0; i < 12; ++i) {
            files[QStringLiteral("d%1/f%2.bin").arg(i % 3).arg(i)] =
                CipherFixture::randomBytes(i == 5 ? 3 * 4096 + 17 : 100 + 700 * i, static_cast<quint32>(i + 1));
        }
        return files;
    }

    static void writeTree(const QString& root, const Tree& files)
    {
        for (const auto& [relative, content] : files) {
            QVERIFY(CipherFixture::writeFile(root + QLatin1Char('/') + relative, content));
        }
    }

    static Tree readTree(const QString& root, const Tree& like)
    {
        Tree files;
        for (const auto& entry : like) {
            files[entry.first] = CipherFixture::readFile(root + QLatin1Char('/') + entry.first);
        }
        return files;
    }

    Tree encrypted(const Tree& files) const
    {
        return CipherFixture::referenceTransform(files, CipherFixture::referenceKey(password));
    }

    FolderCommand::Outcome command(FolderCommand::Kind kind, const QString& path)
    {
        FolderRegistry registry;
        FolderCommand folderCommand(kind, registry, path, password);
        FolderCommand::Outcome outcome = folderCommand.check();
        return outcome.completed() ? folderCommand.run() : outcome;
    }

    // The threads of this process, as Linux lists them.
    static int threadsOfThisProcess()
    {
        return static_cast<int>(
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    }

    bool openDatabase() { return RegistryDatabase::open(database()); }
    static void closeDatabase() { Store::close(); }

    // A command on the folder recorded as the program records it, cut short with files [0, done) transformed and no
    // batch in flight.
    qint64 interrupt(CommandKind kind, const Tree& files, int done)
    {
        const QString root = FolderCipher::walkRoot(folder());
        const QByteArray key = CipherFixture::referenceKey(password);
        const FolderCipher::Tree listed = FolderCipher::listTree(folder());
        const JournaledWalk::Plan plan = JournaledWalk::plan(root, listed.files, key);
        const QString verifier = PasswordVerifier::create(password);
        if (kind == CommandKind::Decrypt && !FolderRegistry().addFolderRecord(folder(), verifier)) {
            return -1;
        }
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(folder(),
                                                       listed.folders[0],
                                                       kind,
                                                       verifier,
                                                       plan.files,
                                                       {plan.files.size(), 0},
                                                       FolderCipher::chunkSize,
                                                       PageChecksum::pageSize);
        Q_UNUSED(files);
        for (int f = 0; f < done; ++f) {
            const QString path = pathBelow(root, plan.files[f].path);
            CipherFixture::writeFile(path, CipherFixture::referenceXor(CipherFixture::readFile(path), key));
        }
        if (!id || !journal.recordBatch(*id, {done, 0}, QByteArray(""), {})) {
            return -1;
        }
        return *id;
    }

    FolderCommand::Outcome recover()
    {
        const QList<CommandRecovery::Interrupted> found = CommandRecovery::find();
        if (found.size() != 1) {
            FolderCommand::Outcome none;
            none.status = FolderCommand::Status::InvalidInput;
            return none;
        }
        CommandRecovery recovery(found[0]);
        return recovery.complete(password);
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(openDatabase());
    }
    void cleanup()
    {
        closeDatabase();
        dir.reset();
    }

    // Files saved into a locked folder after its encryption, and files changed since, are not the encryption's: the
    // decryption leaves them as they are and says so. The encryption's files it did not take (changed, or gone) stay
    // recorded with the row, and go only on purpose.
    void decryptionTransformsOnlyTheFilesItEncrypted()
    {
        const Tree original = tree();
        writeTree(folder(), original);
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        Tree expected = original;
        const QByteArray added = QByteArrayLiteral("a new plain file, saved after the encryption");
        QVERIFY(CipherFixture::writeFile(folder(QStringLiteral("folder/d1/new.txt")), added));
        expected[QStringLiteral("d1/new.txt")] = added;
        const QString changedName = QStringLiteral("d2/f2.bin");
        QByteArray changed = CipherFixture::readFile(folder() + QLatin1Char('/') + changedName);
        changed[0] = static_cast<char>(changed[0] ^ 0x5a);
        QVERIFY(CipherFixture::writeFile(folder() + QLatin1Char('/') + changedName, changed));
        expected[changedName] = changed;
        QVERIFY(QFile::remove(folder(QStringLiteral("folder/d0/f3.bin"))));
        expected.erase(QStringLiteral("d0/f3.bin"));

        const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Decrypt, folder());
        QCOMPARE(outcome.status, FolderCommand::Status::PartlyDecrypted);
        QVERIFY(readTree(folder(), expected) == expected);
        QCOMPARE(outcome.leftAlone.size(), 2);
        QCOMPARE(outcome.leftAlone[0].path, folder() + QStringLiteral("/d1/new.txt"));
        QCOMPARE(outcome.leftAlone[0].reason, QStringLiteral("加密之后新加入的文件"));
        QCOMPARE(outcome.leftAlone[1].path, folder() + QLatin1Char('/') + changedName);
        QCOMPARE(outcome.leftAlone[1].reason, QStringLiteral("加密之后被改动过"));
        QCOMPARE(outcome.missingFiles, 1);
        QCOMPARE(outcome.remainingFiles, 2);
        bool read = false;
        const std::optional<FolderManifest::Manifest> left = FolderManifest::of(folder(), &read);
        QVERIFY(read && left && left->partial);
        QCOMPARE(left->files.size(), 2);

        // Nothing more to take: refused, and the rest forgotten only on purpose.
        FolderRegistry registry;
        FolderCommand again(FolderCommand::Kind::Decrypt, registry, folder(), password);
        const FolderCommand::Outcome refused = again.check();
        QCOMPARE(refused.status, FolderCommand::Status::EncryptedFilesMissing);
        QCOMPARE(refused.remainingFiles, 2);
        QVERIFY(registry.isEncryptedFolder(folder()));
        QVERIFY(again.forgetFolder());
        QVERIFY(!registry.isEncryptedFolder(folder()));
        QVERIFY(readTree(folder(), expected) == expected);
    }

    // Files of the encryption renamed or moved within the folder since are still its files: decrypted, not taken for
    // new ones (which would leave them encrypted for good once the row is gone).
    void decryptionFollowsFilesRenamedOrMovedSince()
    {
        const Tree original = tree();
        writeTree(folder(), original);
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        Tree expected = original;
        QVERIFY(
            QFile::rename(folder(QStringLiteral("folder/d0/f0.bin")), folder(QStringLiteral("folder/d0/renamed.bin"))));
        expected[QStringLiteral("d0/renamed.bin")] = expected.at(QStringLiteral("d0/f0.bin"));
        expected.erase(QStringLiteral("d0/f0.bin"));
        QVERIFY(
            QFile::rename(folder(QStringLiteral("folder/d1/f4.bin")), folder(QStringLiteral("folder/d2/moved.bin"))));
        expected[QStringLiteral("d2/moved.bin")] = expected.at(QStringLiteral("d1/f4.bin"));
        expected.erase(QStringLiteral("d1/f4.bin"));

        const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Decrypt, folder());
        QCOMPARE(outcome.status, FolderCommand::Status::Completed);
        QVERIFY(outcome.leftAlone.isEmpty());
        QCOMPARE(outcome.missingFiles, 0);
        QVERIFY(readTree(folder(), expected) == expected);
    }

    // The manifest's name of a file (UTF-8 as stored) names the file its conversion names: a file changed since is
    // told as changed, not as new with its entry missing, whatever its name is made of.
    void aChangedFileIsMetByItsStoredName_data()
    {
        QTest::addColumn<QString>("name");
        // The manifest's bytes for the name; empty: as the encryption wrote them.
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("ASCII") << QStringLiteral("d0/changed.bin") << QByteArray();
        QTest::newRow("not ASCII") << QStringLiteral("目录/改动过.bin") << QByteArray();
        QTest::newRow("bytes not UTF-8, converted to the name")
            << QStringLiteral("d1/a") + QChar(0xFFFD) + QStringLiteral(".bin") << QByteArray("d1/a\xff.bin");
    }
    void aChangedFileIsMetByItsStoredName()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, stored);
        Tree expected = tree();
        expected[name] = CipherFixture::randomBytes(300, 99);
        writeTree(folder(), expected);
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        if (!stored.isEmpty()) {
            QSqlQuery row(Store::connection());
            QVERIFY(row.exec(QStringLiteral("SELECT files FROM folder_manifest_file WHERE seq=0")) && row.next());
            QByteArray files = row.value(0).toByteArray();
            const QByteArray written = name.toUtf8();
            const qsizetype at = files.indexOf(written);
            QVERIFY(at >= 4);
            char length[4];
            qToLittleEndian<quint32>(static_cast<quint32>(stored.size()), length);
            files.replace(at - 4, 4 + written.size(), QByteArray(length, 4) + stored);
            QSqlQuery update(Store::connection());
            update.prepare(QStringLiteral("UPDATE folder_manifest_file SET files=:files WHERE seq=0"));
            update.bindValue(QStringLiteral(":files"), files);
            QVERIFY2(update.exec(), qPrintable(update.lastError().text()));
        }
        const QString path = folder() + QLatin1Char('/') + name;
        QByteArray changed = CipherFixture::readFile(path);
        changed[0] = static_cast<char>(changed[0] ^ 0x5a);
        QVERIFY(CipherFixture::writeFile(path, changed));
        expected[name] = changed;

        const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Decrypt, folder());
        QCOMPARE(outcome.status, FolderCommand::Status::PartlyDecrypted);
        QVERIFY(readTree(folder(), expected) == expected);
        QCOMPARE(outcome.leftAlone.size(), 1);
        QCOMPARE(outcome.leftAlone[0].path, path);
        QCOMPARE(outcome.leftAlone[0].reason, QStringLiteral("加密之后被改动过"));
        QCOMPARE(outcome.missingFiles, 0);
        QCOMPARE(outcome.remainingFiles, 1);
    }

    // A registered folder that is not there (a drive not plugged in, a folder renamed, an empty mount point at the
    // same path) keeps its row, and its files stay encrypted until it is back.
    void decryptingAFolderThatIsNotThereIsRefused_data()
    {
        QTest::addColumn<bool>("keepEmptyFolder");
        QTest::addColumn<bool>("movedBeside");
        QTest::newRow("folder gone") << false << false;
        QTest::newRow("empty folder in its place") << true << false;
        QTest::newRow("empty folder in its place, the folder beside it") << true << true;
    }
    void decryptingAFolderThatIsNotThereIsRefused()
    {
        QFETCH(bool, keepEmptyFolder);
        QFETCH(bool, movedBeside);
        const Tree original = tree();
        writeTree(folder(), original);
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        const QString moved = movedBeside ? folder(QStringLiteral("moved")) : folder(QStringLiteral("away/moved"));
        QVERIFY(QDir().mkpath(folder(QStringLiteral("away"))));
        QVERIFY(QDir().rename(folder(), moved));
        if (keepEmptyFolder) {
            QVERIFY(QDir().mkpath(folder()));
        }

        FolderRegistry registry;
        FolderCommand decrypt(FolderCommand::Kind::Decrypt, registry, folder(), password);
        const FolderCommand::Outcome outcome = decrypt.check();
        QCOMPARE(outcome.status,
                 movedBeside ? FolderCommand::Status::FolderMoved : FolderCommand::Status::EncryptedFilesMissing);
        if (movedBeside) {
            QCOMPARE(outcome.pendingFolder, moved);
        } else {
            QCOMPARE(outcome.folderExists, keepEmptyFolder);
            QCOMPARE(outcome.remainingFiles, 12);
        }
        QVERIFY(registry.isEncryptedFolder(folder()));

        // Back where it was, it decrypts.
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().rename(moved, folder()));
        QCOMPARE(command(FolderCommand::Kind::Decrypt, folder()).status, FolderCommand::Status::Completed);
        QVERIFY(readTree(folder(), original) == original);
    }

    // The row of a folder that is gone for good goes only on purpose, with the folder's password, and its manifest
    // with it: a new folder at that path is then a new folder.
    void aStaleRowIsRemovedOnlyOnPurpose()
    {
        writeTree(folder(), tree());
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        QVERIFY(QDir(folder()).removeRecursively());
        FolderRegistry registry;
        FolderCommand wrong(FolderCommand::Kind::Decrypt, registry, folder(), QStringLiteral("not the password"));
        QCOMPARE(wrong.check().status, FolderCommand::Status::WrongPassword);
        QVERIFY(!wrong.forgetFolder());
        FolderCommand decrypt(FolderCommand::Kind::Decrypt, registry, folder(), password);
        QCOMPARE(decrypt.check().status, FolderCommand::Status::EncryptedFilesMissing);
        QVERIFY(decrypt.forgetFolder());
        QVERIFY(!registry.isEncryptedFolder(folder()));
        bool ok = false;
        QVERIFY(!FolderManifest::of(folder(), &ok));
        QVERIFY(ok);
    }

    // A manifest that cannot be read whole is not taken for a shorter one: the decryption refuses before it lists the
    // tree, and the files, the row and the manifest stay as they are.
    void aDamagedManifestRefusesTheDecryption_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("a row cut short") << QStringLiteral(
            "UPDATE folder_manifest_file SET files=substr(files,1,length(files)-3)");
        QTest::newRow("a file more counted than stored")
            << QStringLiteral("UPDATE folder_manifest SET file_count=file_count+1");
        QTest::newRow("a row out of its place") << QStringLiteral("UPDATE folder_manifest_file SET seq=seq+1");
    }
    void aDamagedManifestRefusesTheDecryption()
    {
        QFETCH(QString, damage);
        writeTree(folder(), tree());
        QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        const Tree encrypted = readTree(folder(), tree());
        QSqlQuery query(Store::connection());
        QVERIFY2(query.exec(damage), qPrintable(query.lastError().text()));

        QCOMPARE(command(FolderCommand::Kind::Decrypt, folder()).status, FolderCommand::Status::RegistryRefused);
        QVERIFY(readTree(folder(), encrypted) == encrypted);
        QVERIFY(FolderRegistry().isEncryptedFolder(folder()));
        bool ok = true;
        QVERIFY(!FolderManifest::of(folder(), &ok));
        QVERIFY(!ok);
    }

    // The password's hash runs beside the listing and the files' opens. A wrong password is still what a decryption
    // answers, whatever those found (as when the hash came first), and a refusal of theirs ends with the hash's thread
    // joined: the tree, the row, its manifest and Mdata as they were, no record, no thread left; the command then
    // runs as if none of it had happened.
    void theCheckBesideTheHashChangesNothing_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<FolderCommand::Status>("status");
        using Status = FolderCommand::Status;
        QTest::newRow("decrypting, a wrong password") << false << false << QString() << Status::WrongPassword;
        QTest::newRow("decrypting, a wrong password and a name that is no text")
            << false << false << QStringLiteral("undecodable") << Status::WrongPassword;
        QTest::newRow("decrypting, a wrong password and a file that cannot be written")
            << false << false << QStringLiteral("immutable") << Status::WrongPassword;
        QTest::newRow("decrypting, a name that is no text")
            << false << true << QStringLiteral("undecodable") << Status::UndecodableNames;
        QTest::newRow("decrypting, a file that cannot be written")
            << false << true << QStringLiteral("immutable") << Status::UnwritableFiles;
        QTest::newRow("encrypting, a name that is no text")
            << true << true << QStringLiteral("undecodable") << Status::UndecodableNames;
        QTest::newRow("encrypting, a file that cannot be written")
            << true << true << QStringLiteral("immutable") << Status::UnwritableFiles;
    }
    void theCheckBesideTheHashChangesNothing()
    {
        QFETCH(bool, encrypt);
        QFETCH(bool, rightPassword);
        QFETCH(QString, obstacle);
        QFETCH(FolderCommand::Status, status);
        const FolderCommand::Kind kind = encrypt ? FolderCommand::Kind::Encrypt : FolderCommand::Kind::Decrypt;
        const Tree original = tree();
        writeTree(folder(), original);
        if (!encrypt) {
            QCOMPARE(command(FolderCommand::Kind::Encrypt, folder()).status, FolderCommand::Status::Completed);
        }
        const QByteArray root = QFile::encodeName(folder());
        const QByteArray oddName = root + "/d1/\xff\xfe odd.bin";
        std::optional<ImmutableFile> immutable;
        if (obstacle == QLatin1String("undecodable")) {
            QVERIFY(RawNames::writeFile(oddName, QByteArrayLiteral("a name no text can hold")));
        } else if (obstacle == QLatin1String("immutable")) {
            immutable.emplace(folder(QStringLiteral("folder/d0/f0.bin")));
            QVERIFY(immutable->isSet());
        }
        const RawNames::Snapshot files = RawNames::snapshot(root);
        const QByteArray mdata = CipherFixture::readFile(database());
        const std::optional<FolderRegistry::FolderRecord> row = FolderRegistry().folderRecord(folder());
        // The walk's pool lives as long as the process; made now, so that the count below sees the hash's thread only.
        static_cast<void>(WorkerPool::shared());
        const int threads = threadsOfThisProcess();

        {
            FolderRegistry registry;
            FolderCommand refused(kind,
                                  registry,
                                  folder(),
                                  rightPassword ? password : QStringLiteral("not the password"));
            const FolderCommand::Outcome outcome = refused.check();
            QCOMPARE(outcome.status, status);
            // A joined thread leaves the kernel's list a moment after join() returns (its task is released after
            // it wakes the joiner), so the count is awaited; a thread left running would still fail it.
            QTRY_COMPARE_WITH_TIMEOUT(threadsOfThisProcess(), threads, 10000);
            if (status == FolderCommand::Status::WrongPassword) {
                const CommandMessage message = messageForOutcome(kind, outcome, folder());
                QCOMPARE(message.title, QStringLiteral("提醒"));
                QCOMPARE(message.text, QStringLiteral("密码错误，无法解密！"));
                QVERIFY(outcome.problems.isEmpty());
                QCOMPARE(outcome.fileCount, 0);
                QVERIFY(!refused.forgetFolder());
            } else {
                QVERIFY(!outcome.problems.isEmpty());
                // A name that is no text is shown with its bytes escaped.
                const QString named = outcome.problems.first().path;
                QVERIFY2(obstacle == QLatin1String("immutable") ? named == folder(QStringLiteral("folder/d0/f0.bin"))
                                                                : named.startsWith(folder() + QStringLiteral("/d1/")) &&
                                                                      named.endsWith(QStringLiteral(" odd.bin")),
                         qPrintable(named));
            }
        }
        QVERIFY(RawNames::snapshot(root) == files);
        QCOMPARE(CipherFixture::readFile(database()), mdata);
        bool readable = false;
        QVERIFY(CommandJournal().pendingCommands(&readable).isEmpty());
        QVERIFY(readable);
        const std::optional<FolderRegistry::FolderRecord> rowAfter = FolderRegistry().folderRecord(folder());
        QCOMPARE(rowAfter.has_value(), row.has_value());
        if (row) {
            QCOMPARE(rowAfter->pwd, row->pwd);
        }

        immutable.reset();
        if (obstacle == QLatin1String("undecodable")) {
            QCOMPARE(::unlink(oddName.constData()), 0);
        }
        QCOMPARE(command(kind, folder()).status, FolderCommand::Status::Completed);
        QVERIFY(readTree(folder(), original) == (encrypt ? encrypted(original) : original));
    }

    // A folder whose command waits, renamed since: its files are still that command's, whatever the folder is called
    // now, and the folder around it is still that folder's parent.
    void aRenamedFolderWithACommandWaitingIsStillBlocked_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("the folder under its new name") << QStringLiteral("renamed");
        QTest::newRow("a folder inside it") << QStringLiteral("renamed/d1");
        QTest::newRow("a folder around it") << QString();
    }
    void aRenamedFolderWithACommandWaitingIsStillBlocked()
    {
        QFETCH(QString, target);
        const Tree original = tree();
        writeTree(folder(), original);
        QVERIFY(interrupt(CommandKind::Encrypt, original, 4) > 0);
        const QString outer = folder(QStringLiteral("outer"));
        QVERIFY(QDir().mkpath(outer));
        QVERIFY(QDir().rename(folder(), outer + QStringLiteral("/renamed")));
        const QString path = target.isEmpty() ? outer : outer + QLatin1Char('/') + target;
        const Tree before = readTree(outer + QStringLiteral("/renamed"), original);

        const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Encrypt, path);
        QCOMPARE(outcome.status, FolderCommand::Status::PendingRecovery);
        QCOMPARE(outcome.pendingFolder, folder());
        QVERIFY(readTree(outer + QStringLiteral("/renamed"), original) == before);
    }

    // Completing checks every file against the record before it writes anything: done files transformed, the rest
    // as planned. A record older than the files (a backup of Mdata put back) or a file put back from a copy is
    // refused, and nothing changes.
    void completingChecksEveryFileAgainstTheRecord_data()
    {
        QTest::addColumn<int>("alsoTransformed"); // files after the recorded position transformed all the same
        QTest::addColumn<int>("putBack");         // a done file put back as it was, or -1
        QTest::addColumn<int>("misfit");          // the file named, or -1 when it completes
        QTest::newRow("the record fits") << 0 << -1 << -1;
        QTest::newRow("the record is older than the files") << 3 << -1 << 6;
        QTest::newRow("a done file put back from a copy") << 0 << 2 << 2;
    }
    void completingChecksEveryFileAgainstTheRecord()
    {
        QFETCH(int, alsoTransformed);
        QFETCH(int, putBack);
        QFETCH(int, misfit);
        const Tree original = tree();
        writeTree(folder(), original);
        const QStringList listed = FolderCipher::listFiles(folder());
        QVERIFY(interrupt(CommandKind::Encrypt, original, 6) > 0);
        const QByteArray key = CipherFixture::referenceKey(password);
        for (int f = 6; f < 6 + alsoTransformed; ++f) {
            QVERIFY(CipherFixture::writeFile(listed[f],
                                             CipherFixture::referenceXor(CipherFixture::readFile(listed[f]), key)));
        }
        if (putBack >= 0) {
            QVERIFY(CipherFixture::writeFile(listed[putBack], original.at(listed[putBack].mid(folder().size() + 1))));
        }
        const Tree before = readTree(folder(), original);

        const FolderCommand::Outcome outcome = recover();
        if (misfit < 0) {
            QCOMPARE(outcome.status, FolderCommand::Status::Completed);
            QVERIFY(readTree(folder(), original) == encrypted(original));
            return;
        }
        QCOMPARE(outcome.status, FolderCommand::Status::TreeChanged);
        QCOMPARE(outcome.problems.value(0).path, listed[misfit]);
        QVERIFY2(outcome.problems.value(0).reason.contains(QStringLiteral("进度记录比文件旧")),
                 qPrintable(outcome.problems.value(0).reason));
        QVERIFY(readTree(folder(), original) == before);
        QVERIFY(outcome.recordKept);
    }

    // A real backup of Mdata, taken while an encryption was under way and put back once it had completed: the
    // record says nothing is done, every file says otherwise.
    void aBackupOfTheDatabasePutBackIsRefused()
    {
        const Tree original = tree();
        writeTree(folder(), original);
        const QString backup = dir->filePath(QStringLiteral("Mdata.backup"));
        FolderRegistry registry;
        FolderCommand encrypt(FolderCommand::Kind::Encrypt, registry, folder(), password);
        QVERIFY(encrypt.check().completed());
        bool copied = false;
        const FolderCommand::Outcome done =
            encrypt.run([&](const JournaledWalk::Report&) { copied = copied || QFile::copy(database(), backup); });
        QCOMPARE(done.status, FolderCommand::Status::Completed);
        QVERIFY(copied);
        closeDatabase();
        for (const char* name : {"Mdata", "Mdata-wal", "Mdata-shm"}) {
            QFile::remove(dir->filePath(QLatin1String(name)));
        }
        QVERIFY(QFile::copy(backup, database()));
        QVERIFY(openDatabase());

        const FolderCommand::Outcome outcome = recover();
        QCOMPARE(outcome.status, FolderCommand::Status::TreeChanged);
        QVERIFY(readTree(folder(), original) == encrypted(original));
    }

    // Swapped between the check and the walk: a sub-folder for a link to a folder outside, a file for another one
    // (a rename over it), data appended to a file. None of those files is transformed; the command goes back.
    void whatChangedAfterTheCheckIsNotTransformed_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("sub-folder swapped for a link outside") << QStringLiteral("link");
        QTest::newRow("file replaced by a rename") << QStringLiteral("rename");
        QTest::newRow("data appended to a file") << QStringLiteral("append");
    }
    void whatChangedAfterTheCheckIsNotTransformed()
    {
        QFETCH(QString, change);
        const Tree original = tree();
        writeTree(folder(), original);
        Tree outside;
        outside[QStringLiteral("f1.bin")] = QByteArrayLiteral("outside, never to be touched");
        outside[QStringLiteral("f4.bin")] = QByteArrayLiteral("outside too");
        outside[QStringLiteral("f7.bin")] = QByteArrayLiteral("and this one");
        outside[QStringLiteral("f10.bin")] = QByteArrayLiteral("and the last");
        writeTree(folder(QStringLiteral("outside")), outside);

        FolderRegistry registry;
        FolderCommand encrypt(FolderCommand::Kind::Encrypt, registry, folder(), password);
        QVERIFY(encrypt.check().completed());
        Tree expected = original;
        if (change == QLatin1String("link")) {
            QVERIFY(QDir(folder(QStringLiteral("folder/d1"))).removeRecursively());
            QVERIFY(QFile::link(folder(QStringLiteral("outside")), folder(QStringLiteral("folder/d1"))));
            for (const auto& [name, content] : outside) {
                expected[QStringLiteral("d1/") + name] = content;
            }
        } else if (change == QLatin1String("rename")) {
            const QByteArray replacement = QByteArrayLiteral("saved by another program under the same name");
            QVERIFY(CipherFixture::writeFile(folder(QStringLiteral("folder/d2/.tmp")), replacement));
            QVERIFY(::rename(qPrintable(folder(QStringLiteral("folder/d2/.tmp"))),
                             qPrintable(folder(QStringLiteral("folder/d2/f8.bin")))) == 0);
            expected[QStringLiteral("d2/f8.bin")] = replacement;
        } else {
            QFile file(folder(QStringLiteral("folder/d0/f6.bin")));
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write("appended") == 8);
            file.close();
            expected[QStringLiteral("d0/f6.bin")] += QByteArrayLiteral("appended");
        }

        const FolderCommand::Outcome outcome = encrypt.run();
        QCOMPARE(outcome.status, FolderCommand::Status::FileFailed);
        QVERIFY(outcome.unrestored.isEmpty());
        QVERIFY(readTree(folder(), expected) == expected);
        QVERIFY(readTree(folder(QStringLiteral("outside")), outside) == outside);
        QVERIFY(!registry.isEncryptedFolder(folder()));
    }

    // The registry's own file reached inside the tree under another name: a hard link, or its folder mounted there.
    void theDatabaseUnderAnotherNameIsRefused_data()
    {
        QTest::addColumn<bool>("bindMount");
        QTest::newRow("hard link to Mdata") << false;
        QTest::newRow("the folder of Mdata mounted inside") << true;
    }
    void theDatabaseUnderAnotherNameIsRefused()
    {
        QFETCH(bool, bindMount);
        const Tree original = tree();
        writeTree(folder(), original);
        const QString inside = folder(QStringLiteral("folder/d1/inside"));
        if (bindMount) {
            if (::geteuid() != 0) {
                QSKIP("mounting needs root");
            }
            QVERIFY(QDir().mkpath(inside));
            QVERIFY2(::mount(qPrintable(dir->path()), qPrintable(inside), nullptr, MS_BIND, nullptr) == 0,
                     "bind mount");
        } else {
            QVERIFY(::link(qPrintable(database()), qPrintable(inside)) == 0);
        }
        const QByteArray databaseBefore = CipherFixture::readFile(database());
        const FolderCommand::Outcome outcome = command(FolderCommand::Kind::Encrypt, folder());
        if (bindMount) {
            QVERIFY(::umount2(qPrintable(inside), MNT_DETACH) == 0);
        }
        QCOMPARE(outcome.status, FolderCommand::Status::HoldsDatabase);
        QVERIFY(readTree(folder(), original) == original);
        QCOMPARE(CipherFixture::readFile(database()), databaseBefore);
    }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
