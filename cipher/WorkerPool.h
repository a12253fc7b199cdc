#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// A few threads that share out independent pieces of work. The system calls of a walk over many files spend most
/// of their time in the kernel, on one file at a time; several threads keep several files in hand at once. The
/// caller's thread does none of the pieces: it waits and calls `whileWaiting` at intervals, so that a window it
/// drives stays live however long a piece takes (a write held up by the disk).
class WorkerPool
{
public:
    /// `threads` at least 1.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers.size()); }

    /// Runs piece(0, worker) ... piece(count - 1, worker), each once, on the pool's threads (`worker`: which thread,
    /// below threads(), for what a thread keeps of its own), and returns when every one is done. `whileWaiting`, if
    /// set, is called on the caller's thread every `intervalMs` until then.
    void run(int count,
             const std::function<void(int piece, int worker)>& piece,
             const std::function<void()>& whileWaiting = {},
             int intervalMs = 20);

    /// How many threads a walk takes on this machine: one a core, at least two (a process with more than one thread
    /// pays more for each call on a file, so one would be slower than none) and at most eight, beyond which the
    /// shared folders and disk leave little to gain.
    static int threadsForWalk();

private:
    void work(int worker);

    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable started;
    std::condition_variable finished;
    const std::function<void(int, int)>* current = nullptr;
    int count = 0;
    int next = 0;
    int running = 0;
    unsigned long long generation = 0;
    bool stopping = false;
};
