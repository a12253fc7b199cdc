#include "cipher/WorkerPool.h"

#include "platform/UsableCores.h"

#include <algorithm>
#include <chrono>

struct WorkerPool::Job
{
    Piece piece;
    int count = 0;
    int next = 0;    // the first piece not taken yet
    int running = 0; // pieces taken and not done
    bool done() const { return next >= count && running == 0; }
};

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
    return std::clamp(usableCores(), 2, 64);
}

WorkerPool& WorkerPool::shared()
{
    static WorkerPool pool(threadsForWalk());
    return pool;
}

std::shared_ptr<WorkerPool::Job> WorkerPool::start(int count, Piece piece)
{
    auto job = std::make_shared<Job>();
    job->piece = std::move(piece);
    job->count = std::max(count, 0);
    if (job->count > 0) {
        const std::lock_guard<std::mutex> guard(lock);
        queued.push_back(job);
    }
    started.notify_all();
    return job;
}

void WorkerPool::wait(const std::shared_ptr<Job>& job, const std::function<void()>& whileWaiting, int intervalMs)
{
    std::unique_lock<std::mutex> waiting(lock);
    while (!finished.wait_for(waiting, std::chrono::milliseconds(intervalMs), [&] { return job->done(); })) {
        if (whileWaiting) {
            waiting.unlock();
            whileWaiting();
            waiting.lock();
        }
    }
}

void WorkerPool::work(int worker)
{
    std::unique_lock<std::mutex> waiting(lock);
    for (;;) {
        started.wait(waiting, [&] { return stopping || !queued.empty(); });
        if (stopping) {
            return;
        }
        const std::shared_ptr<Job> job = queued.front();
        const int mine = job->next++;
        if (job->next >= job->count) {
            queued.pop_front();
        }
        ++job->running;
        waiting.unlock();
        job->piece(mine, worker);
        waiting.lock();
        --job->running;
        if (job->done()) {
            finished.notify_all();
        }
    }
}
