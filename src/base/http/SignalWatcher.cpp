#include "base/http/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>

namespace {

void wakeUp(int) {}

sigset_t watchedSet(const std::map<int, std::function<void()>>& handlers) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& [signal, handler] : handlers) sigaddset(&set, signal);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

void SignalWatcher::add(int signal, std::function<void()> handler) {
    if (running || signal == SIGWINCH) return;
    handlers_[signal] = std::move(handler);
}

void SignalWatcher::remove(int signal) {
    if (running || signal == SIGWINCH) return;
    handlers_.erase(signal);
}

void SignalWatcher::start() {
    assert(!running);
    running = true;
    const sigset_t set = watchedSet(handlers_);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread(&SignalWatcher::watch, this);
}

void SignalWatcher::watch() {
    const sigset_t set = watchedSet(handlers_);
    struct sigaction action {};
    action.sa_handler = wakeUp;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    while (!stop_.load(std::memory_order_acquire)) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        auto it = handlers_.find(signal);
        if (it != handlers_.end()) it->second();  // an empty handler throws std::bad_function_call
    }
}

void SignalWatcher::stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    // Sent to the watcher thread itself: a thread of the process that does not block the signal cannot take it.
    pthread_kill(thread_.native_handle(), SIGWINCH);
    thread_.join();
}
