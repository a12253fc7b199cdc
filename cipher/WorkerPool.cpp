#include "cipher/WorkerPool.h"

#include <algorithm>
#include <chrono>

WorkerPool::WorkerPool(int threads)
{
    workers.reserve(static_cast<size_t>(std::max(threads, 1)));
    for (int i = 0; i < std::max(threads, 1); ++i) {
        workers.emplace_back([this, i] { work(i); });
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    started.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

int WorkerPool::threadsForWalk()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 2u, 8u));
}

void WorkerPool::run(int pieces,
                     const std::function<void(int, int)>& piece,
                     const std::function<void()>& whileWaiting,
                     int intervalMs)
{
    if (pieces <= 0) {
        return;
    }
    std::unique_lock<std::mutex> waiting(lock);
    current = &piece;
    count = pieces;
    next = 0;
    running = 0;
    ++generation;
    started.notify_all();
    const auto allDone = [&] { return next >= count && running == 0; };
    while (!finished.wait_for(waiting, std::chrono::milliseconds(intervalMs), allDone)) {
        if (whileWaiting) {
            waiting.unlock();
            whileWaiting();
            waiting.lock();
        }
    }
    current = nullptr;
    count = 0;
}

void WorkerPool::work(int worker)
{
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> waiting(lock);
    for (;;) {
        started.wait(waiting, [&] { return stopping || (generation != seen && next < count); });
        if (stopping) {
            return;
        }
        seen = generation;
        while (next < count) {
            const int mine = next++;
            ++running;
            const std::function<void(int, int)>& piece = *current;
            waiting.unlock();
            piece(mine, worker);
            waiting.lock();
            --running;
        }
        if (running == 0) {
            finished.notify_all();
        }
    }
}
