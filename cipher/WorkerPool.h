#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/// A few threads that share out independent pieces of work. The system calls of a walk over many files spend most
/// of their time in the kernel, on one file at a time; several threads keep several files in hand at once. The
/// caller's thread does none of the pieces: it waits and calls `whileWaiting` at intervals, so that the caller goes
/// on reporting progress however long a piece takes (a write held up by the disk). Several jobs may be under way at
/// once (the writes of one batch while the next is read); their pieces are taken in the order the jobs started.
class WorkerPool
{
public:
    using Piece = std::function<void(int piece, int worker)>;
    struct Job;

    /// `threads` at least 1.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers.size()); }

    /// Starts piece(0, worker) ... piece(count - 1, worker), each once, on the pool's threads (`worker`: which thread,
    /// below threads(), for what a thread keeps of its own). Every job started must be waited for.
    [[nodiscard]] std::shared_ptr<Job> start(int count, Piece piece);

    /// Returns when every piece of the job is done; `whileWaiting`, if set, is called on the caller's thread every
    /// `intervalMs` until then.
    void wait(const std::shared_ptr<Job>& job, const std::function<void()>& whileWaiting = {}, int intervalMs = 20);

    /// start() and wait().
    void run(int count, Piece piece, const std::function<void()>& whileWaiting = {}, int intervalMs = 20)
    {
        wait(start(count, std::move(piece)), whileWaiting, intervalMs);
    }

    /// How many threads a walk takes: one a core the process may use (usableCores()), at least two (a process with
    /// more than one thread pays more for each call on a file, so one would be slower than none) and at most 64, so
    /// that the threads' own folder descriptors stay well inside the spare the batches leave (WalkBatches).
    static int threadsForWalk();

    /// The one pool of the process, of threadsForWalk() threads, started at its first use: a command's listing of the
    /// folder, its check of the files and its walk all share it, one after the other, so that a command never holds
    /// more threads than the cores it may use call for.
    static WorkerPool& shared();

private:
    void work(int worker);

    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable started;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> queued; // jobs with pieces not yet taken
    int idle = 0;                            // threads waiting for a job
    bool lookingOut = false;                 // a thread awake for the next job (work())
    std::atomic<bool> jobsQueued{false};     // !queued.empty(), read without the lock while looking out
    static constexpr std::chrono::microseconds lookOutFor{1000};
    bool stopping = false;
};
