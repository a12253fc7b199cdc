// The "\\?\" form of Win32 paths, as pure string work: the same code the Windows build hands every path through.
#include "platform/Win32Path.h"

#include <QObject>
#include <QString>
#include <QTest>

namespace {

// toStdWString follows the platform's wchar_t, UTF-16 on Windows and UCS-4 on Linux, so the same
// rows can run on both.
std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

// The way back from wide(). Results are compared as QString because QCOMPARE prints both values of
// a QString when they differ.
QString narrow(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

} // namespace

// QTest pairs extended() with extended_data() by name and runs it once for each row. Every row,
// refused ones included, goes through the same chain: the input is given its extended form, and
// the plain form and the root test are then taken from that result, not from the input.
class TestWin32Path : public QObject
{
    Q_OBJECT

private slots:
    void extended_data()
    {
        // QFETCH finds these columns by name and type, so a change here must be made in extended()
        // too.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("extended"); // empty: refused
        QTest::addColumn<QString>("plain");    // what the user is shown of it
        QTest::addColumn<bool>("root");

        // 3 characters for the drive, 10 times 29 for the folders and 8 for the file name make
        // 301.
        const QString deep = QStringLiteral("C:\\") + QStringLiteral("folder-of-thirty-characters-\\").repeated(10) +
                             QStringLiteral("file.txt");
        // Guards the row "longer than 260" against a shortened name. A failure returns from here
        // before any row is added.
        QVERIFY(deep.size() > 260);

        QTest::newRow("drive") << "C:\\Users\\a\\x.txt"
                               << "\\\\?\\C:\\Users\\a\\x.txt"
                               << "C:\\Users\\a\\x.txt" << false;
        QTest::newRow("forward slashes") << "D:/data/中文/x"
                                         << "\\\\?\\D:\\data\\中文\\x"
                                         << "D:\\data\\中文\\x" << false;
        QTest::newRow("lower-case drive") << "e:\\x"
                                          << "\\\\?\\e:\\x"
                                          << "e:\\x" << false;
        // The separator at the end goes, except at a root, where the rows below keep it.
        QTest::newRow("trailing separator") << "C:\\data\\"
                                            << "\\\\?\\C:\\data"
                                            << "C:\\data" << false;
        QTest::newRow("repeated separators") << "C:\\\\data//x"
                                             << "\\\\?\\C:\\data\\x"
                                             << "C:\\data\\x" << false;
        // Windows does not resolve dots behind the prefix, so they must be gone before it is
        // added: "." is dropped and ".." takes "b" with it, leaving C:\a\c.
        QTest::newRow("dot and dot-dot") << "C:/a/./b/../c"
                                         << "\\\\?\\C:\\a\\c"
                                         << "C:\\a\\c" << false;
        QTest::newRow("dot-dot above the root") << "C:\\..\\..\\x"
                                                << "\\\\?\\C:\\x"
                                                << "C:\\x" << false;
        // Win32 strips a dot or space at the end of a name from ordinary paths, but not from
        // prefixed ones. Keeping them lets such a name reach the file it belongs to.
        QTest::newRow("trailing dot and space kept") << "C:\\a.\\b "
                                                     << "\\\\?\\C:\\a.\\b "
                                                     << "C:\\a.\\b " << false;
        QTest::newRow("drive root") << "C:\\"
                                    << "\\\\?\\C:\\"
                                    << "C:\\" << true;
        QTest::newRow("drive root with a slash") << "D:/"
                                                 << "\\\\?\\D:\\"
                                                 << "D:\\" << true;
        // Whether a path is a root shows only once its dots are resolved: here ".." removes "x"
        // and leaves the drive.
        QTest::newRow("drive root by dot-dot") << "C:\\x\\.."
                                               << "\\\\?\\C:\\"
                                               << "C:\\" << true;
        // The two leading backslashes give way to \\?\UNC\, and the plain form puts them back.
        QTest::newRow("UNC") << "\\\\server\\share\\x\\y"
                             << "\\\\?\\UNC\\server\\share\\x\\y"
                             << "\\\\server\\share\\x\\y" << false;
        QTest::newRow("UNC with slashes") << "//server/share/x"
                                          << "\\\\?\\UNC\\server\\share\\x"
                                          << "\\\\server\\share\\x" << false;
        // A share root gains the separator it was given without, so both spellings end in one
        // form.
        QTest::newRow("UNC share root") << "\\\\server\\share"
                                        << "\\\\?\\UNC\\server\\share\\"
                                        << "\\\\server\\share\\" << true;
        QTest::newRow("UNC share root, trailing separator") << "\\\\server\\share\\"
                                                            << "\\\\?\\UNC\\server\\share\\"
                                                            << "\\\\server\\share\\" << true;
        // Server and share together act as the root, so ".." cannot remove the share and "other"
        // lands below it.
        QTest::newRow("UNC dot-dot stops at the share") << "\\\\server\\share\\..\\other"
                                                        << "\\\\?\\UNC\\server\\share\\other"
                                                        << "\\\\server\\share\\other" << false;
        // A path that already has the prefix is taken literally, so its ".." stays, in the plain
        // form as well.
        QTest::newRow("prefixed drive path unchanged") << "\\\\?\\C:\\x\\..\\y"
                                                       << "\\\\?\\C:\\x\\..\\y"
                                                       << "C:\\x\\..\\y" << false;
        QTest::newRow("prefixed drive root") << "\\\\?\\C:\\"
                                             << "\\\\?\\C:\\"
                                             << "C:\\" << true;
        QTest::newRow("prefixed UNC unchanged") << "\\\\?\\UNC\\s\\sh\\x"
                                                << "\\\\?\\UNC\\s\\sh\\x"
                                                << "\\\\s\\sh\\x" << false;
        // A volume name has no drive letter or share to show instead, so its plain form keeps the
        // prefix.
        QTest::newRow("volume name root") << "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\"
                                          << "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\"
                                          << "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\" << true;
        QTest::newRow("longer than 260") << deep << QStringLiteral("\\\\?\\") + deep << deep << false;
        QTest::newRow("relative refused") << "data\\x"
                                          << ""
                                          << "" << false;
        QTest::newRow("dot-relative refused") << ".\\x"
                                              << ""
                                              << "" << false;
        // "C:x" names a drive but starts from that drive's current folder, so a drive letter alone
        // does not make a path absolute.
        QTest::newRow("relative to the drive's folder refused") << "C:x"
                                                                << ""
                                                                << "" << false;
        QTest::newRow("relative to the current drive refused") << "\\x"
                                                               << ""
                                                               << "" << false;
        QTest::newRow("UNC without a share refused") << "\\\\server"
                                                     << ""
                                                     << "" << false;
        QTest::newRow("empty refused") << ""
                                       << ""
                                       << "" << false;
    }

    // The fetched variable extended hides the slot of the same name, so the function under test is
    // called with its namespace.
    void extended()
    {
        QFETCH(QString, path);
        QFETCH(QString, extended);
        QFETCH(QString, plain);
        QFETCH(bool, root);

        // A refused path comes back as an empty string, and the checks below then expect an empty
        // plain form and no root.
        const std::wstring made = Win32Path::extended(wide(path));
        QCOMPARE(narrow(made), extended);
        QCOMPARE(narrow(Win32Path::plain(made)), plain);
        QCOMPARE(Win32Path::isRoot(made), root);
        // A relative path is what the callers make absolute first; "\\server" is absolute, but names no folder.
        const bool unc = path.startsWith(QLatin1String("\\\\"));
        // For "\\server" the extended form is empty but unc is true, so it must count as absolute.
        // "C:x" and "\x" have neither and must not.
        QCOMPARE(Win32Path::isAbsolute(wide(path)), !extended.isEmpty() || unc);
        // Once made, the form stays: handing a path through twice changes nothing.
        QCOMPARE(narrow(Win32Path::extended(made)), extended);
    }
};

QTEST_GUILESS_MAIN(TestWin32Path)
#include "tst_win32path.moc"
