#include "base/thread_coop.h"

#include "base/Exception.h"
#include "base/Timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Per-thread pool membership. A thread joins a pool only through worker_main.
thread_local thread_coop* tlPool = nullptr;
thread_local int tlIndex = -1;
thread_local int tlNesting = -1;

int clampLevel(int level) {
    return std::clamp(level, 0, thread_coop::kLevels - 1);
}

// Runs the body and settles the promise. The body (and whatever it captured) is destroyed before the promise
// is made ready, so a waiter that wakes may free what the captures pointed to; the promise is released at once,
// so a finished task holds nothing (an exception object, say) until the thread takes its next task. A task posted
// without a promise that throws ends the program, as a thread's function would.
void execute(std::function<void()>& taskBody, std::optional<std::promise<void>>& taskDone) {
    std::function<void()> body = std::move(taskBody);
    if (!taskDone) {
        try {
            if (body) body();
        } catch (...) {
            std::terminate();
        }
        return;
    }
    std::promise<void> done = std::move(*taskDone);
    taskDone.reset();
    std::exception_ptr error;
    try {
        if (body) body();
    } catch (...) {
        error = std::current_exception();
    }
    body = nullptr;
    if (error) {
        done.set_exception(std::move(error));
    } else {
        done.set_value();
    }
}

void execute(thread_coop::task_type& task) {
    std::optional<std::promise<void>> done(std::move(task.done));
    execute(task.body, done);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a waiter's state is its futex word");

// Sleeps while *word holds expected, at most rel (null: no limit); wakes early on a wake-up or a signal.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* rel) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, rel, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

thread_coop::thread_coop(TimerStats* waitTimer) : waitTimer_(waitTimer) {}

thread_coop::~thread_coop() {
    bool haveThreads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        haveThreads = !threads_.empty();
    }
    if (haveThreads) stop();
    // Tasks left without any thread to run them are destroyed with the levels; their futures become ready with
    // a broken_promise error.
}

void thread_coop::start(int n, const std::function<void(int)>& startFn) {
    for (int i = 0; i < n; ++i) {
        try {
            addThread(startFn);
        } catch (const std::system_error& e) {
            throw RuntimeError(formatError("Failed to start worker thread %d of %d: %s\n", i + 1, n, e.what()));
        }
    }
}

int thread_coop::addThread(const std::function<void(int)>& startFn) {
    std::lock_guard<std::mutex> lock(mutex_);
    int index = static_cast<int>(threads_.size());
    if (waiterOf_.size() <= (size_t)index) waiterOf_.push_back(std::make_shared<Waiter>());
    threads_.emplace_back(&thread_coop::worker_main, index, startFn, this);
    // Counted only once the thread exists: a thread that could not start must not keep stop() waiting for it.
    ++running_;
    return index;
}

void thread_coop::Waiter::wake() {
    // Only a thread that said it sleeps needs the system call.
    if (state.exchange(kSet, std::memory_order_acq_rel) == kAsleep) futexWakeOne(state);
}

bool thread_coop::Waiter::wait(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        uint32_t s = state.load(std::memory_order_acquire);
        if (s == kSet) return true;
        if (s == kArmed && !state.compare_exchange_strong(s, kAsleep, std::memory_order_acquire)) return true;
        if (timeoutMs < 0) {
            futexWait(state, kAsleep, nullptr);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) return state.load(std::memory_order_acquire) == kSet;
        timespec rel;
        rel.tv_sec = time_t(left / 1000000000);
        rel.tv_nsec = long(left % 1000000000);
        futexWait(state, kAsleep, &rel);
    }
}

void thread_coop::wakeAll() {
    // Rare (stopping): the waiters are woken under the pool's lock.
    for (Level& level : levels_) {
        idle_.fetch_sub(int(level.waiters.size()), std::memory_order_relaxed);
        for (const std::shared_ptr<Waiter>& w : level.waiters) w->wake();
        level.waiters.clear();
    }
}

void thread_coop::lowerRunning(std::unique_lock<std::mutex>& lock) {
    if (--running_ < 1) wakeAll();
}

void thread_coop::beginStop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_ || threads_.empty()) return;
    stopping_ = true;
    lowerRunning(lock);
}

void thread_coop::stop() {
    std::this_thread::yield();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopping_) lowerRunning(lock);
    }
    // Only the owner changes the thread list, so it can be walked without the lock while the threads finish.
    for (std::thread& t : threads_) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();
    stopping_ = false;
    ++running_;
}

int thread_coop::enqueueLevel() {
    int n = tlNesting;
    return n >= 0 ? n : -n - 1;
}

std::shared_ptr<thread_coop::Waiter> thread_coop::takeWaiter(int level) {
    // Threads waiting at this level or below serve it; the one that waited last is likeliest still on a processor.
    for (int l = level; l >= 0; --l) {
        std::vector<std::shared_ptr<Waiter>>& ws = levels_[l].waiters;
        if (!ws.empty()) {
            std::shared_ptr<Waiter> w = std::move(ws.back());
            ws.pop_back();
            idle_.fetch_sub(1, std::memory_order_relaxed);
            return w;
        }
    }
    return nullptr;
}

void thread_coop::enqueue(task_type&& task) { enqueueAt(std::move(task), enqueueLevel()); }

int thread_coop::idle_count() const { return idle_.load(std::memory_order_relaxed); }

void thread_coop::enqueueAt(task_type&& task, int level) {
    enqueueQueued(Queued{std::move(task.body), std::optional<std::promise<void>>(std::move(task.done)), level});
}

void thread_coop::enqueueQueued(Queued&& queued) {
    const int queue = clampLevel(queued.level);
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        levels_[queue].tasks.push_back(std::move(queued));
        w = takeWaiter(queue);
    }
    if (w) w->wake();
}

void thread_coop::post(thread_coop* pool, std::function<void()> fn) {
    Queued queued{std::move(fn), std::nullopt, enqueueLevel()};
    if (pool) {
        pool->enqueueQueued(std::move(queued));
    } else {
        execute(queued.body, queued.done);
    }
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
    task_type task(std::move(fn));
    std::future<void> result = task.done.get_future();
    enqueue(std::move(task));
    return result;
}

std::future<void> thread_coop::submit(thread_coop* pool, std::function<void()> fn) {
    if (pool) return pool->submit(std::move(fn));
    // Without a pool the work runs at once on the caller, with the same error reporting.
    task_type task(std::move(fn));
    std::future<void> result = task.done.get_future();
    execute(task);
    return result;
}

std::future<void> thread_coop::submit_ahead(thread_coop* pool, std::function<void()> fn) {
    if (!pool) return submit(nullptr, std::move(fn));
    task_type task(std::move(fn));
    std::future<void> result = task.done.get_future();
    pool->enqueueAt(std::move(task), enqueueLevel() + 1);
    return result;
}

void thread_coop::run_batch(thread_coop* pool, std::vector<std::function<void()>>& fns) {
    const size_t n = fns.size();
    std::vector<std::exception_ptr> failures(n);
    auto runHere = [&](size_t i) {
        try {
            fns[i]();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    if (!pool || n < 2) {
        for (size_t i = 0; i < n; ++i) runHere(i);
    } else {
        // A queued task that finds its function taken returns at once; the flags outlive the call for it.
        auto taken = std::make_shared<std::vector<std::atomic<bool>>>(n);
        std::vector<std::future<void>> futures(n);
        for (size_t i = 0; i < n; ++i) {
            std::function<void()>* fn = &fns[i];
            futures[i] = submit_ahead(pool, [taken, i, fn] {
                if (!(*taken)[i].exchange(true)) (*fn)();
            });
        }
        std::vector<char> mine(n, 0);
        for (size_t i = n; i-- > 0;)
            if (!(*taken)[i].exchange(true)) {
                mine[i] = 1;
                runHere(i);
            }
        for (size_t i = 0; i < n; ++i) {
            if (mine[i]) continue;
            try {
                futures[i].get();
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    }
    fns.clear();
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

void thread_coop::submit_all(thread_coop* pool, std::vector<std::function<void()>>& fns,
                             std::vector<std::future<void>>& futures) {
    futures.reserve(futures.size() + fns.size());
    if (!pool) {
        for (auto& fn : fns) futures.push_back(submit(nullptr, std::move(fn)));
        fns.clear();
        return;
    }
    // The tasks and their futures are made before the lock is taken: only the queueing happens under it.
    std::vector<task_type> tasks;
    tasks.reserve(fns.size());
    for (auto& fn : fns) {
        tasks.emplace_back(std::move(fn));
        futures.push_back(tasks.back().done.get_future());
    }
    fns.clear();
    const int level = enqueueLevel();
    const int queue = clampLevel(level);
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        for (task_type& t : tasks) {
            pool->levels_[queue].tasks.push_back(
                Queued{std::move(t.body), std::optional<std::promise<void>>(std::move(t.done)), level});
            if (std::shared_ptr<Waiter> w = pool->takeWaiter(queue)) woken.push_back(std::move(w));
        }
    }
    for (const std::shared_ptr<Waiter>& w : woken) w->wake();
}

bool thread_coop::hasTask(int ownLevel) const {
    for (int l = kLevels - 1; l >= clampLevel(ownLevel); --l) {
        const auto& tasks = levels_[l].tasks;
        if (l == kLevels - 1 && ownLevel > l) {
            for (const Queued& q : tasks) {
                if (q.level >= ownLevel) return true;
            }
        } else if (!tasks.empty()) {
            return true;
        }
    }
    return false;
}

bool thread_coop::takeTask(int ownLevel, Queued& out) {
    for (int l = kLevels - 1; l >= clampLevel(ownLevel); --l) {
        auto& tasks = levels_[l].tasks;
        auto it = tasks.begin();
        // The top queue is shared by every deeper level; take only tasks deeper than the caller's own.
        if (l == kLevels - 1 && ownLevel > l) {
            while (it != tasks.end() && it->level < ownLevel) ++it;
        }
        if (it != tasks.end()) {
            out = std::move(*it);
            tasks.erase(it);
            return true;
        }
    }
    return false;
}

void thread_coop::runTask(std::unique_lock<std::mutex>& lock, Queued& queued) {
    ++active_;
    int nesting = tlNesting;
    tlNesting = queued.level + 1;
    lock.unlock();
    execute(queued.body, queued.done);
    tlNesting = nesting;
    lock.lock();
    // Idle threads of a stopping pool wait for tasks in flight, which may still queue more work.
    if (--active_ == 0 && running_ < 1) wakeAll();
}

void thread_coop::run(int timeoutMs) {
    if (tlPool != this || tlNesting < 0) {
        std::this_thread::yield();
        return;
    }
    const int own = tlNesting;
    Queued queued;
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs == 0) {
        // No waiting, but no stopping early either: a waiter that left one of its subtasks queued could block on
        // it while every other thread blocks on a subtask of its own.
        while (takeTask(own, queued)) runTask(lock, queued);
        return;
    }
    for (;;) {
        if (takeTask(own, queued)) {
            runTask(lock, queued);
            continue;
        }
        // Stopping: leave once nothing is queued; the base level also waits for tasks in flight.
        if (running_ < 1 && (own > 0 || active_ == 0)) return;
        std::vector<std::shared_ptr<Waiter>>& listed = levels_[clampLevel(own)].waiters;
        // Its last wake has set it already (the wait below ended only then), so none is still to come. A copy, not
        // a reference: threads added while this one sleeps may move the list of waiters.
        const std::shared_ptr<Waiter> self = waiterOf_[(size_t)tlIndex];
        Waiter& waiter = *self;
        waiter.state.store(Waiter::kArmed, std::memory_order_relaxed);
        listed.push_back(self);
        idle_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        bool timedOut = false;
        {
            ScopedTimer idle(waitTimer_);
            timedOut = !waiter.wait(timeoutMs);
        }
        lock.lock();
        if (timedOut) {
            auto it = std::find(listed.begin(), listed.end(), self);
            if (it != listed.end()) {
                listed.erase(it);
                idle_.fetch_sub(1, std::memory_order_relaxed);
            } else {
                // A waker took it off the list just now and is about to set it.
                lock.unlock();
                waiter.wait(-1);
                lock.lock();
                timedOut = false;
            }
        }
        if (!hasTask(own)) {
            // Woken for a top-queue task that is not deeper than this thread: pass the wake-up on.
            if (own >= kLevels && !levels_[kLevels - 1].tasks.empty())
                if (std::shared_ptr<Waiter> w = takeWaiter(kLevels - 2)) w->wake();
            if (timedOut) return;
        }
    }
}

bool thread_coop::run_one() {
    if (tlPool != this || tlNesting < 0) return false;
    Queued queued;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!takeTask(tlNesting, queued)) return false;
    runTask(lock, queued);
    return true;
}

bool thread_coop::run_one(thread_coop* pool) { return pool && pool->run_one(); }

std::exception_ptr thread_coop::wait_each(thread_coop* pool, std::vector<std::future<void>>& futures) {
    std::exception_ptr failure;
    for (std::future<void>& f : futures) {
        if (!f.valid()) continue;
        run(pool, 0);
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    futures.clear();
    return failure;
}

void thread_coop::wait_all(thread_coop* pool, std::vector<std::future<void>>& futures) {
    if (std::exception_ptr failure = wait_each(pool, futures)) std::rethrow_exception(failure);
}

void thread_coop::run(thread_coop* pool, int timeoutMs) {
    if (pool) {
        pool->run(timeoutMs);
    } else {
        std::this_thread::yield();
    }
}

void thread_coop::prioritize() {
    if (tlNesting < 0) --tlNesting;
}

int thread_coop::thread_index() {
    return tlIndex;
}

int thread_coop::nesting_level() {
    return tlNesting;
}

int thread_coop::thread_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

void thread_coop::worker_main(int index, std::function<void(int)> startFn, thread_coop* pool) {
    tlPool = pool;
    tlIndex = index;
    tlNesting = 0;
    if (startFn) startFn(index);
    {
        std::unique_lock<std::mutex> lock(pool->mutex_);
        pool->lowerRunning(lock);
    }
    pool->run(-1);
    tlPool = nullptr;
    tlIndex = -1;
    tlNesting = -1;
}
