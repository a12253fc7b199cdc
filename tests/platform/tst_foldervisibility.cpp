/*
 * Runs FolderVisibility::setHidden on real folders, nearly all of them in a fresh temporary
 * directory, and compares the parent's ".hidden" byte for byte with what a row expects. The usual
 * path is: make the folder, write the list as it was before, call setHidden, read the list back
 * and look for stray files beside it. The list travels as std::optional<QByteArray>, so that a
 * missing file and an empty one stay two different results. Inode numbers tell a replaced file
 * from one left alone. The path helpers work only after init() has made the directory.
 */
#include "platform/FolderVisibility.h"

#include "support/ImmutableFile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <optional>

namespace QTest {
// Names "no file" in a failure message apart from an empty one.
template <> char* toString(const std::optional<QByteArray>& content)
{
    // Both branches hand back memory from new[], because Qt Test releases the text with delete[];
    // a bare string literal would not do here.
    return content ? QTest::toString(*content) : qstrdup("<no file>");
}
} // namespace QTest

// Hiding on Linux goes through the ".hidden" file of the folder's parent; these tests read that file back.
class TestFolderVisibility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each row, so a row never sees the list
    // another row left behind.
    void init();
    void cleanup();

    // Qt Test finds the rows of a test by the "_data" suffix: renaming one slot of a pair without
    // the other leaves the test without its rows.
    void hide_data();
    void hide();
    void show_data();
    void show();
    void permissionsKept();
    void refused_data();
    void refused();
    void rootFolder();
    void dotFolderHidesWithoutWriting();
    void unwritable_data();
    void unwritable();
    void pathForms_data();
    void pathForms();

private:
    // Dereferences `dir`, so it may be called only between init() and cleanup().
    QString parentPath() const { return dir->filePath(QStringLiteral("parent")); }
    QString listPath() const { return parentPath() + QStringLiteral("/.hidden"); }
    QString makeFolder(const QString& name) const;

    // Optional so that a new directory can be built in place for each row and deleted with its
    // content afterwards; empty while no test runs.
    std::optional<QTemporaryDir> dir;
};

namespace {

// The whole ".hidden" in the folder, or nothing when there is none.
std::optional<QByteArray> readList(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // A list that exists but cannot be read must not pass for a missing one, so it comes back
        // as a marker that no row expects.
        qWarning("cannot read %s", qPrintable(path));
        return QByteArray("<unreadable>");
    }
    return file.readAll();
}

// Without content nothing is written and nothing is deleted: the "no file" rows rely on the fresh
// directory having no list yet.
void writeList(const QString& path, const std::optional<QByteArray>& content)
{
    if (!content) {
        return;
    }
    QFile file(path);
    // In a helper, a failing QVERIFY returns from the helper only; the test is marked as failed
    // but goes on in its caller.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(*content), content->size());
}

// Identifies one version of a file: a rewrite by rename gives a new inode.
ino_t inodeOf(const QString& path)
{
    struct stat info;
    // A missing file gives 0, so two missing files compare as equal; the "none made" row of show()
    // relies on that.
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky; a
// missing file gives 0, which no test expects.
mode_t modeOf(const QString& path)
{
    struct stat info;
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Every entry of the folder beside ".hidden" itself whose name starts with ".hidden": what a failed or interrupted
// rewrite would leave behind.
QStringList leftovers(const QString& folder)
{
    // Without QDir::Hidden the listing would skip names that begin with a dot, and a leftover
    // would go unnoticed.
    QStringList names = QDir(folder).entryList({QStringLiteral(".hidden*")}, QDir::AllEntries | QDir::Hidden);
    names.removeAll(QStringLiteral(".hidden"));
    return names;
}

// Gives "no file" the type the column declares: a bare std::nullopt is of another type and cannot
// stand for a row's value.
std::optional<QByteArray> none()
{
    return std::nullopt;
}

} // namespace

void TestFolderVisibility::init()
{
    dir.emplace();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(parentPath()));
}

void TestFolderVisibility::cleanup()
{
    // Destroying the QTemporaryDir deletes the tree, after a failed or skipped row as well.
    dir.reset();
}

// The name may hold slashes, as in "photos/sub", since mkpath makes the folders in between; a
// folder that exists already is no error. QVERIFY cannot be used in a function that returns a
// value, so a failure is only printed.
QString TestFolderVisibility::makeFolder(const QString& name) const
{
    const QString path = parentPath() + QLatin1Char('/') + name;
    if (!QDir().mkpath(path)) {
        qWarning("cannot make %s", qPrintable(path));
    }
    return path;
}

void TestFolderVisibility::hide_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<QByteArray>>("before");
    QTest::addColumn<QByteArray>("after");

    const QString photos = QStringLiteral("photos");
    QTest::newRow("no .hidden yet") << photos << none() << QByteArray("photos\n");
    QTest::newRow("empty .hidden") << photos << std::optional(QByteArray()) << QByteArray("photos\n");
    // "Beta" before "Alpha" is out of alphabetical order on purpose: a list that got sorted, or
    // the new name put anywhere but at the end, would show.
    QTest::newRow("other lines kept in order")
        << photos << std::optional(QByteArray("Beta\nAlpha\n")) << QByteArray("Beta\nAlpha\nphotos\n");
    QTest::newRow("lines with spaces and Chinese kept")
        << photos << std::optional(QByteArray("my files\n家庭 照片\n")) << QByteArray("my files\n家庭 照片\nphotos\n");
    // The old last line has to be closed first; appended directly, the name would merge with it
    // into "照片photos", which hides neither folder.
    QTest::newRow("last line without newline kept")
        << photos << std::optional(QByteArray("Alpha\n照片")) << QByteArray("Alpha\n照片\nphotos\n");
    QTest::newRow("blank lines kept") << photos << std::optional(QByteArray("\n\nAlpha\n"))
                                      << QByteArray("\n\nAlpha\nphotos\n");
    // A line counts only when all its bytes equal the name. A space on either side, a longer name,
    // another case or a carriage return make it another name, so "photos" is still added.
    QTest::newRow("similar names are other names")
        << photos << std::optional(QByteArray("photos \n photos\nphotos2\nPhotos\nphotos\r\n"))
        << QByteArray("photos \n photos\nphotos2\nPhotos\nphotos\r\nphotos\n");
    QTest::newRow("Chinese name with a space")
        << QStringLiteral("家庭 照片") << std::optional(QByteArray("Alpha\n")) << QByteArray("Alpha\n家庭 照片\n");
}

void TestFolderVisibility::hide()
{
    QFETCH(QString, name);
    QFETCH(std::optional<QByteArray>, before);
    QFETCH(QByteArray, after);
    const QString folder = makeFolder(name);
    writeList(listPath(), before);
    // Is 0 when the row starts without a list, hence the condition around the comparison below.
    const ino_t original = inodeOf(listPath());

    QString error;
    QVERIFY2(FolderVisibility::setHidden(folder, true, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), std::optional(after));
    QCOMPARE(leftovers(parentPath()), QStringList());
    // Replaced by a new file, never rewritten in place, so that no reader sees half of it.
    if (before) {
        QVERIFY(inodeOf(listPath()) != original);
    }

    // A folder that is listed already is left alone: same content, and the file is not even rewritten.
    const ino_t firstVersion = inodeOf(listPath());
    QVERIFY2(FolderVisibility::setHidden(folder, true, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), std::optional(after));
    QCOMPARE(inodeOf(listPath()), firstVersion);
}

void TestFolderVisibility::show_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<QByteArray>>("before");
    QTest::addColumn<std::optional<QByteArray>>("after");

    const QString photos = QStringLiteral("photos");
    // With its last name gone the list is deleted, not left behind as an empty file.
    QTest::newRow("only line: file removed") << photos << std::optional(QByteArray("photos\n")) << none();
    QTest::newRow("other lines kept in order")
        << photos << std::optional(QByteArray("Alpha\nphotos\nBeta\n")) << std::optional(QByteArray("Alpha\nBeta\n"));
    // Removing only the first match would leave the folder hidden by the later lines.
    QTest::newRow("every occurrence removed") << photos << std::optional(QByteArray("photos\nAlpha\nphotos\nphotos\n"))
                                              << std::optional(QByteArray("Alpha\n"));
    QTest::newRow("listed last without newline")
        << photos << std::optional(QByteArray("Alpha\nphotos")) << std::optional(QByteArray("Alpha\n"));
    // Just the bytes of the matching line go: "my files" had no newline after it and gets none.
    QTest::newRow("spaces, Chinese and no final newline kept")
        << photos << std::optional(QByteArray("家庭 照片\nphotos\nmy files"))
        << std::optional(QByteArray("家庭 照片\nmy files"));
    QTest::newRow("similar names kept") << photos << std::optional(QByteArray("photos \nphotos\n photos\nphotos2\n"))
                                        << std::optional(QByteArray("photos \n photos\nphotos2\n"));
    QTest::newRow("Chinese name with a space")
        << QStringLiteral("家庭 照片") << std::optional(QByteArray("Alpha\n家庭 照片\n"))
        << std::optional(QByteArray("Alpha\n"));
    QTest::newRow("not listed: untouched")
        << photos << std::optional(QByteArray("Alpha\nBeta")) << std::optional(QByteArray("Alpha\nBeta"));
    QTest::newRow("no .hidden: none made") << photos << none() << none();
}

void TestFolderVisibility::show()
{
    QFETCH(QString, name);
    QFETCH(std::optional<QByteArray>, before);
    QFETCH(std::optional<QByteArray>, after);
    const QString folder = makeFolder(name);
    writeList(listPath(), before);
    const ino_t original = inodeOf(listPath());

    QString error;
    QVERIFY2(FolderVisibility::setHidden(folder, false, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), after);
    QCOMPARE(leftovers(parentPath()), QStringList());
    // Equal bytes alone would also come from a needless rewrite with the same content; the inode
    // shows that the file was not touched. When there was no list, both numbers are 0.
    if (before == after) {
        QCOMPARE(inodeOf(listPath()), original);
    }
}

void TestFolderVisibility::permissionsKept()
{
    const QString folder = makeFolder(QStringLiteral("photos"));
    // The umask belongs to the whole process. It is fixed here so that the expected mode does not
    // depend on who runs the test, and the guard restores it even when a check returns early.
    const mode_t oldMask = umask(022);
    const auto restoreMask = qScopeGuard([oldMask] { umask(oldMask); });

    QString error;
    QVERIFY2(FolderVisibility::setHidden(folder, true, &error), qPrintable(error));
    // No list existed to copy a mode from, so the usual creation mode applies: 0666 without 022 is
    // 0644.
    QCOMPARE(modeOf(listPath()), mode_t(0644));

    // Group-writable, which the umask alone would take away again.
    QVERIFY(
        QFile::setPermissions(listPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup));
    // Another folder is needed, because "photos" is listed already and hiding it again would
    // rewrite nothing. The replacement must take over the old file's 0660; passed through the
    // umask it would end up as 0640.
    QVERIFY2(FolderVisibility::setHidden(makeFolder(QStringLiteral("music")), true, &error), qPrintable(error));
    QCOMPARE(modeOf(listPath()), mode_t(0660));
    // "music" stays listed, so this removal rewrites the list instead of deleting it, and the mode
    // is tested on that path too.
    QVERIFY2(FolderVisibility::setHidden(folder, false, &error), qPrintable(error));
    QCOMPARE(modeOf(listPath()), mode_t(0660));
    QCOMPARE(readList(listPath()), std::optional(QByteArray("music\n")));
}

void TestFolderVisibility::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QString>("reason");

    // The reasons are fragments of the messages shown to the user ("does not exist", "not a
    // folder", "cannot be shown"), searched for inside the error: rewording a message means
    // changing its rows here.
    const QString missing = QStringLiteral("不存在");
    QTest::newRow("hide a missing folder") << QStringLiteral("missing") << true << missing;
    QTest::newRow("show a missing folder") << QStringLiteral("missing") << false << missing;
    QTest::newRow("hide below a missing folder") << QStringLiteral("missing/photos") << true << missing;
    QTest::newRow("hide a file") << QStringLiteral("notes.txt") << true << QStringLiteral("不是文件夹");
    QTest::newRow("show a file") << QStringLiteral("notes.txt") << false << QStringLiteral("不是文件夹");
    // Its leading dot hides such a folder whatever the list says, so taking the line out could not
    // make it visible.
    QTest::newRow("show a dot folder") << QStringLiteral(".config") << false << QStringLiteral("无法显示");
}

void TestFolderVisibility::refused()
{
    QFETCH(QString, name);
    QFETCH(bool, hidden);
    QFETCH(QString, reason);
    QFile file(parentPath() + QStringLiteral("/notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    makeFolder(QStringLiteral(".config"));
    // Names the target of each "show" row, so a call that edited the list before refusing would be
    // caught by the comparison at the end.
    const QByteArray list("Alpha\n.config\nmissing\nnotes.txt\n");
    writeList(listPath(), list);

    QString error;
    QVERIFY(!FolderVisibility::setHidden(parentPath() + QLatin1Char('/') + name, hidden, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(readList(listPath()), std::optional(list));
    QCOMPARE(leftovers(parentPath()), QStringList());
}

void TestFolderVisibility::rootFolder()
{
    // The root has no parent whose list could name it. This test works on the real "/", so it
    // notes first whether a list is there and never deletes one that was.
    const bool listedBefore = QFile::exists(QStringLiteral("/.hidden"));
    QString error;
    QVERIFY(!FolderVisibility::setHidden(QStringLiteral("/"), true, &error));
    QVERIFY(!error.isEmpty());
    const bool listedAfter = QFile::exists(QStringLiteral("/.hidden"));
    // Comes before the comparison, which returns on failure and would leave the stray file on the
    // system.
    if (listedAfter && !listedBefore) {
        QFile::remove(QStringLiteral("/.hidden"));
    }
    QCOMPARE(listedAfter, listedBefore);
}

void TestFolderVisibility::dotFolderHidesWithoutWriting()
{
    // Linux file managers hide such a folder already.
    QString error;
    QVERIFY2(FolderVisibility::setHidden(makeFolder(QStringLiteral(".cache")), true, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), none());
}

void TestFolderVisibility::unwritable_data()
{
    QTest::addColumn<bool>("lockParent");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<std::optional<QByteArray>>("before");

    // No row locks ".hidden" without giving it content: there would be no file to lock.
    QTest::newRow("hide, parent locked") << true << true << std::optional(QByteArray("Alpha\n"));
    QTest::newRow("hide, parent locked, no .hidden yet") << true << true << none();
    QTest::newRow("show, parent locked") << true << false << std::optional(QByteArray("Alpha\nphotos\n"));
    QTest::newRow("show the only line, parent locked") << true << false << std::optional(QByteArray("photos\n"));
    // An immutable file can be neither replaced by a rename nor deleted, even though its folder is
    // writable.
    QTest::newRow("hide, .hidden locked") << false << true << std::optional(QByteArray("Alpha\n"));
    QTest::newRow("show, .hidden locked") << false << false << std::optional(QByteArray("Alpha\nphotos\n"));
}

void TestFolderVisibility::unwritable()
{
    QFETCH(bool, lockParent);
    QFETCH(bool, hidden);
    QFETCH(std::optional<QByteArray>, before);
    const QString folder = makeFolder(QStringLiteral("photos"));
    writeList(listPath(), before);

    QString error;
    bool done = false;
    {
        // The immutable flag stops root as well, which permission bits do not, so the rows also
        // hold in a container. The block ends the lock's life before the checks and before
        // cleanup() deletes the tree; `done` and `error` are declared outside to outlive it.
        const ImmutableFile lock(lockParent ? parentPath() : listPath());
        if (!lock.isSet()) {
            QSKIP("chattr +i is not available here");
        }
        done = FolderVisibility::setHidden(folder, hidden, &error);
    }
    QVERIFY(!done);
    QVERIFY2(error.contains(QStringLiteral("没有权限")), qPrintable(error));
    QCOMPARE(readList(listPath()), before);
    QCOMPARE(leftovers(parentPath()), QStringList());
}

void TestFolderVisibility::pathForms_data()
{
    // The paths are relative to the temporary directory, not to "parent", so that doubled slashes
    // and dots can stand anywhere in them.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("line");

    // What follows the last slash is empty here, "." or ".." in rows below: the name can be taken
    // only after the path is cleaned.
    QTest::newRow("trailing slash") << QStringLiteral("parent/photos/") << QByteArray("photos");
    QTest::newRow("doubled slash") << QStringLiteral("parent//photos") << QByteArray("photos");
    QTest::newRow("ending in a dot") << QStringLiteral("parent/photos/.") << QByteArray("photos");
    QTest::newRow("ending in two dots") << QStringLiteral("parent/photos/sub/..") << QByteArray("photos");
    // The user sees the link in the file manager, so the link is what gets hidden.
    QTest::newRow("link to a folder elsewhere") << QStringLiteral("parent/link") << QByteArray("link");
}

void TestFolderVisibility::pathForms()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, line);
    makeFolder(QStringLiteral("photos/sub"));
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("elsewhere"))));
    // A call that resolved the link would write "elsewhere" into the temporary directory's own
    // ".hidden" and leave the list checked here missing.
    QVERIFY(QFile::link(dir->filePath(QStringLiteral("elsewhere")), parentPath() + QStringLiteral("/link")));

    QString error;
    QVERIFY2(FolderVisibility::setHidden(dir->filePath(path), true, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), std::optional(line + '\n'));
    // Showing through the same spelling must arrive at the same line; it is the only one, so the
    // file goes with it.
    QVERIFY2(FolderVisibility::setHidden(dir->filePath(path), false, &error), qPrintable(error));
    QCOMPARE(readList(listPath()), none());
}

// Starts a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestFolderVisibility)
#include "tst_foldervisibility.moc"
