#include "base/ProcessInfo.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

TEST(ProcessInfo, Memory) {
    long current = getCurrentMemory();
    EXPECT_GT(current, 0);
    // Touching 64 MiB raises the resident size by about that much, and the peak with it.
    const size_t size = 64u << 20;
    std::vector<char> block(size);
    for (size_t i = 0; i < size; i += 4096) block[i] = static_cast<char>(i);
    long after = getCurrentMemory();
    EXPECT_GE(after - current, static_cast<long>(size / 2));
    EXPECT_GE(getPeakMemory(), after - (1L << 20));  // the peak is kept in KiB; allow for rounding
    EXPECT_EQ(getPeakMemory() % 1024, 0);
}

TEST(ProcessInfo, WallTime) {
    double now = getWallTime();
    EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 2.0);
    EXPECT_LE(now, getWallTime());
}

TEST(ProcessInfo, SystemInfoText) {
    const char* info = getSystemInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, getSystemInfo());  // built once
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string text(info);
    EXPECT_EQ(text.rfind(std::string("os version: ") + u.sysname + " " + u.release + "\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
#if defined(__x86_64__)
    EXPECT_NE(text.find("\ncpu vendor: "), std::string::npos) << text;
    EXPECT_NE(text.find("\ncpu signature: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncpu features: "), std::string::npos) << text;
#endif
}

TEST(ProcessInfo, CpuFeaturesAgreeWithCompiler) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    EXPECT_EQ(cpuHasSSE41(), __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ(cpuHasAVX(), __builtin_cpu_supports("avx") != 0);
    EXPECT_EQ(cpuHasAVX2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpuHasPCLMUL(), __builtin_cpu_supports("pclmul") != 0);
#endif
    if (cpuHasAVX2()) {
        EXPECT_TRUE(cpuHasAVX());
    }
}
