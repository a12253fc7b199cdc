#include "UiFixture.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

// On a desktop without a system tray (the offscreen platform has none) a window closed into the tray could never
// be brought back, so a close ends the program.
class TestNoTray : public QObject
{
    Q_OBJECT

private:
    UiFixture fixture;

private slots:
    void initTestCase() { QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this desktop has a system tray"); }
    void init() { QVERIFY(fixture.open()); }
    void cleanup() { fixture.close(); }

    void closeEndsTheProgram()
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Qt keeps the icon "visible" in case a tray turns up later; the close must not rely on that.
        auto* tray = window.findChild<QSystemTrayIcon*>();
        QVERIFY(tray);
        QVERIFY(tray->isVisible());

        bool closed = false;
        QTimer::singleShot(0, &window, [&] { closed = window.close(); });
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(20000);
        // The main window is the last one: its close ends the event loop, with 0.
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(closed);
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(TestNoTray)
#include "tst_notray.moc"
