/*
 * Checks the folder cipher from the bottom up: the key made from a password, the XOR over a
 * buffer, one file changed in place, the listing of a tree, and the walk over that list. Expected
 * bytes come from referenceXor, so the cipher's output is compared with a separate computation and
 * not with itself. Cases that touch the disk build their files in a temporary folder of their own,
 * list them, run the transform and read the files back. A slot whose name ends in _data supplies
 * the rows that the slot of the same name fetches column by column. The key is the only state the
 * cases share, and it is constant, so they do not depend on their order.
 */
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/XorCipher.h"

#include "cipher/CipherFixture.h"
#include "support/ImmutableFile.h"

#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace CipherFixture;

class TestFolderCipher : public QObject
{
    Q_OBJECT

private:
    // Made by the function that deriveKey() checks, but the transform and the reference get the
    // same bytes, so a wrong derivation shows only in that case's rows.
    const QByteArray key = FolderCipher::deriveKey(QStringLiteral("测试 password"));

    // Creates each file under root with content of its own; returns the contents by absolute path.
    static QHash<QString, QByteArray> makeFiles(const QString& root, const QStringList& relativePaths)
    {
        QHash<QString, QByteArray> contents;
        // Gives files different lengths as well as different bytes: "B.txt" as the first name
        // yields 5 name bytes plus 101 random ones, 106 in all. Content that landed in the wrong
        // file would therefore be noticed.
        quint32 seed = 1;
        for (const QString& relative : relativePaths) {
            const QString path = root + QLatin1Char('/') + relative;
            const QByteArray content = relative.toUtf8() + randomBytes(100 + seed, seed);
            ++seed;
            // Nothing here creates the folders in names such as x/z/3.txt, so writeFile has to
            // make them.
            if (!writeFile(path, content)) {
                // QVERIFY returns without a value and cannot be used in a helper that returns one,
                // so a failed setup ends the whole test program.
                qFatal("cannot create %s", qPrintable(path));
            }
            // The key is the path exactly as joined here. Lookups must spell the root the same
            // way, since nothing resolves links or relative parts.
            contents.insert(path, content);
        }
        return contents;
    }

    // Keeps the order given, so comparing the result with a listing checks the order of the walk
    // as well as which files are in it.
    static QStringList absolute(const QString& root, const QStringList& relativePaths)
    {
        QStringList paths;
        for (const QString& relative : relativePaths) {
            paths.append(root + QLatin1Char('/') + relative);
        }
        return paths;
    }

private slots:
    void deriveKey_data()
    {
        // The password is a column of its own, apart from the row name, so the spaces that matter
        // in some rows reach deriveKey() unchanged.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("digestHex");
        // FIPS 180-4 examples (NIST's SHA-256 example values for "abc" and the empty message).
        QTest::newRow("abc") << "abc" << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("empty message") << ""
                                       << QByteArray(
                                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        // The others from `printf '%s' PASSWORD | sha256sum` over the password's UTF-8 bytes.
        QTest::newRow("chinese") << "密码123"
                                 << QByteArray("5a75e520515bf7695cd356454c4edb05ce925e230acf6c881701b7b8444dcbed");
        // Together with the next row, this fails if the password is trimmed: " abc" would then
        // give the digest of the "abc" row.
        QTest::newRow("leading space") << " abc"
                                       << QByteArray(
                                              "d92b1cb3a32147b86a4db0647e4bf6eda6cf160fd3b2da264c5b088c9f9ccbfa");
        QTest::newRow("trailing space") << "abc "
                                        << QByteArray(
                                               "5488613c42b0d34d60f7aa9e94be317a3ee102a2bbd91ccc73cc79fbc2269955");
        // Longer than one 64-byte SHA-256 block: 1000 bytes are 15 full blocks and 40 bytes more.
        QTest::newRow("1000 characters") << QString(1000, QLatin1Char('x'))
                                         << QByteArray(
                                                "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f");
    }
    void deriveKey()
    {
        QFETCH(QString, password);
        QFETCH(QByteArray, digestHex);
        const QByteArray derived = FolderCipher::deriveKey(password);
        // The key is the raw digest, not its hex text: 64 hex digits stand for 32 bytes, and
        // keyLength has to agree.
        QCOMPARE(derived.size(), FolderCipher::keyLength);
        QCOMPARE(derived.toHex(), digestHex);
    }

    // The transform works 64 bytes at a time: lengths on either side of that, and buffers that start anywhere in
    // memory (a chunk's position in its file is a multiple of 32, its address need not be).
    void transformMatchesReference_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<int>("offset");
        // The loop variable is qint64 although the list holds ints, because a value streamed into
        // a row must have exactly its column's type. The last length, 4141, is 64 full blocks of
        // 64 bytes and a tail of 45, which is longer than one 32-byte key.
        for (const qint64 length : {0, 1, 31, 32, 63, 64, 65, 127, 128, 4096, 4096 + 45}) {
            for (const int offset : {0, 1, 8, 15}) {
                QTest::addRow("%lld bytes at +%d", static_cast<long long>(length), offset) << length << offset;
            }
        }
    }
    void transformMatchesReference()
    {
        QFETCH(qint64, length);
        QFETCH(int, offset);
        const QByteArray plain = randomBytes(length, 11);
        // The bytes around the data are guards. For 31 bytes at +15 the buffer has 62 bytes: the
        // transform may change 15 to 45, and a wide write that runs over would show in 0 to 14 or
        // 46 to 61.
        QByteArray buffer = QByteArray(offset, 'x') + plain + QByteArray(16, 'y');
        XorCipher::transform(buffer.data() + offset, length, key);
        // The reference sees only the plain bytes and the key, so the result must be the same at
        // any offset: the key starts with the first byte of the range, wherever that lies in
        // memory.
        QVERIFY(buffer.mid(offset, length) == referenceXor(plain, key));
        QCOMPARE(buffer.left(offset), QByteArray(offset, 'x'));
        QCOMPARE(buffer.mid(offset + length), QByteArray(16, 'y'));
    }

    void transformFileMatchesReference_data()
    {
        QTest::addColumn<qint64>("size");
        // Held as qint64 so that the sums below have the column's type.
        const qint64 chunk = FolderCipher::chunkSize;
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("1 byte") << qint64(1);
        QTest::newRow("31 bytes") << qint64(31);
        QTest::newRow("32 bytes") << qint64(32);
        QTest::newRow("33 bytes") << qint64(33);
        QTest::newRow("chunk - 1") << chunk - 1;
        QTest::newRow("chunk") << chunk;
        QTest::newRow("chunk + 1") << chunk + 1;
        // Ends in a chunk of 17 bytes, shorter than the key, after three full ones. The key has to
        // run on across the chunk borders as if the file were one buffer.
        QTest::newRow("3 chunks + 17") << 3 * chunk + 17;
    }
    void transformFileMatchesReference()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file.bin"));
        const QByteArray plain = randomBytes(size, 7);
        QVERIFY(writeFile(path, plain));

        QString error;
        // Changes the file in place. The same call further down undoes it, because XOR with the
        // same key is its own inverse: 0x41 ^ 0x0F is 0x4E, and 0x4E ^ 0x0F is 0x41 again.
        QVERIFY2(FolderCipher::transformFile(path, key, &error), qPrintable(error));
        const QByteArray encrypted = readFile(path);
        // No header or padding is added, so nothing in the size tells a transformed file from a
        // plain one.
        QCOMPARE(encrypted.size(), plain.size());
        QVERIFY(encrypted == referenceXor(plain, key));

        QVERIFY2(FolderCipher::transformFile(path, key, &error), qPrintable(error));
        QVERIFY(readFile(path) == plain);
    }

    // The output depends on content and key alone. The two files differ in name and folder, so
    // anything taken from the path would make them differ.
    void equalFilesGiveEqualOutput()
    {
        QTemporaryDir dir;
        const QByteArray plain = randomBytes(5000, 3);
        const QString first = dir.filePath(QStringLiteral("first"));
        const QString second = dir.filePath(QStringLiteral("sub/second"));
        QVERIFY(writeFile(first, plain) && writeFile(second, plain));
        QVERIFY(FolderCipher::transformFile(first, key));
        QVERIFY(FolderCipher::transformFile(second, key));
        QVERIFY(readFile(first) == readFile(second));
        // A transform that did nothing would also leave the two files equal; this rules that out.
        QVERIFY(readFile(first) != plain);
    }

    void fileThatCannotBeOpened_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only") << "immutable"
                                   << "只读文件";
        QTest::newRow("missing") << "missing"
                                 << "文件不存在";
        QTest::newRow("a folder") << "folder"
                                  << "不是普通文件";
    }
    void fileThatCannotBeOpened()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("target"));
        const QByteArray plain = randomBytes(300, 5);
        // Declared outside the branch so that the file stays immutable during the checks, and
        // after dir so that it is destroyed first, before the temporary folder is removed.
        std::unique_ptr<ImmutableFile> immutable;
        if (kind == QLatin1String("immutable")) {
            QVERIFY(writeFile(path, plain));
            immutable = std::make_unique<ImmutableFile>(path);
            // If the file could not be made immutable, the case ends here and not at a later line
            // with a misleading message.
            QVERIFY(immutable->isSet());
        } else if (kind == QLatin1String("folder")) {
            // The "missing" row has no branch: the path is simply never created.
            QVERIFY(QDir().mkdir(path));
        }

        QString error;
        QVERIFY(!FolderCipher::transformFile(path, key, &error));
        QCOMPARE(error, reason);
        // The check before a walk keeps the reason its own open found, for the command to show.
        const JournaledWalk::Plan plan = JournaledWalk::plan(dir.path(), {QStringLiteral("target")}, key);
        QCOMPARE(plan.unopenable.size(), 1);
        // The plan was given a name below the folder, yet it reports the problem by its full path.
        QCOMPARE(plan.unopenable.first().path, path);
        QCOMPARE(plan.unopenable.first().reason, reason);
        if (kind == QLatin1String("immutable")) {
            QVERIFY(readFile(path) == plain);
        } else if (kind == QLatin1String("missing")) {
            // A failed open must not leave an empty file behind, as opening with a create flag
            // would.
            QVERIFY(!QFileInfo::exists(path));
        }
    }

    // The files of a folder come before its subfolders, and case is ignored: a.txt precedes B.txt
    // although 'B' (0x42) is the smaller byte, and x with all below it precedes Y. The files are
    // created in a different order, so creation order cannot pass for the right one.
    void walkOrder()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        makeFiles(root, {"B.txt", "a.txt", "Y/2.txt", "x/1.txt", "x/z/3.txt"});
        const QStringList expected = absolute(root, {"a.txt", "B.txt", "x/1.txt", "x/z/3.txt", "Y/2.txt"});
        QCOMPARE(FolderCipher::listFiles(root), expected);
        QCOMPARE(FolderCipher::countFiles(root), 5);
    }

    void walkOrderIsQDirOrder()
    {
        // The listing reads folders itself; its order must stay QDir's by-name-ignoring-case order.
        QTemporaryDir dir;
        const QString root = dir.path();
        // Names on which simpler orders would go wrong. By bytes A.Txt2 comes before a.txt;
        // ignoring case it comes after, being the same name with one character more.
        const QStringList names = {"a.txt",
                                   "B.txt",
                                   "_under",
                                   "Zeta",
                                   "ärger",
                                   "Ölfass",
                                   "中文.txt",
                                   "10.txt",
                                   "9.txt",
                                   "~tilde",
                                   "file-1",
                                   "file_1",
                                   "File2",
                                   "a b",
                                   "A.Txt2",
                                   "émile"};
        QStringList relative;
        for (const QString& name : names) {
            // Each name is used twice, for a file and within the name of a folder holding one
            // file, so the order of folders is tested with the same characters.
            relative << name << QStringLiteral("d-%1/f").arg(name);
        }
        makeFiles(root, relative);

        QStringList expected;
        const QDir top(root);
        for (const QFileInfo& info : top.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
            expected << info.absoluteFilePath();
        }
        for (const QFileInfo& info :
             top.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
            // Each of these folders holds just the file f, so its path can be added without
            // listing the folder.
            expected << info.absoluteFilePath() + QStringLiteral("/f");
        }
        // 16 names give 32 paths. Without this check, names that QDir left out could be missing
        // from both lists unnoticed.
        QCOMPARE(expected.size(), 2 * names.size());
        QCOMPARE(FolderCipher::listFiles(root), expected);
    }

    void deepTreeKeepsDepthFirstOrder()
    {
        // Folders further down are listed in parts, side by side; put together, the parts must give the order of one
        // walk from the top, files before the folders of each level.
        QTemporaryDir dir;
        const QString root = dir.path();
        QStringList relative;
        // Index n holds the names of the folders inside a folder at depth n. They are unsorted and
        // of mixed case, so the order of creation differs from the order expected.
        const QStringList levels[] = {{"b", "A", "c"}, {"y", "X"}, {"q", "P", "r"}, {"n", "M"}};
        // A std::function, captured by reference, because the lambda has to call itself.
        std::function<void(const QString&, int)> add = [&](const QString& prefix, int level) {
            relative << prefix + QStringLiteral("z.txt") << prefix + QStringLiteral("Y.txt");
            // There are four sets of names, so folders at depth 4 get their two files and no
            // subfolders; going further would read past the array.
            if (level < 4) {
                for (const QString& name : levels[level]) {
                    add(prefix + name + QLatin1Char('/'), level + 1);
                }
            }
        };
        add(QString(), 0);
        makeFiles(root, relative);

        // The plain recursive walk that the listing is measured against: the files of a folder,
        // then each subfolder with everything below it.
        std::function<void(const QString&, QStringList&)> walk = [&](const QString& folder, QStringList& out) {
            const QDir here(folder);
            for (const QFileInfo& info : here.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
                out << info.absoluteFilePath();
            }
            for (const QFileInfo& info :
                 here.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
                walk(info.absoluteFilePath(), out);
            }
        };
        QStringList expected;
        walk(root, expected);
        // Shows that the reference walk found everything: 64 folders with two files each make 128
        // paths.
        QCOMPARE(expected.size(), relative.size());
        QCOMPARE(FolderCipher::listFiles(root), expected);
        const FolderCipher::Tree tree = FolderCipher::listTree(root);
        // The leading 1 is the root, which counts as a folder of the tree; with 3, 6, 18 and 36
        // below it the total is 64.
        QCOMPARE(tree.folders.size(), 1 + 3 + 3 * 2 + 3 * 2 * 3 + 3 * 2 * 3 * 2);
    }

    // A hidden folder is not entered at all, so the files inside .cache are left out even where
    // their own names, or the folder just above them, are not hidden.
    void hiddenAndSpecialEntriesAreSkipped()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QHash<QString, QByteArray> contents =
            makeFiles(root, {"shown.txt", ".hidden.txt", ".cache/inside.txt", ".cache/visible/below.txt"});
        // A pipe is neither file nor folder; opening it for writing would wait for a reader.
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);
        const QStringList expected = absolute(root, {"shown.txt"});
        QCOMPARE(FolderCipher::listFiles(root), expected);
        QCOMPARE(FolderCipher::countFiles(root), 1);

        QVERIFY(FolderCipher::transformFiles(FolderCipher::listFiles(root), key).ok());
        // Covers the skipped files too: one of the four must be transformed and the other three
        // must keep their bytes. The pipe is not among them, as reading it would block.
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            const bool listed = expected.contains(it.key());
            QVERIFY2(readFile(it.key()) == (listed ? referenceXor(it.value(), key) : it.value()), qPrintable(it.key()));
        }
    }

    // The rules for hidden entries and links apply to what lies below the chosen folder, not to
    // the folder itself.
    void chosenFolderItself_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("hidden folder") << false;
        QTest::newRow("symbolic link to a folder") << true;
    }
    void chosenFolderItself()
    {
        QFETCH(bool, throughLink);
        QTemporaryDir dir;
        const QString hidden = dir.filePath(QStringLiteral(".secret"));
        makeFiles(hidden, {"one.txt", "sub/two.txt"});
        QString root = hidden;
        if (throughLink) {
            root = dir.filePath(QStringLiteral("link"));
            QVERIFY(QFile::link(hidden, root));
        }
        // The paths start with the root as it was passed in. Through the link they begin with the
        // link's path, not with that of the hidden folder it points to.
        QCOMPARE(FolderCipher::listFiles(root), absolute(root, {"one.txt", "sub/two.txt"}));
        QCOMPARE(FolderCipher::countFiles(root), 2);
    }

    void linksBelowAreNotFollowed()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        const QString outside = dir.filePath(QStringLiteral("outside"));
        const QHash<QString, QByteArray> outsideContents = makeFiles(outside, {"secret.txt", "folder/inner.txt"});
        const QHash<QString, QByteArray> own = makeFiles(root, {"own.txt", "sub/deep.txt"});
        QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), root + QStringLiteral("/file-link.txt")));
        QVERIFY(QFile::link(outside + QStringLiteral("/folder"), root + QStringLiteral("/folder-link")));
        // This link and the next lead to the same folder, one by an absolute target and one by a
        // relative one. A walk that followed either would come back to the root without end.
        QVERIFY(QFile::link(root, root + QStringLiteral("/sub/loop-to-root")));
        QVERIFY(QFile::link(QStringLiteral(".."), root + QStringLiteral("/sub/loop-to-parent")));

        const QStringList files = FolderCipher::listFiles(root);
        QCOMPARE(files, absolute(root, {"own.txt", "sub/deep.txt"}));
        QCOMPARE(FolderCipher::countFiles(root), 2);
        QCOMPARE(FolderCipher::transformFiles(files, key).transformed, 2);
        for (auto it = outsideContents.cbegin(); it != outsideContents.cend(); ++it) {
            QVERIFY2(readFile(it.key()) == it.value(), qPrintable(it.key()));
        }
        // Also shows that no file was reached twice, since a second pass would have restored its
        // original bytes.
        for (auto it = own.cbegin(); it != own.cend(); ++it) {
            QVERIFY2(readFile(it.key()) == referenceXor(it.value(), key), qPrintable(it.key()));
        }
    }

    // Two names share one set of bytes, so transforming once per name would XOR twice and give
    // back the plain content. The bytes must change once for both names together.
    void hardLinkedFileIsTransformedOnce()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QHash<QString, QByteArray> contents = makeFiles(root, {"a/file.txt", "c.txt"});
        const QString first = root + QStringLiteral("/a/file.txt");
        const QString second = root + QStringLiteral("/b/same.txt");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/b")));
        QCOMPARE(::link(QFile::encodeName(first).constData(), QFile::encodeName(second).constData()), 0);

        const QStringList files = FolderCipher::listFiles(root);
        QCOMPARE(files, absolute(root, {"c.txt", "a/file.txt", "b/same.txt"}));
        QCOMPARE(FolderCipher::countFiles(root), 3);
        const FolderCipher::WalkResult result = FolderCipher::transformFiles(files, key);
        QVERIFY(result.ok());
        // Counts paths, not distinct files: both names of the linked file are included, which
        // keeps the total equal to countFiles().
        QCOMPARE(result.transformed, 3);
        QVERIFY(readFile(first) == referenceXor(contents.value(first), key));
        // Compared with the content stored for the first name, because the link was made
        // afterwards and has no entry of its own.
        QVERIFY(readFile(second) == referenceXor(contents.value(first), key));
    }

    void countEqualsFilesTransformedAndProgress()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QStringList relative;
        // Makes 4 * 3 * 2 = 24 files at two depths, so the count has to include nested folders.
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                relative << QStringLiteral("d%1/e%2/f.txt").arg(i).arg(j)
                         << QStringLiteral("d%1/g%2.txt").arg(i).arg(j);
            }
        }
        const QHash<QString, QByteArray> contents = makeFiles(root, relative);

        const QStringList files = FolderCipher::listFiles(root);
        QList<qsizetype> reports;
        // The callback appends to the list without a lock, so this relies on its calls not
        // overlapping.
        const FolderCipher::WalkResult result =
            FolderCipher::transformFiles(files, key, [&reports](qsizetype done) { reports.append(done); });
        QVERIFY(result.ok());
        QCOMPARE(FolderCipher::countFiles(root), relative.size());
        QCOMPARE(files.size(), relative.size());
        QCOMPARE(result.transformed, relative.size());
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), relative.size());
        // The number of reports is left open: they may skip or repeat values but must not go down,
        // and the last must be the total.
        QVERIFY(std::is_sorted(reports.cbegin(), reports.cend()));
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QVERIFY2(readFile(it.key()) == referenceXor(it.value(), key), qPrintable(it.key()));
        }
    }

    void nothingToWalk_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing folder") << "missing";
        QTest::newRow("empty folder") << "empty";
        QTest::newRow("a file, not a folder") << "file";
    }
    void nothingToWalk()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chosen"));
        if (kind == QLatin1String("empty")) {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(path, "content"));
        }
        QCOMPARE(FolderCipher::countFiles(path), 0);
        QVERIFY(FolderCipher::listFiles(path).isEmpty());
        QList<qsizetype> reports;
        const FolderCipher::WalkResult result =
            FolderCipher::transformFiles(FolderCipher::listFiles(path), key, [&reports](qsizetype done) {
                reports.append(done);
            });
        QVERIFY(result.ok());
        QCOMPARE(result.transformed, 0);
        // An empty walk still reports once, with 0, so a caller waiting for progress hears from
        // it.
        QCOMPARE(reports, QList<qsizetype>{0});
        // A chosen path that names a file counts as an empty tree, and the file is not transformed
        // in its place.
        if (kind == QLatin1String("file")) {
            QCOMPARE(readFile(path), QByteArray("content"));
        }
    }

    // Two different problems in one list: the check must go on after the first and report both, in
    // the order of the list.
    void checkBeforeWalkReportsEveryProblem()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QHash<QString, QByteArray> contents = makeFiles(root, {"a.txt", "b-locked.txt", "c-gone.txt", "d.txt"});
        // Listed before the file is removed, so that the list still names it, as when a file
        // disappears between listing and walk.
        const QStringList files = FolderCipher::listTree(root).files;
        ImmutableFile locked(root + QStringLiteral("/b-locked.txt"));
        QVERIFY(locked.isSet());
        QVERIFY(QFile::remove(root + QStringLiteral("/c-gone.txt")));

        const QList<FileProblem> problems = JournaledWalk::plan(root, files, key).unopenable;
        QCOMPARE(problems.size(), 2);
        QCOMPARE(problems.at(0).path, root + QStringLiteral("/b-locked.txt"));
        QCOMPARE(problems.at(0).reason, QStringLiteral("只读文件"));
        QCOMPARE(problems.at(1).path, root + QStringLiteral("/c-gone.txt"));
        QCOMPARE(problems.at(1).reason, QStringLiteral("文件不存在"));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/c-gone.txt")));
        // Neither the locked file nor the good ones around it may change, since planning only
        // looks.
        for (const QString& path : {QStringLiteral("a.txt"), QStringLiteral("b-locked.txt"), QStringLiteral("d.txt")}) {
            QVERIFY2(readFile(root + QLatin1Char('/') + path) == contents.value(root + QLatin1Char('/') + path),
                     qPrintable(path));
        }
    }

    void fileThatCannotBeOpenedStopsTheWalkBeforeAnythingChanges()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QHash<QString, QByteArray> contents = makeFiles(root, {"a.txt", "b.txt", "c.txt"});
        const QStringList files = FolderCipher::listFiles(root);
        // The middle file is the one locked. A walk that opened files only as it reached them
        // would already have transformed a.txt by then.
        ImmutableFile locked(files.at(1));
        QVERIFY(locked.isSet());

        QList<qsizetype> reports;
        const FolderCipher::WalkResult result =
            FolderCipher::transformFiles(files, key, [&reports](qsizetype done) { reports.append(done); });
        QVERIFY(!result.ok());
        QCOMPARE(result.transformed, 0);
        QCOMPARE(result.failedPath, files.at(1));
        QCOMPARE(result.error, QStringLiteral("只读文件"));
        // True here because nothing was written to the file, so it still holds its original bytes.
        QVERIFY(result.failedFileRestored);
        QCOMPARE(reports, QList<qsizetype>{0});
        for (const QString& path : files) {
            QVERIFY2(readFile(path) == contents.value(path), qPrintable(path));
        }
    }
};

// Runs the slots under QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestFolderCipher)
#include "tst_foldercipher.moc"
