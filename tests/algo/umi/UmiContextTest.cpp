// The UMI context: option parsing, statistics, the family orders and the reference window bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/umi/UmiContext.h"
#include "base/thread_coop.h"

namespace {

// Drives UmiContext objects directly. Options go in as a string map, the parsed fields are read
// back, and initConsensusCallers then turns them into a barcode model or leaves it null.
// Statistics are merged and printed into a memory stream. The last test opens a window on a
// two-thread pool and logs the hook calls in a vector, so their order and number are compared
// together.
TEST(UmiContext, OptionsAndDefaults) {
    UmiContext none(nullptr);
    none.setOptions({});
    EXPECT_TRUE(none.param.umi_tag.empty());
    EXPECT_EQ(none.eccDist, 1);
    EXPECT_EQ(none.param.min_base_qual, 10);
    EXPECT_EQ(none.param.model.err_model_mode, 1);
    EXPECT_EQ(none.duplexParam.min_base_qual, 0) << "the duplex record keeps the plain defaults";
    none.initConsensusCallers();
    EXPECT_EQ(none.barcodeModel, nullptr) << "no tag, no barcode model";

    // A negative umi_ecc_lev_dist replaces umi_ecc_dist by its magnitude: -2 with 5 gives eccDist
    // 2, while 0 leaves the 5 alone. Numbers are read up to the first bad character, so "3x" gives
    // 3 and "abc" gives 0.
    struct Case {
        std::map<std::string, std::string> options;
        int eccDist, eccLevDist, minReads;
    } cases[] = {
        {{{"umi_ecc_lev_dist", "-2"}, {"umi_ecc_dist", "5"}}, 2, -2, 1},
        {{{"umi_ecc_lev_dist", "0"}, {"umi_ecc_dist", "5"}}, 5, 0, 1},
        {{{"umi_min_reads", "abc"}}, 1, 0, 0},
        {{{"umi_min_reads", "3x"}, {"umi_len", "9"}}, 1, 0, 3},
    };
    for (const Case& c : cases) {
        UmiContext u(nullptr);
        u.setOptions(c.options);
        EXPECT_EQ(u.eccDist, c.eccDist);
        EXPECT_EQ(u.eccLevDist, c.eccLevDist);
        EXPECT_EQ(u.param.min_reads, c.minReads);
    }
    UmiContext exact(nullptr), matching(nullptr);
    exact.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    matching.setOptions({{"umi_tag", "RX"}, {"umi_ecc_lev_dist", "-2"}, {"umi_ecc_mode", "91"}});
    exact.initConsensusCallers();
    matching.initConsensusCallers();
    EXPECT_EQ(dynamic_cast<BarcodeECCModelByMatch*>(exact.barcodeModel), nullptr);
    auto* m = dynamic_cast<BarcodeECCModelByMatch*>(matching.barcodeModel);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->maxDistance, 2);
    EXPECT_EQ(m->indelDistance, 2);
    EXPECT_EQ(m->eccMode, 91);
    UmiContext copy(nullptr);
    copy.copyFrom(matching);
    EXPECT_EQ(copy.barcodeModel, matching.barcodeModel) << "engine copies borrow the model";
}

TEST(UmiContext, StatisticsAddAndReport) {
    ConsensusStat a, b;
    // Histograms add by key: size 3 becomes 1 + 6 = 7, while sizes 2 and 5 occur on one side and
    // keep their counts.
    a.groupSizeHist = {{3, 1}, {5, 2}};
    b.groupSizeHist = {{2, 4}, {3, 6}};
    b.necc[2] = 7;
    a += b;
    EXPECT_EQ(a.groupSizeHist, (std::map<int32_t, int64_t>{{2, 4}, {3, 7}, {5, 2}}));
    EXPECT_EQ(a.necc[2], 7);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ConsensusStat().report(out);
    // A memory stream updates text and size on flush or close, so size can't be read before this.
    // The buffer stays the caller's to free after fclose.
    fflush(out);
    EXPECT_EQ(size, 0u) << "nothing counted, nothing printed";
    a.report(out);
    fclose(out);
    EXPECT_STREQ(text, "group size histogram:\n2\t4\n3\t7\n5\t2\n");
    free(text);
}

// An engine takes a window up in beforeFamilies (it may wait for the window's last write there): the hook runs
// once, before any family is queued; when it throws, the error leaves and no family of the window is reported.
TEST(UmiContext, BeforeFamiliesRunsOnceAheadOfTheFamilies) {
    thread_coop pool;
    pool.start(2);
    std::set<Read*> used;
    UmiOutputQueue out;
    UmiContext u(nullptr);
    std::vector<std::string> calls;
    u.beforeFamilies = [&] {
        calls.push_back(u.familyReadsEnd() == UINT64_MAX ? "before, none in flight" : "before, in flight");
    };
    u.onFamiliesDone = [&](bool failed) { calls.push_back(failed ? "failed" : "done"); };
    // The window holds no reads, yet both hooks must still run.
    u.startClusters({}, {}, 0, 0, 100, used, out, &pool);
    u.finishClusters();
    EXPECT_EQ(calls, (std::vector<std::string>{"before, none in flight", "done"}));
    EXPECT_FALSE(u.beforeFamilies) << "taken once";

    calls.clear();
    u.beforeFamilies = [] { throw std::runtime_error("the last write failed"); };
    u.onFamiliesDone = [&](bool) { calls.push_back("done"); };
    EXPECT_THROW(u.startClusters({}, {}, 0, 0, 100, used, out, &pool), std::runtime_error);
    // Closing the window after the failed start must be harmless and must not call onFamiliesDone.
    u.finishClusters();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(u.onFamiliesDone) << "left to the engine, which drops it";
    EXPECT_EQ(u.familyReadsEnd(), UINT64_MAX);
}

}  // namespace
