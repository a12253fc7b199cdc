/*
 * Checks that a folder walk reports its progress through a QProgressDialog and that a cancel never
 * stops it. Each test builds a small tree of random files in its own temporary directory, hands it
 * to the walk together with a dialog whose range is the file count, and then compares the result,
 * the bar and the bytes on disk. Expected bytes come from referenceXor with the same key the walk
 * was given. A failed walk has to leave the files as they were.
 */
#include "ui/ProgressDialogWalk.h"

#include "cipher/CipherFixture.h"
#include "support/ImmutableFile.h"

#include <QHash>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using namespace CipherFixture;

// The walk driving a real progress dialog, window-modal over a real window, as the encrypt command uses it.
class TestProgressDialogWalk : public QObject
{
    Q_OBJECT

private:
    const QByteArray key = FolderCipher::deriveKey(QStringLiteral("进度 password"));

    // Files spread over a few folders; their contents by absolute path.
    static QHash<QString, QByteArray> makeTree(const QString& root, int count)
    {
        QHash<QString, QByteArray> contents;
        for (int i = 0; i < count; ++i) {
            // Five folders taken in turn: file 7 becomes d2/f7.bin, and 12 files put three each in
            // d0 and d1 and two in each of the others.
            const QString path = root + QStringLiteral("/d%1/f%2.bin").arg(i % 5).arg(i);
            const QByteArray content = randomBytes(64 + i, i);
            if (!writeFile(path, content)) {
                // QVERIFY returns without a value, so it cannot be used in a function that returns
                // the tree; qFatal ends the run instead.
                qFatal("cannot create %s", qPrintable(path));
            }
            contents.insert(path, content);
        }
        return contents;
    }

private slots:
    void progressStartsAtMinimumAndEndsAtMaximum_data()
    {
        QTest::addColumn<bool>("cancelAtStart");
        QTest::newRow("left alone") << false;
        QTest::newRow("cancelled at the start") << true;
    }
    void progressStartsAtMinimumAndEndsAtMaximum()
    {
        QFETCH(bool, cancelAtStart);
        QTemporaryDir dir;
        const int fileCount = 40;
        makeTree(dir.path(), fileCount);

        QWidget window;
        window.show();
        const int count = FolderCipher::countFiles(dir.path());
        QCOMPARE(count, fileCount);
        QProgressDialog progress(QStringLiteral("正在处理"), QStringLiteral("取消"), 0, count, &window);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        // With auto reset on, reaching the maximum would put the bar back to -1 and clear the
        // cancelled flag, and the checks on value() and wasCanceled() below would fail.
        progress.setAutoReset(false);
        progress.show();

        QList<int> values;
        auto* bar = progress.findChild<QProgressBar*>();
        QVERIFY(bar);
        // A new bar stands at -1, so setting it to 0 counts as a change and is the first value
        // recorded.
        connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
            values.append(value);
            if (cancelAtStart && values.size() == 1) {
                progress.cancel();
            }
        });

        const FolderCipher::WalkResult result = transformFolderWithDialog(dir.path(), key, &progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.transformed, count);
        QCOMPARE(progress.value(), progress.maximum());
        QCOMPARE(values.first(), 0);
        QCOMPARE(values.last(), count);
        QCOMPARE(progress.wasCanceled(), cancelAtStart);
    }

    void everyFileIsTransformedAfterCancel()
    {
        QTemporaryDir dir;
        const QHash<QString, QByteArray> contents = makeTree(dir.path(), 12);
        const QStringList files = FolderCipher::listFiles(dir.path());
        QProgressDialog progress(QStringLiteral("正在处理"), QStringLiteral("取消"), 0, int(files.size()));
        // Cancelled before the walk begins, so a walk that stopped on wasCanceled() would leave
        // files untransformed.
        progress.cancel();

        const FolderCipher::WalkResult result = transformFilesWithDialog(files, key, &progress);
        QVERIFY(result.ok());
        QCOMPARE(result.transformed, files.size());
        QCOMPARE(files.size(), contents.size());
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QVERIFY2(readFile(it.key()) == referenceXor(it.value(), key), qPrintable(it.key()));
        }
    }

    void failedWalkLeavesTheBarAtItsMinimum()
    {
        QTemporaryDir dir;
        const QHash<QString, QByteArray> contents = makeTree(dir.path(), 12);
        const QStringList files = FolderCipher::listFiles(dir.path());
        // The last file listed is the one that fails, so the 11 before it would show any change
        // left behind. Declared after dir, it is destroyed before the directory is removed.
        ImmutableFile locked(files.last());
        QVERIFY(locked.isSet());
        QProgressDialog progress(QStringLiteral("正在处理"), QStringLiteral("取消"), 0, int(files.size()));
        progress.setAutoReset(false);

        const FolderCipher::WalkResult result = transformFilesWithDialog(files, key, &progress);
        QVERIFY(!result.ok());
        QCOMPARE(result.failedPath, files.last());
        QCOMPARE(result.transformed, 0);
        // An untouched bar would read -1, so this also shows that the walk set it to 0.
        QCOMPARE(progress.value(), progress.minimum());
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QVERIFY2(readFile(it.key()) == it.value(), qPrintable(it.key()));
        }
    }
};

QTEST_MAIN(TestProgressDialogWalk)
#include "tst_progressdialogwalk.moc"
