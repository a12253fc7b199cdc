#include "registry/RowsAhead.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

// The rows of a table made ahead on a thread of their own: in order, all of them, and no more once the caller stops.
class TestRowsAhead : public QObject
{
    Q_OBJECT

private slots:
    void rowsComeInOrder_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("ahead");
        QTest::newRow("one row, made by the caller") << 1 << 2;
        QTest::newRow("two rows") << 2 << 2;
        QTest::newRow("many rows, one ahead") << 300 << 1;
        QTest::newRow("many rows, three ahead") << 300 << 3;
    }

    void rowsComeInOrder()
    {
        QFETCH(int, count);
        QFETCH(int, ahead);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<qsizetype> made; // written by the maker only, read once every row is taken
        std::atomic<bool> madeByCaller{false};
        std::vector<QByteArray> taken;
        {
            RowsAhead rows(
                count,
                [&](qsizetype row) {
                    made.push_back(row);
                    madeByCaller = madeByCaller || std::this_thread::get_id() == caller;
                    return QByteArray::number(row);
                },
                ahead);
            for (int row = 0; row < count; ++row) {
                taken.push_back(rows.take());
            }
            // All `make` did for the rows taken is seen here already.
            QCOMPARE(made.size(), size_t(count));
        }
        for (int row = 0; row < count; ++row) {
            QCOMPARE(taken[size_t(row)], QByteArray::number(row));
            QCOMPARE(made[size_t(row)], qsizetype(row));
        }
        QCOMPARE(madeByCaller.load(), count == 1);
    }

    // A caller that fails half-way (a row SQLite refused) leaves: the rows after are not made, and it does not wait
    // for them.
    void stopsWhereTheCallerStops()
    {
        std::atomic<int> made{0};
        {
            RowsAhead rows(
                100000,
                [&made](qsizetype row) {
                    ++made;
                    return QByteArray::number(row);
                },
                2);
            QCOMPARE(rows.take(), QByteArray("0"));
            QCOMPARE(rows.take(), QByteArray("1"));
        }
        // Two taken, at most two waiting and one in the making.
        QVERIFY2(made <= 5, qPrintable(QString::number(made)));
    }
};

QTEST_GUILESS_MAIN(TestRowsAhead)
#include "tst_rowsahead.moc"
