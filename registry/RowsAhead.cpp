/*
 * Hands rows from a maker thread to the caller through a bounded queue. One mutex and one
 * condition variable serve both sides: the maker waits for room, take() waits for a row, and the
 * destructor sets a stop flag before joining.
 */
#include "registry/RowsAhead.h"

#include <system_error>
#include <utility>

RowsAhead::RowsAhead(qsizetype count, std::function<QByteArray(qsizetype row)> make, qsizetype ahead)
    : count(count), make(std::move(make)), ahead(ahead > 0 ? ahead : 1)
{
    if (count > 1) {
        try {
            maker = std::thread([this] { makeRows(); });
        } catch (const std::system_error&) {
            // No thread to be had (the process's limit): take() makes each row itself, as for a single row.
        }
    }
}

RowsAhead::~RowsAhead()
{
    if (maker.joinable()) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        maker.join();
    }
}

void RowsAhead::makeRows()
{
    for (qsizetype row = 0; row < count; ++row) {
        {
            std::unique_lock<std::mutex> guard(lock);
            // Only this thread adds rows, so the room found here is still there at the push below,
            // though the lock is released while the row is made.
            changed.wait(guard, [this] { return stopping || static_cast<qsizetype>(ready.size()) < ahead; });
            if (stopping) {
                return;
            }
        }
        QByteArray made = make(row);
        {
            const std::lock_guard<std::mutex> guard(lock);
            ready.push_back(std::move(made));
        }
        changed.notify_all();
    }
}

QByteArray RowsAhead::take()
{
    Q_ASSERT(taken < count);
    const qsizetype row = taken++;
    // The thread stays joinable after makeRows() has returned, so the last rows still come from
    // the queue.
    if (!maker.joinable()) {
        return make(row);
    }
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return !ready.empty(); });
    QByteArray next = std::move(ready.front());
    ready.pop_front();
    guard.unlock();
    changed.notify_all();
    return next;
}
