// SignalWatcher: runs the handlers of chosen process signals on a thread of its own, so that a handler may lock,
// allocate and write like any other code.
//
// start() blocks the watched signals in the calling thread (threads it creates afterwards inherit the block) and
// starts a thread that waits for them synchronously and calls the handler of each signal taken, one at a time.
// SIGWINCH is the watcher's own wake-up signal: always watched, never given a handler. Handlers are added and
// removed only before start(); a watcher is used once (after stop() it can be neither changed nor restarted).
// Arrivals of one signal while it is pending are merged into one, as the system does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>

class SignalWatcher {
public:
    SignalWatcher() = default;
    ~SignalWatcher() { stop(); }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Registers the handler of a signal, replacing an earlier one; ignored while running and for SIGWINCH.
    void add(int signal, std::function<void()> handler);
    // Drops the handler of a signal; ignored while running and for SIGWINCH.
    void remove(int signal);
    void start();
    // Ends watching and joins the thread; returns at once when the watcher was never started.
    void stop();

private:
    void watch();

    std::thread thread_;
    std::map<int, std::function<void()>> handlers_;
    bool running = false;
    std::atomic<bool> stop_{false};
};
