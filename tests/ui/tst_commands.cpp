#include "cipher/CipherFixture.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandMessages.h"
#include "commands/FolderCommand.h"
#include "registry/FolderRegistry.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/CommandButton.h"
#include "support/ImmutableFile.h"
#include "support/MessageBoxAnswerer.h"
#include "support/RawNames.h"
#include "support/TmpfsMount.h"
#include "ui/QtTranslation.h"
#include "ui/Widget.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>

// Records the folders the program asks the desktop to open, instead of starting a file manager.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl& url) { urls.append(url); }
};

// Drives the encrypt and decrypt commands through the real main window, over real files and a real registry file.
class TestCommands : public QObject
{
    Q_OBJECT

private:
    using Tree = std::map<QString, QByteArray>; // relative path -> content

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Widget> widget;
    UrlRecorder urlRecorder;

    QString folder(const QString& name = QStringLiteral("folder")) const { return dir->filePath(name); }
    template <typename T> T* control(const char* name) const
    {
        T* found = widget->findChild<T*>(QLatin1String(name));
        if (!found) {
            qFatal("control %s not found", name);
        }
        return found;
    }
    QString status() const { return control<QLabel>("labelStatus")->text(); }
    // The progress dialog once the walk has begun; during the check before it (the bar busy, no maximum) and when
    // none is up, null.
    QProgressDialog* walkingDialog() const
    {
        auto* dialog = widget->findChild<QProgressDialog*>();
        return dialog && dialog->isVisible() && dialog->maximum() > 0 ? dialog : nullptr;
    }

    static QByteArray randomBytes(qsizetype size, quint32 seed)
    {
        QRandomGenerator generator(seed);
        QList<quint32> words((size + 3) / 4);
        generator.fillRange(words.data(), words.size());
        return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
    }

    static Tree nestedTree()
    {
        return {{QStringLiteral("empty.txt"), QByteArray()},
                {QStringLiteral("short.bin"), randomBytes(33, 1)},
                {QStringLiteral("sub/page.dat"), randomBytes(4096, 2)},
                {QStringLiteral("sub/中文 名字.txt"), QStringLiteral("你好，世界").toUtf8()},
                {QStringLiteral("sub/deeper/large.bin"), randomBytes(3 * 1024 * 1024 + 17, 3)}};
    }

    static void writeTree(const QString& root, const Tree& tree)
    {
        for (const auto& [relative, content] : tree) {
            const QString path = root + QLatin1Char('/') + relative;
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
        QVERIFY(QDir().mkpath(root));
    }

    static Tree readTree(const QString& root, const Tree& like)
    {
        Tree tree;
        for (const auto& entry : like) {
            QFile file(root + QLatin1Char('/') + entry.first);
            tree[entry.first] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        }
        return tree;
    }

    // Fills the fields and presses the button; every box shown meanwhile is answered with OK and returned.
    QList<MessageBoxAnswerer::Box> press(const char* button, const QString& path, const QString& password)
    {
        control<QLineEdit>("lineEditPath")->setText(path);
        control<QLineEdit>("lineEditPwd")->setText(password);
        MessageBoxAnswerer answerer;
        if (!pressAndWait(control<QPushButton>(button))) {
            qWarning("the command did not end");
        }
        return answerer.boxes;
    }

    void verifyFieldsKept(const QString& path, const QString& password) const
    {
        QCOMPARE(control<QLineEdit>("lineEditPath")->text(), path);
        QCOMPARE(control<QLineEdit>("lineEditPwd")->text(), password);
    }

    QStringList listedFolders() const
    {
        auto* model = qobject_cast<QSqlQueryModel*>(control<QTableView>("tableView")->model());
        QStringList names;
        for (int row = 0; model && row < model->rowCount(); ++row) {
            names << model->index(row, 1).data().toString();
        }
        return names;
    }

    static QList<MessageBoxAnswerer::Box> success(bool encrypt)
    {
        return {{QMessageBox::Information,
                 QStringLiteral("成功"),
                 encrypt ? QStringLiteral("文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！")
                         : QStringLiteral("文件夹解密完成！\n包含：全子目录及文件")}};
    }

    // The list as a reload after a success leaves it: its columns as wide as their contents (which a reload without
    // fitting would put back to the header's default width).
    void verifyColumnsFitted() const
    {
        auto* table = control<QTableView>("tableView");
        QCOMPARE(table->model()->columnCount(), 2);
        QList<int> widths;
        for (int column = 0; column < table->model()->columnCount(); ++column) {
            widths << table->columnWidth(column);
        }
        table->resizeColumnsToContents();
        for (int column = 0; column < table->model()->columnCount(); ++column) {
            QCOMPARE(widths[column], table->columnWidth(column));
        }
    }

    static void compareBoxes(const QList<MessageBoxAnswerer::Box>& actual,
                             const QList<MessageBoxAnswerer::Box>& expected)
    {
        QCOMPARE(actual.size(), expected.size());
        for (qsizetype i = 0; i < actual.size(); ++i) {
            QCOMPARE(actual[i].icon, expected[i].icon);
            QCOMPARE(actual[i].title, expected[i].title);
            QCOMPARE(actual[i].text, expected[i].text);
        }
    }

    static MessageBoxAnswerer::Box cancelQuestion()
    {
        return {QMessageBox::Question,
                QStringLiteral("取消"),
                QStringLiteral("取消后，已处理的文件将恢复原样。确定要取消吗？")};
    }

    // Many small files and a few large ones: a walk long enough to act during it, with some of it done (three batches
    // of the walk's files, so that a cancel lands between two).
    static Tree walkableTree()
    {
        Tree tree = nestedTree();
        for (int i = 0; i < 2 * JournaledWalk::batchFilesOf(JournaledWalk::Options()) + 1000; ++i) {
            tree[QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i)] = randomBytes(64, i);
        }
        return tree;
    }

    void openWindow()
    {
        widget = std::make_unique<Widget>();
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
    }

private slots:
    void initTestCase()
    {
        static_cast<void>(TmpfsMount::enterOwnNamespace());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlRecorder, "openUrl");
        // As start-up does: Qt's own button texts in Chinese.
        QVERIFY(installQtTranslation(*qApp));
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        urlRecorder.urls.clear();
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
        openWindow();
    }
    void cleanup()
    {
        widget.reset();
        // A command took the lock beside this registry; it goes with the folder, as at the end of a run.
        InstanceLock::release();
        Store::close();
        dir.reset();
    }

    void inputRule_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("withPath");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        for (const char* button : {"btnEncrypt", "btnDecrypt"}) {
            const QString name = QString::fromLatin1(button);
            const QByteArray row(button);
            QTest::newRow(row + ": 5 characters") << name << true << "abcde" << false;
            QTest::newRow(row + ": 6 characters") << name << true << "abcdef" << true;
            QTest::newRow(row + ": 5 spaces and a letter") << name << true << "     x" << true;
            QTest::newRow(row + ": emoji counts two, 5 units") << name << true << "😀abc" << false;
            QTest::newRow(row + ": emoji counts two, 6 units") << name << true << "😀abcd" << true;
            QTest::newRow(row + ": empty path") << name << false << "abcdefgh" << false;
        }
    }
    void inputRule()
    {
        QFETCH(QString, button);
        QFETCH(bool, withPath);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        const bool encrypt = button == QLatin1String("btnEncrypt");
        writeTree(folder(), {});
        const QString path = withPath ? folder() : QString();
        const QString statusBefore = status();
        const auto boxes = press(button.toLatin1().constData(), path, password);
        QVERIFY(!boxes.isEmpty());
        const QString refusal =
            encrypt ? QStringLiteral("请选择文件夹并输入≥6位密码！") : QStringLiteral("请选择文件夹并输入密码！");
        if (!accepted) {
            compareBoxes(boxes, {{QMessageBox::Warning, QStringLiteral("提示"), refusal}});
            verifyFieldsKept(path, password);
            QCOMPARE(status(), statusBefore);
        } else {
            QVERIFY(boxes[0].text != refusal);
        }
    }

    void refusalsChangeNothing_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("encrypt a registered folder") << true << "btnEncrypt"
                                                     << "password1"
                                                     << "安全提醒"
                                                     << "该文件夹已加密，禁止重复加密！";
        QTest::newRow("decrypt an unregistered folder") << false << "btnDecrypt"
                                                        << "password1"
                                                        << "安全提醒"
                                                        << "该文件夹未加密，无需解密！";
        QTest::newRow("decrypt with a wrong password") << true << "btnDecrypt"
                                                       << "password2"
                                                       << "提醒"
                                                       << "密码错误，无法解密！";
    }
    void refusalsChangeNothing()
    {
        QFETCH(bool, registered);
        QFETCH(QString, button);
        QFETCH(QString, password);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const Tree tree = nestedTree();
        writeTree(folder(), tree);
        FolderRegistry registry;
        if (registered) {
            QVERIFY(registry.addEncryptedFolder(folder(), QStringLiteral("password1")));
        }
        const QString statusBefore = status();
        const auto boxes = press(button.toLatin1().constData(), folder(), password);
        compareBoxes(boxes, {{QMessageBox::Warning, title, text}});
        QVERIFY(readTree(folder(), tree) == tree);
        QCOMPARE(registry.isEncryptedFolder(folder()), registered);
        verifyFieldsKept(folder(), password);
        QCOMPARE(status(), statusBefore);
        QVERIFY(urlRecorder.urls.isEmpty());
    }

    void emptyFolderRunsEverySuccessStep()
    {
        writeTree(folder(), {});
        compareBoxes(press("btnEncrypt", folder(), QStringLiteral("abcdef")), success(true));
        QCOMPARE(status(), QStringLiteral("状态：✅ 加密完成（全子目录及文件）"));
        QVERIFY(FolderRegistry().isEncryptedFolder(folder()));
        QCOMPARE(listedFolders(), QStringList{folder()});
        QCOMPARE(urlRecorder.urls, QList<QUrl>{QUrl::fromLocalFile(folder())});
        verifyFieldsKept(QString(), QString());

        compareBoxes(press("btnDecrypt", folder(), QStringLiteral("abcdef")), success(false));
        QCOMPARE(status(), QStringLiteral("状态：✅ 解密完成（全子目录）"));
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(listedFolders().isEmpty());
        QCOMPARE(urlRecorder.urls.size(), 2);
        verifyFieldsKept(QString(), QString());
    }

    void roundTripRestoresEveryByte()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("密码 with spaces ");

        compareBoxes(press("btnEncrypt", folder(), password), success(true));

        QVERIFY(readTree(folder(), original) ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)));
        QCOMPARE(listedFolders(), QStringList{folder()});

        compareBoxes(press("btnDecrypt", folder(), password), success(false));
        QVERIFY(readTree(folder(), original) == original);
        QVERIFY(listedFolders().isEmpty());
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
    }

    // A folder inside a registered one, or around it: their shared files would be XORed twice, with one password back
    // to the original bytes while both rows say encrypted. Refused by path, and by identity once the registered
    // folder has been renamed.
    void nestedEncryptionIsRefused_data()
    {
        QTest::addColumn<bool>("innerFirst");
        QTest::addColumn<bool>("outerRenamed");
        QTest::newRow("inner registered, then outer") << true << false;
        QTest::newRow("outer registered, then inner") << false << false;
        QTest::newRow("outer registered and renamed, then inner") << false << true;
        QTest::newRow("inner registered, outer renamed, then outer") << true << true;
    }
    void nestedEncryptionIsRefused()
    {
        QFETCH(bool, innerFirst);
        QFETCH(bool, outerRenamed);
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("same-password");
        const QString first = innerFirst ? folder() + QStringLiteral("/sub") : folder();
        compareBoxes(press("btnEncrypt", first, password), success(true));
        QString outer = folder();
        if (outerRenamed) {
            outer = folder(QStringLiteral("renamed"));
            QVERIFY(QDir().rename(folder(), outer));
        }
        const QString second = innerFirst ? outer : outer + QStringLiteral("/sub");
        const Tree before = readTree(outer, original);

        compareBoxes(
            press("btnEncrypt", second, password),
            {{QMessageBox::Warning,
              QStringLiteral("安全提醒"),
              QStringLiteral("要加密的文件夹“%1”位于已加密的文件夹“%2”里面，或者包含它，不能加密！\n两个文件夹共"
                             "有的文件会被加密两次，用同一个密码时会直接变回原样，以后也无法正确解密。\n\n如需"
                             "加密，请先解密“%2”。")
                  .arg(second, first)}});
        QVERIFY(readTree(outer, original) == before);
        QCOMPARE(listedFolders(), QStringList{first});
    }

    // A file that cannot be written: the command refuses before touching anything and names the file.
    void unwritableFileRefusesUpFront_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("lockedName");
        QTest::addColumn<bool>("readOnlyDisk");
        QTest::addColumn<QString>("shownName");
        QTest::newRow("encrypt") << true << "sub/page.dat" << false << "sub/page.dat";
        QTest::newRow("decrypt") << false << "sub/page.dat" << false << "sub/page.dat";
        // Saved downloads keep their URL's escapes; placeholders in a name must reach the box as they are.
        QTest::newRow("encrypt, name with %1 and %2F") << true << "sub/https%3A%2F%2Fexample.com%2Freport%1.pdf"
                                                       << false << "sub/https%3A%2F%2Fexample.com%2Freport%1.pdf";
        QTest::newRow("decrypt, name with %1 and %2F") << false << "sub/https%3A%2F%2Fexample.com%2Freport%1.pdf"
                                                       << false << "sub/https%3A%2F%2Fexample.com%2Freport%1.pdf";
        // One name, not two lines that read as two files.
        QTest::newRow("encrypt, name with a newline and a tab")
            << true << "sub/第一行\n第二行\t.dat" << false << "sub/第一行\\n第二行\\t.dat";
        // The whole disk refuses writes (a write-protected card): no attribute of the file to clear.
        QTest::newRow("encrypt, on a read-only disk") << true << "card/page.dat" << true << "card/page.dat";
        QTest::newRow("decrypt, on a read-only disk") << false << "card/page.dat" << true << "card/page.dat";
    }
    void unwritableFileRefusesUpFront()
    {
        QFETCH(bool, encrypt);
        QFETCH(QString, lockedName);
        QFETCH(bool, readOnlyDisk);
        QFETCH(QString, shownName);
        std::unique_ptr<TmpfsMount> card;
        if (readOnlyDisk) {
            const QString mountPoint = folder() + QLatin1Char('/') + QFileInfo(lockedName).path();
            QVERIFY(QDir().mkpath(mountPoint));
            card = std::make_unique<TmpfsMount>(mountPoint, 1024 * 1024);
            QVERIFY(card->isMounted());
        }
        Tree original = nestedTree();
        original[lockedName] = randomBytes(100, 7);
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        if (!encrypt) {
            compareBoxes(press("btnEncrypt", folder(), password), success(true));
        }
        const Tree before = readTree(folder(), original);
        const QString locked = folder() + QLatin1Char('/') + lockedName;
        std::unique_ptr<ImmutableFile> immutable;
        if (readOnlyDisk) {
            QVERIFY(card->makeReadOnly());
        } else {
            immutable = std::make_unique<ImmutableFile>(locked);
            QVERIFY(immutable->isSet());
        }

        const auto boxes = press(encrypt ? "btnEncrypt" : "btnDecrypt", folder(), password);
        compareBoxes(
            boxes,
            {{QMessageBox::Warning,
              encrypt ? QStringLiteral("无法加密") : QStringLiteral("无法解密"),
              QStringLiteral("以下文件无法读写，文件夹未做任何改动：\n\n") + folder() + QLatin1Char('/') + shownName +
                  (readOnlyDisk ? QStringLiteral("（磁盘是只读的（例如写保护的存储卡或只读的共享文件夹））\n\n共 1 个"
                                                 "文件无法读写。请关闭正在使用这些文件的程序，或取消它们的只读属性；在"
                                                 "只读的磁盘上，请解除存储卡的写保护，或把文件夹复制到可以写入的磁盘"
                                                 "上，然后重试。")
                                : QStringLiteral("（只读文件）\n\n共 1 个文件无法读写。请关闭正在使用这些文件的程序，"
                                                 "或取消它们的只读属性后重试。"))}});
        QVERIFY(readTree(folder(), original) == before);
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), !encrypt);
        verifyFieldsKept(folder(), password);
    }

    // Only the disk of Mdata is short of room (the progress record of the walk needs it): the box names that disk and
    // lists no file, since no file of the folder needs new space.
    void fullRegistryDiskListsNoFile()
    {
        widget.reset();
        Store::close();
        const QString mountPoint = dir->filePath(QStringLiteral("registry"));
        QVERIFY(QDir().mkpath(mountPoint));
        const TmpfsMount disk(mountPoint, 256 * 1024);
        QVERIFY(disk.isMounted());
        const QString database = mountPoint + QStringLiteral("/Mdata");
        QVERIFY(RegistryDatabase::open(database));
        QCOMPARE(InstanceLock::take(database), InstanceLock::State::Held);
        openWindow();
        QFile filler(mountPoint + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        writeTree(folder(), nestedTree());

        const auto boxes = press("btnEncrypt", folder(), QStringLiteral("password1"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("无法加密"));
        const QString text = boxes[0].text;
        QVERIFY2(
            text.startsWith(QStringLiteral("磁盘空间不足，文件夹未做任何改动。\n\n加密时，“%1”所在的磁盘上需要有约 ")
                                .arg(database)),
            qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("需要新空间最多的文件")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("。\n请先清理该磁盘（删除不需要的文件，或把它们移到其他磁盘）后重试。")),
                 qPrintable(text));
        QCOMPARE(listedFolders(), QStringList());
        // Closed before the disk goes, as cleanup() would.
        widget.reset();
        InstanceLock::release();
        Store::close();
    }

    // An encrypted folder named another way: a second encryption would XOR its files back to the original bytes.
    void registeredFolderUnderAnotherNameIsRefused_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("trailing slash") << QStringLiteral("folder/");
        QTest::newRow("dot-dot") << QStringLiteral("folder/sub/..");
        QTest::newRow("link") << QStringLiteral("link");
    }
    void registeredFolderUnderAnotherNameIsRefused()
    {
        QFETCH(QString, spelling);
        const Tree original = nestedTree();
        writeTree(folder(), original);
        QVERIFY(QFile::link(folder(), folder(QStringLiteral("link"))));
        compareBoxes(press("btnEncrypt", folder(), QStringLiteral("password1")), success(true));
        const Tree encrypted = readTree(folder(), original);

        const QString other = folder(spelling);
        compareBoxes(
            press("btnEncrypt", other, QStringLiteral("password1")),
            {{QMessageBox::Warning, QStringLiteral("安全提醒"), QStringLiteral("该文件夹已加密，禁止重复加密！")}});
        QVERIFY(readTree(folder(), original) == encrypted);
        QCOMPARE(listedFolders(), QStringList{folder()});
        verifyFieldsKept(other, QStringLiteral("password1"));
    }

    // Names that are not valid UTF-8: the box names each one, its bad bytes written out, and nothing changes; once
    // renamed as the box asks, the command goes through.
    void undecodableNamesAreShownInTheBox()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QByteArray root = QFile::encodeName(folder());
        const QByteArray badFile = root + "/sub/报告\xff.pdf";
        const QByteArray badFolder = root + "/相册\xfe";
        QVERIFY(RawNames::writeFile(badFile, "report"));
        QVERIFY(RawNames::writeFile(badFolder + "/inside.jpg", "photo"));
        const RawNames::Snapshot before = RawNames::snapshot(root);
        const QString password = QStringLiteral("password1");

        compareBoxes(press("btnEncrypt", folder(), password),
                     {{QMessageBox::Warning,
                       QStringLiteral("无法加密"),
                       QStringLiteral("以下文件或文件夹的名称无法识别（其中不能识别的字节以 \\xFF 这样的形式写出），本"
                                      "程序无法打开它们，文件夹未做任何改动：\n\n%1/相册\\xFE（文件夹名无法识别）\n"
                                      "%1/sub/报告\\xFF.pdf（文件名无法识别）\n\n共 2 个。请在文件管理器中给它们改一个"
                                      "新名称，然后重试。")
                           .arg(folder())}});
        QVERIFY(RawNames::snapshot(root) == before);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        verifyFieldsKept(folder(), password);

        QCOMPARE(::rename(badFile.constData(), QFile::encodeName(folder() + QStringLiteral("/sub/报告.pdf"))), 0);
        QCOMPARE(::rename(badFolder.constData(), QFile::encodeName(folder() + QStringLiteral("/相册"))), 0);
        compareBoxes(press("btnEncrypt", folder(), password), success(true));
        Tree renamed = original;
        renamed[QStringLiteral("sub/报告.pdf")] = "report";
        renamed[QStringLiteral("相册/inside.jpg")] = "photo";
        QVERIFY(readTree(folder(), renamed) ==
                CipherFixture::referenceTransform(renamed, CipherFixture::referenceKey(password)));
    }

    // A path of some 1,600 characters: the box still fits on the screen, the path shortened in its text and whole,
    // selectable, in its details, behind a button that reads in Chinese like the rest of the box.
    void boxWithAVeryLongPathFitsTheScreen()
    {
        QString path = dir->path();
        while (path.size() < 1600) {
            path += QStringLiteral("/") + QString(120, QLatin1Char('a' + path.size() % 26)) + QStringLiteral(" 文件夹");
        }
        control<QLineEdit>("lineEditPath")->setText(path);
        control<QLineEdit>("lineEditPwd")->setText(QStringLiteral("password1"));
        MessageBoxAnswerer answerer;
        QRect boxGeometry;
        QString details;
        Qt::TextInteractionFlags interaction;
        QStringList buttonTexts;
        answerer.chooseButton = [&](QMessageBox* box) -> QAbstractButton* {
            for (const QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
                buttonTexts.append(button->text());
            }
            boxGeometry = box->frameGeometry();
            details = box->detailedText();
            interaction = box->textInteractionFlags();
            return nullptr;
        };
        QVERIFY(pressAndWait(control<QPushButton>("btnEncrypt")));
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("无法加密"));
        const QString full = QStringLiteral("文件夹“%1”不存在，未做任何改动。请检查路径后重试。").arg(path);
        QVERIFY(answerer.boxes[0].text != full);
        QVERIFY(answerer.boxes[0].text.startsWith(QStringLiteral("文件夹“") + dir->path()));
        QCOMPARE(details, full);
        QVERIFY(interaction & Qt::TextSelectableByMouse);
        QCOMPARE(buttonTexts, QStringList({QStringLiteral("确定"), QStringLiteral("显示详情...")}));
        const QRect screen = widget->screen()->availableGeometry();
        QVERIFY2(screen.contains(boxGeometry),
                 qPrintable(QStringLiteral("box %1x%2 at %3,%4")
                                .arg(boxGeometry.width())
                                .arg(boxGeometry.height())
                                .arg(boxGeometry.x())
                                .arg(boxGeometry.y())));
    }

    void missingFolderIsNotEncrypted()
    {
        const QString missing = folder(QStringLiteral("没有这个文件夹"));
        compareBoxes(press("btnEncrypt", missing, QStringLiteral("password1")),
                     {{QMessageBox::Warning,
                       QStringLiteral("无法加密"),
                       QStringLiteral("文件夹“%1”不存在，未做任何改动。请检查路径后重试。").arg(missing)}});
        QVERIFY(listedFolders().isEmpty());
        QVERIFY(!FolderRegistry().isEncryptedFolder(missing));
        QVERIFY(urlRecorder.urls.isEmpty());
    }

    // A file saved into the folder after its encryption is not the encryption's: the decryption leaves it as it is,
    // and its box says which files it left and why.
    void decryptionNamesTheFilesItLeftAlone()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        compareBoxes(press("btnEncrypt", folder(), password), success(true));
        const QString added = folder() + QStringLiteral("/sub/加密后新建.txt");
        const QByteArray addedContent = QStringLiteral("加密之后才保存的文件").toUtf8();
        QVERIFY(CipherFixture::writeFile(added, addedContent));

        compareBoxes(
            press("btnDecrypt", folder(), password),
            {{QMessageBox::Information,
              QStringLiteral("成功"),
              QStringLiteral("文件夹解密完成！\n包含：全子目录及文件\n\n以下文件不是这次加密时的文件，或在加密之后"
                             "被改动过，已保持原样，没有解密：\n%1（加密之后新加入的文件）\n共 1 个文件保持原样。")
                  .arg(added)}});
        QVERIFY(readTree(folder(), original) == original);
        QCOMPARE(CipherFixture::readFile(added), addedContent);
        QVERIFY(listedFolders().isEmpty());
    }

    // A sub-folder hidden after the encryption is left out by the walk: the box and the status line say that the
    // decryption was partial and how many files wait, and the folder stays listed until they are decrypted too.
    void aPartialDecryptionSaysSoAndKeepsTheFolderListed()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        compareBoxes(press("btnEncrypt", folder(), password), success(true));
        QVERIFY(QDir().rename(folder() + QStringLiteral("/sub/deeper"), folder() + QStringLiteral("/sub/.deeper")));

        const QList<MessageBoxAnswerer::Box> boxes = press("btnDecrypt", folder(), password);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("部分解密"));
        QVERIFY2(boxes[0].text.startsWith(QStringLiteral("找到的加密文件都已解密，但加密时的 1 个文件这次没有解密，仍为"
                                                         "加密状态：其中 1 个不在该文件夹中")),
                 qPrintable(boxes[0].text));
        QVERIFY(boxes[0].text.contains(QStringLiteral("1 个隐藏的文件或文件夹，按规则没有解密")));
        QCOMPARE(status(), QStringLiteral("状态：⚠️ 部分解密（1 个文件仍为加密）"));
        QCOMPARE(listedFolders(), QStringList{folder()});

        QVERIFY(QDir().rename(folder() + QStringLiteral("/sub/.deeper"), folder() + QStringLiteral("/sub/deeper")));
        compareBoxes(press("btnDecrypt", folder(), password), success(false));
        QVERIFY(readTree(folder(), original) == original);
        QVERIFY(listedFolders().isEmpty());
    }

    // A registered folder that is not there: refused with its files left encrypted wherever they are; the row goes
    // only when the user says so in the box, whose default is "no".
    void decryptingAMissingFolderOffersToRemoveItsRow_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("kept (the default)") << false;
        QTest::newRow("removed on purpose") << true;
    }
    void decryptingAMissingFolderOffersToRemoveItsRow()
    {
        QFETCH(bool, remove);
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        compareBoxes(press("btnEncrypt", folder(), password), success(true));
        const QString moved = folder(QStringLiteral("moved"));
        QVERIFY(QDir().rename(folder(), moved));
        const Tree encrypted = readTree(moved, original);
        urlRecorder.urls.clear();

        control<QLineEdit>("lineEditPath")->setText(folder());
        control<QLineEdit>("lineEditPwd")->setText(password);
        MessageBoxAnswerer answerer;
        bool defaultIsNo = false;
        answerer.chooseButton = [&](QMessageBox* box) -> QAbstractButton* {
            if (box->button(QMessageBox::No) == nullptr) {
                return nullptr;
            }
            defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
            return box->button(remove ? QMessageBox::Yes : QMessageBox::No);
        };
        QVERIFY(pressAndWait(control<QPushButton>("btnDecrypt")));
        const QString refusal =
            QStringLiteral("找不到文件夹“%1”（它可能已被移动、改名或删除，或者所在的磁盘没有连接），未做任何改动。\n\n"
                           "请把文件夹放回原处（或连接磁盘）后再解密。\n\n如果确定不再需要这条记录，可以把“%1”从列表中"
                           "删除。删除后，其中仍为加密状态的 %2 个文件将再也无法用本程序解密。\n\n要从列表中删除它吗？")
                .arg(folder(), QString::number(original.size()));
        QList<MessageBoxAnswerer::Box> expected = {{QMessageBox::Warning, QStringLiteral("无法解密"), refusal}};
        if (remove) {
            expected.append({QMessageBox::Information,
                             QStringLiteral("完成"),
                             QStringLiteral("已从列表中删除：\n%1").arg(folder())});
        }
        compareBoxes(answerer.boxes, expected);
        QVERIFY(defaultIsNo);
        QVERIFY(readTree(moved, original) == encrypted);
        QCOMPARE(listedFolders(), remove ? QStringList() : QStringList{folder()});
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), !remove);
        QVERIFY(urlRecorder.urls.isEmpty());
    }

    // The folder that holds the registry file (here the folder around both): refused, every byte left as it was.
    void folderHoldingTheDatabaseIsRefused()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        QFile database(dir->filePath(QStringLiteral("Mdata")));
        QVERIFY(database.open(QIODevice::ReadOnly));
        const QByteArray databaseBefore = database.readAll();
        database.close();

        const auto boxes = press("btnEncrypt", dir->path(), QStringLiteral("password1"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("无法加密"));
        QVERIFY2(boxes[0].text.startsWith(QStringLiteral("此文件夹中包含本程序的数据库文件 Mdata：\n") +
                                          QFileInfo(database).absoluteFilePath()),
                 qPrintable(boxes[0].text));
        QVERIFY(readTree(folder(), original) == original);
        QVERIFY(database.open(QIODevice::ReadOnly));
        QCOMPARE(database.readAll(), databaseBefore);
        QVERIFY(!FolderRegistry().isEncryptedFolder(dir->path()));
        verifyFieldsKept(dir->path(), QStringLiteral("password1"));
    }

    void registryThatRefusesWrites()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        // Reopen the registry from a file that cannot be written.
        widget.reset();
        Store::close();
        ImmutableFile immutable(dir->filePath(QStringLiteral("Mdata")));
        QVERIFY(immutable.isSet());
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
        openWindow();

        const QString statusBefore = status();
        const auto boxes = press("btnEncrypt", folder(), QStringLiteral("password1"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].title, QStringLiteral("加密失败"));
        QVERIFY2(boxes[0].text.contains(QStringLiteral("文件夹未做任何改动")), qPrintable(boxes[0].text));
        QVERIFY(readTree(folder(), original) == original);
        QCOMPARE(status(), statusBefore);
        verifyFieldsKept(folder(), QStringLiteral("password1"));
        QVERIFY(urlRecorder.urls.isEmpty());
    }

    // Why the registry refused, named, with what to do: read-only, or locked by another connection to the file.
    void registryRefusalNamesTheCause_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("cause");
        QTest::newRow("read-only") << true << QStringLiteral("数据库文件 Mdata 是只读的，或它所在的文件夹无法写入");
        QTest::newRow("in use") << false << QStringLiteral("数据库文件 Mdata 正被其他程序占用");
    }
    void registryRefusalNamesTheCause()
    {
        QFETCH(bool, readOnly);
        QFETCH(QString, cause);
        const Tree original = nestedTree();
        writeTree(folder(), original);
        const QString mdata = dir->filePath(QStringLiteral("Mdata"));
        std::unique_ptr<ImmutableFile> immutable;
        if (readOnly) {
            widget.reset();
            Store::close();
            immutable = std::make_unique<ImmutableFile>(mdata);
            QVERIFY(immutable->isSet());
            QVERIFY(RegistryDatabase::open(mdata));
            openWindow();
        }
        const QString other = QStringLiteral("another program");
        const auto dropOther = qScopeGuard([&] { QSqlDatabase::removeDatabase(other); });
        {
            QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), other);
            if (!readOnly) {
                holder.setDatabaseName(mdata);
                holder.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
                QVERIFY(holder.open());
                QSqlQuery lock(holder);
                QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            }
            const auto boxes = press("btnEncrypt", folder(), QStringLiteral("password1"));
            holder.close();
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].icon, QMessageBox::Critical);
            QCOMPARE(boxes[0].title, QStringLiteral("加密失败"));
            QVERIFY2(boxes[0].text.startsWith(QStringLiteral("无法更新文件夹记录（%1），文件夹未做任何改动。\n%2\n")
                                                  .arg(cause, QFileInfo(mdata).absoluteFilePath())),
                     qPrintable(boxes[0].text));
            QVERIFY(!boxes[0].text.contains(QStringLiteral("已损坏")));
        }
        QVERIFY(readTree(folder(), original) == original);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
    }

    // The program's own executable, here under another name in the folder (a hard link to the running test): refused
    // as the program's file, not as a file in use by another program.
    void programFilesAreRefusedAsSuch()
    {
        QTemporaryDir besideProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/program-XXXXXX"));
        QVERIFY(besideProgram.isValid());
        const QString linked = besideProgram.filePath(QStringLiteral("copy of the program"));
        QVERIFY(::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
                       QFile::encodeName(linked).constData()) == 0);
        QVERIFY(CipherFixture::writeFile(besideProgram.filePath(QStringLiteral("notes.txt")), "some notes"));
        QFile program(linked);
        QVERIFY(program.open(QIODevice::ReadOnly));
        const QByteArray before = program.readAll();
        program.close();

        const auto boxes = press("btnEncrypt", besideProgram.path(), QStringLiteral("password1"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("无法加密"));
        QCOMPARE(
            boxes[0].text,
            QStringLiteral("此文件夹中包含本程序自己的文件：\n%1\n\n对它加密或解密会损坏本程序，文件夹未做任何改动。"
                           "请选择其他文件夹，或先把本程序移到该文件夹之外。")
                .arg(linked));
        QVERIFY(program.open(QIODevice::ReadOnly));
        QCOMPARE(program.readAll(), before);
        QVERIFY(!FolderRegistry().isEncryptedFolder(besideProgram.path()));
    }

    // A file made unwritable after the check: the command stops, puts back what it did and names the file.
    void fileFailingDuringTheWalkIsUndone_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("encrypt") << true;
        QTest::newRow("decrypt") << false;
    }
    void fileFailingDuringTheWalkIsUndone()
    {
        QFETCH(bool, encrypt);
        Tree original = nestedTree();
        // Enough files before it in the walk that the window processes events on the way there.
        for (int i = 0; i < 6000; ++i) {
            original[QStringLiteral("many/f%1.txt").arg(i, 4, 10, QLatin1Char('0'))] = randomBytes(64, 100 + i);
        }
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        if (!encrypt) {
            compareBoxes(press("btnEncrypt", folder(), password), success(true));
        }
        const Tree before = readTree(folder(), original);
        // A row the window has not shown yet, written behind its back with a longer name than any it shows: the reload
        // after the failure brings it in, and the columns must then fit it too.
        QSqlQuery unseen(Store::connection());
        QVERIFY(
            unseen.exec(QStringLiteral("INSERT INTO optpath (name,pwd,flag) VALUES ('%1',NULL,1)")
                            .arg(dir->filePath(QStringLiteral("a folder with a much longer name than the others")))));
        const QString lastInWalk = folder() + QStringLiteral("/sub/page.dat"); // "many" < "sub": walked late
        std::unique_ptr<ImmutableFile> immutable;
        QStringList labels;
        QTimer lockWhenWalking;
        connect(&lockWhenWalking, &QTimer::timeout, [&] {
            auto* dialog = walkingDialog();
            if (dialog && !immutable) {
                immutable = std::make_unique<ImmutableFile>(lastInWalk);
            }
            if (dialog && !labels.contains(dialog->labelText())) {
                labels << dialog->labelText();
            }
        });
        lockWhenWalking.start(0);
        const auto boxes = press(encrypt ? "btnEncrypt" : "btnDecrypt", folder(), password);
        lockWhenWalking.stop();
        QVERIFY(immutable && immutable->isSet());
        // The pass back says what it does, and so does the save at the end (a wait for the disk, if this disk makes
        // the walk wait that long, adds a note of its own).
        // The window runs on while the walk works: a save over before its next turn (a small record on a fast disk)
        // shows no label, and is not waited for.
        labels.removeIf([](const QString& label) { return label.contains(diskWaitNote(-1)); });
        const QStringList walkAndBack{encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中..."),
                                      QStringLiteral("出现错误，正在将已处理的文件恢复原样...")};
        QVERIFY2(labels == walkAndBack || labels == walkAndBack + QStringList{finishingLabel()},
                 qPrintable(labels.join(QLatin1Char('|'))));

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].title, encrypt ? QStringLiteral("加密失败") : QStringLiteral("解密失败"));
        QVERIFY2(boxes[0].text.contains(lastInWalk), qPrintable(boxes[0].text));
        QVERIFY(boxes[0].text.contains(QStringLiteral("已处理的文件均已恢复原样")));
        QVERIFY(readTree(folder(), original) == before);
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), !encrypt);
        QCOMPARE(listedFolders().size(), encrypt ? 1 : 2);
        verifyColumnsFitted();
        verifyFieldsKept(folder(), password);
    }

    // Cancel, Esc and closing the dialog each ask whether to cancel; answered "否" (the default), the walk goes on
    // to its end, and the window takes no second command meanwhile.
    void decliningTheCancelLetsTheWalkComplete()
    {
        Tree original;
        for (int i = 0; i < 3000; ++i) {
            original[QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i)] = randomBytes(64, i);
        }
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");

        // One trigger at a time: the question is modal to the dialog, so each waits for the one before to be answered.
        const QStringList triggers{QStringLiteral("button"), QStringLiteral("escape"), QStringLiteral("close")};
        qsizetype triggered = 0;
        bool cancelled = false;
        bool stayedVisible = true;
        QString labelAfterCancel;
        QString title;
        int ticks = 0;
        QTimer meddle;
        connect(&meddle, &QTimer::timeout, [&] {
            auto* dialog = walkingDialog();
            if (!dialog) {
                return;
            }
            const bool questionUp = dialog->findChild<QMessageBox*>() != nullptr;
            if (triggered < triggers.size() && !questionUp) {
                const QString& trigger = triggers[triggered++];
                if (trigger == QLatin1String("button")) {
                    if (auto* cancel = dialog->findChild<QPushButton*>()) {
                        cancel->click();
                    }
                } else if (trigger == QLatin1String("escape")) {
                    QTest::keyClick(dialog, Qt::Key_Escape);
                } else {
                    dialog->close();
                }
                // A second command, tried by clicking the main window's buttons while the walk runs.
                QTest::mouseClick(control<QPushButton>("btnDecrypt"), Qt::LeftButton);
                control<QPushButton>("btnEncrypt")->click();
            } else if (triggered == triggers.size() && !questionUp && !cancelled) {
                cancelled = true;
                labelAfterCancel = dialog->labelText();
                title = dialog->windowTitle();
            } else if (cancelled && ++ticks < 5) {
                stayedVisible = stayedVisible && dialog->isVisible();
            }
        });
        meddle.start(0);
        const auto boxes = press("btnEncrypt", folder(), password);
        meddle.stop();

        QVERIFY(cancelled);
        QVERIFY(stayedVisible);
        QCOMPARE(labelAfterCancel, QStringLiteral("加密中..."));
        QCOMPARE(title, QStringLiteral("Quillbox"));
        compareBoxes(boxes,
                     QList<MessageBoxAnswerer::Box>{cancelQuestion(), cancelQuestion(), cancelQuestion()} +
                         success(true));
        QVERIFY(readTree(folder(), original) ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)));
        QCOMPARE(urlRecorder.urls.size(), 1);
    }

    // "取消", Esc or the close button, answered "是" part-way through the walk: the walk goes back, every byte is as
    // before, the registry, the list and the status line are as they were, and the box says that nothing changed.
    // A cancel asked for once the last file is done comes too late to put anything back: the command completes, and
    // its box says the cancel was not taken rather than pass for a cancel.
    void aCancelAfterTheLastFileIsSaidToBeTooLate()
    {
        const Tree original = nestedTree();
        writeTree(folder(), original);
        FolderRegistry registry;
        FolderCommand command(FolderCommand::Kind::Encrypt, registry, folder(), QStringLiteral("password1"));
        QVERIFY(command.check().completed());
        bool cancelAsked = false;
        const FolderCommand::Outcome outcome = command.run(
            [&](const JournaledWalk::Report& report) { cancelAsked = cancelAsked || report.done == report.total; },
            [&] { return cancelAsked; });
        QCOMPARE(outcome.status, FolderCommand::Status::Completed);
        QVERIFY(outcome.cancelTooLate);
        QCOMPARE(messageForSuccess(FolderCommand::Kind::Encrypt, outcome).text,
                 QStringLiteral(
                     "文件夹加密完成！\n包含:全子目录及文件\n请牢记密码，否则无法解密！\n\n取消的请求到达时，所有文件"
                     "都已处理完毕，所以没有取消，操作已经完成。"));
        QVERIFY(registry.isEncryptedFolder(folder()));
    }

    void cancelPutsEveryFileBack_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("encrypt, 取消") << true << "button";
        QTest::newRow("encrypt, Esc") << true << "escape";
        QTest::newRow("encrypt, close button") << true << "close";
        QTest::newRow("decrypt, 取消") << false << "button";
    }
    void cancelPutsEveryFileBack()
    {
        QFETCH(bool, encrypt);
        QFETCH(QString, trigger);
        const Tree original = walkableTree();
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        if (!encrypt) {
            compareBoxes(press("btnEncrypt", folder(), password), success(true));
            urlRecorder.urls.clear();
        }
        const Tree before = readTree(folder(), original);
        const QStringList listedBefore = listedFolders();
        const QString statusBefore = status();

        int valueAtCancel = -1;
        QString labelAfterYes;
        QTimer meddle;
        connect(&meddle, &QTimer::timeout, [&] {
            auto* dialog = walkingDialog();
            // Once the question is answered, the label says that the walk goes back.
            if (dialog && valueAtCancel >= 0 && labelAfterYes.isEmpty() &&
                dialog->findChild<QMessageBox*>() == nullptr) {
                labelAfterYes = dialog->labelText();
            }
            if (!dialog || valueAtCancel >= 0 || dialog->value() <= 0) {
                return;
            }
            valueAtCancel = dialog->value();
            if (trigger == QLatin1String("button")) {
                dialog->findChild<QPushButton*>()->click();
            } else if (trigger == QLatin1String("escape")) {
                QTest::keyClick(dialog, Qt::Key_Escape);
            } else {
                dialog->close();
            }
        });
        meddle.start(0);
        control<QLineEdit>("lineEditPath")->setText(folder());
        control<QLineEdit>("lineEditPwd")->setText(password);
        MessageBoxAnswerer answerer;
        answerer.chooseButton = [](QMessageBox* box) {
            return box->icon() == QMessageBox::Question ? box->button(QMessageBox::Yes) : nullptr;
        };
        QVERIFY(pressAndWait(control<QPushButton>(encrypt ? "btnEncrypt" : "btnDecrypt")));
        meddle.stop();

        QVERIFY(valueAtCancel > 0);
        QCOMPARE(labelAfterYes, QStringLiteral("正在取消，已处理的文件正在恢复原样..."));
        compareBoxes(answerer.boxes,
                     {cancelQuestion(),
                      {QMessageBox::Information,
                       QStringLiteral("已取消"),
                       (encrypt ? QStringLiteral("加密已取消：\n%1\n\n已处理的文件均已恢复原样，文件夹未做任何改动。")
                                : QStringLiteral("解密已取消：\n%1\n\n已处理的文件均已恢复原样，文件夹未做任何改动"
                                                 "（仍为加密）。"))
                           .arg(folder())}});
        QVERIFY(readTree(folder(), original) == before);
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), !encrypt);
        QCOMPARE(listedFolders(), listedBefore);
        QCOMPARE(status(), statusBefore);
        verifyFieldsKept(folder(), password);
        QVERIFY(urlRecorder.urls.isEmpty());
    }

    // "退出" from the tray while the walk runs: the walk goes on to its end, its box is answered with the tray icon
    // still there, and only then does the event loop end.
    void quitDuringTheWalkTakesEffectAfterTheCommand_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("encrypt") << true;
        QTest::newRow("decrypt") << false;
    }
    void quitDuringTheWalkTakesEffectAfterTheCommand()
    {
        QFETCH(bool, encrypt);
        Tree original;
        for (int i = 0; i < 3000; ++i) {
            original[QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i)] = randomBytes(64, i);
        }
        writeTree(folder(), original);
        const QString password = QStringLiteral("password1");
        if (!encrypt) {
            compareBoxes(press("btnEncrypt", folder(), password), success(true));
            urlRecorder.urls.clear();
        }
        auto* tray = widget->findChild<QSystemTrayIcon*>();
        QVERIFY(tray && tray->contextMenu());
        QAction* quit = nullptr;
        for (QAction* action : tray->contextMenu()->actions()) {
            if (action->text() == QStringLiteral("退出")) {
                quit = action;
            }
        }
        QVERIFY(quit);
        control<QLineEdit>("lineEditPath")->setText(folder());
        control<QLineEdit>("lineEditPwd")->setText(password);

        bool quitChosenMidWalk = false;
        QString labelAfterQuit;
        bool trayKept = true;
        QTimer chooseQuit;
        connect(&chooseQuit, &QTimer::timeout, [&] {
            auto* dialog = walkingDialog();
            if (!dialog) {
                return;
            }
            if (!quitChosenMidWalk && dialog->value() < dialog->maximum()) {
                quitChosenMidWalk = true;
                quit->trigger();
                labelAfterQuit = dialog->labelText();
            } else if (quitChosenMidWalk) {
                trayKept = trayKept && tray->isVisible() && widget->isVisible();
            }
        });
        chooseQuit.start(0);
        MessageBoxAnswerer answerer;
        bool shownUntilAnswered = false;
        answerer.chooseButton = [&](QMessageBox*) {
            shownUntilAnswered = tray->isVisible() && widget->isVisible();
            return nullptr;
        };
        QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);
        QTimer::singleShot(0, control<QPushButton>(encrypt ? "btnEncrypt" : "btnDecrypt"), &QPushButton::click);
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(30000);
        QCOMPARE(QApplication::exec(), 0);
        chooseQuit.stop();

        QVERIFY(quitChosenMidWalk);
        QCOMPARE(labelAfterQuit,
                 (encrypt ? QStringLiteral("加密中...") : QStringLiteral("解密中...")) +
                     QStringLiteral("\n处理完成后程序将自动退出。"));
        QVERIFY(trayKept);
        QVERIFY(shownUntilAnswered);
        QCOMPARE(aboutToQuit.size(), 1);
        compareBoxes(answerer.boxes, success(encrypt));
        QVERIFY(!tray->isVisible());
        QVERIFY(
            readTree(folder(), original) ==
            (encrypt ? CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)) : original));
        QCOMPARE(FolderRegistry().isEncryptedFolder(folder()), encrypt);
        QCOMPARE(urlRecorder.urls.size(), 1);
    }
};

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
