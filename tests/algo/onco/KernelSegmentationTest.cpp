#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "algo/onco/ContaminationSegmentation.h"
#include "algo/onco/Persistence1D.h"

namespace {

// Brute force: every local minimum but the global one, with the height at which its basin meets a deeper one
// (deeper: smaller value, or equal value and smaller index).
std::set<std::pair<int, float>> brutePairs(const std::vector<float>& d)
{
    const int n = static_cast<int>(d.size());
    auto deeper = [&](int a, int b) { return d[a] < d[b] || (d[a] == d[b] && a < b); };
    std::set<std::pair<int, float>> out;
    for (int i = 0; i < n; ++i) {
        const bool leftHigher = i == 0 || deeper(i, i - 1);
        const bool rightHigher = i == n - 1 || deeper(i, i + 1);
        if (!leftHigher || !rightHigher)
            continue;
        float best = INFINITY;
        float top = d[i];
        for (int j = i - 1; j >= 0; --j) {
            top = std::max(top, d[j]);
            if (deeper(j, i)) {
                best = std::min(best, top);
                break;
            }
        }
        top = d[i];
        for (int j = i + 1; j < n; ++j) {
            top = std::max(top, d[j]);
            if (deeper(j, i)) {
                best = std::min(best, top);
                break;
            }
        }
        if (best != INFINITY)
            out.insert({i, best - d[i]});
    }
    return out;
}

TEST(Persistence1D, AgreesWithBruteForce)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng() % 40);
        std::vector<float> d(n);
        for (float& x : d)
            x = static_cast<float>(rng() % (round % 2 ? 5 : 1000));  // with and without ties
        p1d::Persistence1D p;
        ASSERT_TRUE(p.RunPersistence(d));
        std::set<std::pair<int, float>> got;
        float last = -1;
        for (const p1d::PairedExtrema& e : p.GetPairedExtrema()) {
            got.insert({e.MinIndex, e.Persistence});
            EXPECT_GE(e.Persistence, last);
            last = e.Persistence;
            EXPECT_EQ(e.Persistence, d[e.MaxIndex] - d[e.MinIndex]);
        }
        EXPECT_EQ(got, brutePairs(d)) << "round " << round;
        const int g = p.GetGlobalMinimumIndex();
        EXPECT_EQ(g, static_cast<int>(std::min_element(d.begin(), d.end()) - d.begin()));
    }
    p1d::Persistence1D one;
    one.RunPersistence({2.0f});
    EXPECT_TRUE(one.GetPairedExtrema().empty());
    EXPECT_EQ(one.GetGlobalMinimumIndex(), 0);
}

std::vector<ContaminationPileupRecord> sites(const char* contig, const std::vector<double>& fractions, uint32_t from,
                                             uint32_t step, std::mt19937& rng, int depth = 80)
{
    std::vector<ContaminationPileupRecord> out;
    uint32_t pos = from;
    for (double f : fractions) {
        ContaminationPileupRecord r;
        r.contig = contig;
        r.position = pos;
        r.depth = depth;
        r.alt_count = std::binomial_distribution<int>(depth, f)(rng);
        r.ref_count = depth - r.alt_count;
        out.push_back(r);
        pos += step;
    }
    return out;
}

TEST(KernelSegmentation, FindsAChangeOfMinorAlleleFraction)
{
    std::mt19937 rng(9);
    std::vector<double> f(300, 0.5);
    std::fill(f.begin() + 180, f.end(), 0.2);
    auto records = sites("chr1", f, 1000, 10, rng);
    ContaminationSegmentation seg;
    seg.segment(records);
    ASSERT_GE(seg.contigSegments.size(), 2u);
    // The boundary between the two regimes is found within 3 sites.
    bool near = false;
    for (size_t i = 0; i + 1 < seg.contigSegments.size(); ++i) {
        const long last = seg.contigSegments[i].back().position;
        near |= std::labs(last - long(1000 + 179 * 10)) <= 30;
    }
    EXPECT_TRUE(near);
    // The same input gives the same segments: the generator restarts for every contig.
    ContaminationSegmentation again;
    again.segment(records);
    ASSERT_EQ(again.contigSegments.size(), seg.contigSegments.size());
    for (size_t i = 0; i < seg.contigSegments.size(); ++i)
        EXPECT_EQ(again.contigSegments[i].size(), seg.contigSegments[i].size());
}

TEST(KernelSegmentation, SmallContigsAndGrouping)
{
    std::mt19937 rng(1);
    // 99 points: one segment from the first to the last point; records outside it join no group.
    auto records = sites("chrA", std::vector<double>(99, 0.4), 100, 5, rng);
    ContaminationPileupRecord below = records.front(), above = records.back(), hom = records[10];
    below.position = 10;
    below.alt_count = 0;
    above.position = 100000;
    above.alt_count = 0;
    hom.alt_count = 0;  // fraction 0: no point, but inside the segment
    records.insert(records.begin(), below);
    records.insert(records.begin() + 11, hom);
    records.push_back(above);
    // A record of depth 0 is never a point; fractions of exactly 0.1 and 0.9 are.
    ContaminationSegmentation seg;
    seg.segment(records);
    ASSERT_EQ(seg.contigSegments.size(), 1u);
    EXPECT_EQ(seg.contigSegments[0].size(), 100u);
    EXPECT_EQ(seg.segments.size(), 1u);

    // Exactly 100 points: the subsample is all of them, and the segmentation runs.
    ContaminationSegmentation hundred;
    auto h = sites("chrB", std::vector<double>(100, 0.3), 0, 1, rng);
    h[0].alt_count = 8;  // 8 / 80 = 0.1 exactly
    h[1].alt_count = 72; // 0.9
    h[2].depth = 0;
    h[2].alt_count = 0;
    hundred.segment(h);
    EXPECT_EQ(hundred.pointCount, 99);
    hundred.contigSegments.clear();
    h[2].depth = 80;
    h[2].alt_count = 24;
    hundred.segment(h);
    EXPECT_EQ(hundred.pointCount, 100);
    EXPECT_EQ(hundred.subsampleSize, 100);
    EXPECT_LE(hundred.candidates.size(), 10u);

    // A contig name that comes back after another starts a separate segmentation.
    auto a = sites("chrA", std::vector<double>(5, 0.4), 0, 1, rng);
    auto b = sites("chrB", std::vector<double>(5, 0.4), 0, 1, rng);
    auto c = sites("chrA", std::vector<double>(5, 0.4), 100, 1, rng);
    std::vector<ContaminationPileupRecord> all(a);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    ContaminationSegmentation three;
    three.segment(all);
    EXPECT_EQ(three.contigSegments.size(), 3u);
}

} // namespace
