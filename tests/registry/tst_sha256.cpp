#include "registry/Sha256.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

// The record's digest must stay the SHA-256 that records of earlier versions were stamped with.
class TestSha256 : public QObject
{
    Q_OBJECT

private slots:
    // FIPS 180-4's examples (NIST, "SHA256.pdf" of the example values): one block, and two blocks.
    void publishedValues_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("448 bits") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                  << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }

    void publishedValues()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, digest);
        Sha256 hash;
        hash.addData(message);
        QCOMPARE(hash.result().toHex(), digest);
    }

    // Every length around the block and padding boundaries, and a long message, fed in pieces of every kind of size,
    // against Qt's own SHA-256.
    void sameAsQt_data()
    {
        QTest::addColumn<int>("piece");
        QTest::newRow("bytes one by one") << 1;
        QTest::newRow("odd pieces") << 7;
        QTest::newRow("blocks") << 64;
        QTest::newRow("a block and a byte") << 65;
        QTest::newRow("large pieces") << 4096;
    }

    void sameAsQt()
    {
        QFETCH(int, piece);
        QByteArray data(300, Qt::Uninitialized);
        QRandomGenerator random(22);
        for (char& byte : data) {
            byte = static_cast<char>(random.bounded(256));
        }
        for (qsizetype length = 0; length <= data.size(); ++length) {
            Sha256 hash;
            for (qsizetype at = 0; at < length; at += piece) {
                hash.addData(data.constData() + at, qMin<qsizetype>(piece, length - at));
            }
            QCOMPARE(hash.result(), QCryptographicHash::hash(data.left(length), QCryptographicHash::Sha256));
        }
        QByteArray large(3 * 1024 * 1024 + 13, Qt::Uninitialized);
        for (char& byte : large) {
            byte = static_cast<char>(random.bounded(256));
        }
        Sha256 hash;
        for (qsizetype at = 0; at < large.size(); at += piece * 1000) {
            hash.addData(large.constData() + at, qMin<qsizetype>(piece * 1000, large.size() - at));
        }
        QCOMPARE(hash.result(), QCryptographicHash::hash(large, QCryptographicHash::Sha256));
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
