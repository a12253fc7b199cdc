#include "RegistryFixture.h"
#include "registry/CommandJournal.h"
#include "registry/FolderManifest.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/Store.h"
#include "support/ImmutableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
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

    static QList<WalkFile> someFiles(int count)
    {
        QList<WalkFile> files;
        for (int i = 0; i < count; ++i) {
            WalkFile file;
            file.path = QStringLiteral("子 目录/file%1's.txt").arg(i); // below the command's folder
            file.size = qint64(i) * 4097;
            files.append(file);
        }
        return files;
    }

    static int count(const char* table)
    {
        QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)), Store::connection());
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
        QSqlQuery schema(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name"),
                         Store::connection());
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
            QSqlQuery drop(Store::connection());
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
        const QList<WalkFile> files = someFiles(CommandJournal::fileRowSize + 3);
        // A decryption: the folder is registered.
        QVERIFY(FolderRegistry().addFolderRecord(QStringLiteral("C:/文件夹"), verifier));
        const std::optional<qint64> started = journal.begin(QStringLiteral("C:/文件夹"),
                                                            {},
                                                            CommandKind::Decrypt,
                                                            verifier,
                                                            files,
                                                            {files.size(), 0},
                                                            1024 * 1024,
                                                            4096);
        QVERIFY(started);
        const QByteArray pages = QByteArray("0123456789abcdef").repeated(3);
        journal.setFlushToDisk(false);
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages, {}));

        bool ok = false;
        const QList<CommandJournal::Command> pending = journal.pendingCommands(&ok);
        QVERIFY(ok);
        QCOMPARE(pending.size(), 1);
        const CommandJournal::Command& command = pending.first();
        QCOMPARE(command.id, *started);
        QCOMPARE(command.folder, QStringLiteral("C:/文件夹"));
        QCOMPARE(command.kind, CommandKind::Decrypt);
        QCOMPARE(command.verifier, verifier);
        QVERIFY(!command.undoing);
        QCOMPARE(command.end.file, files.size());
        QCOMPARE(command.done.file, 7);
        QCOMPARE(command.done.chunk, 2);
        QCOMPARE(command.batchPages, pages);
        // Only a pass back gives files up.
        QVERIFY(command.givenUp.isEmpty());
        QCOMPARE(command.fileCount, files.size());
        QVERIFY(command.intact);

        // Later batches of the same window add their checksums only; read back, the window is whole. A new window
        // starts over, its rows gone with the old window.
        const QByteArray more = QByteArray("ghijklmn").repeated(5);
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages + more, {}));
        QVERIFY(journal.recordBatch(*started, {7, 2}, pages + more + pages, {}));
        QCOMPARE(windowRows(), 2);
        QCOMPARE(journal.pendingCommands().first().batchPages, pages + more + pages);
        QVERIFY(journal.pendingCommands().first().intact);
        {
            // A database without the rows' table (an older version's) reads the first batch's checksums alone.
            CommandJournal reader;
            QSqlQuery rename(Store::connection());
            QVERIFY(rename.exec(QStringLiteral("ALTER TABLE pending_window RENAME TO hidden_window")));
            QCOMPARE(reader.pendingCommands().first().batchPages, pages);
            QVERIFY(rename.exec(QStringLiteral("ALTER TABLE hidden_window RENAME TO pending_window")));
        }
        QVERIFY(journal.recordBatch(*started, {8, 0}, more, {}));
        QCOMPARE(windowRows(), 0);
        QCOMPARE(journal.pendingCommands().first().batchPages, more);
        QCOMPARE(journal.pendingCommands().first().done.file, 8);
        QVERIFY(journal.recordBatch(*started, {8, 0}, more + pages, {}));
        QCOMPARE(windowRows(), 1);

        const std::optional<QList<WalkFile>> stored = journal.files(*started);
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
        // The pass back gives up another file: on record, the record still whole.
        QVERIFY(journal.recordBatch(*started, {1, 0}, pages, {3, 5}));
        QCOMPARE(journal.pendingCommands().first().givenUp, (QList<qint64>{3, 5}));
        QVERIFY(journal.pendingCommands().first().intact);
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

    // A file's record as it lies in pending_file and in folder_manifest_file, byte for byte as written out by hand
    // from the layouts: the records and manifests already on users' disks are read by these bytes, whatever the
    // types that hold them in memory.
    void fileRecordKeepsItsStoredBytes()
    {
        WalkFile file;
        file.path = QStringLiteral("sub/b.txt"); // below the folder; the record stores it whole
        file.size = 5;
        file.allocated = 4096; // not stored
        file.identity = {1, 2};
        file.before = {3, 4};
        file.after = {5, 6};
        file.fingerprinted = true;
        const auto storedBlob = [](const QString& statement) {
            QSqlQuery query(Store::connection());
            return query.exec(statement) && query.next() ? query.value(0).toByteArray() : QByteArray();
        };

        CommandJournal journal;
        const std::optional<qint64> id =
            journal
                .begin(QStringLiteral("/d"), {7, 8}, CommandKind::Encrypt, verifier, {file}, {1, 0}, 1024 * 1024, 4096);
        QVERIFY(id);
        // Marker -2; size, identity, fingerprints as planned and once transformed, 8 bytes each; fingerprinted and
        // the path's length, 4 bytes each; the path. All little-endian.
        const QByteArray record = QByteArray::fromHex("feffffffffffffff"
                                                      "0500000000000000"
                                                      "0100000000000000"
                                                      "0200000000000000"
                                                      "0300000000000000"
                                                      "0400000000000000"
                                                      "0500000000000000"
                                                      "0600000000000000"
                                                      "01000000"
                                                      "0c000000") +
                                  QByteArray("/d/sub/b.txt");
        QCOMPARE(storedBlob(QStringLiteral("SELECT files FROM pending_file WHERE seq=0")), record);
        const std::optional<QList<WalkFile>> recorded = journal.files(*id);
        QVERIFY(recorded && recorded->size() == 1);
        const WalkFile& back = recorded->first();
        QCOMPARE(back.path, file.path);
        QCOMPARE(back.size, file.size);
        QCOMPARE(back.identity, file.identity);
        QCOMPARE(back.before, file.before);
        QCOMPARE(back.after, file.after);
        QVERIFY(back.fingerprinted);

        // The manifest keeps the path below the folder and the file as encrypted: size, identity, fingerprint, 8
        // bytes each; the path's length, 4 bytes; the path.
        QVERIFY(FolderManifest::store(QStringLiteral("/d"), {{7, 8}, {file}, false}));
        const QByteArray manifest = QByteArray::fromHex("0500000000000000"
                                                        "0100000000000000"
                                                        "0200000000000000"
                                                        "0500000000000000"
                                                        "0600000000000000"
                                                        "09000000") +
                                    QByteArray("sub/b.txt");
        QCOMPARE(storedBlob(QStringLiteral("SELECT files FROM folder_manifest_file WHERE seq=0")), manifest);
        bool read = false;
        const std::optional<FolderManifest::Manifest> listed = FolderManifest::of(QStringLiteral("/d"), &read);
        QVERIFY(read && listed && listed->files.size() == 1);
        QCOMPARE(listed->folder, (FileIdentity{7, 8}));
        QCOMPARE(listed->files.first().path, QStringLiteral("sub/b.txt"));
        QCOMPARE(listed->files.first().size, file.size);
        QCOMPARE(listed->files.first().identity, file.identity);
        QCOMPARE(listed->files.first().after, file.after);

        // Read back below the record's folder: a path outside it leads to no file of the folder, and the record
        // cannot be followed.
        QSqlQuery moved(Store::connection());
        QVERIFY(moved.exec(QStringLiteral("UPDATE pending_command SET name='/e'")));
        QVERIFY(!journal.files(*id));
    }

    // Every row of a large record and of its manifest (several rows each, the folder's part of the record's paths
    // converted once for all its files) is the layout above, built here the plain way: each field appended, each path
    // converted whole; and the record's digest of them holds.
    void rowsKeepTheirBytesOnManyFiles_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("ASCII") << QStringLiteral("/data/photos") << QStringLiteral("sub/file%1.jpg");
        QTest::newRow("Chinese, in the folder and the files")
            << QStringLiteral("/数据/照片") << QStringLiteral("子 目录/文件%1 é.txt");
        QTest::newRow("the root folder") << QStringLiteral("/") << QStringLiteral("a/%1");
    }

    void rowsKeepTheirBytesOnManyFiles()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QList<WalkFile> files;
        for (int i = 0; i < 2 * CommandJournal::fileRowSize + 5; ++i) {
            WalkFile file;
            // Every seventh name of another script, so that each row mixes both ways of converting a path.
            file.path = i % 7 == 3 ? QStringLiteral("ü/%1").arg(i) : name.arg(i);
            file.size = qint64(i) * 4099;
            file.identity = {quint64(i) + 11, ~quint64(i)};
            file.before = {quint64(i) * 3, quint64(i) * 5};
            file.after = {quint64(i) * 7, quint64(i) << 40};
            file.fingerprinted = i % 2 == 0;
            files.append(file);
        }
        const auto field = [](QByteArray& row, quint64 value, int bytes) {
            for (int b = 0; b < bytes; ++b) {
                row.append(char(value >> (8 * b)));
            }
        };
        const QString root = walkRootOf(folder);
        QList<QByteArray> recordRows;
        QList<QByteArray> manifestRows;
        for (qsizetype from = 0; from < files.size(); from += CommandJournal::fileRowSize) {
            QByteArray record;
            QByteArray manifest;
            field(record, quint64(-2), 8);
            for (qsizetype i = from; i < qMin(from + CommandJournal::fileRowSize, files.size()); ++i) {
                const WalkFile& file = files[i];
                const QByteArray whole = pathBelow(root, file.path).toUtf8();
                const QByteArray below = file.path.toUtf8();
                for (const quint64 value : {quint64(file.size),
                                            file.identity.volume,
                                            file.identity.index,
                                            file.before.head,
                                            file.before.tail,
                                            file.after.head,
                                            file.after.tail}) {
                    field(record, value, 8);
                }
                field(record, file.fingerprinted ? 1 : 0, 4);
                field(record, quint64(whole.size()), 4);
                record.append(whole);
                for (const quint64 value : {quint64(file.size),
                                            file.identity.volume,
                                            file.identity.index,
                                            file.after.head,
                                            file.after.tail}) {
                    field(manifest, value, 8);
                }
                field(manifest, quint64(below.size()), 4);
                manifest.append(below);
            }
            recordRows.append(record);
            manifestRows.append(manifest);
        }
        const auto storedRows = [](const QString& statement) {
            QList<QByteArray> rows;
            QSqlQuery query(Store::connection());
            for (bool ok = query.exec(statement); ok && query.next();) {
                rows.append(query.value(0).toByteArray());
            }
            return rows;
        };

        CommandJournal journal;
        const std::optional<qint64> id =
            journal.begin(folder, {7, 8}, CommandKind::Encrypt, verifier, files, {files.size(), 0}, 1024 * 1024, 4096);
        QVERIFY(id);
        QCOMPARE(storedRows(QStringLiteral("SELECT files FROM pending_file ORDER BY seq")), recordRows);
        QVERIFY(journal.pendingCommands().first().intact);
        const std::optional<QList<WalkFile>> recorded = journal.files(*id);
        QVERIFY(recorded && recorded->size() == files.size());
        QCOMPARE(recorded->last().path, files.last().path);

        const FolderManifest::Manifest manifest{{7, 8}, files, false};
        QVERIFY(journal.finish(*id, &manifest));
        QCOMPARE(pendingRows(), 0);
        QCOMPARE(storedRows(QStringLiteral("SELECT files FROM folder_manifest_file ORDER BY seq")), manifestRows);
        bool read = false;
        const std::optional<FolderManifest::Manifest> listed = FolderManifest::of(folder, &read);
        QVERIFY(read && listed && listed->files.size() == files.size());
        QCOMPARE(listed->files.last().path, files.last().path);
    }

    void neverThePasswordOrTheKey()
    {
        CommandJournal journal;
        QVERIFY(journal.begin(QStringLiteral("C:/x"),
                              {},
                              CommandKind::Encrypt,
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
            QVERIFY(journal.begin(folder, {}, CommandKind::Encrypt, verifier, someFiles(2), {2, 0}, 1024 * 1024, 4096));
        } else {
            RegistryFixture::close();
            immutable = std::make_unique<ImmutableFile>(fixture->filePath());
            QVERIFY(immutable->isSet());
            QVERIFY(fixture->open());
        }
        const int rowsBefore = RegistryFixture::rowCount();
        const int pendingBefore = pendingRows();
        QString error;
        QVERIFY(
            !journal
                 .begin(folder, {}, CommandKind::Encrypt, verifier, someFiles(5), {5, 0}, 1024 * 1024, 4096, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(RegistryFixture::rowCount(), rowsBefore);
        QCOMPARE(pendingRows(), pendingBefore);
    }

    // The end prepared while the walk's last flush runs and dropped when that flush failed: every row of the
    // database is as before, the record still describes the window, and the end prepared again commits.
    void anEndDroppedUncommittedChangesNothing_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("encryption with its manifest") << static_cast<int>(CommandKind::Encrypt);
        QTest::newRow("decryption of a folder on record") << static_cast<int>(CommandKind::Decrypt);
    }
    void anEndDroppedUncommittedChangesNothing()
    {
        QFETCH(int, kind);
        const auto everyRow = [] {
            QStringList rows;
            QSqlQuery tables(Store::connection());
            for (bool ok = tables.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' ORDER BY "
                                                      "name"));
                 ok && tables.next();) {
                QSqlQuery rowsOf(Store::connection());
                for (bool read = rowsOf.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(tables.value(0).toString()));
                     read && rowsOf.next();) {
                    QString row = tables.value(0).toString();
                    for (int c = 0; c < rowsOf.record().count(); ++c) {
                        row += QLatin1Char('|') + QString::fromLatin1(rowsOf.value(c).toByteArray().toHex());
                    }
                    rows.append(row);
                }
            }
            return rows;
        };
        const QString folder = QStringLiteral("C:/结束");
        const QList<WalkFile> files = someFiles(CommandJournal::fileRowSize + 5);
        const FolderManifest::Manifest manifest{{3, 4}, files, false};
        if (static_cast<CommandKind>(kind) == CommandKind::Decrypt) {
            CommandJournal encryption;
            const std::optional<qint64> id =
                encryption
                    .begin(folder, {3, 4}, CommandKind::Encrypt, verifier, files, {files.size(), 0}, 1024 * 1024, 4096);
            QVERIFY(id && encryption.finish(*id, &manifest));
        }
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(folder,
                                                       {3, 4},
                                                       static_cast<CommandKind>(kind),
                                                       verifier,
                                                       files,
                                                       {files.size(), 0},
                                                       1024 * 1024,
                                                       4096);
        QVERIFY(id);
        QVERIFY(journal.recordBatch(*id, {files.size() - 2, 0}, QByteArray(16, 'p'), {}));
        const QStringList before = everyRow();
        const FolderManifest::Manifest* stored = kind == static_cast<int>(CommandKind::Encrypt) ? &manifest : nullptr;
        {
            std::unique_ptr<CommandJournal::Ending> ending = journal.prepareFinish(*id, stored);
            QVERIFY(ending);
        }
        QCOMPARE(everyRow(), before);
        const QList<CommandJournal::Command> pending = journal.pendingCommands();
        QCOMPARE(pending.size(), 1);
        QVERIFY(pending[0].intact);
        QCOMPARE(pending[0].done.file, files.size() - 2);
        QCOMPARE(pending[0].done.chunk, 0);
        QCOMPARE(pending[0].batchPages, QByteArray(16, 'p'));
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder), kind == static_cast<int>(CommandKind::Decrypt));

        QVERIFY(journal.commitFinish(journal.prepareFinish(*id, stored)));
        QCOMPARE(pendingRows(), 0);
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder), kind == static_cast<int>(CommandKind::Encrypt));
        bool read = false;
        const std::optional<FolderManifest::Manifest> listed = FolderManifest::of(folder, &read);
        QVERIFY(read);
        QCOMPARE(listed.has_value(), kind == static_cast<int>(CommandKind::Encrypt));
    }

    // The registry change and the removal of the record are one transaction: when the change fails, the record
    // stays, and the next start can complete the command.
    void finishIsAllOrNothing()
    {
        CommandJournal journal;
        const QString folder = QStringLiteral("C:/folder");
        const std::optional<qint64> id =
            journal.begin(folder, {}, CommandKind::Encrypt, verifier, someFiles(4), {4, 0}, 1024 * 1024, 4096);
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
            QSqlQuery query(Store::connection());
            return query.exec(QStringLiteral("PRAGMA synchronous")) && query.next() ? query.value(0).toInt() : -1;
        };
        QSqlQuery pragma(Store::connection());
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA synchronous=%1").arg(level)));
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(QStringLiteral("C:/f"),
                                                       {},
                                                       CommandKind::Encrypt,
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

    // A record whose steering fields were changed behind the program's back (a flipped bit, a tool that edited the
    // file) is read as not intact: by its checksum, and by the plain checks where a record of an older version has
    // none. Each row damages a record of a forward pass with one batch on record.
    void damagedRecordIsNotIntact_data()
    {
        QTest::addColumn<bool>("older"); // made a record of an older version first: no checksum, no digest
        QTest::addColumn<QString>("damage");
        QTest::newRow("kind flipped") << false << "UPDATE pending_command SET kind=1-kind";
        QTest::newRow("undoing flipped") << false << "UPDATE pending_command SET undoing=1";
        QTest::newRow("a cancel set") << false << "UPDATE pending_command SET cancel_requested=1";
        QTest::newRow("the verifier changed") << false << "UPDATE pending_command SET pwd=pwd||'x'";
        QTest::newRow("the folder renamed") << false << "UPDATE pending_command SET name=name||'x'";
        QTest::newRow("the end moved") << false << "UPDATE pending_command SET end_file=end_file-1";
        QTest::newRow("the folder's identity changed") << false << "UPDATE pending_command SET folder_inode=7";
        QTest::newRow("a pending_file row altered") << false << "file row";
        QTest::newRow("a pending_file row removed") << false << "DELETE FROM pending_file WHERE seq>0";
        QTest::newRow("the checksum altered") << false << "UPDATE pending_command SET checksum=zeroblob(32)";
        QTest::newRow("the checksum removed") << false << "UPDATE pending_command SET checksum=NULL";
        QTest::newRow("the file digest altered") << false << "UPDATE pending_command SET files_digest=zeroblob(32)";
        QTest::newRow("given up set going forward") << true << "UPDATE pending_command SET given_up='0'";
        QTest::newRow("given up out of range")
            << true << "UPDATE pending_command SET undoing=1,given_up='1,'||file_count";
        QTest::newRow("given up negative") << true << "UPDATE pending_command SET undoing=1,given_up='-1'";
        QTest::newRow("kind out of range") << true << "UPDATE pending_command SET kind=2";
        QTest::newRow("undoing out of range") << true << "UPDATE pending_command SET undoing=3";
        QTest::newRow("end past the file list") << true << "UPDATE pending_command SET end_file=file_count+1";
        QTest::newRow("end within a file past the list") << true << "UPDATE pending_command SET end_chunk=1";
        QTest::newRow("done past the end") << true
                                           << "UPDATE pending_chunk SET seq=(SELECT end_file FROM "
                                              "pending_command)+1";
        QTest::newRow("page size not a divisor") << true << "UPDATE pending_command SET page_size=4032";
        QTest::newRow("page size zero") << true << "UPDATE pending_command SET page_size=0";
        QTest::newRow("chunk size zero") << true << "UPDATE pending_command SET chunk_size=0";
        QTest::newRow("checksums cut") << true << "UPDATE pending_chunk SET pages=substr(pages,1,5)";
    }
    void damagedRecordIsNotIntact()
    {
        QFETCH(bool, older);
        QFETCH(QString, damage);
        CommandJournal journal;
        const QList<WalkFile> files = someFiles(CommandJournal::fileRowSize + 3);
        const std::optional<qint64> id = journal.begin(QStringLiteral("C:/文件夹"),
                                                       {5, 6},
                                                       CommandKind::Encrypt,
                                                       verifier,
                                                       files,
                                                       {files.size(), 0},
                                                       1024 * 1024,
                                                       4096);
        QVERIFY(id);
        journal.setFlushToDisk(false);
        QVERIFY(journal.recordBatch(*id, {4, 0}, QByteArray(24, 's'), {}));
        QSqlQuery query(Store::connection());
        if (older) {
            QVERIFY(query.exec(QStringLiteral("UPDATE pending_command SET checksum=NULL,files_digest=NULL")));
            QVERIFY(journal.pendingCommands().first().intact);
        }
        QVERIFY(journal.pendingCommands().first().intact);
        if (damage == QLatin1String("file row")) {
            QVERIFY(query.exec(QStringLiteral("SELECT files FROM pending_file WHERE seq=0")) && query.next());
            QByteArray row = query.value(0).toByteArray();
            query.finish();
            row[row.size() / 2] = static_cast<char>(row[row.size() / 2] ^ 1);
            QVERIFY(query.prepare(QStringLiteral("UPDATE pending_file SET files=? WHERE seq=0")));
            query.addBindValue(row);
            QVERIFY(query.exec());
        } else {
            QVERIFY2(query.exec(damage), qPrintable(query.lastError().text()));
            QCOMPARE(query.numRowsAffected(), 1);
        }
        bool ok = false;
        const QList<CommandJournal::Command> pending = journal.pendingCommands(&ok);
        QVERIFY(ok);
        // Still there, still naming its folder: it keeps blocking it.
        QCOMPARE(pending.size(), 1);
        QVERIFY(!pending.first().folder.isEmpty());
        QVERIFY(!pending.first().intact);
        if (older) {
            return; // without a checksum, a step that rewrites the field makes it fit again
        }
        // A damaged record is not stamped as sound by the next step.
        QVERIFY(!journal.recordBatch(*id, {5, 0}, QByteArray(8, 't'), {}) || !journal.pendingCommands().first().intact);
        QVERIFY(!journal.startUndo(*id, {5, 0}, {}, true) || !journal.pendingCommands().first().intact);
        QVERIFY(!journal.recordCancel(*id) || !journal.pendingCommands().first().intact);
    }

    // A database of an older version: pending_command without the checksum's columns. The next open adds them by
    // ALTER TABLE, and its record, which has no checksum, is read with the plain checks only; its steps keep it so.
    void olderRecordWithoutChecksumIsReadWhole()
    {
        {
            CommandJournal journal;
            QVERIFY(journal.begin(QStringLiteral("C:/old"),
                                  {},
                                  CommandKind::Encrypt,
                                  verifier,
                                  someFiles(3),
                                  {3, 0},
                                  1024 * 1024,
                                  4096));
        }
        QSqlQuery query(Store::connection());
        for (const char* statement :
             {"CREATE TABLE older AS SELECT id,name,kind,pwd,undoing,end_file,end_chunk,chunk_size,page_size,"
              "file_count,given_up,folder_volume,folder_inode FROM pending_command",
              "DROP TABLE pending_command",
              "ALTER TABLE older RENAME TO pending_command"}) {
            QVERIFY2(query.exec(QLatin1String(statement)), statement);
        }
        RegistryFixture::close();
        QVERIFY(fixture->open());
        CommandJournal journal;
        QList<CommandJournal::Command> pending = journal.pendingCommands();
        QCOMPARE(pending.size(), 1);
        QVERIFY(pending.first().intact);
        QVERIFY(!pending.first().cancelRequested);
        QVERIFY(journal.files(pending.first().id));
        journal.setFlushToDisk(false);
        QVERIFY(journal.recordBatch(pending.first().id, {1, 0}, QByteArray(8, 's'), {}));
        QVERIFY(journal.recordCancel(pending.first().id));
        QVERIFY(journal.startUndo(pending.first().id, {1, 0}, {0}, true));
        pending = journal.pendingCommands();
        QVERIFY(pending.first().intact);
        QVERIFY(pending.first().cancelled);
        QVERIFY(pending.first().cancelRequested);
        QCOMPARE(pending.first().givenUp, QList<qint64>{0});
        QSqlQuery reopened(Store::connection());
        QVERIFY(reopened.exec(QStringLiteral("SELECT checksum IS NULL FROM pending_command")) && reopened.next());
        QVERIFY(reopened.value(0).toBool());
        reopened.finish();
        // The plain checks still refuse what does not fit together.
        QVERIFY(reopened.exec(QStringLiteral("UPDATE pending_command SET undoing=0")));
        QVERIFY(!journal.pendingCommands().first().intact);
    }

    // A cancel confirmed in the window is on record at once, between two steps of the walk: the steps after it go on
    // with their prepared statements and their sync setting (here the log flushed by the caller, the batches
    // committed without waiting) as before, and once the pass back is on record a cancel changes nothing.
    void cancelGoesOnRecordBetweenTheSteps()
    {
        const auto synchronous = [] {
            QSqlQuery query(Store::connection());
            return query.exec(QStringLiteral("PRAGMA synchronous")) && query.next() ? query.value(0).toInt() : -1;
        };
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(QStringLiteral("C:/f"),
                                                       {},
                                                       CommandKind::Encrypt,
                                                       verifier,
                                                       someFiles(6),
                                                       {6, 0},
                                                       1024 * 1024,
                                                       4096);
        QVERIFY(id);
        journal.setLogFlushedByCaller(true);
        QVERIFY(journal.recordBatch(*id, {1, 0}, QByteArray(8, 'a'), {}));
        QVERIFY(journal.recordBatch(*id, {2, 0}, QByteArray(8, 'b'), {}));
        QVERIFY(!journal.logToFlush().isEmpty());
        const int stepLevel = synchronous();
        QCOMPARE(stepLevel, 0);

        QVERIFY(journal.recordCancel(*id));
        QCOMPARE(synchronous(), stepLevel);
        CommandJournal::Command command = journal.pendingCommands().first();
        QVERIFY(command.intact);
        QVERIFY(command.cancelRequested);
        QVERIFY(!command.undoing);
        QCOMPARE(command.done.file, 2);

        QVERIFY(journal.recordBatch(*id, {2, 0}, QByteArray(16, 'b'), {}));
        QVERIFY(journal.recordBatch(*id, {3, 0}, QByteArray(8, 'c'), {}));
        command = journal.pendingCommands().first();
        QVERIFY(command.intact);
        QVERIFY(command.cancelRequested);
        QCOMPARE(command.done.file, 3);

        QVERIFY(journal.startUndo(*id, {3, 0}, {}, true));
        QVERIFY(journal.recordCancel(*id));
        command = journal.pendingCommands().first();
        QVERIFY(command.intact);
        QVERIFY(command.undoing && command.cancelled);
        QCOMPARE(command.end.file, 3);
        journal.setLogFlushedByCaller(false);
        QVERIFY(journal.abandon(*id));
        QCOMPARE(pendingRows(), 0);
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
