/*
 * Drives the folder registry against a database opened afresh for every test function and data
 * row. Tests write through the registry or put a raw row straight into the table with the
 * fixture's static helpers, and read the result back through either, so both have to work on the
 * same database. The data-driven tests list their cases in a _data method, and the method of the
 * same name fetches the columns by name. Expected ids and row counts rely on the table starting
 * out empty.
 */
#include "registry/FolderRegistry.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryFixture.h"

#include <QSqlQueryModel>
#include <QSqlRecord>

class TestFolderRegistry : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function, and again before each row of a data-driven
    // one. If the open fails here, the test body is skipped.
    void init()
    {
        fixture = std::make_unique<RegistryFixture>();
        QVERIFY(fixture->open());
    }
    // Destroys the fixture before the next init(). Assignment alone would build the new fixture
    // while the old one was still alive, since make_unique runs before the old object is released.
    void cleanup() { fixture.reset(); }

    // With no rows, lookups answer false or an empty optional, and the list query still gives the
    // model its three columns.
    void emptyTable()
    {
        QVERIFY(!registry.isEncryptedFolder(QStringLiteral("C:/a")));
        QVERIFY(!registry.isPasswordCorrect(QStringLiteral("C:/a"), QStringLiteral("secret1")));
        QVERIFY(!registry.folderPathForId(1).has_value());
        QSqlQueryModel model;
        registry.loadFolderList(&model);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 3);
    }

    // The path in stored is registered, while asked is used for the lookup, the password check and
    // the removal; found says whether the two count as the same path.
    void pathsMatchExactlyAsText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("found");
        QTest::newRow("same") << "C:/Users/li/docs" << "C:/Users/li/docs" << true;
        QTest::newRow("letter case") << "C:/Users/li/docs" << "c:/users/li/docs" << false;
        QTest::newRow("trailing slash") << "C:/Users/li/docs" << "C:/Users/li/docs/" << false;
        QTest::newRow("backslashes") << "C:/Users/li/docs" << "C:\\Users\\li\\docs" << false;
        QTest::newRow("single quote") << "D:/it's mine" << "D:/it's mine" << true;
        // Pasted into SQL text, this path would make the condition true for all rows, and the
        // removal in the test would empty the table. Taken as plain text it names no folder, so
        // the row stays.
        QTest::newRow("quote injection") << "D:/x" << "D:/x' OR '1'='1" << false;
        QTest::newRow("percent") << "D:/100%" << "D:/100%" << true;
        // Catches a comparison that uses the stored name as a pattern: 'D:/100' LIKE 'D:/100%' is
        // true, because % also matches nothing at all.
        QTest::newRow("percent is no wildcard") << "D:/100%" << "D:/100" << false;
        QTest::newRow("chinese") << "D:/照片/家庭" << "D:/照片/家庭" << true;
    }
    void pathsMatchExactlyAsText()
    {
        QFETCH(QString, stored);
        QFETCH(QString, asked);
        QFETCH(bool, found);
        QVERIFY(registry.addEncryptedFolder(stored, QStringLiteral("password1")));
        QCOMPARE(registry.isEncryptedFolder(asked), found);
        QCOMPARE(registry.isPasswordCorrect(asked, QStringLiteral("password1")), found);

        // Removal reports success even when no row matches. With found false the stored row must
        // survive, still be found under its own spelling and leave the count at 1; with found true
        // it is gone and the count is 0.
        QVERIFY(registry.removeFolder(asked));
        QCOMPARE(registry.isEncryptedFolder(stored), !found);
        QCOMPARE(RegistryFixture::rowCount(), found ? 0 : 1);
    }

    // The spelling a decryption goes by: the row's own, also when the folder was typed in other letters and names
    // are compared without regard to case (Windows); exactly as written otherwise.
    void registeredNameUnderEitherCaseRule_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::addColumn<QString>("expected"); // empty: none

        const QStringList one{QStringLiteral("D:/数据/Photos")};
        QTest::newRow("as written, Windows") << one << "D:/数据/Photos" << true << "D:/数据/Photos";
        QTest::newRow("other letters, Windows") << one << "d:/数据/PHOTOS" << true << "D:/数据/Photos";
        QTest::newRow("other letters, Linux") << one << "d:/数据/PHOTOS" << false << "";
        // This is a proper prefix of the registered name, so a comparison that accepts part of a
        // name fails here.
        QTest::newRow("another folder, Windows") << one << "D:/数据/Photo" << true << "";
        const QStringList two{QStringLiteral("/srv/Docs"), QStringLiteral("/srv/docs")};
        QTest::newRow("both spellings registered, Linux") << two << "/srv/docs" << false << "/srv/docs";
        // /srv/Docs is stored first and also equals the asked path when case is ignored, so a
        // search that settles for any such name could return it. The exact spelling has to win.
        QTest::newRow("the exact spelling first, Windows") << two << "/srv/docs" << true << "/srv/docs";
    }
    void registeredNameUnderEitherCaseRule()
    {
        QFETCH(QStringList, stored);
        QFETCH(QString, asked);
        QFETCH(bool, caseInsensitive);
        QFETCH(QString, expected);
        for (const QString& path : std::as_const(stored)) {
            QVERIFY(registry.addEncryptedFolder(path, QStringLiteral("password1")));
        }
        // The lookup works on this list and is told the case rule, so the Windows and Linux rows
        // both run on whatever system builds the test.
        const QStringList names = registry.encryptedFolders();
        const std::optional<QString> name =
            FolderRegistry::registeredName(names, asked, caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
        QCOMPARE(name.value_or(QString()), expected);
    }

    void passwordForms_data()
    {
        QTest::addColumn<QVariant>("stored"); // a raw pwd value; "verifier:<pw>" stands for a verifier of <pw>
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("matches");
        QTest::newRow("plain, same") << QVariant("abcdef") << "abcdef" << true;
        QTest::newRow("plain, other case") << QVariant("abcdef") << "ABCDEF" << false;
        QTest::newRow("plain, trailing space") << QVariant("abcdef") << "abcdef " << false;
        QTest::newRow("verifier, same") << QVariant("verifier:密码123456") << "密码123456" << true;
        QTest::newRow("verifier, other") << QVariant("verifier:密码123456") << "密码123457" << false;
        QTest::newRow("verifier text typed as password")
            << QVariant("verifier:abcdef") << QString() /* the stored text itself */ << false;
        // A null QString variant puts a null into pwd, and neither typed text in these two rows
        // may match it.
        QTest::newRow("null") << QVariant(QMetaType::fromType<QString>()) << "" << false;
        QTest::newRow("null, typed text") << QVariant(QMetaType::fromType<QString>()) << "abcdef" << false;
    }
    void passwordForms()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, typed);
        QFETCH(bool, matches);
        const QString path = QStringLiteral("E:/folder");
        QVariant raw = stored;
        // Cuts off the nine characters of the prefix and stores a real verifier of the rest, so
        // "verifier:abcdef" becomes a verifier of "abcdef". It has to be made at run time because
        // its salt differs from call to call.
        if (!stored.isNull() && stored.toString().startsWith(QLatin1String("verifier:"))) {
            raw = PasswordVerifier::create(stored.toString().mid(9));
            // A null typed text means that the stored verifier itself is typed. This must not
            // match: the check has to hash what was typed, not compare it with the column.
            if (typed.isNull()) {
                typed = raw.toString();
            }
        }
        // Bypasses addEncryptedFolder, which would turn the password into a verifier, so that
        // plain and null values can reach the column.
        QVERIFY(RegistryFixture::insertRaw(path, raw, 1));
        QCOMPARE(registry.isPasswordCorrect(path, typed), matches);
    }

    // Two rows with the same password must hold different texts, so equal passwords can't be
    // spotted by comparing rows. The column is read directly because the registry's password check
    // would accept both either way.
    void freshSaltPerRow()
    {
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/one"), QStringLiteral("same-password")));
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/two"), QStringLiteral("same-password")));
        const QString one = RegistryFixture::storedPassword(QStringLiteral("C:/one")).toString();
        const QString two = RegistryFixture::storedPassword(QStringLiteral("C:/two")).toString();
        QVERIFY(one.startsWith(QLatin1String("$argon2id$")));
        QVERIFY(two.startsWith(QLatin1String("$argon2id$")));
        QVERIFY(one != two);
        QVERIFY(!one.contains(QLatin1String("same-password")));
    }

    // The last argument of insertRaw is the flag. A row with 0 is not reported as encrypted, yet
    // its password still matches and its path is still taken: adding it again is refused and
    // leaves one row.
    void flagOtherThanOne()
    {
        const QString path = QStringLiteral("F:/odd");
        QVERIFY(RegistryFixture::insertRaw(path, QStringLiteral("abcdef"), 0));
        QVERIFY(!registry.isEncryptedFolder(path));
        QVERIFY(registry.isPasswordCorrect(path, QStringLiteral("abcdef")));
        QVERIFY(!registry.addEncryptedFolder(path, QStringLiteral("another")));
        QCOMPARE(RegistryFixture::rowCount(), 1);
    }

    void removeAbsentPath()
    {
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/kept"), QStringLiteral("password1")));
        QVERIFY(registry.removeFolder(QStringLiteral("C:/absent")));
        QCOMPARE(RegistryFixture::rowCount(), 1);
    }

    // The folders a, b and c get ids 1, 2 and 3, although b is gone before c is added. Numbering
    // from the highest id still present would give c the 2, and an id remembered for b would then
    // lead to another folder.
    void idsAreNeverReused()
    {
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/a"), QStringLiteral("password1")));
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/b"), QStringLiteral("password1")));
        QVERIFY(registry.removeFolder(QStringLiteral("C:/b")));
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/c"), QStringLiteral("password1")));
        QCOMPARE(registry.folderPathForId(1), std::optional<QString>(QStringLiteral("C:/a")));
        QVERIFY(!registry.folderPathForId(2).has_value());
        QCOMPARE(registry.folderPathForId(3), std::optional<QString>(QStringLiteral("C:/c")));
        QVERIFY(!registry.folderPathForId(4).has_value());
        QVERIFY(!registry.folderPathForId(-1).has_value());
    }

    // Rows stored D: before C: appear in id order on the first load and in name order after a reload.
    void listQueries()
    {
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("D:/later"), QStringLiteral("password1")));
        QVERIFY(registry.addEncryptedFolder(QStringLiteral("C:/earlier"), QStringLiteral("password2")));
        QSqlQueryModel model;
        registry.loadFolderList(&model);
        QCOMPARE(model.columnCount(), 3);
        QCOMPARE(model.record().fieldName(0), QStringLiteral("id"));
        QCOMPARE(model.record().fieldName(1), QStringLiteral("name"));
        QCOMPARE(model.record().fieldName(2), QStringLiteral("pwd"));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("D:/later"));
        QCOMPARE(model.index(1, 1).data().toString(), QStringLiteral("C:/earlier"));

        // This has to follow the load, because QSqlQueryModel refuses a header for a column it
        // does not have yet. The reload must then keep the text.
        model.setHeaderData(1, Qt::Horizontal, QStringLiteral("文件夹列表"));
        registry.reloadFolderList(&model);
        // The reload drops pwd and keeps id and name at columns 0 and 1. C:/earlier was added
        // second, so its row comes first but carries id 2.
        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("文件夹列表"));
        QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("C:/earlier"));
        QCOMPARE(model.index(0, 0).data().toInt(), 2);
        QCOMPARE(model.index(1, 1).data().toString(), QStringLiteral("D:/later"));
    }

private:
    std::unique_ptr<RegistryFixture> fixture;
    // Lives as long as the test object and is constructed before init() has opened any database,
    // so one instance serves a succession of fixtures.
    FolderRegistry registry;
};

QTEST_GUILESS_MAIN(TestFolderRegistry)
#include "tst_folderregistry.moc"
