#include "cipher/CipherFixture.h"
#include "cipher/JournaledWalk.h"
#include "journal/PowerCutTrace.h"
#include "journal/TracedDriver.h"
#include "support/TmpfsMount.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <set>
#include <string>
#include <vector>

#include <unistd.h>

// The order that makes a power cut safe, read from what real commands ask of the disk: the headless driver encrypts
// and decrypts a tree with the write trace preloaded (WriteTrace.cpp), and the trace, in the order the calls were
// made, must show
//   1. no byte of the tree written while a byte of the registry's files (Mdata, its log or journal) waits for its
//      flush: a batch's record is on the disk before its data;
//   2. a record made and flushed before each batch's writes: after a record's flush, the files of one batch at
//      most (6) are written before the next record's flush;
//   3. no record written while the tree holds unflushed writes of two windows at their largest: a full window's
//      flush runs behind the walk while the next window is recorded and written (the record keeps the flushed
//      window's start until that flush has returned), and that window grows meanwhile up to its largest size
//      (JournaledWalk::largestWindowFilesOf), where its end waits for it. Counted in batches (a batch: the tree files
//      written after a record's flush, up to the next one's): a record made while n batches are unflushed must find
//      n below twice the largest window's batches. A flush counts from its return, as the trace has it, and covers
//      the batches done before it, not the one it returned in the middle of;
//   4. a registry file's creation or removal flushed (its folder, or the whole file system) before the tree is
//      written;
//   5. everything the command wrote to the registry, names included, flushed before it ends: the outcome it
//      reports is on the disk;
//   6. the command's end committed only after the tree's last flush: once the tree's last byte is written, no
//      registry file is flushed (which is how a commit reaches the disk) before the tree is. The end's rows may be
//      written meanwhile, uncommitted.
// tst_powercut shows what these rules buy (nothing lost at any cut); this test shows the rules themselves, so that a
// change of the order fails here by name. The walk with its flush dropped must break rule 3. That the record does not
// move past a window whose flush is behind the walk and has not returned, which the trace cannot read from the
// record's bytes, is tst_durabilityorder's.
class TestWriteOrder : public QObject
{
    Q_OBJECT

private:
    struct Order
    {
        int flushes = 0; // flushes of the tree's file system (one a window)
        int treeWrites = 0;
        QStringList broken; // the rules broken, with the record's index
    };

    static constexpr int batchFiles = 6;

    // `windowFiles`: the most files a window of the walk holds before its flush.
    static Order orderOf(const std::vector<PowerCutTrace::Record>& records,
                         const std::string& root,
                         const std::string& folder,
                         int windowFiles)
    {
        using PowerCutTrace::Kind;
        Order order;
        const auto inTree = [&](const std::string& path) { return path.rfind(folder + '/', 0) == 0; };
        const auto inRegistry = [&](const std::string& path) {
            return path == root + "/Mdata" || path == root + "/Mdata-wal" || path == root + "/Mdata-journal";
        };
        std::set<std::string> registryUnflushed; // registry files written since their last flush
        std::set<std::string> namesUnflushed;    // registry files created since their folder's last flush
        std::set<std::string> sinceRecord;       // tree files written since the last record's flush: the batch
        bool recordMade = false;
        int unflushedBatches = 0; // batches done since the last flush of the tree
        bool inHand = false;      // the batch in hand holds writes made since the tree's last flush
        const int windowBatches = qMax(1, windowFiles / batchFiles);
        // A record is on the disk: the batch before it is done.
        const auto endBatch = [&] {
            unflushedBatches += inHand ? 1 : 0;
            inHand = false;
            sinceRecord.clear();
            recordMade = true;
        };
        size_t lastTreeWrite = records.size();
        for (size_t i = 0; i < records.size(); ++i) {
            const PowerCutTrace::Record& record = records[i];
            const QString at = QStringLiteral("record %1 (%2 %3)")
                                   .arg(i)
                                   .arg(QLatin1Char(static_cast<char>(record.kind)))
                                   .arg(QString::fromStdString(record.path));
            switch (record.kind) {
            case Kind::Write:
            case Kind::Truncate:
                if (inRegistry(record.path)) {
                    const int unflushed = unflushedBatches + (inHand ? 1 : 0);
                    if (unflushed >= 2 * windowBatches) {
                        order.broken << QStringLiteral("3: %1 while the tree holds unflushed writes of %2 batches")
                                            .arg(at)
                                            .arg(unflushed);
                    }
                    registryUnflushed.insert(record.path);
                } else if (inTree(record.path)) {
                    ++order.treeWrites;
                    if (!registryUnflushed.empty()) {
                        order.broken << QStringLiteral("1: %1 before %2 was flushed")
                                            .arg(at, QString::fromStdString(*registryUnflushed.begin()));
                    }
                    if (!namesUnflushed.empty()) {
                        order.broken << QStringLiteral("4: %1 before the name change of %2 was flushed")
                                            .arg(at, QString::fromStdString(*namesUnflushed.begin()));
                    }
                    if (sinceRecord.insert(record.path).second &&
                        (!recordMade || static_cast<int>(sinceRecord.size()) > batchFiles)) {
                        order.broken << QStringLiteral("2: %1 writes a file of a batch without a record").arg(at);
                    }
                    inHand = true;
                    lastTreeWrite = i;
                }
                break;
            case Kind::Sync:
                if (registryUnflushed.erase(record.path) > 0) {
                    endBatch();
                }
                break;
            case Kind::SyncAll:
                if (!registryUnflushed.empty()) {
                    endBatch();
                }
                ++order.flushes;
                unflushedBatches = 0;
                inHand = false;
                registryUnflushed.clear();
                namesUnflushed.clear();
                break;
            case Kind::SyncFolder:
                if (record.path == root) {
                    namesUnflushed.clear();
                }
                break;
            case Kind::Create:
                if (inRegistry(record.path)) {
                    namesUnflushed.insert(record.path);
                }
                break;
            case Kind::Unlink:
            case Kind::Rename:
                // Removing the rollback journal is what commits in its mode: the name's change must be flushed too.
                if (inRegistry(record.path)) {
                    registryUnflushed.erase(record.path);
                    namesUnflushed.insert(record.path);
                }
                break;
            }
        }
        for (size_t i = lastTreeWrite + 1; i < records.size() && records[i].kind != Kind::SyncAll; ++i) {
            if (records[i].kind == Kind::Sync && inRegistry(records[i].path)) {
                order.broken << QStringLiteral("6: record %1 flushes %2 before the tree's last flush")
                                    .arg(i)
                                    .arg(QString::fromStdString(records[i].path));
                break;
            }
        }
        if (!registryUnflushed.empty() || !namesUnflushed.empty()) {
            order.broken << QStringLiteral("5: %1 not flushed at the end")
                                .arg(QString::fromStdString(registryUnflushed.empty() ? *namesUnflushed.begin()
                                                                                      : *registryUnflushed.begin()));
        }
        return order;
    }

    using Run = TracedDriver::Run;

    static Run
    runDriver(const QStringList& arguments, const QString& root, const QStringList& environment, const QString& trace)
    {
        // However long a loaded machine takes: the order, not the time, is under test.
        return TracedDriver::run(arguments, root, environment, trace, -1);
    }

private slots:
    void batchRecordOnTheDiskBeforeItsData_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<int>("windowFiles"); // 0: the walk's own window
        QTest::addColumn<int>("windows");     // flushes of the tree at least, where they are honoured
        QTest::addColumn<bool>("flushesHonoured");
        // 171 files hold data: 29 batches, the last of 3 files. A flush at least for each window at its largest (a
        // window grows while the flush before it runs behind the walk).
        const auto windows = [](int windowFiles) {
            JournaledWalk::Options options;
            options.windowFiles = windowFiles;
            const int largest = JournaledWalk::largestWindowFilesOf(options);
            return (171 + largest - 1) / largest;
        };
        QTest::newRow("as shipped") << QStringList() << 0 << windows(0) << true;
        QTest::newRow("one batch a window") << QStringList() << batchFiles << windows(batchFiles) << true;
        QTest::newRow("three batches a window") << QStringList() << 3 * batchFiles << windows(3 * batchFiles) << true;
        QTest::newRow("write-ahead log at NORMAL by default")
            << QStringList{QStringLiteral("QUILL_DRIVER_SYNCHRONOUS=NORMAL")} << 3 * batchFiles
            << windows(3 * batchFiles) << true;
        QTest::newRow("rollback journal") << QStringList{QStringLiteral("QUILL_TRACE_REFUSE_WAL=1")} << 3 * batchFiles
                                          << windows(3 * batchFiles) << true;
        QTest::newRow("walk without its flush, one batch a window")
            << QStringList{QStringLiteral("QUILL_TRACE_DROP_SYNCFS=1")} << batchFiles << 0 << false;
        QTest::newRow("walk without its flush, three batches a window")
            << QStringList{QStringLiteral("QUILL_TRACE_DROP_SYNCFS=1")} << 3 * batchFiles << 0 << false;
    }
    void batchRecordOnTheDiskBeforeItsData()
    {
        QFETCH(QStringList, environment);
        QFETCH(int, windowFiles);
        QFETCH(int, windows);
        QFETCH(bool, flushesHonoured);

        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString root = base.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root));
        // On a tmpfs of its own where it can have one, so that the flushes do not wait for a busy disk.
        const TmpfsMount tmpfs(root, 64 * 1024 * 1024);
        const QString folder = root + QStringLiteral("/folder");
        const QString database = root + QStringLiteral("/Mdata");
        const QString password = QStringLiteral("order password");
        // 200 files of up to two pages in three folders, empty ones among them: 29 batches of 6 files, more than two
        // windows of three batches hold at their largest (24).
        for (int i = 0; i < 200; ++i) {
            const QString path = folder + QStringLiteral("/d%1/f%2.bin").arg(i % 3).arg(i);
            const qsizetype size = i % 7 == 0 ? 0 : (i * 2731) % 8193 + 1;
            QVERIFY(CipherFixture::writeFile(path, CipherFixture::randomBytes(size, static_cast<quint32>(i + 1))));
        }
        const QStringList batches = {QStringLiteral("--batch"), QStringLiteral("1048576"), QString::number(batchFiles)};
        const QStringList window =
            windowFiles > 0
                ? QStringList{QStringLiteral("--window"), QStringLiteral("1073741824"), QString::number(windowFiles)}
                : QStringList();
        // The database made first (its trace is not read): a completion with nothing to complete.
        QCOMPARE(runDriver(QStringList{database, QStringLiteral("recover"), password} + batches,
                           root,
                           {},
                           base.filePath(QStringLiteral("setup.trace")))
                     .exitCode,
                 0);

        const std::string rootName = QFile::encodeName(root).toStdString();
        const std::string folderName = QFile::encodeName(folder).toStdString();
        QStringList broken;
        for (const QString& command : {QStringLiteral("encrypt"), QStringLiteral("decrypt")}) {
            const QString trace = base.filePath(command + QStringLiteral(".trace"));
            const Run run = runDriver(QStringList{database, command, folder, password} + batches + window,
                                      root,
                                      environment,
                                      trace);
            QVERIFY2(run.exitCode == 0, qPrintable(run.output));
            JournaledWalk::Options options;
            options.windowFiles = windowFiles;
            const Order order = orderOf(PowerCutTrace::parse(CipherFixture::readFile(trace).toStdString()),
                                        rootName,
                                        folderName,
                                        JournaledWalk::largestWindowFilesOf(options));
            qInfo("%s: %d flushes, %d writes of the tree, %lld out of order",
                  qPrintable(command),
                  order.flushes,
                  order.treeWrites,
                  static_cast<long long>(order.broken.size()));
            // A flush a window; with the flush dropped, none.
            QVERIFY2(!flushesHonoured || order.flushes >= windows,
                     qPrintable(QStringLiteral("%1 flushes").arg(order.flushes)));
            for (const QString& rule : order.broken) {
                broken << command + QStringLiteral(": ") + rule;
            }
        }
        if (flushesHonoured) {
            QVERIFY2(broken.isEmpty(), qPrintable(broken.mid(0, 10).join(QLatin1Char('\n'))));
        } else {
            // The record moved on while the data was still in the cache: the rules must see it.
            QVERIFY2(!broken.isEmpty(), "the walk's flush was dropped and no rule was broken");
            QVERIFY2(broken.first().contains(QLatin1String(": 3: ")), qPrintable(broken.first()));
        }
    }
};

QTEST_GUILESS_MAIN(TestWriteOrder)
#include "tst_writeorder.moc"
