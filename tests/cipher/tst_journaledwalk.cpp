#include "cipher/JournaledWalk.h"

#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/IoFault.h"
#include "support/ImmutableFile.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <functional>
#include <optional>

#include <cerrno>
#include <sys/resource.h>

using namespace CipherFixture;

namespace {

// A journal in memory that keeps what it was told and can refuse the n-th record.
class MemoryJournal : public WalkJournal
{
public:
    struct Batch
    {
        WalkPosition start;
        QByteArray sums;
        QList<qint64> givenUp;
    };
    QList<Batch> batches;
    QList<WalkPosition> undos;
    QList<bool> cancels;
    int refuseBatch = -1; // the index of the record to refuse, -1 for none
    /// Called as each record is made, before it is kept: what the disk holds at that moment.
    std::function<void(WalkPosition start, const QByteArray& sums)> onRecord;

    bool recordBatch(WalkPosition start, const QByteArray& sums, const QList<qint64>& givenUp) override
    {
        if (batches.size() == refuseBatch) {
            return false;
        }
        if (onRecord) {
            onRecord(start, sums);
        }
        batches.append({start, sums, givenUp});
        return true;
    }
    bool recordUndo(WalkPosition end, const QList<qint64>&, bool cancelled) override
    {
        undos.append(end);
        cancels.append(cancelled);
        return true;
    }
};

QByteArray sumsOf(const QByteArray& content)
{
    QByteArray sums;
    for (qsizetype at = 0; at < content.size(); at += PageChecksum::pageSize) {
        const QByteArray page = content.mid(at, PageChecksum::pageSize);
        char sum[8];
        qToLittleEndian(PageChecksum::of(page.constData(), page.size()), sum);
        sums.append(sum, 8);
    }
    return sums;
}

} // namespace

// The journaled walk on real files: the forward pass and its batches, the pass back after a failure, and the
// settling of a batch cut short, page by page.
class TestJournaledWalk : public QObject
{
    Q_OBJECT

private:
    const QByteArray key = FolderCipher::deriveKey(QStringLiteral("日志 password"));
    std::unique_ptr<QTemporaryDir> dir;

    QList<WalkFile> makeFiles(const QList<qsizetype>& sizes, QList<QByteArray>* contents) const
    {
        QList<WalkFile> files;
        for (int i = 0; i < sizes.size(); ++i) {
            const QString path = dir->filePath(QStringLiteral("f%1.bin").arg(i));
            const QByteArray content = randomBytes(sizes[i], static_cast<quint32>(i + 1));
            if (!writeFile(path, content)) {
                qFatal("cannot write %s", qPrintable(path));
            }
            WalkFile file;
            file.path = QStringLiteral("f%1.bin").arg(i); // below the walk's folder
            file.size = sizes[i];
            files.append(file);
            contents->append(content);
        }
        return files;
    }

    // A planned file on the disk: its path is below the walk's folder.
    QString at(const WalkFile& file) const { return dir->filePath(file.path); }

    bool filesAre(const QList<WalkFile>& files, const QList<QByteArray>& contents) const
    {
        for (int i = 0; i < files.size(); ++i) {
            if (readFile(at(files[i])) != contents[i]) {
                qWarning("%s differs", qPrintable(at(files[i])));
                return false;
            }
        }
        return true;
    }

    QList<QByteArray> transformedAll(const QList<QByteArray>& contents) const
    {
        QList<QByteArray> out;
        for (const QByteArray& content : contents) {
            out.append(referenceXor(content, key));
        }
        return out;
    }

    static JournaledWalk::Options smallBatches()
    {
        JournaledWalk::Options options;
        options.batchBytes = 3 * 1024 * 1024;
        options.batchFiles = 4;
        options.windowBytes = 1024 * 1024;
        options.windowFiles = 64;
        options.flush = JournaledWalk::Flush::EachFile;
        return options;
    }

private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        quillIoFaultDisarm();
        dir.reset();
    }

    // A batch's files are open together, and the next batch's are opened while it is written: under a low hard limit
    // of open files the walk takes batches that fit twice, rather than failing to open a file half-way and going
    // back.
    void walkFitsALowLimitOfOpenFiles()
    {
        QList<qsizetype> sizes(3000, 4096);
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles(sizes, &contents);
        // For the rest of this process: the hard limit does not come back up (nr_open may be below the old one), and
        // the other cases' walks fit it as well.
        struct rlimit low = {1000, 1000};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal);
        const JournaledWalk::Result result = walk.run();
        QCOMPARE(result.status, JournaledWalk::Result::Status::Completed);
        QVERIFY(journal.undos.isEmpty());
        QVERIFY(filesAre(files, transformedAll(contents)));
    }

    void forwardPassRecordsEachBatchBeforeWritingIt()
    {
        QList<QByteArray> contents;
        const QList<WalkFile> files =
            makeFiles({0, 1, 4095, 4096, 4097, 10, 1024 * 1024, 2 * 1024 * 1024 + 33, 7, 0, 100}, &contents);
        // Every page's checksum in walk order, as planned and as transformed.
        const QList<QByteArray> transformed = transformedAll(contents);
        const auto pageSums = [](const QList<QByteArray>& all) {
            QByteArray sums;
            for (const QByteArray& content : all) {
                for (qsizetype at = 0; at < content.size(); at += FolderCipher::chunkSize) {
                    sums += sumsOf(content.mid(at, FolderCipher::chunkSize));
                }
            }
            return sums;
        };
        const QByteArray planned = pageSums(contents);
        const QByteArray done = pageSums(transformed);

        // At the moment a record is made, the disk holds every page of the batches before it transformed and every
        // page of its own batch and after as planned: the record comes before the first byte of its batch, and only
        // once the batch before it is written. `recordedPages`: the pages covered by the records before this one.
        MemoryJournal journal;
        qsizetype recordedPages = 0;
        // The pages before a position of the walk: where a record's checksums begin.
        const auto pagesBefore = [&files](WalkPosition p) {
            qsizetype pages = p.chunk * (FolderCipher::chunkSize / PageChecksum::pageSize);
            for (qint64 f = 0; f < p.file; ++f) {
                pages += (files[f].size + PageChecksum::pageSize - 1) / PageChecksum::pageSize;
            }
            return pages;
        };
        QStringList outOfOrder;
        journal.onRecord = [&](WalkPosition start, const QByteArray& sums) {
            QList<QByteArray> onDisk;
            for (const WalkFile& file : files) {
                onDisk.append(readFile(at(file)));
            }
            const QByteArray now = pageSums(onDisk);
            const qsizetype before = recordedPages * 8;
            const qsizetype after = pagesBefore(start) * 8 + sums.size();
            if (now.left(before) != done.left(before)) {
                outOfOrder
                    << QStringLiteral("record %1: a batch before it is not all written").arg(journal.batches.size());
            }
            if (now.mid(before) != planned.mid(before)) {
                outOfOrder << QStringLiteral("record %1: its batch or a later one was written before it")
                                  .arg(journal.batches.size());
            }
            recordedPages = after / 8;
        };
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        QList<qsizetype> reported;
        const JournaledWalk::Result result = walk.run([&](const JournaledWalk::Report& report) {
            QCOMPARE(report.total, files.size());
            QCOMPARE(report.direction, JournaledWalk::Direction::Forward);
            reported.append(report.done);
        });
        QCOMPARE(result.status, JournaledWalk::Result::Status::Completed);
        QVERIFY(filesAre(files, transformed));
        QVERIFY(journal.undos.isEmpty());
        QVERIFY2(outOfOrder.isEmpty(), qPrintable(outOfOrder.join(QLatin1Char('\n'))));
        QCOMPARE(recordedPages * 8, planned.size());

        // Batches follow each other without gaps, hold at most 4 files or 3 MiB (one chunk more when the first one
        // is large), and record the checksums of exactly the pages they cover, as they were before. Within a window
        // (1 MiB here) a record keeps its start and adds the batch's checksums to those before. The window's flush
        // runs behind the walk: a record made once it has returned starts anew where a batch began (the first of
        // the next window); one made before keeps the start and covers the next window too.
        const QByteArray& allSums = planned;
        QList<qsizetype> batchEnds = {pagesBefore(journal.batches.first().start)};
        int windows = 0;
        for (qsizetype i = 0; i < journal.batches.size(); ++i) {
            const MemoryJournal::Batch& batch = journal.batches[i];
            const bool sameWindow = i > 0 && batch.start == journal.batches[i - 1].start;
            const qsizetype from = pagesBefore(batch.start);
            QVERIFY(sameWindow || batchEnds.contains(from));
            QVERIFY(i == 0 || !(batch.start < journal.batches[i - 1].start));
            QCOMPARE(batch.sums, allSums.mid(from * 8, batch.sums.size()));
            const qsizetype end = from + batch.sums.size() / 8;
            QVERIFY(end > batchEnds.last());
            QVERIFY(end - batchEnds.last() <= 3 * 256 + 256);
            batchEnds.append(end);
            windows += sameWindow ? 0 : 1;
        }
        QCOMPARE(batchEnds.last() * 8, allSums.size());
        QCOMPARE(journal.batches.size(), 3);
        QVERIFY2(windows == 1 || windows == 2, qPrintable(QString::number(windows)));
        QCOMPARE(journal.batches.first().start, (WalkPosition{1, 0}));
        QCOMPARE(reported.first(), 0);
        QCOMPARE(reported.last(), files.size());
    }

    void journalThatRefusesStopsBeforeTheBatchIsWritten()
    {
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({5000, 6000, 7000, 8000, 9000, 100}, &contents);
        MemoryJournal journal;
        journal.refuseBatch = 1;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        const JournaledWalk::Result result = walk.run();
        QCOMPARE(result.status, JournaledWalk::Result::Status::JournalFailed);
        // The first batch (4 files) is written, nothing after it: what the journal holds still fits the files.
        QList<QByteArray> expected = contents;
        for (int i = 0; i < 4; ++i) {
            expected[i] = referenceXor(contents[i], key);
        }
        QVERIFY(filesAre(files, expected));
    }

    // A flush that fails stops the walk with its record as it stands (every page of the window in one of its two
    // forms), naming the file it was flushing (by file, the file itself; by file system, the first file of the
    // window on it), never as a failure of the record.
    void failedFlushStopsWithTheRecordAndNamesTheFile_data()
    {
        QTest::addColumn<JournaledWalk::Flush>("flush");
        QTest::addColumn<int>("failing");
        QTest::addColumn<qint64>("named");
        QTest::newRow("each file") << JournaledWalk::Flush::EachFile << 2 << qint64(2);
        // The file system is flushed through a descriptor of the first file opened on it.
        QTest::newRow("file system") << JournaledWalk::Flush::FileSystem << 0 << qint64(0);
    }
    void failedFlushStopsWithTheRecordAndNamesTheFile()
    {
        QFETCH(JournaledWalk::Flush, flush);
        QFETCH(int, failing);
        QFETCH(qint64, named);
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({5000, 6000, 7000, 8000, 9000, 100}, &contents);
        quillIoFaultArm(QFile::encodeName(QFileInfo(at(files[failing])).canonicalFilePath()).constData(),
                        IoFaultFlush,
                        0,
                        0,
                        -1,
                        EIO);
        MemoryJournal journal;
        JournaledWalk::Options options = smallBatches();
        options.flush = flush;
        JournaledWalk walk(dir->path(), files, key, journal, options);
        const JournaledWalk::Result result = walk.run();
        quillIoFaultDisarm();
        QCOMPARE(result.status, JournaledWalk::Result::Status::FlushFailed);
        QCOMPARE(result.failedFile, named);
        QCOMPARE(result.error, QStringLiteral("写入磁盘失败"));
        // One window over both batches, flushed at the end: every file written, and the record of the window still
        // covers them, for the completion to settle.
        QCOMPARE(journal.batches.size(), 2);
        QCOMPARE(journal.batches.last().start, (WalkPosition{0, 0}));
        QList<QByteArray> expected;
        for (const QByteArray& content : contents) {
            expected.append(referenceXor(content, key));
        }
        QVERIFY(filesAre(files, expected));
    }

    void failingFileTurnsTheWalkBack_data()
    {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("cannot be opened any more") << false;
        QTest::newRow("write fails part-way") << true;
    }
    void failingFileTurnsTheWalkBack()
    {
        QFETCH(bool, writeFails);
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({3000, 5000, 2 * 1024 * 1024 + 5, 9000, 4, 8192, 12000}, &contents);
        std::unique_ptr<ImmutableFile> immutable;
        if (writeFails) {
            // The third file's write (its chunks in one call) stops after 100 bytes.
            quillIoFaultArm(QFile::encodeName(QFileInfo(at(files[2])).canonicalFilePath()).constData(),
                            IoFaultWrite,
                            0,
                            100,
                            1,
                            EIO);
        } else {
            immutable = std::make_unique<ImmutableFile>(at(files[5]));
            QVERIFY(immutable->isSet());
        }
        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        bool wentBack = false;
        const JournaledWalk::Result result = walk.run([&](const JournaledWalk::Report& report) {
            wentBack |= report.direction == JournaledWalk::Direction::BackAfterFailure;
        });
        quillIoFaultDisarm();
        QCOMPARE(result.status, JournaledWalk::Result::Status::Undone);
        QCOMPARE(result.failedFile, writeFails ? 2 : 5);
        QVERIFY2(!result.error.isEmpty(), "the failure says why");
        QVERIFY(result.unrestored.isEmpty());
        QVERIFY(wentBack);
        QVERIFY(filesAre(files, contents));
        QCOMPARE(journal.undos.size(), 1);
    }

    // A file done, made immutable once the walk turns back: the pass back stops there rather than give it up, with
    // its own batches in flight on record, and completes from that record once the file can be written again.
    void passBackThatCannotReachAFileStopsWithTheRecord()
    {
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({3000, 5000, 9000, 4, 8192, 12000, 7000, 100, 4096, 33}, &contents);
        ImmutableFile failing(at(files[9]));
        QVERIFY(failing.isSet());
        std::unique_ptr<ImmutableFile> stuck;
        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        const JournaledWalk::Result result = walk.run([&](const JournaledWalk::Report& report) {
            if (!stuck && report.direction == JournaledWalk::Direction::BackAfterFailure) {
                stuck = std::make_unique<ImmutableFile>(at(files[5]));
            }
        });
        QVERIFY(stuck && stuck->isSet());
        QCOMPARE(result.status, JournaledWalk::Result::Status::Blocked);
        QCOMPARE(result.failedFile, 9);
        QCOMPARE(result.unreachedFile, 5);
        QCOMPARE(result.unreachedError, QStringLiteral("只读文件"));
        QVERIFY(!result.cancelled);
        QVERIFY(result.unrestored.isEmpty());
        QCOMPARE(journal.undos.size(), 1);
        for (const MemoryJournal::Batch& batch : journal.batches) {
            QVERIFY(batch.givenUp.isEmpty());
        }
        // Files 0 to 3 are back, 5 and the rest of its batch still transformed.
        QCOMPARE(readFile(at(files[0])), contents[0]);
        QCOMPARE(readFile(at(files[5])), referenceXor(contents[5], key));

        stuck.reset();
        JournaledWalk::State state;
        state.undoing = true;
        state.end = journal.undos.first();
        state.done = journal.batches.last().start;
        state.inFlight = journal.batches.last().sums;
        // The pass back's batch of files 0 to 3, as it read them, is the window on record.
        QCOMPARE(state.done, (WalkPosition{0, 0}));
        QByteArray passBackSums;
        for (int i = 0; i < 4; ++i) {
            passBackSums += sumsOf(referenceXor(contents[i], key));
        }
        QCOMPARE(state.inFlight, passBackSums);
        QCOMPARE(walk.resume(state).status, JournaledWalk::Result::Status::Completed);
        QVERIFY(filesAre(files, contents));
    }

    // A cancel is asked between batches: the walk goes back over everything done, recorded as a cancel, and the
    // files are as they were.
    void cancelTurnsTheWalkBack_data()
    {
        QTest::addColumn<int>("afterBatches"); // forward batches on record when the cancel is asked
        QTest::newRow("before the first batch") << 0;
        QTest::newRow("after two batches") << 2;
    }
    void cancelTurnsTheWalkBack()
    {
        QFETCH(int, afterBatches);
        QList<QByteArray> contents;
        const QList<WalkFile> files =
            makeFiles({3000, 5000, 9000, 4, 2 * 1024 * 1024 + 5, 8192, 12000, 1, 4096, 33, 7000}, &contents);
        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        QList<JournaledWalk::Direction> directions;
        const JournaledWalk::Result result = walk.run(
            [&](const JournaledWalk::Report& report) {
                if (directions.isEmpty() || directions.last() != report.direction) {
                    directions.append(report.direction);
                }
                QVERIFY(report.bytesDone <= report.bytesTotal);
            },
            [&] { return journal.batches.size() >= afterBatches; });
        QCOMPARE(result.status, JournaledWalk::Result::Status::Cancelled);
        QVERIFY(result.unrestored.isEmpty());
        QVERIFY(filesAre(files, contents));
        QCOMPARE(journal.cancels, QList<bool>{true});
        QCOMPARE(journal.undos.size(), 1);
        QCOMPARE(directions,
                 (QList<JournaledWalk::Direction>{JournaledWalk::Direction::Forward,
                                                  JournaledWalk::Direction::BackAfterCancel}));
        if (afterBatches == 0) {
            QCOMPARE(journal.undos.first(), (WalkPosition{0, 0}));
            QVERIFY(journal.batches.isEmpty());
        } else {
            // The pass back covers the two batches written, and has batches of its own.
            QVERIFY(journal.batches[afterBatches - 1].start < journal.undos.first());
            QVERIFY(journal.batches.size() > afterBatches);
        }
    }

    // A batch cut short by a kill, settled on resume: each page is in one of its two forms, or the tree changed.
    void settlingTheBatchInFlight_data()
    {
        QTest::addColumn<QList<int>>("writtenPages"); // pages of file 0 transformed before the kill
        QTest::addColumn<int>("changedPage");         // a page of file 0 changed since, -1 for none
        QTest::addColumn<bool>("zeroKey");            // a key that leaves every byte as it is
        QTest::addColumn<bool>("completes");

        QTest::newRow("nothing written yet") << QList<int>{} << -1 << false << true;
        QTest::newRow("every page written") << QList<int>{0, 1, 2, 3, 4, 5} << -1 << false << true;
        QTest::newRow("chunk written part-way") << QList<int>{0, 1, 2} << -1 << false << true;
        QTest::newRow("pages written out of order") << QList<int>{1, 4} << -1 << false << true;
        QTest::newRow("short last page written") << QList<int>{5} << -1 << false << true;
        QTest::newRow("matches both forms") << QList<int>{0, 1} << -1 << true << true;
        QTest::newRow("a page matches neither form") << QList<int>{0, 1} << 3 << false << false;
        QTest::newRow("a written page changed since") << QList<int>{0, 1} << 1 << false << false;
    }
    void settlingTheBatchInFlight()
    {
        QFETCH(QList<int>, writtenPages);
        QFETCH(int, changedPage);
        QFETCH(bool, zeroKey);
        QFETCH(bool, completes);
        const QByteArray usedKey = zeroKey ? QByteArray(32, '\0') : key;
        constexpr qsizetype pageSize = PageChecksum::pageSize;
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({5 * pageSize + 123, 3000, 9000}, &contents);

        // The kill came while the batch of files 0 and 1 was being written.
        JournaledWalk::State state;
        state.end = {files.size(), 0};
        state.inFlight = sumsOf(contents[0]) + sumsOf(contents[1]);
        QByteArray onDisk = contents[0];
        for (const int page : writtenPages) {
            const QByteArray transformed = referenceXor(contents[0], usedKey).mid(page * pageSize, pageSize);
            onDisk.replace(page * pageSize, transformed.size(), transformed);
        }
        if (changedPage >= 0) {
            onDisk[changedPage * pageSize + 7] = static_cast<char>(onDisk[changedPage * pageSize + 7] ^ 0x40);
        }
        QVERIFY(writeFile(at(files[0]), onDisk));
        const QList<QByteArray> before = {onDisk, contents[1], contents[2]};

        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, usedKey, journal, smallBatches());
        const JournaledWalk::Result result = walk.resume(state);
        if (completes) {
            QCOMPARE(result.status, JournaledWalk::Result::Status::Completed);
            QVERIFY(filesAre(files,
                             {referenceXor(contents[0], usedKey),
                              referenceXor(contents[1], usedKey),
                              referenceXor(contents[2], usedKey)}));
            // The batch after the one settled starts where it ended.
            QCOMPARE(journal.batches.size(), 1);
            QCOMPARE(journal.batches.first().start, (WalkPosition{2, 0}));
        } else {
            QCOMPARE(result.status, JournaledWalk::Result::Status::Stopped);
            QCOMPARE(result.failedFile, 0);
            QVERIFY2(result.error.contains(QStringLiteral("改动")), qPrintable(result.error));
            QVERIFY(filesAre(files, before));
            QVERIFY(journal.batches.isEmpty());
        }
    }

    // Before anything is changed on resume, every file still to be touched must be there as recorded.
    void resumeStopsWhenTheTreeNoLongerFits_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("a file gone") << "remove";
        QTest::newRow("a file grown") << "grow";
        QTest::newRow("a file made read-only") << "immutable";
        QTest::newRow("the record longer than the files") << "record";
    }
    void resumeStopsWhenTheTreeNoLongerFits()
    {
        QFETCH(QString, change);
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({9000, 3000, 5000, 700}, &contents);
        JournaledWalk::State state;
        state.end = {files.size(), 0};
        state.done = {1, 0};
        state.inFlight = sumsOf(contents[1]);
        QList<QByteArray> before = contents;
        before[0] = referenceXor(contents[0], key);
        QVERIFY(writeFile(at(files[0]), before[0]));
        std::unique_ptr<ImmutableFile> immutable;
        if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(at(files[3])));
            before[3] = "<unreadable>";
        } else if (change == QLatin1String("grow")) {
            before[3] += "more";
            QVERIFY(writeFile(at(files[3]), before[3]));
        } else if (change == QLatin1String("immutable")) {
            immutable = std::make_unique<ImmutableFile>(at(files[2]));
            QVERIFY(immutable->isSet());
        } else {
            state.inFlight += QByteArray(8 * 100, 'x');
        }
        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        const JournaledWalk::Result result = walk.resume(state);
        QCOMPARE(result.status, JournaledWalk::Result::Status::Stopped);
        QVERIFY(!result.error.isEmpty());
        QCOMPARE(result.failedFile,
                 change == QLatin1String("record")      ? -1
                 : change == QLatin1String("immutable") ? 2
                                                        : 3);
        QVERIFY(filesAre(files, before));
        QVERIFY(journal.batches.isEmpty());
    }

    // A pass back that was cut short completes back. A file that cannot be put back stops it before anything changes;
    // one that a record of an earlier version lists as given up is left and named, and the rest go on.
    void passBackCompletesAndNamesWhatItCannotPutBack()
    {
        QList<QByteArray> contents;
        const QList<WalkFile> files = makeFiles({4000, 6000, 8000, 10000, 500, 3000}, &contents);
        // Files 0..3 had been transformed; the failure came at file 4; the kill came during the pass back, which
        // had put back file 0 and was writing the batch of files 1 and 2 (file 1 done, file 2 not).
        QList<QByteArray> onDisk = contents;
        for (int i = 2; i < 4; ++i) {
            onDisk[i] = referenceXor(contents[i], key);
            QVERIFY(writeFile(at(files[i]), onDisk[i]));
        }
        JournaledWalk::State state;
        state.undoing = true;
        state.end = {4, 0};
        state.done = {1, 0};
        state.inFlight = sumsOf(referenceXor(contents[1], key)) + sumsOf(onDisk[2]);
        ImmutableFile stuck(at(files[3]));
        QVERIFY(stuck.isSet());

        MemoryJournal journal;
        JournaledWalk walk(dir->path(), files, key, journal, smallBatches());
        // The file that cannot be written fails the check before anything changes.
        QCOMPARE(walk.resume(state).status, JournaledWalk::Result::Status::Stopped);
        // Given up, as an earlier version's pass back recorded it, it is left alone and the rest completes.
        state.givenUp = {3};
        const JournaledWalk::Result result = walk.resume(state);
        QCOMPARE(result.status, JournaledWalk::Result::Status::Completed);
        QCOMPARE(result.unrestored, QList<qint64>{3});
        onDisk[2] = contents[2];
        QVERIFY(filesAre(files, onDisk));
    }
};

QTEST_GUILESS_MAIN(TestJournaledWalk)
#include "tst_journaledwalk.moc"
