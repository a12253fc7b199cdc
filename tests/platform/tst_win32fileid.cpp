// How Windows' file identifiers become the stored identity (platform/Win32FileId.h): pure arithmetic, tested here on
// every platform; tst_nativefiles_win checks the calls behind it under Wine.
#include "platform/Win32FileId.h"

#include <QObject>
#include <QTest>

#include <set>

using u64 = unsigned long long;

class TestWin32FileId : public QObject
{
    Q_OBJECT

private slots:
    // A record written by the version that read only GetFileInformationByHandle must match what FileIdInfo gives for
    // the same file now.
    void sameAsTheOlderCall_data()
    {
        QTest::addColumn<u64>("serial64");
        QTest::addColumn<u64>("fileId");
        QTest::addColumn<u64>("oldSerial");
        QTest::addColumn<u64>("oldIndex");

        // NTFS: a 64-bit serial whose lower half is the 32-bit one; the file reference (sequence number in the top 16
        // bits) as the identifier's lower half.
        QTest::newRow("NTFS") << 0x5E2A1C03D4B7F019ull << 0x000300000001A2B4ull << 0xD4B7F019ull
                              << 0x000300000001A2B4ull;
        QTest::newRow("NTFS, serial with the top bit set")
            << 0xF0000000F0000000ull << 0x1ull << 0xF0000000ull << 0x1ull;
        // FAT and exFAT have a 32-bit serial only.
        QTest::newRow("FAT") << 0x00000000A1B2C3D4ull << 0x40ull << 0xA1B2C3D4ull << 0x40ull;
    }

    void sameAsTheOlderCall()
    {
        QFETCH(u64, serial64);
        QFETCH(u64, fileId);
        QFETCH(u64, oldSerial);
        QFETCH(u64, oldIndex);

        const FileIdentity now = Win32FileId::fromFileIdInfo(serial64, fileId, 0);
        const FileIdentity before = Win32FileId::fromFileIndex(static_cast<unsigned long>(oldSerial),
                                                               static_cast<unsigned long>(oldIndex >> 32),
                                                               static_cast<unsigned long>(oldIndex & 0xFFFFFFFFull));
        QVERIFY(now.known());
        QCOMPARE(now.volume, oldSerial);
        QCOMPARE(now.index, oldIndex);
        QVERIFY(now == before);
    }

    // ReFS: identifiers that use the upper half are mixed into 64 bits, never 0, and files that differ in either half
    // stay apart.
    void wideIdentifiers()
    {
        const u64 serial = 0x1122334455667788ull;
        const std::pair<u64, u64> ids[] = {
            {0x1ull, 0x1ull},
            {0x2ull, 0x1ull},
            {0x1ull, 0x2ull},
            {0x0ull, 0x1ull},
            {0x1ull, 0x100000000ull},
            {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
            {0x000000000000A2B4ull, 0x0000000000000003ull},
            {0x000300000000A2B4ull, 0x0ull}, // NTFS-shaped, for comparison: kept as it is
        };
        std::set<u64> indexes;
        for (const auto& [lower, upper] : ids) {
            const FileIdentity identity = Win32FileId::fromFileIdInfo(serial, lower, upper);
            QVERIFY(identity.known());
            QCOMPARE(identity.volume, 0x55667788ull);
            QVERIFY(identity.index != 0);
            if (upper != 0) {
                QVERIFY2(identity.index != lower, "the upper half must count");
            }
            // The same file gives the same identity every time.
            QCOMPARE(Win32FileId::fromFileIdInfo(serial, lower, upper).index, identity.index);
            indexes.insert(identity.index);
        }
        QCOMPARE(indexes.size(), std::size(ids));
    }

    // An identifier of 0 (redirectors, some shares, folders shared with a virtual machine) is not known, whichever
    // call gave it and whatever the serial: two such files must not pass for one.
    void zeroIsUnknown_data()
    {
        QTest::addColumn<bool>("fileIdInfo");
        QTest::addColumn<u64>("serial");
        QTest::newRow("FileIdInfo, serial 0") << true << 0ull;
        QTest::newRow("FileIdInfo, a serial") << true << 0x0123456789ABCDEFull;
        QTest::newRow("older call, serial 0") << false << 0ull;
        QTest::newRow("older call, a serial") << false << 0x89ABCDEFull;
    }

    void zeroIsUnknown()
    {
        QFETCH(bool, fileIdInfo);
        QFETCH(u64, serial);
        const FileIdentity identity = fileIdInfo ? Win32FileId::fromFileIdInfo(serial, 0, 0)
                                                 : Win32FileId::fromFileIndex(static_cast<unsigned long>(serial), 0, 0);
        QVERIFY(!identity.known());
        QCOMPARE(identity.volume, 0ull);
        QCOMPARE(identity.index, 0ull);
    }
};

QTEST_GUILESS_MAIN(TestWin32FileId)
#include "tst_win32fileid.moc"
