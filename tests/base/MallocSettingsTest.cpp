#include "base/MallocSettings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Leaving frees to the exit is for good, so it is tried in a child. Under a sanitizer it does nothing: the leak
// checks of the programs the tests run count on everything being freed.
TEST(MallocSettings, FreesAreLeftToTheExitOnlyWithoutASanitizer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kLeft = 0;
#else
    constexpr int kLeft = 1;
#endif
    EXPECT_FALSE(heapFreesLeftToExit());
    EXPECT_EXIT(
        {
            leaveHeapFreesToExit();
            releaseFreeHeapPages();
            _exit(heapFreesLeftToExit() ? 1 : 0);
        },
        testing::ExitedWithCode(kLeft), "");
    EXPECT_FALSE(heapFreesLeftToExit());
}

// The runs started again on a huge-page heap: LocusCollector's own group must hold "--consensus", word for word.
TEST(MallocSettings, TrainingCommandLinesAreRecognised) {
    const struct {
        std::vector<const char*> line;
        bool trains;
    } cases[] = {
        {{"driver", "-t", "13", "-r", "ref.fa", "-i", "in.bam", "--algo", "LocusCollector", "--consensus", "--umi_tag",
          "RX", "out.vcf.gz"},
         true},
        {{"driver", "-i", "in.bam", "--algo", "LocusCollector", "--umi_tag", "RX", "--consensus", "out.vcf.gz"}, true},
        {{"driver", "-i", "in.bam", "--algo", "Dedup", "--consensus", "d.bam", "--algo", "LocusCollector",
          "--consensus", "s.vcf.gz"},
         true},
        {{"driver", "-i", "in.bam", "--algo", "LocusCollector", "--umi_tag", "RX", "out.vcf.gz"}, false},
        {{"driver", "-i", "in.bam", "--algo", "Dedup", "--consensus", "--score_info", "s.vcf.gz", "out.bam"}, false},
        {{"driver", "-i", "in.bam", "--algo", "LocusCollector", "s.vcf.gz", "--algo", "Dedup", "--consensus", "o.bam"},
         false},
        {{"driver", "--consensus", "-i", "in.bam", "--algo", "LocusCollector", "s.vcf.gz"}, false},
        {{"driver", "-i", "in.bam", "--algo", "LocusCollector", "--cons", "s.vcf.gz"}, false},
        {{"driver", "-i", "in.bam", "--algo", "LocusCollectors", "--consensus", "s.vcf.gz"}, false},
        {{"driver", "-i", "LocusCollector", "--consensus", "--algo"}, false},
        {{"driver"}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const char* word : c.line) text += std::string(word) + " ";
        EXPECT_EQ(trainsConsensusModels(static_cast<int>(c.line.size()), c.line.data()), c.trains) << text;
    }
}
