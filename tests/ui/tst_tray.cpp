#include "UiFixture.h"
#include "support/MessageBoxAnswerer.h"
#include "ui/Widget.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

// Runs on a real X server with a system tray (see with-tray.sh): the tray icon docks, closes go to the tray.
class TestTray : public QObject
{
    Q_OBJECT

private:
    static QSystemTrayIcon* trayOf(const Widget& window)
    {
        return window.findChild<QSystemTrayIcon*>(QString(), Qt::FindDirectChildrenOnly);
    }

    static QAction* entry(const Widget& window, const QString& text)
    {
        QSystemTrayIcon* tray = trayOf(window);
        const QList<QAction*> actions =
            tray && tray->contextMenu() ? tray->contextMenu()->actions() : QList<QAction*>();
        for (QAction* action : actions) {
            if (action->text() == text) {
                return action;
            }
        }
        qWarning("no tray menu entry %s", qPrintable(text));
        return nullptr;
    }

    // The texts of the balloons on screen. Qt draws them itself on X11, as labels in a top-level tool-tip window.
    static QStringList visibleBalloonTexts()
    {
        QStringList texts;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->inherits("QBalloonTip")) {
                for (const QLabel* label : window->findChildren<QLabel*>()) {
                    if (!label->text().isEmpty()) {
                        texts << label->text();
                    }
                }
            }
        }
        return texts;
    }

    static void closeBalloons()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->inherits("QBalloonTip")) {
                window->close();
            }
        }
    }

    // The colour the screen shows at a point, as a user would see it.
    static QColor screenColourAt(const QPoint& point)
    {
        return QGuiApplication::primaryScreen()->grabWindow(0, point.x(), point.y(), 1, 1).toImage().pixelColor(0, 0);
    }

    // Runs the event loop until something ends it; ends it with 99 after a while so that no case can hang.
    static int runEventLoop()
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(20000);
        return QApplication::exec();
    }

    UiFixture fixture;

public slots:
    // The folder a finished command opens: no file manager is started.
    void ignoreUrl(const QUrl&) {}

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "no system tray: run this test through with-tray.sh");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "ignoreUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init() { QVERIFY(fixture.open()); }
    void cleanup()
    {
        closeBalloons();
        fixture.close();
    }

    void iconAndMenu()
    {
        Widget window;
        QCOMPARE(window.findChildren<QSystemTrayIcon*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        QCOMPARE(window.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        QSystemTrayIcon* tray = trayOf(window);
        QVERIFY(tray->isVisible());
        QCOMPARE(tray->toolTip(), QStringLiteral("Quillkeeper"));
        const QIcon folderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
        QCOMPARE(tray->icon().pixmap(QSize(22, 22)).toImage(), folderIcon.pixmap(QSize(22, 22)).toImage());
        // Docked: the tray has given the icon a place of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!tray->geometry().isEmpty(), 10000);

        QMenu* menu = tray->contextMenu();
        QVERIFY(menu);
        QCOMPARE(menu->parent(), &window);
        QStringList texts;
        QList<bool> separators;
        for (const QAction* action : menu->actions()) {
            texts << action->text();
            separators << action->isSeparator();
        }
        QCOMPARE(texts, QStringList({"显示窗口", "", "退出"}));
        QCOMPARE(separators, QList<bool>({false, true, false}));

        // Set up once, by the constructor: asked again, it adds no second icon.
        QVERIFY(QMetaObject::invokeMethod(&window, "setupTrayIcon"));
        QCOMPARE(window.findChildren<QSystemTrayIcon*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        QCOMPARE(window.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    }

    void closeGoesToTheTrayAndTheProgramRuns()
    {
        Widget window;
        QSystemTrayIcon* tray = trayOf(window);
        const QStringList balloon({"Quillkeeper", "程序已最小化到系统托盘，双击托盘图标可恢复窗口"});

        // Twice: every close shows the balloon again.
        for (int round = 0; round < 2; ++round) {
            closeBalloons();
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            bool closed = true;
            QStringList shown;
            QTimer::singleShot(0, &window, [&] { closed = window.close(); });
            // The event loop is still running a while after the close: it ends only here.
            QTimer::singleShot(500, &window, [&] {
                shown = visibleBalloonTexts();
                QCoreApplication::exit(7);
            });
            QCOMPARE(runEventLoop(), 7);
            QVERIFY(!closed);
            QVERIFY(!window.isVisible());
            QVERIFY(tray->isVisible());
            QCOMPARE(shown, balloon);
        }
    }

    void quitEntryEndsTheProgram_data()
    {
        QTest::addColumn<bool>("windowShown");
        QTest::addColumn<bool>("duringCommand");
        QTest::newRow("window shown") << true << false;
        QTest::newRow("window in the tray") << false << false;
        // Chosen while an encryption walks: the program ends once the walk is over and its box answered.
        QTest::newRow("during a command") << true << true;
    }
    void quitEntryEndsTheProgram()
    {
        QFETCH(bool, windowShown);
        QFETCH(bool, duringCommand);
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (!windowShown) {
            QVERIFY(!window.close());
            closeBalloons();
        }
        QSystemTrayIcon* tray = trayOf(window);
        QAction* quit = entry(window, QStringLiteral("退出"));
        QVERIFY(quit);

        MessageBoxAnswerer answerer;
        QTimer chooseQuit;
        if (duringCommand) {
            const QString folder = fixture.dir->filePath(QStringLiteral("folder"));
            QVERIFY(QDir().mkpath(folder));
            for (int i = 0; i < 2000; ++i) {
                QFile file(folder + QStringLiteral("/f%1.txt").arg(i));
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write(QByteArray(64, 'x')), 64);
            }
            window.findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder);
            window.findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(QStringLiteral("password1"));
            connect(&chooseQuit, &QTimer::timeout, [&] {
                auto* dialog = window.findChild<QProgressDialog*>();
                // Once the walk has begun (during the check before it the bar is busy, with no maximum).
                if (dialog && dialog->isVisible() && dialog->maximum() > 0 && dialog->value() < dialog->maximum()) {
                    chooseQuit.stop();
                    quit->trigger();
                }
            });
            chooseQuit.start(0);
            QTimer::singleShot(0, window.findChild<QPushButton*>(QStringLiteral("btnEncrypt")), &QPushButton::click);
        } else {
            QTimer::singleShot(0, quit, &QAction::trigger);
        }
        QCOMPARE(runEventLoop(), 0);
        QVERIFY(!chooseQuit.isActive());
        QCOMPARE(answerer.boxes.size(), duringCommand ? 1 : 0);
        if (duringCommand) {
            QCOMPARE(answerer.boxes[0].title, QStringLiteral("成功"));
        }
        QVERIFY(!tray->isVisible());
        QVERIFY(!window.isVisible());
        QCOMPARE(visibleBalloonTexts(), QStringList());
    }

    // Minimised, then closed into the tray: brought back as a normal window, active, not as an icon.
    void minimisedWindowComesBackNormal_data()
    {
        QTest::addColumn<bool>("showEntry");
        QTest::newRow("double-click") << false;
        QTest::newRow("show entry") << true;
    }
    void minimisedWindowComesBackNormal()
    {
        QFETCH(bool, showEntry);
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.showMinimized();
        QTRY_VERIFY(window.isMinimized());
        QVERIFY(!window.close());
        QVERIFY(!window.isVisible());
        closeBalloons();

        if (showEntry) {
            QAction* show = entry(window, QStringLiteral("显示窗口"));
            QVERIFY(show);
            show->trigger();
        } else {
            emit trayOf(window)->activated(QSystemTrayIcon::DoubleClick);
        }
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }

    // A box up over the window (here the one for empty fields) leaves the tray icon live: a right click on it, sent
    // to its window as the window system sends it (so that a modal box can block it), opens the menu, and "退出" from
    // it ends the program once the box is answered, as during a walk.
    void menuOpensWhileABoxIsUp()
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSystemTrayIcon* tray = trayOf(window);
        QTRY_VERIFY_WITH_TIMEOUT(!tray->geometry().isEmpty(), 10000);
        QWidget* icon = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("QSystemTrayIconSys")) {
                icon = top;
            }
        }
        QVERIFY(icon);
        QMenu* menu = tray->contextMenu();
        QAction* quit = entry(window, QStringLiteral("退出"));
        QVERIFY(quit);

        bool menuOpened = false;
        bool quitChosen = false;
        bool boxStillUp = false;
        QTimer clickTray;
        connect(&clickTray, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                return;
            }
            if (!menu->isVisible() && !menuOpened) {
                QTest::mouseClick(icon->windowHandle(), Qt::RightButton, {}, icon->rect().center());
                return;
            }
            if (menu->isVisible() && !quitChosen) {
                menuOpened = true;
                quitChosen = true;
                QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->actionGeometry(quit).center());
                return;
            }
            if (quitChosen) {
                clickTray.stop();
                boxStillUp = box->isVisible() && tray->isVisible();
                box->button(QMessageBox::Ok)->click();
            }
        });
        QTimer stopTrying;
        stopTrying.setSingleShot(true);
        connect(&stopTrying, &QTimer::timeout, [&] {
            clickTray.stop();
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box->button(QMessageBox::Ok)->click();
            }
            QCoreApplication::exit(98);
        });
        clickTray.start(50);
        stopTrying.start(5000);
        QTimer::singleShot(0, window.findChild<QPushButton*>(QStringLiteral("btnEncrypt")), &QPushButton::click);
        QCOMPARE(runEventLoop(), 0);
        QVERIFY(menuOpened);
        QVERIFY(boxStillUp);
        QVERIFY(!tray->isVisible());
    }

    // With a box up over the window and another window active, "显示窗口" gives the keyboard to the box.
    void showEntryHandsTheKeyboardToTheBoxUp()
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget cover;
        cover.setGeometry(window.geometry());
        QAction* show = entry(window, QStringLiteral("显示窗口"));
        QVERIFY(show);

        bool boxActive = false;
        int stage = 0;
        QTimer steps;
        connect(&steps, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                return;
            }
            if (stage == 0) {
                cover.show();
                cover.activateWindow();
                stage = cover.isActiveWindow() ? 1 : 0;
            } else if (stage == 1) {
                show->trigger();
                stage = 2;
            } else if (box->isActiveWindow() || ++stage > 100) {
                boxActive = box->isActiveWindow();
                steps.stop();
                box->button(QMessageBox::Ok)->click();
            }
        });
        steps.start(20);
        QTimer::singleShot(0, window.findChild<QPushButton*>(QStringLiteral("btnEncrypt")), &QPushButton::click);
        QTRY_VERIFY_WITH_TIMEOUT(!steps.isActive(), 10000);
        QVERIFY(stage >= 2);
        QVERIFY(boxActive);
    }

    void activation_data()
    {
        QTest::addColumn<bool>("covered");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("restores");

        // covered: shown, but under another, active window; otherwise closed into the tray. A reason of -1 stands
        // for the menu entry "显示窗口" instead of an activation of the icon.
        const int showEntry = -1;
        QTest::newRow("double-click, in the tray") << false << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("double-click, covered") << true << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("show entry, in the tray") << false << showEntry << true;
        QTest::newRow("show entry, covered") << true << showEntry << true;
        QTest::newRow("single click, in the tray") << false << int(QSystemTrayIcon::Trigger) << false;
        QTest::newRow("single click, covered") << true << int(QSystemTrayIcon::Trigger) << false;
        QTest::newRow("middle click") << false << int(QSystemTrayIcon::MiddleClick) << false;
        QTest::newRow("context click") << false << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("unknown") << false << int(QSystemTrayIcon::Unknown) << false;
    }
    void activation()
    {
        QFETCH(bool, covered);
        QFETCH(int, reason);
        QFETCH(bool, restores);

        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint centre = window.geometry().center();
        QWidget cover;
        if (covered) {
            QPalette red = cover.palette();
            red.setColor(QPalette::Window, Qt::red);
            cover.setPalette(red);
            cover.setAutoFillBackground(true);
            cover.setGeometry(window.geometry());
            cover.show();
            QVERIFY(QTest::qWaitForWindowExposed(&cover));
            cover.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&cover));
            QTRY_COMPARE(screenColourAt(centre), QColor(Qt::red));
        } else {
            QVERIFY(!window.close());
            QVERIFY(!window.isVisible());
        }

        if (reason < 0) {
            QAction* show = entry(window, QStringLiteral("显示窗口"));
            QVERIFY(show);
            show->trigger();
        } else {
            emit trayOf(window)->activated(QSystemTrayIcon::ActivationReason(reason));
        }

        if (restores) {
            QVERIFY(window.isVisible());
            QVERIFY(QTest::qWaitForWindowActive(&window));
            // Raised: the window is what the screen shows where the other one lay on top.
            QTRY_VERIFY(screenColourAt(centre) != QColor(Qt::red));
        } else {
            QTest::qWait(200);
            QCOMPARE(window.isVisible(), covered);
            QVERIFY(!window.isActiveWindow());
            if (covered) {
                QCOMPARE(screenColourAt(centre), QColor(Qt::red));
            }
        }
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
