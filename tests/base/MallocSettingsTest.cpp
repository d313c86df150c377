#include "base/MallocSettings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kBlock = 8u << 20;
constexpr long kBlockPages = kBlock / 4096;
constexpr int kRounds = 8;

long minorFaults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The page faults of allocating, filling and freeing one large block, kRounds times over.
long faultsOfRepeatedBlocks() {
    const long before = minorFaults();
    for (int r = 0; r < kRounds; ++r) {
        char* p = static_cast<char*>(malloc(kBlock));
        memset(p, r + 1, kBlock);
        asm volatile("" : : "r"(p) : "memory");
        free(p);
    }
    return minorFaults() - before;
}

}  // namespace

// Under the settings every large block is a new mapping whose pages fault in again; inside a scope (here one left
// open when a nested one closed) a freed block is used again by the next allocation.
TEST(MallocSettings, HeapBlocksScopeReusesLargeBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator ignores the heap settings";
#endif
    applyMallocSettings();
    EXPECT_GE(faultsOfRepeatedBlocks(), kRounds * kBlockPages * 3 / 4);
    {
        const HeapBlocksScope outer;
        { const HeapBlocksScope inner; }
        faultsOfRepeatedBlocks();  // the heap grows to hold the block once
        EXPECT_LT(faultsOfRepeatedBlocks(), kBlockPages / 4);
    }
}
