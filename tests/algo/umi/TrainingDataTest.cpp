// The training data of the UMI error models: regions by contig index.
#include <gtest/gtest.h>

#include "algo/umi/TidIntervals.h"
#include "base/Exception.h"
#include "readdata/genome/IntervalList.h"
#include "support/TestSupport.h"

namespace {

using namespace UMI_MODEL;

// Order follows the contig name but tid follows the header, so the tids come out as 2, 1, 1.
// Sorting by tid would put chr2 first.
TEST(TidIntervals, ByteWiseContigOrderAndHeaderIndexes) {
    const std::vector<Contig> contigs = {Contig("chr1", 0, 1000), Contig("chr2", 0, 1000), Contig("chr10", 0, 1000)};
    IntervalList list;
    ASSERT_TRUE(list.addIntervalStrings("chr2:11-20,chr10:1-5,chr2:31-40"));
    auto t = makeTidIntervals("r", list, contigs);
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0].tid, 2) << "chr10 sorts before chr2";
    // Text coordinates are 1-based and inclusive, stored ones 0-based and half-open: 1-5 becomes 0
    // to 5.
    EXPECT_EQ((*t)[0].start, 0u);
    EXPECT_EQ((*t)[0].end, 5u);
    EXPECT_EQ((*t)[1].tid, 1);
    EXPECT_EQ((*t)[1].start, 10u);
    EXPECT_EQ((*t)[2].start, 30u);

    // One unknown contig rejects the whole list, although chr1 is valid. The message quotes the
    // first argument, so callers should pass the text the user gave.
    IntervalList other;
    ASSERT_TRUE(other.addIntervalStrings("chr1:1-5,chrX:1-5"));
    EXPECT_NE(testsupport::errorOf([&] { makeTidIntervals("chr1:1-5,chrX:1-5", other, contigs); })
                  .find("Invalid interval chr1:1-5,chrX:1-5: chrX not found in input header\n"),
              std::string::npos);
    EXPECT_NE(testsupport::errorOf([&] { makeTidIntervals("none", IntervalList(), contigs); }).find("Empty interval none\n"),
              std::string::npos);
}

}  // namespace
