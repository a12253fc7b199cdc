// The progress dialog fed by real walks: its bar only moves on within a pass, a long wait for the disk is said in its
// label, and the save at the end of a command is a step of its own.
#include "UiFixture.h"
#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandMessages.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"
#include "ui/CommandProgressDialog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

constexpr qint64 mib = 1024 * 1024;

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A record in memory whose wait for the disk after the first batch lasts until the walk has reported it as one: the
// wait is as long as the walk needs to say so, however fast this machine is.
class WaitingJournal : public WalkJournal
{
public:
    std::atomic<bool> waitShown{false};
    std::atomic<int> waits{0};

    bool recordBatch(WalkPosition, const QByteArray&, const QList<qint64>&) override { return true; }
    bool recordUndo(WalkPosition, const QList<qint64>&, bool) override { return true; }
    std::function<bool()> durability() override
    {
        if (waits++ > 0) {
            return {};
        }
        return [this] {
            // Bounded, so that a walk that never says it waits fails the test instead of hanging it.
            const QDeadlineTimer deadline(60000);
            while (!waitShown.load() && !deadline.hasExpired()) {
                QThread::msleep(5);
            }
            return true;
        };
    }
};

} // namespace

class TestProgressDialog : public QObject
{
    Q_OBJECT

private:
    UiFixture fixture;

private slots:
    void init() { QVERIFY(fixture.open()); }
    void cleanup() { fixture.close(); }

    // Every value the bar takes while a command walks many batches (at most four files or 4 MiB each) over files of
    // every size. The next batch is read while the one before is written,
    // and the bar must only move on all the same. Once every file is done, the save is a step of its own that cannot
    // be cancelled any more.
    void barNeverStepsBackAndTheSaveIsAStep()
    {
        const QString folder = fixture.dir->filePath(QStringLiteral("many batches"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        QList<std::pair<QString, QByteArray>> files;
        for (int i = 0; i < 90; ++i) {
            const qsizetype size = i % 15 == 0 ? 12 * mib + i : (i % 4 == 0 ? 70000 + i : 10 + i);
            const QString path = folder + (i % 2 ? QStringLiteral("/sub/%1.bin") : QStringLiteral("/%1.bin")).arg(i);
            QByteArray content(size, char(i));
            content[0] = char(i * 7 + 1);
            QVERIFY(writeFile(path, content));
            files.append({path, content});
        }
        FolderRegistry registry;
        const QString password = QStringLiteral("password1");
        for (const FolderCommand::Kind kind : {FolderCommand::Kind::Encrypt, FolderCommand::Kind::Decrypt}) {
            FolderCommand command(kind, registry, folder, password);
            command.setBatchLimits(4 * mib, 4);
            const FolderCommand::Outcome checked = command.check();
            QVERIFY2(checked.completed(), qPrintable(messageForOutcome(kind, checked, folder).text));
            CommandProgressDialog dialog(QStringLiteral("处理中..."), checked.fileCount, nullptr);
            QList<int> values;
            QList<JournaledWalk::Phase> phases;
            QString finishingText;
            bool cancelEnabledWhileFinishing = true;
            const FolderCommand::Outcome outcome = command.run([&](const JournaledWalk::Report& report) {
                QCOMPARE(report.direction, JournaledWalk::Direction::Forward);
                dialog.showProgress(report);
                values.append(dialog.value());
                phases.append(report.phase);
                if (report.phase == JournaledWalk::Phase::Finishing) {
                    finishingText = dialog.labelText();
                    cancelEnabledWhileFinishing = dialog.findChild<QPushButton*>()->isEnabled();
                }
            });
            dialog.finish();
            QVERIFY2(outcome.completed(), qPrintable(messageForOutcome(kind, outcome, folder).text));
            for (qsizetype i = 1; i < values.size(); ++i) {
                QVERIFY2(values[i] >= values[i - 1],
                         qPrintable(QStringLiteral("report %1: %2 after %3").arg(i).arg(values[i]).arg(values[i - 1])));
            }
            QCOMPARE(values.last(), dialog.maximum());
            QCOMPARE(phases.count(JournaledWalk::Phase::Finishing), 1);
            QCOMPARE(phases.last(), JournaledWalk::Phase::Finishing);
            QCOMPARE(finishingText, finishingLabel());
            QVERIFY(!cancelEnabledWhileFinishing);
        }
        for (const auto& [path, content] : std::as_const(files)) {
            QCOMPARE(readFile(path), content);
        }
        QVERIFY(!registry.isEncryptedFolder(folder));
    }

    // The walk waits for the disk after its first batch until it has said so: the dialog's label then says that it
    // waits (with the system's count of data still to write where there is one), the bar stays, and once the wait is
    // over the label is the pass's again.
    void aLongWaitForTheDiskIsShown()
    {
        const QString folder = fixture.dir->filePath(QStringLiteral("waits"));
        QVERIFY(QDir().mkpath(folder));
        QStringList listed; // below the folder, as the listing gives them to the plan
        for (int i = 0; i < 12; ++i) {
            listed.append(QStringLiteral("%1.txt").arg(i));
            QVERIFY(writeFile(folder + QLatin1Char('/') + listed.last(), QByteArray(1000 + i, char('a' + i))));
        }
        const QByteArray key = CipherFixture::referenceKey(QStringLiteral("password1"));
        const JournaledWalk::Plan plan = JournaledWalk::plan(FolderCipher::walkRoot(folder), listed, key);
        QVERIFY(plan.unopenable.isEmpty());
        JournaledWalk::Options options;
        options.batchFiles = 4;
        options.flush = JournaledWalk::Flush::None;
        WaitingJournal journal;
        JournaledWalk walk(FolderCipher::walkRoot(folder), plan.files, key, journal, options);

        const QString passLabel = QStringLiteral("加密中...");
        CommandProgressDialog dialog(passLabel, static_cast<int>(listed.size()), nullptr);
        QString waitingText;
        int valueBefore = -1;
        int valueWhileWaiting = -1;
        QList<JournaledWalk::Phase> phases;
        QStringList labelsAfter;
        const JournaledWalk::Result result = walk.run([&](const JournaledWalk::Report& report) {
            const int before = dialog.value();
            dialog.showProgress(report);
            if (phases.isEmpty() || phases.last() != report.phase) {
                phases.append(report.phase);
            }
            if (report.phase == JournaledWalk::Phase::WaitingForDisk && !journal.waitShown) {
                waitingText = dialog.labelText();
                valueBefore = before;
                valueWhileWaiting = dialog.value();
                journal.waitShown = true;
            } else if (journal.waitShown && report.phase == JournaledWalk::Phase::Working) {
                labelsAfter.append(dialog.labelText());
            }
        });
        dialog.finish();
        QCOMPARE(result.status, JournaledWalk::Result::Status::Completed);
        QVERIFY(journal.waitShown);
        QCOMPARE(phases,
                 (QList<JournaledWalk::Phase>{JournaledWalk::Phase::Working,
                                              JournaledWalk::Phase::WaitingForDisk,
                                              JournaledWalk::Phase::Working}));
        QVERIFY2(waitingText.startsWith(passLabel + QLatin1Char('\n') + diskWaitNote(-1)), qPrintable(waitingText));
        QCOMPARE(valueWhileWaiting, valueBefore);
        QVERIFY(!labelsAfter.isEmpty());
        for (const QString& label : std::as_const(labelsAfter)) {
            QCOMPARE(label, passLabel);
        }
        for (const WalkFile& file : plan.files) {
            QCOMPARE(readFile(folder + QLatin1Char('/') + file.path),
                     CipherFixture::referenceXor(QByteArray(static_cast<int>(file.size), char('a' + file.size - 1000)),
                                                 key));
        }
    }

    // What the label says of the system's count: only that it is the system's, and nothing where there is none.
    void diskWaitNoteSaysOnlyWhatIsKnown_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("note");
        const QString waiting = QStringLiteral("正在等待数据写入磁盘，请稍候...");
        QTest::newRow("not known") << qint64(-1) << waiting;
        QTest::newRow("nothing left") << qint64(0) << waiting;
        QTest::newRow("1.5 GB") << qint64(3 * 512 * mib)
                                << waiting + QStringLiteral("（系统中尚未写入磁盘的数据共约 1.5 GB）");
    }
    void diskWaitNoteSaysOnlyWhatIsKnown()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, note);
        QCOMPARE(diskWaitNote(bytes), note);
    }
};

QTEST_MAIN(TestProgressDialog)
#include "tst_progressdialog.moc"
