#include "cipher/CipherFixture.h"
#include "journal/PowerCutDisk.h"
#include "journal/PowerCutTrace.h"
#include "journal/TracedDriver.h"
#include "support/ImmutableFile.h"
#include "support/TmpfsMount.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

// Power cuts at many moments. The headless driver runs a command with the write trace preloaded (WriteTrace.cpp:
// every write, flush and name change on the tree and on Mdata and its journal files, with the data); the test then
// rebuilds, for many cut points, what the disk could hold after a power cut there (PowerCutDisk: the flushed state
// plus any mix of the pages written since), puts that state in place (the tree's files rewritten in place, so that
// they keep their identities), completes it with the driver and checks every byte against the reference transform
// and the registry: the folder registered exactly when its files are encrypted, no record left. Cuts land in the
// command, in the pass back after a failure, in SQLite's own writes, and in the completion of a cut (traced and cut
// in its turn).
class TestPowerCut : public QObject
{
    Q_OBJECT

private:
    using Files = PowerCutDisk::Files;

    struct Report
    {
        int cuts = 0;
        int cutsInCompletion = 0;
        int records = 0;
        QStringList failures;
    };

    struct Scenario
    {
        QStringList environment; // for the traced commands and completions
        QStringList limits;      // the driver's options for batches and windows
        int tracesPerWorker = 4;
        int cutsPerTrace = 60;
    };

    static std::string key(const QString& path) { return QFile::encodeName(path).toStdString(); }

    // Every file below the root except the lock, by absolute path.
    static Files snapshot(const QString& root)
    {
        Files files;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".lock"))) {
                files[key(path)] = CipherFixture::readFile(path).toStdString();
            }
        }
        return files;
    }

    // Puts the state in place: the tree's files rewritten in place (same identity), the database's files as they are
    // in the state, the others removed.
    static bool restore(const QString& root, const QString& folder, const Files& state, QString* error)
    {
        for (const QString& name : QDir(root).entryList({QStringLiteral("Mdata*")}, QDir::Files)) {
            if (name != QLatin1String("Mdata.lock") && !QFile::remove(root + QLatin1Char('/') + name)) {
                *error = QStringLiteral("cannot remove ") + name;
                return false;
            }
        }
        for (const auto& [path, content] : state) {
            const QString name = QFile::decodeName(QByteArray::fromStdString(path));
            QFile file(name);
            const bool inTree = name.startsWith(folder + QLatin1Char('/'));
            if (!file.open(inTree ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate) ||
                file.write(content.data(), static_cast<qint64>(content.size())) !=
                    static_cast<qint64>(content.size()) ||
                !file.resize(static_cast<qint64>(content.size()))) {
                *error = QStringLiteral("cannot write ") + name;
                return false;
            }
        }
        return true;
    }

    using Run = TracedDriver::Run;

    static Run
    runDriver(const QStringList& arguments, const QString& root, const QStringList& environment, const QString& trace)
    {
        return TracedDriver::run(arguments, root, environment, trace, 120000);
    }

    struct Registry
    {
        bool readable = false;
        bool registered = false;
        int pending = 0;
    };

    static Registry readRegistry(const QString& database, const QString& folder, const QString& connection)
    {
        Registry state;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(database);
            if (db.open()) {
                QSqlQuery row(db);
                row.prepare(QStringLiteral("SELECT COUNT(*) FROM optpath WHERE name=? AND flag=1"));
                row.addBindValue(folder);
                QSqlQuery pending(db);
                state.readable = row.exec() && row.next() &&
                                 pending.exec(QStringLiteral("SELECT COUNT(*) FROM pending_command")) && pending.next();
                state.registered = state.readable && row.value(0).toInt() > 0;
                state.pending = state.readable ? pending.value(0).toInt() : 0;
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return state;
    }

    struct Worker
    {
        int index = 0;
        QString root;
        QString folder;
        QString database;
        QString trace;
        QString password;
        CipherFixture::Tree original;
        CipherFixture::Tree encrypted;
        const Scenario* scenario = nullptr;
        QRandomGenerator random;
        Report report;

        QStringList recoverArguments() const
        {
            return QStringList{database, QStringLiteral("recover"), password} + batch();
        }

        QStringList batch() const { return scenario->limits; }

        // Whether the tree and the registry agree after a completion; the reason when not.
        QString verify(const Run& completion)
        {
            if (completion.exitCode != 0) {
                return QStringLiteral("the completion ended with %1: %2")
                    .arg(completion.exitCode)
                    .arg(completion.output);
            }
            const Registry state = readRegistry(database, folder, QStringLiteral("powercut%1").arg(index));
            if (!state.readable || state.pending != 0) {
                return QStringLiteral("the registry cannot be read or holds %1 records").arg(state.pending);
            }
            const CipherFixture::Tree& expected = state.registered ? encrypted : original;
            for (const auto& [relative, content] : expected) {
                if (CipherFixture::readFile(folder + QLatin1Char('/') + relative) != content) {
                    return QStringLiteral("%1 is not %2 (%3)")
                        .arg(relative,
                             state.registered ? QStringLiteral("encrypted") : QStringLiteral("original"),
                             completion.output.simplified());
                }
            }
            return {};
        }

        // Records of the trace that flushes begin: the moments just before them hold the most unflushed writes.
        static std::vector<size_t>
        cutPoints(const std::vector<PowerCutTrace::Record>& records, int wanted, QRandomGenerator& random)
        {
            std::vector<size_t> flushes;
            for (size_t i = 0; i < records.size(); ++i) {
                const PowerCutTrace::Kind kind = records[i].kind;
                if (kind == PowerCutTrace::Kind::Sync || kind == PowerCutTrace::Kind::SyncFolder ||
                    kind == PowerCutTrace::Kind::SyncAll) {
                    flushes.push_back(i);
                }
            }
            std::vector<size_t> points;
            for (int k = 0; k < wanted; ++k) {
                // Half just before a flush, half anywhere (the end included).
                if (k % 2 == 0 && !flushes.empty()) {
                    points.push_back(flushes[random.bounded(static_cast<quint32>(flushes.size()))]);
                } else {
                    points.push_back(random.bounded(static_cast<quint32>(records.size() + 1)));
                }
            }
            std::sort(points.begin(), points.end());
            return points;
        }

        // Replays the trace from `start` and, at each cut point, puts what the disk holds in place, completes it and
        // checks. `nested`: the trace is itself a completion's; its cuts are not traced again.
        bool cutTrace(const Files& start,
                      const std::vector<PowerCutTrace::Record>& records,
                      int wanted,
                      bool nested,
                      const QString& what)
        {
            report.records += static_cast<int>(records.size());
            const std::vector<size_t> points = cutPoints(records, wanted, random);
            PowerCutDisk disk(start);
            size_t applied = 0;
            for (size_t p = 0; p < points.size(); ++p) {
                while (applied < points[p]) {
                    disk.apply(records[applied++]);
                }
                const Files state = disk.cut(random);
                // A cut while another program has a file of the tree under another name: the completion rightly
                // stops at the missing file; that is the kill test's and the identity test's ground, not this one.
                if (std::any_of(state.begin(), state.end(), [](const auto& file) {
                        return file.first.size() > 6 && file.first.compare(file.first.size() - 6, 6, ".moved") == 0;
                    })) {
                    continue;
                }
                QString error;
                if (!restore(root, folder, state, &error)) {
                    report.failures << error;
                    return false;
                }
                ++(nested ? report.cutsInCompletion : report.cuts);
                // One cut in eight also has its completion cut.
                const bool traceIt = !nested && random.bounded(8) == 0;
                if (traceIt) {
                    QFile::remove(trace);
                }
                const Run completion =
                    runDriver(recoverArguments(), root, scenario->environment, traceIt ? trace : QString());
                const QString wrong = verify(completion);
                if (!wrong.isEmpty()) {
                    report.failures << QStringLiteral("worker %1, %2, cut after record %3 of %4%5: %6")
                                           .arg(index)
                                           .arg(what)
                                           .arg(points[p])
                                           .arg(records.size())
                                           .arg(nested ? QStringLiteral(" (in a completion)") : QString(), wrong);
                    continue;
                }
                if (traceIt) {
                    const std::vector<PowerCutTrace::Record> again =
                        PowerCutTrace::parse(CipherFixture::readFile(trace).toStdString());
                    if (!cutTrace(state, again, 4, true, what + QStringLiteral(" then its completion"))) {
                        return false;
                    }
                }
            }
            return true;
        }

        void run()
        {
            for (int t = 0; t < scenario->tracesPerWorker; ++t) {
                const Registry before = readRegistry(database, folder, QStringLiteral("powercut%1").arg(index));
                const bool encrypt = !before.registered;
                // Every other command fails near its end and goes back: encrypt failing, encrypt, decrypt failing,
                // decrypt.
                const bool failing = t % 2 == 0;
                const QString late = folder + QStringLiteral("/d2/f%1.bin").arg(original.size() - 3);
                QStringList arguments = {database,
                                         encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"),
                                         folder,
                                         password};
                arguments << batch();
                if (failing) {
                    arguments << QStringLiteral("--fail-after-check") << late;
                }
                const QString what =
                    QStringLiteral("%1%2").arg(encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"),
                                               failing ? QStringLiteral(" failing") : QString());
                const Files start = snapshot(root);
                QFile::remove(trace);
                const Run command = runDriver(arguments, root, scenario->environment, trace);
                ImmutableFile::setImmutable(late, false);
                if (command.exitCode != 0) {
                    report.failures << QStringLiteral("worker %1: %2 ended with %3: %4")
                                           .arg(index)
                                           .arg(what)
                                           .arg(command.exitCode)
                                           .arg(command.output);
                    return;
                }
                const Files end = snapshot(root);
                const std::vector<PowerCutTrace::Record> records =
                    PowerCutTrace::parse(CipherFixture::readFile(trace).toStdString());
                if (!cutTrace(start, records, scenario->cutsPerTrace, false, what)) {
                    return;
                }
                QString error;
                if (!restore(root, folder, end, &error)) {
                    report.failures << error;
                    return;
                }
            }
        }
    };

    // Small files in three folders (several batches of them), one of several batches alone, a few empty or of one
    // page and a bit.
    static CipherFixture::Tree makeTree(QRandomGenerator& random)
    {
        CipherFixture::Tree tree;
        const qsizetype edges[] = {0, 1, 4095, 4096, 4097};
        constexpr int count = 48;
        for (int i = 0; i < count; ++i) {
            const qsizetype size = i < 5 ? edges[i] : (i == 20 ? 70000 : random.bounded(9000));
            tree[QStringLiteral("d%1/f%2.bin").arg(i * 3 / count).arg(i)] =
                CipherFixture::randomBytes(size, random.generate());
        }
        return tree;
    }

private slots:
    void cutAtAnyMomentLosesNothing_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QStringList>("limits");
        QTest::addColumn<int>("tracesPerWorker");
        QTest::addColumn<int>("cutsPerTrace");
        QTest::addColumn<bool>("flushesHonoured");
        // As it ships, with small batches (24 KiB, 6 files) and windows of about three of them between flushes, so
        // that cuts land in every batch of a window.
        const QStringList batch = {QStringLiteral("--batch"),
                                   QStringLiteral("24576"),
                                   QStringLiteral("6"),
                                   QStringLiteral("--window"),
                                   QStringLiteral("73728"),
                                   QStringLiteral("18")};
        QTest::newRow("shipped") << QStringList() << batch << 4 << 70 << true;
        // A SQLite whose write-ahead log waits for the disk only at checkpoints by default: the commands set their
        // own level.
        QTest::newRow("write-ahead log at NORMAL by default")
            << QStringList{QStringLiteral("QUILL_DRIVER_SYNCHRONOUS=NORMAL")} << batch << 2 << 40 << true;
        // No write-ahead log to be had: the commands fall back to the rollback journal, whose deletion must reach
        // the disk before the next batch.
        QTest::newRow("rollback journal")
            << QStringList{QStringLiteral("QUILL_TRACE_REFUSE_WAL=1")} << batch << 2 << 40 << true;
        // The walk's flush dropped, the record still waiting for the disk: the replay must see the lost data.
        QTest::newRow("walk without its flush")
            << QStringList{QStringLiteral("QUILL_TRACE_DROP_SYNCFS=1")} << batch << 2 << 40 << false;
        // The first batch's only file renamed between its writes and the flush, and back before the next record:
        // its file system is flushed all the same.
        QTest::newRow("file renamed during its batch")
            << QStringList{QStringLiteral("QUILL_TRACE_MOVE_WRITTEN=1")}
            << QStringList{QStringLiteral("--batch"), QStringLiteral("24576"), QStringLiteral("1")} << 2 << 80 << true;
    }

    void cutAtAnyMomentLosesNothing()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, limits);
        QFETCH(int, tracesPerWorker);
        QFETCH(int, cutsPerTrace);
        QFETCH(bool, flushesHonoured);
        if (::geteuid() != 0) {
            QSKIP("needs root: a tmpfs of its own and immutable files");
        }
        QTemporaryDir base;
        TmpfsMount tmpfs(base.path(), 256 * 1024 * 1024);
        if (!tmpfs.isMounted()) {
            QSKIP("cannot mount a tmpfs");
        }
        const quint32 seed = qEnvironmentVariableIsSet("QUILL_POWERCUT_SEED")
                                 ? static_cast<quint32>(qEnvironmentVariableIntValue("QUILL_POWERCUT_SEED"))
                                 : 20261218u;
        // Four whatever the cores: the workers mostly wait for the driver, and the count of cuts stays the same.
        constexpr int workers = 4;
        qInfo("seed %u (set QUILL_POWERCUT_SEED to repeat another), %d workers", seed, workers);

        Scenario scenario{environment, limits, tracesPerWorker, cutsPerTrace};
        std::vector<std::unique_ptr<Worker>> pool;
        for (int i = 0; i < workers; ++i) {
            auto worker = std::make_unique<Worker>();
            worker->index = i;
            worker->random.seed(seed + static_cast<quint32>(i) * 7919u);
            worker->root = base.filePath(QStringLiteral("w%1").arg(i));
            worker->folder = worker->root + QStringLiteral("/folder");
            worker->database = worker->root + QStringLiteral("/Mdata");
            worker->trace = base.filePath(QStringLiteral("trace%1").arg(i));
            worker->password = QStringLiteral("pw-%1-%2").arg(i).arg(worker->random.bounded(1000000));
            worker->original = makeTree(worker->random);
            worker->encrypted =
                CipherFixture::referenceTransform(worker->original, CipherFixture::referenceKey(worker->password));
            worker->scenario = &scenario;
            for (const auto& [relative, content] : worker->original) {
                QVERIFY(CipherFixture::writeFile(worker->folder + QLatin1Char('/') + relative, content));
            }
            // The database made before the first traced command.
            QCOMPARE(runDriver(worker->recoverArguments(), worker->root, {}, {}).exitCode, 0);
            pool.push_back(std::move(worker));
        }
        std::vector<std::unique_ptr<QThread>> threads;
        for (const std::unique_ptr<Worker>& worker : pool) {
            threads.emplace_back(QThread::create([w = worker.get()] { w->run(); }));
            threads.back()->start();
        }
        for (const std::unique_ptr<QThread>& thread : threads) {
            thread->wait();
        }

        Report total;
        for (const std::unique_ptr<Worker>& worker : pool) {
            total.cuts += worker->report.cuts;
            total.cutsInCompletion += worker->report.cutsInCompletion;
            total.records += worker->report.records;
            total.failures << worker->report.failures;
        }
        for (const QString& failure : total.failures.mid(0, flushesHonoured ? 0 : 3)) {
            qInfo("for instance: %s", qPrintable(failure));
        }
        qInfo("%d cuts in commands, %d in their completions, over %d traced records; %lld cuts lost or garbled data",
              total.cuts,
              total.cutsInCompletion,
              total.records,
              static_cast<long long>(total.failures.size()));
        if (flushesHonoured) {
            QVERIFY2(total.failures.isEmpty(), qPrintable(total.failures.mid(0, 10).join(QLatin1Char('\n'))));
            QVERIFY(total.cuts >= workers * tracesPerWorker * cutsPerTrace * 9 / 10);
            QVERIFY(total.cutsInCompletion > 0);
        } else {
            QVERIFY2(!total.failures.isEmpty(), "no cut lost data although the walk's flush was dropped");
        }
    }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
