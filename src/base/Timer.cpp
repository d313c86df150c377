/*
 * Measures code sections in microseconds and collects the results in named records. A ScopedTimer
 * samples the clocks at its construction and again in stop(), and adds the differences to a
 * TimerStats. The records sit in a registry behind a mutex, which guards the lookup and the
 * printing, while the counters themselves are relaxed atomics updated without the lock. Sampled
 * timers choose from the record's call count how much of a call to measure, and cpuTimes later
 * scales the measured share up for formatTimers.
 */
#include "base/Timer.h"

#include "base/ProcessInfo.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <mutex>

namespace {

uint64_t toMicros(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The clock's reading in microseconds, or 0 when it cannot be read.
uint64_t clockMicros(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The monotonic clock does not jump when the system time is set, so differences of two readings
// are usable as durations.
uint64_t monotonicMicros() { return clockMicros(CLOCK_MONOTONIC); }

// The calling thread's CPU time (user and system), exact to the moment (getrusage's advances by the scheduler's
// updates only).
uint64_t threadCpuMicros() { return clockMicros(CLOCK_THREAD_CPUTIME_ID); }

// Taken by a static initialiser, before main: the start of the process's real time.
const uint64_t processStartMicros = monotonicMicros();

// The registry is built on first use and never destroyed, so timers may be looked up from static initialisers
// and used from static destructors of other units.
struct TimerRegistry {
    // Guards the map only. The records it points to are changed by atomic operations without this
    // lock.
    std::mutex mutex;
    // Sorted by name, which gives formatTimers its order. The records are held by pointer, so a
    // pointer handed out stays good when other names are added.
    std::map<std::string, TimerStats*> timers;
};

TimerRegistry& registry() {
    static TimerRegistry* r = new TimerRegistry;
    return *r;
}

// Adds end - start only when it is positive, as the unsigned subtraction would otherwise wrap to a
// huge number. Relaxed order is enough because no other data is published through these counters.
void addClamped(std::atomic<uint64_t>& field, uint64_t start, uint64_t end) {
    if (end > start) field.fetch_add(end - start, std::memory_order_relaxed);
}

}  // namespace

void sampleTimes(TimeSample& sample) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        sample.user_us = toMicros(ru.ru_utime);
        sample.sys_us = toMicros(ru.ru_stime);
    } else {
        sample.user_us = sample.sys_us = 0;
    }
    sample.wall_us = monotonicMicros();
}

// Atomics cannot be copied as a block, so each counter is loaded and stored by itself; while other
// threads add, the copy may mix counters from slightly different moments. A new counter has to be
// added here and in merge and reset too.
TimerStats& TimerStats::operator=(const TimerStats& o) {
    user_us.store(o.user_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    sys_us.store(o.sys_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    wall_us.store(o.wall_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    timed.store(o.timed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    untimed.store(o.untimed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    clocked.store(o.clocked.load(std::memory_order_relaxed), std::memory_order_relaxed);
    clock_us.store(o.clock_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    cpu_us.store(o.cpu_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

void TimerStats::add(const TimeSample& start, const TimeSample& end) {
    // A clock that failed at one end gives a zero sample; the difference is then dropped, never wrapped.
    addClamped(user_us, start.user_us, end.user_us);
    addClamped(sys_us, start.sys_us, end.sys_us);
    addClamped(wall_us, start.wall_us, end.wall_us);
    // The call counts even when its differences were dropped, so the call count stays right.
    timed.fetch_add(1, std::memory_order_relaxed);
}

// The time goes into wall_us and also into clock_us, so that cpuTimes can subtract the one from
// the other and be left with the real time of the calls measured in full.
void TimerStats::addClocked(uint64_t start_us, uint64_t end_us) {
    addClamped(wall_us, start_us, end_us);
    addClamped(clock_us, start_us, end_us);
    clocked.fetch_add(1, std::memory_order_relaxed);
}

// Example: wall_us 1000, of which clock_us 900, and cpu_us 50. The calls measured in full took 100
// of real time, so the total is 50 * 1000 / 100 = 500. With user_us 30 and sys_us 10 the user
// share is 0.75, which gives 375 user and 125 system.
void TimerStats::cpuTimes(uint64_t& user, uint64_t& sys) const {
    user = user_us.load(std::memory_order_relaxed);
    sys = sys_us.load(std::memory_order_relaxed);
    // Without clock-only calls nothing has to be scaled, and the getrusage sums are returned as
    // they are.
    if (clocked.load(std::memory_order_relaxed) == 0) return;
    const uint64_t wall = wall_us.load(std::memory_order_relaxed);
    const uint64_t clock = clock_us.load(std::memory_order_relaxed);
    // Zero when no call was measured in full or its real time rounded to nothing; the total is
    // then 0 instead of a division by zero.
    const uint64_t full = wall > clock ? wall - clock : 0;
    // The calls measured in full stand for the others in proportion to real time.
    const double total = full == 0 ? 0.0 : (double)cpu_us.load(std::memory_order_relaxed) * (double)wall / (double)full;
    // When getrusage showed no progress at all there is no ratio to split by, and the whole total
    // is given as user time.
    const double userShare = user + sys == 0 ? 1.0 : (double)user / (double)(user + sys);
    user = (uint64_t)(total * userShare + 0.5);
    // The system time is the rest of the rounded total, so the two parts add up to it rather than
    // being rounded apart.
    sys = (uint64_t)(total + 0.5) > user ? (uint64_t)(total + 0.5) - user : 0;
}

// The counters of o are left as they were, so merging the same record twice counts it twice unless
// it is reset in between.
void TimerStats::merge(const TimerStats& o) {
    user_us.fetch_add(o.user_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    sys_us.fetch_add(o.sys_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    wall_us.fetch_add(o.wall_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    timed.fetch_add(o.timed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    untimed.fetch_add(o.untimed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    clocked.fetch_add(o.clocked.load(std::memory_order_relaxed), std::memory_order_relaxed);
    clock_us.fetch_add(o.clock_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
    cpu_us.fetch_add(o.cpu_us.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void TimerStats::reset() {
    user_us.store(0, std::memory_order_relaxed);
    sys_us.store(0, std::memory_order_relaxed);
    wall_us.store(0, std::memory_order_relaxed);
    timed.store(0, std::memory_order_relaxed);
    untimed.store(0, std::memory_order_relaxed);
    clocked.store(0, std::memory_order_relaxed);
    clock_us.store(0, std::memory_order_relaxed);
    cpu_us.store(0, std::memory_order_relaxed);
}

TimerStats* getTimer(const char* name) {
    if (!name) {
        // One record shared by all callers without a name. It is not in the registry, so it is
        // never printed or reset by formatTimers.
        static TimerStats* unnamed = new TimerStats;
        return unnamed;
    }
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The lookup inserts a null pointer for a new name, and it is filled in before the lock is
    // released, so threads asking for the same new name get the same record.
    TimerStats*& slot = r.timers[name];
    if (!slot) slot = new TimerStats;
    return slot;
}

ScopedTimer::ScopedTimer(TimerStats* stats, bool sampled) : stats_(stats) {
    if (!stats_) return;
    // Calls 0, 100, 200 and so on are measured. The count is read and raised in separate steps, so
    // threads starting together may see the same count; the sampling is approximate then, but no
    // call goes uncounted.
    if (sampled && stats_->calls() % 100 != 0) {
        stats_->untimed.fetch_add(1, std::memory_order_relaxed);
        // A null record makes stop() do nothing, since this call has been counted already.
        stats_ = nullptr;
        return;
    }
    sampleTimes(start_);
}

ScopedTimer::ScopedTimer(TimerStats* stats, ClockSampled) : stats_(stats), clockSampled_(true) {
    if (!stats_) return;
    if (stats_->calls() % kClockSampleEvery != 0) {
        clockOnly_ = true;
        start_.wall_us = monotonicMicros();
        return;
    }
    sampleTimes(start_);
    // Read last here and first in stop(), so the cost of the getrusage samples stays out of the
    // CPU time.
    startCpu_ = threadCpuMicros();
}

// Clears the record once the call is added, so the destructor adds nothing after an explicit
// stop().
void ScopedTimer::stop() {
    if (!stats_) return;
    if (clockOnly_) {
        stats_->addClocked(start_.wall_us, monotonicMicros());
        stats_ = nullptr;
        return;
    }
    if (clockSampled_) {
        const uint64_t cpu = threadCpuMicros();
        // A zero start means that the clock could not be read; the end reading alone would add the
        // thread's whole CPU time.
        if (startCpu_ != 0 && cpu > startCpu_) stats_->cpu_us.fetch_add(cpu - startCpu_, std::memory_order_relaxed);
    }
    TimeSample end;
    sampleTimes(end);
    stats_->add(start_, end);
    stats_ = nullptr;
}

std::string formatTimers(bool reset) {
    std::string text;
    char line[1024];
    TimerRegistry& r = registry();
    {
        // Held for all records, so getTimer waits until the text is complete, while running timers
        // go on adding.
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& [name, t] : r.timers) {
            // The name is printed whole; only the numbers go through the fixed buffer.
            uint64_t user = 0, sys = 0;
            t->cpuTimes(user, sys);
            snprintf(line, sizeof line, ": %u calls %.3f user %.3f sys %.3f real\n", t->calls(), user / 1e6, sys / 1e6,
                     t->wall_us.load(std::memory_order_relaxed) / 1e6);
            text += name;
            text += line;
            if (reset) t->reset();
        }
    }
    // Zeroed first, so a failing getrusage prints zeros rather than stray memory.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    uint64_t real = monotonicMicros();
    // Zero start: printed from a static initialiser that ran before this unit's.
    real = processStartMicros != 0 && real > processStartMicros ? real - processStartMicros : 0;
    // Milliseconds are cut, not rounded: a real time of 1234567 microseconds gives 1234567 /
    // 1000000 = 1 and 1234567 / 1000 % 1000 = 234, printed as 1.234.
    snprintf(line, sizeof line, "overall: %lu mem %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n",
             static_cast<unsigned long>(getPeakMemory()) >> 20, static_cast<unsigned long>(ru.ru_utime.tv_sec),
             static_cast<unsigned long>(ru.ru_utime.tv_usec / 1000), static_cast<unsigned long>(ru.ru_stime.tv_sec),
             static_cast<unsigned long>(ru.ru_stime.tv_usec / 1000), static_cast<unsigned long>(real / 1000000),
             static_cast<unsigned long>(real / 1000 % 1000));
    text += line;
    return text;
}

void printTimers(FILE* out, bool reset) {
    std::string text = formatTimers(reset);
    fputs(text.c_str(), out);
}
