// A pass back that cannot reach a file it must put back: a sub-folder renamed while the walk is inside it, a
// sub-folder closed to the user during the walk, a finished file made immutable, each before a later file fails. The
// command stops with its record, the folder stays blocked, completing it while the cause remains changes nothing and
// says why, and once the user has undone the cause, completing it puts every byte back. Through the headless driver;
// the case of the permission runs it as an ordinary user (nobody), since permission bits do not stop root.
#include "cipher/CipherFixture.h"
#include "support/ImmutableFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t ordinaryUser = 65534;
const QString password = QStringLiteral("password1");

// Hands the tree to the ordinary user, so that only the mode bits keep it out.
bool giveAway(const QString& path)
{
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

} // namespace

class TestBlockedPassBack : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString database() const { return dir->filePath(QStringLiteral("Mdata")); }
    QString folder() const { return dir->filePath(QStringLiteral("folder")); }
    QString path(const QString& relative) const { return folder() + QLatin1Char('/') + relative; }

    // Runs the driver (as the ordinary user when `ordinary`); returns what it printed.
    QString drive(bool ordinary, const QStringList& arguments) const
    {
        QStringList all = QStringList{database()} + arguments;
        QString program = QStringLiteral(QUILL_JOURNAL_DRIVER);
        if (ordinary) {
            all = QStringList{QStringLiteral("--reuid=%1").arg(ordinaryUser),
                              QStringLiteral("--regid=%1").arg(ordinaryUser),
                              QStringLiteral("--clear-groups"),
                              program} +
                  all;
            program = QStringLiteral("setpriv");
        }
        QProcess driver;
        driver.start(program, all);
        if (!driver.waitForFinished(120000)) {
            driver.kill();
            driver.waitForFinished();
            return QStringLiteral("<did not finish>");
        }
        return QString::fromUtf8(driver.readAllStandardOutput() + driver.readAllStandardError());
    }

    CipherFixture::Tree snapshot(const CipherFixture::Tree& like) const
    {
        CipherFixture::Tree files;
        for (const auto& entry : like) {
            files[entry.first] = CipherFixture::readFile(path(entry.first));
        }
        return files;
    }

    // Rows of pending_command and optpath in the registry.
    QPair<int, int> registryRows() const
    {
        QPair<int, int> rows{-1, -1};
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(database());
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT COUNT(*) FROM pending_command")) && query.next()) {
                    rows.first = query.value(0).toInt();
                }
                if (query.exec(QStringLiteral("SELECT COUNT(*) FROM optpath")) && query.next()) {
                    rows.second = query.value(0).toInt();
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return rows;
    }

    void undoFaults()
    {
        ImmutableFile::setImmutable(path(QStringLiteral("sub/x.bin")), false);
        ImmutableFile::setImmutable(path(QStringLiteral("tail/last.bin")), false);
        ::chmod(QFile::encodeName(path(QStringLiteral("sub"))).constData(), 0755);
        QDir().rename(path(QStringLiteral("sub.moved")), path(QStringLiteral("sub")));
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("needs root for chattr +i and to run the driver as another user");
        }
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    void cleanup()
    {
        undoFaults();
        dir.reset();
    }

    void stopsWithTheRecordUntilTheCauseIsGone_data()
    {
        QTest::addColumn<QString>("action");  // what the driver does once sub/x.bin is transformed
        QTest::addColumn<bool>("ordinary");   // the driver runs as an ordinary user
        QTest::addColumn<bool>("laterFails"); // tail/last.bin made immutable before the walk, to fail it
        QTest::addColumn<QString>("reason");  // why x.bin cannot be put back
        QTest::newRow("a sub-folder renamed while the walk is inside it")
            << QStringLiteral("rename") << false << true << QStringLiteral("文件不存在");
        QTest::newRow("a sub-folder's permission removed during the walk")
            << QStringLiteral("lock") << true << false << QStringLiteral("没有权限打开它所在的文件夹");
        QTest::newRow("a finished file made immutable")
            << QStringLiteral("immutable") << false << true << QStringLiteral("只读文件");
    }
    void stopsWithTheRecordUntilTheCauseIsGone()
    {
        QFETCH(QString, action);
        QFETCH(bool, ordinary);
        QFETCH(bool, laterFails);
        QFETCH(QString, reason);
        // In walk order: a/ (put back first), sub/ (x done when the fault comes, y and z after it), tail/.
        CipherFixture::Tree original;
        quint32 seed = 1;
        for (const char* name :
             {"a/1.bin", "a/2.bin", "sub/x.bin", "sub/y.bin", "sub/z.bin", "tail/t.bin", "tail/last.bin"}) {
            original[QLatin1String(name)] = CipherFixture::randomBytes(3000 + 4096 * seed, seed);
            QVERIFY(CipherFixture::writeFile(path(QLatin1String(name)), original[QLatin1String(name)]));
            ++seed;
        }
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        if (ordinary) {
            QVERIFY(giveAway(dir->path()));
        }
        const QString x = path(QStringLiteral("sub/x.bin"));
        const QString faultAt = action == QLatin1String("immutable") ? x : path(QStringLiteral("sub"));
        // One file a batch, so that the fault comes between the batches of sub/; one window for them all, so that the
        // pass back stops with batches of its own in flight on record, which the completion settles.
        QStringList arguments{QStringLiteral("encrypt"),
                              folder(),
                              password,
                              QStringLiteral("--batch"),
                              QStringLiteral("1048576"),
                              QStringLiteral("1"),
                              QStringLiteral("--window"),
                              QStringLiteral("1048576"),
                              QStringLiteral("64"),
                              QStringLiteral("--when-transformed"),
                              x,
                              action,
                              faultAt};
        if (laterFails) {
            arguments << QStringLiteral("--fail-after-check") << path(QStringLiteral("tail/last.bin"));
        }

        const QString stopped = drive(ordinary, arguments);
        QVERIFY2(stopped.contains(QLatin1String("status: UndoBlocked")), qPrintable(stopped));
        QVERIFY2(stopped.contains(QLatin1String("record kept")), qPrintable(stopped));
        QVERIFY2(stopped.contains(QStringLiteral("unreached: %1 (%2)").arg(x, reason)), qPrintable(stopped));
        // The file that failed first is named, then the one that could not be put back, and what to do.
        QVERIFY2(stopped.contains(QLatin1String("problem: ") + folder()), qPrintable(stopped));
        QVERIFY2(stopped.contains(QStringLiteral("无法访问以下文件")) &&
                     stopped.contains(QStringLiteral("没有文件丢失")),
                 qPrintable(stopped));
        QVERIFY(!stopped.contains(QStringLiteral("未能恢复原样")));
        // The failure the driver was told to cause is over; the fault in sub/ is what the user must undo.
        QVERIFY(ImmutableFile::setImmutable(path(QStringLiteral("tail/last.bin")), false) || !laterFails);

        for (const QString& command : {QStringLiteral("encrypt"), QStringLiteral("decrypt")}) {
            const QString refused = drive(ordinary, {command, folder(), password});
            QVERIFY2(refused.contains(QLatin1String("status: PendingRecovery")), qPrintable(refused));
        }

        // Completing while the cause is still there names the file and why, and changes nothing.
        const auto current = [&] {
            CipherFixture::Tree files;
            for (const auto& entry : original) {
                QString now = path(entry.first);
                if (action == QLatin1String("rename")) {
                    now.replace(path(QStringLiteral("sub/")), path(QStringLiteral("sub.moved/")));
                }
                files[entry.first] = CipherFixture::readFile(now);
            }
            return files;
        };
        const CipherFixture::Tree blocked = current();
        QCOMPARE(blocked.at(QStringLiteral("sub/x.bin")).size(), original.at(QStringLiteral("sub/x.bin")).size());
        const QString stillThere = drive(ordinary, {QStringLiteral("recover"), password});
        QVERIFY2(stillThere.contains(QLatin1String("status: TreeChanged")), qPrintable(stillThere));
        QVERIFY2(stillThere.contains(QStringLiteral("problem: %1 (%2)").arg(x, reason)), qPrintable(stillThere));
        QVERIFY2(stillThere.contains(QLatin1String("record kept")), qPrintable(stillThere));
        QVERIFY(current() == blocked);

        // Undone as a user would: the folder renamed back, its permission given back, chattr -i.
        if (action == QLatin1String("rename")) {
            QVERIFY(QDir().rename(path(QStringLiteral("sub.moved")), path(QStringLiteral("sub"))));
        } else if (action == QLatin1String("lock")) {
            QCOMPARE(::chmod(QFile::encodeName(path(QStringLiteral("sub"))).constData(), 0755), 0);
        } else {
            QVERIFY(ImmutableFile::setImmutable(x, false));
        }
        const QString completed = drive(ordinary, {QStringLiteral("recover"), password});
        QVERIFY2(completed.contains(QLatin1String("status: UndoCompleted")), qPrintable(completed));
        QVERIFY2(!completed.contains(QLatin1String("unrestored")), qPrintable(completed));
        QVERIFY(snapshot(original) == original);
        // Nothing waits and nothing is registered: the folder is as before the command.
        QCOMPARE(registryRows(), qMakePair(0, 0));
    }
};

QTEST_GUILESS_MAIN(TestBlockedPassBack)
#include "tst_blockedpassback.moc"
