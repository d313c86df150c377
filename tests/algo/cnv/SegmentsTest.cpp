// Circular binary segmentation: arc statistics against exhaustive searches, preparation, the recursion, undo
// rules, calls, the segment table and the joint segment record.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/MTRandom.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "algo/cnv/CnvTestNoise.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using Target = IntervalList::Target;

namespace {

using Noise = CnvTestNoise;

// Targets of 100 bases every 1000 bases, per contig in the given order.
struct Panel {
    // A deque keeps its elements in place when it grows at the end, so the pointers in list stay
    // valid while more targets are added. With a vector, a reallocation would leave them dangling.
    std::deque<Target> store;
    std::vector<const Target*> list;
    void add(const char* contig, int n) {
        for (int i = 0; i < n; ++i) {
            Target t;
            t.contig = contig;
            // Coordinates are 0-based and half-open: target 30 covers [30000, 30100), which the
            // segment table later prints as start 30001 and end 30100.
            t.start = (uint32_t)(1000 * i);
            t.end = t.start + 100;
            t.name = std::string(contig) + "_" + std::to_string(i);
            store.push_back(t);
            list.push_back(&store.back());
        }
    }
};

// Tries every pair i < j on prefix sums, where S[j] - S[i] is the sum D of the L values i+1..j.
// For values that sum to zero the rest sums to -D, so D²/L + D²/(n-L) = D²n/(L(n-L)) is the sum of
// squares explained by the split. Centred {-1,-1,1,1} has S = -1,-2,-1,0; i=1, j=3 gives D=2 and
// 4*4/(2*2) = 4, the whole sum of squares. An arc starting at value 0 is covered as the complement
// of another, so the input must be centred.
double bruteBest(const std::vector<double>& x, int minWidth, int lo, int hi) {
    const int n = (int)x.size();
    std::vector<double> S(n);
    double s = 0;
    for (int i = 0; i < n; ++i) S[i] = s += x[i];
    double best = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int L = j - i;
            // The length window may be met by the arc or by its complement, because both describe
            // the same split on a circle. A long arc therefore counts as short when what it leaves
            // out is short.
            if (!((L >= lo && L <= hi) || (n - L >= lo && n - L <= hi))) continue;
            if (L < minWidth || n - L < minWidth) continue;
            const double v = std::fabs(S[j] - S[i]);
            best = std::max(best, v * v * n / ((double)L * (n - L)));
        }
    return best;
}

// Turns the explained sum of squares B into a ratio against the residual variance (tss - B) / (n -
// 2). When the residual is at most 1e-4 it is taken as 1, which avoids a division by nearly zero:
// B = tss = 4 with n = 4 gives 4 * 2 = 8.
double statistic(double B, double tss, int n) { return tss <= B + 1e-4 ? B * (n - 2) : B / ((tss - B) / (n - 2)); }

}  // namespace

TEST(CnvChangePoint, ArcSearchesMatchExhaustiveSearch) {
    for (int n : {7, 30, 49, 50, 120, 333}) {
        for (int seed = 1; seed <= 4; ++seed) {
            Noise noise((uint64_t)(n * 31 + seed));
            std::vector<double> v(n);
            // The raised block runs from a third of n to shorter lengths as the seed grows. For n
            // = 30 it is [10, 20) with seed 1, while for n = 7 and seed 4 it is the single value
            // 2, narrower than the minimum arc width.
            const int a = n / 3, b = n / 3 + n / (seed + 2);
            for (int i = 0; i < n; ++i) v[i] = noise.normal() + (i >= a && i < b ? 1.5 : 0);
            Segments owner;
            owner.values = v;
            owner.probeCount = n;
            owner.kmax = 5;
            Segment s(&owner, "c", 0, n);
            // Centring has to come before the exhaustive search, whose formula holds just for
            // values with zero sum.
            s.center();
            const double want = statistic(bruteBest(s.values, 2, 2, n - 2), s.tss, n);
            std::unique_ptr<Segment> arc(s.maxArc());
            EXPECT_NEAR(arc->statistic, want, 1e-9 * want) << n << " " << seed;
            // Exact equality is intended: the search that returns only the statistic must agree to
            // the bit with the one that builds the arc.
            EXPECT_EQ(s.maxArcStatistic(), arc->statistic);
            // The arc's values are the centred values of its probes.
            ASSERT_EQ((int)arc->values.size(), arc->count);
            // signalAt takes a probe index in the owner's numbering, not an offset into the arc,
            // so the loop runs from arc->start and not from 0.
            for (int i = arc->start; i < arc->end; ++i) EXPECT_EQ(arc->signalAt(i), s.values[i]);
            // For n = 7 the lengths 2 to 5 would already be all the arcs allowed, so the short
            // search would have nothing to leave out.
            if (n >= 20) {
                const double B = bruteBest(s.values, 2, 2, 5);
                const double shortWant = s.tss < B + 1e-4 ? B * (n - 2) : B / ((s.tss - B) / (n - 2));
                EXPECT_NEAR(s.maxShortArcStatistic(5), shortWant, 1e-9 * shortWant) << n;
            }
        }
    }
    // Constant values: empty arc, T = 0.
    Segments owner;
    owner.values.assign(10, 3.0);
    Segment flat(&owner, "c", 0, 10);
    flat.center();
    std::unique_ptr<Segment> arc(flat.maxArc());
    EXPECT_EQ(arc->statistic, 0);
    EXPECT_EQ(arc->count, 0);
    // An empty arc contains no probe, so any index is out of range. For the full segment the first
    // bad index is 10, one past its last probe.
    EXPECT_THROW(arc->signalAt(3), InvalidArgument);
    EXPECT_THROW(flat.signalAt(10), InvalidArgument);
}

TEST(CnvChangePoint, PermutationPValueAndBoundary) {
    Segments owner;
    Segment s(&owner);
    const double one[] = {1, 2, 3};
    // A side holding a single value gives p = 1, whichever side it is.
    EXPECT_EQ(s.permutationPValue(1, 2, one), 1);
    EXPECT_EQ(s.permutationPValue(2, 1, one), 1);
    // A clear difference with 10 values per side: 0 without drawing.
    std::vector<double> clear(20);
    // The i % 3 term gives each side a small spread of 0 to 0.02, so the within-side variance is
    // not zero while the sides still differ by about 5.
    for (int i = 0; i < 20; ++i) clear[i] = (i < 10 ? 0 : 5) + 0.01 * (i % 3);
    // The generator is shared by the whole program, so an unchanged position shows that the
    // shortcut consumed no random numbers and later draws are unaffected.
    const uint32_t before = segmentationRandom.position;
    EXPECT_EQ(s.permutationPValue(10, 10, clear.data()), 0);
    EXPECT_EQ(segmentationRandom.position, before);
    // No difference at all: every permutation is at least as extreme.
    std::vector<double> same(8, 1.0);
    s.nperm = 200;
    EXPECT_EQ(s.permutationPValue(4, 4, same.data()), 1);

    // Row 1 of the boundary holds N - N * eta; rows grow within and between rows.
    Segments b;
    b.nperm = 10000;
    b.alpha = 0.00035;
    // The result goes into the shared stoppingBoundary, not into b, so a later build by another
    // object replaces it.
    b.buildStoppingBoundary();
    // Rows 1 to 4 lie end to end, 1 + 2 + 3 + 4 = 10 entries, for nperm * alpha = 3.5. With eta at
    // 0.05, the first entry is 10000 - 500 = 9500.
    ASSERT_EQ(stoppingBoundary.size(), 10u);
    EXPECT_EQ(stoppingBoundary[0], 9500);
    for (int r = 2; r <= 4; ++r) {
        // Row r starts after the r(r-1)/2 entries of the rows before it: row 2 at index 1, row 3
        // at 3, row 4 at 6.
        const int* row = stoppingBoundary.data() + r * (r - 1) / 2;
        for (int k = 1; k < r; ++k) EXPECT_LT(row[k - 1], row[k]);
        EXPECT_LE(row[r - 1], 10000);
    }
    EXPECT_GT(stoppingBoundary[9], stoppingBoundary[0]);
    // findBoundaryCount: an empty lower tail always bisects down.
    EXPECT_EQ(findBoundaryCount(1, 2, 3, 100, 0, 0.05), 2);
}

// The stored table of the default settings is the one the construction gives, and the default settings use it.
TEST(CnvSegments, DefaultBoundaryIsTheComputedOne) {
    const std::vector<int> table = computeStoppingBoundary(10000, 0.01, 0.05);
    // The sizes must agree before the comparison below, since std::equal walks the stored table
    // for as many entries as the computed one has.
    ASSERT_EQ(table.size(), kDefaultStoppingBoundarySize);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), kDefaultStoppingBoundary));
    Segments s;
    s.buildStoppingBoundary();
    EXPECT_EQ(stoppingBoundary, table);
}

TEST(CnvSegments, PreparationRules) {
    Panel p;
    p.add("chr1", 12);
    const double v[] = {0.1, -0.2, 0.3, 0.05, -0.1, 0.2, 1.5, 0.0, -0.3, 0.1, 0.2, -0.1};
    Segments s(p.list, v);
    // The estimate comes from differences between neighbours, not from deviations around the mean.
    // Here -1 acts as a trim of 0.025: of the 11 absolute differences the largest, 1.5, is
    // dropped, the squares of the other 10 sum to 2.555, and 2.555 / 20 times the normal
    // correction 1.3178 is 0.16835, whose root is 0.4103. A trim of 0.1 keeps 9 differences.
    EXPECT_NEAR(s.trimmedSD(-1), 0.41030318023672363, 1e-14);  // numpy/scipy
    EXPECT_NEAR(s.trimmedSD(0.1), 0.33133806123316567, 1e-14);

    // Log2: values <= 0 leave with their targets.
    const double raw[] = {1, 0, 4, -2, 8};
    Panel q;
    q.add("chr1", 5);
    Segments l(q.list, raw);
    l.toLog2();
    EXPECT_EQ(l.probeCount, 3);
    // The filter looks at the raw value, not at its logarithm: 1 becomes 0 and stays. Values and
    // targets are compacted together, so the third remaining target is the original fifth.
    EXPECT_EQ(l.values, (std::vector<double>{0, 2, 3}));
    EXPECT_EQ(l.targets[2]->name, "chr1_4");

    // Smoothing: a single-probe run drops by 2s; an outlier goes to its window median + 2s; runs do not mix.
    Panel r;
    r.add("chr1", 41);
    r.add("chr2", 1);
    std::vector<double> w;
    Noise noise(3);
    for (int i = 0; i < 41; ++i) w.push_back(0.1 * noise.normal());
    w[20] = 9;
    w.push_back(0.3);
    Segments sm(r.list, w.data());
    sm.nperm = 1000;
    sm.prepare(false, false);
    ASSERT_EQ(sm.runs.size(), 2u);
    // Taken before smoothing, because smoothOutliers overwrites the values this estimate is
    // computed from.
    const double s2 = sm.trimmedSD(0.025);
    ASSERT_GT(s2, 0);
    // The value 9 stands about 9 above neighbours with a spread of 0.1. This bound makes sure that
    // the gap is well beyond four deviations, so that the smoothing has to act on it.
    ASSERT_LT(4 * s2, 8);
    sm.smoothOutliers();
    EXPECT_DOUBLE_EQ(sm.values[41], 0.3 - 2 * s2);
    // The window is the 21 values 10 to 30, ten on each side of probe 20 and the outlier itself
    // included, so sorted entry 10 is its median.
    std::vector<double> window(w.begin() + 10, w.begin() + 31);
    std::sort(window.begin(), window.end());
    EXPECT_DOUBLE_EQ(sm.values[20], window[10] + 2 * s2);
    for (int i : {0, 19, 21, 40}) EXPECT_EQ(sm.values[i], w[i]) << i;

    // One probe: trimmed SD 0.
    Panel one;
    one.add("chr1", 1);
    const double x = 1;
    EXPECT_EQ(Segments(one.list, &x).trimmedSD(-1), 0);

    // A contig split in two runs is refused.
    Panel split;
    split.add("chr1", 2);
    split.add("chr2", 2);
    split.add("chr1", 2);
    std::vector<double> six(6, 0.0);
    Segments bad(split.list, six.data());
    EXPECT_EQ(testsupport::errorOf([&] { bad.prepare(false, false); }), "CNV: targets of contig chr1 are not consecutive");
}

TEST(CnvSegments, SegmentsStepsInRunOrderAndCalls) {
    Panel p;
    p.add("chr1", 60);
    p.add("chr2", 3);
    p.add("chr10", 80);
    std::vector<double> v;
    Noise noise(7);
    for (int i = 0; i < 60; ++i) v.push_back(0.1 * noise.normal() + (i >= 30 ? 1.0 : 0));
    for (int i = 0; i < 3; ++i) v.push_back(0.1 * noise.normal());
    // chr10 starts at position 63 of the joined list, after 60 and 3 probes, so its drop over
    // local probes 20 to 49 is the range [83, 113) expected below.
    for (int i = 0; i < 80; ++i) v.push_back(0.1 * noise.normal() + (i >= 20 && i < 50 ? -1.0 : 0));
    Segments s(p.list, v.data());
    s.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    s.segment();
    struct Want {
        const char* contig;
        int start, end, call;
    } want[] = {{"chr1", 0, 30, 0}, {"chr1", 30, 60, 1}, {"chr2", 60, 63, 0},
                {"chr10", 63, 83, 0}, {"chr10", 83, 113, -1}, {"chr10", 113, 143, 0}};
    // Calls are made on finished segments, so this follows prepare and segment in that order.
    s.callSegments(0.1, 2.0);
    ASSERT_EQ(s.segments.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(s.segments[i]->contig, want[i].contig) << i;
        EXPECT_EQ(s.segments[i]->start, want[i].start) << i;
        EXPECT_EQ(s.segments[i]->end, want[i].end) << i;
        EXPECT_EQ(s.segments[i]->call, want[i].call) << i;
    }
    // The mean is held as a ratio, not as a log2 value: a step of 1.0 in the input gives a mean
    // near 2.
    EXPECT_NEAR(std::log2(s.segments[1]->mean), 1.0, 0.1);

    // The table in reference order, read back over the same targets.
    TempDir dir;
    const std::string path = dir.file("T.seg");
    s.writeSegFile(path, "T", {"chr1", "chr2", "chr10"});
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
    // Probes 30 to 59 span [30000, 59100) in 0-based coordinates. The table adds 1 to the start
    // and leaves the end as it is.
    EXPECT_NE(text.find("T\tchr1\t30001\t59100\t30\t"), std::string::npos) << text;
    std::unique_ptr<Segments> back(readSegFile("T", path, p.list, v.data()));
    ASSERT_EQ(back->segments.size(), s.segments.size());
    for (size_t i = 0; i < s.segments.size(); ++i) {
        EXPECT_EQ(back->segments[i]->start, s.segments[i]->start);
        EXPECT_EQ(back->segments[i]->call, s.segments[i]->call);
        // The means pass through decimal text, so they are compared with a tolerance, while
        // positions and calls must be identical.
        EXPECT_NEAR(back->segments[i]->mean, s.segments[i]->mean, 1e-6);
    }
    // Leaving out chr2 from the contig list leaves its rows out.
    s.writeSegFile(path, "T", {"chr10", "chr1"});
    const std::string partial = testsupport::readFile(path);
    EXPECT_EQ(partial.find("chr2"), std::string::npos);
    // The tab in the second pattern matters: a bare "chr1" would also match inside "chr10".
    EXPECT_LT(partial.find("chr10"), partial.find("chr1\t"));

    // Neutral merge: the chr10 neutral segments are not neighbours; chr1/chr2 neutral ones are on two contigs.
    back->mergeNeutral();
    EXPECT_EQ(back->segments.size(), s.segments.size());
}

TEST(CnvSegments, ReadSegFileErrors) {
    Panel p;
    p.add("chr1", 4);
    std::vector<double> v(4, 0.0);
    TempDir dir;
    const std::string path = dir.file("x.seg");
    // The four targets span [0, 3100), so one row covering all of them must read 1, 3100 and 4
    // probes. The cases change one property at a time around that row: header word, field count,
    // sample name, start, probe count, and a blank last line.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"Sample\tx\nT\tchr1\t1\t3100\t4\t1.0\t0\n", ""},
        {"Header\tChromosome\nT\tchr1\t1\t3100\t4\t1.0\t0\n", "CNV result file  is ill-formed."},
        {"T\tchr1\t1\t3100\t4\t1.0\n", "CNV result file  is ill-formed."},
        {"U\tchr1\t1\t3100\t4\t1.0\t0\n", "Sample name of the CNV result file does not match."},
        {"T\tchr1\t2\t3100\t4\t1.0\t0\n",
         "Interval list contig/start/end locus does not match those in the CNV result file."},
        {"T\tchr1\t1\t3100\t5\t1.0\t0\n", "CNV result file  is ill-formed."},
        {"T\tchr1\t1\t3100\t0\t1.0\t0\n", "CNV result file  is ill-formed."},
        {"T\tchr1\t1\t1100\t2\t1.0\t+1\nT\tchr1\t2001\t3100\t2\t1.0\t-\n\n", "CNV result file  is ill-formed."},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(path, c.text);
        // readSegFile hands ownership to the caller, so the delete frees the result when reading
        // succeeds.
        EXPECT_EQ(testsupport::errorOf([&] { delete readSegFile("T", path, p.list, v.data()); }), c.error) << c.text;
    }
    testsupport::writeFile(path, "T\tchr1\t1\t1100\t2\t1.5\t+1\nT\tchr1\t2001\t3100\t2\t1.0\t-\n");
    std::unique_ptr<Segments> s(readSegFile("T", path, p.list, v.data()));
    EXPECT_EQ(s->segments[0]->call, 0);  // "+1" is not "+"
    EXPECT_EQ(s->segments[1]->call, -1);
    EXPECT_EQ(testsupport::errorOf([&] { delete readSegFile("T", dir.file("none"), p.list, v.data()); }),
              "Failed to open file segment file.");
}

TEST(CnvSegments, UndoRulesAndNeutralMerge) {
    Panel p;
    p.add("chr1", 8);
    // SD undo: medians 0, 0.5, 2 with trimmed SD x undoSD = 0.5 -> the exactly-0.5 pair stays apart.
    std::vector<double> v = {0, 0, 0.5, 0.5, 0.5, 2, 2, 2};
    Segments s(p.list, v.data());
    s.trimmedSDValue = 0.25;
    s.undoSDParam = 2;
    // Builds new segments for each trial, because undoSD changes the list it is given. The caller
    // deletes whatever is left in it.
    auto list3 = [&] {
        return std::vector<Segment*>{new Segment(&s, "chr1", 0, 2), new Segment(&s, "chr1", 2, 5),
                                     new Segment(&s, "chr1", 5, 8)};
    };
    std::vector<Segment*> list = list3();
    s.undoSD(list);
    EXPECT_EQ(list.size(), 3u);
    for (Segment* x : list) delete x;
    // The limit becomes 0.52, now above the gap of 0.5, so the first pair merges. The median of
    // {0, 0, 0.5, 0.5, 0.5} is 0.5, which leaves a gap of 1.5 to the last segment.
    s.trimmedSDValue = 0.26;
    list = list3();
    s.undoSD(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->end, 5);
    EXPECT_EQ(list[0]->median, 0.5);
    for (Segment* x : list) delete x;

    // Prune: two segments whose merge costs little stay apart (the only pass succeeds); a third very different
    // segment keeps the list from merging the first two when merging raises the RSS beyond 1 + p.
    std::vector<double> close = {0, 0.02, 0.01, 0.03, 0, 0.02, 0.01, 0.04};
    Segments c(p.list, close.data());
    list = {new Segment(&c, "chr1", 0, 4), new Segment(&c, "chr1", 4, 8)};
    c.undoPrune(list);
    EXPECT_EQ(list.size(), 2u);
    for (Segment* x : list) delete x;
    // Joining the first two segments raises the residual sum of squares from about 0.01993 to
    // 0.01995, a factor of 1.0007, whereas joining the last two would add the whole jump to 5.
    // Only the boundary at 5 survives.
    std::vector<double> three = {0, 0.1, 0, 0.12, 0.02, 5, 5.1, 5};
    Segments t(p.list, three.data());
    list = {new Segment(&t, "chr1", 0, 2), new Segment(&t, "chr1", 2, 5), new Segment(&t, "chr1", 5, 8)};
    t.undoPrune(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->end, 5);
    EXPECT_EQ(list[1]->start, 5);
    for (Segment* x : list) delete x;

    // Three neutral neighbours on one contig become one; the value copies are joined.
    Segments m(p.list, v.data());
    // The ranges are [0, 3), [3, 5) and [5, 8). No call is set on them, and the merge treats such
    // segments as neutral.
    for (int a : {0, 3, 5}) m.segments.push_back(new Segment(&m, "chr1", a, a == 0 ? 3 : a == 3 ? 5 : 8));
    m.mergeNeutral();
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0]->count, 8);
    EXPECT_EQ(m.segments[0]->values, v);
}

TEST(CnvSegments, CallThresholds) {
    Panel p;
    p.add("chr1", 6);
    std::vector<double> v = {0, 0, 0, 0, 0, 0};
    Segments s(p.list, v.data());
    // No neutral candidate: threshold 0, signs decide.
    for (double m : {4.0, 0.5}) {
        // The range follows from the number of segments already present: [0, 3) for the first and
        // [3, 6) for the second.
        s.segments.push_back(new Segment(&s, "chr1", (int)s.segments.size() * 3, (int)s.segments.size() * 3 + 3));
        // The probe values are all 0, so the mean is set by hand. As ratios, 4.0 and 0.5 have log2
        // values of 2 and -1, and these signs give the calls expected below.
        s.segments.back()->mean = m;
    }
    s.callSegments(-5, 2.0);
    EXPECT_EQ(s.segments[0]->call, 1);
    EXPECT_EQ(s.segments[1]->call, -1);
}

TEST(CnvACNVSegment, RangesMergeAndBounds) {
    Panel p;
    p.store = {};
    const uint32_t spans[][2] = {{50, 120}, {150, 250}, {300, 400}, {20, 100}};
    std::deque<Target> store;
    std::vector<const Target*> list;
    // This order adds the targets by ascending start: [20, 100), [50, 120), [150, 250), [300,
    // 400).
    for (int k : {3, 0, 1, 2}) {
        Target t;
        t.contig = "chr1";
        t.start = spans[k][0];
        t.end = spans[k][1];
        store.push_back(t);
        list.push_back(&store.back());
    }
    std::vector<double> v(4, 0.0);
    Segments cnv(list, v.data());
    Segment all(&cnv, "chr1", 0, 4);
    ACNVSegment r("chr1", 100, 200, &all, nullptr);
    // Ranges are half-open, so target 0, which ends at 100, only touches [100, 200) and is left
    // out. Targets 1 and 2 overlap it in part and count in full, which gives the index range [1,
    // 3).
    EXPECT_EQ(r.targetFirst, 1);
    EXPECT_EQ(r.targetEnd, 3);
    EXPECT_EQ(r.nTargets, 2);
    EXPECT_EQ(r.snpFirst, -1);

    std::deque<Target> sites;
    std::vector<const Target*> siteList;
    for (uint32_t pos : {90u, 100u, 150u, 200u}) {
        Target t;
        t.contig = "chr1";
        t.start = pos;
        t.end = pos + 1;
        sites.push_back(t);
        siteList.push_back(&sites.back());
    }
    std::vector<double> sv(4, 0.5);
    Segments snp(siteList, sv.data());
    Segment allSites(&snp, "chr1", 0, 4);
    ACNVSegment q("chr1", 100, 200, nullptr, &allSites);
    // The site at 100 is inside and the one at 200 is not, leaving the sites at 100 and 150.
    EXPECT_EQ(q.snpFirst, 1);
    EXPECT_EQ(q.snpEnd, 3);
    q.updateBounds();
    EXPECT_EQ(q.start, 100u);
    // Without targets the bounds shrink to the sites: the last one, at 150, is one base long and
    // ends at 151.
    EXPECT_EQ(q.end, 151u);

    ACNVSegment both("chr1", 100, 200, &all, &allSites);
    both.updateBounds();  // shrink to targets [50,250) -> [100,200), widen to sites [100,151)
    EXPECT_EQ(both.start, 100u);
    EXPECT_EQ(both.end, 200u);

    ACNVSegment none("chr1", 0, 10, nullptr, nullptr);
    // The first record has no targets, so the merged one takes its range from r alone. The bounds
    // run from 0 to 200 and include the gap between 10 and 100, hence the length of 200.
    ACNVSegment m = ACNVSegment::merge(none, r);
    EXPECT_EQ(m.targetFirst, 1);
    EXPECT_EQ(m.nTargets, 2);
    EXPECT_EQ(m.length, 200u);
    ACNVSegment other("chr2", 0, 10, nullptr, nullptr);
    EXPECT_EQ(testsupport::errorOf([&] { ACNVSegment::merge(r, other); }), "Cannot merge two segements on two contigs.");

    // setSegments takes the site ranges; a record without sites gives an empty segment.
    snp.setSegments({q, none});
    ASSERT_EQ(snp.segments.size(), 2u);
    EXPECT_EQ(snp.segments[0]->start, 1);
    EXPECT_EQ(snp.segments[0]->values, (std::vector<double>{0.5, 0.5}));
    // The empty segment is kept rather than skipped, so segment i still belongs to record i.
    EXPECT_EQ(snp.segments[1]->count, 0);
}
