// Tumor/normal copy-number modelling: the allele-fraction likelihood against numeric integrals and scipy's special
// functions, the site-estimate cache, the SNP-segment fit, the joint-segment sweep and the small-segment merge on
// hand-built segmentations, the copy-ratio and allele-fraction samplers, the similar-segment merge, and a whole
// run without read inputs (tables, reproducibility, recovered fractions).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;
using Target = IntervalList::Target;

namespace {

// A model whose segmentation is the given site ranges (over the model's sorted sites).
void setSnpSegments(AllelicFraction& m, const std::vector<std::pair<int, int>>& ranges) {
    std::vector<const Target*> units;
    for (const auto& t : m.siteTargets) units.push_back(t.get());
    m.segments = std::make_unique<Segments>(units, nullptr);
    m.segments->values.assign(units.size(), 0.25);
    for (const auto& [a, b] : ranges) m.segments->segments.push_back(new Segment(m.segments.get(), m.sites[(size_t)a].contig, a, b));
}

TEST(AllelicFractionModel, LikelihoodAgainstNumericIntegrals) {
    // log of the integral over lambda of Gamma(lambda; alpha, beta) f^a q^r lambda^r / (f + q lambda)^(a + r):
    // scipy.integrate.quad. The closed form matches the integrand's shape at its mode, so it is close, not equal.
    const struct {
        int a, r;
        double alpha, beta, f, exact;
    } cases[] = {{20, 30, 10, 10, 0.3, -34.49200186278333},   {5, 40, 10, 10, 0.1, -15.89256699298018},
                 {50, 50, 10, 10, 0.5, -69.94869172129744},   {12, 80, 100, 100, 0.15, -35.81491205073763},
                 {30, 10, 4, 5, 0.4, -24.748869270268667}};
    for (const auto& c : cases)
        EXPECT_NEAR(logMarginalOverBias(c.a, c.r, c.alpha, c.beta, c.f), c.exact, 0.03) << c.a << " " << c.r;

    AllelicFraction m;
    m.inputSites = {{"chr1", 10, 30, 10}, {"chr1", 20, 25, 25}, {"chr1", 30, 40, 4}, {"chr1", 40, 6, 14}};
    m.sortSitesByContig();
    m.prepareSites();
    setSnpSegments(m, {{0, 3}, {3, 4}});
    m.segments->segments.push_back(new Segment(m.segments.get()));  // a segment without sites
    m.segments->segments.back()->start = m.segments->segments.back()->end = -1;
    // Outlier (gammaln terms) plus both orientations, each by quad; mean bias 1.2, variance 0.05, pi 0.02, f 0.27.
    EXPECT_NEAR(m.segmentLogLikelihood(0, 1.2, 0.05, 0.02, 0.27), -78.46484510808871, 0.05);
    EXPECT_EQ(m.segmentLogLikelihood(2, 1.2, 0.05, 0.02, 0.27), 0);
    // Initial fractions: (S + 1) / (N + 2) with scipy betainc weights; 0.5 without sites.
    m.inputSites = {{"chr1", 1, 12, 3}, {"chr1", 2, 10, 10}, {"chr1", 3, 6, 14}};
    m.sortSitesByContig();
    m.prepareSites();
    setSnpSegments(m, {{0, 3}});
    m.segments->segments.push_back(new Segment(m.segments.get()));
    m.segments->segments.back()->start = m.segments->segments.back()->end = -1;
    m.initMinorFractions();
    ASSERT_EQ(m.minorFractions.size(), 2u);
    EXPECT_NEAR(m.minorFractions[0], 0.3580549808970669, 1e-12);
    EXPECT_EQ(m.minorFractions[1], 0.5);
    AllelicFraction none;
    EXPECT_EQ(none.logLikelihood(1, 0.1, 0.01), 0);
}

TEST(AllelicFractionModel, SiteEstimateCacheAndFit) {
    AllelicFraction m;
    std::mt19937 rng(11);
    // 150 sites whose minor allele has fraction 0.3 (either allele), then 150 balanced ones.
    for (int i = 0; i < 300; ++i) {
        std::binomial_distribution<int> draw(60, i < 150 ? (i % 2 ? 0.3 : 0.7) : 0.5);
        const int alt = draw(rng);
        m.inputSites.push_back({"chr1", (uint32_t)(1000 * i), 60 - alt, alt});
    }
    m.inputSites.push_back({"chr1", 400000, 10, 10});
    m.sortSitesByContig();
    m.prepareSites();
    EXPECT_NEAR(m.siteFractions.back(), 0.5, 1e-3);  // a = r starts at 0.5 (folded) and stays there
    m.siteFractions[0] = -7;                           // a sentinel: served from the cache, never recomputed
    EXPECT_EQ(m.estimateSiteFractions(1.0)[0], -7);
    EXPECT_EQ(m.estimateSiteFractions(1.0 + 1e-9)[0], -7);
    EXPECT_NE(m.estimateSiteFractions(1.1)[0], -7);
    m.prepareSites();
    setSnpSegments(m, {{0, 150}, {150, 301}});
    m.fitParameters();
    ASSERT_EQ(m.minorFractions.size(), 2u);
    EXPECT_NEAR(m.minorFractions[0], 0.3, 0.03);
    EXPECT_NEAR(m.minorFractions[1], 0.5, 0.03);
    EXPECT_NEAR(m.meanBias, 1.0, 0.1);
    EXPECT_GE(m.outlierProbability, 0);
    EXPECT_LE(m.outlierProbability, 0.1);
    // The SNP segmentation on the per-site estimates finds the change at site 150.
    m.segmentSnps(5);
    ASSERT_GE(m.segments->segments.size(), 2u);
    EXPECT_NEAR(m.segments->segments[0]->end, 150, 3);
}

TEST(AllelicFractionModel, RepeatedQueriesMatchAFreshModel) {
    // A model answers a point again, or a point that differs only in the outlier probability, from what its last
    // query kept; every answer must equal, to the bit, a fresh model's first answer, also after the segments change.
    std::vector<HetSite> input;
    std::mt19937 rng(5);
    for (int i = 0; i < 120; ++i) {
        std::binomial_distribution<int> draw(40 + i % 30, i < 60 ? 0.35 : 0.5);
        const int depth = 40 + i % 30, alt = draw(rng);
        input.push_back({"chr1", (uint32_t)(100 * i), depth - alt, alt});
    }
    auto model = [&](AllelicFraction& m, const std::vector<std::pair<int, int>>& ranges) {
        m.inputSites = input;
        m.sortSitesByContig();
        m.prepareSites();
        setSnpSegments(m, ranges);
    };
    AllelicFraction kept;
    model(kept, {{0, 60}, {60, 120}});
    const struct {
        int segment;
        double mb, bv, op, f;
        bool resegment;   // the kept model's segments become {0, 40}, {40, 120} first
    } queries[] = {{0, 1.0, 0.1, 0.01, 0.3, false},  {0, 1.0, 0.1, 0.01, 0.3, false},  {0, 1.0, 0.1, 0.05, 0.3, false},
                   {0, 1.0, 0.1, 0.01, 0.3, false},  {1, 1.0, 0.1, 0.05, 0.3, false},  {0, 1.1, 0.1, 0.05, 0.3, false},
                   {0, 1.1, 0.2, 0.05, 0.3, false},  {0, 1.1, 0.2, 0.05, 0.45, false}, {0, 1.1, 0.2, 0.05, 0.45, true},
                   {1, 1.1, 0.2, 0.05, 0.45, false}, {1, 1.1, 0.2, 0.07, 0.45, false}};
    std::vector<std::pair<int, int>> ranges = {{0, 60}, {60, 120}};
    for (const auto& q : queries) {
        if (q.resegment) {
            ranges = {{0, 40}, {40, 120}};
            setSnpSegments(kept, ranges);
        }
        AllelicFraction fresh;
        model(fresh, ranges);
        EXPECT_EQ(kept.segmentLogLikelihood(q.segment, q.mb, q.bv, q.op, q.f),
                  fresh.segmentLogLikelihood(q.segment, q.mb, q.bv, q.op, q.f))
            << q.segment << " " << q.mb << " " << q.bv << " " << q.op << " " << q.f;
        kept.minorFractions = fresh.minorFractions = {q.f, 0.4};
        EXPECT_EQ(kept.logLikelihood(q.mb, q.bv, q.op), fresh.logLikelihood(q.mb, q.bv, q.op));
    }
}

TEST(AllelicFractionModel, KsStatisticAndContigGrouping) {
    // Without ties: scipy.stats.ks_2samp(...).statistic.
    std::vector<double> c = {0.3, 0.1, 0.9, 0.4}, d = {0.35, 0.8, 0.85, 0.95, 0.97, 0.2};
    EXPECT_DOUBLE_EQ(ksStatistic(c, d), 0.4166666666666667);
    // With ties a value counts up to the first equal entry the bisection meets: the last 0.5 of a finds the
    // middle 0.5 of b (count 3, not 4), so |6/6 - 3/5| = 0.4 (scipy, counting every tie, gives 0.3).
    std::vector<double> a = {0.1, 0.2, 0.2, 0.3, 0.5, 0.5}, b = {0.2, 0.25, 0.5, 0.5, 0.6};
    EXPECT_DOUBLE_EQ(ksStatistic(a, b), 0.4);
    std::vector<double> e, f;
    EXPECT_EQ(ksStatistic(e, f), 0);

    AllelicFraction m;
    m.inputSites = {{"chr2", 5, 1, 1}, {"chr2", 9, 1, 1}, {"chr10", 3, 1, 1}, {"chr1", 7, 1, 1}, {"chr2", 1, 1, 1}};
    m.sortSitesByContig();
    EXPECT_EQ(m.contigs, (std::vector<std::string>{"chr2", "chr10", "chr1", "chr2"}));
    EXPECT_EQ(m.sortedContigs, (std::vector<std::string>{"chr1", "chr10", "chr2"}));
    std::string got;
    for (const HetSite& s : m.sites) got += s.contig + ":" + std::to_string(s.position) + " ";
    EXPECT_EQ(got, "chr1:7 chr10:3 chr2:5 chr2:9 chr2:1 ");
    m.prepareSites();
    EXPECT_EQ(m.siteTargets[1]->name, "chr10_3");
    EXPECT_EQ(m.siteTargets[1]->end, 4u);
}

// Copy-ratio targets and segments, and sites, on two contigs:
//   chr1: X = T0 [100,200); Y = T1 [200,300) T2 [400,500) T3 [600,700) (abutting X); Z = T4 [800,900) T5 [1000,1100)
//         sites 150, 250, 450 (one SNP segment) and 1200, 1300 (a second, outside every copy-ratio segment)
//   chr2: W = T6 [1400,1500) T7 [1600,1700) T8 [1800,1900); sites 1450 and 1850, one SNP segment each
class JointSegments : public ::testing::Test {
protected:
    void SetUp() override {
        const struct {
            const char* contig;
            uint32_t start;
            double value;
        } t[] = {{"chr1", 100, 0}, {"chr1", 200, 0}, {"chr1", 400, 0}, {"chr1", 600, 0}, {"chr1", 800, 0},
                 {"chr1", 1000, 0}, {"chr2", 1400, 1}, {"chr2", 1600, 1}, {"chr2", 1800, 3}};
        for (const auto& x : t) {
            Target target;
            target.contig = x.contig;
            target.start = x.start;
            target.end = x.start + 100;
            store.push_back(target);
            list.push_back(&store.back());
            values.push_back(x.value);
        }
        cr = std::make_unique<Segments>(list, values.data());
        for (auto [c, a, b] : {std::tuple{"chr1", 0, 1}, {"chr1", 1, 4}, {"chr1", 4, 6}, {"chr2", 6, 9}})
            cr->segments.push_back(new Segment(cr.get(), c, a, b));
        m.inputSites = {{"chr1", 150, 10, 10}, {"chr1", 250, 12, 8}, {"chr1", 450, 9, 11}, {"chr1", 1200, 10, 10},
                        {"chr1", 1300, 11, 9}, {"chr2", 1450, 10, 10}, {"chr2", 1850, 10, 10}};
        m.sortSitesByContig();
        m.prepareSites();
        setSnpSegments(m, {{0, 3}, {3, 5}, {5, 6}, {6, 7}});
    }

    static std::string describe(const std::vector<ACNVSegment>& list) {
        std::ostringstream s;
        for (const ACNVSegment& g : list)
            s << g.contig << ":" << g.start << "-" << g.end << " t" << g.nTargets << " s" << g.nSnps << "; ";
        return s.str();
    }

    std::deque<Target> store;
    std::vector<const Target*> list;
    std::vector<double> values;
    std::unique_ptr<Segments> cr;
    AllelicFraction m;
};

TEST_F(JointSegments, SweepAndSpuriousMiddles) {
    std::vector<ACNVSegment> joint = m.mergeSegments(*cr);
    // chr1: the gap of X before the first site joins the first piece; X and Y share a boundary; Y's tail after
    // the SNP segment joins the piece before it; Z has no site and stays (its bounds are a copy-ratio key); the
    // sites past Z make a piece without targets. chr2: the site-less middle of W goes to the left (copy ratios).
    EXPECT_EQ(describe(joint), "chr1:100-200 t1 s1; chr1:200-700 t3 s2; chr1:800-1100 t2 s0; chr1:1200-1301 t0 s2; "
                               "chr2:1400-1850 t3 s1; chr2:1850-1900 t1 s1; ");
    EXPECT_EQ(joint[1].targetFirst, 1);
    EXPECT_EQ(joint[1].snpFirst, 1);
    for (ACNVSegment& s : joint) s.updateBounds();
    EXPECT_EQ(joint[3].start, 1200u);
    EXPECT_EQ(joint[3].end, 1301u);

    // min width 3: the first segment of chr1 joins its right neighbour, Z and the site-only piece follow into
    // the grown neighbour, chr2's one-target tail joins its left neighbour. min width 2 keeps Z.
    EXPECT_EQ(describe(m.mergeSmallSegments(joint, 3)), "chr1:100-1301 t6 s5; chr2:1400-1900 t3 s2; ");
    EXPECT_EQ(describe(m.mergeSmallSegments(joint, 2)),
              "chr1:100-700 t4 s3; chr1:800-1301 t2 s2; chr2:1400-1900 t3 s2; ");
    // A small segment alone on its contig stays.
    EXPECT_EQ(describe(m.mergeSmallSegments({joint[5]}, 3)), "chr2:1850-1900 t1 s1; ");
}

TEST(CopyRatioModel, StartOutlierDrawAndRetainedSamples) {
    std::deque<Target> store;
    std::vector<const Target*> list;
    std::vector<double> values;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.1);
    for (int i = 0; i < 51; ++i) {
        Target t;
        t.contig = "chr1";
        t.start = (uint32_t)(1000 * i);
        t.end = t.start + 100;
        store.push_back(t);
        list.push_back(&store.back());
        values.push_back((i == 10 ? 3.0 : i < 25 ? 0.0 : i < 50 ? -1.0 : 5.0) + noise(rng));
    }
    Segments cr(list, values.data());
    auto seg = [&](int a, int b) {
        Segment s(&cr, "chr1", a, b);
        return ACNVSegment("chr1", list[(size_t)a]->start, list[(size_t)b - 1]->end, &s, nullptr);
    };
    CopyRatioModeller c;
    c.initialize({seg(0, 25), seg(25, 50), seg(50, 51)});
    EXPECT_EQ(c.numTargets, 51);
    // The one-value segment has no variance and is left out of the starting variance.
    double expected = 0;
    for (auto [a, b] : {std::pair{0, 25}, {25, 50}}) {
        double mean = 0, s2 = 0;
        for (int i = a; i < b; ++i) mean += values[(size_t)i] / (b - a);
        for (int i = a; i < b; ++i) s2 += (values[(size_t)i] - mean) * (values[(size_t)i] - mean);
        expected += s2 / (b - a - 1) / 2;
    }
    EXPECT_NEAR(c.initialVariance, expected, 1e-12);
    EXPECT_TRUE(std::isfinite(c.varianceWidth) && c.varianceWidth > 0);
    // The outlier probability is the u-quantile of Beta(5 + k, 95 + n - k): scipy beta.ppf(u, 7, 144) with u the
    // first nextDouble of seed 42 (0.7275636800328681).
    c.outlierIndicators[0][3] = c.outlierIndicators[1][7] = true;
    JavaUtil::Random r(42);
    EXPECT_NEAR(c.sampleOutlierProbability(r), 0.05523441744829639, 1e-12);

    // numSamples 1 retains nothing; burn-in 0 retains what burn-in 1 does.
    c.initialize({seg(0, 25), seg(25, 50), seg(50, 51)});
    JavaUtil::Random r1(42);
    c.runMCMC(r1, 1, 0);
    EXPECT_THROW(c.getSegmentMeansPosteriorSummaries(0.05), InvalidArgument);
    EXPECT_THROW(c.getVariancePosteriorSummary(0.05), InvalidArgument);
    c.initialize({seg(0, 25), seg(25, 50), seg(50, 51)});
    JavaUtil::Random r2(42);
    c.runMCMC(r2, 30, 0);
    const std::vector<double> burnin0 = c.varianceSamples;
    c.initialize({seg(0, 25), seg(25, 50), seg(50, 51)});
    JavaUtil::Random r3(42);
    c.runMCMC(r3, 30, 1);
    EXPECT_EQ(c.varianceSamples, burnin0);
    EXPECT_EQ(c.varianceSamples.size(), 29u);
    const std::vector<cnv::PosteriorSummary> means = c.getSegmentMeansPosteriorSummaries(0.05);
    EXPECT_NEAR(means[0].mode, 0.0, 0.1);
    EXPECT_NEAR(means[1].mode, -1.0, 0.1);
    // One uniform draw per value for the outlier flags; none for the mean of a segment without values.
    JavaUtil::Random g(7), reference(7);
    c.sampleOutlierIndicators(g);
    for (int i = 0; i < 51; ++i) reference.nextDouble();
    EXPECT_EQ(g.nextLong(), reference.nextLong());
    ACNVSegment bare("chr1", 60000, 60100, nullptr, nullptr);
    CopyRatioModeller d;
    d.initialize({seg(0, 25), bare});
    JavaUtil::Random g2(7), reference2(7);
    const std::vector<double> drawn = d.sampleSegmentMeans(g2);
    EXPECT_TRUE(std::isnan(drawn[1]));
    cnv::sliceSample(reference2, [&](double x) { return d.logConditionalMean(x, 0); }, d.minValue, d.maxValue,
                     d.segmentMeans[0], d.meanWidth);
    EXPECT_EQ(g2.nextLong(), reference2.nextLong());
    // The far value of the first segment is the outlier of most samples.
    int flagged = 0;
    for (const auto& sample : c.outlierIndicatorSamples) flagged += sample[0][10];
    EXPECT_GT(flagged, 20);
}

TEST(AlleleFractionModel, SamplesAndSegmentsWithoutSites) {
    AllelicFraction m;
    std::mt19937 rng(5);
    for (int i = 0; i < 80; ++i) {
        std::binomial_distribution<int> draw(50, i < 40 ? 0.5 : 0.25);
        const int alt = draw(rng);
        m.inputSites.push_back({"chr1", (uint32_t)(100 * i), 50 - alt, alt});
    }
    m.sortSitesByContig();
    m.prepareSites();
    auto seg = [](int a, int b) {
        ACNVSegment s("chr1", 0, 1, nullptr, nullptr);
        s.snpFirst = a;
        s.snpEnd = b;
        s.nSnps = b - a;
        return s;
    };
    const std::vector<ACNVSegment> list = {seg(0, 40), seg(-1, -1), seg(40, 80)};
    setSnpSegments(m, {});
    m.segments->setSegments(list);
    AllelicFractionModeller a;
    a.initialize(list, &m);
    EXPECT_EQ(a.minorFractionWidths.size(), 3u);
    JavaUtil::Random r(42);
    a.runMCMC(r, 12, 4);
    ASSERT_EQ(a.minorFractionSamples.size(), 8u);
    ASSERT_EQ(a.meanBiasSamples.size(), 8u);
    for (const auto& sample : a.minorFractionSamples) {
        EXPECT_TRUE(std::isnan(sample[1]));
        EXPECT_GT(sample[0], 0.4);
        EXPECT_LT(sample[2], 0.35);
    }
    EXPECT_EQ(m.minorFractions[0], a.minorFractions[0]);  // the model sees the last sample
    EXPECT_EQ(m.minorFractions[2], a.minorFractions[2]);
    const std::vector<cnv::PosteriorSummary> s = a.getMinorFractionsPosteriorSummaries(0.05);
    EXPECT_TRUE(std::isnan(s[1].mode));
    EXPECT_NEAR(s[2].mode, 0.25, 0.06);
    a.initialize(list, &m);
    a.runMCMC(r, 5, 5);
    EXPECT_THROW(a.getMinorFractionsPosteriorSummaries(0.05), InvalidArgument);
    EXPECT_THROW(a.getMeanBiasPosteriorSummary(0.05), InvalidArgument);
}

TEST(ACNVModel, SimilarSegmentMerge) {
    int index = 0;
    auto seg = [&](const char* contig, uint32_t a, uint32_t b) {
        ACNVSegment s(contig, a, b, nullptr, nullptr);
        s.targetFirst = index++;
        s.targetEnd = index;
        s.nTargets = 1;
        return s;
    };
    auto summary = [](double mode, double half) {
        cnv::PosteriorSummary s;
        s.mode = mode;
        s.lower = mode - half;
        s.upper = mode + half;
        return s;
    };
    ACNVModeller a({seg("chr1", 0, 10), seg("chr1", 10, 20), seg("chr1", 20, 30), seg("chr2", 0, 10),
                    seg("chr2", 10, 20), seg("chr2", 20, 30)},
                   nullptr, 10, 5, 10, 5);
    // chr1: three similar segments become one in one pass; chr2's first is similar to chr1's but on another
    // contig; chr2's second has no sites (NaN fraction) and goes by its copy ratio; the third differs.
    a.copyRatioSummaries = {summary(0, 0.1), summary(0.05, 0.1), summary(0.1, 0.1),
                            summary(0.1, 0.1), summary(0.12, 0.1), summary(1, 0.1)};
    a.alleleFractionSummaries = {summary(0.3, 0.05), summary(0.32, 0.05), summary(0.34, 0.05),
                                 summary(0.34, 0.05), summary(NAN, NAN), summary(0.35, 0.05)};
    a.mergeSimilarSegments(2, 2);
    ASSERT_EQ(a.segments.size(), 3u);
    EXPECT_EQ(a.segments[0].end, 30u);
    EXPECT_EQ(a.segments[1].contig, "chr2");
    EXPECT_EQ(a.segments[1].end, 20u);
    EXPECT_EQ(a.segments[1].nTargets, 2);
    EXPECT_DOUBLE_EQ(a.alleleFractionSummaries[1].mode, 0.34);  // the neighbour's summary is kept
    EXPECT_EQ(a.copyRatioSummaries.size(), 3u);
    a.mergeSimilarSegments(2, 2);
    EXPECT_EQ(a.segments.size(), 3u);
}

// A run without read inputs: a tumor pileup with a balanced half and a half at minor fraction 0.2, and a copy
// ratio that drops in the second half.
class TNcnvModelRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(21);
        const int n = 40;
        std::string seq(200000, 'A');
        for (char& c : seq) c = "ACGT"[rng() % 4];
        writeFile(dir.file("ref.fa"), ">chr1\n" + seq + "\n");
        writeFile(dir.file("ref.fa.fai"), "chr1\t200000\t6\t200000\t200001\n");
        std::string bed, tn = "contig\tstart\tstop\tname\tT\n", het;
        std::normal_distribution<double> noise(0, 0.1);
        for (int i = 0; i < n; ++i) {
            const int s = 1000 + 4000 * i;
            bed += "chr1\t" + std::to_string(s) + "\t" + std::to_string(s + 200) + "\tt" + std::to_string(i) + "\n";
            tn += "chr1\t" + std::to_string(s + 1) + "\t" + std::to_string(s + 200) + "\tt" + std::to_string(i) + "\t" +
                  std::to_string((i < n / 2 ? 0.0 : -0.6) + noise(rng)) + "\n";
            for (int k : {50, 150}) {
                const double f = i < n / 2 ? 0.5 : ((i + k / 50) % 2 ? 0.2 : 0.8);
                std::binomial_distribution<int> draw(80, f);
                const int alt = draw(rng);
                het += "chr1\t" + std::to_string(s + k + 1) + "\t" + std::to_string(80 - alt) + "\t" +
                       std::to_string(alt) + "\n";
            }
        }
        writeFile(dir.file("targets.bed"), bed);
        writeFile(dir.file("T.tn.tsv"), tn);
        writeFile(dir.file("T.seg"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                     "T\tchr1\t1001\t77200\t20\t1.000000\t0\nT\tchr1\t81001\t157200\t20\t0.660000\t-\n");
        writeFile(dir.file("T_tumor.het"), het);
    }

    int driver(const std::string& args, const std::string& options = "") {
        const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver " + options + " -r " +
                                dir.file("ref.fa") + " --interval " + dir.file("targets.bed") +
                                " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " + dir.file("T.tn.tsv") +
                                " --cnv " + dir.file("T.seg") + " --tumor_het " + dir.file("T_tumor.het") + " " + args +
                                " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    static std::vector<std::vector<std::string>> table(const std::string& text) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            rows.emplace_back();
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, '\t');) rows.back().push_back(f);
        }
        return rows;
    }

    TempDir dir;
    std::string log;
};

TEST_F(TNcnvModelRun, TablesAreReproducibleAndRecoverTheFractions) {
    writeFile(dir.file("a.seg"), "an older table\n");
    ASSERT_EQ(driver(dir.file("a"), "-t 1"), 0) << log;
    const std::string seg = readFile(dir.file("a.seg")), af = readFile(dir.file("a.af.param")),
                      cr = readFile(dir.file("a.cr.param"));
    const auto rows = table(seg);
    ASSERT_EQ(rows.size(), 3u) << seg;
    EXPECT_EQ(seg.substr(0, 80), "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_");
    for (const auto& row : rows) EXPECT_EQ(row.size(), 30u);
    EXPECT_EQ(rows[0][29], "MAF_Post_90");
    EXPECT_EQ(rows[1][1], "chr1");
    EXPECT_EQ(rows[1][4], "20");
    EXPECT_EQ(rows[1][5], "40");
    EXPECT_NEAR(std::stod(rows[1][6]), 0.0, 0.1);
    EXPECT_NEAR(std::stod(rows[2][6]), -0.6, 0.1);
    EXPECT_NEAR(std::stod(rows[1][18]), 0.5, 0.04);
    EXPECT_NEAR(std::stod(rows[2][18]), 0.2, 0.04);
    const auto afRows = table(af), crRows = table(cr);
    ASSERT_EQ(afRows.size(), 4u);
    ASSERT_EQ(crRows.size(), 3u);
    for (const auto* t : {&afRows, &crRows})
        for (const auto& row : *t) EXPECT_EQ(row.size(), 13u);
    EXPECT_EQ(afRows[1][0], "MEAN_BIAS");
    EXPECT_EQ(afRows[3][0], "OUTLIER_PROBABILITY");
    EXPECT_EQ(crRows[1][0], "VARIANCE");
    EXPECT_EQ(af.substr(0, 41), "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_");

    // Another thread count and piece size give the same bytes.
    ASSERT_EQ(driver(dir.file("b"), "-t 4 --traverse_param 37001"), 0) << log;
    EXPECT_EQ(readFile(dir.file("b.seg")), seg);
    EXPECT_EQ(readFile(dir.file("b.af.param")), af);
    EXPECT_EQ(readFile(dir.file("b.cr.param")), cr);

    // Without merging iterations, and refitting only at the end: the tables are written all the same.
    ASSERT_EQ(driver("--segment_merging_iter 0 " + dir.file("c")), 0) << log;
    EXPECT_EQ(table(readFile(dir.file("c.seg"))).size(), 3u);
    ASSERT_EQ(driver("--resample_after_iterations 0 --segment_merging_iter 3 --debug 1 " + dir.file("d")), 0) << log;
    EXPECT_EQ(readFile(dir.file("d.seg")), seg);
    EXPECT_NE(log.find("Number of segments have converged."), std::string::npos) << log;

    // A modeller that retains no sample writes no table.
    EXPECT_NE(driver("--num_copyratio_samples 1 " + dir.file("e")), 0);
    EXPECT_NE(log.find("Cannot get posterior for zero-length dataset."), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.seg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.af.param")));
}

}  // namespace
