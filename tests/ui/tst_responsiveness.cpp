#include "SlowDisk.h"
#include "UiFixture.h"
#include "cipher/CipherFixture.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandMessages.h"
#include "support/InterruptedEncryption.h"
#include "ui/Widget.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <optional>
#include <set>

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

// The disk's delays, which make the slow steps slow whatever the machine: the check waits this long in one read of
// the tree, and every flush below the test's folder (the record's commits, the walk's data) this long. Longer than
// the gap allowed, so that any of them run on the window's thread would show as a gap.
constexpr long checkReadMs = 1500;
constexpr long flushMs = 400;
// The longest the window's event loop may go without running a 10 ms timer: what a busy machine's scheduler takes
// now and then, well below every slowed step.
constexpr qint64 allowedGapMs = 300;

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

QByteArray smallFile(const QString& folder, int i)
{
    QFile file(folder + QStringLiteral("/%1/%2.txt").arg(i / 500).arg(i));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ticks of a 10 ms timer on the window's thread, each with what the progress dialog said then.
class Ticks : public QObject
{
public:
    struct Tick
    {
        qint64 at = 0;
        QString phase;
    };

    explicit Ticks(std::function<void(qint64)> onTick) : onTick(std::move(onTick))
    {
        clock.start();
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 at = clock.elapsed();
            ticks.append({at, phaseNow()});
            this->onTick(at);
        });
        timer.start(10);
        qApp->installEventFilter(this);
    }
    ~Ticks() override { qApp->removeEventFilter(this); }

    // The longest gap between two ticks, and the phase the later one was in.
    std::pair<qint64, QString> longestGap() const
    {
        std::pair<qint64, QString> longest{0, QString()};
        for (qsizetype i = 1; i < ticks.size(); ++i) {
            if (ticks[i].at - ticks[i - 1].at > longest.first) {
                longest = {ticks[i].at - ticks[i - 1].at, ticks[i - 1].phase + QStringLiteral(" -> ") + ticks[i].phase};
            }
        }
        return longest;
    }

    // How long the dialog's label started with `label`, from its first tick to its last.
    qint64 spanOf(const QString& label) const
    {
        std::optional<qint64> first;
        qint64 last = 0;
        for (const Tick& tick : ticks) {
            if (tick.phase.startsWith(label)) {
                first = first.value_or(tick.at);
                last = tick.at;
            }
        }
        return first ? last - *first : -1;
    }

    void stop() { timer.stop(); }

    QList<Tick> ticks;
    // When the progress dialog was first shown, and first painted after that.
    std::optional<qint64> dialogShown;
    std::optional<qint64> dialogPainted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (qobject_cast<QProgressDialog*>(watched) != nullptr) {
            if (event->type() == QEvent::Show && !dialogShown) {
                dialogShown = clock.elapsed();
            } else if (event->type() == QEvent::Paint && dialogShown && !dialogPainted) {
                dialogPainted = clock.elapsed();
            }
        }
        return false;
    }

private:
    static QString phaseNow()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QProgressDialog*>(window); dialog && dialog->isVisible()) {
                return dialog->labelText().section(QLatin1Char('\n'), 0, 0);
            }
        }
        return QStringLiteral("(no dialog)");
    }

    QElapsedTimer clock;
    QTimer timer;
    std::function<void(qint64)> onTick;
};

// Asks the window to close as a window manager does (WM_DELETE_WINDOW), from a connection of its own: Qt then lets a
// modal window block the close, as it would the user's click on the title bar's button.
bool closeAsTheWindowSystemDoes(QWidget& window)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection,
                                  xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
    xcb_disconnect(connection);
    return true;
}

QMessageBox* visibleBox(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible() && box->windowTitle() == title) {
            return box;
        }
    }
    return nullptr;
}

} // namespace

// The window's event loop through every step of a command, on a disk the test slows down: every slow step (the
// check, the record's start and end, the walk's flushes, the cancel question) runs off the window's thread, so the
// gaps between a timer's ticks there stay short however slow the disk, and the tray, the close button and the dialog
// keep working. Runs on a real X server with a system tray (with-tray.sh).
class TestResponsiveness : public QObject
{
    Q_OBJECT

private:
    UiFixture fixture;
    UrlRecorder urlRecorder;

    static QWidget* trayIconWindow()
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("QSystemTrayIconSys")) {
                return top;
            }
        }
        return nullptr;
    }

    static void reportGaps(const Ticks& ticks, const char* what)
    {
        const auto [gap, where] = ticks.longestGap();
        qInfo("%s: %lld ticks over %lld ms, longest gap %lld ms (%s)",
              what,
              static_cast<long long>(ticks.ticks.size()),
              static_cast<long long>(ticks.ticks.isEmpty() ? 0 : ticks.ticks.last().at - ticks.ticks.first().at),
              static_cast<long long>(gap),
              qPrintable(where));
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "no system tray: run this test through with-tray.sh");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlRecorder, "openUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init() { QVERIFY(fixture.open()); }
    void cleanup()
    {
        quillSlowDiskClear();
        fixture.close();
    }

    // An encryption from its check to its box: the event loop runs on; the cancel question, modal to the dialog,
    // leaves the tray menu usable and its keys to it, and the walk waits for it; the window's close button takes it
    // to the tray mid-walk; during the final save the cancel is refused where the user sees it (the button disabled,
    // the label saying what runs), not dropped; and the dialog is painted as soon as it shows.
    void everyStepOfACommandLeavesTheWindowLive()
    {
        const QString folder = fixture.dir->filePath(QStringLiteral("相册"));
        // Three batches of the walk's files (the last one part full): steps between batches where the question waits.
        const int fileCount = 2 * JournaledWalk::batchFilesOf(JournaledWalk::Options()) + 1000;
        QVERIFY(makeSmallFiles(folder, fileCount));
        quillSlowDiskSet(SlowDiskRead, qPrintable(QFileInfo(folder).canonicalFilePath()), checkReadMs, 1);
        quillSlowDiskSet(SlowDiskFlush, qPrintable(QFileInfo(fixture.dir->path()).canonicalFilePath()), flushMs, -1);

        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSystemTrayIcon* tray = window.findChild<QSystemTrayIcon*>();
        QVERIFY(tray);
        QTRY_VERIFY_WITH_TIMEOUT(!tray->geometry().isEmpty(), 10000);
        QWidget* icon = trayIconWindow();
        QVERIFY(icon);
        QMenu* menu = tray->contextMenu();
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder);
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(QStringLiteral("password1"));
        auto* showButton = window.findChild<QPushButton*>(QStringLiteral("btnShowFolder"));
        const QString statusBefore = window.findChild<QLabel*>(QStringLiteral("labelStatus"))->text();

        int stage = 0;
        qint64 questionAt = 0;
        qint64 closeAskedAt = 0;
        qint64 lastCloseAskedAt = 0;
        int closesAsked = 0;
        bool questionModalToDialog = false;
        bool menuOpened = false;
        bool questionOutlivedMenu = false;
        bool walkWaitedForAnswer = false;
        int valueAtQuestion = -1;
        bool closedToTray = false;
        bool finishingSeen = false;
        bool cancelEnabledWhileFinishing = true;
        bool questionWhileFinishing = false;
        bool showRefusedMidCommand = false;
        QString statusAfterShow;
        QString successText;
        QProgressDialog* dialog = nullptr;
        Ticks ticks([&](qint64 at) {
            dialog = window.findChild<QProgressDialog*>();
            const bool walking =
                dialog && dialog->isVisible() && dialog->labelText().startsWith(QStringLiteral("加密中"));
            QMessageBox* question = visibleBox(cancelQuestion().title);
            switch (stage) {
            case 0:
                // Mid-check: "显示当前文件夹" must not act on the folder (nor touch the status line).
                if (dialog && dialog->isVisible() && dialog->labelText() == checkingLabel()) {
                    showButton->click();
                    showRefusedMidCommand = !showButton->isEnabled();
                    statusAfterShow = window.findChild<QLabel*>(QStringLiteral("labelStatus"))->text();
                    stage = 1;
                }
                break;
            case 1:
                if (walking && dialog->value() > 0) {
                    dialog->findChild<QPushButton*>()->click();
                    questionAt = at;
                    stage = 2;
                }
                break;
            case 2:
                if (question) {
                    questionModalToDialog =
                        question->parentWidget() == dialog && question->windowModality() == Qt::WindowModal;
                    valueAtQuestion = dialog->value();
                    // As the window system delivers it, so that a modal window could block it.
                    QTest::mouseClick(icon->windowHandle(), Qt::RightButton, {}, icon->rect().center());
                    stage = 3;
                }
                break;
            case 3:
                if (menu->isVisible()) {
                    menuOpened = true;
                    // A key for the menu closes the menu, not the question.
                    QTest::keyClick(menu->windowHandle(), Qt::Key_Escape);
                    stage = 4;
                } else if (at - questionAt > 3000) {
                    stage = 4;
                }
                break;
            case 4:
                if (!menu->isVisible() && at - questionAt >= 1000 && question) {
                    questionOutlivedMenu = true;
                    // The walk stood at a step between batches meanwhile.
                    walkWaitedForAnswer = dialog->value() == valueAtQuestion || dialog->value() < dialog->maximum();
                    question->button(QMessageBox::No)->click();
                    stage = 5;
                }
                break;
            case 5:
                if (walking && !question && closeAsTheWindowSystemDoes(window)) {
                    closeAskedAt = at;
                    lastCloseAskedAt = at;
                    closesAsked = 1;
                    stage = 6;
                }
                break;
            case 6:
                // The close arrives through the window system; the walk goes on meanwhile. Asked again now and then,
                // as a user would click again: a window blocked by a modal one drops every such close.
                if (!window.isVisible() || at - closeAskedAt > 5000) {
                    closedToTray = !window.isVisible() && tray->isVisible();
                    qInfo("closed %s %lld ms after the close was first asked for (%d times), in: %s; modal: %s",
                          closedToTray ? "to the tray" : "NOT",
                          static_cast<long long>(at - closeAskedAt),
                          closesAsked,
                          dialog ? qPrintable(dialog->labelText()) : "(no dialog)",
                          QApplication::activeModalWidget()
                              ? QApplication::activeModalWidget()->metaObject()->className()
                              : "none");
                    stage = 7;
                } else if (at - lastCloseAskedAt >= 500 && closeAsTheWindowSystemDoes(window)) {
                    lastCloseAskedAt = at;
                    ++closesAsked;
                }
                break;
            case 7:
                if (dialog && dialog->isVisible() && dialog->labelText() == finishingLabel()) {
                    finishingSeen = true;
                    cancelEnabledWhileFinishing = dialog->findChild<QPushButton*>()->isEnabled();
                    QTest::keyClick(dialog, Qt::Key_Escape);
                    stage = 8;
                }
                break;
            case 8:
                questionWhileFinishing = question != nullptr;
                stage = 9;
                break;
            default:
                break;
            }
            if (QMessageBox* success = visibleBox(QStringLiteral("成功"))) {
                successText = success->text();
                success->button(QMessageBox::Ok)->click();
            }
        });
        QTimer::singleShot(0, window.findChild<QPushButton*>(QStringLiteral("btnEncrypt")), &QPushButton::click);
        QTRY_VERIFY_WITH_TIMEOUT(!successText.isEmpty(), 120000);
        ticks.stop();
        reportGaps(ticks, "encryption");

        // The slow steps were slow: a freeze in any of them would have shown as a gap.
        QVERIFY2(ticks.spanOf(checkingLabel()) >= checkReadMs - 400,
                 qPrintable(QString::number(ticks.spanOf(checkingLabel()))));
        QVERIFY2(ticks.spanOf(finishingLabel()) >= flushMs,
                 qPrintable(QString::number(ticks.spanOf(finishingLabel()))));
        const auto [gap, where] = ticks.longestGap();
        QVERIFY2(gap <= allowedGapMs, qPrintable(QStringLiteral("a gap of %1 ms (%2)").arg(gap).arg(where)));
        QVERIFY(ticks.dialogShown && ticks.dialogPainted);
        QVERIFY2(
            *ticks.dialogPainted - *ticks.dialogShown <= allowedGapMs,
            qPrintable(QStringLiteral("painted %1 ms after it showed").arg(*ticks.dialogPainted - *ticks.dialogShown)));

        QVERIFY2(stage >= 9, qPrintable(QString::number(stage)));
        QVERIFY(showRefusedMidCommand);
        QCOMPARE(statusAfterShow, statusBefore);
        QVERIFY(menuOpened);
        QVERIFY(questionOutlivedMenu);
        QVERIFY(questionModalToDialog);
        QVERIFY(walkWaitedForAnswer);
        QVERIFY(closedToTray);
        QVERIFY(finishingSeen);
        QVERIFY(!cancelEnabledWhileFinishing);
        QVERIFY(!questionWhileFinishing);
        QCOMPARE(successText, QStringLiteral("文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！"));
        const QByteArray key = CipherFixture::referenceKey(QStringLiteral("password1"));
        for (const int i : {0, fileCount / 2, fileCount - 1}) {
            QCOMPARE(smallFile(folder, i), CipherFixture::referenceXor(QByteArray::number(i), key));
        }
    }

    // Completing an interrupted command at start-up first checks its password and opens every file of its record;
    // on the slowed disk that takes seconds, and the window's event loop runs on meanwhile.
    void completionAtStartUpLeavesTheWindowLive()
    {
        const QString folder = fixture.dir->filePath(QStringLiteral("相册"));
        const int fileCount = 2000;
        QVERIFY(makeSmallFiles(folder, fileCount));
        const QString password = QStringLiteral("password1");
        QVERIFY(recordEncryptionBeforeFirstBatch(folder, password));
        quillSlowDiskSet(SlowDiskRead, qPrintable(QFileInfo(folder).canonicalFilePath()), checkReadMs, 1);
        quillSlowDiskSet(SlowDiskFlush, qPrintable(QFileInfo(fixture.dir->path()).canonicalFilePath()), flushMs, -1);

        QString successText;
        bool prompted = false;
        Ticks ticks([&](qint64) {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* prompt = qobject_cast<QInputDialog*>(top);
                if (prompt && prompt->isVisible()) {
                    prompted = true;
                    prompt->setTextValue(password);
                    prompt->accept();
                }
            }
            if (QMessageBox* success = visibleBox(QStringLiteral("成功"))) {
                successText = success->text();
                success->button(QMessageBox::Ok)->click();
            }
        });
        Widget window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(!successText.isEmpty(), 120000);
        ticks.stop();
        reportGaps(ticks, "completion");

        QVERIFY(prompted);
        const auto [gap, where] = ticks.longestGap();
        QVERIFY2(gap <= allowedGapMs, qPrintable(QStringLiteral("a gap of %1 ms (%2)").arg(gap).arg(where)));
        const QByteArray key = CipherFixture::referenceKey(password);
        for (const int i : {0, fileCount / 2, fileCount - 1}) {
            QCOMPARE(smallFile(folder, i), CipherFixture::referenceXor(QByteArray::number(i), key));
        }
    }

    // One file of many chunks, each read slowed (one at a time): the bar moves within the file, only forwards, under
    // the pass's label.
    void barMovesWithinOneLargeFile()
    {
        const QString folder = fixture.dir->filePath(QStringLiteral("folder"));
        const QString path = folder + QStringLiteral("/video.bin");
        QVERIFY(QDir().mkpath(folder));
        const qint64 size = 48 * mib;
        const QByteArray content = CipherFixture::randomBytes(size, 7);
        QVERIFY(CipherFixture::writeFile(path, content));
        quillSlowDiskSet(SlowDiskRead, qPrintable(QFileInfo(folder).canonicalFilePath()), 20, -1);

        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder);
        window.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(QStringLiteral("password1"));
        std::set<int> values;
        int lastValue = -1;
        int backwardSteps = 0;
        QStringList labels;
        QString successText;
        Ticks ticks([&](qint64) {
            auto* dialog = window.findChild<QProgressDialog*>();
            if (dialog && dialog->isVisible() && dialog->maximum() > 0 && dialog->value() > 0 &&
                dialog->value() < dialog->maximum()) {
                values.insert(dialog->value());
                backwardSteps += dialog->value() < lastValue ? 1 : 0;
                lastValue = dialog->value();
                if (!labels.contains(dialog->labelText())) {
                    labels << dialog->labelText();
                }
            }
            if (QMessageBox* success = visibleBox(QStringLiteral("成功"))) {
                successText = success->text();
                success->button(QMessageBox::Ok)->click();
            }
        });
        QTimer::singleShot(0, window.findChild<QPushButton*>(QStringLiteral("btnEncrypt")), &QPushButton::click);
        QTRY_VERIFY_WITH_TIMEOUT(!successText.isEmpty(), 120000);
        ticks.stop();
        reportGaps(ticks, "one large file");

        QVERIFY2(values.size() >= 10, qPrintable(QStringLiteral("%1 bar values").arg(values.size())));
        QCOMPARE(backwardSteps, 0);
        QCOMPARE(labels.value(0), QStringLiteral("加密中..."));
        for (const QString& label : std::as_const(labels)) {
            QVERIFY2(label == labels.value(0) ||
                         label.startsWith(labels.value(0) + QLatin1Char('\n') + diskWaitNote(-1)),
                     qPrintable(label));
        }
        const auto [gap, where] = ticks.longestGap();
        QVERIFY2(gap <= allowedGapMs, qPrintable(QStringLiteral("a gap of %1 ms (%2)").arg(gap).arg(where)));
        QCOMPARE(CipherFixture::readFile(path),
                 CipherFixture::referenceXor(content, CipherFixture::referenceKey(QStringLiteral("password1"))));
    }
};

QTEST_MAIN(TestResponsiveness)
#include "tst_responsiveness.moc"
