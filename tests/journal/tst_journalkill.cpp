#include "cipher/CipherFixture.h"
#include "support/ImmutableFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

// Starts the headless driver on a real tree and a real Mdata, kills it with SIGKILL at random moments (during the
// command, during the pass back after a failure or a cancel, during the completion that follows, which is itself
// cancelled now and then), completes what it left with
// the driver again, and checks that every file is byte for byte what the registry says: the original bytes when the
// folder has no row, the reference transform when it has one, and no record left behind.
class TestJournalKill : public QObject
{
    Q_OBJECT

private:
    using Tree = std::map<QString, QByteArray>; // relative path -> content

    struct Report
    {
        int trials = 0;
        int kills = 0;
        int killsInCompletion = 0;
        int passesBack = 0;
        int cancels = 0;
        int killsInCancel = 0; ///< kills that left a cancel's pass back on record
        int addedFiles = 0;
        QStringList failures;
    };

    static QByteArray randomBytes(QRandomGenerator& random, qsizetype size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; i += 4) {
            const quint32 word = random.generate();
            for (qsizetype j = 0; j < 4 && i + j < size; ++j) {
                bytes[i + j] = static_cast<char>(word >> (8 * j));
            }
        }
        return bytes;
    }

    // Batches of 4 MiB from 256 files, several windows of them (the shipped batches would take the tree in one).
    static QStringList batches()
    {
        return {QStringLiteral("--batch"),
                QStringLiteral("4194304"),
                QStringLiteral("256"),
                QStringLiteral("--window"),
                QStringLiteral("8388608"),
                QStringLiteral("512")};
    }

    // Many small files in nested folders (several batches of them) and a few files of several chunks.
    static Tree makeTree(QRandomGenerator& random)
    {
        Tree tree;
        const qsizetype edges[] = {0, 1, 31, 4095, 4096, 4097};
        for (int i = 0; i < 700; ++i) {
            const qsizetype size = i < 6 ? edges[i] : random.bounded(9000);
            tree[QStringLiteral("d%1/s%2/f%3.bin").arg(i / 100).arg(i / 25 % 4).arg(i)] = randomBytes(random, size);
        }
        tree[QStringLiteral("big/one-chunk.bin")] = randomBytes(random, 1024 * 1024);
        tree[QStringLiteral("big/two-and-a-half.bin")] = randomBytes(random, 5 * 512 * 1024);
        tree[QStringLiteral("d3/three-and-a-bit.bin")] = randomBytes(random, 3 * 1024 * 1024 + 17);
        return tree;
    }

    static bool writeTree(const QString& root, const Tree& tree)
    {
        for (const auto& [relative, content] : tree) {
            const QString path = root + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
                return false;
            }
        }
        return true;
    }

    // The first file that differs from `expected`, or nothing.
    static QString firstDifference(const QString& root, const Tree& expected)
    {
        for (const auto& [relative, content] : expected) {
            QFile file(root + QLatin1Char('/') + relative);
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != content) {
                return relative;
            }
        }
        return {};
    }

    struct RegistryState
    {
        bool readable = false;
        bool registered = false;
        int pending = 0;
        bool cancelling = false; ///< a record says that it goes back after a cancel
    };

    static RegistryState readRegistry(const QString& database, const QString& folder, const QString& connection)
    {
        RegistryState state;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(database);
            if (db.open()) {
                QSqlQuery row(db);
                row.prepare(QStringLiteral("SELECT COUNT(*) FROM optpath WHERE name=? AND flag=1"));
                row.addBindValue(folder);
                QSqlQuery pending(db);
                state.readable = row.exec() && row.next() &&
                                 pending.exec(QStringLiteral("SELECT COUNT(*), SUM(undoing=2) FROM pending_command")) &&
                                 pending.next();
                state.registered = state.readable && row.value(0).toInt() > 0;
                state.pending = state.readable ? pending.value(0).toInt() : 0;
                state.cancelling = state.readable && pending.value(1).toInt() > 0;
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return state;
    }

    // Each record as "undoing <n>, cancel <n>", oldest first; with `statement`, run first on the same file (a record
    // damaged behind the program's back).
    static QStringList records(const QString& database, const QString& statement = QString())
    {
        QStringList rows;
        const QString connection = QStringLiteral("records");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(database);
            if (db.open()) {
                QSqlQuery query(db);
                if (!statement.isEmpty() && (!query.exec(statement) || query.numRowsAffected() != 1)) {
                    rows << QStringLiteral("cannot damage: ") + query.lastError().text();
                }
                if (query.exec(QStringLiteral("SELECT undoing,cancel_requested FROM pending_command ORDER BY id"))) {
                    while (query.next()) {
                        rows << QStringLiteral("undoing %1, cancel %2")
                                    .arg(query.value(0).toInt())
                                    .arg(query.value(1).toInt());
                    }
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return rows;
    }

    static Tree readTree(const QString& root, const Tree& like)
    {
        Tree tree;
        for (const auto& entry : like) {
            QFile file(root + QLatin1Char('/') + entry.first);
            tree[entry.first] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        }
        return tree;
    }

    // Batches of 64 KiB from 16 files: the tree takes well over a hundred of them, each with a report, so a report
    // counted from the start always comes while the walk runs.
    static QStringList smallBatches()
    {
        return {QStringLiteral("--batch"), QStringLiteral("65536"), QStringLiteral("16")};
    }

    // One run of the driver. With a kill time it is killed that many microseconds after it says it has started its
    // walk (or after it was started, when `fromStart`), if it still runs; returns whether it was killed.
    struct Run
    {
        bool killed = false;
        bool finished = false;
        int exitCode = -1;
        QString output;
        qint64 walkUs = -1; ///< the walk's length as the driver measured it, when it ran to its end
    };
    // Kills the driver `killAfterUs` after it printed `waitFor` (at once after its start with `fromStart`).
    static Run runDriver(const QStringList& arguments,
                         qint64 killAfterUs,
                         bool fromStart,
                         const QString& waitFor = QStringLiteral("started"))
    {
        Run run;
        QProcess process;
        process.setProgram(QStringLiteral(QUILL_JOURNAL_DRIVER));
        process.setArguments(arguments);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(30000)) {
            run.output = QStringLiteral("<did not start>");
            return run;
        }
        if (killAfterUs < 0 || !fromStart) {
            QElapsedTimer waiting;
            waiting.start();
            while (!run.output.contains(waitFor) && process.state() == QProcess::Running && waiting.elapsed() < 60000) {
                process.waitForReadyRead(5);
                run.output += QString::fromUtf8(process.readAllStandardOutput());
            }
        }
        if (killAfterUs >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
            if (process.state() == QProcess::Running) {
                ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
                run.killed = true;
            }
        }
        process.waitForFinished(120000);
        run.finished = process.state() == QProcess::NotRunning;
        run.output += QString::fromUtf8(process.readAllStandardOutput());
        // The driver times its own walk: a time taken here would also hold this side's sleep.
        static const QRegularExpression walked(QStringLiteral("^walked (\\d+)$"), QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = walked.match(run.output);
        if (match.hasMatch()) {
            run.walkUs = match.captured(1).toLongLong();
        }
        run.exitCode = process.exitCode();
        run.killed = run.killed && process.exitStatus() == QProcess::CrashExit;
        return run;
    }

    static Report runWorker(int index, quint32 seed, int targetKills, int maxTrials)
    {
        Report report;
        QRandomGenerator random(seed + static_cast<quint32>(index) * 7919u);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("folder"));
        const QString database = dir.filePath(QStringLiteral("Mdata"));
        const QString connection = QStringLiteral("inspect%1").arg(index);
        const Tree original = makeTree(random);
        if (!dir.isValid() || !writeTree(folder, original)) {
            report.failures << QStringLiteral("worker %1: cannot write the tree").arg(index);
            return report;
        }
        // The walk's length on this machine, kept up to date from every run that was not killed: the kills are
        // spread over it. Measured after a sync, so that the first flush of the command does not also write the
        // freshly made tree.
        ::sync();
        qint64 walkUs = 10000;
        for (const char* action : {"encrypt", "decrypt"}) {
            walkUs = qMax(
                walkUs,
                runDriver(QStringList{database, QLatin1String(action), folder, QStringLiteral("calibrate")} + batches(),
                          -1,
                          false)
                    .walkUs);
        }
        const auto observe = [&walkUs](const Run& run) {
            if (run.walkUs > 0) {
                walkUs = qMax<qint64>((3 * walkUs + run.walkUs) / 4, 10000);
            }
        };
        const QString lateFile = folder + QStringLiteral("/d6/s0/f600.bin"); // near the end of the walk

        QString password;
        std::map<QString, Tree> references;
        for (int trial = 0; trial < maxTrials && report.kills < targetKills; ++trial) {
            ++report.trials;
            const RegistryState before = readRegistry(database, folder, connection);
            const bool encrypt = !before.registered;
            if (encrypt) {
                password = QStringLiteral("pw-%1-%2").arg(index).arg(random.bounded(1000000));
            }
            QStringList arguments = QStringList{database,
                                                encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"),
                                                folder,
                                                password} +
                                    batches();
            // One trial in three fails on purpose near the end, so that kills also land in the pass back.
            const bool failing = random.bounded(3) == 0;
            if (failing) {
                arguments << QStringLiteral("--fail-after-check") << lateFile;
                ++report.passesBack;
            }
            // One in three of the others is cancelled after a few progress reports (20 ms apart); its kill comes
            // soon after the pass back of the cancel has begun, so that many land in it.
            const bool cancelling = !failing && random.bounded(3) == 0;
            const int cancelAt = 2 + static_cast<int>(random.bounded(3));
            const qint64 cancelUs = (cancelAt - 1) * 20000;
            if (cancelling) {
                arguments << QStringLiteral("--cancel-at-report") << QString::number(cancelAt);
                ++report.cancels;
            }
            // Half of the decryptions find a file saved into the folder after its encryption, which no pass may
            // touch.
            const QString addedFile = folder + QStringLiteral("/d0/s1/added-later.bin");
            QByteArray addedContent;
            if (!encrypt && random.bounded(2) == 0) {
                addedContent = randomBytes(random, 1 + random.bounded(9000));
                QFile added(addedFile);
                if (!added.open(QIODevice::WriteOnly) || added.write(addedContent) != addedContent.size()) {
                    report.failures << QStringLiteral("worker %1: cannot write the added file").arg(index);
                    break;
                }
                ++report.addedFiles;
            }
            const bool fromStart = !cancelling && random.bounded(4) == 0;
            const qint64 delay = cancelling  ? random.bounded(static_cast<int>(cancelUs))
                                 : fromStart ? random.bounded(static_cast<int>(3 * walkUs))
                                             : random.bounded(static_cast<int>(failing ? 2 * walkUs : walkUs));
            const Run command = runDriver(arguments,
                                          delay,
                                          fromStart,
                                          cancelling ? QStringLiteral("going back") : QStringLiteral("started"));
            observe(command);
            ImmutableFile::setImmutable(lateFile, false);
            report.kills += command.killed ? 1 : 0;
            report.killsInCancel += command.killed && readRegistry(database, folder, connection).cancelling ? 1 : 0;
            if (!command.killed && command.exitCode != 0) {
                report.failures << QStringLiteral("worker %1 trial %2: the command ended with %3:\n%4")
                                       .arg(index)
                                       .arg(trial)
                                       .arg(command.exitCode)
                                       .arg(command.output);
                break;
            }

            // Completion, itself killed up to twice, then run to its end; one in four is cancelled on the way (its
            // forward pass turning into the pass back over everything the command did).
            QStringList recover = QStringList{database, QStringLiteral("recover"), password} + batches();
            if (random.bounded(4) == 0) {
                recover << QStringLiteral("--cancel-at-report") << QString::number(1 + random.bounded(4));
                ++report.cancels;
            }
            const int completionKills = static_cast<int>(random.bounded(3));
            for (int k = 0; k < completionKills; ++k) {
                const Run completion = runDriver(recover, random.bounded(static_cast<int>(walkUs)), false);
                report.kills += completion.killed ? 1 : 0;
                report.killsInCompletion += completion.killed ? 1 : 0;
                observe(completion);
            }
            const Run completion = runDriver(recover, -1, false);
            observe(completion);
            if (!completion.finished || completion.exitCode != 0) {
                report.failures << QStringLiteral("worker %1 trial %2: completion ended with %3:\n%4")
                                       .arg(index)
                                       .arg(trial)
                                       .arg(completion.exitCode)
                                       .arg(completion.output);
                break;
            }

            const RegistryState after = readRegistry(database, folder, connection);
            if (!after.readable || after.pending != 0) {
                report.failures << QStringLiteral("worker %1 trial %2: the registry cannot be read or still holds "
                                                  "%3 records")
                                       .arg(index)
                                       .arg(trial)
                                       .arg(after.pending);
                break;
            }
            if (!references.count(password)) {
                references[password] =
                    CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password));
            }
            if (!addedContent.isEmpty()) {
                QFile added(addedFile);
                if (!added.open(QIODevice::ReadOnly) || added.readAll() != addedContent) {
                    report.failures << QStringLiteral("worker %1 trial %2: the file added after the encryption was "
                                                      "changed")
                                           .arg(index)
                                           .arg(trial);
                    break;
                }
                added.close();
                QFile::remove(addedFile);
            }
            const Tree& expected = after.registered ? references[password] : original;
            const QString differing = firstDifference(folder, expected);
            if (!differing.isEmpty()) {
                report.failures << QStringLiteral("worker %1 trial %2 (%3%4, killed: %5): %6 is not %7")
                                       .arg(index)
                                       .arg(trial)
                                       .arg(encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"),
                                            failing ? QStringLiteral(" failing") : QString())
                                       .arg(command.killed)
                                       .arg(differing,
                                            after.registered ? QStringLiteral("encrypted")
                                                             : QStringLiteral("original"));
                break;
            }
        }
        return report;
    }

private slots:
    // "是" to the cancel question, and the program killed right after, before the batch in hand ends: the record
    // still says the walk goes forward, with the cancel on it. The next start completes the cancel, as the user asked,
    // not the command: every file as before the command, no row added or removed, no record left.
    void cancelConfirmedJustBeforeAKillIsCompletedAsACancel_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("encryption") << true;
        QTest::newRow("decryption") << false;
    }
    void cancelConfirmedJustBeforeAKillIsCompletedAsACancel()
    {
        QFETCH(bool, encrypt);
        QRandomGenerator random(4711);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("folder"));
        const QString database = dir.filePath(QStringLiteral("Mdata"));
        const QString password = QStringLiteral("cancel, then killed");
        const Tree original = makeTree(random);
        QVERIFY(dir.isValid() && writeTree(folder, original));
        if (!encrypt) {
            const Run encryption =
                runDriver(QStringList{database, QStringLiteral("encrypt"), folder, password} + smallBatches(),
                          -1,
                          false);
            QVERIFY2(encryption.exitCode == 0, qPrintable(encryption.output));
        }
        const Tree before =
            encrypt ? original : CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password));
        QCOMPARE(firstDifference(folder, before), QString());

        const Run command = runDriver(
            QStringList{database, encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"), folder, password} +
                smallBatches() +
                QStringList{QStringLiteral("--cancel-at-report"),
                            QStringLiteral("4"),
                            QStringLiteral("--kill-after-cancel")},
            -1,
            false,
            QStringLiteral("cancel recorded"));
        QVERIFY2(command.finished && command.output.contains(QStringLiteral("cancel recorded")) &&
                     !command.output.contains(QStringLiteral("status:")),
                 qPrintable(command.output));
        QCOMPARE(records(database), QStringList{QStringLiteral("undoing 0, cancel 1")});
        const Tree left = readTree(folder, original);

        // A wrong password changes nothing, and says what it could not complete: the cancel.
        const Run wrong =
            runDriver(QStringList{database, QStringLiteral("recover"), QStringLiteral("not the password")}, -1, false);
        QVERIFY2(wrong.output.contains(QStringLiteral("status: WrongPassword")) &&
                     wrong.output.contains(QStringLiteral("密码错误，无法完成中断的取消！")),
                 qPrintable(wrong.output));
        QVERIFY(readTree(folder, original) == left);

        const Run completion =
            runDriver(QStringList{database, QStringLiteral("recover"), password} + smallBatches(), -1, false);
        QVERIFY2(completion.exitCode == 0 && completion.output.contains(QStringLiteral("status: Cancelled")),
                 qPrintable(completion.output));
        QCOMPARE(firstDifference(folder, before), QString());
        const RegistryState after = readRegistry(database, folder, QStringLiteral("inspect"));
        QVERIFY(after.readable);
        QCOMPARE(after.pending, 0);
        QCOMPARE(after.registered, !encrypt);
    }

    // A record damaged after a kill (a bit flipped on the disk, a tool that edited Mdata) is never followed: the
    // completion refuses it and changes nothing, and the folder stays refused by both commands, inside and around.
    void damagedRecordAfterAKillIsRefused_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("kind flipped") << QStringLiteral("UPDATE pending_command SET kind=1-kind");
        QTest::newRow("given up set going forward") << QStringLiteral("UPDATE pending_command SET given_up='0'");
    }
    void damagedRecordAfterAKillIsRefused()
    {
        QFETCH(QString, damage);
        QRandomGenerator random(1147);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("folder"));
        const QString database = dir.filePath(QStringLiteral("Mdata"));
        const QString password = QStringLiteral("damaged record");
        const Tree original = makeTree(random);
        QVERIFY(dir.isValid() && writeTree(folder, original));
        const Run command =
            runDriver(QStringList{database, QStringLiteral("encrypt"), folder, password} + smallBatches() +
                          QStringList{QStringLiteral("--kill-at-report"), QStringLiteral("4")},
                      -1,
                      false);
        QVERIFY2(command.finished && !command.output.contains(QStringLiteral("status:")), qPrintable(command.output));
        QCOMPARE(records(database, damage), QStringList{QStringLiteral("undoing 0, cancel 0")});
        const Tree left = readTree(folder, original);

        const Run completion =
            runDriver(QStringList{database, QStringLiteral("recover"), password} + smallBatches(), -1, false);
        QVERIFY2(completion.exitCode == 1 && completion.output.contains(QStringLiteral("status: TreeChanged")) &&
                     completion.output.contains(QStringLiteral("problem: %1 (进度记录已损坏)").arg(folder)) &&
                     completion.output.contains(QStringLiteral("record kept")) &&
                     completion.output.contains(QStringLiteral("已损坏，无法据此完成")),
                 qPrintable(completion.output));
        QVERIFY(readTree(folder, original) == left);
        QCOMPARE(records(database).size(), 1);

        for (const char* action : {"encrypt", "decrypt"}) {
            for (const QString& path : {folder, folder + QStringLiteral("/d0"), dir.path()}) {
                const Run refused = runDriver(QStringList{database, QLatin1String(action), path, password}, -1, false);
                QVERIFY2(refused.output.contains(QStringLiteral("status: PendingRecovery")) &&
                             refused.output.contains(QStringLiteral("已损坏")),
                         qPrintable(refused.output));
            }
        }
        QVERIFY(readTree(folder, original) == left);
        QCOMPARE(records(database).size(), 1);
        QVERIFY(!readRegistry(database, folder, QStringLiteral("inspect")).registered);
    }

    void killedAtAnyMomentLosesNothing()
    {
        const quint32 seed = qEnvironmentVariableIsSet("QUILL_KILL_SEED")
                                 ? static_cast<quint32>(qEnvironmentVariableIntValue("QUILL_KILL_SEED"))
                                 : 20260417u;
        constexpr int workers = 3;
        constexpr int killsPerWorker = 40;
        qInfo("seed %u (set QUILL_KILL_SEED to repeat another), %d workers, at least %d kills each",
              seed,
              workers,
              killsPerWorker);

        // Each worker has its own tree and Mdata; QThread, not std::thread, since QProcess needs an event dispatcher.
        std::vector<Report> reports(workers);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back(QThread::create(
                [&reports, i, seed] { reports[i] = runWorker(i, seed, killsPerWorker, 4 * killsPerWorker); }));
            threads.back()->start();
        }
        for (const std::unique_ptr<QThread>& thread : threads) {
            thread->wait();
        }

        Report total;
        for (const Report& report : reports) {
            total.trials += report.trials;
            total.kills += report.kills;
            total.killsInCompletion += report.killsInCompletion;
            total.passesBack += report.passesBack;
            total.cancels += report.cancels;
            total.killsInCancel += report.killsInCancel;
            total.addedFiles += report.addedFiles;
            total.failures << report.failures;
        }
        qInfo("%d trials, %d kills (%d while completing, %d in a cancel's pass back), %d commands failing on purpose, "
              "%d cancelled, %d decryptions with a file added since the encryption",
              total.trials,
              total.kills,
              total.killsInCompletion,
              total.killsInCancel,
              total.passesBack,
              total.cancels,
              total.addedFiles);
        QVERIFY2(total.failures.isEmpty(), qPrintable(total.failures.join(QLatin1Char('\n'))));
        QVERIFY2(total.kills >= 100, qPrintable(QStringLiteral("only %1 kills").arg(total.kills)));
        QVERIFY(total.killsInCompletion > 0);
        QVERIFY(total.killsInCancel > 0);
        QVERIFY(total.addedFiles > 0);
    }
};

QTEST_GUILESS_MAIN(TestJournalKill)
#include "tst_journalkill.moc"
