// How a listed folder's files stand against its record, headless: a real encryption on a real registry file, the tree
// changed the ways a user changes it, then FolderStatus counted against what was done, and not a byte changed by it.
#include "cipher/CipherFixture.h"
#include "commands/FolderCommand.h"
#include "commands/FolderStatus.h"
#include "registry/FolderRegistry.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/InterruptedEncryption.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Encrypts a small four-file tree, alters it in one way per data row, and compares what
// FolderStatus reports with the counts expected for that row. Every row starts from a new
// temporary directory holding both the tree and the registry file, so no change leaks into the
// next. The counting test snapshots the tree after the change and again after the status call,
// which shows that counting writes nothing. The refusal test covers folders that get a status
// other than Checked.
class TestFolderStatus : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Outlives the rows: the database beneath it is opened in init() and closed in cleanup(),
    // while this object stays the same.
    FolderRegistry registry;
    const QString password = QStringLiteral("status-password");

    QString folder() const { return dir->filePath(QStringLiteral("folder")); }
    QString file(const QString& relative) const { return folder() + QLatin1Char('/') + relative; }

    static CipherFixture::Tree original()
    {
        // b.bin is 12305 bytes, three whole 4096-byte pages and a 17-byte tail; together with the
        // empty file this covers sizes at both ends of paging. The expected counts rest on there
        // being exactly four files here.
        return {{QStringLiteral("a.txt"), QByteArrayLiteral("first file")},
                {QStringLiteral("b.bin"), CipherFixture::randomBytes(3 * 4096 + 17, 1)},
                {QStringLiteral("sub/c.bin"), CipherFixture::randomBytes(5000, 2)},
                {QStringLiteral("sub/empty"), QByteArray()}};
    }

    CipherFixture::Tree readTree() const
    {
        CipherFixture::Tree tree;
        for (const QString& path : FolderCipher::listFiles(folder())) {
            // Keys are relative to the folder, the +1 skipping the slash, so they match the keys
            // of original(): "<folder>/sub/c.bin" becomes "sub/c.bin".
            tree[path.mid(folder().size() + 1)] = CipherFixture::readFile(path);
        }
        return tree;
    }

    void encrypt()
    {
        // run() comes only after a completed check() on the same command object.
        FolderCommand command(FolderCommand::Kind::Encrypt, registry, folder(), password);
        QVERIFY(command.check().completed());
        QVERIFY(command.run().completed());
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
        for (const auto& [name, content] : original()) {
            QVERIFY(CipherFixture::writeFile(file(name), content));
        }
    }

    void cleanup()
    {
        // The store is closed before the directory goes, because the open Mdata file lies inside
        // it.
        InstanceLock::release();
        Store::close();
        dir.reset();
    }

    void counts_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("encrypted");
        QTest::addColumn<int>("renamed");
        QTest::addColumn<int>("changed");
        QTest::addColumn<int>("missing");
        QTest::addColumn<int>("unrecorded");

        // In every row encrypted, changed and missing add up to the four recorded files. Renamed
        // files are counted within encrypted, and unrecorded ones come on top. The empty change
        // matches no branch in counts().
        QTest::newRow("as encrypted") << QString() << 4 << 0 << 0 << 0 << 0;
        QTest::newRow("one byte of the last page") << QStringLiteral("edit-tail") << 3 << 0 << 1 << 0 << 0;
        QTest::newRow("resized") << QStringLiteral("resize") << 3 << 0 << 1 << 0 << 0;
        QTest::newRow("removed") << QStringLiteral("remove") << 3 << 0 << 0 << 1 << 0;
        QTest::newRow("added") << QStringLiteral("add") << 4 << 0 << 0 << 0 << 1;
        QTest::newRow("renamed") << QStringLiteral("rename") << 4 << 1 << 0 << 0 << 0;
        // The two files under sub count as missing, not as renamed, and do not show up as
        // unrecorded under .sub either.
        QTest::newRow("sub-folder hidden") << QStringLiteral("hide-sub") << 2 << 0 << 0 << 2 << 0;
        // The measure is the encrypted content: a file holding its original plain bytes again
        // counts as changed.
        QTest::newRow("decrypted by hand") << QStringLiteral("plain") << 3 << 0 << 1 << 0 << 0;
    }

    void counts()
    {
        QFETCH(QString, change);
        QFETCH(int, encrypted);
        QFETCH(int, renamed);
        QFETCH(int, changed);
        QFETCH(int, missing);
        QFETCH(int, unrecorded);
        encrypt();
        if (change == QLatin1String("edit-tail")) {
            QFile edited(file(QStringLiteral("b.bin")));
            QVERIFY(edited.open(QIODevice::ReadWrite));
            QVERIFY(edited.seek(edited.size() - 1));
            // peek() leaves the position on the last byte, so putChar() overwrites it and the size
            // stays 12305. The file is closed at the end of this block, before anything reads the
            // tree.
            const char last = edited.peek(1).at(0);
            QVERIFY(edited.putChar(static_cast<char>(last ^ 0x01)));
        } else if (change == QLatin1String("resize")) {
            QVERIFY(QFile::resize(file(QStringLiteral("b.bin")), 4096));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(file(QStringLiteral("a.txt"))));
        } else if (change == QLatin1String("add")) {
            QVERIFY(CipherFixture::writeFile(file(QStringLiteral("sub/new.txt")), QByteArrayLiteral("added")));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(QFile::rename(file(QStringLiteral("sub/c.bin")), file(QStringLiteral("moved.bin"))));
        } else if (change == QLatin1String("hide-sub")) {
            QVERIFY(QDir(folder()).rename(QStringLiteral("sub"), QStringLiteral(".sub")));
        } else if (change == QLatin1String("plain")) {
            QVERIFY(CipherFixture::writeFile(file(QStringLiteral("a.txt")), original().at(QStringLiteral("a.txt"))));
        }
        // Taken after the change, so a difference at the end can only come from the status call.
        const CipherFixture::Tree before = readTree();
        const FolderStatus status = FolderStatus::of(registry, folder());
        QCOMPARE(status.status, FolderStatus::Status::Checked);
        // Comes from the record, not the tree: still four after a file is removed or added.
        QCOMPARE(status.recordedFiles, 4);
        QCOMPARE(status.encrypted, encrypted);
        QCOMPARE(status.renamed, renamed);
        QCOMPARE(status.changed.size(), changed);
        QCOMPARE(status.missing.size(), missing);
        QCOMPARE(status.unrecorded.size(), unrecorded);
        QVERIFY(status.unreadable.isEmpty());
        QCOMPARE(readTree(), before);
    }

    // What cannot be counted is said as such.
    void refusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<FolderStatus::Status>("expected");
        QTest::newRow("not listed") << QStringLiteral("plain") << FolderStatus::Status::NotListed;
        QTest::newRow("folder gone") << QStringLiteral("gone") << FolderStatus::Status::FolderMissing;
        QTest::newRow("command waits inside") << QStringLiteral("pending") << FolderStatus::Status::PendingCommand;
    }

    void refusals()
    {
        QFETCH(QString, situation);
        QFETCH(FolderStatus::Status, expected);
        // Without an encryption the folder has no row, which is the "not listed" case; the other
        // two need one.
        if (situation != QLatin1String("plain")) {
            encrypt();
        }
        if (situation == QLatin1String("gone")) {
            QVERIFY(QDir(folder()).removeRecursively());
        } else if (situation == QLatin1String("pending")) {
            // The waiting command is recorded on sub, yet it is the status of the folder around it
            // that must report it.
            QVERIFY(recordEncryptionBeforeFirstBatch(file(QStringLiteral("sub")), password));
        }
        const FolderStatus status = FolderStatus::of(registry, folder());
        QCOMPARE(status.status, expected);
        // With the folder gone, all four recorded files are still reported as missing.
        if (expected == FolderStatus::Status::FolderMissing) {
            QCOMPARE(status.missing.size(), 4);
        }
    }
};

QTEST_GUILESS_MAIN(TestFolderStatus)
#include "tst_folderstatus.moc"
