/*
 * Checks the parsing and printing of region texts such as chr1:100-200, and the functions that
 * gather regions into a map by contig. Texts are 1-based and inclusive, while RegionSpec holds a
 * 0-based start and an exclusive end, so only the start shifts by one. A parsed contig name points
 * into the caller's text, whereas regions collected by parseIntervalList carry interned names that
 * stay valid after the text is gone.
 */
#include "readdata/genome/RegionSpec.h"

#include <gtest/gtest.h>

#include <string>

#include "readdata/genome/IntervalList.h"

namespace {
constexpr uint32_t kWhole = RegionSpec::WHOLE_CONTIG_END;
}

TEST(RegionSpec, ParsesRegionTexts) {
    // Contigs a reference would declare; names of alternate haplotypes contain ':'.
    Contig declared[] = {Contig("HLA-A*01:01", 0, 3000), Contig("chrUn:1-5", 0, 100)};
    (void)declared;
    struct Case {
        const char* text;
        const char* contig;
        uint32_t start, end;
    };
    // Without an end the region is one base long, and start+length counts bases from the start:
    // 100+50 gives [99,149). The largest position, 4294967295, has an exclusive end equal to
    // kWhole.
    const Case good[] = {
        {"chr1", "chr1", 0, kWhole},
        {"chr1:100", "chr1", 99, 100},
        {"chr1:100-200", "chr1", 99, 200},
        {"chr1:1-1", "chr1", 0, 1},
        {"chr1:100+50", "chr1", 99, 149},
        {"chr1:4294967295", "chr1", 4294967294u, kWhole},
        {"HLA-A*01:01", "HLA-A*01:01", 0, kWhole},          // whole text is a declared contig
        {"HLA-A*01:01:5-10", "HLA-A*01:01", 4, 10},         // cut at the last ':'
        {"chrUn:1-5", "chrUn:1-5", 0, kWhole},              // a declared name wins over a range
        {"HLA-B*02:01", "HLA-B*02", 0, 1},                  // undeclared: the last ':' starts a position
        {"NO_COOR", "NO_COOR", 0, kWhole},
    };
    for (const Case& c : good) {
        // parse needs a writable buffer because it ends the contig name inside it. The string must
        // also outlive r, whose contig points there.
        std::string text = c.text;
        RegionSpec r;
        ASSERT_TRUE(RegionSpec::parse(r, text.data())) << c.text;
        EXPECT_STREQ(r.contig, c.contig) << c.text;
        EXPECT_EQ(r.start, c.start) << c.text;
        EXPECT_EQ(r.end, c.end) << c.text;
        EXPECT_GE(r.contig, text.data());  // points into the text
    }
    // Position 0, a length of 0 and an end before the start are refused, as are numbers past 32
    // bits, including a sum: 4294967295+2 would end at 4294967296. Blanks and signs, which strtoul
    // would accept, are errors too.
    const char* bad[] = {"", ":5", "chr1:", "chr1:0", "chr1:abc", "chr1:10-5", "chr1:5-", "chr1:-5",
                         "chr1:5+0", "chr1:4294967296", "chr1:4294967295+2", "chr1:1-2-3", "chr1:1,000",
                         "chr1: 5", "chr1:5-6x"};
    for (const char* b : bad) {
        std::string text = b;
        RegionSpec r;
        // A marker value that shows a failed parse leaves the output untouched.
        r.start = 7;
        EXPECT_FALSE(RegionSpec::parse(r, text.data())) << b;
        EXPECT_EQ(r.start, 7u) << b;
    }
}

TEST(RegionSpec, ToStringIsOneBasedAndRoundTrips) {
    RegionSpec r;
    r.contig = "chr1";
    r.start = 99;
    r.end = 200;
    EXPECT_EQ(r.toString(), "chr1:100-200");
    EXPECT_EQ(RegionSpec::toString(r), "chr1:100-200");
    std::string text = r.toString();
    RegionSpec back;
    ASSERT_TRUE(RegionSpec::parse(back, text.data()));
    EXPECT_STREQ(back.contig, "chr1");
    EXPECT_EQ(back.start, 99u);
    EXPECT_EQ(back.end, 200u);
    // The start and end from above are still set, yet only the name is printed.
    r.contig = NO_COOR;
    EXPECT_EQ(r.toString(), "NO_COOR");
}

TEST(RegionSpec, ParseIntervalListAppendsPerContig) {
    RegionMap map;
    ASSERT_TRUE(parseIntervalList("chr1:1-10,chr2,chr1:20-30,NO_COOR", map));
    ASSERT_EQ(map.size(), 3u);
    ASSERT_EQ(map["chr1"].size(), 2u);
    EXPECT_EQ(map["chr1"][0].start, 0u);
    EXPECT_EQ(map["chr1"][0].end, 10u);
    EXPECT_EQ(map["chr1"][1].start, 19u);
    // Both sides are character pointers, so this compares addresses and not the text.
    EXPECT_EQ(map["chr1"][0].contig, internContigName("chr1"));  // canonical, outlives the text
    EXPECT_EQ(map["chr2"][0].end, kWhole);
    EXPECT_EQ(map["NO_COOR"][0].contig, NO_COOR);

    RegionMap partial;
    testing::internal::CaptureStderr();
    // Parsing stops at the bad item: chr3:5-9 before it stays in the map and chr4 after it is not
    // reached.
    EXPECT_FALSE(parseIntervalList("chr3:5-9,chr3:0-4,chr4", partial));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr3:0-4\n");
    ASSERT_EQ(partial["chr3"].size(), 1u);
    // Uses count because operator[] would insert the contig it looks for.
    EXPECT_EQ(partial.count("chr4"), 0u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseIntervalList("chr1,,chr2", partial));
    testing::internal::GetCapturedStderr();
}

// Sorts and merges each contig, drops empty regions, erases contigs left with none, and returns
// the number of regions that remain: two on chr1 and one on chr2.
TEST(RegionSpec, RemoveEmptyContigsNormalisesRegionMaps) {
    RegionMap map;
    ASSERT_TRUE(parseIntervalList("chr1:50-60,chr1:1-10,chr1:11-20,chr1:5-8,chr2:30-40", map));
    map["chr3"].push_back(RegionSpec{internContigName("chr3"), 5, 5});  // empty only
    map["chr2"].push_back(RegionSpec{internContigName("chr2"), 45, 40});  // inverted counts as empty
    EXPECT_EQ(IntervalList::removeEmptyContigs(map), 3);
    // Checked before the lookups below, since operator[] would add a missing contig and change the
    // size.
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map["chr1"].size(), 2u);
    EXPECT_EQ(map["chr1"][0].start, 0u);  // [0,10) and [10,20) touch: merged
    EXPECT_EQ(map["chr1"][0].end, 20u);
    EXPECT_EQ(map["chr1"][1].start, 49u);
    EXPECT_EQ(map["chr1"][1].end, 60u);
    EXPECT_EQ(map["chr2"].size(), 1u);
}
