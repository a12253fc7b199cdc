// A name that is not valid UTF-8 decodes to U+FFFD, so the path the walk keeps of it leads to another entry or to
// none: both commands refuse such a tree before anything changes, naming each entry with its bad bytes written out.
#include "commands/CommandMessages.h"
#include "commands/FolderCommand.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/RawNames.h"

#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Problems = QList<std::pair<QString, QString>>; // the path below the folder, as shown, and the reason

// Two separate checks share this fixture: the first builds a real tree of raw byte names and runs
// only the command's check() on it, the second fills in an outcome by hand and looks only at the
// message made from it.
class TestUndecodableNames : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString folder() const { return dir->filePath(QStringLiteral("folder")); }

private slots:
    // Qt Test calls this before each data row, so a folder registered by one decrypt row is
    // unknown to the next.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
    }
    // The lock and the database are let go before the directory that holds Mdata is deleted.
    void cleanup()
    {
        InstanceLock::release();
        Store::close();
        dir.reset();
    }

    void refusedAndNamed_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QList<QByteArray>>("files");
        QTest::addColumn<Problems>("expected");
        const QString file = QStringLiteral("文件名无法识别");
        const QString subFolder = QStringLiteral("文件夹名无法识别");
        // A C++ hex escape takes in every hex digit that follows it, so a name added here needs a
        // character other than 0-9 or a-f right after its bad byte, as the dot in "bad\xff.txt".
        for (const bool encrypt : {true, false}) {
            const QByteArray kind = encrypt ? "encrypt: " : "decrypt: ";
            QTest::newRow(kind + "a file named with \\xff")
                << encrypt << QList<QByteArray>{"ok.txt", "bad\xff.txt"} << Problems{{"bad\\xFF.txt", file}};
            // The two files below the folder, one of them a level deeper, add no problems of their
            // own: the folder is named once.
            QTest::newRow(kind + "a folder named with \\xff, holding files")
                << encrypt << QList<QByteArray>{"ok.txt", "photos\xff/one.jpg", "photos\xff/two/three.jpg"}
                << Problems{{"photos\\xFF", subFolder}};
            // Created as ff then fe but expected as FE then FF: the lists are compared in order.
            QTest::newRow(kind + "siblings a\\xff and a\\xfe, which decode alike")
                << encrypt << QList<QByteArray>{"a\xff", "a\xfe"} << Problems{{"a\\xFE", file}, {"a\\xFF", file}};
            // The one that went unnoticed: a\xff decodes to the valid sibling's name, which was walked twice.
            QTest::newRow(kind + "a\\xff beside the valid name it decodes to")
                << encrypt << QList<QByteArray>{"a\xef\xbf\xbd", "a\xff"} << Problems{{"a\\xFF", file}};
            // The bytes e5 ad begin a three-byte character whose last byte is absent, so both are
            // written out, while the valid parent name is shown as it is.
            QTest::newRow(kind + "a character cut short, deeper in the tree")
                << encrypt << QList<QByteArray>{"子目录/ok.txt", "子目录/名\xe5\xad.txt"}
                << Problems{{QStringLiteral("子目录/名\\xE5\\xAD.txt"), file}};
        }
    }
    void refusedAndNamed()
    {
        QFETCH(bool, encrypt);
        QFETCH(QList<QByteArray>, files);
        QFETCH(Problems, expected);
        const QByteArray root = QFile::encodeName(folder());
        quint32 seed = 1;
        for (const QByteArray& name : std::as_const(files)) {
            // Each file starts with its own name and goes on with its own fill byte (1, 2, ...),
            // so no two files of a row hold the same content.
            QVERIFY(RawNames::writeFile(root + '/' + name, name + QByteArray(5000, char(seed++))));
        }
        const QString password = QStringLiteral("names-password");
        FolderRegistry registry;
        // A decryption needs the folder listed. Its files stay plain, which is enough here because
        // run() is never called.
        if (!encrypt) {
            QVERIFY(registry.addEncryptedFolder(folder(), password));
        }
        // Taken after the registration, so that the comparison below covers check() alone.
        const RawNames::Snapshot before = RawNames::snapshot(root);

        FolderCommand command(encrypt ? FolderCommand::Kind::Encrypt : FolderCommand::Kind::Decrypt,
                              registry,
                              folder(),
                              password);
        const FolderCommand::Outcome outcome = command.check();
        QCOMPARE(outcome.status, FolderCommand::Status::UndecodableNames);
        Problems named;
        for (const FolderCipher::Problem& problem : outcome.problems) {
            QVERIFY2(problem.path.startsWith(folder() + QLatin1Char('/')), qPrintable(problem.path));
            // The extra 1 drops the slash after the folder, leaving "bad\xFF.txt" as the rows
            // spell it.
            named.append({problem.path.mid(folder().size() + 1), problem.reason});
        }
        QCOMPARE(named, expected);

        QVERIFY(RawNames::snapshot(root) == before);
        // The refusal leaves the list as it was: unlisted for an encryption, still listed for a
        // decryption.
        QCOMPARE(registry.isEncryptedFolder(folder()), !encrypt);
        // An empty list proves nothing if the journal could not be read, hence the flag checked
        // after it.
        bool readable = false;
        QVERIFY(CommandJournal().pendingCommands(&readable).isEmpty());
        QVERIFY(readable);
    }

    // Files a cloud service keeps online only are refused from the listing the same way (Windows: see
    // tst_nativefiles_win for how they are told); the box names each and says how to have them downloaded.
    void onlineOnlyFilesAreNamedWithWhatToDo_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("title");
        QTest::newRow("encrypt") << true << QStringLiteral("无法加密");
        QTest::newRow("decrypt") << false << QStringLiteral("无法解密");
    }
    void onlineOnlyFilesAreNamedWithWhatToDo()
    {
        QFETCH(bool, encrypt);
        QFETCH(QString, title);
        const QString reason = QStringLiteral("仅在线可用（尚未下载到本机）");
        FolderCommand::Outcome outcome;
        // No such files exist on disk, nor does the folder: the status and problems are all the
        // message is built from.
        outcome.status = FolderCommand::Status::OnlineOnlyFiles;
        outcome.problems = {{folder() + QStringLiteral("/报告.docx"), reason},
                            {folder() + QStringLiteral("/照片/一.jpg"), reason}};
        const CommandMessage message =
            messageForOutcome(encrypt ? FolderCommand::Kind::Encrypt : FolderCommand::Kind::Decrypt, outcome, folder());
        QCOMPARE(message.severity, CommandMessage::Severity::Warning);
        QCOMPARE(message.title, title);
        // The text is the same for both kinds, only the title differs; the problems appear in the
        // order given, and the count of 2 is theirs.
        QCOMPARE(message.text,
                 QStringLiteral("以下文件仅在线可用（尚未下载到本机），文件夹未做任何改动，也没有下载任何文件：\n\n") +
                     folder() + QStringLiteral("/报告.docx（") + reason + QStringLiteral("）\n") + folder() +
                     QStringLiteral("/照片/一.jpg（") + reason +
                     QStringLiteral("）\n\n共 2 个。请先在 OneDrive 等同步程序中对该文件夹选择“始终保留在此设备上”，"
                                    "下载完成后重试。"));
    }
};

QTEST_GUILESS_MAIN(TestUndecodableNames)
#include "tst_undecodablenames.moc"
