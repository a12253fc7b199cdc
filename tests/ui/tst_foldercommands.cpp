#include "UiFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/PageChecksum.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/Store.h"
#include "support/MessageBoxAnswerer.h"
#include "ui/Widget.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

namespace {

const QString waitingStatus = QStringLiteral("状态\uFF1A等待操作|支持所有文件类型+深层子目录");
// U+2192 and one space before the path.
const QString chosenPrefix = QStringLiteral("状态\uFF1A已选择文件夹 \u2192 ");
const QString hiddenStatus = QStringLiteral("状态\uFF1A\U0001F648 文件夹已隐藏");
const QString shownStatus = QStringLiteral("状态\uFF1A\U0001F441\uFE0F 文件夹已显示");

// Answers the folder dialog that getExistingDirectory runs modally: types the folder into the dialog's name field
// and presses its accept button, or presses cancel when the folder is empty. It records how the dialog was opened.
// Anything else that turns up modal is closed, so that a wrong turn fails the test instead of hanging it.
class FolderDialogAnswerer : public QObject
{
public:
    explicit FolderDialogAnswerer(const QString& folder) : folder(folder)
    {
        connect(&timer, &QTimer::timeout, this, &FolderDialogAnswerer::answer);
        timer.start(10);
    }

    int dialogs = 0;
    QString caption;
    QWidget* parent = nullptr;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::Options options;
    Qt::WindowModality modality = Qt::NonModal;
    QStringList unexpected;

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr || dialogs > 0) {
            unexpected << QString::fromLatin1(modal->metaObject()->className()) + QLatin1Char(' ') +
                              modal->windowTitle();
            modal->close();
            return;
        }
        ++dialogs;
        caption = dialog->windowTitle();
        parent = dialog->parentWidget();
        fileMode = dialog->fileMode();
        options = dialog->options();
        modality = dialog->windowModality();
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (folder.isEmpty()) {
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(folder);
        buttons->button(QDialogButtonBox::Open)->click();
    }

    QString folder;
    QTimer timer;
};

QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("<cannot read %1>").arg(path)};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The names of the sub-folders the desktop hides in a folder: on Linux those in its ".hidden" list, elsewhere those
// with the hidden attribute.
QStringList hiddenNames(const QString& folder)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const QString list = QDir(folder).filePath(QStringLiteral(".hidden"));
    return QFile::exists(list) ? linesOf(list) : QStringList();
#else
    const QDir dir(folder);
    QStringList names = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& visible : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        names.removeAll(visible);
    }
    return names;
#endif
}

} // namespace

class TestFolderCommands : public QObject
{
    Q_OBJECT

private:
    template <typename T> static T* child(const Widget& window, const char* name)
    {
        auto* object = window.findChild<T*>(QString::fromLatin1(name));
        if (!object) {
            qWarning("no %s named %s", T::staticMetaObject.className(), name);
        }
        return object;
    }

    // Presses the select button and answers the dialog with the folder (empty: cancel).
    static bool chooseFolder(Widget& window, const QString& folder)
    {
        FolderDialogAnswerer answerer(folder);
        child<QPushButton>(window, "btnSelectFolder")->click();
        const bool fine = answerer.dialogs == 1 && answerer.unexpected.isEmpty() &&
                          answerer.caption == QStringLiteral("选择文件夹") && answerer.parent == &window &&
                          answerer.fileMode == QFileDialog::Directory &&
                          (answerer.options & ~QFileDialog::DontUseNativeDialog) == QFileDialog::ShowDirsOnly &&
                          // modal to the window only, so that the tray menu still opens
                          answerer.modality == Qt::WindowModal;
        if (!fine) {
            qWarning("folder dialog: %d shown, caption %s, options %x, unexpected: %s",
                     answerer.dialogs,
                     qPrintable(answerer.caption),
                     unsigned(answerer.options.toInt()),
                     qPrintable(answerer.unexpected.join(QLatin1String(", "))));
        }
        return fine;
    }

    // A double-click on the row, or the row made current with the keyboard and a key pressed (Enter, Return).
    static void takeRowOf(Widget& window, const QString& path, const QString& how)
    {
        auto* view = child<QTableView>(window, "tableView");
        const QAbstractItemModel* model = view->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex name = model->index(row, 1);
            if (name.data().toString() != path) {
                continue;
            }
            if (how == QLatin1String("double-click")) {
                // As the window system delivers a double-click: a click, then the double-click event.
                const QPoint centre = view->visualRect(name).center();
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centre);
                QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, centre);
                return;
            }
            view->setFocus();
            QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
            for (int down = 0; down < row; ++down) {
                QTest::keyClick(view, Qt::Key_Down);
            }
            QCOMPARE(view->currentIndex().row(), row);
            QTest::keyClick(view, how == QLatin1String("Enter") ? Qt::Key_Enter : Qt::Key_Return);
            return;
        }
        QFAIL(qPrintable(QStringLiteral("no row shows %1").arg(path)));
    }

    UiFixture fixture;

private slots:
    void initTestCase()
    {
        // The folder dialog must be Qt's own, so that the test can find and answer it.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
    void init() { QVERIFY(fixture.open()); }
    void cleanup() { fixture.close(); }

    void selectFolder_data()
    {
        // Folder names below the test's folder; an empty answer cancels, an empty expectation means none chosen.
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");

        const QString photos = QStringLiteral("照片 2023");
        const QString old = QStringLiteral("旧的");
        QTest::newRow("chosen") << QString() << photos << photos;
        QTest::newRow("chosen again replaces the earlier") << old << photos << photos;
        QTest::newRow("cancelled with nothing chosen") << QString() << QString() << QString();
        QTest::newRow("cancelled keeps the earlier") << old << QString() << old;
        // Shown as typed, tags and all, not in bold.
        QTest::newRow("markup in the name")
            << QString() << QStringLiteral("<b>粗体</b>") << QStringLiteral("<b>粗体</b>");
    }
    void selectFolder()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, answer);
        QFETCH(QString, expected);

        const QDir base(fixture.dir->path());
        for (const QString& name : {earlier, answer}) {
            QVERIFY(name.isEmpty() || base.mkpath(name));
        }
        const auto full = [&](const QString& name) { return name.isEmpty() ? name : base.filePath(name); };

        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* pwd = child<QLineEdit>(window, "lineEditPwd");
        QTest::keyClicks(pwd, QStringLiteral("geheim12"));
        if (!earlier.isEmpty()) {
            QVERIFY(chooseFolder(window, full(earlier)));
        }

        QVERIFY(chooseFolder(window, full(answer)));
        QCOMPARE(child<QLineEdit>(window, "lineEditPath")->text(), full(expected));
        auto* status = child<QLabel>(window, "labelStatus");
        QCOMPARE(status->text(), expected.isEmpty() ? waitingStatus : chosenPrefix + full(expected));
        // Drawn as plain text: as wide as a plain-text label with the same text, markup characters included.
        QLabel plain;
        plain.setFont(status->font());
        plain.setTextFormat(Qt::PlainText);
        plain.setText(status->text());
        QCOMPARE(status->sizeHint(), plain.sizeHint());
        QCOMPARE(pwd->text(), QStringLiteral("geheim12"));
    }

    void doubleClickTakesTheRowsPath_data()
    {
        QTest::addColumn<bool>("reload");
        QTest::addColumn<bool>("removeFirst");
        QTest::addColumn<QString>("clicked");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<QString>("how");

        // Stored in this order (ids 1 and 2); a reload lists them by name, the other way round.
        const QString first = QStringLiteral("D:/照片/2023");
        const QString second = QStringLiteral("C:/Users/张三/合同");
        const QString earlier = QStringLiteral("E:/早先");
        const QString click = QStringLiteral("double-click");
        QTest::newRow("first row as loaded") << false << false << first << first << click;
        QTest::newRow("second row as loaded") << false << false << second << second << click;
        QTest::newRow("first folder after a reload") << true << false << first << first << click;
        QTest::newRow("second folder after a reload") << true << false << second << second << click;
        // The list still shows the row, but its id is gone from the registry.
        QTest::newRow("id without a row") << false << true << first << earlier << click;
        QTest::newRow("id without a row after a reload") << true << true << first << earlier << click;
        // The keyboard alone: the row made current with the arrow keys, then Enter (keypad) or Return.
        QTest::newRow("Enter on the second row") << false << false << second << second << "Enter";
        QTest::newRow("Return on the first folder after a reload") << true << false << first << first << "Return";
        QTest::newRow("Enter on an id without a row") << false << true << first << earlier << "Enter";
    }
    void doubleClickTakesTheRowsPath()
    {
        QFETCH(bool, reload);
        QFETCH(bool, removeFirst);
        QFETCH(QString, clicked);
        QFETCH(QString, expectedPath);
        QFETCH(QString, how);

        const QString first = QStringLiteral("D:/照片/2023");
        QVERIFY(UiFixture::insertFolder(first, QStringLiteral("verifier 1")));
        QVERIFY(UiFixture::insertFolder(QStringLiteral("C:/Users/张三/合同"), QStringLiteral("verifier 2")));

        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* model = qobject_cast<QSqlQueryModel*>(child<QTableView>(window, "tableView")->model());
        QVERIFY(model);
        if (reload) {
            FolderRegistry().reloadFolderList(model);
            QCOMPARE(model->columnCount(), 2);
        }
        if (removeFirst) {
            QVERIFY(FolderRegistry().removeFolder(first));
        }
        auto* path = child<QLineEdit>(window, "lineEditPath");
        path->setText(QDir::toNativeSeparators(QStringLiteral("E:/早先")));

        takeRowOf(window, clicked, how);
        // Shown with the system's separators (on Windows, D:\照片\2023); the commands take it back as stored.
        QCOMPARE(path->text(), QDir::toNativeSeparators(expectedPath));
        QCOMPARE(child<QLabel>(window, "labelStatus")->text(), waitingStatus);
    }

    void hideAndShowWithAnEmptyPathDoNothing_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("hide") << "btnHideFolder";
        QTest::newRow("show") << "btnShowFolder";
    }
    void hideAndShowWithAnEmptyPathDoNothing()
    {
        QFETCH(QString, button);
        Widget window;
        MessageBoxAnswerer answerer;
        child<QPushButton>(window, button.toLatin1().constData())->click();
        QCoreApplication::processEvents(); // what the press posted has run: a box it showed has been answered
        QCOMPARE(answerer.boxes.size(), 0);
        QCOMPARE(child<QLabel>(window, "labelStatus")->text(), waitingStatus);
        QCOMPARE(QDir(fixture.dir->path()).entryList(QDir::Hidden | QDir::Files), QStringList({"Mdata"}));
    }

    void hideAndShowListTheFolderOnce()
    {
#if !defined(Q_OS_UNIX) || defined(Q_OS_MACOS)
        QSKIP("the \".hidden\" file is how Linux and other Unix desktops hide a folder");
#endif
        const QDir parent(fixture.dir->path());
        const QString name = QStringLiteral("相册 2023");
        QVERIFY(parent.mkdir(name));
        const QString list = parent.filePath(QStringLiteral(".hidden"));
        {
            QFile file(list);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("notes\nMusic\n");
        }

        Widget window;
        MessageBoxAnswerer answerer;
        child<QLineEdit>(window, "lineEditPath")->setText(parent.filePath(name));
        auto* status = child<QLabel>(window, "labelStatus");

        child<QPushButton>(window, "btnHideFolder")->click();
        QCOMPARE(linesOf(list), QStringList({"notes", "Music", name}));
        QCOMPARE(status->text(), hiddenStatus);
        child<QPushButton>(window, "btnHideFolder")->click();
        QCOMPARE(linesOf(list), QStringList({"notes", "Music", name}));

        child<QPushButton>(window, "btnShowFolder")->click();
        QCOMPARE(linesOf(list), QStringList({"notes", "Music"}));
        QCOMPARE(status->text(), shownStatus);
        QCoreApplication::processEvents(); // what the press posted has run: a box it showed has been answered
        QCOMPARE(answerer.boxes.size(), 0);
    }

    // The walk leaves out hidden folders below the one it starts at, so changing one inside an encrypted folder (or
    // one whose command waits to be completed) would make a later decryption skip it or garble its plain files.
    void hideAndShowRefuseFoldersInsideEncryptedOnes_data()
    {
        // Folder names below the test's folder. The enclosing folder is registered, or has an encryption in
        // progress; a show starts from the folder hidden before that. An empty text means the command goes ahead.
        QTest::addColumn<QString>("enclosing");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QString>("text");

        const QString album = QStringLiteral("相册");
        const QString trip = QStringLiteral("相册/旅行");
        const QString insideEncrypted = QStringLiteral(
            "文件夹\u201C%1\u201D位于已加密的文件夹\u201C%2\u201D里面\uFF0C不能%3\uFF01\n加密和解密都会跳过"
            "隐藏的文件夹\uFF0C加密之后再隐藏或显示其中的文件夹\uFF0C以后解密时就会漏掉或错误处理其中的"
            "文件\u3002\n\n如需%3\uFF0C请先解密\u201C%2\u201D\u3002");
        const QString insidePending = QStringLiteral(
            "文件夹\u201C%1\u201D位于文件夹\u201C%2\u201D里面\uFF0C而\u201C%2\u201D上次的加密被意外中断\uFF0C还没有完成"
            "\u3002\n完成之前\uFF0C不能隐藏或显示其中的文件夹\uFF0C否则完成时会漏掉或错误处理其中的文件\u3002\n\n"
            "请退出本程序\uFF08在系统托盘图标的菜单中选择\u201C退出\u201D\uFF1B只关闭窗口\uFF0C程序仍在托盘中运行\uFF09"
            "后再启动它\uFF0C按提示输入该文件夹的密码\uFF0C完成中断的操作\u3002");
        const QString hideText =
            insideEncrypted.arg(QStringLiteral("%1"), QStringLiteral("%2"), QStringLiteral("隐藏"));
        const QString showText =
            insideEncrypted.arg(QStringLiteral("%1"), QStringLiteral("%2"), QStringLiteral("显示"));

        QTest::newRow("hide inside a registered folder") << album << false << trip << true << hideText;
        QTest::newRow("show inside a registered folder") << album << false << trip << false << showText;
        QTest::newRow("hide deeper inside, spelled with ..")
            << album << false << QStringLiteral("相册/旅行/../旅行/第一天") << true << hideText;
        QTest::newRow("hide the registered folder itself") << album << false << album << true << QString();
        QTest::newRow("show the registered folder itself") << album << false << album << false << QString();
        QTest::newRow("hide a sibling whose name starts the same")
            << album << false << QStringLiteral("相册 2023") << true << QString();
        QTest::newRow("show the folder that holds a registered one") << trip << false << album << false << QString();
        QTest::newRow("hide inside a folder with a command in progress")
            << album << true << trip << true << insidePending;
        QTest::newRow("show inside a folder with a command in progress")
            << album << true << trip << false << insidePending;
    }
    void hideAndShowRefuseFoldersInsideEncryptedOnes()
    {
        QFETCH(QString, enclosing);
        QFETCH(bool, pending);
        QFETCH(QString, target);
        QFETCH(bool, hide);
        QFETCH(QString, text);

        const QDir base(fixture.dir->path());
        for (const char* name : {"相册/旅行/第一天", "相册 2023"}) {
            QVERIFY(base.mkpath(QString::fromUtf8(name)));
        }
        const QString targetPath = base.filePath(target);
        const QString enclosingPath = base.filePath(enclosing);
        const QString parent = QFileInfo(QDir::cleanPath(targetPath)).absolutePath();
        const QString name = QFileInfo(QDir::cleanPath(targetPath)).fileName();

        Widget window;
        window.show();
        // Also runs the start-up look for interrupted commands, before there is one.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* path = child<QLineEdit>(window, "lineEditPath");
        auto* status = child<QLabel>(window, "labelStatus");
        MessageBoxAnswerer answerer;
        if (!hide) {
            path->setText(targetPath);
            child<QPushButton>(window, "btnHideFolder")->click();
            QVERIFY(hiddenNames(parent).contains(name));
        }
        if (pending) {
            const std::optional<qint64> id = CommandJournal().begin(enclosingPath,
                                                                    {},
                                                                    CommandKind::Encrypt,
                                                                    QStringLiteral("verifier"),
                                                                    {},
                                                                    {0, 0},
                                                                    FolderCipher::chunkSize,
                                                                    PageChecksum::pageSize);
            QVERIFY(id);
        } else {
            QVERIFY(UiFixture::insertFolder(enclosingPath, QStringLiteral("verifier")));
        }
        status->setText(waitingStatus);
        const QStringList hiddenBefore = hiddenNames(parent);

        path->setText(targetPath);
        child<QPushButton>(window, hide ? "btnHideFolder" : "btnShowFolder")->click();
        QCoreApplication::processEvents(); // what the press posted has run: a box it showed has been answered

        if (text.isEmpty()) {
            QCOMPARE(answerer.boxes.size(), 0);
            QCOMPARE(status->text(), hide ? hiddenStatus : shownStatus);
            QCOMPARE(hiddenNames(parent).contains(name), hide);
            return;
        }
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("安全提醒"));
        QCOMPARE(answerer.boxes[0].text, text.arg(targetPath, enclosingPath));
        QCOMPARE(status->text(), waitingStatus);
        QCOMPARE(hiddenNames(parent), hiddenBefore);
        QCOMPARE(path->text(), targetPath);
    }

    // Without the records the command cannot tell whether the folder lies inside an encrypted one.
    void hideAndShowRefuseWhenTheRecordsCannotBeRead_data()
    {
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QString>("title");
        QTest::newRow("hide") << true << QStringLiteral("隐藏失败");
        QTest::newRow("show") << false << QStringLiteral("显示失败");
    }
    void hideAndShowRefuseWhenTheRecordsCannotBeRead()
    {
        QFETCH(bool, hide);
        QFETCH(QString, title);

        const QDir base(fixture.dir->path());
        QVERIFY(base.mkdir(QStringLiteral("相册")));
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A table of commands in progress that no longer has the columns the program reads.
        QSqlQuery query(Store::connection());
        QVERIFY(query.exec(QStringLiteral("DROP TABLE pending_command")));
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE pending_command (id INTEGER PRIMARY KEY)")));

        MessageBoxAnswerer answerer;
        child<QLineEdit>(window, "lineEditPath")->setText(base.filePath(QStringLiteral("相册")));
        child<QPushButton>(window, hide ? "btnHideFolder" : "btnShowFolder")->click();

        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(answerer.boxes[0].title, title);
        QCOMPARE(
            answerer.boxes[0].text,
            QStringLiteral("无法读取文件夹记录\uFF08数据库文件 Mdata 可能已被占用或已损坏\uFF09\uFF0C文件夹未做任何"
                           "改动\u3002"));
        QCOMPARE(child<QLabel>(window, "labelStatus")->text(), waitingStatus);
        QCOMPARE(hiddenNames(base.path()), QStringList());
    }

    void failureIsShownAndKeepsTheStatus_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        QTest::newRow("hide") << "btnHideFolder" << QStringLiteral("隐藏失败")
                              << QStringLiteral("无法隐藏文件夹\u201C%1\u201D\uFF1A文件夹不存在\uFF01");
        QTest::newRow("show") << "btnShowFolder" << QStringLiteral("显示失败")
                              << QStringLiteral("无法显示文件夹\u201C%1\u201D\uFF1A文件夹不存在\uFF01");
    }
    void failureIsShownAndKeepsTheStatus()
    {
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, text);

        // "<b>" would turn into bold markup if the box took the text for rich text.
        const QString missing = QDir(fixture.dir->path()).filePath(QStringLiteral("不存在 <b>x</b>"));
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        child<QLineEdit>(window, "lineEditPath")->setText(missing);
        MessageBoxAnswerer answerer;
        Qt::TextFormat format = Qt::AutoText;
        answerer.chooseButton = [&format](QMessageBox* box) {
            format = box->textFormat();
            return nullptr;
        };
        child<QPushButton>(window, button.toLatin1().constData())->click();

        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(answerer.boxes[0].title, title);
        QCOMPARE(answerer.boxes[0].text, text.arg(missing));
        QCOMPARE(child<QLabel>(window, "labelStatus")->text(), waitingStatus);
        QVERIFY(!QFile::exists(QDir(fixture.dir->path()).filePath(QStringLiteral(".hidden"))));
    }
};

QTEST_MAIN(TestFolderCommands)
#include "tst_foldercommands.moc"
