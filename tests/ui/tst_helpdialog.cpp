#include "UiFixture.h"
#include "support/MessageBoxAnswerer.h"
#include "ui/HelpDialog.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <memory>

// The help button and the guide window, with help.html written beside this test's executable as the build writes
// it beside the program's.
class TestHelpDialog : public QObject
{
    Q_OBJECT

private:
    static QString guidePath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/help.html"); }

    static bool writeGuide(const QByteArray& bytes)
    {
        QFile file(guidePath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    static void removeGuide()
    {
        QFile::remove(guidePath());
        QDir().rmdir(guidePath());
    }

    // Presses the help button as a user would and returns the guide windows the main window now has.
    static QList<HelpDialog*> pressHelp(Widget& window)
    {
        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("helpBtn")), Qt::LeftButton);
        return window.findChildren<HelpDialog*>(Qt::FindDirectChildrenOnly);
    }

    static QTextEdit* textOf(HelpDialog* dialog) { return dialog->findChild<QTextEdit*>(QStringLiteral("textEdit")); }

    UiFixture fixture;
    std::unique_ptr<Widget> window;

private slots:
    void init()
    {
        removeGuide();
        QVERIFY(fixture.open());
        window = std::make_unique<Widget>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup()
    {
        window.reset();
        fixture.close();
        removeGuide();
    }

    void guideComesFromBesideTheExecutable_data()
    {
        QTest::addColumn<bool>("fromProgramFolder");
        QTest::newRow("started elsewhere, a help.html there too") << false;
        QTest::newRow("started in the program's folder") << true;
    }
    void guideComesFromBesideTheExecutable()
    {
        QFETCH(bool, fromProgramFolder);
        QVERIFY(writeGuide("<h1>使用说明</h1><p>第一步：选择文件夹。</p>"));
        QTemporaryDir elsewhere;
        QFile decoy(elsewhere.filePath(QStringLiteral("help.html")));
        QVERIFY(decoy.open(QIODevice::WriteOnly));
        decoy.write("<p>工作目录里的另一份文件</p>");
        decoy.close();
        QVERIFY(QDir::setCurrent(fromProgramFolder ? QCoreApplication::applicationDirPath() : elsewhere.path()));

        const QList<HelpDialog*> dialogs = pressHelp(*window);
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(dialogs[0]->isVisible());
        // Shown as HTML: the heading is formatted, its tags are not shown.
        QCOMPARE(textOf(dialogs[0])->toPlainText(), QStringLiteral("使用说明\n第一步\uFF1A选择文件夹。"));
    }

    void everyPressOpensAnotherModelessWindow()
    {
        QVERIFY(writeGuide("<p>第一版</p>"));
        const QList<HelpDialog*> first = pressHelp(*window);
        QCOMPARE(first.size(), 1);
        // A window read later shows the file as it is then; the one already open keeps its copy.
        QVERIFY(writeGuide("<p>第二版</p>"));
        QList<HelpDialog*> both = pressHelp(*window);
        QCOMPARE(both.size(), 2);
        both.removeOne(first[0]);
        HelpDialog* second = both[0];

        QCOMPARE(textOf(first[0])->toPlainText(), QStringLiteral("第一版"));
        QCOMPARE(textOf(second)->toPlainText(), QStringLiteral("第二版"));
        for (HelpDialog* dialog : {first[0], second}) {
            QVERIFY(dialog->isVisible());
            QVERIFY(!dialog->isModal());
            QCOMPARE(dialog->windowModality(), Qt::NonModal);
            QCOMPARE(dialog->parentWidget(), window.get());
        }
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(window->isEnabled());

        // Closing a guide hides it; the main window's end ends them all.
        QPointer<HelpDialog> closed = first[0];
        QPointer<HelpDialog> open = second;
        QVERIFY(closed->close());
        QVERIFY(closed);
        QVERIFY(closed->isHidden());
        QVERIFY(open->isVisible());
        window.reset();
        QVERIFY(!closed);
        QVERIFY(!open);
    }

    void chineseTextIsDecodedAsUtf8_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::newRow("with a charset declaration")
            << QByteArray("<html><head><meta charset=\"utf-8\"><title>教程</title></head><body>");
        QTest::newRow("without a charset declaration") << QByteArray("<html><body>");
        QTest::newRow("with a byte order mark") << QByteArray("\xEF\xBB\xBF<html><body>");
    }
    void chineseTextIsDecodedAsUtf8()
    {
        QFETCH(QByteArray, prefix);
        // The text as UTF-8 bytes, spelled out so that nothing between here and the file can re-encode it:
        // 忘记密码无法找回 (a forgotten password cannot be recovered).
        const QByteArray text("\xE5\xBF\x98\xE8\xAE\xB0\xE5\xAF\x86\xE7\xA0\x81\xE6\x97\xA0\xE6\xB3\x95\xE6\x89\xBE"
                              "\xE5\x9B\x9E");
        QVERIFY(writeGuide(prefix + "<p>" + text + "</p></body></html>"));
        const QList<HelpDialog*> dialogs = pressHelp(*window);
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(textOf(dialogs[0])->toPlainText().contains(QStringLiteral("忘记密码无法找回")));
    }

    // The guide as it ships, as a reader finds it: the window on the screen, the text filling it, wrapped to its
    // width (no scrolling sideways), at least as large as the main window's text, long lines and many of them at
    // once, the end reachable by scrolling, and no key that changes it.
    void guideFitsTheScreenAndReadsWell()
    {
        QFile source(QStringLiteral(QUILL_HELP_SOURCE));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(writeGuide(source.readAll()));
        HelpDialog* dialog = pressHelp(*window).value(0);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Quillbox1.0版简明教程"));
        QVERIFY(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));

        QTextEdit* text = textOf(dialog);
        QVERIFY(text->isVisible());
        const QRect viewport(text->viewport()->mapTo(dialog, QPoint(0, 0)), text->viewport()->size());
        QVERIFY(dialog->rect().contains(viewport));
        QVERIFY2(viewport.width() * viewport.height() >= dialog->width() * dialog->height() * 8 / 10,
                 "the text takes most of the window");
        QCOMPARE(text->horizontalScrollBar()->maximum(), 0);

        const QFontInfo guideFont(text->font());
        QVERIFY(guideFont.pixelSize() >= QFontInfo(window->font()).pixelSize());
        const QFontMetrics metrics(text->font());
        QVERIFY2(viewport.width() / metrics.horizontalAdvance(QStringLiteral("字")) >= 30, "30 characters a line");
        QVERIFY2(viewport.height() / metrics.lineSpacing() >= 15, "15 lines at once");

        // The guide is longer than the window; scrolled to the end, its last paragraph is in view.
        QScrollBar* scroll = text->verticalScrollBar();
        QVERIFY(scroll->maximum() > 0);
        scroll->setValue(scroll->maximum());
        const QTextCursor bottom = text->cursorForPosition(QPoint(viewport.width() / 2, viewport.height() - 2));
        QTextCursor last(text->document());
        last.movePosition(QTextCursor::End);
        while (last.block().text().trimmed().isEmpty() && last.movePosition(QTextCursor::PreviousBlock)) {
        }
        QVERIFY(!last.block().text().trimmed().isEmpty());
        QVERIFY2(bottom.blockNumber() >= last.blockNumber() - 1, qPrintable(bottom.block().text()));

        const QString shown = text->toPlainText();
        text->setFocus();
        QTest::keyClicks(text, QStringLiteral("edit"));
        QTest::keyClick(text, Qt::Key_Backspace);
        QTest::keyClick(text, Qt::Key_Delete);
        QCOMPARE(text->toPlainText(), shown);
    }

    void noReadableGuideOpensAnEmptyWindowSilently_data()
    {
        QTest::addColumn<bool>("folderInItsPlace");
        QTest::newRow("no help.html") << false;
        QTest::newRow("a folder named help.html") << true;
    }
    void noReadableGuideOpensAnEmptyWindowSilently()
    {
        QFETCH(bool, folderInItsPlace);
        if (folderInItsPlace) {
            QVERIFY(QDir().mkdir(guidePath()));
        }
        MessageBoxAnswerer answerer;
        const QList<HelpDialog*> dialogs = pressHelp(*window);
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(dialogs[0]->isVisible());
        QVERIFY(textOf(dialogs[0])->toPlainText().isEmpty());
        QVERIFY(textOf(dialogs[0])->isReadOnly());
        QCoreApplication::processEvents(); // what the press posted has run: a box it showed has been answered
        QVERIFY(answerer.boxes.isEmpty());
    }

    void deliveredGuideIsBesideTheProgram()
    {
        QFile source(QStringLiteral(QUILL_HELP_SOURCE));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray guide = source.readAll();
        QFile besideProgram(QStringLiteral(QUILL_PROGRAM_DIR "/help.html"));
        QVERIFY2(besideProgram.open(QIODevice::ReadOnly), "the build did not copy help.html beside the program");
        QCOMPARE(besideProgram.readAll(), guide);

        QVERIFY(writeGuide(guide));
        HelpDialog* dialog = pressHelp(*window).value(0);
        QVERIFY(dialog);
        const QString text = textOf(dialog)->toPlainText();
        QVERIFY(text.startsWith(QStringLiteral("Quillbox 1.0 版简明教程")));
        QVERIFY(!text.contains(QChar::ReplacementCharacter));
        QVERIFY(text.contains(QStringLiteral("Mdata")));
    }
};

QTEST_MAIN(TestHelpDialog)
#include "tst_helpdialog.moc"
