// The exact tests (Fisher, symmetric odds ratio, excess heterozygosity) and the raw-data texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algo/annotator/ExactTests.h"
#include "algo/annotator/RawData.h"

namespace {

// The tolerance in this test applies to log10(p), so it is relative: 1e-3 allows p to be off by
// about 0.23 percent. A plain difference of 1e-3 would let 0 pass for the row whose p is 1.45e-11.
TEST(FisherExactTest, MatchesScipyTwoSided) {
    // p-values from scipy.stats.fisher_exact(table, alternative="two-sided").
    struct Case {
        int t[4];
        double p;
    } cases[] = {
        {{0, 0, 0, 0}, 1.0},
        {{10, 10, 10, 10}, 1.0},
        {{12, 5, 2, 9}, 0.018306636155606404},
        {{3, 1, 1, 3}, 0.48571428571428565},
        {{20, 0, 0, 20}, 1.4508889103849688e-11},
        {{5, 0, 1, 30}, 1.591545709192768e-05},
    };
    for (const Case& c : cases) {
        int t[4] = {c.t[0], c.t[1], c.t[2], c.t[3]};
        double p = fisherExactTest(200, t, false);
        EXPECT_NEAR(std::log10(p), std::log10(c.p), 1e-3) << c.t[0] << "," << c.t[1] << "," << c.t[2] << "," << c.t[3];
    }
}

TEST(FisherExactTest, LargeTablesAreScaledToTheCap) {
    // The counts sum to 2410 and the cap is 200, so 1000 becomes 1000 * 200 / 2410 = 82.98, cut to
    // 82, while 10 becomes 0 and 400 becomes 33. The scaled table sums to 197, below the cap of
    // 1000 in the second call, so it is used as it stands.
    int big[4] = {1000, 1000, 10, 400};
    int scaled[4] = {82, 82, 0, 33};
    EXPECT_DOUBLE_EQ(fisherExactTest(200, big, false), fisherExactTest(1000, scaled, false));
}

TEST(SymmetricOddsRatio, PseudoCounts) {
    int zero[4] = {0, 0, 0, 0};
    // One is added to each cell, so an empty table gives 1 + 1 = 2 with a row factor of 1.
    EXPECT_NEAR(symmetricOddsRatio(zero), std::log(2.0), 1e-12);
    int t[4] = {12, 10, 3, 4};
    double a = 13, b = 11, c = 4, d = 5;
    double r = a * d / (b * c) + b * c / (a * d);
    // Each row contributes its smaller count over its larger one, here 11/13 and 4/5; the result
    // is about 0.82.
    EXPECT_NEAR(symmetricOddsRatio(t), std::log(r * (b / a) / (c / d)), 1e-12);
}

TEST(ExcessHet, EdgeCasesAndSwap) {
    int single[3] = {0, 1, 10};
    // With a single heterozygote no other count is possible, and the observed count weighs half,
    // which gives exactly 0.5.
    EXPECT_EQ(excessHetPValue(single), 0.5);
    // (0, 2, 8): rare = 2, common = 18, N = 10: heterozygote counts 0 and 2 are possible.
    int two[3] = {0, 2, 8};
    double p0 = 1.0, p2 = p0 * 2 * 18 / (2.0 * 1);  // from k = 0 upwards; mid is 2 here
    // p2 is 18, so the expected value is 9/19, about 0.474: half the weight of the observed count,
    // with no higher count to add.
    double expect = 0.5 * p2 / (p0 + p2);
    int three[3] = {8, 2, 0};  // the homs are exchanged first
    EXPECT_NEAR(excessHetPValue(two), expect, 1e-12);
    EXPECT_NEAR(excessHetPValue(three), expect, 1e-12);
}

struct RawText {
    std::string key, value;
};

RawText formatted(Annotator::RawData& raw) {
    RawText out;
    // A false return from format means there is nothing to write; the marker key keeps that apart
    // from an empty value.
    if (!raw.format(out.key, out.value)) out.key = "<none>";
    return out;
}

// map is indexed by the allele of the merged record and holds that allele's field number in text,
// or -1 if text has no field for it.
bool feed(Annotator::RawData& raw, const std::vector<int>& map, const std::string& text) {
    return raw.accumulate(map, text.data(), text.size());
}

TEST(RawData, MedianAndSumForms) {
    MedianRawData m("MQ");
    for (const char* t : {"31", "29", "40", "35"}) EXPECT_TRUE(feed(m, {}, t));
    // Sorted, the values are 29, 31, 35, 40; with an even count the upper of the two middle ones
    // is taken, not their mean.
    EXPECT_EQ(formatted(m).value, "35");
    m.reset();
    feed(m, {}, "1.5");
    feed(m, {}, "2");
    // One fractional input switches the output to three decimals, even though the median itself is
    // 2; after a reset, whole inputs print as integers again.
    EXPECT_EQ(formatted(m).value, "2.000");
    m.reset();
    feed(m, {}, "2");
    feed(m, {}, "3");
    EXPECT_EQ(formatted(m).value, "3");
    EXPECT_FALSE(feed(m, {}, "3x"));

    SumRawData s("DP");
    EXPECT_EQ(formatted(s).key, "<none>");
    feed(s, {}, "10");
    feed(s, {}, "-3");
    EXPECT_EQ(formatted(s).value, "7.000");
}

TEST(RawData, AlleleSpecificSumRoundTrip) {
    ASSumRawData<int> sb("AS_SB_TABLE", 2);
    // Merged allele 1 maps to -1 and gets zeros, while merged allele 2 takes field 1, which is
    // 3,4.
    EXPECT_TRUE(feed(sb, {0, -1, 1}, "10,12|3,4"));
    EXPECT_EQ(sb.values, (std::vector<int>{10, 12, 0, 0, 3, 4}));
    EXPECT_EQ(formatted(sb).value, "10,12|0,0|3,4");
    ASSumRawData<int> same("AS_SB_TABLE", 2);
    feed(same, {0, 1}, "10,12|3,4");
    EXPECT_EQ(formatted(same).value, "10,12|3,4");
    ASSumRawData<int> bad("AS_SB_TABLE", 2);
    EXPECT_FALSE(feed(bad, {0}, "1,2,3"));
    EXPECT_FALSE(feed(bad, {0, 1}, "1,2"));  // the field of allele 1 is missing
    ASSumRawData<double> mq("AS_RAW_MQ", 1);
    feed(mq, {0, 1}, "3600|900");
    EXPECT_EQ(formatted(mq).value, "3600.000|900.000");
}

TEST(RawData, HistogramRoundTrip) {
    ASKVRawData<int, int> h("AS_RAW_MQRankSum");
    EXPECT_TRUE(feed(h, {0, 1}, "20,3,30,1|25,2"));
    EXPECT_EQ(formatted(h).value, "20,3,30,1|25,2");
    // Counts of equal keys add up, 3 + 1 = 4 for key 20, and the allele mapped to -1 keeps its
    // histogram.
    EXPECT_TRUE(feed(h, {0, -1}, "20,1|"));
    EXPECT_EQ(formatted(h).value, "20,4,30,1|25,2");
    ASKVRawData<int, int> odd("AS_RAW_MQRankSum");
    // Histogram fields are key,count pairs, so an odd number of values is refused.
    EXPECT_FALSE(feed(odd, {0}, "20,3,30"));
    EXPECT_FALSE(feed(odd, {0, 1}, "20,3"));
}

}  // namespace
