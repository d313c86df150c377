#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "readdata/filters/BarcodeDistance.h"
#include "readdata/filters/BarcodeTestUtil.h"

namespace {

int32_t dist(const BarcodeDistance& d, const std::string& a, const std::string& b) {
    return d.compute(a.data(), (int32_t)a.size(), b.data(), (int32_t)b.size());
}

BarcodeDistance make(int32_t c, int32_t m, int32_t dangling, int32_t prefilter = 1) {
    BarcodeDistance d;
    d.compositionBound = c;
    d.maximum = m;
    d.dangling = dangling;
    d.prefilter = prefilter;
    return d;
}

using barcodetest::reference;

std::string randomBarcode(std::mt19937& rng, int len) {
    static const char bases[] = "ACGTN";
    std::string s(len, 'A');
    for (auto& c : s) c = bases[rng() % ((rng() % 50) ? 4 : 5)];
    return s;
}

// A barcode a few random edits away from s (so that near and far pairs both occur).
std::string mutate(std::mt19937& rng, std::string s, int edits) {
    static const char bases[] = "ACGT";
    for (int e = 0; e < edits; ++e) {
        int kind = rng() % 3;
        if (kind == 0 && !s.empty()) s[rng() % s.size()] = bases[rng() % 4];
        else if (kind == 1) s.insert(s.begin() + rng() % (s.size() + 1), bases[rng() % 4]);
        else if (!s.empty()) s.erase(s.begin() + rng() % s.size());
    }
    return s;
}

}  // namespace

TEST(BarcodeDistanceTest, SpecifiedCases) {
    const BarcodeDistance plain2 = make(2, 2, 0);
    const BarcodeDistance dang2 = make(2, 2, 1);
    const BarcodeDistance ham = make(2, 0, 0);
    struct Case {
        const BarcodeDistance* d;
        std::string a, b;
        int32_t want;
    } cases[] = {
        {&plain2, "ACGTACGT", "ACGTACGT", 0},
        {&dang2, "ACGTACGT", "ACGTACGT", 0},
        {&ham, "ACGTACGT", "ACGTACGT", 0},
        {&ham, "ACGTACGT", "ACCTACGA", 2},
        {&ham, "ACGTACGT", "ACGTACG", BarcodeDistance::kFar},
        {&plain2, "ACGTACGTAC", "ACGTACG", 3},           // lengths differ by 3
        {&plain2, "ACGTACGTAC", "ACGAACGTAA", 2},        // two substitutions
        {&plain2, "ACGT", "CGTA", 2},                    // edit distance, not Hamming 4
        {&dang2, "AAACCCGGGTTTACGT", "AAACCCGGGTTTACGTA", 0},   // one extra base dangles
        {&dang2, "AAACCCGGGTTTACGT", "AAACCCGGGTTTACG", 0},     // one missing base dangles
        {&plain2, "AAACCCGGGTTTACGT", "AAACCCGGGTTTACGTA", 1},  // not in the plain form
        {&plain2, "AAAAAAAACC", "AAAAAGGGCC", 3},        // composition differs by 6 > 2c
        {&plain2, "", "", 0},
        {&ham, "", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dist(*c.d, c.a, c.b), c.want) << c.a << " " << c.b;

    // Composition bound decides before any alignment: c = 1 gives 2 even for a pair at edit distance 3.
    EXPECT_EQ(dist(make(1, 5, 0), "AAAAAAAACC", "AAAAAGGGCC"), 2);
    EXPECT_EQ(dist(make(1, 5, 0, 0), "AAAAAAAACC", "AAAAAGGGCC"), 3);

    // Lower-case bases and N share code 4.
    BaseComposition lower, ns;
    countBases("acgt", 4, lower.counts);
    countBases("NNNN", 4, ns.counts);
    EXPECT_EQ(lower.distance(ns), 0);
    EXPECT_EQ(lower.counts[4], 4);
    EXPECT_EQ(hammingDistance("AC", "AG", 0), 0);
    EXPECT_EQ(hammingDistance("AC", "AG", -3), 0);
}

TEST(BarcodeDistanceTest, Dual) {
    const BarcodeDistance d = make(2, 3, 0);
    auto dual = [&](const std::string& a, const std::string& b, bool flag) {
        return d.computeDual(a.data(), (int32_t)a.size(), b.data(), (int32_t)b.size(), flag);
    };
    EXPECT_EQ(dual("ACGTACGT-TTTTGGGG", "ACGTACGA-TTTTGGCC", true), 2);
    EXPECT_EQ(dual("ACGTACGA-TTTTGGCC", "ACGTACGT-TTTTGGGG", true), 2);
    EXPECT_EQ(dual("ACGTACGTTTTTGGGG", "ACGTACGA-TTTTGGCC", true), BarcodeDistance::kFar);
    EXPECT_EQ(dual("ACGTACGT-TTTTGGGG", "ACGTACGTTTTTGGCC", true), BarcodeDistance::kFar);
    // Without the flag the '-' is just another character.
    EXPECT_EQ(dual("ACGT-ACGT", "ACGTAACGT", false), 1);
}

// Against the full table on random barcodes: every result up to the maximum is exact, every larger one only
// says "above the maximum" (for the composition exit, c equals m as the barcode corrector sets it).
TEST(BarcodeDistanceTest, BruteForceRandom) {
    std::mt19937 rng(12345);
    int exactChecked = 0;
    for (int iter = 0; iter < 40000; ++iter) {
        int len = 1 + rng() % 20;
        std::string a = randomBarcode(rng, len);
        std::string b = (rng() % 4 == 0) ? randomBarcode(rng, 1 + rng() % 20) : mutate(rng, a, rng() % 5);
        int32_t m = (int32_t)(rng() % 5);   // 0 = Hamming only
        bool dangling = rng() % 2;
        int32_t prefilter = rng() % 2;
        BarcodeDistance d = make(m, m, dangling, prefilter);
        int32_t got = dist(d, a, b);
        if (m == 0) {
            int32_t want = a.size() == b.size() ? hammingDistance(a.data(), b.data(), (int32_t)a.size())
                                                : BarcodeDistance::kFar;
            ASSERT_EQ(got, want) << a << " " << b;
            continue;
        }
        int32_t want = reference(a, b, dangling, m);
        if (want <= m) {
            ++exactChecked;
            ASSERT_EQ(got, want) << a << " " << b << " m=" << m << " dangling=" << dangling;
        } else {
            ASSERT_GT(got, m) << a << " " << b << " m=" << m << " dangling=" << dangling << " want=" << want;
        }
        // Unbounded: the plain form is the exact edit distance (the prefilter off, so no composition exit).
        if (!dangling) {
            BarcodeDistance unbounded = make(m, -1, 0, 0);
            ASSERT_EQ(dist(unbounded, a, b), reference(a, b, false, -1)) << a << " " << b;
        }
    }
    EXPECT_GT(exactChecked, 10000);
}

TEST(BarcodeDistanceTest, LongBarcodesUseTheHeap) {
    std::string a(300, 'A'), b(300, 'A');
    b[150] = 'C';
    b[10] = 'G';
    b[290] = 'T';
    BarcodeDistance d = make(5, 5, 0, 0);
    EXPECT_EQ(dist(d, a, b), 3);
    EXPECT_EQ(dist(d, a, b.substr(0, 299)), 4);
}
