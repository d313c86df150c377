// Named timers: process-wide counters of user, system and real time per code section.
//
// getTimer(name) returns the record of a name from a registry ordered by name; records are created at first use
// and never freed, so callers look a name up once (typically into a function-local static) and keep the
// pointer, also from static initialisers. ScopedTimer times one section on the calling thread and adds its
// differences with atomic additions, so any number of threads may time under one name at once.
// printTimers writes every record in name order, then one "overall" line for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// One sample of the calling thread's user and system time and the wall-clock time, in microseconds.
struct TimeSample {
    uint64_t user_us = 0;
    uint64_t sys_us = 0;
    uint64_t wall_us = 0;
};

// Fills the sample (thread user/system time from getrusage(RUSAGE_THREAD), wall time); a clock that cannot be
// read gives zeros.
void sampleTimes(TimeSample& sample);

// The counters of one timer. All updates are atomic; copying takes a (relaxed) snapshot, which lets callers keep
// unregistered records in containers.
struct TimerStats {
    std::atomic<uint64_t> user_us{0};
    std::atomic<uint64_t> sys_us{0};
    std::atomic<uint64_t> wall_us{0};
    std::atomic<uint32_t> timed{0};    // calls that were measured
    std::atomic<uint32_t> untimed{0};  // calls counted without measuring (sampled timers)
    // Clock-sampled timers: the calls measured by the clock alone and their real time (part of wall_us), and the
    // thread CPU time (user and system) of the calls measured in full, read off the thread's CPU clock.
    std::atomic<uint32_t> clocked{0};
    std::atomic<uint64_t> clock_us{0};
    std::atomic<uint64_t> cpu_us{0};

    TimerStats() = default;
    TimerStats(const TimerStats& o) { *this = o; }
    TimerStats& operator=(const TimerStats& o);

    // Adds the difference end - start (clamped at 0 per field) and one timed call.
    void add(const TimeSample& start, const TimeSample& end);
    // Adds the real time end_us - start_us (clamped at 0) of one call measured by the clock alone.
    void addClocked(uint64_t start_us, uint64_t end_us);
    uint32_t calls() const {
        return timed.load(std::memory_order_relaxed) + untimed.load(std::memory_order_relaxed) +
               clocked.load(std::memory_order_relaxed);
    }
    // The user and system time to print. With calls measured by the clock alone: the CPU time of the calls
    // measured in full, scaled by the real time of all calls over theirs, split between user and system time
    // as their user and system times are.
    void cpuTimes(uint64_t& user, uint64_t& sys) const;
    // Adds every counter of o (a thread's own record, kept apart so that a hot section does not share a cache
    // line between threads, folded into the shared one when the thread is done).
    void merge(const TimerStats& o);
    void reset();
};

// The named record, created at first use; never null (a null name gives an unregistered record).
TimerStats* getTimer(const char* name);

// Selects the clock-sampled form of ScopedTimer.
struct ClockSampled {};
inline constexpr ClockSampled clockSampled{};

// Times the scope on the calling thread. stop() (or the destructor, whichever comes first, also during stack
// unwinding) adds the differences and one timed call. A null record makes the timer inactive.
// The sampled form measures only when the record's calls are a multiple of 100; otherwise it adds one untimed
// call at once and measures nothing.
// The clock-sampled form, for sections of many short calls (where sampling the thread's user and system time,
// a system call, would be a cost of its own), measures every call's real time from the clock and measures the
// call in full (its thread CPU time too) only when the record's calls are a multiple of kClockSampleEvery; the
// record then prints its CPU time scaled to all its calls' real time (see TimerStats::cpuTimes).
class ScopedTimer {
public:
    static constexpr uint32_t kClockSampleEvery = 16;

    explicit ScopedTimer(TimerStats* stats, bool sampled = false);
    explicit ScopedTimer(TimerStats& stats, bool sampled = false) : ScopedTimer(&stats, sampled) {}
    ScopedTimer(TimerStats* stats, ClockSampled);
    ~ScopedTimer() { stop(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    void stop();

private:
    TimerStats* stats_;
    TimeSample start_;
    uint64_t startCpu_ = 0;  // clock-sampled calls measured in full: the thread CPU clock
    bool clockSampled_ = false;
    bool clockOnly_ = false;
};

// Writes "%s: %u calls %.3f user %.3f sys %.3f real\n" per registered timer in name order (calls = timed +
// untimed, times in seconds), then "overall: %lu mem %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n": the peak
// resident memory in MiB, the process's user and system time (getrusage(RUSAGE_SELF)) and the real time since
// the process started, in seconds and milliseconds. With reset set, every registered record is zeroed afterwards.
void printTimers(FILE* out, bool reset);
// The same text as a string.
std::string formatTimers(bool reset);
