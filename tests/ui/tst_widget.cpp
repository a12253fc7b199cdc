/*
 * Checks the main window as a user meets it: its texts, size and layout, contrast, tab order,
 * folder table, slot connections, button images and icon. The shared fixture is opened before a
 * test and closed after it, and every test builds a fresh Widget in between, so rows a test needs
 * in the table must be stored before that construction. Functions ending in _data fill a table
 * whose rows Qt Test feeds one at a time to the function of the same name. The static helpers turn
 * what the window shows into plain values, texts in reading order or a contrast ratio, that the
 * tests can compare.
 */
#include "UiFixture.h"
#include "registry/FolderRegistry.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSqlQueryModel>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QTranslator>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace {

// Collects the debug and warning output of the process while it lives.
class MessageCapture
{
public:
    // Starts with an empty list, so that what is read later was logged during this capture and not
    // during an earlier one.
    MessageCapture()
    {
        messages().clear();
        // qInstallMessageHandler() takes a plain function pointer, so the lambda can capture
        // nothing and has to reach the list through a static function. It passes nothing on to the
        // previous handler: messages sent during a capture do not show up in the test log.
        previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { messages().append(text); });
    }
    // Puts back the handler found at the start. Captures must therefore end in the reverse order
    // of their creation, which scoping them as local variables gives.
    ~MessageCapture() { qInstallMessageHandler(previous); }

    // One list for all captures, which outlives them. It can be read and cleared in the middle of
    // a capture, but the next capture empties it, so copy what has to last.
    static QStringList& messages()
    {
        static QStringList list;
        return list;
    }

private:
    QtMessageHandler previous;
};

// Stands in for an installed translation of the context "Widget": marks every text it is asked for there.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        // A null string means "not translated here", and Qt then falls back to the next translator
        // or the source text. Texts of other contexts, such as Qt's own, thus stay unmarked.
        if (qstrcmp(context, "Widget") != 0) {
            return {};
        }
        return QStringLiteral("[%1]").arg(QString::fromUtf8(sourceText));
    }
    // A QTranslator with no file loaded counts as empty, and installTranslator() reports failure
    // for an empty one. This one makes its answers up, so it has to say that it has some.
    bool isEmpty() const override { return false; }
};

} // namespace

class TestWidget : public QObject
{
    Q_OBJECT

private:
    // Looks for name and type together: an object of that name but of another class is reported as
    // missing, with a warning that tells which one was wanted, and null comes back.
    template <typename T> static T* child(const Widget& window, const char* name)
    {
        auto* object = window.findChild<T*>(QString::fromLatin1(name));
        if (!object) {
            qWarning("no %s named %s", T::staticMetaObject.className(), name);
        }
        return object;
    }

    // Every text a user can read in the folder table: the labels and cells of the columns the view shows.
    static QStringList visibleTableTexts(const QTableView& view)
    {
        // Goes column by column, the heading first and then its cells from top to bottom. Two
        // folders give heading, id, id, heading, path, path; the lists expected in
        // folderListHidesPasswordsAcrossReloads() are built in that same order.
        QStringList texts;
        const QAbstractItemModel* model = view.model();
        for (int column = 0; column < model->columnCount(); ++column) {
            if (view.isColumnHidden(column)) {
                continue;
            }
            texts << model->headerData(column, Qt::Horizontal).toString();
            for (int row = 0; row < model->rowCount(); ++row) {
                // Ids are numbers in the model; as strings they can stand in one list with the
                // paths.
                texts << model->index(row, column).data().toString();
            }
        }
        return texts;
    }

    // The defaults describe an image of a single colour: nothing is drawn on it, the colour stays
    // invalid and the contrast is 1, which fails a demand of 3.
    struct Ink
    {
        QColor colour;         ///< the drawn colour farthest from the background
        double contrast = 1.0; ///< its contrast ratio with the background (WCAG 2), 1 to 21
    };

    // Relative luminance, from 0 for black to 1 for white. Each channel is first turned from its
    // sRGB value into linear light, then weighted by how bright the eye finds it: pure red gives
    // 0.2126, pure green 0.7152.
    static double luminance(QRgb pixel)
    {
        const auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
    }

    // The background is the colour most pixels have; the ink, the one that differs most from it in brightness.
    static Ink inkOf(const QImage& image)
    {
        QHash<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Alpha is forced to opaque, so that pixels differing only in alpha count as the
                // same colour.
                ++counts[image.pixel(x, y) | 0xFF000000u];
            }
        }
        QRgb background = 0;
        // Below any real count, so the first colour is always taken. On a tie the colour met first
        // in the hash wins, and that order is not fixed.
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                background = it.key();
            }
        }
        const double behind = luminance(background);
        Ink ink;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const double drawn = luminance(it.key());
            // The lighter of the two goes on top, so the ratio is at least 1 for dark on light and
            // light on dark alike. Black on white gives 1.05 / 0.05 = 21, pure red on white 1.05 /
            // 0.2626, about 4.
            const double contrast = (std::max(drawn, behind) + 0.05) / (std::min(drawn, behind) + 0.05);
            // The blended pixels at the edges of letters lie between text and background, so they
            // lose to the full colour of the text.
            if (contrast > ink.contrast) {
                ink = {QColor(it.key()), contrast};
            }
        }
        return ink;
    }

    UiFixture fixture;

private slots:
    // Runs before every test and also before every data row.
    // folderListHidesPasswordsAcrossReloads() depends on it: it expects the table to hold its own
    // folders only, with ids counted from 1.
    void init() { QVERIFY(fixture.open()); }
    void cleanup() { fixture.close(); }

    void titleAndHeadingReplaceTheFormsTexts()
    {
        Widget window;
        QCOMPARE(window.objectName(), QStringLiteral("Widget"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Quillbox"));
        // U+1F4C1 (file folder) and one ASCII space.
        QCOMPARE(child<QLabel>(window, "titleLabel")->text(), QStringLiteral("\U0001F4C1 Quillkeeper"));
        // Constructing the window does not show it; that is left to whoever creates it.
        QVERIFY(!window.isVisible());
    }

    // A row names an object, its exact class, the property that holds its text and the
    // untranslated text. Labels and buttons keep it in "text", the two empty fields in
    // "placeholderText".
    void formTexts_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QByteArray>("className");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("expected");

        // Punctuation written as code points: the full-width and ASCII forms look alike in an editor.
        QTest::newRow("infoLabel") << "infoLabel" << QByteArray("QLabel") << QByteArray("text")
                                   << QStringLiteral("点击\u3010选择文件夹\u3011按钮\uFF0C选择需要加密的文件夹");
        QTest::newRow("lineEditPwd") << "lineEditPwd" << QByteArray("QLineEdit") << QByteArray("placeholderText")
                                     << QStringLiteral("请输入6位以上加密/解密的密码");
        QTest::newRow("titleLabel_2") << "titleLabel_2" << QByteArray("QLabel") << QByteArray("text")
                                      << QStringLiteral("请输入密码:");
        QTest::newRow("btnSelectFolder") << "btnSelectFolder" << QByteArray("QPushButton") << QByteArray("text")
                                         << QStringLiteral("选择文件夹");
        QTest::newRow("lineEditPath") << "lineEditPath" << QByteArray("QLineEdit") << QByteArray("placeholderText")
                                      << QStringLiteral("请选择要加密的文件夹路径");
        QTest::newRow("btnShowFolder") << "btnShowFolder" << QByteArray("QPushButton") << QByteArray("text")
                                       << QStringLiteral("显示当前文件夹");
        QTest::newRow("btnEncrypt") << "btnEncrypt" << QByteArray("QPushButton") << QByteArray("text")
                                    << QStringLiteral("加密文件夹\uFF08递归子目录\uFF09");
        QTest::newRow("helpBtn") << "helpBtn" << QByteArray("QPushButton") << QByteArray("text")
                                 << QStringLiteral("使用教程");
        QTest::newRow("btnDecrypt") << "btnDecrypt" << QByteArray("QPushButton") << QByteArray("text")
                                    << QStringLiteral("解密文件夹\uFF08递归子目录\uFF09");
        QTest::newRow("btnHideFolder") << "btnHideFolder" << QByteArray("QPushButton") << QByteArray("text")
                                       << QStringLiteral("隐藏当前文件夹");
        QTest::newRow("label") << "label" << QByteArray("QLabel") << QByteArray("text")
                               << QStringLiteral("已操作的文件夹列表\uFF1A");
        QTest::newRow("labelStatus") << "labelStatus" << QByteArray("QLabel") << QByteArray("text")
                                     << QStringLiteral("状态\uFF1A等待操作|支持所有文件类型+深层子目录");
    }
    void formTexts()
    {
        QFETCH(QString, objectName);
        QFETCH(QByteArray, className);
        QFETCH(QByteArray, property);
        QFETCH(QString, expected);

        Widget window;
        QObject* object = window.findChild<QObject*>(objectName);
        QVERIFY(object);
        // The class name from the meta object is that of the object itself, so a subclass would
        // not pass, as it would with a cast.
        QCOMPARE(QByteArray(object->metaObject()->className()), className);
        // Reading the property by name lets one body serve labels, buttons and fields alike.
        QCOMPARE(object->property(property.constData()).toString(), expected);

        // The same text through a translation: the form asks for it in the context "Widget".
        MarkingTranslator translator;
        // Has to be installed before the second window is built, because the form asks for its
        // texts during construction.
        QCoreApplication::installTranslator(&translator);
        {
            // In a scope of its own, so this window is gone before the translator is removed. Its
            // helpBtn, for example, reads "[使用教程]" where the first window has "使用教程".
            Widget translated;
            QObject* same = translated.findChild<QObject*>(objectName);
            QCOMPARE(same->property(property.constData()).toString(), QStringLiteral("[%1]").arg(expected));
            // The two texts set in code after the form are not translated.
            QCOMPARE(translated.windowTitle(), QStringLiteral("Quillbox"));
            QCOMPARE(child<QLabel>(translated, "titleLabel")->text(), QStringLiteral("\U0001F4C1 Quillkeeper"));
        }
        // When a comparison above fails, the function returns without getting here; the destructor
        // of QTranslator then removes it, so the marks do not leak into later tests.
        QCoreApplication::removeTranslator(&translator);
    }

    // What a user sees of the window at its own size, which they cannot change: every control shown whole, inside
    // the window, apart from the others, in the form's reading order, its text large enough and in a colour that
    // stands out from what is behind it.
    void everyControlIsShownWholeAndApart()
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QSize size = window.size();
        // resize() keeps within the minimum and maximum size of a widget. The size can only stay
        // the same after asking for more if the maximum leaves no room to grow.
        window.resize(size + QSize(240, 234)); // a user dragging the window's corner
        QCOMPARE(window.size(), size);
        // frameGeometry() includes the title bar and borders, and availableGeometry() leaves out
        // panels and docks: the window fits with its decoration on.
        QVERIFY(window.screen()->availableGeometry().contains(window.frameGeometry()));

        const QStringList names = {"titleLabel",
                                   "infoLabel",
                                   "btnSelectFolder",
                                   "lineEditPath",
                                   "titleLabel_2",
                                   "lineEditPwd",
                                   "btnEncrypt",
                                   "btnDecrypt",
                                   "helpBtn",
                                   "btnHideFolder",
                                   "btnShowFolder",
                                   "label",
                                   "tableView",
                                   "labelStatus"};
        QHash<QString, QRect> placed;
        for (const QString& name : names) {
            auto* control = window.findChild<QWidget*>(name);
            QVERIFY2(control, qPrintable(name));
            QVERIFY2(control->isVisible(), qPrintable(name));
            // A control's own position is relative to its parent, which need not be the window.
            // Mapped to the window, all the rectangles share one origin and can be compared.
            const QRect rect(control->mapTo(&window, QPoint(0, 0)), control->size());
            QVERIFY2(window.rect().contains(rect), qPrintable(name));
            // Its text is not cut off: the control has at least the room its contents ask for.
            if (!qobject_cast<QTableView*>(control)) {
                // The table is exempt because it scrolls: being smaller than its contents does not
                // cut it off.
                const QSize wanted = control->sizeHint();
                QVERIFY2(control->width() >= wanted.width() && control->height() >= wanted.height(),
                         qPrintable(QStringLiteral("%1: %2x%3 shown, %4x%5 needed")
                                        .arg(name)
                                        .arg(control->width())
                                        .arg(control->height())
                                        .arg(wanted.width())
                                        .arg(wanted.height())));
            }
            // The hints in the empty fields are read whole.
            if (auto* field = qobject_cast<QLineEdit*>(control)) {
                // The size hint of a line edit does not depend on its placeholder, so the check
                // above cannot notice a hint that is too long. At least 8 pixels must be left over
                // beside the text.
                QVERIFY2(field->fontMetrics().horizontalAdvance(field->placeholderText()) <= field->width() - 8,
                         qPrintable(name));
            }
            // QFontInfo tells the size of the font really in use. QFont::pixelSize() would give -1
            // for a font set in points.
            QVERIFY2(QFontInfo(control->font()).pixelSize() >= 12, qPrintable(name));
            // Compares with the controls placed so far, so each pair is looked at once: 91 pairs
            // for the 14 names.
            for (auto other = placed.cbegin(); other != placed.cend(); ++other) {
                QVERIFY2(!rect.intersects(other.value()),
                         qPrintable(name + QStringLiteral(" overlaps ") + other.key()));
            }
            placed.insert(name, rect);
        }

        // The form's order as the eye reads it: rows from top to bottom, and left to right within a row.
        const auto sameRow = [&](const QStringList& row) {
            // Compares neighbours only, which is enough: left-to-right order carries over along
            // the row. A failing check leaves just this lambda; the failure is recorded and the
            // test goes on with the next row.
            for (qsizetype i = 1; i < row.size(); ++i) {
                const QRect left = placed.value(row[i - 1]);
                const QRect right = placed.value(row[i]);
                // In one row means that the vertical extents overlap, not that the tops are equal.
                // A button from 100 to 129 and a field from 104 to 125 pass, since 100 < 125 and
                // 104 < 129.
                QVERIFY2(left.right() < right.left() && left.top() < right.bottom() && right.top() < left.bottom(),
                         qPrintable(row[i - 1] + QStringLiteral(" | ") + row[i]));
            }
        };
        sameRow({"btnSelectFolder", "lineEditPath"});
        sameRow({"titleLabel_2", "lineEditPwd"});
        sameRow({"btnEncrypt", "btnDecrypt", "helpBtn"});
        sameRow({"btnHideFolder", "btnShowFolder"});
        // Must name the same controls as the list above: a name missing from placed would give a
        // null rectangle and make the comparisons meaningless.
        const QList<QStringList> rows = {{"titleLabel"},
                                         {"infoLabel"},
                                         {"btnSelectFolder", "lineEditPath"},
                                         {"titleLabel_2", "lineEditPwd"},
                                         {"btnEncrypt", "btnDecrypt", "helpBtn"},
                                         {"btnHideFolder", "btnShowFolder"},
                                         {"label"},
                                         {"tableView"},
                                         {"labelStatus"}};
        // Neighbouring rows are enough here too. Within such a pair every control is compared with
        // every other, so the lowest one above must end before the highest one below begins.
        for (qsizetype i = 1; i < rows.size(); ++i) {
            for (const QString& above : rows[i - 1]) {
                for (const QString& below : rows[i]) {
                    QVERIFY2(placed.value(above).bottom() < placed.value(below).top(),
                             qPrintable(above + QStringLiteral(" above ") + below));
                }
            }
        }
        // The two buttons of the second row stand under the first two of the row above.
        QCOMPARE(placed.value("btnHideFolder").left(), placed.value("btnEncrypt").left());
        QCOMPARE(placed.value("btnShowFolder").left(), placed.value("btnDecrypt").left());

        // Every control belongs to the window itself; the tray icon's menu, also a child, is a popup of its own.
        for (QWidget* widget : window.findChildren<QWidget*>()) {
            // findChildren() goes down the whole tree, so the inner parts of the table, such as
            // its headers and viewport, are checked as well.
            if (qobject_cast<QMenu*>(widget) == nullptr) {
                QCOMPARE(widget->window(), &window);
            }
        }
    }

    // The heading stands out from the rest, the hint under it is red, and every text is drawn in a colour that reads
    // against what is behind it (WCAG's 3:1 for large text and controls), as the window draws them.
    void textsAreDrawnReadably()
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* title = child<QLabel>(window, "titleLabel");
        auto* info = child<QLabel>(window, "infoLabel");
        auto* listLabel = child<QLabel>(window, "label");
        QVERIFY(QFontInfo(title->font()).bold());
        // Compared with an ordinary label, not with a fixed number, so the test holds for whatever
        // font size the platform starts from.
        QVERIFY(QFontInfo(title->font()).pixelSize() > QFontInfo(listLabel->font()).pixelSize());

        for (const char* name : {"titleLabel",
                                 "infoLabel",
                                 "titleLabel_2",
                                 "label",
                                 "labelStatus",
                                 "btnSelectFolder",
                                 "btnEncrypt",
                                 "btnDecrypt",
                                 "helpBtn",
                                 "btnHideFolder",
                                 "btnShowFolder"}) {
            auto* control = window.findChild<QWidget*>(QString::fromLatin1(name));
            QVERIFY(control);
            // grab() paints the control into a pixmap with its style applied, so the colours
            // measured are those really drawn and not those a palette or style sheet names.
            const Ink ink = inkOf(control->grab().toImage());
            QVERIFY2(ink.contrast >= 3.0,
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name)).arg(ink.contrast)));
        }
        const Ink hint = inkOf(info->grab().toImage());
        // Red by a clear margin: (200, 60, 50) passes, as 200 is more than 120 and 100, while an
        // orange (200, 110, 50) does not. With no ink found, the invalid colour reads as 0, 0, 0
        // and fails too.
        QVERIFY2(hint.colour.red() > 2 * hint.colour.green() && hint.colour.red() > 2 * hint.colour.blue(),
                 qPrintable(hint.colour.name()));
    }

    void passwordIsMasked()
    {
        Widget window;
        auto* field = child<QLineEdit>(window, "lineEditPwd");
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QTest::keyClicks(field, QStringLiteral("geheim12"));
        QCOMPARE(field->text(), QStringLiteral("geheim12"));
        // The masking character is the style's choice and differs between platforms, so it is
        // asked for and not written down here.
        const QChar mask(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
        // Eight characters typed, eight masks shown, while text() above still returns the password
        // itself.
        QCOMPARE(field->displayText(), QString(8, mask));
    }

    void pathFieldTakesNoTypingYetIsNotGreyedOut()
    {
        Widget window;
        auto* field = child<QLineEdit>(window, "lineEditPath");
        QVERIFY(field->isReadOnly());
        QVERIFY(field->isEnabled());
        // A bit test, because focus policies are combinations: Qt::StrongFocus contains the Tab
        // bit. The field can thus still be reached by keyboard, and tabOrderIsTheFormsOrder()
        // expects it among the stops.
        QVERIFY(field->focusPolicy() & Qt::TabFocus);
        QTest::keyClicks(field, QStringLiteral("C:/typed"));
        QCOMPARE(field->text(), QString());
    }

    void tabOrderIsTheFormsOrder()
    {
        Widget window;
        window.show();
        // QApplication::focusWidget() is null as long as no window of the program is active, and
        // the lines below use it at once.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        child<QLineEdit>(window, "lineEditPwd")->setFocus();
        QStringList order{QApplication::focusWidget()->objectName()};
        // Eight Tabs after the starting field give the nine names expected. Each key goes to the
        // widget that has the focus by then, as it would from a keyboard.
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        // This is not the reading order checked in everyControlIsShownWholeAndApart():
        // btnShowFolder comes before btnEncrypt, and helpBtn before btnDecrypt.
        QCOMPARE(order,
                 QStringList({"lineEditPwd",
                              "btnSelectFolder",
                              "lineEditPath",
                              "btnShowFolder",
                              "btnEncrypt",
                              "helpBtn",
                              "btnDecrypt",
                              "btnHideFolder",
                              "tableView"}));
    }

    void folderListHidesPasswordsAcrossReloads_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("empty registry") << QStringList();
        // Stored D: first: the list opens in id order and is in name order after a reload.
        QTest::newRow("two folders") << QStringList({"D:/照片/2023", "C:/Users/张三/Documents/很长的文件夹名字/合同"});
    }
    void folderListHidesPasswordsAcrossReloads()
    {
        QFETCH(QStringList, paths);
        const QString pwd = QStringLiteral("$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA");
        for (const QString& path : paths) {
            // Stored before the window exists, since the list is loaded while it is constructed.
            // All rows get the same password text, which must not turn up among the visible texts.
            QVERIFY(UiFixture::insertFolder(path, pwd));
        }

        Widget window;
        auto* view = child<QTableView>(window, "tableView");
        auto* model = qobject_cast<QSqlQueryModel*>(view->model());
        QVERIFY(model);
        QCOMPARE(model->parent(), &window);
        QCOMPARE(model->columnCount(), 3);
        QCOMPARE(model->rowCount(), paths.size());
        QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("编号"));
        QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("文件夹列表"));
        QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("密码"));
        // Right after construction the model still carries the password column, and only the view
        // hides it. After the reload below the model has no such column at all.
        QVERIFY(view->isColumnHidden(2));
        for (int row = 0; row < paths.size(); ++row) {
            QCOMPARE(model->index(row, 1).data().toString(), paths[row]);
        }

        QStringList expected = QStringList({"编号", "文件夹列表"});
        QStringList afterReload = expected;
        for (int row = 0; row < paths.size(); ++row) {
            // Ids go in after the first heading, paths at the end. For two folders the list grows
            // from {编号, 1, 文件夹列表, D:…} to {编号, 1, 2, 文件夹列表, D:…, C:…}.
            expected.insert(1 + row, QString::number(row + 1));
            expected << paths[row];
        }
        QCOMPARE(visibleTableTexts(*view), expected);
        // Fitted to the contents: the longest path shows whole.
        for (const QString& path : paths) {
            QVERIFY(view->columnWidth(1) >= view->fontMetrics().horizontalAdvance(path));
        }

        // As the commands reload the list after every change.
        FolderRegistry().reloadFolderList(model);
        // Two columns now: the reload replaces the query in the same model, so the view shows the
        // new result without being given a new model.
        QCOMPARE(model->columnCount(), 2);
        QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("编号"));
        QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("文件夹列表"));
        QStringList sorted = paths;
        std::sort(sorted.begin(), sorted.end());
        for (int row = 0; row < sorted.size(); ++row) {
            // The id is the place in which the folder was stored, counted from 1, and not its row.
            // Sorted by name, C: comes first with id 2 and D: second with id 1, so the id column
            // reads 2, 1.
            afterReload.insert(1 + row, QString::number(paths.indexOf(sorted[row]) + 1));
            afterReload << sorted[row];
        }
        QCOMPARE(visibleTableTexts(*view), afterReload);
    }

    void onlyTheOnSlotsAreConnectedByName()
    {
        // Declared outside the block, so the window outlives the capture and its slots and
        // children can be examined once messages are logged normally again.
        std::unique_ptr<Widget> window;
        QStringList connections;
        {
            MessageCapture capture;
            window = std::make_unique<Widget>();
            // connectSlotsByName complains about an on_ slot without its object or signal.
            for (const QString& message : MessageCapture::messages()) {
                QVERIFY2(!message.contains(QLatin1String("connectSlotsByName")), qPrintable(message));
            }
            // Drops what construction logged, so that the list holds the output of
            // dumpObjectInfo() alone.
            MessageCapture::messages().clear();
            window->dumpObjectInfo();
            // A copy, because the shared list is emptied by the next capture.
            connections = MessageCapture::messages();
        }

        QStringList declaredSlots;
        const QMetaObject* meta = window->metaObject();
        // Starting at methodOffset() leaves out everything inherited from QWidget and QObject.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Slot) {
                QCOMPARE(method.access(), QMetaMethod::Private);
                declaredSlots << QString::fromLatin1(method.methodSignature());
            }
        }
        // The list follows the order of declaration, so adding, renaming or moving a slot means
        // changing it here. Names such as onQuit() lack the underscore after "on", so
        // connectSlotsByName() passes them over and they need a connection made in code.
        QCOMPARE(declaredSlots,
                 QStringList({"on_btnSelectFolder_clicked()",
                              "on_btnEncrypt_clicked()",
                              "on_btnDecrypt_clicked()",
                              "on_btnHideFolder_clicked()",
                              "on_btnShowFolder_clicked()",
                              "onTrayIconActivated(QSystemTrayIcon::ActivationReason)",
                              "onShowWindow()",
                              "setupTrayIcon()",
                              "onQuit()",
                              "on_tableView_doubleClicked(QModelIndex)",
                              "on_helpBtn_clicked()"}));

        // Incoming connections from the form's objects, as "sender slot()": one per on_ slot, to its own object.
        QSet<QString> formObjects;
        // Children without a name are left out; their connections are then dropped by the filter
        // below.
        for (QObject* object : window->findChildren<QObject*>()) {
            if (!object->objectName().isEmpty()) {
                formObjects.insert(object->objectName());
            }
        }
        // Matches the lines for incoming connections. From "<-- QPushButton::helpBtn
        // on_helpBtn_clicked()" it takes the sender's name, helpBtn, and the slot with its
        // signature.
        static const QRegularExpression incoming(QStringLiteral("<-- \\S+::(\\S+) (\\S+)"));
        QStringList fromForm;
        for (const QString& line : std::as_const(connections)) {
            const QRegularExpressionMatch match = incoming.match(line);
            if (match.hasMatch() && formObjects.contains(match.captured(1))) {
                fromForm << match.captured(1) + QLatin1Char(' ') + match.captured(2);
            }
        }
        // Sorted, so that the order in which the connections were made does not matter. A slot
        // connected twice would still show, as a repeated line.
        fromForm.sort();
        QCOMPARE(fromForm,
                 QStringList({"btnDecrypt on_btnDecrypt_clicked()",
                              "btnEncrypt on_btnEncrypt_clicked()",
                              "btnHideFolder on_btnHideFolder_clicked()",
                              "btnSelectFolder on_btnSelectFolder_clicked()",
                              "btnShowFolder on_btnShowFolder_clicked()",
                              "helpBtn on_helpBtn_clicked()",
                              "tableView on_tableView_doubleClicked(QModelIndex)"}));
    }

    // The sizes are those of the files in full, not of the icons on the buttons; the one for
    // hiding is not square.
    void buttonsShowTheirImages_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("select") << "btnSelectFolder"
                                << ":/images/xuanze2.png" << QSize(200, 200);
        QTest::newRow("encrypt") << "btnEncrypt"
                                 << ":/images/jiami.png" << QSize(200, 200);
        QTest::newRow("decrypt") << "btnDecrypt"
                                 << ":/images/PDFjiemi-01.png" << QSize(200, 200);
        QTest::newRow("help") << "helpBtn"
                              << ":/images/bangzhu.png" << QSize(200, 200);
        QTest::newRow("hide") << "btnHideFolder"
                              << ":/images/yincang.png" << QSize(200, 167);
        QTest::newRow("show") << "btnShowFolder"
                              << ":/images/xianshi.png" << QSize(200, 200);
    }
    void buttonsShowTheirImages()
    {
        QFETCH(QString, button);
        QFETCH(QString, image);
        QFETCH(QSize, pixels);

        QFile file(image);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(image));
        // The raw bytes are examined first, because a decoded QImage may have been converted and
        // no longer tells how the file stores its pixels.
        const QByteArray png = file.readAll();
        // IHDR, right after the signature: width, height, bit depth 8, colour type 6 (RGBA).
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        // PNG numbers are big-endian. After 8 bytes of signature, 4 of chunk length and 4 of chunk
        // type, the width starts at byte 16 and the height at 20; depth and colour type follow at
        // 24 and 25.
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(pixels.width()));
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(pixels.height()));
        QCOMPARE(int(png.at(24)), 8);
        QCOMPARE(int(png.at(25)), 6);

        const QImage picture = QImage::fromData(png, "PNG");
        QCOMPARE(picture.size(), pixels);
        // Two opposite corners, the last at size minus one: (199, 166) for the 200 x 167 image.
        // Alpha 0 there means the picture has no solid background that would show as a box on the
        // button.
        for (const QPoint corner : {QPoint(0, 0), QPoint(pixels.width() - 1, pixels.height() - 1)}) {
            QCOMPARE(qAlpha(picture.pixel(corner)), 0);
        }

        Widget window;
        auto* pushButton = child<QPushButton>(window, button.toLatin1().constData());
        QCOMPARE(pushButton->iconSize(), QSize(20, 20));
        // A single size, that of the file: the icon was made from the full image and is scaled
        // down to 20 x 20 only when drawn.
        QCOMPARE(pushButton->icon().availableSizes(QIcon::Normal, QIcon::Off), QList<QSize>({pixels}));
        QVERIFY(!pushButton->icon().pixmap(QSize(20, 20)).isNull());
    }

    void programIcon()
    {
        Widget window;
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(!window.windowIcon().pixmap(QSize(32, 32)).isNull());

        // The window icon is the icon the Windows build gives the executable: one 128 x 128 image, 32 bits per pixel.
        QFile embedded(QStringLiteral(":/icon.ico"));
        QVERIFY(embedded.open(QIODevice::ReadOnly));
        const QByteArray ico = embedded.readAll();
        // QUILL_SOURCE_DIR has to be a string literal supplied by the build, as it is joined here
        // with the rest of the path at compile time.
        QFile source(QStringLiteral(QUILL_SOURCE_DIR "/resources/quillbox.ico"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(ico, source.readAll());
        // ICO numbers are little-endian. A header of 6 bytes holds the type at 2 and the number of
        // images at 4; the entry for the first image follows, with width at 6, height at 7 and
        // bits per pixel at 12.
        QCOMPARE(qFromLittleEndian<quint16>(ico.constData() + 2), quint16(1)); // an icon
        QCOMPARE(qFromLittleEndian<quint16>(ico.constData() + 4), quint16(1)); // one image
        // QByteArray::at() returns a char, which is signed on many platforms: 128 would come out
        // as -128 without the cast.
        QCOMPARE(quint8(ico.at(6)), quint8(128));
        QCOMPARE(quint8(ico.at(7)), quint8(128));
        QCOMPARE(qFromLittleEndian<quint16>(ico.constData() + 12), quint16(32));
        // Decodes the image as well, since a correct header alone does not show that the pixels
        // can be read.
        QImageReader reader(QStringLiteral(":/icon.ico"));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(128, 128));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);

        QFile rc(QStringLiteral(QUILL_SOURCE_DIR "/resources/quillbox.rc"));
        QVERIFY(rc.open(QIODevice::ReadOnly));
        // Closes the chain: the resource script names the very file that was compared with the
        // embedded icon above.
        QVERIFY(rc.readAll().contains("IDI_ICON1 ICON \"quillbox.ico\""));
    }
};

// Supplies a main() that creates a QApplication before the tests run, which widgets cannot do
// without.
QTEST_MAIN(TestWidget)
#include "tst_widget.moc"
