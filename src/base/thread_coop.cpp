#include "base/thread_coop.h"

#include "base/Exception.h"
#include "base/Timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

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
// so a finished task holds nothing (an exception object, say) until the thread takes its next task.
void execute(thread_coop::task_type& task) {
    std::function<void()> body = std::move(task.body);
    std::promise<void> done = std::move(task.done);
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        set = true;
    }
    // Outside the lock, so that the woken thread need not wait for it. A late notification that reaches the
    // thread's next wait only makes it look at its flag again.
    cv.notify_one();
}

void thread_coop::wakeAll() {
    // Rare (stopping): the waiters are woken under the pool's lock.
    for (Level& level : levels_) {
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
            return w;
        }
    }
    return nullptr;
}

void thread_coop::enqueue(task_type&& task) { enqueueAt(std::move(task), enqueueLevel()); }

int thread_coop::idle_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Level& level : levels_) n += level.waiters.size();
    return int(n);
}

void thread_coop::enqueueAt(task_type&& task, int level) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        levels_[clampLevel(level)].tasks.push_back(Queued{std::move(task), level});
        w = takeWaiter(clampLevel(level));
    }
    if (w) w->wake();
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
            pool->levels_[queue].tasks.push_back(Queued{std::move(t), level});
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
    execute(queued.task);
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
        // Its last wake has set it already (the wait below ended only then), so none is still to come.
        const std::shared_ptr<Waiter>& self = waiterOf_[(size_t)tlIndex];
        Waiter& waiter = *self;
        {
            std::lock_guard<std::mutex> wl(waiter.mutex);
            waiter.set = false;
        }
        listed.push_back(self);
        lock.unlock();
        bool timedOut = false;
        {
            ScopedTimer idle(waitTimer_);
            std::unique_lock<std::mutex> wl(waiter.mutex);
            if (timeoutMs < 0) {
                waiter.cv.wait(wl, [&] { return waiter.set; });
            } else {
                timedOut = !waiter.cv.wait_for(wl, std::chrono::milliseconds(timeoutMs), [&] { return waiter.set; });
            }
        }
        lock.lock();
        if (timedOut) {
            auto it = std::find(listed.begin(), listed.end(), self);
            if (it != listed.end()) {
                listed.erase(it);
            } else {
                // A waker took it off the list just now and is about to set it.
                lock.unlock();
                {
                    std::unique_lock<std::mutex> wl(waiter.mutex);
                    waiter.cv.wait(wl, [&] { return waiter.set; });
                }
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
