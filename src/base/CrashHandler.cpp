#include "base/CrashHandler.h"


#include <execinfo.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/OutputFiles.h"

namespace {

constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

// Large enough for the handler and backtrace() after a stack overflow.
alignas(16) char altStack[64 * 1024];

void writeText(const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGSEGV: return "SIGSEGV";
        default: return "signal";
    }
}

struct Frames {
    void** pc;
    int capacity;
    int count;
};

_Unwind_Reason_Code addFrame(_Unwind_Context* context, void* arg) {
    Frames* f = static_cast<Frames*>(arg);
    if (f->count >= f->capacity) return _URC_END_OF_STACK;
    const _Unwind_Ptr pc = _Unwind_GetIP(context);
    if (pc == 0) return _URC_END_OF_STACK;
    f->pc[f->count++] = reinterpret_cast<void*>(pc);
    return _URC_NO_REASON;
}

// The return addresses of the calling thread's stack, walked by the unwinder the program is linked with (glibc's
// backtrace() opens libgcc_s at its first call instead, which every start then paid for in advance, as a
// signal handler must not load a library). The unwinder finds the frame tables through the loader's list of
// objects and allocates nothing.
int collectFrames(void** pc, int capacity) {
    Frames f{pc, capacity, 0};
    _Unwind_Backtrace(addFrame, &f);
    return f.count;
}

// Only async-signal-safe calls: write, the unwinder, backtrace_symbols_fd, raise.
void crashHandler(int sig, siginfo_t* info, void*) {
    char num[16];
    int i = sizeof num;
    num[--i] = '\0';
    unsigned v = static_cast<unsigned>(sig);
    do {
        num[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    writeText("Fatal error: caught ");
    writeText(signalName(sig));
    writeText(" (signal ");
    writeText(num + i);
    writeText("), backtrace:\n");
    void* frames[64];
    int n = collectFrames(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // Staged outputs and the run's temporary directory go with the process (system calls only).
    OutputFiles::emergencyCleanup();
    // The handler was reset to the default action on entry (SA_RESETHAND); deliver the signal again so the
    // process ends as the signal dictates.
    raise(sig);
}

[[noreturn]] void terminateHandler() {
    std::exception_ptr current = std::current_exception();
    if (current) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {  // the Exception family and every standard exception
            fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            fprintf(stderr, "Unknown exception\n");
        }
        fflush(stderr);
        std::quick_exit(255);
    }
    writeText("terminate called without an active exception\n");
    abort();
}

}  // namespace

void installCrashHandlers() {
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);

    std::set_terminate(terminateHandler);
}
