// quillbox-cli as a user runs it: the real program started with QProcess in a temporary folder that holds its Mdata
// and the folder it works on; the bytes of the files, the list and the record checked from outside afterwards.
#include "cipher/CipherFixture.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "support/InterruptedEncryption.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>

// Each test starts the program as a child process, one run per command, and judges it by its exit
// code, its two output streams and the bytes left on disk. init builds a fresh tree from
// original(), cli runs one command beside it, and readTree reads the same names back to compare
// with original() or the reference transform. What one command leaves in the temporary folder is
// what the next one finds, so the order of runs inside a test matters. The lock and interruption
// tests also prepare that state from the test process itself, and the Ctrl+C test drives its own
// process.
class TestCli : public QObject
{
    Q_OBJECT

    struct Ran
    {
        // Stays -1 when cli returns an empty Ran (not started, timed out or crashed), which
        // matches none of the codes 0, 1 and 2 that the tests expect.
        int exitCode = -1;
        QString out;
        QString err;
    };

    std::unique_ptr<QTemporaryDir> dir;
    // Mixes Chinese, a space and ASCII, so the UTF-8 sent through standard input must give the
    // same key as the QString handed to referenceKey. Its 8 characters also clear the
    // six-character minimum.
    const QString password = QStringLiteral("命令行 pass");

    QString folder() const { return dir->filePath(QStringLiteral("folder")); }
    QString database() const { return dir->filePath(QStringLiteral("Mdata")); }

    // Built anew on each call: comparing against it later relies on randomBytes giving the same
    // bytes for the same size and seed.
    static CipherFixture::Tree original()
    {
        // Covers an empty file, a non-ASCII name in a subfolder-free path, and a file of 2097157
        // bytes, 5 past a 2 MiB boundary. statusAfterChanges counts on there being exactly four
        // files.
        return {{QStringLiteral("a.txt"), QByteArrayLiteral("first file")},
                {QStringLiteral("sub/b.bin"), CipherFixture::randomBytes(2 * 1024 * 1024 + 5, 3)},
                {QStringLiteral("sub/empty"), QByteArray()},
                {QStringLiteral("名字.txt"), QByteArrayLiteral("中文名字的文件")}};
    }

    // Looks only at the names in original(): a file added later, such as added.txt or large0.bin,
    // is not in the result and needs a check of its own.
    CipherFixture::Tree readTree() const
    {
        CipherFixture::Tree tree;
        for (const auto& entry : original()) {
            tree[entry.first] = CipherFixture::readFile(folder() + QLatin1Char('/') + entry.first);
        }
        return tree;
    }

    // Runs the program in the temporary folder, `input` on its standard input (then closed).
    Ran cli(const QStringList& arguments, const QString& input = QString()) const
    {
        QProcess process;
        // Relative arguments such as "folder" resolve against this, and so name the same place as
        // folder().
        process.setWorkingDirectory(dir->path());
        process.start(QStringLiteral(QUILL_CLI), arguments);
        if (!process.waitForStarted()) {
            return {};
        }
        process.write(input.toUtf8());
        // Gives the program an end of input, so a read for a password that was not supplied ends
        // instead of waiting until the timeout.
        process.closeWriteChannel();
        // Two minutes at most. A crash is treated like a timeout, so its exit code never passes
        // for one the program chose.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            return {};
        }
        return {process.exitCode(),
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // The newline ends the first line, from which the program takes the password.
    Ran encrypt() const
    {
        return cli({QStringLiteral("encrypt"), folder(), QStringLiteral("--password-stdin")},
                   password + QLatin1Char('\n'));
    }

    // One folder a line. Skipping empty parts drops the piece after the last newline, so one
    // listed folder gives one entry and an empty output gives an empty list.
    QStringList listed() const
    {
        return cli({QStringLiteral("list")}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    // Qt Test calls this before every test function and again before every data row, so no row
    // sees files or a registry left by another.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        for (const auto& [name, content] : original()) {
            QVERIFY(CipherFixture::writeFile(folder() + QLatin1Char('/') + name, content));
        }
    }

    // Every byte encrypted as the transform says, and back; the folder given relative, as typed, listed as the folder
    // dialog would give it.
    void encryptThenDecrypt()
    {
        const Ran encrypted =
            cli({QStringLiteral("encrypt"), QStringLiteral("./folder/sub/../"), QStringLiteral("--password-stdin")},
                password + QLatin1Char('\n'));
        QCOMPARE(encrypted.exitCode, 0);
        QVERIFY2(encrypted.out.contains(QStringLiteral("文件夹加密完成！")), qPrintable(encrypted.out + encrypted.err));
        // The expected bytes come from the fixture's own transform and key, not from the program,
        // so an error made alike in encrypting and decrypting still shows up here.
        QCOMPARE(readTree(), CipherFixture::referenceTransform(original(), CipherFixture::referenceKey(password)));
        QCOMPARE(listed(), QStringList{folder()});

        // Encrypted through a relative path, decrypted through the absolute one: both must lead to
        // the same entry in the registry.
        const Ran decrypted = cli({QStringLiteral("decrypt"), folder(), QStringLiteral("--password-stdin")},
                                  password + QLatin1Char('\n'));
        QCOMPARE(decrypted.exitCode, 0);
        QVERIFY2(decrypted.out.contains(QStringLiteral("文件夹解密完成！")), qPrintable(decrypted.out + decrypted.err));
        QCOMPARE(readTree(), original());
        QCOMPARE(listed(), QStringList());
    }

    // Refused or wrong: the exit code, the program's message on standard error, and not a byte changed.
    void refusals_data()
    {
        QTest::addColumn<bool>("encryptFirst");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("input");
        // 1 is a command refused after its usage was accepted, 2 is wrong usage; refusals() checks
        // more for the latter.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        const QString stdinOption = QStringLiteral("--password-stdin");
        // Long enough to pass the length rule, so it is refused for not matching.
        QTest::newRow("wrong password") << true
                                        << QStringList{QStringLiteral("decrypt"), QStringLiteral("folder"), stdinOption}
                                        << QStringLiteral("wrong-password\n") << 1
                                        << QStringLiteral("密码错误，无法解密！");
        // Five characters, one short of the minimum of six.
        QTest::newRow("short password") << false
                                        << QStringList{QStringLiteral("encrypt"), QStringLiteral("folder"), stdinOption}
                                        << QStringLiteral("12345\n") << 1
                                        << QStringLiteral("请选择文件夹并输入≥6位密码！");
        QTest::newRow("decrypt not encrypted")
            << false << QStringList{QStringLiteral("decrypt"), QStringLiteral("folder"), stdinOption}
            << QStringLiteral("whatever1\n") << 1 << QStringLiteral("该文件夹未加密，无需解密！");
        // A valid new password, so the refusal comes from the folder's state and not from the
        // input.
        QTest::newRow("encrypt twice") << true
                                       << QStringList{QStringLiteral("encrypt"), QStringLiteral("folder"), stdinOption}
                                       << QStringLiteral("another-pw\n") << 1
                                       << QStringLiteral("该文件夹已加密，禁止重复加密！");
        // The %1 is left open here because Qt Test runs the data function before init(), when the
        // row's temporary folder does not exist yet; refusals() fills it in.
        QTest::newRow("hide inside encrypted")
            << true << QStringList{QStringLiteral("hide"), QStringLiteral("folder/sub")} << QString() << 1
            << QStringLiteral("位于已加密的文件夹“%1”里面，不能隐藏！");
        QTest::newRow("show inside encrypted")
            << true << QStringList{QStringLiteral("show"), QStringLiteral("folder/sub")} << QString() << 1
            << QStringLiteral("位于已加密的文件夹“%1”里面，不能显示！");
        // Standard input is a pipe here, not a terminal to ask on, so the message has to point to
        // the option.
        QTest::newRow("no password on a pipe")
            << false << QStringList{QStringLiteral("encrypt"), QStringLiteral("folder")} << QString() << 2
            << QStringLiteral("--password-stdin");
        QTest::newRow("empty standard input")
            << false << QStringList{QStringLiteral("encrypt"), QStringLiteral("folder"), stdinOption} << QString() << 2
            << QStringLiteral("第一行给出密码");
        QTest::newRow("unknown command") << false << QStringList{QStringLiteral("scramble"), QStringLiteral("folder")}
                                         << QString() << 2 << QStringLiteral("未知的命令：scramble");
        QTest::newRow("unknown option") << false << QStringList{QStringLiteral("list"), QStringLiteral("--fast")}
                                        << QString() << 2 << QStringLiteral("未知的选项：--fast");
        QTest::newRow("folder missing") << false << QStringList{QStringLiteral("encrypt")} << QString() << 2
                                        << QStringLiteral("需要一个文件夹");
        QTest::newRow("password for list") << false << QStringList{QStringLiteral("list"), stdinOption} << QString()
                                           << 2 << QStringLiteral("不能使用 --password-stdin");
        QTest::newRow("forget with encrypt")
            << false << QStringList{QStringLiteral("encrypt"), QStringLiteral("folder"), QStringLiteral("--forget")}
            << QString() << 2 << QStringLiteral("--forget 只能用于 decrypt");
    }

    void refusals()
    {
        QFETCH(bool, encryptFirst);
        QFETCH(QStringList, arguments);
        QFETCH(QString, input);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        if (encryptFirst) {
            QCOMPARE(encrypt().exitCode, 0);
        }
        // Taken after the optional encryption, so the comparison below covers only what the
        // refused command did.
        const CipherFixture::Tree before = readTree();
        const Ran ran = cli(arguments, input);
        QCOMPARE(ran.exitCode, exitCode);
        // arg() is called only when there is a %1 to fill, since Qt prints a warning for a string
        // without one.
        QVERIFY2(ran.err.contains(message.contains(QLatin1String("%1")) ? message.arg(folder()) : message),
                 qPrintable(ran.err));
        QCOMPARE(ran.out, QString());
        QCOMPARE(readTree(), before);
        // Wrong usage is found before Mdata is opened, let alone made.
        if (exitCode == 2) {
            // The rows with exit code 2 all have encryptFirst false, so this demands that Mdata is
            // absent.
            QCOMPARE(QFileInfo::exists(database()), encryptFirst);
        }
    }

    // Another running copy holds the lock beside Mdata: refused before the password is read, nothing changed.
    void lockHeldByAnotherCopy()
    {
        // The test process holds the lock, so to the program started next it belongs to another
        // process.
        QCOMPARE(InstanceLock::take(database()), InstanceLock::State::Held);
        const Ran ran = encrypt();
        // Released before any check: a failing QCOMPARE returns from the test at once and would
        // leave the lock held. The listing at the end also needs it free.
        InstanceLock::release();
        QCOMPARE(ran.exitCode, 1);
        QVERIFY2(ran.err.contains(QStringLiteral("无法取得锁文件 Mdata.lock")), qPrintable(ran.err));
        QVERIFY2(ran.err.contains(QStringLiteral("另一个正在运行的 Quillbox 正在使用它")), qPrintable(ran.err));
        QCOMPARE(readTree(), original());
        QCOMPARE(listed(), QStringList());
    }

    // Outside any encrypted folder: hidden (the parent's .hidden names it), then shown again as it was.
    void hideThenShow()
    {
        const QString list = dir->filePath(QStringLiteral(".hidden"));
        const Ran hidden = cli({QStringLiteral("hide"), QStringLiteral("folder")});
        QCOMPARE(hidden.exitCode, 0);
        QVERIFY2(hidden.out.contains(QStringLiteral("文件夹已隐藏：\n%1").arg(folder())),
                 qPrintable(hidden.out + hidden.err));
        // Just the folder's name and a newline, not its path, as the list lies in the parent
        // folder.
        QCOMPARE(CipherFixture::readFile(list), QByteArrayLiteral("folder\n"));
        const Ran shown = cli({QStringLiteral("show"), QStringLiteral("folder")});
        QCOMPARE(shown.exitCode, 0);
        QVERIFY2(shown.out.contains(QStringLiteral("文件夹已显示：\n%1").arg(folder())),
                 qPrintable(shown.out + shown.err));
        // Once its only name is taken out, the list file is removed rather than left empty.
        QVERIFY(!QFileInfo::exists(list));
        QCOMPARE(readTree(), original());
    }

    // A file changed, one removed, one added since the encryption: counted from the record, nothing changed.
    void statusAfterChanges()
    {
        QCOMPARE(encrypt().exitCode, 0);
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/a.txt"), QByteArrayLiteral("edited afterwards")));
        QVERIFY(QFile::remove(folder() + QStringLiteral("/sub/empty")));
        QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/added.txt"), QByteArrayLiteral("new")));
        // Taken after the edits, so it shows that status itself writes nothing.
        const CipherFixture::Tree before = readTree();
        const Ran ran = cli({QStringLiteral("status"), QStringLiteral("folder")});
        QCOMPARE(ran.exitCode, 0);
        // Of the 4 recorded files, b.bin and 名字.txt are unchanged (2), a.txt was edited (1) and
        // sub/empty is gone (1). added.txt is counted apart, as it was never recorded, and is also
        // named.
        for (const QString& line : {QStringLiteral("加密时记录的文件共 4 个"),
                                    QStringLiteral("仍为加密状态，与记录一致：2 个"),
                                    QStringLiteral("加密之后被改动过：1 个"),
                                    QStringLiteral("找不到：1 个"),
                                    QStringLiteral("不在记录中的文件：1 个"),
                                    QStringLiteral("added.txt")}) {
            QVERIFY2(ran.out.contains(line), qPrintable(ran.out));
        }
        QCOMPARE(readTree(), before);
    }

    // A decryption whose folder is gone: its row removed only on purpose (--forget); without it, refused and kept.
    void missingFolder_data()
    {
        QTest::addColumn<bool>("forget");
        QTest::newRow("kept") << false;
        QTest::newRow("forgotten") << true;
    }

    void missingFolder()
    {
        QFETCH(bool, forget);
        QCOMPARE(encrypt().exitCode, 0);
        QVERIFY(QDir(folder()).removeRecursively());
        // The relative name must still lead to the recorded folder although nothing exists at that
        // path any more.
        QStringList arguments{QStringLiteral("decrypt"), QStringLiteral("folder"), QStringLiteral("--password-stdin")};
        if (forget) {
            arguments << QStringLiteral("--forget");
        }
        const Ran ran = cli(arguments, password + QLatin1Char('\n'));
        QCOMPARE(ran.exitCode, forget ? 0 : 1);
        // Success is reported on standard output and a refusal on standard error, so the stream to
        // search depends on the row.
        QVERIFY2((forget ? ran.out : ran.err)
                     .contains(forget ? QStringLiteral("已从列表中删除") : QStringLiteral("找不到文件夹")),
                 qPrintable(ran.out + ran.err));
        QCOMPARE(listed(), forget ? QStringList() : QStringList{folder()});
    }

    // An encryption cut short before its first batch: refused by another command, then completed by complete (after
    // a wrong password, which leaves the record).
    void completeInterrupted()
    {
        QVERIFY(RegistryDatabase::open(database()));
        // Kept in a variable and checked only after the connection is closed, because a failing
        // QVERIFY returns at once and would leave the database open.
        const bool recorded = recordEncryptionBeforeFirstBatch(folder(), password);
        QSqlDatabase::database().close();
        // The handle from the line above was a temporary and is gone by now; Qt warns when a
        // connection is removed while a handle to it is still in use.
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        QVERIFY(recorded);

        // The password is the right one, so it is the unfinished record that causes the refusal.
        const Ran refused =
            cli({QStringLiteral("decrypt"), QStringLiteral("folder"), QStringLiteral("--password-stdin")},
                password + QLatin1Char('\n'));
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("被意外中断")) &&
                     refused.err.contains(QStringLiteral("quillbox-cli complete")),
                 qPrintable(refused.err));

        const Ran wrong =
            cli({QStringLiteral("complete"), QStringLiteral("--password-stdin")}, QStringLiteral("not-the-password\n"));
        QCOMPARE(wrong.exitCode, 1);
        QVERIFY2(wrong.err.contains(QStringLiteral("密码错误，无法完成中断的加密！")), qPrintable(wrong.err));
        QCOMPARE(readTree(), original());

        // No folder is named: complete takes it from the record. That this works also shows that
        // the wrong password before it did not use the record up.
        const Ran completed =
            cli({QStringLiteral("complete"), QStringLiteral("--password-stdin")}, password + QLatin1Char('\n'));
        QCOMPARE(completed.exitCode, 0);
        QVERIFY2(completed.out.contains(QStringLiteral("中断的加密已完成！")),
                 qPrintable(completed.out + completed.err));
        QCOMPARE(readTree(), CipherFixture::referenceTransform(original(), CipherFixture::referenceKey(password)));
        QCOMPARE(listed(), QStringList{folder()});
        // Without a password or any input this still ends normally, as there is nothing left to
        // complete.
        QCOMPARE(cli({QStringLiteral("complete")}).out, QStringLiteral("没有需要完成的中断操作。\n"));
    }

    // Ctrl+C once the walk has reported: the cancel goes on record, the walk turns back between two batches and every
    // file is as it was, nothing listed. Every read below the folder waits 50 ms (tests/ui/SlowDisk, preloaded), so
    // the walk (72 reads of 1 MiB in batches of 32: 3.6 s at the least) is still in its first batches when the signal
    // comes, whatever the machine.
    void interruptDuringWalk()
    {
#ifndef QUILL_SLOWDISK
        QSKIP("needs the slowed disk (Linux)");
#else
        for (int i = 0; i < 3; ++i) {
            QVERIFY(CipherFixture::writeFile(folder() + QStringLiteral("/large%1.bin").arg(i),
                                             CipherFixture::randomBytes(24 * 1024 * 1024, 10 + i)));
        }
        const CipherFixture::Tree before = readTree();
        // Not run through cli(), which returns only after the program has ended; this test must
        // read its output and signal it while it runs.
        QProcess process;
        process.setWorkingDirectory(dir->path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUILL_SLOWDISK));
        environment.insert(QStringLiteral("QUILL_SLOWDISK_READ"),
                           QStringLiteral("50:") + QFileInfo(folder()).canonicalFilePath());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUILL_CLI),
                      {QStringLiteral("encrypt"), folder(), QStringLiteral("--password-stdin")});
        QVERIFY(process.waitForStarted());
        process.write((password + QLatin1Char('\n')).toUtf8());
        process.closeWriteChannel();
        // Plain progress lines (standard error is a pipe): the walk's first report is the first with a percent.
        QByteArray err;
        // A percent sign counts only after the first 加密中, so one printed by an earlier step does
        // not trigger the signal too soon.
        const auto walkReported = [&err] {
            const qsizetype walking = err.indexOf(QStringLiteral("加密中").toUtf8());
            return walking >= 0 && err.indexOf('%', walking) >= 0;
        };
        // Also ends when the program exits early, so a failure shows up in the check below instead
        // of looping forever.
        while (!walkReported() && process.state() == QProcess::Running) {
            process.waitForReadyRead(1000);
            // Appended, since each read empties the buffer and a progress line may arrive in
            // pieces.
            err += process.readAllStandardError();
        }
        QVERIFY2(walkReported(), err.constData());
        QCOMPARE(::kill(static_cast<pid_t>(process.processId()), SIGINT), 0);
        QVERIFY(process.waitForFinished(120000));
        err += process.readAllStandardError();
        const QString shown = QString::fromUtf8(err);
        // A program killed by SIGINT would be reported as CrashExit, so this shows that it handled
        // the signal and ended by itself.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(shown.contains(QStringLiteral("正在取消，已处理的文件正在恢复原样")) &&
                     shown.contains(QStringLiteral("已取消")),
                 qPrintable(shown));
        // readTree does not cover the large files. They are compared with == so that a failure
        // prints the file's name instead of its content.
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("/large%1.bin").arg(i);
            QVERIFY2(CipherFixture::readFile(folder() + name) == CipherFixture::randomBytes(24 * 1024 * 1024, 10 + i),
                     qPrintable(name));
        }
        QCOMPARE(readTree(), before);
        QVERIFY(listed().isEmpty());
        // Nothing to complete: the cancelled command has left no interrupted record behind.
        QCOMPARE(cli({QStringLiteral("complete")}).out, QStringLiteral("没有需要完成的中断操作。\n"));
#endif
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
