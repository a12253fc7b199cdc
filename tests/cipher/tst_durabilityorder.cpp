#include "cipher/DurabilityOrder.h"

#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/PageChecksum.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>

using namespace CipherFixture;

namespace {

// A journal whose record becomes durable only in the wait it hands out, as the commands' record does (its log is
// flushed there). While that wait runs, it reads every file of the batch just recorded: each must still hold exactly
// the bytes whose checksums the record holds, or the walk wrote the batch before its record was on the disk. Files
// of one page each, so that the record's n-th checksum is the n-th file's from the window's start.
class WaitingJournal : public WalkJournal
{
public:
    WaitingJournal(const QString& root, const QList<WalkFile>& files) : root(root), files(files) {}

    int failWait = -1; // the record whose wait fails, -1 for none
    int records = 0;
    std::atomic<int> checked{0};
    std::atomic<int> writtenEarly{0};
    bool undone = false;

    bool recordBatch(WalkPosition start, const QByteArray& sums, const QList<qint64>&) override
    {
        const bool sameWindow = start == windowStart && sums.startsWith(windowSums) && records > 0;
        firstNew = sameWindow ? windowSums.size() / 8 : 0;
        windowStart = start;
        windowSums = sums;
        ++records;
        return true;
    }
    std::function<bool()> durability() override
    {
        const bool fails = records - 1 == failWait;
        return [this, fails] {
            for (qsizetype page = firstNew; page < windowSums.size() / 8; ++page) {
                const QByteArray content = readFile(root + QLatin1Char('/') + files[windowStart.file + page].path);
                const quint64 recorded = qFromLittleEndian<quint64>(windowSums.constData() + page * 8);
                writtenEarly += PageChecksum::of(content.constData(), content.size()) == recorded ? 0 : 1;
                ++checked;
            }
            return !fails;
        };
    }
    bool recordUndo(WalkPosition, const QList<qint64>&, bool) override
    {
        undone = true;
        return true;
    }

private:
    const QString root;
    const QList<WalkFile>& files;
    WalkPosition windowStart;
    QByteArray windowSums;
    qsizetype firstNew = 0;
};

} // namespace

// The order the walk keeps between its record and its files (DurabilityOrder), seen from the files: nothing of a
// batch is written until the wait that makes its record durable is over, in the forward pass and in the pass back,
// and a wait that fails stops the walk before the batch is written. The power-cut test finds a write that overtakes
// the wait only in a run whose cut falls between them, and never makes the wait fail; this looks at every batch.
class TestDurabilityOrder : public QObject
{
    Q_OBJECT

private slots:
    void batchIsWrittenOnlyOnceItsRecordIsDurable_data()
    {
        QTest::addColumn<int>("cancelAfter"); // records before the cancel is asked, -1 for none
        QTest::addColumn<int>("failWait");    // the record whose wait fails, -1 for none
        QTest::newRow("forward pass") << -1 << -1;
        QTest::newRow("pass back after a cancel") << 3 << -1;
        QTest::newRow("wait that fails") << -1 << 2;
    }
    void batchIsWrittenOnlyOnceItsRecordIsDurable()
    {
        QFETCH(int, cancelAfter);
        QFETCH(int, failWait);
        QTemporaryDir dir;
        const QByteArray key = FolderCipher::deriveKey(QStringLiteral("顺序 password"));
        QList<WalkFile> files;
        QList<QByteArray> contents;
        for (int i = 0; i < 30; ++i) {
            WalkFile file;
            file.path = QStringLiteral("f%1.bin").arg(i); // below the walk's folder
            file.size = 100 + 130 * i;                    // one page each
            contents.append(randomBytes(file.size, static_cast<quint32>(i + 1)));
            QVERIFY(writeFile(dir.filePath(file.path), contents.last()));
            files.append(file);
        }
        WaitingJournal journal(dir.path(), files);
        journal.failWait = failWait;
        JournaledWalk::Options options;
        options.batchFiles = 4;
        options.windowFiles = 12; // three batches a window: records that add to a window, and new windows
        options.flush = JournaledWalk::Flush::EachFile;
        JournaledWalk walk(dir.path(), files, key, journal, options);
        const JournaledWalk::Result result =
            walk.run({}, [&] { return cancelAfter >= 0 && journal.records >= cancelAfter; });

        QCOMPARE(journal.writtenEarly.load(), 0);
        QVERIFY(journal.checked.load() > 0);
        if (failWait >= 0) {
            QCOMPARE(result.status, JournaledWalk::Result::Status::JournalFailed);
            QCOMPARE(journal.records, failWait + 1);
            // The batches before it are written, the one whose record did not become durable is not.
            for (int i = 0; i < files.size(); ++i) {
                QCOMPARE(readFile(dir.filePath(files[i].path)),
                         i < 4 * failWait ? referenceXor(contents[i], key) : contents[i]);
            }
            return;
        }
        QCOMPARE(result.status,
                 cancelAfter >= 0 ? JournaledWalk::Result::Status::Cancelled
                                  : JournaledWalk::Result::Status::Completed);
        QCOMPARE(journal.undone, cancelAfter >= 0);
        for (int i = 0; i < files.size(); ++i) {
            QCOMPARE(readFile(dir.filePath(files[i].path)),
                     cancelAfter >= 0 ? contents[i] : referenceXor(contents[i], key));
        }
    }
};

QTEST_GUILESS_MAIN(TestDurabilityOrder)
#include "tst_durabilityorder.moc"
