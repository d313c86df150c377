// thread_coop: the cooperative task pool under all parallel work.
//
// One mutex; eight priority levels, each a FIFO of tasks with the list of the threads waiting at that level.
// Every thread has a nesting level: a pool thread starts at 0; a thread outside the pool has nesting -1 and
// enqueues at level -n-1 (0 for main; prioritize() moves it one level up). A task is queued at its submitter's
// level and runs with nesting one above that level, so the tasks a task submits go one level further up.
// Queues are clamped to levels 0..7, but every task keeps its exact level. run() takes tasks from the highest
// non-empty level down to the caller's own level, so waiters help with the work they wait for.
//
// Waiting for one's own subtasks cannot deadlock: callers call run(0), which runs queued tasks of their level
// and above until none is left, then block on each future. Because a task's nesting follows its queue level
// (not the depth of the helping thread's stack), a waiter only ever picks up tasks strictly deeper than itself,
// so no thread can end up buried under work that waits, directly or not, for the task beneath it. Above the
// eighth level the queue is shared and run() skips the tasks that are not deeper than the caller.
// Exceptions travel through futures.
// Several pools may exist in one process (private pools for readers and loaders); a thread belongs to at most
// one pool, and run() on any other pool only yields.
//
// Waiting: an idle thread waits on an event of its own (a futex word), listed with its level; queueing a task takes
// one waiter off the list under the pool's lock and wakes that thread once the lock is released, so that no thread
// taking or queueing work waits behind the system call of a wake-up. A waiter set before it went to sleep takes no
// system call at all, on either side.
// Stopping: stop() (and the destructor) lowers the running count; the workers keep running queued tasks until
// no task is queued and none is in flight, then leave and are joined. Tasks still queued when a pool without
// threads is destroyed are dropped: their futures report std::future_error (broken_promise) instead of hanging.
// stop() must not be called from one of the pool's own threads, and a start function must return once the
// owner asks it to (the pool cannot interrupt it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

    // A pool with no threads; threads are added with start() or addThread(). The wait timer (may be null)
    // receives the idle time of the pool's threads, one timed call per wait.
    explicit thread_coop(TimerStats* waitTimer = nullptr);
    // Stops the pool and joins its threads when still running.
    ~thread_coop();

    // Starts n worker threads; each runs start(index) first (when given), then serves the pool. A thread the
    // system cannot start throws RuntimeError "Failed to start worker thread %d of %d: %s" (those started stay).
    void start(int n, const std::function<void(int)>& startFn = {});
    // Adds one worker thread; returns its index.
    int addThread(const std::function<void(int)>& startFn = {});
    // Lowers the running count (waking every waiter of every level), joins every thread, raises the count
    // again. Queued tasks are run before the threads leave.
    void stop();
    // The first half of stop(), without the wait: the threads leave (once nothing is queued) while the owner
    // goes on with work that needs no pool, such as renaming the outputs; stop() then only joins them. Nothing
    // may be queued between the two calls.
    void beginStop();

    // Queues a task at the calling thread's level and wakes one waiter. The caller keeps the task's future.
    void enqueue(task_type&& task);
    // Wraps fn with a promise, enqueues it at the caller's level and returns the future.
    std::future<void> submit(std::function<void()> fn);
    // With a null pool the function runs at once on the caller; the returned future is then ready.
    static std::future<void> submit(thread_coop* pool, std::function<void()> fn);
    // As submit, without a future: for work whose end the caller learns in a way of its own (a flag it sets),
    // which then costs no promise to settle. fn must not throw: an exception it lets out ends the program.
    static void post(thread_coop* pool, std::function<void()> fn);
    // Queues fn one level above the caller's, as if one of the caller's own tasks had submitted it: idle
    // threads take it before every task the caller queued, however many wait (a result the caller needs soon,
    // behind a long queue of its bulk work). It runs deeper than the caller, so the caller may wait for it.
    // A null pool runs it at once, as submit does.
    static std::future<void> submit_ahead(thread_coop* pool, std::function<void()> fn);
    // Queues every function at the caller's level, in order, under one lock (waking a waiter for each), and
    // appends their futures to futures in the same order: as if each were submitted in turn. fns is left
    // empty. A null pool runs them at once, in order, as submit does.
    static void submit_all(thread_coop* pool, std::vector<std::function<void()>>& fns,
                           std::vector<std::future<void>>& futures);

    // Runs queued tasks of the caller's level and above, waiting at most timeoutMs for one to arrive:
    // 0 never waits (it returns as soon as no such task is queued); -1 runs until the pool stops (and no task
    // is queued or in flight). A thread outside the pool only yields.
    void run(int timeoutMs);
    static void run(thread_coop* pool, int timeoutMs);  // a null pool only yields
    // Runs at most one queued task of the caller's level and above, never waiting; false when none was queued
    // (and always outside the pool). A waiter that stops helping once its own futures are ready uses it in
    // place of run(0), which would also take every task queued after them.
    bool run_one();
    static bool run_one(thread_coop* pool);  // false for a null pool

    // Runs every function once: each is queued ahead (as submit_ahead does), and the caller runs, from the last
    // one back, each that no thread has taken up yet, then waits for those that other threads run. The caller
    // takes up no other task meanwhile, so that a short batch it waits for never buries it under other work
    // queued at its level. When it returns every function has ended; the first failure in list order is then
    // raised. fns is left empty. A null pool runs them in order on the caller.
    static void run_batch(thread_coop* pool, std::vector<std::function<void()>>& fns);
    // Waits for every valid future in order, helping the pool meanwhile, and empties the list. When it returns
    // every task has ended (none still uses what the caller frees next); the first failure in list order is
    // returned, or null. wait_all raises that failure instead.
    static std::exception_ptr wait_each(thread_coop* pool, std::vector<std::future<void>>& futures);
    static void wait_all(thread_coop* pool, std::vector<std::future<void>>& futures);

    // For a thread outside the pool: its tasks go one level higher (workers serve higher levels first).
    // A pool thread's level follows the task it runs, so the call does nothing there.
    static void prioritize();

    // The calling thread's index in its pool (0..count-1), -1 outside any pool.
    static int thread_index();
    // The calling thread's nesting level (-1 outside any pool, lowered by prioritize).
    static int nesting_level();
    // Number of worker threads started.
    int thread_count() const;
    // Number of the pool's threads waiting for a task now (a hint: it may change at once).
    int idle_count() const;

    // Body of every pool thread: sets its index and nesting 0, runs startFn(index), lowers the running count
    // (the count is 1 plus the workers still in their start function while the owner has not called stop()),
    // then serves the pool until it stops.
    static void worker_main(int index, std::function<void(int)> startFn, thread_coop* pool);

private:
    struct Queued {
        std::function<void()> body;
        std::optional<std::promise<void>> done;  // none for a task posted without a future
        int level = 0;  // unclamped: the submitter's level
    };
    // A pool thread's wait, one per thread index, kept as long as the pool. A waker takes it off its level's list
    // under the pool's lock and then sets it; a waiter that finds itself off the list waits until it is set. The
    // waker holds it while it sets it: the woken thread may run the task and the pool end before the waker's
    // notification returns.
    struct Waiter {
        // kArmed: listed, not set yet; kSet: set; kAsleep: not set, and its thread sleeps (or is about to) on it.
        static constexpr uint32_t kArmed = 0, kSet = 1, kAsleep = 2;
        std::atomic<uint32_t> state{kSet};
        // Sets the waiter (without the pool's lock) and wakes its thread when it sleeps; the thread may by then
        // have gone on, and a late wake-up that reaches its next wait only makes it look at its state again.
        void wake();
        // Waits until the waiter is set, at most timeoutMs (< 0: no limit); false when that time ran out first.
        bool wait(int timeoutMs);
    };
    struct Level {
        std::deque<Queued> tasks;
        std::vector<std::shared_ptr<Waiter>> waiters;  // waiting and not yet taken by a waker, the latest last
    };
    static int enqueueLevel();
    void enqueueAt(task_type&& task, int level);
    bool takeTask(int ownLevel, Queued& out);
    void runTask(std::unique_lock<std::mutex>& lock, Queued& queued);
    bool hasTask(int ownLevel) const;
    // Takes a waiter that serves the level off its list (the caller wakes it once the lock is released), or
    // null when none waits.
    std::shared_ptr<Waiter> takeWaiter(int level);
    void lowerRunning(std::unique_lock<std::mutex>& lock);
    void enqueueQueued(Queued&& queued);
    void wakeAll();

    mutable std::mutex mutex_;
    Level levels_[kLevels];
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Waiter>> waiterOf_;  // by thread index
    std::atomic<int> idle_{0};  // waiters listed at every level (changed under the lock, read without it)
    int running_ = 1;
    bool stopping_ = false;  // beginStop() lowered the running count for the coming stop()
    int active_ = 0;  // tasks being run by this pool's threads
    TimerStats* waitTimer_;
};
