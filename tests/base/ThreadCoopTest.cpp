#include "base/thread_coop.h"

#include "base/Exception.h"
#include "base/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ThreadSanitizer cannot see the reference count of exception objects (it lives in the uninstrumented C++
// runtime), so freeing an exception that travelled through a future on the thread that threw it looks like a
// race with the waiter that caught it. The runtime's count orders the two; only that release is exempted.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

namespace {

// A one-shot gate that pool start functions block on, so tests decide when workers begin serving.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits as the pool's callers do: run what is queued, then block on each future in turn.
void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures) {
    thread_coop::run(pool, 0);
    for (auto& f : futures) f.get();
}

// A task tree: each task below maxDepth submits `fanout` children and waits for them.
void tree(thread_coop* pool, int depth, int maxDepth, int fanout, std::atomic<int>& count,
          std::atomic<int>& badNesting) {
    count.fetch_add(1);
    if (thread_coop::nesting_level() != depth + 1) badNesting.fetch_add(1);
    if (depth == maxDepth) return;
    std::vector<std::future<void>> children;
    for (int i = 0; i < fanout; ++i) {
        children.push_back(pool->submit([=, &count, &badNesting] { tree(pool, depth + 1, maxDepth, fanout, count, badNesting); }));
    }
    waitAll(pool, children);
}

// Adds n workers that serve the pool, waiting up to waitMs at a time, until runFlag is cleared.
void addFlagWorkers(thread_coop& pool, int n, int waitMs, std::atomic<int>& runFlag) {
    for (int i = 0; i < n; ++i) {
        pool.addThread([&pool, &runFlag, waitMs](int) {
            while (runFlag.load() > 0) pool.run(waitMs);
        });
    }
}

}  // namespace

TEST(ThreadCoop, NestedSubmitAndRunDeeperThanLevels) {
    // Depth 10 goes past the 8 levels (clamped), with many more tasks than threads and every waiter helping.
    for (int threads : {1, 3, 8}) {
        thread_coop pool;
        pool.start(threads);
        std::atomic<int> count{0}, badNesting{0};
        std::vector<std::future<void>> roots;
        for (int i = 0; i < 4; ++i) {
            roots.push_back(pool.submit([&] { tree(&pool, 0, 9, 2, count, badNesting); }));
        }
        for (auto& f : roots) f.get();
        EXPECT_EQ(count.load(), 4 * 1023) << threads << " threads";
        EXPECT_EQ(badNesting.load(), 0);
        pool.stop();
    }
}

TEST(ThreadCoop, PriorityOrderAndFifoWithinLevel) {
    thread_coop pool;
    Gate gate;
    pool.start(1, [&](int) { gate.wait(); });
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(name);
        };
    };
    std::vector<std::future<void>> futures;
    futures.push_back(pool.submit(record("a1")));  // main: level 0
    futures.push_back(pool.submit(record("a2")));
    // prioritize() is per thread: helper threads submit one and two levels up.
    std::thread([&] {
        thread_coop::prioritize();
        EXPECT_EQ(thread_coop::nesting_level(), -2);
        futures.push_back(pool.submit(record("b1")));
    }).join();
    std::thread([&] {
        thread_coop::prioritize();
        thread_coop::prioritize();
        futures.push_back(pool.submit(record("c1")));
        futures.push_back(pool.submit(record("c2")));
    }).join();
    gate.open();
    for (auto& f : futures) f.get();
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "b1", "a1", "a2"}));
}

TEST(ThreadCoop, RunZeroServesOnlyOwnLevelAndAbove) {
    // A task waiting for its subtasks must not pick up unrelated base-level work (that could block behind it).
    thread_coop pool;
    Gate gate;
    pool.start(1, [&](int) { gate.wait(); });
    std::atomic<bool> subRan{false}, otherRan{false}, otherRanEarly{true};
    std::future<void> other;
    auto parent = pool.submit([&] {
        auto sub = pool.submit([&] { subRan = true; });
        // A second base-level task queued by an outside thread while the parent runs.
        std::thread([&] { other = pool.submit([&] { otherRan = true; }); }).join();
        pool.run(0);
        EXPECT_TRUE(subRan.load());
        otherRanEarly = otherRan.load();
        sub.get();
    });
    gate.open();
    parent.get();
    other.get();
    EXPECT_FALSE(otherRanEarly.load());
    EXPECT_TRUE(otherRan.load());
}

TEST(ThreadCoop, RunOneTakesOneTaskOfOwnLevelAndAbove) {
    // A pool task with subtasks queued runs them one call at a time, the deeper queue first; base-level work is
    // left alone, and an empty queue or a thread outside the pool gives false.
    thread_coop pool;
    Gate gate;
    pool.start(1, [&](int) { gate.wait(); });
    EXPECT_FALSE(pool.run_one());
    EXPECT_FALSE(thread_coop::run_one(nullptr));
    std::vector<std::string> order;
    std::future<void> other, deep;
    auto parent = pool.submit([&] {
        std::vector<std::future<void>> subs;
        subs.push_back(pool.submit([&] {
            // One queue deeper than its siblings: the next call takes it before s2.
            deep = pool.submit([&] { order.push_back("deep"); });
            order.push_back("s1");
        }));
        subs.push_back(pool.submit([&] { order.push_back("s2"); }));
        std::thread([&] { other = pool.submit([&] { order.push_back("other"); }); }).join();
        EXPECT_TRUE(pool.run_one());
        EXPECT_EQ(order, (std::vector<std::string>{"s1"}));
        EXPECT_TRUE(pool.run_one());
        EXPECT_TRUE(pool.run_one());
        EXPECT_EQ(order, (std::vector<std::string>{"s1", "deep", "s2"}));
        EXPECT_FALSE(pool.run_one());
        for (auto& f : subs) f.get();
        deep.get();
    });
    gate.open();
    parent.get();
    other.get();
    EXPECT_EQ(order.back(), "other");
}

TEST(ThreadCoop, SubmitAheadPassesTheCallersQueuedTasks) {
    // From outside the pool and from a pool task: a task submitted ahead runs before every task its submitter
    // queued earlier, and the submitter's helping calls take it first. Without a pool it runs at once.
    thread_coop pool;
    Gate gate;
    pool.start(1, [&](int) { gate.wait(); });
    std::vector<std::string> order;
    std::vector<std::future<void>> futures;
    auto record = [&](const char* name) { return [&order, name] { order.push_back(name); }; };
    futures.push_back(pool.submit(record("a1")));
    futures.push_back(pool.submit(record("a2")));
    futures.push_back(thread_coop::submit_ahead(&pool, record("ahead")));
    futures.push_back(pool.submit([&] {
        std::vector<std::future<void>> subs;
        subs.push_back(pool.submit(record("s1")));
        subs.push_back(pool.submit(record("s2")));
        subs.push_back(thread_coop::submit_ahead(&pool, record("sub-ahead")));
        EXPECT_TRUE(pool.run_one());
        EXPECT_EQ(order.back(), "sub-ahead");
        while (pool.run_one()) {
        }
        for (auto& f : subs) f.get();
    }));
    gate.open();
    for (auto& f : futures) f.get();
    EXPECT_EQ(order, (std::vector<std::string>{"ahead", "a1", "a2", "sub-ahead", "s1", "s2"}));
    bool ran = false;
    auto now = thread_coop::submit_ahead(nullptr, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(now.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(ThreadCoop, SubmitAllQueuesInOrderAsSubmitsWould) {
    // Queued behind what the caller queued before, in order, at the caller's level (from a pool task: one level
    // deeper), each with its own future appended in order; a task submitted ahead still passes them.
    thread_coop pool;
    Gate gate;
    pool.start(1, [&](int) { gate.wait(); });
    std::vector<std::string> order;
    std::vector<std::future<void>> futures;
    auto record = [&](const char* name) { return [&order, name] { order.push_back(name); }; };
    futures.push_back(pool.submit(record("a")));
    std::vector<std::function<void()>> fns{record("b1"), [] { throw RuntimeError("b2"); }, record("b3")};
    thread_coop::submit_all(&pool, fns, futures);
    EXPECT_TRUE(fns.empty());
    ASSERT_EQ(futures.size(), 4u);
    futures.push_back(thread_coop::submit_ahead(&pool, record("ahead")));
    std::vector<int> nesting;
    futures.push_back(pool.submit([&] {
        std::vector<std::function<void()>> subs;
        for (int i = 0; i < 2; ++i) subs.push_back([&] { nesting.push_back(thread_coop::nesting_level()); });
        std::vector<std::future<void>> own;
        thread_coop::submit_all(&pool, subs, own);
        pool.run(0);
        for (auto& f : own) f.get();
    }));
    gate.open();
    EXPECT_THROW(futures[2].get(), RuntimeError);
    for (size_t i = 0; i < futures.size(); ++i)
        if (i != 2) futures[i].get();
    EXPECT_EQ(order, (std::vector<std::string>{"ahead", "a", "b1", "b3"}));
    EXPECT_EQ(nesting, (std::vector<int>{2, 2}));

    // Every task wakes a waiting thread: three tasks that wait for each other all run at once.
    thread_coop idle;
    idle.start(3);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0, met = 0;
    std::vector<std::function<void()>> meet;
    for (int i = 0; i < 3; ++i)
        meet.push_back([&] {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; })) ++met;
        });
    std::vector<std::future<void>> meetings;
    thread_coop::submit_all(&idle, meet, meetings);
    for (auto& f : meetings) f.get();
    EXPECT_EQ(met, 3);

    // Without a pool they run at once, in order.
    std::vector<std::function<void()>> now{record("n1"), record("n2")};
    std::vector<std::future<void>> done;
    thread_coop::submit_all(nullptr, now, done);
    EXPECT_EQ(order.back(), "n2");
    EXPECT_EQ(done.size(), 2u);
}

TEST(ThreadCoop, SharedTopQueueServesOnlyDeeperTasks) {
    // Beyond the eighth level all tasks share one queue; a waiter there must still skip its siblings.
    thread_coop pool;
    pool.start(1);
    std::atomic<bool> siblingRan{false}, siblingRanEarly{true}, childRan{false};
    std::function<void(int)> chain = [&](int depth) {
        if (depth < 8) {
            std::vector<std::future<void>> next;
            next.push_back(pool.submit([&, depth] { chain(depth + 1); }));
            waitAll(&pool, next);
            return;
        }
        EXPECT_EQ(thread_coop::nesting_level(), 9);
        std::vector<std::future<void>> f;
        f.push_back(pool.submit([&] {
            // First of two depth-9 siblings: queue its own child, then help.
            std::vector<std::future<void>> own;
            own.push_back(pool.submit([&] { childRan = true; }));
            pool.run(0);
            siblingRanEarly = siblingRan.load();
            EXPECT_TRUE(childRan.load());
            for (auto& g : own) g.get();
        }));
        f.push_back(pool.submit([&] { siblingRan = true; }));
        waitAll(&pool, f);
    };
    pool.submit([&] { chain(0); }).get();
    EXPECT_FALSE(siblingRanEarly.load());
    EXPECT_TRUE(siblingRan.load());
}

TEST(ThreadCoop, ExceptionsTravelThroughFutures) {
    thread_coop pool;
    pool.start(2);
    auto f1 = pool.submit([] { throw RuntimeError("task failed"); });
    auto f2 = pool.submit([] { throw std::length_error("too long"); });
    auto f3 = pool.submit([] {});
    try {
        f1.get();
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    EXPECT_THROW(f2.get(), std::length_error);
    EXPECT_NO_THROW(f3.get());

    // A nested task's exception reaches its parent, which passes it on.
    auto f4 = pool.submit([&] {
        auto inner = pool.submit([] { throw InvalidArgument("inner"); });
        pool.run(0);
        inner.get();
    });
    EXPECT_THROW(f4.get(), InvalidArgument);

    // Without a pool the work runs on the caller with the same reporting.
    int ran = 0;
    auto f5 = thread_coop::submit(nullptr, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(f5.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(thread_coop::submit(nullptr, [] { throw RuntimeError("x"); }).get(), RuntimeError);
    thread_coop::run(nullptr, 0);  // only yields
}

TEST(ThreadCoop, StopRunsQueuedWork) {
    thread_coop pool;
    Gate gate;
    pool.start(2, [&](int) { gate.wait(); });
    std::atomic<int> count{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(pool.submit([&] {
            count.fetch_add(1);
            std::vector<std::future<void>> sub;
            sub.push_back(pool.submit([&] { count.fetch_add(1); }));
            waitAll(&pool, sub);
        }));
    }
    gate.open();
    pool.stop();
    EXPECT_EQ(count.load(), 100);
    for (auto& f : futures) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(pool.thread_count(), 0);
}

TEST(ThreadCoop, StoppingWorkersWaitForTasksInFlight) {
    // A task that queues work after stop() began must still find a worker for it.
    thread_coop pool;
    pool.start(2);
    std::atomic<bool> stopping{false};
    std::atomic<int> subRan{0};
    auto task = pool.submit([&] {
        while (!stopping.load()) std::this_thread::yield();
        // Give the idle worker the chance to see an empty queue of a stopping pool.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto sub = pool.submit([&] { subRan.fetch_add(1); });
        sub.get();
    });
    std::thread stopper([&] {
        stopping = true;
        pool.stop();
    });
    stopper.join();
    task.get();
    EXPECT_EQ(subRan.load(), 1);
}

// beginStop() lets the threads finish the queue and leave with no one waiting for them; stop() then joins, and
// the pool starts again as after a plain stop().
TEST(ThreadCoop, BeginStopLetsThreadsLeaveBeforeTheJoin) {
    static std::atomic<int> left{0};
    struct OnExit {
        ~OnExit() { left.fetch_add(1); }
    };
    left = 0;
    thread_coop pool;
    Gate gate;
    pool.start(3, [&](int) {
        thread_local OnExit onExit;
        (void)&onExit;
        gate.wait();
    });
    std::atomic<int> count{0};
    for (int i = 0; i < 30; ++i) (void)pool.submit([&] { count.fetch_add(1); });
    pool.beginStop();
    pool.beginStop();  // once is enough; a second call changes nothing
    gate.open();
    for (int i = 0; i < 10000 && left.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(left.load(), 3);
    EXPECT_EQ(count.load(), 30);
    pool.stop();
    EXPECT_EQ(pool.thread_count(), 0);
    pool.start(2);
    std::atomic<int> again{0};
    pool.submit([&] { again.fetch_add(1); }).get();
    pool.stop();
    EXPECT_EQ(again.load(), 1);
    EXPECT_EQ(pool.thread_count(), 0);
}

TEST(ThreadCoop, DestructionIdleAndWithoutThreads) {
    { thread_coop idle; }
    {
        thread_coop pool;
        pool.start(4);
    }  // destroyed while its workers wait
    std::future<void> orphan;
    {
        thread_coop noThreads;
        orphan = noThreads.submit([] {});
        noThreads.stop();  // nothing to join; the task stays queued
    }
    // The dropped task's future reports the loss instead of blocking forever.
    try {
        orphan.get();
        ADD_FAILURE() << "no error";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoop, ThreadIndexNestingAndRestart) {
    EXPECT_EQ(thread_coop::thread_index(), -1);
    EXPECT_EQ(thread_coop::nesting_level(), -1);
    thread_coop pool(getTimer("ThreadCoopTest_idle"));
    std::mutex m;
    std::multiset<int> startIndexes;
    std::atomic<int> badStart{0};
    auto startFn = [&](int index) {
        if (thread_coop::thread_index() != index || thread_coop::nesting_level() != 0) badStart.fetch_add(1);
        std::lock_guard<std::mutex> lock(m);
        startIndexes.insert(index);
    };
    for (int round = 0; round < 2; ++round) {
        startIndexes.clear();
        pool.start(4, startFn);
        EXPECT_EQ(pool.thread_count(), 4);
        std::atomic<int> badTask{0};
        std::vector<std::future<void>> futures;
        for (int i = 0; i < 64; ++i) {
            futures.push_back(pool.submit([&] {
                int idx = thread_coop::thread_index();
                if (idx < 0 || idx >= 4 || thread_coop::nesting_level() != 1) badTask.fetch_add(1);
            }));
        }
        for (auto& f : futures) f.get();
        EXPECT_EQ(badTask.load(), 0);
        pool.stop();
        EXPECT_EQ(pool.thread_count(), 0);
        EXPECT_EQ(startIndexes, (std::multiset<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(badStart.load(), 0);
    // Idle waits were counted on the wait timer.
    EXPECT_GT(getTimer("ThreadCoopTest_idle")->timed.load(), 0u);

    // A thread outside the pool (or of another pool) only yields in run().
    thread_coop other;
    auto queued = other.submit([] {});
    other.run(-1);
    pool.start(1);
    pool.submit([&] { other.run(-1); }).get();
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    other.start(1);
    queued.get();
}

TEST(ThreadCoop, DriverStyleWorkersWithStartLoop) {
    // Workers that serve the pool from their start function until the owner clears a flag, then stop.
    thread_coop pool;
    std::atomic<int> runFlag{1};
    addFlagWorkers(pool, 3, 20, runFlag);
    std::atomic<int> count{0};
    std::vector<std::future<void>> walkers;
    for (int i = 0; i < 3; ++i) {
        walkers.push_back(pool.submit([&] {
            std::vector<std::future<void>> parts;
            for (int j = 0; j < 10; ++j) parts.push_back(pool.submit([&] { count.fetch_add(1); }));
            waitAll(&pool, parts);
        }));
    }
    for (auto& f : walkers) f.get();
    EXPECT_EQ(count.load(), 30);
    runFlag = 0;
    pool.stop();
}

TEST(ThreadCoop, WakesRaceWithTimedWaits) {
    // Waits of 1 ms end about when tasks come, so a wake often meets a waiter that is just leaving: every task
    // still runs once, and no waiter leaves before the wake that took it off the list has reached it.
    thread_coop pool;
    std::atomic<int> runFlag{1};
    addFlagWorkers(pool, 4, 1, runFlag);
    std::atomic<int> count{0};
    std::vector<std::future<void>> futures;
    for (int burst = 0; burst < 200; ++burst) {
        for (int j = 0; j < 1 + burst % 5; ++j) futures.push_back(pool.submit([&] { count.fetch_add(1); }));
        if (burst % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * (burst % 5)));
    }
    for (auto& f : futures) f.get();
    EXPECT_EQ(count.load(), (int)futures.size());
    runFlag = 0;
    pool.stop();
}

TEST(ThreadCoop, ThreadsJoinWhileOthersWaitOnTimers) {
    // Threads keep joining (the pool's per-thread records grow) while the first ones sleep in short timed waits
    // and wake without work: a waiter that times out must still find itself on the list after the growth.
    thread_coop pool;
    std::atomic<int> runFlag{1};
    addFlagWorkers(pool, 2, 1, runFlag);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(700));
        addFlagWorkers(pool, 1, 1, runFlag);
    }
    std::atomic<int> count{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 100; ++i) futures.push_back(pool.submit([&] { count.fetch_add(1); }));
    for (auto& f : futures) f.get();
    EXPECT_EQ(count.load(), 100);
    runFlag = 0;
    pool.stop();
}

TEST(ThreadCoop, WaitEachLetsEveryTaskEndAndGivesTheFirstFailure) {
    // The tasks after a failing one still end before the wait returns (they use the caller's data); the first
    // failure in list order wins; invalid futures are skipped; the list is emptied. Without a pool too.
    for (int threads : {0, 3}) {
        thread_coop pool;
        thread_coop* p = threads ? &pool : nullptr;
        if (p) pool.start(threads, [](int) {});
        std::atomic<int> ended{0};
        std::vector<std::future<void>> futures;
        futures.emplace_back();
        for (int i = 0; i < 12; ++i)
            futures.push_back(thread_coop::submit(p, [&ended, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                ++ended;
                if (i == 4 || i == 9) throw RuntimeError(i == 4 ? "first" : "second");
            }));
        std::exception_ptr failure = thread_coop::wait_each(p, futures);
        EXPECT_EQ(ended.load(), 12);
        EXPECT_TRUE(futures.empty());
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "first");
        }
        futures.push_back(thread_coop::submit(p, [] { throw RuntimeError("raised"); }));
        EXPECT_THROW(thread_coop::wait_all(p, futures), RuntimeError);
        EXPECT_FALSE(thread_coop::wait_each(p, futures));
        if (p) pool.stop();
    }
}

TEST(ThreadCoop, RunBatchRunsEachOnceAndTakesUpNoOtherTask) {
    // With one worker held at its gate, a pool task's batch runs whole on its own thread, from the last function
    // back, while a task queued at its level stays queued; with the worker free, every function still runs once.
    // Every function ends before the first failure in list order is raised. Without a pool they run in order.
    thread_coop pool;
    Gate gate;
    pool.start(2, [&](int index) {
        if (index == 1) gate.wait();
    });
    std::vector<int> order;
    std::atomic<bool> otherRan{false};
    std::future<void> other;
    pool.submit([&] {
        other = pool.submit([&] { otherRan = true; });
        std::vector<std::function<void()>> fns;
        for (int i = 0; i < 4; ++i) fns.push_back([&order, i] { order.push_back(i); });
        thread_coop::run_batch(&pool, fns);
        EXPECT_TRUE(fns.empty());
        EXPECT_FALSE(otherRan.load()) << "the batch's caller took up a task of its level";
    }).get();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
    gate.open();
    other.get();
    for (thread_coop* p : {&pool, (thread_coop*)nullptr}) {
        std::atomic<int> ran[40] = {};
        std::atomic<int> ended{0};
        std::vector<std::function<void()>> fns;
        for (int i = 0; i < 40; ++i)
            fns.push_back([&, i] {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
                ++ran[i];
                ++ended;
                if (i == 7 || i == 30) throw RuntimeError(i == 7 ? "first" : "second");
            });
        try {
            thread_coop::run_batch(p, fns);
            ADD_FAILURE() << "no failure raised";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "first");
        }
        EXPECT_EQ(ended.load(), 40);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[i].load(), 1) << "function " << i;
    }
    pool.stop();
}

TEST(ThreadCoop, PostedTasksRunWithoutFuturesAndNoneIsLeftQueued) {
    // Without a pool a posted function runs at once on the caller.
    int ran = 0;
    thread_coop::post(nullptr, [&] { ++ran; });
    EXPECT_EQ(ran, 1);

    // Tasks posted in bursts from threads outside the pool and from its own tasks, while its threads go to sleep
    // and are woken (some on timed waits): each runs once, and none waits for a later wake-up or for stop().
    thread_coop pool;
    pool.start(3);
    std::atomic<int> runFlag{1};
    addFlagWorkers(pool, 2, 1, runFlag);
    constexpr int kPosters = 4, kBursts = 150;
    std::atomic<int> count{0}, badNesting{0};
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            for (int burst = 0; burst < kBursts; ++burst) {
                for (int j = 0; j < 1 + (burst + t) % 4; ++j) {
                    posted.fetch_add(2);
                    thread_coop::post(&pool, [&] {
                        if (thread_coop::nesting_level() != 1) badNesting.fetch_add(1);
                        count.fetch_add(1);
                        thread_coop::post(&pool, [&] { count.fetch_add(1); });
                    });
                }
                if (burst % 4 == t) std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * t));
            }
        });
    for (std::thread& p : posters) p.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < posted.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(count.load(), posted.load()) << "a task stayed queued while the pool's threads slept";
    EXPECT_EQ(badNesting.load(), 0);
    runFlag = 0;
    pool.stop();
    EXPECT_EQ(count.load(), posted.load());
}
