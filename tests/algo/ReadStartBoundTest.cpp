#include "algo/ReadStartBound.h"

#include <gtest/gtest.h>

#include <vector>

#include "algo/algo.h"
#include "readdata/genome/RegionSpec.h"

namespace {

RegionSpec region(const char* contig, uint32_t start, uint32_t end) {
    RegionSpec r;
    r.contig = contig;
    r.start = start;
    r.end = end;
    return r;
}

}  // namespace

TEST(ReadStartBound, FirstStepOfAWorkItemReachesBackOnce) {
    static const char chr1[] = "chr1";
    static const char chr1b[] = "chr1";  // same name, other storage
    static const char chr2[] = "chr2";
    std::vector<RegionSpec> work = {region(chr1, 100, 200), region(chr1b, 500, 900), region(chr2, 0, 1000),
                                    region(chr2, 2000, 3000)};
    AlgoContext ctx;
    ctx.work_list = &work;
    struct Case {
        int group;
        uint32_t stepStart;
        uint32_t bound;
    } cases[] = {
        {0, 100, 0},     // first item of the list
        {0, 150, 150},   // later step inside it
        {1, 500, 200},   // previous item on the same contig: its end
        {1, 700, 700},
        {2, 0, 0},       // previous item on another contig
        {3, 2000, 1000},
        {3, 2500, 2500},
    };
    for (const Case& c : cases) {
        ctx.shard.group = c.group;
        ctx.shard.source = &work[static_cast<size_t>(c.group)];
        EXPECT_EQ(readStartLowerBound(ctx, c.stepStart), c.bound) << c.group << " " << c.stepStart;
    }
    ctx.shard.source = nullptr;  // no work item known: the step itself
    EXPECT_EQ(readStartLowerBound(ctx, 100u), 100u);
}
