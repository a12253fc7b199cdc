#include "cipher/WorkerPool.h"

#include "platform/UsableCores.h"

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>

// A thread that joins a job takes its pieces one after another by the atomic index, without the pool's lock, until
// none is left: a job costs the lock twice a thread, however many pieces it has, so that the pieces can be as small
// as the work wants them (a unit of a batch) for an even share between the threads.
struct WorkerPool::Job
{
    Piece piece;
    int count = 0;
    std::atomic<int> next{0}; // the first piece not taken yet
    // Under the pool's lock:
    int inside = 0;           // threads taking its pieces
    bool exhausted = false;   // every piece taken, and the job out of the queue: no thread joins it any more
    bool wakerChosen = false; // a thread that joined it has woken the idle others
    bool done() const { return exhausted && inside == 0; }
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
    job->exhausted = job->count == 0;
    if (job->count == 0) {
        return job;
    }
    bool anyIdle = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        queued.push_back(job);
        jobsQueued.store(true, std::memory_order_relaxed);
        // A thread looking out for the next job (work()) takes this one and wakes the others as a woken one would.
        anyIdle = idle > 0 && !lookingOut;
    }
    // One thread is woken here and that one wakes the others (work()): waking every thread costs the caller up to a
    // millisecond on a loaded virtual machine, a delay before it hands out the next job (docs/walk.md, "Threads").
    // Threads busy with the job before come to this one without being woken.
    if (anyIdle) {
        started.notify_one();
    }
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
        bool lookedOut = false;
        while (!stopping && queued.empty()) {
            if (!lookingOut && !lookedOut) {
                // One thread stays awake for a while once the queue runs dry: a walk hands out its next job a
                // millisecond or so after the last one's pieces are taken, and a thread woken from its sleep takes
                // about as long again to run on a loaded virtual machine (docs/walk.md, "Threads"). It yields as it
                // looks, so that the threads still on their last pieces lose little to it; then it sleeps, until
                // the next time the queue runs dry.
                lookingOut = true;
                lookedOut = true;
                waiting.unlock();
                const auto until = std::chrono::steady_clock::now() + lookOutFor;
                while (!jobsQueued.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                waiting.lock();
                lookingOut = false;
                continue;
            }
            ++idle;
            started.wait(waiting);
            --idle;
        }
        if (stopping) {
            return;
        }
        const std::shared_ptr<Job> job = queued.front();
        ++job->inside;
        // The first thread to join a job wakes the idle ones for it, in one call, unless a piece is all it has.
        const bool wakeOthers = !job->wakerChosen && idle > 0 && job->count > 1;
        job->wakerChosen = true;
        waiting.unlock();
        if (wakeOthers) {
            started.notify_all();
        }
        for (int mine = job->next.fetch_add(1, std::memory_order_relaxed); mine < job->count;
             mine = job->next.fetch_add(1, std::memory_order_relaxed)) {
            job->piece(mine, worker);
        }
        waiting.lock();
        if (!job->exhausted) {
            // Only the front job is joined, so an exhausted one is still at the front until a thread leaves it.
            Q_ASSERT(queued.front() == job);
            job->exhausted = true;
            queued.pop_front();
            jobsQueued.store(!queued.empty(), std::memory_order_relaxed);
        }
        --job->inside;
        if (job->done()) {
            finished.notify_all();
        }
    }
}
