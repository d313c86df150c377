/*
 * Checks how a process ends once the crash handlers are installed: an escaping exception prints
 * its text and exits with 255, while a fatal signal prints a backtrace and still kills the
 * process. Each EXPECT_EXIT body runs in a child process, so the handlers and the crash never
 * touch the test runner.
 */
#include "base/CrashHandler.h"

#include "base/Exception.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace {

// An exception that escapes a thread's body ends in std::terminate.
template <class E>
void throwInThread(const char* text) {
    // The lambda catches nothing, so the process ends while join() waits and the call does not
    // return.
    std::thread([text] { throw E(text); }).join();
}

}  // namespace

TEST(CrashHandlerDeathTest, EscapingExceptionPrintsTextAndExits255) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installCrashHandlers();
            throwInThread<RuntimeError>("Error: reader failed");
        },
        testing::ExitedWithCode(255), "Error: reader failed");
    EXPECT_EXIT(
        {
            installCrashHandlers();
            throwInThread<std::length_error>("vector too long");
        },
        testing::ExitedWithCode(255), "vector too long");
}

TEST(CrashHandlerDeathTest, SignalPrintsBacktraceAndKeepsSignalStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installCrashHandlers();
            raise(SIGFPE);
        },
        // At least the frames of the handler's caller, each printed with its address.
        testing::KilledBySignal(SIGFPE), "caught SIGFPE \\(signal 8\\), backtrace:\n(.*\\[0x[0-9a-f]+\\]\n){3,}");
    // abort() raises SIGABRT itself; the parent must see that signal and not an exit code.
    EXPECT_EXIT(
        {
            installCrashHandlers();
            abort();
        },
        testing::KilledBySignal(SIGABRT), "caught SIGABRT");
}
