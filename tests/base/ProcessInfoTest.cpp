#include "base/ProcessInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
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

namespace {

// Relocated at load (pointers and a vtable): pages that no longer equal the file's, which must stay.
const char* const kNames[] = {"alpha", "beta", "gamma"};
struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const { return 0; }
};
struct Square : Shape {
    int sides() const override { return 4; }
};

}  // namespace

TEST(ProcessInfo, ReleaseStartupPagesKeepsCodeAndData) {
    std::unique_ptr<Shape> shape = std::make_unique<Square>();
    const Shape* volatile s = shape.get();
    // The test program runs from its file: some of its pages are resident and can be let go.
    EXPECT_GT(releaseStartupPages(), 0);
    EXPECT_EQ(s->sides(), 4);
    EXPECT_STREQ(kNames[0], "alpha");
    EXPECT_STREQ(kNames[2], "gamma");
    // Code and constants come back from the file as they are used; a second call finds less to let go.
    std::string text = std::string(kNames[1]) + ":" + std::to_string(s->sides());
    EXPECT_EQ(text, "beta:4");
    EXPECT_GE(releaseStartupPages(), 0);
    EXPECT_EQ(s->sides(), 4);
}

// A file mapped with code, and mapped again read-only with a page written before it was made read-only (as the
// loader does with relocated constants): the written page is the mapping's own and must survive, while the
// file's own pages come back as they were.
TEST(ProcessInfo, ReleaseStartupPagesKeepsWrittenReadOnlyPages) {
    char path[] = "/tmp/processinfo-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<char> bytes((size_t)(4 * page), 'f');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    void* code = mmap(nullptr, bytes.size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    void* data = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    close(fd);
    unlink(path);
    if (code == MAP_FAILED) {
        if (data != MAP_FAILED) munmap(data, bytes.size());
        GTEST_SKIP() << "no executable mapping of a file in /tmp";
    }
    ASSERT_NE(data, MAP_FAILED);
    char* written = static_cast<char*>(data);
    written[page + 7] = 'w';  // the second page becomes a private copy
    ASSERT_EQ(mprotect(data, bytes.size(), PROT_READ), 0);
    const volatile char* clean = static_cast<const char*>(code);
    EXPECT_EQ(clean[2 * page], 'f');
    releaseStartupPages();
    EXPECT_EQ(written[page + 7], 'w');
    EXPECT_EQ(written[page + 8], 'f');
    EXPECT_EQ(written[0], 'f');
    EXPECT_EQ(clean[2 * page], 'f');
    munmap(code, bytes.size());
    munmap(data, bytes.size());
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
