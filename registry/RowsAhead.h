#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

/// The rows of a table made on a thread of their own while the caller stores the rows before them: a file list of
/// hundreds of thousands of files is encoded (and hashed) in about as much time as SQLite takes to store it, and
/// one after the other the two add up. The rows are made in order, each by one call of `make` on that thread (so
/// that a digest fed there sees them in order), at most `ahead` of them waiting: the rows in memory stay a few,
/// whatever the files. A single row is made by take() on the caller's thread, with no thread started (and so is every
/// row where no thread can be started).
class RowsAhead
{
public:
    RowsAhead(qsizetype count, std::function<QByteArray(qsizetype row)> make, qsizetype ahead = 2);
    /// Makes no row after the one in the making (rows not taken are dropped) and waits for the thread.
    ~RowsAhead();
    RowsAhead(const RowsAhead&) = delete;
    RowsAhead& operator=(const RowsAhead&) = delete;

    /// The next row, in order, once made; everything `make` did for it (and for the rows before it) is done and seen
    /// by the caller. Only as many times as there are rows.
    [[nodiscard]] QByteArray take();

private:
    void makeRows();

    const qsizetype count;
    const std::function<QByteArray(qsizetype)> make;
    const qsizetype ahead;
    qsizetype taken = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> ready; // under `lock`
    bool stopping = false;        // under `lock`
    std::thread maker;
};
