#include "RegistryFixture.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "support/ImmutableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTest>

#include <memory>

// The record of commands in progress, on a real registry file: its tables beside optpath, what begin() stores and
// refuses, the batch records, and the end of a command in one transaction.
class TestCommandJournal : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<RegistryFixture> fixture;
    const QString password = QStringLiteral("进度 password 1");
    QString verifier; // made once: each one takes a moment on purpose

    static QList<CommandJournal::File> someFiles(int count)
    {
        QList<CommandJournal::File> files;
        for (int i = 0; i < count; ++i) {
            CommandJournal::File file;
            file.path = QStringLiteral("C:/文件夹/子 目录/file%1's.txt").arg(i);
            file.size = qint64(i) * 4097;
            files.append(file);
        }
        return files;
    }

    static int count(const char* table)
    {
        QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)));
        return query.next() ? query.value(0).toInt() : -1;
    }

    static int pendingRows()
    {
        return count("pending_command") + count("pending_file") + count("pending_chunk") + windowRows();
    }
    static int windowRows() { return count("pending_window"); }

private slots:
    void initTestCase()
    {
        verifier = PasswordVerifier::create(password);
        QVERIFY(!verifier.isEmpty());
    }
    void init()
    {
        fixture = std::make_unique<RegistryFixture>();
        QVERIFY(fixture->open());
    }
    void cleanup() { fixture.reset(); }

    void tablesSitBesideAnUnchangedOptpath()
    {
        QSqlQuery schema(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name"));
        QStringList names;
        while (schema.next()) {
            names << schema.value(0).toString();
            if (schema.value(0).toString() == QLatin1String("optpath")) {
                QCOMPARE(schema.value(1).toString(),
                         QStringLiteral("CREATE TABLE optpath (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL "
                                        "UNIQUE,pwd TEXT,flag BOOL)"));
            }
        }
        for (const char* table : {"optpath", "pending_chunk", "pending_command", "pending_file", "pending_window"}) {
            QVERIFY2(names.contains(QLatin1String(table)), table);
        }
        // An older file with only optpath and its rows gets the tables at the next open and keeps its rows.
        QVERIFY(RegistryFixture::insertRaw(QStringLiteral("D:/kept"), verifier, 1));
        for (const char* table : {"pending_chunk", "pending_command", "pending_file", "pending_window"}) {
            QSqlQuery drop;
            QVERIFY(drop.exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(table))));
        }
        RegistryFixture::close();
        QVERIFY(fixture->open());
        QCOMPARE(RegistryFixture::rowCount(), 1);
        QCOMPARE(pendingRows(), 0);
    }

    void recordRoundTrips()
    {
        CommandJournal journal;
        const QList<CommandJournal::File> files = someFiles(CommandJournal::fileRowSize + 3);
        // A decryption: the folder is registered.
        QVERIFY(FolderRegistry().addFolderRecord(QStringLiteral("C:/文件夹"), verifier));
        const std::optional<qint64> started = journal.begin(QStringLiteral("C:/文件夹"),
                                                            {},
                                                            CommandJournal::Kind::Decrypt,
                                                            verifier,
                                                            files,
                                                            {files.size(), 0},
                                                            1024 * 1024,
                                                            4096);
        QVERIFY(started);
        const QByteArray pages = QByteArray("0123456789abcdef").repeated(3);
        journal.setFlushToDisk(false);
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages, {3, 5}));

        bool ok = false;
        const QList<CommandJournal::Command> pending = journal.pendingCommands(&ok);
        QVERIFY(ok);
        QCOMPARE(pending.size(), 1);
        const CommandJournal::Command& command = pending.first();
        QCOMPARE(command.id, *started);
        QCOMPARE(command.folder, QStringLiteral("C:/文件夹"));
        QCOMPARE(command.kind, CommandJournal::Kind::Decrypt);
        QCOMPARE(command.verifier, verifier);
        QVERIFY(!command.undoing);
        QCOMPARE(command.end.file, files.size());
        QCOMPARE(command.done.file, 7);
        QCOMPARE(command.done.chunk, 2);
        QCOMPARE(command.batchPages, pages);
        QCOMPARE(command.givenUp, (QList<qint64>{3, 5}));
        QCOMPARE(command.fileCount, files.size());
        QVERIFY(command.intact);

        // Later batches of the same window add their checksums only; read back, the window is whole. A new window
        // starts over, its rows gone with the old window.
        const QByteArray more = QByteArray("ghijklmn").repeated(5);
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages + more, {3, 5}));
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages + more + pages, {3, 5}));
        QCOMPARE(windowRows(), 2);
        QCOMPARE(journal.pendingCommands().first().batchPages, pages + more + pages);
        QVERIFY(journal.pendingCommands().first().intact);
        {
            // A database without the rows' table (an older version's) reads the first batch's checksums alone.
            CommandJournal reader;
            QSqlQuery rename;
            QVERIFY(rename.exec(QStringLiteral("ALTER TABLE pending_window RENAME TO hidden_window")));
            QCOMPARE(reader.pendingCommands().first().batchPages, pages);
            QVERIFY(rename.exec(QStringLiteral("ALTER TABLE hidden_window RENAME TO pending_window")));
        }
        QVERIFY(journal.recordBatch(*started, {8, 0}, more, {3, 5}));
        QCOMPARE(windowRows(), 0);
        QCOMPARE(journal.pendingCommands().first().batchPages, more);
        QCOMPARE(journal.pendingCommands().first().done.file, 8);
        QVERIFY(journal.recordBatch(*started, {8, 0}, more + pages, {3, 5}));
        QCOMPARE(windowRows(), 1);

        const std::optional<QList<CommandJournal::File>> stored = journal.files(*started);
        QVERIFY(stored);
        QCOMPARE(stored->size(), files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            QCOMPARE(stored->at(i).path, files[i].path);
            QCOMPARE(stored->at(i).size, files[i].size);
        }

        QVERIFY(journal.startUndo(*started, {7, 2}, {3}));
        const CommandJournal::Command undoing = journal.pendingCommands().first();
        QVERIFY(undoing.undoing);
        QVERIFY(!undoing.cancelled);
        QCOMPARE(undoing.end.file, 7);
        QCOMPARE(undoing.end.chunk, 2);
        QCOMPARE(undoing.done.file, 0);
        QVERIFY(undoing.batchPages.isEmpty());
        QCOMPARE(windowRows(), 0);
        QCOMPARE(undoing.givenUp, QList<qint64>{3});
        // Going back after a cancel is told apart.
        QVERIFY(journal.startUndo(*started, {7, 2}, {3}, true));
        QVERIFY(journal.pendingCommands().first().undoing);
        QVERIFY(journal.pendingCommands().first().cancelled);
        // An undone command ends without touching the registry.
        QVERIFY(!journal.finish(*started));
        QVERIFY(journal.abandon(*started));
        QCOMPARE(pendingRows(), 0);
        QVERIFY(FolderRegistry().isEncryptedFolder(QStringLiteral("C:/文件夹")));
    }

    void neverThePasswordOrTheKey()
    {
        CommandJournal journal;
        QVERIFY(journal.begin(QStringLiteral("C:/x"),
                              {},
                              CommandJournal::Kind::Encrypt,
                              verifier,
                              someFiles(3),
                              {3, 0},
                              1024 * 1024,
                              4096));
        RegistryFixture::close();
        QFile file(fixture->filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains(password.toUtf8()));
        QVERIFY(!bytes.contains(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256)));
        QVERIFY(bytes.contains(verifier.toUtf8()));
    }

    // What finish() would change is tried by begin(), so a registry that refuses it refuses before any file is
    // touched; nothing is stored then.
    void beginRefusesWhatTheEndCouldNotDo_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("a row for the folder exists") << "row";
        QTest::newRow("a command on the folder waits") << "pending";
        QTest::newRow("the file cannot be written") << "read-only";
    }
    void beginRefusesWhatTheEndCouldNotDo()
    {
        QFETCH(QString, obstacle);
        CommandJournal journal;
        const QString folder = QStringLiteral("C:/folder");
        std::unique_ptr<ImmutableFile> immutable;
        if (obstacle == QLatin1String("row")) {
            // A row whose flag is not 1: the command's check passes it, the unique name does not.
            QVERIFY(RegistryFixture::insertRaw(folder, verifier, 0));
        } else if (obstacle == QLatin1String("pending")) {
            QVERIFY(journal.begin(folder,
                                  {},
                                  CommandJournal::Kind::Encrypt,
                                  verifier,
                                  someFiles(2),
                                  {2, 0},
                                  1024 * 1024,
                                  4096));
        } else {
            RegistryFixture::close();
            immutable = std::make_unique<ImmutableFile>(fixture->filePath());
            QVERIFY(immutable->isSet());
            QVERIFY(fixture->open());
        }
        const int rowsBefore = RegistryFixture::rowCount();
        const int pendingBefore = pendingRows();
        QString error;
        QVERIFY(!journal.begin(folder,
                               {},
                               CommandJournal::Kind::Encrypt,
                               verifier,
                               someFiles(5),
                               {5, 0},
                               1024 * 1024,
                               4096,
                               &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(RegistryFixture::rowCount(), rowsBefore);
        QCOMPARE(pendingRows(), pendingBefore);
    }

    // The registry change and the removal of the record are one transaction: when the change fails, the record
    // stays, and the next start can complete the command.
    void finishIsAllOrNothing()
    {
        CommandJournal journal;
        const QString folder = QStringLiteral("C:/folder");
        const std::optional<qint64> id =
            journal.begin(folder, {}, CommandJournal::Kind::Encrypt, verifier, someFiles(4), {4, 0}, 1024 * 1024, 4096);
        QVERIFY(id);
        QVERIFY(journal.recordBatch(*id, {2, 0}, QByteArray(16, 'x'), {}));
        QVERIFY(RegistryFixture::insertRaw(folder, QStringLiteral("another"), 0));
        QVERIFY(!journal.finish(*id));
        QCOMPARE(journal.pendingCommands().size(), 1);
        QCOMPARE(RegistryFixture::storedPassword(folder).toString(), QStringLiteral("another"));

        QVERIFY(FolderRegistry().removeFolder(folder));
        QVERIFY(journal.finish(*id));
        QCOMPARE(pendingRows(), 0);
        FolderRegistry registry;
        QVERIFY(registry.isEncryptedFolder(folder));
        QCOMPARE(RegistryFixture::storedPassword(folder).toString(), verifier);
        QVERIFY(registry.isPasswordCorrect(folder, password));
    }

    // Whatever level the connection had (a SQLite built with its write-ahead log at NORMAL, say), every step of a
    // command waits for the disk at EXTRA, in the write-ahead log and out of it.
    void stepsWaitForTheDiskWhateverTheDefault_data()
    {
        QTest::addColumn<QString>("level");
        QTest::newRow("NORMAL") << QStringLiteral("NORMAL");
        QTest::newRow("OFF") << QStringLiteral("OFF");
        QTest::newRow("FULL") << QStringLiteral("FULL");
    }

    void stepsWaitForTheDiskWhateverTheDefault()
    {
        QFETCH(QString, level);
        const auto synchronous = [] {
            QSqlQuery query;
            return query.exec(QStringLiteral("PRAGMA synchronous")) && query.next() ? query.value(0).toInt() : -1;
        };
        QSqlQuery pragma;
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA synchronous=%1").arg(level)));
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(QStringLiteral("C:/f"),
                                                       {},
                                                       CommandJournal::Kind::Encrypt,
                                                       verifier,
                                                       someFiles(2),
                                                       {2, 0},
                                                       1024 * 1024,
                                                       4096);
        QVERIFY(id);
        QCOMPARE(synchronous(), 3);
        QVERIFY(journal.recordBatch(*id, {1, 0}, QByteArray(8, 'x'), {}));
        QCOMPARE(synchronous(), 3);
        QVERIFY(journal.finish(*id));
        QCOMPARE(synchronous(), 3);
    }

    void foldersOverlap_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("overlap");
        // Strictly, not the same folder.
        QTest::addColumn<bool>("aInsideB");
        QTest::addColumn<bool>("bInsideA");
        QTest::newRow("the same") << "/data/folder"
                                  << "/data/folder" << true << false << false;
        QTest::newRow("inside") << "/data/folder/sub/deeper"
                                << "/data/folder" << true << true << false;
        QTest::newRow("containing") << "/data"
                                    << "/data/folder" << true << false << true;
        QTest::newRow("trailing slash") << "/data/folder/"
                                        << "/data/folder" << true << false << false;
        QTest::newRow("dot segments") << "/data/other/../folder"
                                      << "/data/folder/x" << true << false << true;
        QTest::newRow("a longer name") << "/data/folder2"
                                       << "/data/folder" << false << false << false;
        QTest::newRow("siblings") << "/data/a"
                                  << "/data/b" << false << false << false;
#ifdef Q_OS_WIN
        QTest::newRow("letter case") << "C:/Data/Folder"
                                     << "c:/data/folder" << true << false << false;
        QTest::newRow("letter case, inside") << "C:/Data/Folder/Sub"
                                             << "c:/data/folder" << true << true << false;
#else
        QTest::newRow("letter case") << "/Data/Folder"
                                     << "/data/folder" << false << false << false;
        QTest::newRow("letter case, inside") << "/Data/Folder/Sub"
                                             << "/data/folder" << false << false << false;
#endif
    }
    void foldersOverlap()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, overlap);
        QFETCH(bool, aInsideB);
        QFETCH(bool, bInsideA);
        QCOMPARE(CommandJournal::foldersOverlap(a, b), overlap);
        QCOMPARE(CommandJournal::foldersOverlap(b, a), overlap);
        QCOMPARE(CommandJournal::folderLiesInside(a, b), aInsideB);
        QCOMPARE(CommandJournal::folderLiesInside(b, a), bInsideA);
    }

    void folderReachedThroughALink()
    {
        const QString real = fixture->dir->filePath(QStringLiteral("real"));
        const QString link = fixture->dir->filePath(QStringLiteral("link"));
        QVERIFY(QDir().mkpath(real + QStringLiteral("/inner")));
        QVERIFY(QFile::link(real, link));
        QVERIFY(CommandJournal::foldersOverlap(link + QStringLiteral("/inner"), real));
        QVERIFY(!CommandJournal::foldersOverlap(link, fixture->dir->filePath(QStringLiteral("elsewhere"))));
        QVERIFY(CommandJournal::folderLiesInside(link + QStringLiteral("/inner"), real));
        // The same folder under two names is not inside itself.
        QVERIFY(!CommandJournal::folderLiesInside(link, real));
        QVERIFY(!CommandJournal::folderLiesInside(real, link));
    }
};

QTEST_GUILESS_MAIN(TestCommandJournal)
#include "tst_commandjournal.moc"
