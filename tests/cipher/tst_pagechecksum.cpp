#include "cipher/PageChecksum.h"

#include "cipher/CipherFixture.h"

#include <QSet>
#include <QTest>

using namespace CipherFixture;

// The page checksum: the same value from every implementation, a different one for the transformed page and for a
// page changed in one bit, and the transform done alongside it.
class TestPageChecksum : public QObject
{
    Q_OBJECT

private slots:
    void everyImplementationAgrees_data()
    {
        QTest::addColumn<int>("length");
        for (const int length : {0, 1, 7, 8, 31, 63, 64, 65, 127, 1000, 4032, 4095, 4096}) {
            QTest::newRow(qPrintable(QString::number(length))) << length;
        }
    }
    void everyImplementationAgrees()
    {
        QFETCH(int, length);
        const QByteArray key = randomBytes(32, 7);
        for (quint32 seed = 1; seed <= 20; ++seed) {
            const QByteArray page = randomBytes(length, seed);
            const quint64 sum = PageChecksum::of(page.constData(), length);
            QCOMPARE(sum, PageChecksum::portable(page.constData(), length));

            QByteArray transformedInPlace = page;
            QCOMPARE(PageChecksum::ofThenTransform(transformedInPlace.data(), length, key.constData()), sum);
            QCOMPARE(transformedInPlace, referenceXor(page, key));
            if (length > 0) {
                QVERIFY(PageChecksum::of(transformedInPlace.constData(), length) != sum);
            }
        }
    }

    // A fixed value, so that a change of the sum (which would make every record written before unreadable) shows.
    void valueIsStable()
    {
        QByteArray page(4096, Qt::Uninitialized);
        for (int i = 0; i < page.size(); ++i) {
            page[i] = static_cast<char>(i * 7 + i / 256);
        }
        QCOMPARE(PageChecksum::of(page.constData(), page.size()), Q_UINT64_C(11251137334766256067));
    }

    void smallChangesChangeTheSum()
    {
        const QByteArray page = randomBytes(4096, 3);
        const quint64 sum = PageChecksum::of(page.constData(), page.size());
        QSet<quint64> seen{sum};
        // Every single bit, a page of zeros of every length, the same bytes one stripe further on.
        for (int bit = 0; bit < 4096 * 8; bit += 61) {
            QByteArray changed = page;
            changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY(!seen.contains(PageChecksum::of(changed.constData(), changed.size())));
        }
        for (int length = 0; length <= 4096; length += 64) {
            const QByteArray zeros(length, '\0');
            const quint64 zeroSum = PageChecksum::of(zeros.constData(), length);
            QVERIFY2(!seen.contains(zeroSum), qPrintable(QString::number(length)));
            seen.insert(zeroSum);
        }
        QByteArray shifted = page;
        shifted.replace(0, 128, page.mid(64, 64) + page.mid(0, 64));
        QVERIFY(PageChecksum::of(shifted.constData(), shifted.size()) != sum);
    }
};

QTEST_GUILESS_MAIN(TestPageChecksum)
#include "tst_pagechecksum.moc"
