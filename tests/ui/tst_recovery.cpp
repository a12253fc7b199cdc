#include "UiFixture.h"
#include "cipher/CipherFixture.h"
#include "cipher/FolderCipher.h"
#include "cipher/PageChecksum.h"
#include "commands/CommandMessages.h"
#include "registry/CommandJournal.h"
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/Store.h"
#include "support/CommandButton.h"
#include "support/InterruptedEncryption.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TmpfsMount.h"
#include "ui/Widget.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <map>
#include <memory>
#include <optional>

namespace {

// Answers the start-up prompt from a timer: each answer in turn is a password typed and confirmed, or nothing for
// "以后再说"; once they are used up it leaves prompts alone. Records what each prompt showed.
class PromptAnswerer : public QObject
{
public:
    struct Prompt
    {
        QString title;
        QString label;
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        QString completeButton;
        QString laterButton;
        bool parentIsMainWindow = false;
        Qt::WindowModality modality = Qt::NonModal;
        QPoint offsetFromWindowCentre; // of the prompt's centre
        bool focusInField = false;
        Qt::TextFormat labelFormat = Qt::AutoText;
    };

    explicit PromptAnswerer(QList<std::optional<QString>> answers) : answers(std::move(answers))
    {
        connect(&timer, &QTimer::timeout, this, &PromptAnswerer::answer);
        timer.start(10);
    }

    QList<Prompt> prompts;
    QWidget* mainWindow = nullptr;

private:
    void answer()
    {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || answers.isEmpty()) {
            return;
        }
        // As a user would: once it has come up and taken the keyboard (bounded, so a prompt that never does is
        // answered all the same, and recorded as such).
        if (!dialog->isActiveWindow() && ++ticksInactive < 50) {
            return;
        }
        ticksInactive = 0;
        prompts.append(
            {dialog->windowTitle(),
             dialog->labelText(),
             dialog->textEchoMode(),
             dialog->okButtonText(),
             dialog->cancelButtonText(),
             mainWindow && dialog->parentWidget() == mainWindow,
             dialog->windowModality(),
             mainWindow ? dialog->frameGeometry().center() - mainWindow->frameGeometry().center() : QPoint(),
             QApplication::focusWidget() != nullptr && QApplication::focusWidget() == dialog->findChild<QLineEdit*>(),
             dialog->findChild<QLabel*>() ? dialog->findChild<QLabel*>()->textFormat() : Qt::AutoText});
        const std::optional<QString> next = answers.takeFirst();
        if (answers.isEmpty()) {
            timer.stop();
        }
        if (!next) {
            dialog->reject();
            return;
        }
        dialog->setTextValue(*next);
        dialog->accept();
    }

    QList<std::optional<QString>> answers;
    QTimer timer;
    int ticksInactive = 0;
};

class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl& url) { urls.append(url); }
};

} // namespace

// The start-up prompt for a command that was cut short, through the real main window, over an interrupted record
// made the way the walk makes it: the record with its file list, the files before the batch transformed, the batch's
// page checksums recorded and the batch partly written.
class TestRecovery : public QObject
{
    Q_OBJECT

private:
    using Tree = std::map<QString, QByteArray>;

    UiFixture fixture;
    std::unique_ptr<Widget> widget;
    UrlRecorder urlRecorder;
    const QString password = QStringLiteral("恢复 password");

    QString folder() const { return fixture.dir->filePath(QStringLiteral("folder")); }

    static Tree tree()
    {
        Tree files;
        for (int i = 0; i < 40; ++i) {
            files[QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'))] =
                CipherFixture::randomBytes(100 + 1500 * i, i);
        }
        files[QStringLiteral("sub/large.bin")] = CipherFixture::randomBytes(2 * 1024 * 1024 + 5, 99);
        files[QStringLiteral("sub/empty.txt")] = QByteArray();
        return files;
    }

    static QByteArray key(const QString& password)
    {
        return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
    }

    void writeTree(const Tree& files) const
    {
        for (const auto& [name, content] : files) {
            const QString path = folder() + QLatin1Char('/') + name;
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        }
    }

    Tree readTree(const Tree& like) const
    {
        Tree out;
        for (const auto& entry : like) {
            QFile file(folder() + QLatin1Char('/') + entry.first);
            out[entry.first] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        }
        return out;
    }

    static void overwrite(const QString& path, qint64 offset, const QByteArray& bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(offset));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // A command on `start` (the files as they were before it) cut short: files [0, 10) done, the batch of files
    // [10, 13) recorded, file 10 written, the first page of file 11 written (of four), file 12 not yet. `*left` is
    // what the interruption left.
    void interrupt(CommandKind kind, const Tree& start, Tree* left)
    {
        writeTree(start);
        const QByteArray k = key(password);
        const QStringList listed = FolderCipher::listFiles(folder());
        const QList<WalkFile> files = listedFiles(folder());
        const QString verifier = PasswordVerifier::create(password);
        if (kind == CommandKind::Decrypt) {
            QVERIFY(FolderRegistry().addFolderRecord(folder(), verifier));
        }
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(folder(),
                                                       {},
                                                       kind,
                                                       verifier,
                                                       files,
                                                       {files.size(), 0},
                                                       FolderCipher::chunkSize,
                                                       PageChecksum::pageSize);
        QVERIFY(id);
        QByteArray sums;
        for (int f = 0; f < 13; ++f) {
            QFile file(listed[f]);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            file.close();
            if (f >= 10) {
                for (qsizetype at = 0; at < content.size(); at += PageChecksum::pageSize) {
                    char sum[8];
                    const QByteArray page = content.mid(at, PageChecksum::pageSize);
                    qToLittleEndian(PageChecksum::of(page.constData(), page.size()), sum);
                    sums.append(sum, 8);
                }
            }
            if (f <= 10) {
                overwrite(listed[f], 0, CipherFixture::referenceXor(content, k));
            } else if (f == 11) {
                QVERIFY(content.size() > 3 * PageChecksum::pageSize);
                overwrite(listed[f], 0, CipherFixture::referenceXor(content.left(PageChecksum::pageSize), k));
            }
        }
        QVERIFY(journal.recordBatch(*id, {10, 0}, sums, {}));
        *left = readTree(start);
    }

    // Opens the main window as start-up does; the prompt comes from a zero-time timer once the event loop runs, and
    // the completion runs on the window's session while the window stays live.
    QList<MessageBoxAnswerer::Box> startWindow(PromptAnswerer& prompts)
    {
        MessageBoxAnswerer boxes;
        widget = std::make_unique<Widget>();
        prompts.mainWindow = widget.get();
        widget->show();
        if (!QTest::qWaitForWindowExposed(widget.get())) {
            qWarning("the main window did not show");
        }
        // Once the completions offered at start-up are over, the window's command buttons take clicks again.
        QTest::qWait(50);
        auto* encrypt = widget->findChild<QPushButton*>(QStringLiteral("btnEncrypt"));
        if (!QTest::qWaitFor([encrypt] { return encrypt->isEnabled(); }, 120000)) {
            qWarning("the start-up completion did not end");
        }
        return boxes.boxes;
    }

    QList<MessageBoxAnswerer::Box> press(const char* button, const QString& path, const QString& pwd)
    {
        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(path);
        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(pwd);
        MessageBoxAnswerer answerer;
        if (!pressAndWait(widget->findChild<QPushButton*>(QLatin1String(button)))) {
            qWarning("the command did not end");
        }
        return answerer.boxes;
    }

    QStringList listedFolders() const
    {
        auto* model =
            qobject_cast<QSqlQueryModel*>(widget->findChild<QTableView*>(QStringLiteral("tableView"))->model());
        QStringList names;
        for (int row = 0; model && row < model->rowCount(); ++row) {
            names << model->index(row, 1).data().toString();
        }
        return names;
    }

    // A new start of the window asks once for the password, and the interrupted encryption of `original` completes.
    void verifyNextStartCompletesEncryption(const Tree& original)
    {
        widget.reset();
        PromptAnswerer again({password});
        const QList<MessageBoxAnswerer::Box> boxes = startWindow(again);
        QCOMPARE(again.prompts.size(), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("成功"));
        QVERIFY(readTree(original) == CipherFixture::referenceTransform(original, key(password)));
        QCOMPARE(pendingCount(), 0);
    }

    static int pendingCount()
    {
        bool ok = false;
        const int count = static_cast<int>(CommandJournal().pendingCommands(&ok).size());
        return ok ? count : -1;
    }

private slots:
    void initTestCase()
    {
        static_cast<void>(TmpfsMount::enterOwnNamespace());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlRecorder, "openUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init()
    {
        urlRecorder.urls.clear();
        QVERIFY(fixture.open());
    }
    void cleanup()
    {
        widget.reset();
        fixture.close();
    }

    void wrongPasswordIsRefusedThenTheRightOneCompletes_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("interrupted encryption") << true;
        QTest::newRow("interrupted decryption") << false;
    }
    void wrongPasswordIsRefusedThenTheRightOneCompletes()
    {
        QFETCH(bool, encrypt);
        const Tree original = tree();
        const Tree encrypted = CipherFixture::referenceTransform(original, key(password));
        Tree interrupted;
        interrupt(encrypt ? CommandKind::Encrypt : CommandKind::Decrypt, encrypt ? original : encrypted, &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(interrupted != original && interrupted != encrypted);

        PromptAnswerer prompts({QStringLiteral("wrong password"), password});
        const QList<MessageBoxAnswerer::Box> boxes = startWindow(prompts);

        QCOMPARE(prompts.prompts.size(), 2);
        for (const PromptAnswerer::Prompt& prompt : prompts.prompts) {
            QCOMPARE(prompt.title, QStringLiteral("完成中断的操作"));
            QVERIFY2(prompt.label.contains(folder()), qPrintable(prompt.label));
            QVERIFY2(prompt.label.contains(encrypt ? QStringLiteral("上次加密") : QStringLiteral("上次解密")),
                     qPrintable(prompt.label));
            QCOMPARE(prompt.echo, QLineEdit::Password);
            QCOMPARE(prompt.completeButton, QStringLiteral("继续完成"));
            QCOMPARE(prompt.laterButton, QStringLiteral("以后再说"));
            QVERIFY(prompt.parentIsMainWindow);
        }
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("提醒"));
        QCOMPARE(boxes[0].text, QStringLiteral("密码错误，请重新输入！"));
        QCOMPARE(boxes[1].icon, QMessageBox::Information);
        QCOMPARE(boxes[1].title, QStringLiteral("成功"));
        QCOMPARE(boxes[1].text,
                 encrypt ? QStringLiteral("中断的加密已完成！\n%1\n包含:全子目录及文件\n请牢记密码，否则无法解密！")
                               .arg(folder())
                         : QStringLiteral("中断的解密已完成！\n%1\n包含：全子目录及文件").arg(folder()));

        QVERIFY(readTree(original) == (encrypt ? encrypted : original));
        QCOMPARE(pendingCount(), 0);
        FolderRegistry registry;
        QCOMPARE(registry.isEncryptedFolder(folder()), encrypt);
        if (encrypt) {
            QVERIFY(registry.isPasswordCorrect(folder(), password));
            QCOMPARE(listedFolders(), QStringList{folder()});
        } else {
            QVERIFY(listedFolders().isEmpty());
        }
        // Completed, the folder takes commands again: decrypting what was encrypted restores it.
        if (encrypt) {
            const auto after = press("btnDecrypt", folder(), password);
            QCOMPARE(after.size(), 1);
            QCOMPARE(after[0].title, QStringLiteral("成功"));
            QVERIFY(readTree(original) == original);
        }
    }

    // Tied to the main window: centred on it, modal to it alone (so the tray menu still opens), typing goes to it.
    void promptIsCentredOnTheWindowModalToIt()
    {
        Tree interrupted;
        interrupt(CommandKind::Encrypt, tree(), &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        PromptAnswerer prompts({std::nullopt});
        QVERIFY(startWindow(prompts).isEmpty());
        QCOMPARE(prompts.prompts.size(), 1);
        const PromptAnswerer::Prompt& prompt = prompts.prompts[0];
        QVERIFY(prompt.parentIsMainWindow);
        QCOMPARE(prompt.modality, Qt::WindowModal);
        QVERIFY2(
            qAbs(prompt.offsetFromWindowCentre.x()) <= 2 && qAbs(prompt.offsetFromWindowCentre.y()) <= 2,
            qPrintable(
                QStringLiteral("%1,%2").arg(prompt.offsetFromWindowCentre.x()).arg(prompt.offsetFromWindowCentre.y())));
        QVERIFY(prompt.focusInField);
        QCOMPARE(prompt.labelFormat, Qt::PlainText);
    }

    // Refused for a command put off at start-up, either command offers to complete it now, through the same prompt.
    void refusalOffersToCompleteTheCommandNow_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("path");
        QTest::newRow("encrypt, the folder") << QStringLiteral("btnEncrypt") << QString();
        QTest::newRow("decrypt, the folder") << QStringLiteral("btnDecrypt") << QString();
        QTest::newRow("encrypt, a folder inside") << QStringLiteral("btnEncrypt") << QStringLiteral("/sub");
    }
    void refusalOffersToCompleteTheCommandNow()
    {
        QFETCH(QString, button);
        QFETCH(QString, path);
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        {
            PromptAnswerer later({std::nullopt});
            QVERIFY(startWindow(later).isEmpty());
            QCOMPARE(later.prompts.size(), 1);
        }
        QCOMPARE(pendingCount(), 1);

        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder() + path);
        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(password);
        PromptAnswerer prompts({QStringLiteral("wrong password"), password});
        prompts.mainWindow = widget.get();
        MessageBoxAnswerer answerer;
        QStringList offerButtons;
        answerer.chooseButton = [&](QMessageBox* box) -> QAbstractButton* {
            if (!box->button(QMessageBox::Yes)) {
                return nullptr;
            }
            offerButtons << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text()
                         << (box->defaultButton() == box->button(QMessageBox::Yes) ? "default yes" : "default no");
            return box->button(QMessageBox::Yes);
        };
        QVERIFY(pressAndWait(widget->findChild<QPushButton*>(button)));

        QCOMPARE(offerButtons, QStringList({"现在完成", "以后再说", "default yes"}));
        QCOMPARE(prompts.prompts.size(), 2);
        QCOMPARE(prompts.prompts[1].title, QStringLiteral("完成中断的操作"));
        QVERIFY(prompts.prompts[1].label.contains(folder()));
        QCOMPARE(answerer.boxes.size(), 3);
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("安全提醒"));
        QVERIFY2(answerer.boxes[0].text.endsWith(QStringLiteral("要现在完成中断的加密吗？")),
                 qPrintable(answerer.boxes[0].text));
        QCOMPARE(answerer.boxes[1].text, QStringLiteral("密码错误，请重新输入！"));
        QCOMPARE(answerer.boxes[2].icon, QMessageBox::Information);
        QCOMPARE(answerer.boxes[2].title, QStringLiteral("成功"));
        QVERIFY(answerer.boxes[2].text.startsWith(QStringLiteral("中断的加密已完成！\n") + folder()));
        QVERIFY(readTree(original) == CipherFixture::referenceTransform(original, key(password)));
        QCOMPARE(pendingCount(), 0);
        QCOMPARE(listedFolders(), QStringList{folder()});
        QVERIFY(FolderRegistry().isPasswordCorrect(folder(), password));
    }

    void postponingLeavesTheFolderBlockedForBothCommands()
    {
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());

        PromptAnswerer prompts({std::nullopt});
        QVERIFY(startWindow(prompts).isEmpty());
        QCOMPARE(prompts.prompts.size(), 1);
        QCOMPARE(pendingCount(), 1);
        QVERIFY(readTree(original) == interrupted);

        const QString blocked =
            QStringLiteral(
                "文件夹“%1”上次的加密被意外中断，还没有完成。\n完成之前，该文件夹以及包含它或位于它里面的文件夹都不能"
                "加密或解密。\n\n可以现在输入该文件夹的密码完成它。也可以以后再完成：在系统托盘图标的菜单中选择“退出”"
                "（关闭窗口只会把程序收到系统托盘中），再重新启动本程序，按提示输入密码。\n\n要现在完成中断的加密吗？")
                .arg(folder());
        for (const char* button : {"btnEncrypt", "btnDecrypt"}) {
            for (const QString& path : {folder(), folder() + QStringLiteral("/sub"), fixture.dir->path()}) {
                const auto boxes = press(button, path, password);
                QCOMPARE(boxes.size(), 1);
                QCOMPARE(boxes[0].icon, QMessageBox::Warning);
                QCOMPARE(boxes[0].title, QStringLiteral("安全提醒"));
                QCOMPARE(boxes[0].text, blocked);
                // Refused: both fields keep their text.
                QCOMPARE(widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->text(), path);
            }
        }
        QVERIFY(readTree(original) == interrupted);
        QCOMPARE(pendingCount(), 1);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(urlRecorder.urls.isEmpty());

        // The next start asks again, and the record then completes.
        verifyNextStartCompletesEncryption(original);
    }

    // A copy that cannot take the lock beside Mdata (here a folder is in the lock file's place) asks for no password:
    // it says why, and the command waits, untouched, for a start that can take the lock.
    void completingWaitsForTheLock()
    {
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        const QString lockPath = fixture.dir->filePath(QStringLiteral("Mdata.lock"));
        QVERIFY(QDir().mkdir(lockPath));

        QList<MessageBoxAnswerer::Box> boxes;
        {
            PromptAnswerer prompts({password});
            boxes = startWindow(prompts);
            QVERIFY(prompts.prompts.isEmpty());
        }
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("无法继续"));
        QCOMPARE(
            boxes[0].text,
            QStringLiteral(
                "文件夹“%1”上次被中断的操作暂时无法完成。\n无法取得锁文件 Mdata.lock，文件夹未做任何改动："
                "\n%2（无法创建）\n\n本程序用数据库文件 Mdata 旁边的这个文件保证同一时间只有一个 "
                "Quillbox 在加密或解密，两个同时处理同一个文件夹会损坏其中的文件。\n\n如果锁文件无法创建，"
                "请释放磁盘空间，或确认 Mdata 所在的文件夹可以写入；如果另一个 Quillbox 正在运行（它可能只"
                "显示在系统托盘中），请先退出它。然后退出本程序（在系统托盘图标的菜单中选择“退出”；只关闭窗口，程序仍在"
                "托盘中运行）后再启动它，按提示输入密码完成该操作。在此之前，"
                "该文件夹不能加密或解密。")
                .arg(folder(), lockPath));
        QVERIFY(readTree(original) == interrupted);
        QCOMPARE(pendingCount(), 1);

        // With the lock file creatable, the next start takes the lock, asks, and completes.
        widget.reset();
        QVERIFY(QDir().rmdir(lockPath));
        verifyNextStartCompletesEncryption(original);
    }

    // A cancel cut short during its pass back: the prompt and the progress dialog say that a cancel is being
    // completed, and the folder goes back to how it was before the encryption.
    void interruptedCancelIsCompletedAsACancel()
    {
        const Tree original = tree();
        writeTree(original);
        const QStringList listed = FolderCipher::listFiles(folder());
        const QList<WalkFile> files = listedFiles(folder());
        CommandJournal journal;
        const std::optional<qint64> id = journal.begin(folder(),
                                                       {},
                                                       CommandKind::Encrypt,
                                                       PasswordVerifier::create(password),
                                                       files,
                                                       {files.size(), 0},
                                                       FolderCipher::chunkSize,
                                                       PageChecksum::pageSize);
        QVERIFY(id);
        // Files [0, 10) encrypted, then cancelled; the kill came before the pass back put any of them back.
        for (int f = 0; f < 10; ++f) {
            QFile file(listed[f]);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            file.close();
            overwrite(listed[f], 0, CipherFixture::referenceXor(content, key(password)));
        }
        QVERIFY(journal.startUndo(*id, {10, 0}, {}, true));

        PromptAnswerer prompts({password});
        QStringList labels;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            auto* dialog = widget ? widget->findChild<QProgressDialog*>() : nullptr;
            if (dialog && dialog->isVisible() && !labels.contains(dialog->labelText())) {
                labels << dialog->labelText();
            }
        });
        watch.start(0);
        const QList<MessageBoxAnswerer::Box> boxes = startWindow(prompts);
        watch.stop();

        QCOMPARE(prompts.prompts.size(), 1);
        QVERIFY2(prompts.prompts[0].label.contains(QStringLiteral("上次取消加密以下文件夹时")),
                 qPrintable(prompts.prompts[0].label));
        labels.removeIf([](const QString& label) { return label.contains(diskWaitNote(-1)); });
        // The final save of a small tree can be over before the window's next turn shows its label.
        QVERIFY(!labels.isEmpty());
        QCOMPARE(labels.first(), QStringLiteral("正在取消，已处理的文件正在恢复原样..."));
        QVERIFY2(labels.size() == 1 || labels == (QStringList{labels.first(), finishingLabel()}),
                 qPrintable(labels.join('|')));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].icon, QMessageBox::Information);
        QCOMPARE(boxes[0].title, QStringLiteral("已取消"));
        QCOMPARE(boxes[0].text,
                 QStringLiteral("已取消，并已恢复原样：\n%1\n\n中断的加密没有完成，文件夹现已回到加密之前的状态。")
                     .arg(folder()));
        QVERIFY(readTree(original) == original);
        QCOMPARE(pendingCount(), 0);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(listedFolders().isEmpty());
    }

    // A cancel confirmed in the window and cut short before the walk turned back: the record still goes forward, with
    // the cancel on it. The start-up prompt, the refusal of both commands and its offer, and the progress dialog all
    // speak of a cancel, and completing it puts the folder back as it was before the encryption.
    void cancelOnRecordIsOfferedAsACancel()
    {
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        {
            CommandJournal journal;
            QVERIFY(journal.recordCancel(journal.pendingCommands().first().id));
        }
        {
            PromptAnswerer later({std::nullopt});
            QVERIFY(startWindow(later).isEmpty());
            QCOMPARE(later.prompts.size(), 1);
            QCOMPARE(
                later.prompts[0].label,
                QStringLiteral("上次取消加密以下文件夹时，程序在取消完成之前被中断（例如断电、程序崩溃或被强制结束）"
                               "：\n%1\n\n请输入这次加密所用的密码，完成取消，文件夹将回到加密之前的状态。\n完成之"
                               "前，该文件夹不能加密或解密；选择“以后再说”，下次启动时会再次提示。")
                    .arg(folder()));
        }
        QVERIFY(readTree(original) == interrupted);

        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder());
        widget->findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(password);
        PromptAnswerer prompts({password});
        prompts.mainWindow = widget.get();
        QStringList labels;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            // The refused command's own dialog stays, hidden, until its box is done.
            for (auto* dialog : widget->findChildren<QProgressDialog*>()) {
                if (dialog->isVisible() && !labels.contains(dialog->labelText())) {
                    labels << dialog->labelText();
                }
            }
        });
        watch.start(0);
        MessageBoxAnswerer answerer;
        answerer.chooseButton = [](QMessageBox* box) { return box->button(QMessageBox::Yes); };
        QVERIFY(pressAndWait(widget->findChild<QPushButton*>(QStringLiteral("btnDecrypt"))));
        watch.stop();

        QCOMPARE(answerer.boxes.size(), 2);
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("安全提醒"));
        QCOMPARE(answerer.boxes[0].text,
                 QStringLiteral("文件夹“%1”上次的加密已被取消，但在取消完成之前被意外中断，已处理的文件还没有全部恢复原"
                                "样。\n完成之前，该文件夹以及包含它或位于它里面的文件夹都不能加密或解密。\n\n可以现在输"
                                "入该文件夹的密码完成取消，文件夹将回到加密之前的状态。也可以以后再完成：在系统托盘图标"
                                "的菜单中选择“退出”（关闭窗口只会把程序收到系统托盘中），再重新启动本程序，按提示输入密"
                                "码。\n\n要现在完成中断的取消吗？")
                     .arg(folder()));
        QCOMPARE(prompts.prompts.size(), 1);
        QVERIFY(prompts.prompts[0].label.startsWith(QStringLiteral("上次取消加密以下文件夹时")));
        labels.removeIf([](const QString& label) { return label.contains(diskWaitNote(-1)); });
        // The final save of a small tree can be over before the window's next turn shows its label.
        QVERIFY(!labels.isEmpty());
        QCOMPARE(labels.first(), QStringLiteral("正在取消，已处理的文件正在恢复原样..."));
        QVERIFY2(labels.size() == 1 || labels == (QStringList{labels.first(), finishingLabel()}),
                 qPrintable(labels.join('|')));
        QCOMPARE(answerer.boxes[1].icon, QMessageBox::Information);
        QCOMPARE(answerer.boxes[1].title, QStringLiteral("已取消"));
        QCOMPARE(answerer.boxes[1].text,
                 QStringLiteral("已取消，并已恢复原样：\n%1\n\n中断的加密没有完成，文件夹现已回到加密之前的状态。")
                     .arg(folder()));
        QVERIFY(readTree(original) == original);
        QCOMPARE(pendingCount(), 0);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(listedFolders().isEmpty());
    }

    // A record damaged behind the program's back is followed nowhere: no password is asked for it (its kind may be
    // the flipped field), its box says that it is damaged and that nothing was changed, and both commands keep
    // refusing its folder without offering to complete it.
    void damagedRecordIsNamedAsDamaged()
    {
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());
        QSqlQuery damage(Store::connection());
        QVERIFY(damage.exec(QStringLiteral("UPDATE pending_command SET kind=1-kind")));
        const QString damaged =
            QStringLiteral("文件夹“%1”上次被中断的操作，其进度记录（在数据库文件 Mdata 中）已损坏，无法据此完成。"
                           "\n为免损坏文件，程序没有改动任何文件。该文件夹中的文件可能只有一部分已处理。\n\n请用"
                           "备份恢复该文件夹中的文件，并用 Mdata 的备份替换它；在此之前，该文件夹以及包含它或位"
                           "于它里面的文件夹都不能加密或解密。")
                .arg(folder());
        {
            PromptAnswerer prompts({password});
            const QList<MessageBoxAnswerer::Box> boxes = startWindow(prompts);
            QVERIFY(prompts.prompts.isEmpty());
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].icon, QMessageBox::Critical);
            QCOMPARE(boxes[0].title, QStringLiteral("无法继续"));
            QCOMPARE(boxes[0].text, damaged);
        }
        QVERIFY(readTree(original) == interrupted);
        QCOMPARE(pendingCount(), 1);

        for (const char* button : {"btnEncrypt", "btnDecrypt"}) {
            for (const QString& path : {folder(), folder() + QStringLiteral("/sub"), fixture.dir->path()}) {
                widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(path);
                widget->findChild<QLineEdit*>(QStringLiteral("lineEditPwd"))->setText(password);
                MessageBoxAnswerer answerer;
                bool offered = false;
                answerer.chooseButton = [&offered](QMessageBox* box) -> QAbstractButton* {
                    offered = offered || box->button(QMessageBox::Yes) != nullptr;
                    return nullptr;
                };
                QVERIFY(pressAndWait(widget->findChild<QPushButton*>(QLatin1String(button))));
                QCOMPARE(answerer.boxes.size(), 1);
                QCOMPARE(answerer.boxes[0].icon, QMessageBox::Critical);
                QCOMPARE(answerer.boxes[0].title, QStringLiteral("安全提醒"));
                QCOMPARE(answerer.boxes[0].text, damaged);
                QVERIFY(!offered);
            }
        }
        // Nor can a folder inside it be hidden: the text does not guess what the command was.
        {
            widget->findChild<QLineEdit*>(QStringLiteral("lineEditPath"))->setText(folder() + QStringLiteral("/sub"));
            MessageBoxAnswerer answerer;
            widget->findChild<QPushButton*>(QStringLiteral("btnHideFolder"))->click();
            QCOMPARE(answerer.boxes.size(), 1);
            QCOMPARE(answerer.boxes[0].text,
                     QStringLiteral("文件夹“%1/sub”位于文件夹“%1”里面，而“%1”上次被中断的操作，其进度记录已损坏，无法完"
                                    "成。\n在此之前，不能隐藏或显示其中的文件夹。\n\n请用备份恢复“%1”中的文件，并用 "
                                    "Mdata 的备份替换它。")
                         .arg(folder()));
        }
        QVERIFY(readTree(original) == interrupted);
        QCOMPARE(pendingCount(), 1);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
    }

    // The completion ends early, once because the files no longer fit the record (it stops as it begins, the bar
    // still at 0), once because it is cancelled ("是" to the question; the pass back then puts back what the
    // interrupted encryption did), once because the folder's disk is full as it rewrites a sparse file: its progress
    // dialog stays hidden while the box that reports it is open, longer than QProgressDialog's own timer waits before
    // it shows a dialog, and the box can be closed; then "退出" ends the program.
    void progressDialogStaysHiddenOnceTheCompletionEnded_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("the files no longer fit") << false << false;
        QTest::newRow("cancelled") << true << false;
        QTest::newRow("the folder's disk full") << false << true;
    }
    void progressDialogStaysHiddenOnceTheCompletionEnded()
    {
        QFETCH(bool, cancel);
        QFETCH(bool, diskFull);
        const Tree original = tree();
        std::unique_ptr<TmpfsMount> disk;
        if (diskFull) {
            QVERIFY(QDir().mkpath(folder()));
            disk = std::make_unique<TmpfsMount>(folder(), 8 * 1024 * 1024);
            if (!disk->isMounted()) {
                QSKIP("a tmpfs needs root");
            }
        }
        if (cancel) {
            Tree interrupted;
            interrupt(CommandKind::Encrypt, original, &interrupted);
            QVERIFY(!QTest::currentTestFailed());
        } else {
            // Recorded as it begins, nothing done yet; then a file goes.
            writeTree(original);
            QList<WalkFile> files = listedFiles(folder());
            if (diskFull) {
                // A hole the walk must fill, then not a block left: the filler's name is hidden, so no walk takes it.
                QFile sparse(folder() + QStringLiteral("/hole.bin"));
                QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(1024 * 1024));
                sparse.close();
                files.append({QStringLiteral("hole.bin"), 1024 * 1024, {}, {}, {}, false});
                std::sort(files.begin(), files.end(), [](const WalkFile& a, const WalkFile& b) {
                    return a.path < b.path;
                });
            }
            QVERIFY(CommandJournal().begin(folder(),
                                           {},
                                           CommandKind::Encrypt,
                                           PasswordVerifier::create(password),
                                           files,
                                           {files.size(), 0},
                                           FolderCipher::chunkSize,
                                           PageChecksum::pageSize));
            if (diskFull) {
                QFile filler(folder() + QStringLiteral("/.filler"));
                QVERIFY(filler.open(QIODevice::WriteOnly));
                const QByteArray block(64 * 1024, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            } else {
                QVERIFY(QFile::remove(folder() + QStringLiteral("/f05.bin")));
            }
        }

        PromptAnswerer prompts({password});
        bool cancelAsked = false;
        QString labelAfterCancel;
        QTimer actor;
        connect(&actor, &QTimer::timeout, [&] {
            auto* dialog = widget->findChild<QProgressDialog*>();
            // Once the question is answered, the label says that the completion goes back.
            if (cancelAsked && labelAfterCancel.isEmpty() && dialog && dialog->findChild<QMessageBox*>() == nullptr) {
                labelAfterCancel = dialog->labelText();
            }
            if (cancel && !cancelAsked && dialog && dialog->isVisible()) {
                cancelAsked = true;
                dialog->findChild<QPushButton*>()->click();
            }
        });
        actor.start(0);
        QElapsedTimer boxOpen;
        bool dialogCameBack = false;
        bool boxClosed = false;
        MessageBoxAnswerer::Box report{};
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            QMessageBox* box = nullptr;
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (auto* found = qobject_cast<QMessageBox*>(window); found && found->isVisible()) {
                    box = found;
                }
            }
            if (box && box->icon() == QMessageBox::Question) {
                box->button(QMessageBox::Yes)->click();
                return;
            }
            auto* dialog = widget->findChild<QProgressDialog*>();
            if (box && !boxOpen.isValid()) {
                boxOpen.start();
                report = {box->icon(), box->windowTitle(), box->text()};
            }
            if (boxOpen.isValid() && dialog && dialog->isVisible()) {
                dialogCameBack = true;
            }
            if (box && boxOpen.elapsed() > 5500) {
                box->button(QMessageBox::Ok)->click();
                boxClosed = true;
            }
        });
        watch.start(50);
        widget = std::make_unique<Widget>();
        widget->show();
        QTRY_VERIFY_WITH_TIMEOUT(boxClosed, 30000);
        QTest::qWait(100);
        actor.stop();
        watch.stop();

        QVERIFY(!dialogCameBack);
        // Nothing is left that keeps "退出" from ending the program.
        auto* tray = widget->findChild<QSystemTrayIcon*>();
        QVERIFY(tray && tray->contextMenu());
        QAction* quit = tray->contextMenu()->actions().value(2);
        QVERIFY(quit && quit->text() == QStringLiteral("退出"));
        QTimer::singleShot(0, quit, &QAction::trigger);
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(10000);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!tray->isVisible());
        QCOMPARE(pendingCount(), cancel ? 0 : 1);
        QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        if (cancel) {
            QVERIFY(cancelAsked);
            QCOMPARE(labelAfterCancel, QStringLiteral("正在取消，已处理的文件正在恢复原样..."));
            QCOMPARE(report.icon, QMessageBox::Information);
            QCOMPARE(report.title, QStringLiteral("已取消"));
            QCOMPARE(report.text,
                     QStringLiteral("已取消，并已恢复原样：\n%1\n\n中断的加密没有完成，文件夹现已回到加密之前的状态。")
                         .arg(folder()));
            QVERIFY(readTree(original) == original);
        } else if (diskFull) {
            QCOMPARE(report.icon, QMessageBox::Critical);
            QCOMPARE(report.title, QStringLiteral("加密失败"));
            QVERIFY2(report.text.startsWith(QStringLiteral("磁盘空间不足")), qPrintable(report.text));
        } else {
            QCOMPARE(report.icon, QMessageBox::Critical);
            QCOMPARE(report.title, QStringLiteral("无法继续"));
        }
    }

    // "退出" while an interrupted command is offered: at the prompt it puts the command off at once, during the walk it
    // lets the walk end and its box be answered; then the event loop ends.
    void quitDuringCompletion_data()
    {
        QTest::addColumn<bool>("atPrompt");
        QTest::newRow("at the prompt") << true;
        QTest::newRow("during the walk") << false;
    }
    void quitDuringCompletion()
    {
        QFETCH(bool, atPrompt);
        const Tree original = tree();
        Tree interrupted;
        interrupt(CommandKind::Encrypt, original, &interrupted);
        QVERIFY(!QTest::currentTestFailed());

        PromptAnswerer prompts(atPrompt ? QList<std::optional<QString>>() : QList<std::optional<QString>>{password});
        MessageBoxAnswerer boxes;
        widget = std::make_unique<Widget>();
        widget->show();
        auto* tray = widget->findChild<QSystemTrayIcon*>();
        QVERIFY(tray && tray->contextMenu());
        QAction* quit = tray->contextMenu()->actions().value(2);
        QVERIFY(quit && quit->text() == QStringLiteral("退出"));
        bool chosen = false;
        QTimer chooseQuit;
        connect(&chooseQuit, &QTimer::timeout, [&] {
            QWidget* waitingFor = widget->findChild<QProgressDialog*>();
            if (atPrompt) {
                waitingFor = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            }
            if (!chosen && waitingFor && waitingFor->isVisible()) {
                chosen = true;
                quit->trigger();
            }
        });
        chooseQuit.start(0);
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(30000);
        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(chosen);
        QVERIFY(!tray->isVisible());
        if (atPrompt) {
            QVERIFY(boxes.boxes.isEmpty());
            QCOMPARE(pendingCount(), 1);
            QVERIFY(readTree(original) == interrupted);
        } else {
            QCOMPARE(prompts.prompts.size(), 1);
            QCOMPARE(boxes.boxes.size(), 1);
            QCOMPARE(boxes.boxes[0].title, QStringLiteral("成功"));
            QCOMPARE(pendingCount(), 0);
            QVERIFY(readTree(original) == CipherFixture::referenceTransform(original, key(password)));
        }
    }
};

QTEST_MAIN(TestRecovery)
#include "tst_recovery.moc"
