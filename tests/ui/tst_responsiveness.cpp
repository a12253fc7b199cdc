#include "UiFixture.h"
#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandMessages.h"
#include "registry/FolderRegistry.h"
#include "support/InterruptedEncryption.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TmpfsMount.h"
#include "ui/Widget.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStorageInfo>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <memory>
#include <set>

#include <unistd.h>

namespace {

class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl& url) { urls.append(url); }
};

constexpr qint64 mib = 1024 * 1024;

// Mebibyte `index` of the large file: one random mebibyte, its first bytes made unique per mebibyte.
QByteArray mebibyte(const QByteArray& block, qint64 index)
{
    QByteArray bytes = block;
    std::memcpy(bytes.data(), &index, sizeof index);
    return bytes;
}

// Files in the large trees of the tests of the checks. They are made in memory (a tmpfs): tens of thousands of files
// made, checked and removed on a disk shared with other work would take minutes, and the checks are the same.
int largeTreeFiles()
{
    return qEnvironmentVariableIsSet("QUILL_CHECK_FILES") ? qEnvironmentVariableIntValue("QUILL_CHECK_FILES") : 150000;
}

// `count` small files in folders of 500 below `folder`, file i holding the digits of i.
bool makeSmallFiles(const QString& folder, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString sub = folder + QStringLiteral("/%1").arg(i / 500);
        if (i % 500 == 0 && !QDir().mkpath(sub)) {
            return false;
        }
        QFile file(sub + QStringLiteral("/%1.txt").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) <= 0) {
            return false;
        }
    }
    return true;
}

// The same files again below `folder`, from file `from` on, until a check of the tree alone (its listing, and every
// file opened and fingerprinted, on as many threads as the command) takes at least `checkMs`: the window's check must
// outlast the dialog's delay by some ticks however fast this machine is. The number of files in the end.
int growUntilCheckTakes(const QString& folder, int from, qint64 checkMs, int atMost)
{
    int count = from;
    for (;;) {
        QElapsedTimer timer;
        timer.start();
        const FolderCipher::Tree tree = FolderCipher::listTree(folder);
        const JournaledWalk::Plan plan = JournaledWalk::plan(FolderCipher::walkRoot(folder),
                                                             tree.files,
                                                             FolderCipher::deriveKey(QStringLiteral("password1")));
        const qint64 took = qMax<qint64>(timer.elapsed(), 1);
        if (took >= checkMs || count >= atMost || plan.files.size() != count) {
            return count;
        }
        const int more = qMin<qint64>(atMost, count * (checkMs + took) / took) - count;
        for (int i = count; i < count + more; ++i) {
            const QString sub = folder + QStringLiteral("/%1").arg(i / 500);
            if (i % 500 == 0 && !QDir().mkpath(sub)) {
                return count;
            }
            QFile file(sub + QStringLiteral("/%1.txt").arg(i));
            if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) <= 0) {
                return count;
            }
        }
        count += more;
    }
}

QByteArray smallFile(const QString& folder, int i)
{
    QFile file(folder + QStringLiteral("/%1/%2.txt").arg(i / 500).arg(i));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 longestGapOf(const QList<qint64>& ticks)
{
    qint64 longest = 0;
    for (qsizetype i = 1; i < ticks.size(); ++i) {
        longest = qMax(longest, ticks[i] - ticks[i - 1]);
    }
    return longest;
}

} // namespace

// One large file through the real main window: while it is transformed, the window's event loop keeps running (a
// timer's ticks arrive at the rate asked for) and the bar moves within the file, only forwards, under the pass's label.
class TestResponsiveness : public QObject
{
    Q_OBJECT

private:
    UiFixture fixture;
    UrlRecorder urlRecorder;

private slots:
    void initTestCase() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlRecorder, "openUrl"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init() { QVERIFY(fixture.open()); }
    void cleanup() { fixture.close(); }

    void windowStaysLiveDuringOneLargeFile()
    {
        // Large enough that the walk, flushed batch by batch, takes several seconds here.
        const qint64 size = qEnvironmentVariableIsSet("QUILL_LARGE_FILE_MIB")
                                ? qEnvironmentVariableIntValue("QUILL_LARGE_FILE_MIB") * mib
                                : 2048 * mib;
        if (QStorageInfo(fixture.dir->path()).bytesAvailable() < size + 512 * mib) {
            QSKIP("not enough free space for the large file");
        }
        const QString folder = fixture.dir->filePath(QStringLiteral("folder"));
        const QString path = folder + QStringLiteral("/video.bin");
        QVERIFY(QDir().mkpath(folder));
        const QByteArray block = CipherFixture::randomBytes(mib, 7);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            for (qint64 i = 0; i < size / mib; ++i) {
                QCOMPARE(file.write(mebibyte(block, i)), mib);
            }
        }
        // So that the walk's flushes do not also write the file just made.
        ::sync();

        Widget widget;
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        widget.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder);
        widget.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(QStringLiteral("password1"));

        // Ticks while the file is transformed: from the bar's first value to its last.
        QElapsedTimer clock;
        clock.start();
        QList<qint64> ticks;
        std::set<int> values;
        int lastValue = -1;
        int backwardSteps = 0;
        QStringList labels;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        connect(&ticker, &QTimer::timeout, [&] {
            auto* dialog = widget.findChild<QProgressDialog*>();
            if (!dialog || !dialog->isVisible() || dialog->value() < 0 || dialog->value() >= dialog->maximum()) {
                return;
            }
            ticks.append(clock.elapsed());
            values.insert(dialog->value());
            backwardSteps += dialog->value() < lastValue ? 1 : 0;
            lastValue = dialog->value();
            if (!labels.contains(dialog->labelText())) {
                labels << dialog->labelText();
            }
        });
        // Every 20 ms, so that a walk of half a second on a fast disk still gives enough ticks to judge the gaps by.
        ticker.start(20);
        MessageBoxAnswerer answerer;
        widget.findChild<QPushButton*>(QStringLiteral("btnEncrypt"))->click();
        ticker.stop();

        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("成功"));
        QVERIFY2(ticks.size() >= 20, qPrintable(QStringLiteral("only %1 ticks").arg(ticks.size())));
        qint64 longestGap = 0;
        for (qsizetype i = 1; i < ticks.size(); ++i) {
            longestGap = qMax(longestGap, ticks[i] - ticks[i - 1]);
        }
        const qint64 span = ticks.last() - ticks.first();
        qInfo("%lld ticks over %lld ms, longest gap %lld ms, %zu bar values",
              static_cast<long long>(ticks.size()),
              static_cast<long long>(span),
              static_cast<long long>(longestGap),
              values.size());
        QVERIFY2(longestGap <= 250, qPrintable(QStringLiteral("a gap of %1 ms between ticks").arg(longestGap)));
        // Near the rate asked for: at least every 50 ms on average, whatever the timer's own slack on a busy machine.
        QVERIFY2(ticks.size() >= span / 50 * 3 / 4,
                 qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks.size()).arg(span)));
        // The bar moves within the one file.
        QVERIFY2(values.size() >= 10, qPrintable(QStringLiteral("%1 bar values").arg(values.size())));
        // And only forwards, though the next batch is read while the one before is written.
        QCOMPARE(backwardSteps, 0);
        // The pass's label, with a note while the walk waits for the disk, if this disk makes it wait that long.
        QCOMPARE(labels.value(0), QStringLiteral("加密中..."));
        for (const QString& label : std::as_const(labels)) {
            QVERIFY2(label == labels.value(0) ||
                         label.startsWith(labels.value(0) + QLatin1Char('\n') + diskWaitNote(-1)),
                     qPrintable(label));
        }

        // Transformed, at its start and at its end.
        const QByteArray key = CipherFixture::referenceKey(QStringLiteral("password1"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), size);
        QVERIFY(file.read(mib) == CipherFixture::referenceXor(mebibyte(block, 0), key));
        QVERIFY(file.seek(size - mib));
        QVERIFY(file.read(mib) == CipherFixture::referenceXor(mebibyte(block, size / mib - 1), key));
        file.close();
        QVERIFY(QFile::remove(path));
    }

    void windowStaysLiveDuringTheCheck_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("then the walk") << false;
        // Nothing has changed yet: the cancel ends the command before its walk, with every file as it was.
        QTest::newRow("cancelled during it") << true;
    }

    // The check before a walk opens every file of the tree and hashes the password, which takes a while in a large
    // tree: meanwhile the window's event loop keeps running and the dialog says that nothing has changed yet.
    void windowStaysLiveDuringTheCheck()
    {
        QFETCH(bool, cancel);
        const QString mountPoint = fixture.dir->filePath(QStringLiteral("memory"));
        QVERIFY(QDir().mkpath(mountPoint));
        // A small file takes a page of memory there: room for about 1,500,000.
        const TmpfsMount memory(mountPoint, 6144 * mib);
        const QString folder = mountPoint + QStringLiteral("/相册");
        QVERIFY(makeSmallFiles(folder, largeTreeFiles()));
        // The dialog shows once the check has taken 300 ms; five ticks after that, with room to spare.
        const int fileCount = growUntilCheckTakes(folder, largeTreeFiles(), 800, 1200000);

        Widget widget;
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        widget.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder);
        widget.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(QStringLiteral("password1"));

        QElapsedTimer clock;
        clock.start();
        QList<qint64> ticks;
        bool cancelAsked = false;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        connect(&ticker, &QTimer::timeout, [&] {
            auto* dialog = widget.findChild<QProgressDialog*>();
            // The check's own labels only (a cancel changes the label while the check goes on): once the walk has
            // begun, the record's start and end are written on this thread, which is not what this test is about.
            const bool checking =
                dialog && (dialog->labelText().startsWith(checkingLabel()) ||
                           dialog->labelText().startsWith(passBackLabel(JournaledWalk::Direction::BackAfterCancel)));
            if (!dialog || !dialog->isVisible() || !checking) {
                return;
            }
            ticks.append(clock.elapsed());
            if (cancel && !cancelAsked && ticks.size() == 5) {
                cancelAsked = true;
                dialog->findChild<QPushButton*>()->click();
            }
        });
        ticker.start(20);
        MessageBoxAnswerer answerer;
        answerer.chooseButton = [](QMessageBox* box) { return box->button(QMessageBox::Yes); };
        widget.findChild<QPushButton*>(QStringLiteral("btnEncrypt"))->click();
        ticker.stop();

        // The check runs on several threads and outlasts the dialog's delay by a few ticks only; enough to see gaps.
        QVERIFY2(ticks.size() >= 5, qPrintable(QStringLiteral("only %1 ticks").arg(ticks.size())));
        const qint64 longestGap = longestGapOf(ticks);
        qInfo("%lld ticks over %lld ms of the check, longest gap %lld ms",
              static_cast<long long>(ticks.size()),
              static_cast<long long>(ticks.last() - ticks.first()),
              static_cast<long long>(longestGap));
        QVERIFY2(longestGap <= 100, qPrintable(QStringLiteral("a gap of %1 ms between ticks").arg(longestGap)));

        const QByteArray key = CipherFixture::referenceKey(QStringLiteral("password1"));
        const auto contentOf = [&](int i) { return smallFile(folder, i); };
        QStringList titles;
        for (const MessageBoxAnswerer::Box& box : std::as_const(answerer.boxes)) {
            titles << box.title;
        }
        if (cancel) {
            QCOMPARE(titles, QStringList({QStringLiteral("取消"), QStringLiteral("已取消")}));
            QCOMPARE(answerer.boxes[0].text, cancelQuestion().text);
            QCOMPARE(answerer.boxes[1].title, QStringLiteral("已取消"));
            // No file was touched: the box says so, not that files were put back.
            QCOMPARE(answerer.boxes[1].text,
                     QStringLiteral("加密已取消：\n%1\n\n取消时还在检查文件夹，没有改动任何文件。").arg(folder));
            for (const int i : {0, fileCount / 2, fileCount - 1}) {
                QCOMPARE(contentOf(i), QByteArray::number(i));
            }
            QVERIFY(!FolderRegistry().isEncryptedFolder(folder));
        } else {
            QCOMPARE(titles, QStringList({QStringLiteral("成功")}));
            for (const int i : {0, fileCount / 2, fileCount - 1}) {
                QCOMPARE(contentOf(i), CipherFixture::referenceXor(QByteArray::number(i), key));
            }
        }
    }

    // Completing an interrupted command first opens every file of its record; in a large tree that takes a while,
    // and the window's event loop keeps running meanwhile.
    void windowStaysLiveWhileACompletionChecksTheTree()
    {
        const int fileCount = largeTreeFiles();
        const QString mountPoint = fixture.dir->filePath(QStringLiteral("memory"));
        QVERIFY(QDir().mkpath(mountPoint));
        const TmpfsMount memory(mountPoint, 2048 * mib);
        const QString folder = mountPoint + QStringLiteral("/相册");
        QVERIFY(makeSmallFiles(folder, fileCount));
        // An encryption recorded, then killed before its first batch.
        const QString password = QStringLiteral("password1");
        QVERIFY(recordEncryptionBeforeFirstBatch(folder, password));

        QElapsedTimer clock;
        clock.start();
        QList<qint64> ticks;
        std::unique_ptr<Widget> widget;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        connect(&ticker, &QTimer::timeout, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* prompt = qobject_cast<QInputDialog*>(window);
                if (prompt && prompt->isVisible()) {
                    prompt->setTextValue(password);
                    prompt->accept();
                }
            }
            auto* dialog = widget ? widget->findChild<QProgressDialog*>() : nullptr;
            // Until the walk has moved the bar: the check before it leaves it at the start.
            if (dialog && dialog->isVisible() && dialog->value() <= 0) {
                ticks.append(clock.elapsed());
            }
        });
        ticker.start(20);
        MessageBoxAnswerer answerer;
        widget = std::make_unique<Widget>();
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
        QTRY_COMPARE_WITH_TIMEOUT(answerer.boxes.size(), 1, 120000);
        ticker.stop();

        QCOMPARE(answerer.boxes[0].title, QStringLiteral("成功"));
        QVERIFY2(ticks.size() >= 10, qPrintable(QStringLiteral("only %1 ticks").arg(ticks.size())));
        const qint64 longestGap = longestGapOf(ticks);
        qInfo("%lld ticks over %lld ms before the walk, longest gap %lld ms",
              static_cast<long long>(ticks.size()),
              static_cast<long long>(ticks.last() - ticks.first()),
              static_cast<long long>(longestGap));
        // Reading the record of so many files from the database is one step (about 0.1 s here); opening them all is
        // several times that, and must not be.
        QVERIFY2(longestGap <= 250, qPrintable(QStringLiteral("a gap of %1 ms between ticks").arg(longestGap)));
        const QByteArray key = CipherFixture::referenceKey(password);
        for (const int i : {0, fileCount / 2, fileCount - 1}) {
            QCOMPARE(smallFile(folder, i), CipherFixture::referenceXor(QByteArray::number(i), key));
        }
    }
};

QTEST_MAIN(TestResponsiveness)
#include "tst_responsiveness.moc"
