// thread_coop: the cooperative task pool under all parallel work.
//
// One mutex; eight priority levels, each a FIFO of tasks with its condition variable and waiter count.
// Every thread has a nesting level: a pool thread starts at 0 and runs each task with its level raised by one;
// a thread outside the pool has nesting -1 and enqueues at level -n-1 (0 for main; prioritize() moves it one
// level up). Levels are clamped to 0..7. run() takes tasks from the highest non-empty level down to the caller's
// own level, so waiters help with the work they wait for. Exceptions travel through futures.
// Several pools may exist in one process (private pools for readers and loaders).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

struct TimerStats;

class thread_coop {
public:
    static constexpr int kLevels = 8;

    struct task_type {
        std::function<void()> body;
        std::promise<void> done;
        task_type() = default;
        explicit task_type(std::function<void()> f) : body(std::move(f)) {}
    };

    // A pool with no threads; threads are added with start() or addThread(). The wait timer may be null.
    explicit thread_coop(TimerStats* waitTimer = nullptr);
    // Stops the pool and joins its threads when still running.
    ~thread_coop();

    // Starts n worker threads; each runs start(index) first (when given), then serves the pool.
    void start(int n, const std::function<void(int)>& startFn = {});
    // Adds one worker thread; returns its index.
    int addThread(const std::function<void(int)>& startFn = {});
    // Lowers the running count (waking every waiter of every level), joins every thread, raises the count
    // again. Queued tasks are run before the threads leave.
    void stop();

    // Queues a task at the calling thread's level and wakes one waiter. The caller keeps the task's future.
    void enqueue(task_type&& task);
    // Wraps fn with a promise, enqueues it at the caller's level and returns the future.
    std::future<void> submit(std::function<void()> fn);
    static std::future<void> submit(thread_coop* pool, std::function<void()> fn);

    // Runs queued tasks of the caller's level and above, waiting at most timeoutMs for one to arrive:
    // 0 runs only what is queued now; -1 runs until the pool stops. A thread outside the pool only yields.
    void run(int timeoutMs);
    static void run(thread_coop* pool, int timeoutMs);

    // For a thread outside the pool: its tasks go one level higher (workers serve higher levels first).
    static void prioritize();

    // The calling thread's index in its pool (0..count-1), -1 outside any pool.
    static int thread_index();
    // The calling thread's nesting level (-1 outside any pool, lowered by prioritize).
    static int nesting_level();
    // Number of worker threads started.
    int thread_count() const;

    // Body of every pool thread.
    static void worker_main(int index, std::function<void(int)> startFn, thread_coop* pool);

private:
    struct Level {
        std::deque<task_type> tasks;
        std::condition_variable cv;
        int waiters = 0;
    };
    int enqueueLevel() const;
    bool runOne(std::unique_lock<std::mutex>& lock, int fromLevel);

    mutable std::mutex mutex_;
    Level levels_[kLevels];
    std::vector<std::thread> threads_;
    int running_ = 1;
    TimerStats* waitTimer_;
};
