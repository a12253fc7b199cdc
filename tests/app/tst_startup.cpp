/*
 * Runs the program's start-up inside the test process and checks what a user would meet: the exit
 * code, the message boxes, the main window and the files left in the working directory. Each test
 * gets a fresh temporary directory as its current one, prepares files there, calls startOnce() and
 * then examines the Run it returns. Where two copies must compete for the lock, the real program
 * is started as a child process in the same directory. The application object and the process-wide
 * Store are shared by the runs, so startOnce() clears up after each before the next begins.
 */
#include "app/Startup.h"
#include "cipher/CipherFixture.h"
#include "commands/StartFolder.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/Store.h"
#include "support/CommandButton.h"
#include "support/ImmutableFile.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TmpfsMount.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

// Records the folders the program asks the desktop to open, instead of starting a file manager.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by name through the meta-object system, so it has to stay a slot
    // with this name and a single QUrl argument; a rename has to be repeated in initTestCase(),
    // where the name is a plain string the compiler does not check.
    void openUrl(const QUrl& url) { urls.append(url); }
};

// Drives start-up in-process from a temporary working directory, as a user starting the program there.
class TestStartup : public QObject
{
    Q_OBJECT

private:
    // What is left of a run once start-up has returned. The initial exit code of -1 is neither the
    // 0 nor the 1 the tests expect, and windowShown stays false when start-up ends before its main
    // window appears.
    struct Run
    {
        int exitCode = -1;
        bool windowShown = false;
        QString styleWhileRunning;
        QList<MessageBoxAnswerer::Box> boxes;
    };

    // What a user does in the main window of a run, its boxes answered by the run's own answerer.
    using Session = std::function<void(QWidget& window, MessageBoxAnswerer& answerer)>;

    // Runs start-up once; the event loop is ended as soon as the main window is on screen, or once the session run
    // in it then is over.
    Run startOnce(const Session& session = {}, std::function<QAbstractButton*(QMessageBox*)> chooseButton = {})
    {
        Run run;
        MessageBoxAnswerer answerer;
        // Set before start-up begins, because a box can appear before there is a main window, as
        // the warning about a risky folder does.
        answerer.chooseButton = std::move(chooseButton);
        QTimer quitWhenShown;
        // The timer fires in whichever event loop is running, including that of a box shown before
        // the main window. Such a tick finds no visible main window and does nothing, so polling
        // goes on until the window is there or start-up returns without one. Capturing by
        // reference is sound because the timer is declared last and so destroyed before the other
        // locals it uses.
        connect(&quitWhenShown, &QTimer::timeout, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                // The window is recognised by its class name as a string, so the test needs no
                // header for it. Renaming that class would leave the condition false, and a run
                // that shows its window would then have nothing here to end it.
                if (window->inherits("Widget") && window->isVisible()) {
                    quitWhenShown.stop(); // the session's boxes run event loops of their own
                    run.windowShown = true;
                    run.styleWhileRunning = QApplication::style()->name();
                    if (session) {
                        // Runs to its end inside this timer tick, command boxes included; the quit
                        // below comes after it. A QVERIFY or QCOMPARE that fails in the session
                        // returns from the session alone, so the run still ends in the normal way
                        // and the test has to ask currentTestFailed() afterwards.
                        session(*window, answerer);
                    }
                    QCoreApplication::quit();
                    return;
                }
            }
        });
        quitWhenShown.start(10);
        // Blocks until the program's event loop has ended, which is why the timer is started
        // first.
        run.exitCode = runQuillbox(*qApp);
        // Holds the boxes of the whole run, those of start-up and those of the session together;
        // press() is what separates the boxes of one command.
        run.boxes = answerer.boxes;
        // Quitting closes the main window, which posts one more quit. A process of its own ends before it arrives;
        // here it would end the next run's first modal box at once.
        QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
        // The program keeps its connection for the whole run; between runs the test drops it.
        Store::close();
        return run;
    }

    // A file that cannot be opened reads as empty, so tests that need the file to exist check that
    // separately.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Opens the file on a side connection to look at it the way another tool would.
    template <typename F> static void inspect(const QString& path, F&& look)
    {
        {
            // The connection has a name of its own, apart from the default connection and the
            // names Store gives. The inner block ends the life of `db` before removeDatabase(),
            // since Qt warns that a connection is still in use while a handle to it exists.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            // A check that fails inside `look` returns from that callable alone, so the connection
            // is still closed and removed below.
            look(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    }

    // The box names the folder the program was started in and the cause, below the line it always had.
    static void verifyErrorBox(const Run& run, const QString& folder, const QString& cause)
    {
        // A start-up that failed is told from one that was refused or quit by its exit code: 1
        // here, while a second copy and a user who quits at the folder warning both end with 0.
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.windowShown);
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(run.boxes[0].title, QStringLiteral("错误"));
        const QStringList lines = run.boxes[0].text.split(QLatin1Char('\n'));
        // Checked before the lines are indexed: a shorter text then fails with the text itself in
        // the message instead of reading past the end of the list.
        QVERIFY2(lines.size() >= 3, qPrintable(run.boxes[0].text));
        QCOMPARE(lines[0], QStringLiteral("无法打开数据库！"));
        QCOMPARE(lines[1], QStringLiteral("文件夹：") + QDir::toNativeSeparators(folder));
        // Compared as a prefix, so the box may add details after the cause. With the cause
        // "磁盘空间不足" the third line has to begin with "原因：磁盘空间不足" and may go on from there.
        QVERIFY2(lines[2].startsWith(QStringLiteral("原因：") + cause), qPrintable(lines[2]));
    }

    // The real program started in the working directory, as the copy a user opened first; it holds the lock from
    // then on (it has no output to wait for, so the lock file naming it is what tells).
    static void startFirstCopy(QProcess& first, const QString& lockPath)
    {
        // The child gets the whole environment of the test plus one change, the offscreen
        // platform, so it needs no display. Its working directory is not set, so it inherits the
        // test's current one; the caller must already have changed to the folder whose lock is
        // meant.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(QUILL_PROGRAM), {});
        QVERIFY(first.waitForStarted(-1));
        // getLockInfo() fails while the lock file is missing or cannot be read in full, and the
        // result is then 0, which is no child's process id, so the wait goes on. The QLockFile
        // here is never locked; it just reads the file and leaves the lock as it is.
        const auto lockOwner = [&] {
            qint64 pid = 0;
            // The comparison below polls this for up to 240000 ms, four minutes. When it gives up
            // it returns from this helper alone, so callers check currentTestFailed() before
            // relying on the child.
            return QLockFile(lockPath).getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
        };
        // However long a loaded machine takes to start it: the lock's owner, not the time, is under test.
        QTRY_COMPARE_WITH_TIMEOUT(lockOwner(), first.processId(), 240000);
    }

    // Fills the fields and presses the button; returns the boxes shown meanwhile.
    static QList<MessageBoxAnswerer::Box>
    press(QWidget& window, MessageBoxAnswerer& answerer, bool encrypt, const QString& path, const QString& password)
    {
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(path);
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(password);
        // Remembers how many boxes the run had so far, so that the boxes of this command can be
        // cut out of the common list. With two boxes before and one during the command, mid(2)
        // returns just the third.
        const qsizetype before = answerer.boxes.size();
        if (!pressAndWait(window.findChild<QPushButton*>(encrypt ? QStringLiteral("btnEncrypt")
                                                                 : QStringLiteral("btnDecrypt")))) {
            qWarning("the command did not end");
        }
        return answerer.boxes.mid(before);
    }

    static void verifyLockRefusal(const QList<MessageBoxAnswerer::Box>& boxes,
                                  bool encrypt,
                                  const QString& lockPath,
                                  const QString& reason)
    {
        // The count comes first because the lines below index the list; with no box at all they
        // would read past its end.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"));
        // The whole text is compared, so any change of wording in the program has to be made here
        // too. Both arguments go to a single arg() call, which replaces them in one pass: a path
        // that happens to contain "%2" is left as it is.
        QCOMPARE(
            boxes[0].text,
            QStringLiteral("无法取得锁文件 Mdata.lock，文件夹未做任何改动：\n%1（%2）\n\n本程序用数据库文件 Mdata "
                           "旁边的这个文件保证同一时间只有一个 Quillbox 在加密或解密，两个同时处理同一个文件夹会"
                           "损坏其中的文件。\n\n如果锁文件无法创建，请释放磁盘空间，或确认 Mdata 所在的文件夹可以"
                           "写入；如果另一个 Quillbox 正在运行（它可能只显示在系统托盘中），请先退出它。然后重试。")
                .arg(lockPath, reason));
    }

    // Takes the names from `like` and the contents from the disk, so the result can be compared
    // with an expected tree by ==. The names stay the same through encryption in these tests; what
    // differs is the content.
    static CipherFixture::Tree readTree(const QString& root, const CipherFixture::Tree& like)
    {
        CipherFixture::Tree tree;
        for (const auto& entry : like) {
            tree[entry.first] = CipherFixture::readFile(root + QLatin1Char('/') + entry.first);
        }
        return tree;
    }

    // The directory the test program was started in, put back after each test so that the next one
    // does not begin in a deleted folder.
    QString originalDir;
    std::unique_ptr<QTemporaryDir> workDir;
    UrlRecorder urlRecorder;

private slots:
    // Registered once for all tests. The handler is a member of this object, so it outlives the
    // registration, which cleanupTestCase() takes back.
    void initTestCase() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlRecorder, "openUrl"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // Qt Test calls this before each test function and, for those with data, before each row, so
    // every row starts in an empty directory with neither Mdata nor a lock file.
    void init()
    {
        originalDir = QDir::currentPath();
        workDir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(workDir->path()));
    }
    // Leaves the directory first and deletes it second, because some platforms refuse to remove
    // the current directory of a process. The reset removes everything the test left there.
    void cleanup()
    {
        QDir::setCurrent(originalDir);
        workDir.reset();
    }

    void firstStartCreatesTheTableAndLaterStartsKeepIt()
    {
        // Picks a style other than the one expected below, so that the check for "fusion" proves
        // start-up sets the style itself and overrides an earlier choice.
        QApplication::setStyle(QStringLiteral("Windows")); // as if named on the command line
        const Run first = startOnce();
        QCOMPARE(first.exitCode, 0);
        QVERIFY(first.windowShown);
        QVERIFY(first.boxes.isEmpty());
        QCOMPARE(first.styleWhileRunning.toLower(), QStringLiteral("fusion"));
        QVERIFY(!QFile::exists(workDir->filePath(QStringLiteral("Mdata.lock"))));

        const QString mdata = workDir->filePath(QStringLiteral("Mdata"));
        QVERIFY(QFile::exists(mdata));
        inspect(mdata, [](QSqlDatabase& db) {
            // SQLite keeps the text of the CREATE statement in sqlite_master, spacing between the
            // columns included, so this pins the exact definition. A new column or a different
            // constraint shows up here.
            QSqlQuery query(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name='optpath'"), db);
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(),
                     QStringLiteral("CREATE TABLE optpath (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL "
                                    "UNIQUE,pwd TEXT,flag BOOL)"));
            // This row is the marker for the second start: were the table dropped or made anew,
            // the row would be gone, and a start that added rows of its own would fail the check
            // that no second row follows.
            QSqlQuery insert(db);
            QVERIFY(insert.exec(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES ('C:/kept', "
                                               "'$argon2id$stand-in', 1)")));
        });

        QCOMPARE(startOnce().exitCode, 0);
        inspect(mdata, [](QSqlDatabase& db) {
            QSqlQuery query(QStringLiteral("SELECT name FROM optpath"), db);
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("C:/kept"));
            QVERIFY(!query.next());
        });
    }

    void startFolderRisk_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::addColumn<int>("risk");
        // The enum values travel through the data table as int, and the test casts its result the
        // same way before comparing.
        const int none = int(StartFolderRisk::None);
        const int temporary = int(StartFolderRisk::Temporary);
        const int system = int(StartFolderRisk::System);
        // Against the temporary folder and the Windows folder below, as Qt gives them on Windows (with "/"), and
        // Linux's, where there is no Windows folder.
        QTest::newRow("the desktop") << "C:/Users/li/Desktop/文件夹加密工具" << true << none;
        QTest::newRow("the temporary folder") << "C:/Users/li/AppData/Local/Temp" << true << temporary;
        // This row and the next two stand for folders that archive programs unpack into. Their
        // names, beginning with "Temp1_", "7zO" or "Rar$", make the difference: the row after them
        // lies in the same temporary folder and is no risk.
        QTest::newRow("Explorer's folder of a zip")
            << "C:/Users/li/AppData/Local/Temp/Temp1_quillbox-win64.zip/quillbox" << true << temporary;
        QTest::newRow("7-Zip's") << "C:/Users/li/AppData/Local/Temp/7zO4A2B1C3D" << true << temporary;
        QTest::newRow("WinRAR's") << "C:/Users/li/AppData/Local/Temp/Rar$EXa1234.5678/quillbox" << true << temporary;
        QTest::newRow("a folder of one's own in the temporary folder")
            << "C:/Users/li/AppData/Local/Temp/我的工具" << true << none;
        // "Temp2" begins with the text of the temporary folder's path but does not lie in it, so a
        // plain comparison of prefixes would wrongly report it. "C:/Windows.old/x" further down
        // does the same for the Windows folder.
        QTest::newRow("beside the temporary folder") << "C:/Users/li/AppData/Local/Temp2" << true << none;
        // Differs from the "C:/Windows" passed by the test in letter case alone, so it matches
        // only because the comparison ignores case. The last row, "/TMP", is the opposite:
        // compared with case it is not "/tmp".
        QTest::newRow("System32, run as administrator") << "C:/WINDOWS/system32" << true << system;
        QTest::newRow("the Windows folder itself") << "c:/windows" << true << system;
        QTest::newRow("a folder named like it") << "C:/Windows.old/x" << true << none;
        // The shape of the directories the tests here run in. If such a folder counted as
        // temporary, an ordinary start would show a warning box and the tests that expect no boxes
        // would fail.
        QTest::newRow("Linux, a test's folder in /tmp") << "/tmp/tst_startup-Ab12Cd" << false << none;
        QTest::newRow("Linux, File Roller's") << "/tmp/.fr-Ab12Cd/quillbox" << false << temporary;
        QTest::newRow("Linux, /tmp itself") << "/tmp" << false << temporary;
        QTest::newRow("Linux, letter case counts") << "/TMP" << false << none;
    }
    void startFolderRisk()
    {
        QFETCH(QString, folder);
        QFETCH(bool, caseInsensitive);
        QFETCH(int, risk);
        // The leading "::" is needed: inside this class the plain name means the test function
        // itself, which hides the global function under test.
        const StartFolderRisk found =
            caseInsensitive ? ::startFolderRisk(folder,
                                                QStringLiteral("C:/Users/li/AppData/Local/Temp"),
                                                QStringLiteral("C:/Windows"),
                                                Qt::CaseInsensitive)
                            : ::startFolderRisk(folder, QStringLiteral("/tmp"), QString(), Qt::CaseSensitive);
        QCOMPARE(int(found), risk);
    }

    // Started where Mdata would be cleaned away: a box says so before the database is opened; quitting there leaves
    // no Mdata behind, going on keeps the list there and names it on the list's tooltip.
    void riskyStartFolderIsWarnedAbout_data()
    {
        QTest::addColumn<bool>("systemFolder"); // else the folder an archive program unpacked a zip into
        QTest::addColumn<bool>("goOn");
        QTest::newRow("Explorer's folder of a zip, quit") << false << false;
        QTest::newRow("Explorer's folder of a zip, go on") << false << true;
        QTest::newRow("the system folder, quit") << true << false;
    }
    void riskyStartFolderIsWarnedAbout()
    {
        QFETCH(bool, systemFolder);
        QFETCH(bool, goOn);
        // The name imitates the folder Explorer unpacks a zip into, with the X's replaced by
        // random characters. It has to be directly in the temporary folder for the name to count,
        // so it is not made inside workDir.
        QTemporaryDir unpacked(QDir::tempPath() + QStringLiteral("/Temp1_quillbox-win64.zip-XXXXXX"));
        QVERIFY(unpacked.isValid());
        const QString folder = systemFolder ? workDir->filePath(QStringLiteral("System32"))
                                            : unpacked.filePath(QStringLiteral("quillbox"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir::setCurrent(folder));
        if (systemFolder) {
            // Makes workDir play the Windows folder, so that its System32 subfolder is a system
            // folder without touching a real one.
            qputenv("SystemRoot", workDir->path().toUtf8());
        }
        // Runs on every way out of the test, a failed check included. As it is declared after
        // `unpacked`, it runs before that is destroyed, so the process has left the folder by the
        // time it is removed; and the variable does not reach the next row.
        const auto restore = qScopeGuard([&] {
            qunsetenv("SystemRoot");
            QDir::setCurrent(workDir->path());
        });

        QString tooltip;
        const Run run = startOnce(
            [&](QWidget& window, MessageBoxAnswerer&) {
                // Read during the session, while the window exists. If the user quits at the
                // warning, the session does not run and the tooltip stays empty, which is why it
                // is checked for goOn alone.
                tooltip = window.findChild<QTableView*>(QStringLiteral("tableView"))->toolTip();
            },
            [goOn](QMessageBox* box) -> QAbstractButton* {
                // Finds the button by its label, since the label is what the user chooses by:
                // "仍然继续" goes on, "退出" quits.
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == (goOn ? QStringLiteral("仍然继续") : QStringLiteral("退出"))) {
                        return button;
                    }
                }
                return nullptr;
            });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(run.boxes[0].title, QStringLiteral("注意"));
        const QString text = run.boxes[0].text;
        QVERIFY2(text.startsWith((systemFolder ? QStringLiteral("本程序是在系统文件夹中启动的：\n")
                                               : QStringLiteral("本程序是从临时文件夹中启动的：\n")) +
                                 QDir::toNativeSeparators(folder) + QLatin1Char('\n')),
                 qPrintable(text));
        QVERIFY2(text.contains(systemFolder ? QStringLiteral("不要以管理员身份运行")
                                            : QStringLiteral("解压到一个固定的文件夹")),
                 qPrintable(text));
        const QString mdata = QDir(folder).filePath(QStringLiteral("Mdata"));
        // One flag decides both: going on shows the window and creates Mdata, quitting does
        // neither, which shows that the question comes before the database is opened.
        QCOMPARE(run.windowShown, goOn);
        QCOMPARE(QFile::exists(mdata), goOn);
        QVERIFY(!QFile::exists(mdata + QStringLiteral(".lock")));
        if (goOn) {
            QCOMPARE(tooltip, QStringLiteral("文件夹列表保存在：") + QDir::toNativeSeparators(mdata));
        }
    }

    void unusableDatabaseIsReportedAndLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("cause");
        // 32 bytes repeated 200 times make 6400, well beyond SQLite's 100-byte file header. The
        // content must not be empty, because SQLite accepts an empty file as a new database.
        QTest::newRow("not a database") << QByteArray("this is a text file, not SQLite\n").repeated(200)
                                        << QStringLiteral("Mdata 已损坏，或不是数据库文件。");
        QTest::newRow("optpath of another shape") << QByteArray() << QStringLiteral("Mdata 不是本程序的数据库文件。");
    }
    void unusableDatabaseIsReportedAndLeftAlone()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, cause);
        const QString mdata = workDir->filePath(QStringLiteral("Mdata"));
        // Empty content marks the row whose file has to be built by SQLite: a valid database with
        // a table of the expected name but other columns. Its bytes are then read back, so both
        // rows end with the same comparison of the file before and after.
        if (content.isEmpty()) {
            inspect(mdata, [](QSqlDatabase& db) {
                QSqlQuery query(db);
                QVERIFY(query.exec(QStringLiteral("CREATE TABLE optpath (path TEXT, secret TEXT)")));
                QVERIFY(query.exec(QStringLiteral("INSERT INTO optpath VALUES ('C:/x', 'y')")));
            });
            content = readAll(mdata);
        } else {
            QFile file(mdata);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        verifyErrorBox(startOnce(), workDir->path(), cause);
        QCOMPARE(readAll(mdata), content);
    }

    void databaseThatCannotBeOpened()
    {
        // No Mdata yet, and the folder cannot be written: SQLite cannot create the file.
        ImmutableFile lockedDir(workDir->path());
        // The immutable attribute holds for root as well, whereas removing write permission from
        // the folder would not stop a test run as root.
        QVERIFY2(lockedDir.isSet(), "chattr +i failed");
        verifyErrorBox(startOnce(), workDir->path(), QStringLiteral("无法在这个文件夹中创建或写入数据库文件 Mdata"));
        QVERIFY(!QFile::exists(workDir->filePath(QStringLiteral("Mdata"))));
    }

    // Started on a full disk with no Mdata yet: the file can be created, but not its tables.
    void databaseOnAFullDisk()
    {
        const QString diskPath = workDir->filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(diskPath));
        TmpfsMount disk(diskPath, 1024 * 1024);
        if (!disk.isMounted()) {
            QSKIP("mounting a tmpfs needs root and a mount namespace of the test's own");
        }
        QFile filler(QDir(diskPath).filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // QFile buffers, so a write can succeed while the disk is already full; the flush is what
        // brings the error out. The disk holds 1 MiB, so the loop ends after at most 256 blocks of
        // 4096 bytes.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        QVERIFY(QDir::setCurrent(diskPath));
        // Declared after `disk` and therefore run before it is destroyed: a file system cannot be
        // unmounted normally while it holds the current directory of a process.
        const auto leaveDisk = qScopeGuard([this] { QDir::setCurrent(workDir->path()); });
        verifyErrorBox(startOnce(), diskPath, QStringLiteral("磁盘空间不足"));
    }

    void secondCopyIsRefusedWhileTheFirstRuns()
    {
        // Also gives the comparison at the end something to compare: the refused copy must leave
        // every byte of Mdata as it was.
        QCOMPARE(startOnce().exitCode, 0); // a registry with its tables, as the first copy found it
        const QString mdata = workDir->filePath(QStringLiteral("Mdata"));
        const QByteArray before = readAll(mdata);
        QProcess first;
        startFirstCopy(first, workDir->filePath(QStringLiteral("Mdata.lock")));
        if (QTest::currentTestFailed()) {
            return;
        }

        const Run second = startOnce();
        QCOMPARE(second.exitCode, 0);
        QVERIFY(!second.windowShown);
        QCOMPARE(second.boxes.size(), 1);
        QCOMPARE(second.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(second.boxes[0].title, QStringLiteral("提示"));
        QCOMPARE(
            second.boxes[0].text,
            QStringLiteral("Quillbox 已经在运行。请使用已打开的窗口。\n如果看不到窗口，请双击系统托盘图标恢复窗口。"));
        QCOMPARE(readAll(mdata), before);
        // The refusal must not disturb the copy that holds the lock, so that copy still has to be
        // running before the test ends it.
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        QVERIFY(first.waitForFinished());
    }

    void lockLeftByACopyThatIsGoneIsTakenOver_data()
    {
        QTest::addColumn<bool>("killedCopy");
        QTest::newRow("copy killed while running") << true;
        QTest::newRow("empty lock file, cut short while written") << false;
    }
    void lockLeftByACopyThatIsGoneIsTakenOver()
    {
        QFETCH(bool, killedCopy);
        const QString lockPath = workDir->filePath(QStringLiteral("Mdata.lock"));
        if (killedCopy) {
            QProcess first;
            startFirstCopy(first, lockPath);
            if (QTest::currentTestFailed()) {
                return;
            }
            first.kill(); // SIGKILL: the lock file stays behind
            // Waiting also collects the ended child. Until then its process id would still exist
            // on Unix, and the lock's owner would look alive to start-up.
            QVERIFY(first.waitForFinished());
        } else {
            QFile file(lockPath);
            // Opening for writing creates the file, and leaving the block closes it with nothing
            // in it, so it names no owner at all.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::exists(lockPath));

        const Run run = startOnce();
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.windowShown);
        QVERIFY(run.boxes.isEmpty());
        // Start-up took over the old lock and gave it up at its end; had it run without the lock,
        // the old file would still be here.
        QVERIFY(!QFile::exists(lockPath));
    }

    // A copy started while its lock file cannot be created runs and shows its list, but a command takes the lock
    // first: refused while it still cannot be created, refused once another copy has taken it meanwhile, done once
    // that copy is gone.
    void commandsTakeTheLockBeforeTouchingFiles_data()
    {
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("a folder in the lock file's place, encrypt") << false << true;
        QTest::newRow("a folder in the lock file's place, decrypt") << false << false;
        QTest::newRow("a full disk, encrypt") << true << true;
        QTest::newRow("a full disk, decrypt") << true << false;
    }
    void commandsTakeTheLockBeforeTouchingFiles()
    {
        QFETCH(bool, fullDisk);
        QFETCH(bool, encrypt);
        // The registry on a disk of its own, which can be filled; the folder on the ordinary one.
        const QString diskPath = workDir->filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(diskPath));
        std::unique_ptr<TmpfsMount> disk;
        if (fullDisk) {
            // Made while the disk is still empty: the first run needs room for its tables and its
            // lock, and the filler follows after it.
            disk = std::make_unique<TmpfsMount>(diskPath, 4 * 1024 * 1024);
            if (!disk->isMounted()) {
                QSKIP("mounting a tmpfs needs root and a mount namespace of the test's own");
            }
        }
        QVERIFY(QDir::setCurrent(diskPath));
        const auto leaveDisk = qScopeGuard([this] { QDir::setCurrent(workDir->path()); });
        const QString lockPath = QDir(diskPath).filePath(QStringLiteral("Mdata.lock"));
        const QString folder = workDir->filePath(QStringLiteral("folder"));
        const CipherFixture::Tree original{{QStringLiteral("a.txt"), QByteArrayLiteral("first file")},
                                           {QStringLiteral("sub/b.bin"), CipherFixture::randomBytes(70000, 5)}};
        for (const auto& [name, content] : original) {
            QVERIFY(CipherFixture::writeFile(folder + QLatin1Char('/') + name, content));
        }
        const QString password = QStringLiteral("lock-password");
        // The expected bytes come from the fixture's reference transform, not from the program, so
        // an error the program makes the same way in both directions would still be noticed.
        const CipherFixture::Tree encrypted =
            CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password));
        const QList<MessageBoxAnswerer::Box> success{
            {QMessageBox::Information,
             QStringLiteral("成功"),
             encrypt ? QStringLiteral("文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！")
                     : QStringLiteral("文件夹解密完成！\n包含：全子目录及文件")}};

        // The registry with its tables, and for a decryption the folder encrypted, while the lock is free.
        const Run prepared = startOnce([&](QWidget& window, MessageBoxAnswerer& answerer) {
            if (!encrypt) {
                QCOMPARE(press(window, answerer, true, folder, password).size(), 1);
            }
        });
        QCOMPARE(prepared.exitCode, 0);
        // Needed because the comparison inside the session ends just the session; without this the
        // test would go on with a folder that was not prepared.
        QVERIFY(!QTest::currentTestFailed());
        const CipherFixture::Tree before = encrypt ? original : encrypted;
        QVERIFY(readTree(folder, original) == before);

        if (fullDisk) {
            QFile filler(QDir(diskPath).filePath(QStringLiteral("filler")));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(64 * 1024, 'x');
            while (filler.write(block) == block.size() && filler.flush()) {
            }
        } else {
            // A directory with the lock's name keeps a file of that name from being created, and
            // is easily taken away again in the session.
            QVERIFY(QDir().mkdir(lockPath));
        }

        // Declared outside the session so that the code after the run can still end this process
        // if a check inside stopped the session early.
        QProcess other;
        // All three attempts are made in one run, so they show that the program asks for the lock
        // anew with each command and does not remember an earlier refusal.
        const Run run = startOnce([&](QWidget& window, MessageBoxAnswerer& answerer) {
            verifyLockRefusal(press(window, answerer, encrypt, folder, password),
                              encrypt,
                              lockPath,
                              QStringLiteral("无法创建"));
            QVERIFY(readTree(folder, original) == before);

            // The lock can be created again, and a copy started now takes it.
            QVERIFY(fullDisk ? QFile::remove(QDir(diskPath).filePath(QStringLiteral("filler")))
                             : QDir().rmdir(lockPath));
            startFirstCopy(other, lockPath);
            if (QTest::currentTestFailed()) {
                return;
            }
            verifyLockRefusal(press(window, answerer, encrypt, folder, password),
                              encrypt,
                              lockPath,
                              QStringLiteral("另一个正在运行的 Quillbox 正在使用它"));
            QVERIFY(readTree(folder, original) == before);

            // Killed, that copy leaves its lock behind; the command takes it over and runs.
            other.kill();
            // The child has to be collected before the next command, or its process id would still
            // count as a running owner and the command would be refused again.
            QVERIFY(other.waitForFinished());
            const QList<MessageBoxAnswerer::Box> done = press(window, answerer, encrypt, folder, password);
            QCOMPARE(done.size(), 1);
            QCOMPARE(done[0].title, success[0].title);
            QCOMPARE(done[0].text, success[0].text);
            // Shows who holds the lock after the command has ended: this very process, so the lock
            // is kept for the rest of the run and not given back after each command.
            qint64 owner = 0;
            QVERIFY(QLockFile(lockPath).getLockInfo(&owner, nullptr, nullptr));
            QCOMPARE(owner, QCoreApplication::applicationPid());
        });
        if (other.state() != QProcess::NotRunning) {
            other.kill();
            other.waitForFinished();
        }
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.windowShown);
        QVERIFY(readTree(folder, original) == (encrypt ? encrypted : original));
        QVERIFY(!QFile::exists(lockPath)); // released with the end of the run
    }

    void legacyPasswordsAreReplacedByVerifiers_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("writable") << false;
        QTest::newRow("read-only") << true;
    }
    void legacyPasswordsAreReplacedByVerifiers()
    {
        QFETCH(bool, readOnly);
        const QString mdata = workDir->filePath(QStringLiteral("Mdata"));
        const QStringList passwords = {QStringLiteral("Plain-Secret-One"), QStringLiteral("第二个明文密码XYZ")};
        inspect(mdata, [&](QSqlDatabase& db) {
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS optpath (id INTEGER PRIMARY KEY "
                                              "AUTOINCREMENT,name TEXT NOT NULL UNIQUE,pwd TEXT,flag BOOL)")));
            // The placeholders are filled in the order of the addBindValue() calls, name first and
            // password second, and both are bound again before each exec().
            QVERIFY(query.prepare(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES (?,?,1)")));
            for (int i = 0; i < passwords.size(); ++i) {
                query.addBindValue(QStringLiteral("C:/folder%1").arg(i));
                query.addBindValue(passwords[i]);
                QVERIFY(query.exec());
            }
            QVERIFY(query.exec(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES ('C:/null', NULL, 1)")));
        });
        const QByteArray before = readAll(mdata);
        {
            // The block limits the attribute to the one start-up; the file is compared and opened
            // again after it.
            std::unique_ptr<ImmutableFile> lock;
            if (readOnly) {
                lock = std::make_unique<ImmutableFile>(mdata);
                QVERIFY(lock->isSet());
            }
            const Run run = startOnce();
            QCOMPARE(run.exitCode, 0);
            QVERIFY(run.boxes.isEmpty());
        }
        const QByteArray after = readAll(mdata);
        for (const QString& password : passwords) {
            // Searches the raw bytes of the file, not its rows, so an old password left in a page
            // SQLite has freed would be found too; that is what secure_delete in the store's
            // connections prevents. SQLite's default text encoding is UTF-8, hence toUtf8(). The
            // expected value is readOnly itself: a writable file must no longer contain the
            // password, a read-only one must still have it.
            QCOMPARE(after.contains(password.toUtf8()), readOnly);
        }
        if (readOnly) {
            QCOMPARE(after, before);
        }

        // Whatever form the rows now have, they still match their own passwords and only those.
        QVERIFY(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE")).isValid());
        QSqlDatabase::database().setDatabaseName(mdata);
        QVERIFY(QSqlDatabase::database().open());
        FolderRegistry registry;
        for (int i = 0; i < passwords.size(); ++i) {
            const QString path = QStringLiteral("C:/folder%1").arg(i);
            QVERIFY(registry.isEncryptedFolder(path));
            QVERIFY(registry.isPasswordCorrect(path, passwords[i]));
            // Both passwords contain capital letters, so the lower-case form is a different
            // password: "第二个明文密码XYZ" becomes "第二个明文密码xyz", which must be refused whether the row
            // holds plain text or a verifier.
            QVERIFY(!registry.isPasswordCorrect(path, passwords[i].toLower()));
            QSqlQuery query;
            query.prepare(QStringLiteral("SELECT pwd FROM optpath WHERE name=?"));
            query.addBindValue(path);
            QVERIFY(query.exec() && query.next());
            QCOMPARE(PasswordVerifier::isVerifier(query.value(0).toString()), !readOnly);
        }
        QSqlQuery nullRow(QStringLiteral("SELECT pwd FROM optpath WHERE name='C:/null'"));
        QVERIFY(nullRow.next());
        // A row without a password is left without one: replacing NULL by a verifier would give
        // the folder a password nobody had set.
        QVERIFY(nullRow.value(0).isNull());
        QSqlDatabase::database().close();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }
};

// Creates the one QApplication that every startOnce() hands to the program, then runs the test
// functions one after another. The include after it brings in the meta-object code of the two
// Q_OBJECT classes, which is needed here because they are defined in a source file and not in a
// header.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
