#include "UiFixture.h"
#include "commands/CommandMessages.h"
#include "support/InterruptedEncryption.h"
#include "ui/HelpDialog.h"
#include "ui/PlainTextBox.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <memory>

// Every box, the guide and the start-up prompt within the screen's available area, on a 1024 x 768 screen at the
// scale CTest gives (100 %, 150 % and 200 %: at 200 % the window system offers 512 x 384 for windows).
class TestSmallScreen : public QObject
{
    Q_OBJECT

private:
    static QString describe(const QRect& rect)
    {
        return QStringLiteral("%1x%2 at %3,%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
    }

    // What of the window lies outside the available area: the window, or one of its buttons (the box's OK first
    // of all); empty when nothing does.
    static QString offScreen(const QWidget& window)
    {
        const QRect free = window.screen()->availableGeometry();
        if (!free.contains(window.frameGeometry())) {
            return describe(window.frameGeometry()) + QStringLiteral(" on ") + describe(free);
        }
        for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            if (button->isVisible() && !free.contains(onScreen)) {
                return button->text() + QLatin1Char(' ') + describe(onScreen);
            }
        }
        return {};
    }

    static QList<FolderCipher::Problem> manyFiles(int count, const QString& reason)
    {
        QList<FolderCipher::Problem> files;
        for (int i = 0; i < count; ++i) {
            files.append(
                {QStringLiteral("/home/张三/文档/很长的文件夹名字/第 %1 个子文件夹/报告 %1.pdf").arg(i), reason});
        }
        return files;
    }

    UiFixture fixture;
    std::unique_ptr<Widget> window;

private slots:
    void initTestCase()
    {
        // The screen CTest's environment asks for, in device pixels, whatever the scale (give or take the rounding of
        // 1024 / 1.5).
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QSizeF pixels = QSizeF(screen->geometry().size()) * screen->devicePixelRatio();
        QVERIFY2(qAbs(pixels.width() - 1024) <= 2 && qAbs(pixels.height() - 768) <= 2,
                 qPrintable(QStringLiteral("%1x%2").arg(pixels.width()).arg(pixels.height())));
    }
    void init() { QVERIFY(fixture.open()); }
    void cleanup()
    {
        window.reset();
        fixture.close();
    }

    void boxesFitTheScreen_data()
    {
        QTest::addColumn<QString>("text");
        // False: the text must show whole, without details.
        QTest::addColumn<bool>("mayShorten");
        FolderCommand::Outcome leftAlone;
        leftAlone.leftAlone = manyFiles(300, QStringLiteral("加密之后被改动过"));
        QTest::newRow("a decryption that left 300 files alone")
            << messageForSuccess(FolderCommand::Kind::Decrypt, leftAlone).text << true;
        FolderCommand::Outcome unwritable;
        unwritable.status = FolderCommand::Status::UnwritableFiles;
        unwritable.problems = manyFiles(300, QStringLiteral("只读文件"));
        QTest::newRow("300 files that cannot be written")
            << messageForOutcome(FolderCommand::Kind::Encrypt, unwritable, QStringLiteral("/home/张三/文档")).text
            << true;
        FolderCommand::Outcome blocked;
        blocked.status = FolderCommand::Status::UndoBlocked;
        blocked.problems = manyFiles(1, QStringLiteral("无法打开"));
        blocked.unreached = manyFiles(1, QStringLiteral("没有访问权限")).value(0);
        blocked.unrestored = {QStringLiteral("/home/张三/文档/a.txt"), QStringLiteral("/home/张三/文档/b.txt")};
        QTest::newRow("a pass back that could not reach a file")
            << messageForOutcome(FolderCommand::Kind::Decrypt, blocked, QStringLiteral("/home/张三/文档")).text << true;
        QString deep = QStringLiteral("/home");
        while (deep.size() < 1600) {
            deep += QStringLiteral("/") + QString(120, QLatin1Char('a' + deep.size() % 26)) + QStringLiteral(" 文件夹");
        }
        FolderCommand::Outcome missing;
        missing.status = FolderCommand::Status::NoSuchFolder;
        missing.problems = {{deep, QString()}};
        QTest::newRow("a path of 1,600 characters")
            << messageForOutcome(FolderCommand::Kind::Encrypt, missing, deep).text << true;
        QTest::newRow("a short box") << recoveryWrongPassword().text << false;
    }
    void boxesFitTheScreen()
    {
        QFETCH(QString, text);
        QFETCH(bool, mayShorten);
        window = std::make_unique<Widget>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        PlainTextBox box(QMessageBox::Warning, QStringLiteral("无法解密"), text, QMessageBox::Ok, window.get());
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY2(offScreen(box).isEmpty(), qPrintable(offScreen(box)));
        if (box.text() != text) {
            QVERIFY(mayShorten);
            // The text the box leaves out is in its details, whole; with them open the box still fits.
            QCOMPARE(box.detailedText(), text);
            QAbstractButton* details = nullptr;
            for (QAbstractButton* button : box.buttons()) {
                if (box.buttonRole(button) == QMessageBox::ActionRole) {
                    details = button;
                }
            }
            QVERIFY(details);
            details->click();
            QVERIFY(QTest::qWaitFor([&] { return box.height() > 0 && box.isVisible(); }));
            QVERIFY2(offScreen(box).isEmpty(), qPrintable(offScreen(box)));
        }
        if (!mayShorten) {
            QVERIFY(box.detailedText().isEmpty());
        }
        box.button(QMessageBox::Ok)->click();
    }

    void guideFitsTheScreen()
    {
        window = std::make_unique<Widget>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->findChild<QPushButton*>(QStringLiteral("helpBtn"))->click();
        auto* guide = window->findChild<HelpDialog*>();
        QVERIFY(guide);
        QVERIFY(QTest::qWaitForWindowExposed(guide));
        QVERIFY2(offScreen(*guide).isEmpty(), qPrintable(offScreen(*guide)));
        QCOMPARE(guide->size(), QSize(1024, 768).boundedTo(PlainTextBox::roomOnScreen(guide)));
    }

    // The prompt for a command cut short, with a folder of a long name: on the screen, centred on the window where
    // the window itself lies on it.
    void promptFitsTheScreenCentredOnTheWindow()
    {
        const QString folder =
            fixture.dir->filePath(QStringLiteral("很长的文件夹名字很长的文件夹名字很长的文件夹名字/照片 2023 年夏天"));
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/a.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("photo"), qint64(5));
        file.close();
        QVERIFY(recordEncryptionBeforeFirstBatch(folder, QStringLiteral("password1")));

        // The prompt runs its own event loop from the window's first one: looked at, then put off, from a timer.
        QString promptOffScreen;
        QPoint offset;
        bool windowOnScreen = false;
        int shownTicks = 0;
        QTimer look;
        connect(&look, &QTimer::timeout, [&] {
            auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            // A few ticks once it is up, so that it has been placed.
            if (prompt == nullptr || !prompt->isVisible() || ++shownTicks < 3) {
                return;
            }
            promptOffScreen = offScreen(*prompt);
            offset = prompt->frameGeometry().center() - window->frameGeometry().center();
            windowOnScreen = window->screen()->availableGeometry().contains(window->frameGeometry());
            prompt->reject();
            look.stop();
        });
        look.start(10);
        window = std::make_unique<Widget>();
        window->show();
        // Waits for the prompt however long a loaded machine takes to get there; only its place is under test.
        QTRY_VERIFY_WITH_TIMEOUT(shownTicks >= 3 && !look.isActive(), 240000);
        QVERIFY2(promptOffScreen.isEmpty(), qPrintable(promptOffScreen));
        if (windowOnScreen) {
            QVERIFY2(offset.manhattanLength() <= 4,
                     qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
        }
    }
};

QTEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
