#include "base/Timer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

TEST(Timer, RegistryIdentity) {
    TimerStats* a = getTimer("TimerTest_a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, getTimer("TimerTest_a"));
    EXPECT_EQ(a, getTimer(std::string("TimerTest_a").c_str()));  // by name, not by pointer
    EXPECT_NE(a, getTimer("TimerTest_b"));
    EXPECT_NE(getTimer(nullptr), nullptr);
    // Lookups race-free from many threads: every thread gets the one record.
    std::vector<TimerStats*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = getTimer("TimerTest_shared"); });
    for (auto& t : threads) t.join();
    for (TimerStats* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Timer, ScopedTimerCounts) {
    TimerStats stats;
    { ScopedTimer t(&stats); }
    EXPECT_EQ(stats.timed.load(), 1u);
    {
        ScopedTimer t(stats);
        t.stop();
        t.stop();  // a second stop and the destructor add nothing
    }
    EXPECT_EQ(stats.timed.load(), 2u);
    EXPECT_EQ(stats.untimed.load(), 0u);
    { ScopedTimer none(nullptr); }  // inactive

    // Also when the scope is left by an exception.
    try {
        ScopedTimer t(&stats);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(stats.timed.load(), 3u);

    // Threads time under one record at once.
    TimerStats shared;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 500; ++j) ScopedTimer t(&shared);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.timed.load(), 4000u);

    // The thread's own CPU time is measured (a busy loop costs user or system time, never a negative one).
    TimerStats busy;
    {
        ScopedTimer t(&busy);
        TimeSample s0, s1;
        sampleTimes(s0);
        do sampleTimes(s1); while (s1.user_us + s1.sys_us <= s0.user_us + s0.sys_us);
    }
    EXPECT_GT(busy.user_us.load() + busy.sys_us.load(), 0u);
    EXPECT_GT(busy.wall_us.load(), 0u);
}

TEST(Timer, SampledFormMeasuresOneInHundred) {
    TimerStats stats;
    for (int i = 0; i < 250; ++i) ScopedTimer t(&stats, true);
    // Calls 0, 100 and 200 are measured; the others are only counted.
    EXPECT_EQ(stats.timed.load(), 3u);
    EXPECT_EQ(stats.untimed.load(), 247u);
    EXPECT_EQ(stats.calls(), 250u);
    ScopedTimer none(nullptr, true);
}

TEST(Timer, ClockSampledFormScalesItsCpuTime) {
    // One call in kClockSampleEvery is measured in full, the others by the clock alone; every call's real time
    // counts.
    const uint32_t every = ScopedTimer::kClockSampleEvery;
    TimerStats stats;
    for (uint32_t i = 0; i < 2 * every + 1; ++i) {
        ScopedTimer t(&stats, clockSampled);
        // Busy for at least a microsecond of real time.
        TimeSample s0, s1;
        sampleTimes(s0);
        do sampleTimes(s1); while (s1.wall_us <= s0.wall_us);
    }
    EXPECT_EQ(stats.timed.load(), 3u);
    EXPECT_EQ(stats.clocked.load(), 2 * every - 2);
    EXPECT_EQ(stats.calls(), 2 * every + 1);
    EXPECT_GE(stats.wall_us.load(), 2 * every + 1);
    EXPECT_LT(stats.clock_us.load(), stats.wall_us.load());
    { ScopedTimer none(nullptr, clockSampled); }

    // Printed: the full calls' CPU time scaled by all calls' real time over theirs, split as their user and
    // system times are.
    TimerStats s;
    s.timed = 1;
    s.clocked = 3;
    s.wall_us = 4000;
    s.clock_us = 3000;
    s.cpu_us = 900;
    s.user_us = 3000;  // the scheduler's user and system times: only their ratio is used
    s.sys_us = 1000;
    uint64_t user = 0, sys = 0;
    s.cpuTimes(user, sys);
    EXPECT_EQ(user, 2700u);
    EXPECT_EQ(sys, 900u);
    s.user_us = s.sys_us = 0;  // none advanced: all user time
    s.cpuTimes(user, sys);
    EXPECT_EQ(user, 3600u);
    EXPECT_EQ(sys, 0u);
    // Copies and merges carry the clock-sampled counters; a record without clock-only calls prints as measured.
    TimerStats m(s);
    m.merge(s);
    EXPECT_EQ(m.calls(), 8u);
    EXPECT_EQ(m.cpu_us.load(), 1800u);
    TimerStats plain;
    plain.user_us = 5;
    plain.sys_us = 7;
    plain.cpu_us = 100;
    plain.cpuTimes(user, sys);
    EXPECT_EQ(user, 5u);
    EXPECT_EQ(sys, 7u);
    s.reset();
    EXPECT_EQ(s.calls(), 0u);
    EXPECT_EQ(s.clock_us.load() + s.cpu_us.load(), 0u);
}

TEST(Timer, PrintTimersFormat) {
    TimerStats* a = getTimer("TimerTest_print_a");
    TimerStats* b = getTimer("TimerTest_print_B");  // upper case sorts first
    a->reset();
    b->reset();
    a->user_us = 1500000;
    a->sys_us = 250000;
    a->wall_us = 3000400;
    a->timed = 2;
    a->untimed = 3;
    b->timed = 1;
    std::string text = formatTimers(false);
    size_t pa = text.find("TimerTest_print_a: 5 calls 1.500 user 0.250 sys 3.000 real\n");
    size_t pb = text.find("TimerTest_print_B: 1 calls 0.000 user 0.000 sys 0.000 real\n");
    ASSERT_NE(pa, std::string::npos) << text;
    ASSERT_NE(pb, std::string::npos) << text;
    EXPECT_LT(pb, pa);
    // Every line but the last is a timer line, in name order; the last is the overall line.
    std::regex timerLine(R"(([^\n]*): \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)");
    std::regex overall(R"(overall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)");
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(text.substr(pos, nl - pos));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(std::regex_match(lines.back(), overall)) << lines.back();
    std::string previous;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, timerLine)) << lines[i];
        EXPECT_LT(previous, m[1].str());
        previous = m[1].str();
    }

    // printTimers writes the same text to a stream; reset zeroes the records afterwards.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    printTimers(f, true);
    rewind(f);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = '\0';
    fclose(f);
    EXPECT_NE(std::string(buf).find("TimerTest_print_a: 5 calls 1.500 user 0.250 sys 3.000 real\n"), std::string::npos);
    EXPECT_EQ(a->calls(), 0u);
    EXPECT_EQ(a->user_us.load(), 0u);
    EXPECT_NE(formatTimers(false).find("TimerTest_print_a: 0 calls 0.000 user 0.000 sys 0.000 real\n"), std::string::npos);
}

TEST(Timer, StatsCopyTakesSnapshot) {
    TimerStats a;
    a.user_us = 7;
    a.untimed = 2;
    std::vector<TimerStats> perPiece(2, a);
    EXPECT_EQ(perPiece[1].user_us.load(), 7u);
    EXPECT_EQ(perPiece[1].untimed.load(), 2u);
    // merge adds every counter.
    perPiece[0].timed = 5;
    perPiece[1].merge(perPiece[0]);
    EXPECT_EQ(perPiece[1].user_us.load(), 14u);
    EXPECT_EQ(perPiece[1].untimed.load(), 4u);
    EXPECT_EQ(perPiece[1].calls(), 9u);
}
