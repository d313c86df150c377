// SignalWatcher: handlers run on the watcher thread, one at a time; arrivals of one signal while its handler runs
// are merged; SIGWINCH and late registrations are refused; stop() without start() returns at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/SignalWatcher.h"

namespace {

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The test thread's signal mask is restored when the test ends.
class SignalWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    void TearDown() override { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    sigset_t saved_;
};

#define CHECK_OR_FAIL(cond, code)                              \
    do {                                                       \
        if (!(cond)) {                                         \
            fprintf(stderr, "failed: %s\n", #cond);             \
            return code;                                       \
        }                                                      \
    } while (0)

// Runs in a child process of one thread: a signal sent to the process could otherwise be taken by another thread
// of the test program that does not block it.
int watcherScenario() {
    SignalWatcher watcher;
    std::atomic<int> usr1{0}, usr2{0}, winch{0};
    std::atomic<bool> inHandler{false}, release{false};
    std::thread::id handlerThread;
    watcher.add(SIGUSR1, [&] {
        handlerThread = std::this_thread::get_id();
        inHandler = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        inHandler = false;
        ++usr1;
    });
    watcher.add(SIGUSR2, [&] { ++usr2; });
    watcher.add(SIGWINCH, [&] { ++winch; });  // refused: SIGWINCH is the watcher's own
    // SIGHUP blocked by us (and so by the watcher thread, which inherits the mask), but not watched.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
    watcher.start();
    // Changes after start are refused: SIGHUP stays outside the watched set, SIGUSR2 keeps its handler.
    watcher.add(SIGHUP, [] {});
    watcher.remove(SIGUSR2);

    kill(getpid(), SIGUSR1);
    CHECK_OR_FAIL(waitFor([&] { return inHandler.load(); }), 2);
    CHECK_OR_FAIL(handlerThread != std::this_thread::get_id(), 3);
    // Three more arrivals while the handler runs are taken once after it returns.
    for (int i = 0; i < 3; ++i) kill(getpid(), SIGUSR1);
    kill(getpid(), SIGWINCH);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHECK_OR_FAIL(usr1.load() == 0, 4);
    release = true;
    CHECK_OR_FAIL(waitFor([&] { return usr1.load() == 2 && !inHandler; }), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHECK_OR_FAIL(usr1.load() == 2, 6);
    kill(getpid(), SIGUSR2);
    CHECK_OR_FAIL(waitFor([&] { return usr2.load() == 1; }), 7);
    CHECK_OR_FAIL(winch.load() == 0, 8);

    kill(getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watcher.stop();
    sigset_t pending;
    sigpending(&pending);
    CHECK_OR_FAIL(sigismember(&pending, SIGHUP), 9);  // not taken by the watcher
    watcher.stop();                                    // a second stop does nothing
    return 0;
}

TEST_F(SignalWatcherTest, HandlersRunOnTheWatcherThreadAndPendingArrivalsMerge) {
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(watcherScenario());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check numbered so failed";
}

TEST_F(SignalWatcherTest, StopWithoutStartReturnsAndRestartAsserts) {
    SignalWatcher idle;
    idle.add(SIGUSR1, [] {});
    const auto t0 = std::chrono::steady_clock::now();
    idle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
#ifndef NDEBUG
    EXPECT_DEATH(
        {
            SignalWatcher w;
            w.start();
            w.start();
        },
        "!running");
#endif
}

}  // namespace
