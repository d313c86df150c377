// Tumor/normal copy number: the het-site rule against scipy's binomial test, the het files and their reader, the
// neighbour weights, the target ordering, the pileup through the driver on a hand-built pair of BAMs, and the
// posterior sampling toolkit (samplers checked by their moments, summaries by hand-worked cases).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/HetSite.h"
#include "algo/cnv/Posterior.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TNcnv.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;
using Target = IntervalList::Target;

namespace {

// Each row calls testSite with a minimum depth of 15 and a p-value threshold of 0.05. A row that
// isn't a site must also come back with both counts at 0, so the outputs are checked on failure as
// well as on success.
TEST(HetSite, NormalAndTumorRule) {
    // p-values: scipy 2 * binom.cdf(minor, n, 0.5).
    struct Case {
        // Counters in the order A, C, G, T, N. Depth adds up all five, but the alternate count is
        // the A/C/G/T total less the reference counter: {7, 7, 0, 0, 1} reaches depth 15 through
        // its N yet gives 14 - 7 = 7 alternates, and with reference N the row {8, 0, 8, 0, 3}
        // gives 16 - 3 = 13.
        int32_t c[5];
        char ref;
        bool normal;
        bool site;
        int32_t wantRef, wantAlt;
    } cases[] = {
        {{10, 0, 10, 0, 0}, 'A', true, true, 10, 10},     // p 1.176
        {{15, 0, 5, 0, 0}, 'A', true, false, 0, 0},       // p 0.0414
        {{14, 0, 6, 0, 0}, 'G', true, true, 6, 14},       // p 0.1153
        {{18, 0, 2, 0, 0}, 'A', true, false, 0, 0},       // p 0.0004
        {{0, 0, 0, 20, 9}, 'T', true, false, 0, 0},       // one base only, whatever the N count
        {{7, 7, 0, 0, 0}, 'A', true, false, 0, 0},        // depth 14
        {{7, 7, 0, 0, 1}, 'A', true, true, 7, 7},         // depth 15 with the N
        {{8, 0, 8, 0, 3}, 'N', true, true, 3, 13},        // reference N: ref is the N counter
        {{0, 0, 0, 0, 20}, 'A', true, false, 0, 0},       // major 0
        {{12, 0, 3, 0, 0}, 'A', false, true, 12, 3},      // tumor: any A/C/G/T count
        {{0, 0, 0, 0, 16}, 'A', false, false, 0, 0},
        {{10, 0, 4, 0, 0}, 'A', false, false, 0, 0},      // tumor depth 14
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that testSite writes both outputs, since no row expects a negative
        // count.
        int32_t ref = -1, alt = -1;
        EXPECT_EQ(cnv::testSite(c.c, c.ref, 15, 0.05, c.normal, ref, alt), c.site) << c.c[0] << " " << c.c[2];
        EXPECT_EQ(ref, c.wantRef);
        EXPECT_EQ(alt, c.wantAlt);
    }
    // The first number is the A/C/G/T total and the second the larger allele's count; the minor
    // count is their difference, so {200, 115} tests 85 of 200. Doubling the lower tail counts the
    // central term twice, which is why the even split {20, 10} gives 1.176. The value is not
    // capped at 1.
    const struct {
        int acgt, major;
        double p;
    } pvalues[] = {{20, 10, 1.1761970520019531}, {20, 15, 0.04138946533203125}, {20, 14, 0.11531829833984375},
                   {20, 18, 0.00040245056152343750}, {200, 115, 0.04003719161339948}};
    for (const auto& v : pvalues) {
        double p = 0;
        // Only the p-value is wanted here; the two calls below check the verdict by passing that
        // same double back as the threshold.
        cnv::isHeterozygous(v.acgt, v.major, 0.05, &p);
        // The tolerance is absolute up to p = 1 and relative above it.
        EXPECT_NEAR(p, v.p, 1e-12 * std::max(1.0, v.p)) << v.acgt << " " << v.major;
        // A p-value equal to the threshold is not a site.
        EXPECT_FALSE(cnv::isHeterozygous(v.acgt, v.major, p));
        // The next double below p is already enough to make a site, so the comparison is p >
        // threshold with no slack.
        EXPECT_TRUE(cnv::isHeterozygous(v.acgt, v.major, std::nextafter(p, 0.0)));
    }
}

TEST(HetSite, FilesRoundTripAndReaderErrors) {
    TempDir dir;
    // Positions are 0-based in memory and 1-based in the file. 4294967294 is written as
    // 4294967295, the largest unsigned 32-bit value, so adding one must not wrap or go through a
    // signed type.
    const std::vector<HetSite> sites = {{"chr1", 0, 10, 5}, {"chr1", 4294967294u, 0, 3}, {"chr10", 99, 7, 0}};
    cnv::writeHetSites(dir.file("n.het"), sites, true, "Failed to create normal pileup output file ", "TNcnv");
    cnv::writeHetSites(dir.file("t.het"), sites, false, "Failed to create tumor pileup output file ", "TNcnv");
    EXPECT_EQ(readFile(dir.file("n.het")),
              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t1\t10\t5\nchr1\t4294967295\t0\t3\nchr10\t100\t7\t0\n");
    // The boolean argument decides whether the header line is written. That line is 36 characters
    // with its newline, so what follows it must equal the headerless file byte for byte.
    EXPECT_EQ(readFile(dir.file("t.het")), readFile(dir.file("n.het")).substr(36));
    // The reader gets no hint about the header: it has to skip one when present and must not lose
    // the first site when there is none.
    for (const char* f : {"n.het", "t.het"}) {
        const std::vector<HetSite> back = cnv::readHetSites(dir.file(f));
        ASSERT_EQ(back.size(), sites.size()) << f;
        for (size_t i = 0; i < sites.size(); ++i) {
            EXPECT_EQ(back[i].contig, sites[i].contig);
            EXPECT_EQ(back[i].position, sites[i].position);
            EXPECT_EQ(back[i].ref, sites[i].ref);
            EXPECT_EQ(back[i].alt, sites[i].alt);
        }
    }
    try {
        // The directory "no" doesn't exist, so the file can't be opened. The exception text is the
        // caller's prefix with the path appended directly, hence the trailing space in the prefix.
        cnv::writeHetSites(dir.file("no/such.het"), sites, true, "Failed to create normal pileup output file ", "TNcnv");
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create normal pileup output file " + dir.file("no/such.het"));
    }

    // Base detection on the position, extra fields ignored, comments skipped.
    writeFile(dir.file("b.het"), "# note\nchr2\t010\t1\t2\textra\nchr2\t0x10\tx\t4\n");
    const std::vector<HetSite> b = cnv::readHetSites(dir.file("b.het"));
    ASSERT_EQ(b.size(), 2u);
    // "010" is read as octal 8 and "0x10" as hexadecimal 16; taking off one for the 0-based
    // position gives 7 and 15.
    EXPECT_EQ(b[0].position, 7u);
    EXPECT_EQ(b[1].position, 15u);
    // A count that isn't a number reads as 0, unlike a position that isn't a number, which throws
    // further down.
    EXPECT_EQ(b[1].ref, 0);
    writeFile(dir.file("blank.het"), "chr2\t10\t1\t2\n\nchr2\t11\t1\t2\n");
    writeFile(dir.file("three.het"), "chr2\t10\t1\n");
    // A blank line between two good ones and a line with three fields are both format errors,
    // reported with a different exception type than a file that can't be opened.
    for (const char* f : {"blank.het", "three.het"}) EXPECT_THROW(cnv::readHetSites(dir.file(f)), RuntimeError) << f;
    EXPECT_THROW(cnv::readHetSites(dir.file("missing.het")), InvalidArgument);
    writeFile(dir.file("nonum.het"), "chr2\tpos\t1\t2\n");
    EXPECT_ANY_THROW(cnv::readHetSites(dir.file("nonum.het")));
}

TEST(HetSite, NeighbourWeightsAndAltFraction) {
    // The six differences are 1, 0, 2, 1, 3, 2; sorted, the middle two are 1 and 2, and an even
    // number of them takes their mean, 1.5.
    EXPECT_DOUBLE_EQ(cnv::medianPairwiseDifference({1, 2, 3}, {0, 1}), 1.5);
    // The list keeps pointers into this store. A deque leaves its elements in place on push_back,
    // where a growing vector would move them and leave the pointers dangling.
    std::deque<Target> store;
    std::vector<const Target*> list;
    for (int i = 0; i < 12; ++i) {
        Target t;
        t.contig = "chr1";
        t.start = (uint32_t)(100 * i);
        t.end = t.start + 50;
        t.name = "t" + std::to_string(i);
        store.push_back(t);
        list.push_back(&store.back());
    }
    std::vector<double> v = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Segments segs(list, v.data());
    // Makes a segment over targets a up to but not including b, so b must be greater than a: the
    // end coordinate comes from target b - 1. The segment points at segs, which has to outlive it.
    auto seg = [&](int a, int b) {
        ACNVSegment s("chr1", list[(size_t)a]->start, list[(size_t)b - 1]->end, nullptr, nullptr);
        s.cnvSegments = &segs;
        s.targetFirst = a;
        s.targetEnd = b;
        s.nTargets = b - a;
        return s;
    };
    struct Case {
        // When the middle lies between its neighbours, each weight is the other side's distance
        // over the sum of both. For 0, 1, 4 the distances are 1 and 3, so the left gets 3/4 and
        // the right 1/4. When the middle is above both, the nearer side takes everything: for 2,
        // 3, 0 the distances are 1 and 3 and the weights 1 and 0. Two zero distances share
        // equally, which avoids 0/0.
        std::vector<double> values;  // left 0-3, middle 4-7, right 8-11
        double wl, wr;
    } cases[] = {
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.5, 0.5},
        {{1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3}, 1, 0},             // dL = 0: all weight to the left
        {{0, 0, 0, 0, 1, 1, 1, 1, 4, 4, 4, 4}, 0.75, 0.25},       // between: leans to the nearer
        {{2, 2, 2, 2, 3, 3, 3, 3, 0, 0, 0, 0}, 1, 0},             // above both, closer to the left
        {{0, 0, 0, 0, 3, 3, 3, 3, 2, 2, 2, 2}, 0, 1},
    };
    for (const Case& c : cases) {
        // The segments read their copy ratios through segs, so swapping the values here is enough
        // to set up a new case; the targets stay the same.
        segs.values = c.values;
        const auto w = cnv::copyRatioNeighbourWeights(nullptr, seg(0, 4), seg(4, 8), seg(8, 12));
        EXPECT_DOUBLE_EQ(w.first, c.wl) << c.values[4];
        EXPECT_DOUBLE_EQ(w.second, c.wr) << c.values[4];
    }
    ACNVSegment empty = seg(4, 8);
    // Only the count is cleared, while the index range still says 4 to 8, so nTargets alone has to
    // mark the segment as empty. The pair of -1 tells the caller that no weights could be formed.
    empty.nTargets = 0;
    EXPECT_EQ(cnv::copyRatioNeighbourWeights(nullptr, seg(0, 4), empty, seg(8, 12)), std::make_pair(-1.0, -1.0));

    // One alternate of four reads gives 0.25, returned with the depth of 4. With no reads the
    // fraction would be 0/0, so that case throws.
    EXPECT_EQ(cnv::estimateAltFraction(3, 1), std::make_pair(0.25, 4));
    EXPECT_THROW(cnv::estimateAltFraction(0, 0), RuntimeError);
}

TEST(TNcnvHelp, PrintsUsageAndParsesNothing) {
    AlgoContext help = AlgoContext::help();
    // A threshold of 7 and a path that doesn't exist would be rejected if the arguments were
    // parsed, so a quiet constructor shows that help mode ignores them.
    std::vector<std::string> args = {"TNcnv", "--pThresh", "7", "--tan_normal", "/nonexistent"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must therefore stay unchanged until the
    // constructor has run.
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    TNcnv algo(help, static_cast<int>(argv.size()), argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    // The top bit of modes is set after a help construction.
    EXPECT_EQ(algo.modes & (1u << 31), 1u << 31);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the captured text is printed if it fails.
    EXPECT_EQ(text.rfind("Usage for TNcnv: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                         "         --algo TNcnv [algo_options] output.tsv\nOptions for TNcnv:\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("--num_allelefraction_burnin"), std::string::npos);
    // These two option names must stay out of the usage text.
    EXPECT_EQ(text.find("read_flag_mask"), std::string::npos);
    EXPECT_EQ(text.find("--debug"), std::string::npos);
}

TEST(TNcnvTargets, FirstRunOfEachContigInReferenceOrder) {
    std::deque<Target> store;
    std::vector<const Target*> table;
    for (const char* c : {"chr2", "chr2", "chr1", "chrUn", "chr2", "chr1"}) {
        Target t;
        t.contig = c;
        // The name is the target's index in the table, taken before it is added, so the joined
        // names below spell out the resulting order.
        t.name = std::to_string(table.size());
        store.push_back(t);
        table.push_back(&store.back());
    }
    std::string got;
    for (const Target* t : TNcnv::orderTargets(table, {"chr1", "chr2", "chr3"})) got += t->name;
    // chr1 comes first in the reference and its first run is target 2; the first run of chr2 is
    // targets 0 and 1. Targets 4 and 5 belong to later runs of contigs already seen and are
    // dropped, as is chrUn, which the reference lacks. chr3 has no targets and adds nothing.
    EXPECT_EQ(got, "201");
}

TEST(Posterior, SamplersDrawFromTheirDistributions) {
    JavaUtil::Random random(42);
    double sum = 0, sum2 = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        // The parameter is the mean, not the rate: an exponential with mean 2 has variance 4,
        // while a rate of 2 would give 0.5 and 0.25.
        const double e = cnv::sampleExponential(2.0, random);
        ASSERT_GE(e, 0);
        sum += e;
        sum2 += e * e;
    }
    // The standard error of the mean is 2 / sqrt(20000), about 0.014, so 0.06 is some four of
    // them. The seed is fixed, so the result doesn't vary between runs.
    EXPECT_NEAR(sum / n, 2.0, 0.06);
    EXPECT_NEAR(sum2 / n - (sum / n) * (sum / n), 4.0, 0.3);

    // Beta(2, 5) on (0, 1): mean 2/7, variance 10/392. The density is never asked outside the interval.
    bool outside = false;
    // The normalising constant is left out, since slice sampling only compares densities at
    // different points. The negated test also catches a NaN argument.
    const cnv::LogDensity beta = [&](double x) {
        outside |= !(x > 0 && x < 1);
        return std::log(x) + 4 * std::log1p(-x);
    };
    // The chain starts far out in the right tail and no draws are discarded, so the sampler has to
    // find the bulk by itself.
    double x = 0.9;
    sum = sum2 = 0;
    const int m = 4000;
    for (int i = 0; i < m; ++i) {
        // Each draw is the start of the next, which makes neighbouring draws correlated; the
        // tolerances below are wider than independent draws would need.
        x = cnv::sliceSample(random, beta, 0, 1, x, 0.2);
        sum += x;
        sum2 += x * x;
    }
    EXPECT_FALSE(outside);
    EXPECT_NEAR(sum / m, 2.0 / 7, 0.02);
    EXPECT_NEAR(sum2 / m - (sum / m) * (sum / m), 10.0 / 392, 0.005);

    // Same seed, same draws.
    JavaUtil::Random a(7), b(7);
    // Both generators must also use up the same amount of randomness on each call, or the later
    // pairs would drift apart.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(cnv::sliceSample(a, beta, 0, 1, 0.3, 0.1), cnv::sliceSample(b, beta, 0, 1, 0.3, 0.1));

    // Width from curvature: one SD of a Gaussian; flat density |x| / 10; x = 0 gives 0, and a zero width
    // returns the clamped start.
    const cnv::LogDensity gauss = [](double v) { return -0.5 * (v - 1) * (v - 1) / 0.25; };
    // The variance is 0.25, so the curvature is 4 everywhere and the width is 1 / sqrt(4) = 0.5
    // even though 1.2 is off the peak. The tolerance leaves room for numerical differentiation.
    EXPECT_NEAR(cnv::estimateSliceWidth(gauss, 1.2), 0.5, 1e-3);
    EXPECT_DOUBLE_EQ(cnv::estimateSliceWidth([](double) { return 0.0; }, -3), 0.3);
    EXPECT_EQ(cnv::estimateSliceWidth(gauss, 0), 0);
    EXPECT_EQ(cnv::sliceSample(random, gauss, 0.5, 2, 0.7, 0), 0.7);
    // The start of 5 lies above the interval and is pulled to just inside the upper bound.
    EXPECT_EQ(cnv::sliceSample(random, gauss, 0.5, 2, 5, 0), 2 - 1e-10);
}

TEST(Posterior, SummariesIntervalsAndMerging) {
    // Constant samples: the mode is the mean and the interval a point.
    cnv::PosteriorSummary c = cnv::summarizePosterior(std::vector<double>(10, 0.25), 0.05);
    EXPECT_EQ(c.mode, 0.25);
    EXPECT_EQ(c.lower, 0.25);
    EXPECT_EQ(c.upper, 0.25);

    // 50 samples, alpha 0.05: windows of 48 order statistics, the leftmost of equal width wins.
    std::vector<double> s;
    // The samples are 0 to 48 and one outlier. 0.95 x 50 = 47.5 is taken up to 48 samples, and the
    // windows 0 to 47 and 1 to 48 are both 47 wide, so the tie must go to the first. Any window
    // holding 1000 is far wider.
    for (int i = 0; i < 49; ++i) s.push_back(i);
    s.push_back(1000);
    cnv::PosteriorSummary h = cnv::summarizePosterior(s, 0.05);
    EXPECT_EQ(h.lower, 0);
    EXPECT_EQ(h.upper, 47);
    EXPECT_GE(h.mode, 0);
    EXPECT_LE(h.mode, 48);

    // The mode of a skewed sample sits at its peak, not at its mean: Gamma(2, 1) has mode 1 and mean 2.
    JavaUtil::Random random(3);
    std::vector<double> g;
    // The sum of two independent exponentials with mean 1 is a Gamma(2, 1) draw.
    for (int i = 0; i < 4000; ++i) g.push_back(cnv::sampleExponential(1, random) + cnv::sampleExponential(1, random));
    const cnv::PosteriorSummary k = cnv::summarizePosterior(g, 0.05);
    EXPECT_NEAR(k.mode, 1.0, 0.3);

    // Deciles: (n + 1) positions, clamped at both ends.
    cnv::PosteriorSummary d;
    // The input is unsorted on purpose. With n = 4 the first decile sits at 0.1 x 5 = 0.5, below
    // the first sample, and is clamped to it; the fifth sits at 2.5, halfway between 2 and 3.
    EXPECT_EQ(cnv::computeDeciles(d, {4, 1, 3, 2}), 4);
    EXPECT_EQ(d.deciles[0], 1);
    EXPECT_EQ(d.deciles[4], 2.5);
    EXPECT_DOUBLE_EQ(d.deciles[2], 1.5);   // pos 1.5

    // One NaN among good samples must turn the whole summary into NaN and not upset the sorting or
    // throw.
    std::vector<double> withNan = {1, 2, NAN, 3};
    const cnv::PosteriorSummary nan = cnv::summarizePosterior(withNan, 0.05);
    EXPECT_TRUE(std::isnan(nan.mode) && std::isnan(nan.lower) && std::isnan(nan.upper));
    EXPECT_THROW(cnv::summarizePosterior({}, 0.05), InvalidArgument);
    // Alpha has to lie strictly between 0 and 1; both ends are refused.
    for (double alpha : {0.0, 1.0, -0.5}) EXPECT_THROW(cnv::summarizePosterior({1, 2}, alpha), InvalidArgument);
    EXPECT_THROW(cnv::computeDeciles(d, {}), InvalidArgument);

    cnv::PosteriorSummary a, b;
    a.mode = 0, a.lower = -1, a.upper = 1;
    b.mode = 3, b.lower = 2, b.upper = 4;
    EXPECT_TRUE(cnv::summariesSimilar(a, b, 2));     // 2 x 2 > 3
    EXPECT_FALSE(cnv::summariesSimilar(a, b, 1.5));  // 3 > 3 fails (strict)
    const cnv::PosteriorSummary m = cnv::combineSummaries(a, b);
    EXPECT_DOUBLE_EQ(m.mode, 1.5);
    // Both summaries reach 1 to either side of their mode, so they weigh the same and the mode is
    // the midpoint. Their precisions add to 2, which leaves a reach of sqrt(1 / 2).
    EXPECT_DOUBLE_EQ(m.upper - m.mode, std::sqrt(0.5));
    cnv::PosteriorSummary n = a;
    n.mode = NAN;
    // A summary with a NaN mode is similar to anything, even with a factor of 0, and merging it
    // returns the other one's mode whichever side it is on.
    EXPECT_TRUE(cnv::summariesSimilar(n, b, 0));
    EXPECT_EQ(cnv::combineSummaries(n, b).mode, 3);
    EXPECT_EQ(cnv::combineSummaries(a, n).mode, 0);
}

// Builds the pair of BAMs: reads of 50 bases, all reference except at chosen positions.
class TNcnvRun : public ::testing::Test {
protected:
    // Writes the reference, targets, tangent-normal table and segment table that both tests share.
    // A skip or a failed assertion here keeps the test body from running.
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        // The seed is fixed and the output of mt19937 is set by the standard, so the reference
        // bases are the same on every run.
        std::mt19937 rng(5);
        const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 3000}, {"chr2", 1000}};
        std::string fa;
        header = "@HD\tVN:1.6\tSO:coordinate\n";
        for (const auto& [name, len] : contigs) {
            std::string seq((size_t)len, 'A');
            for (char& c : seq) c = "ACGT"[rng() % 4];
            ref[name] = seq;
            fa += ">" + name + "\n" + seq + "\n";
            header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
        }
        writeFile(dir.file("ref.fa"), fa);
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
        // BED starts are 0-based, while the two tables below are 1-based with inclusive ends: 100
        // to 200 here is 101 to 200 there. The rows must stay in step across all three files.
        writeFile(dir.file("targets.bed"),
                  "chr1\t100\t200\tt1\nchr1\t500\t600\tt2\nchr1\t980\t1020\tt3\nchr2\t100\t200\tt4\nchr2\t300\t400\tt5\n");
        writeFile(dir.file("T.tn.tsv"), "contig\tstart\tstop\tname\tT\nchr1\t101\t200\tt1\t0.1\nchr1\t501\t600\tt2\t0.2\n"
                                        "chr1\t981\t1020\tt3\t0.1\nchr2\t101\t200\tt4\t-0.1\nchr2\t301\t400\tt5\t0\n");
        // One segment per contig, spanning its first to its last target; Num_Probes matches the
        // three and two targets above.
        writeFile(dir.file("T.seg"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                     "T\tchr1\t101\t1020\t3\t1.000000\t0\nT\tchr2\t101\t400\t2\t1.000000\t0\n");
    }

    // count reads of group rg on contig from start; the first `alts` of them carry the alternate base at
    // position p, and the first `lowQual` of those a base quality of 10 there.
    void add(const std::string& rg, const std::string& contig, int start, int count, int p, int alts,
             int lowQual = 0, int flag = 0, int mapq = 60) {
        for (int k = 0; k < count; ++k) {
            // All reads of a call start at the same 0-based position. The start must leave 50
            // bases on the contig to agree with the 50M alignment, and p must lie within start to
            // start + 49 when alts is above 0, because it indexes straight into the read.
            std::string seq = ref[contig].substr((size_t)start, 50);
            std::string qual(50, 'I');
            if (k < alts) {
                char& b = seq[(size_t)(p - start)];
                // A becomes C and anything else becomes A, so the base always differs from the
                // reference and all alternates at a site agree.
                b = b == 'A' ? 'C' : 'A';
                // '+' is Phred 10 and the 'I' used elsewhere is Phred 40.
                if (k < lowQual) qual[(size_t)(p - start)] = '+';
            }
            std::ostringstream s;
            // SAM positions are 1-based, hence start + 1. The running counter keeps read names
            // unique across calls, so no two reads look like mates.
            s << rg << "_" << n++ << '\t' << flag << '\t' << contig << '\t' << start + 1 << '\t' << mapq
              << "\t50M\t*\t0\t0\t" << seq << '\t' << qual << "\tRG:Z:" << rg << '\n';
            // Groups whose name starts with T go to the tumor file and all others to the normal
            // file, which is how X1 ends up beside N1.
            sam[rg.substr(0, 1) == "T" ? "t" : "n"] += s.str();
        }
    }

    // Runs the program inside the temporary directory and returns its status. Standard error
    // replaces the log of the previous run, so a test must look at log before it calls this again.
    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver -t 2 -r " +
                                dir.file("ref.fa") + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    // Call after the last add and before the first driver. The reads were added in no particular
    // order, so they are sorted first, as indexing requires. A failed assertion here returns only
    // from this helper, not from the test.
    void writeBams() {
        for (const char* b : {"n", "t"}) {
            const std::string base = dir.file(b);
            const std::string groups = std::string(b) == "n" ? "@RG\tID:N1\tSM:N\n@RG\tID:X1\tSM:X\n" : "@RG\tID:T1\tSM:T\n";
            writeFile(base + ".sam", header + groups + sam[b]);
            ASSERT_EQ(runCommand("samtools sort -o " + base + ".bam " + base + ".sam 2>/dev/null && samtools index " +
                                 base + ".bam"),
                      0);
        }
    }

    TempDir dir;
    // ref holds the bases by contig name; sam holds the alignment lines under "n" and "t", the
    // base names of the two BAMs.
    std::map<std::string, std::string> ref, sam;
    std::string header, log;
    int n = 0;
};

// Positions given to add are 0-based, so 150 shows up as 151 in the files. Sites are chosen on the
// normal sample; the tumor's counts are then taken at those sites.
TEST_F(TNcnvRun, PileupFindsTheNormalsHetSites) {
    add("N1", "chr1", 130, 10, 150, 0);
    add("N1", "chr1", 130, 10, 150, 10);        // chr1:150 normal 10/10
    add("T1", "chr1", 130, 20, 150, 5);         // tumor 15/5
    add("X1", "chr1", 130, 30, 150, 30);        // a third sample: ignored
    add("N1", "chr1", 130, 5, 150, 5, 0, 1024);  // duplicates: masked
    add("N1", "chr1", 130, 5, 150, 5, 0, 0, 20);  // low mapping quality
    // The tumor's 10/10 in the next call can't rescue this position, as the normal's depth of 14
    // is one short.
    add("N1", "chr1", 540, 14, 560, 7);         // depth 14: no site
    add("T1", "chr1", 540, 20, 560, 10);
    add("N1", "chr1", 975, 20, 1005, 9);        // a target across the step boundary at 1000
    add("T1", "chr1", 975, 20, 1005, 0);        // tumor 20/0
    // The three low-quality alternates drop out, leaving 10 + 7 = 17 counted bases, still above
    // the minimum of 15.
    add("N1", "chr2", 130, 20, 170, 10, 3);     // 10 ref, 7 counted alts: p 0.33
    add("T1", "chr2", 130, 10, 170, 5);         // tumor depth 10: normal file only
    add("N1", "chr2", 420, 20, 450, 10);        // outside the targets
    // These reads begin one base after the site at 170, so they don't add to its counts.
    add("N1", "chr2", 171, 20, 210, 10);        // 210 lies outside t4
    writeBams();
    const std::string common = " -i " + dir.file("n.bam") + " -i " + dir.file("t.bam") + " --interval " +
                               dir.file("targets.bed") + " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " +
                               dir.file("T.tn.tsv") + " --cnv " + dir.file("T.seg") + " ";
    // This run sets the baseline that the later runs are compared with.
    driver(common + dir.file("out"));
    const std::string normal = readFile(dir.file("out_normal.het"));
    const std::string tumor = readFile(dir.file("out_tumor.het"));
    EXPECT_EQ(normal,
              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t151\t10\t10\nchr1\t1006\t11\t9\nchr2\t171\t10\t7\n")
        << log;
    EXPECT_EQ(tumor, "chr1\t151\t15\t5\nchr1\t1006\t20\t0\n") << log;
    const std::string tables[] = {".seg", ".af.param", ".cr.param"};
    std::map<std::string, std::string> modelled;
    for (const std::string& t : tables) {
        modelled[t] = readFile(dir.file("out" + t));
        EXPECT_FALSE(modelled[t].empty()) << t << log;
    }
    // Neither the thread count nor the way the traversal is cut up may change a byte of the
    // output, including the tables that come from random sampling.
    for (const std::string opts : {"-t 3 --traverse_param 700/300", "-t 2 --traverse_param 1001/7"}) {
        driver(opts + common + dir.file("again"));
        EXPECT_EQ(readFile(dir.file("again_normal.het")), normal) << opts << log;
        EXPECT_EQ(readFile(dir.file("again_tumor.het")), tumor) << opts << log;
        for (const std::string& t : tables) EXPECT_EQ(readFile(dir.file("again" + t)), modelled[t]) << opts << t;
    }
    // Without read inputs, the tumor pileup of the run gives the same tables.
    driver(" --interval " + dir.file("targets.bed") + " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " +
           dir.file("T.tn.tsv") + " --cnv " + dir.file("T.seg") + " --tumor_het " + dir.file("out_tumor.het") + " " +
           dir.file("nor"));
    for (const std::string& t : tables) EXPECT_EQ(readFile(dir.file("nor" + t)), modelled[t]) << t << log;
    // Without reads there is no pileup to write, so the normal het file must not appear.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nor_normal.het")));
}

TEST_F(TNcnvRun, OptionAndSetUpErrors) {
    // Both samples get a clean 10/10 site, so that each failing case below fails for the reason it
    // names and not for lack of data.
    add("N1", "chr1", 130, 20, 150, 10);
    add("T1", "chr1", 130, 20, 150, 10);
    writeBams();
    const std::string bams = " -i " + dir.file("n.bam") + " -i " + dir.file("t.bam");
    const std::string iv = " --interval " + dir.file("targets.bed");
    const std::string tn = " --tan_normal " + dir.file("T.tn.tsv");
    const std::string seg = " --cnv " + dir.file("T.seg");
    const std::string samples = " --tumor_sample T --normal_sample N";
    const std::string out = " " + dir.file("o");
    // This table has a column for sample U only, so looking up tumor T in it must fail.
    writeFile(dir.file("U.tn.tsv"), "contig\tstart\tstop\tname\tU\nchr1\t101\t200\tt1\t0.1\n");
    // Option errors of the constructor and set-up errors of init end with status 1.
    struct Case {
        std::string args;
        int status;
        // The messages also pin the order of the checks. With --tumor_sample given as T and then
        // U, the last value counts, and the tangent table complains before the unknown normal Q is
        // noticed. With only the normal BAM given, the missing tumor is reported ahead of the
        // missing normal.
        std::string message;
    } cases[] = {
        {bams + iv + " --algo TNcnv" + samples + tn + seg, 1, "TNcnv: missing output file"},
        {bams + " --algo TNcnv" + samples + tn + seg + out, 1, "TNcnv: missing interval list or bed file."},
        {bams + iv + " --algo TNcnv --tumor_sample T" + tn + seg + out, 1,
         "TNcnv: required to specify tumor and normal sample name."},
        {bams + iv + " --algo TNcnv" + samples + seg + out, 1, "TNcnv: missing tangent normal input file"},
        {bams + iv + " --algo TNcnv" + samples + tn + out, 1, "TNcnv: missing CNV variant call input file"},
        {bams + iv + " --algo TNcnv" + samples + tn + seg + " --pThresh 1.5" + out, 1,
         "pThresh should be between 0 and 1."},
        {bams + iv + " --algo TNcnv" + samples + tn + seg + " --min_snp_width 6" + out, 1,
         "Minimum SNP segmentation width has to be between 2 and 5."},
        {bams + iv + " --algo TNcnv" + samples + tn + seg + " --max_snp_iter 0" + out, 1,
         "Maximum SNP segmentation iteration has to be positive."},
        {bams + iv + " --algo TNcnv" + samples + tn + seg + " --min_base_qual x" + out, 1,
         "TNcnv: Invalid min_base_qual value x."},
        // The tumor is looked up in the tangent table before the segment file is read.
        {bams + iv + " --algo TNcnv" + samples + " --tan_normal " + dir.file("U.tn.tsv") + " --cnv " +
             dir.file("none.seg") + out,
         1, "TNcnv: Tumor sample is not found in the tangent norm input file."},
        {bams + iv + " --algo TNcnv --tumor_sample T --normal_sample Q" + tn + seg + out, 1,
         "Normal sample not found in the input BAM file."},
        {bams + iv + " --algo TNcnv --tumor_sample T --normal_sample Q --tumor_sample U" + tn + seg + out, 1,
         "TNcnv: Tumor sample is not found in the tangent norm input file."},
        {" -i " + dir.file("n.bam") + iv + " --algo TNcnv --tumor_sample T --normal_sample Q" + tn + seg + out, 1,
         "Tumor sample not found in the input BAM file."},
        {iv + " --algo TNcnv" + samples + tn + seg + out, 1,
         "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
    };
    for (const Case& c : cases) {
        const int status = driver(c.args);
        EXPECT_EQ(status, c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // A failed set-up must leave no output behind. The loop has to come before the run with
        // equal sample names, which does create het files under the same prefix.
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.seg"))) << c.args;
        EXPECT_FALSE(std::filesystem::exists(dir.file("o_normal.het"))) << c.args;
    }
    // Equal sample names: every read is the normal's, so there is no tumor site. The het files stay, the run ends
    // with 255 and writes no segment table.
    EXPECT_EQ(driver(bams + iv + " --algo TNcnv --tumor_sample T --normal_sample T" + tn + seg + out), 255);
    EXPECT_NE(log.find("TNcnv: no heterozygous sites in the tumor sample"), std::string::npos) << log;
    // The counts are those of the T1 reads, 10 of each allele; the N1 reads now belong to neither
    // sample.
    EXPECT_EQ(readFile(dir.file("o_normal.het")), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t151\t10\t10\n");
    // The tumor file is created but empty, since it carries no header.
    EXPECT_EQ(readFile(dir.file("o_tumor.het")), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.seg")));

    // pThresh 0 and 1 are accepted; a blank line in the tumor pileup ends the run without read inputs.
    writeFile(dir.file("blank.het"), "chr1\t151\t10\t10\n\n");
    // The first line of the pileup is valid, so it is the blank line after it that stops the run.
    // Only a non-zero status is required here.
    EXPECT_NE(driver(iv + " --algo TNcnv" + samples + tn + seg + " --pThresh 1 --tumor_het " + dir.file("blank.het") +
                     out),
              0);
    EXPECT_NE(log.find("Ill-formed tumor pileup file."), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.seg")));
    EXPECT_EQ(log.find("pThresh should"), std::string::npos) << log;
}

}  // namespace
