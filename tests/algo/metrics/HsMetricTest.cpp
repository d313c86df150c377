// Hybrid-selection metrics: bait classes at the near-bait distance, the base-quality and overlap exclusions,
// the library-size and penalty searches, bait-set names; and a run of HsMetricAlgo with its option errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/metrics/HsMetricAlgo.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

IntervalList::Target interval(uint32_t start, uint32_t end) {
    IntervalList::Target t;
    t.contig = "chr1";
    t.start = start;
    t.end = end;
    return t;
}

class HsAccounting : public ::testing::Test {
protected:
    HsAccounting() : header(bamtest::makeHeader()) {
        builder.targets["chr1"] = {interval(1000, 1100)};
        builder.baits["chr1"] = {interval(1000, 1100)};
        builder.targetCount = 1;
        builder.info.targetTerritory = builder.info.baitTerritory = 100;
        builder.info.genomeSize = 105000;
    }
    std::unique_ptr<HsMetric> metric() { return std::unique_ptr<HsMetric>(static_cast<HsMetric*>(builder.create())); }
    // A 50M read; quals optional (30 everywhere otherwise).
    const BAMRead* read(int32_t pos, uint16_t flag = 0, std::vector<uint8_t> quals = {}, int32_t mpos = -1) {
        std::string seq(50, 'A');
        bamtest::RecordPtr b = bamtest::makeRecord("r", flag, 0, pos, "50M", seq.c_str(), 30, 60, mpos >= 0 ? 0 : -1,
                                                   mpos);
        if (!quals.empty()) memcpy(bam_get_qual(b.get()), quals.data(), 50);
        reads.emplace_back(new BAMRead(b.get(), header.get(), 0));
        return reads.back().get();
    }
    HsMetricBuilder builder;
    bamtest::HeaderPtr header;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

TEST_F(HsAccounting, NearBaitDistanceIs250BasesEitherSide) {
    struct Case { int32_t pos; int64_t on, near, off; };
    const Case cases[] = {{700, 0, 0, 50}, {701, 0, 50, 0}, {1350, 0, 0, 50}, {1349, 0, 50, 0}, {990, 40, 10, 0}};
    for (const Case& c : cases) {
        auto m = metric();
        m->handleRead(read(c.pos), "", 0);
        EXPECT_EQ(m->onBaitBases, c.on) << c.pos;
        EXPECT_EQ(m->nearBaitBases, c.near) << c.pos;
        EXPECT_EQ(m->offBaitBases, c.off) << c.pos;
    }
}

TEST_F(HsAccounting, BaseQualityOffTargetAndOverlapExclusions) {
    auto m = metric();
    std::vector<uint8_t> q(50, 30);
    q[0] = 2;    // position 980: outside the target, quality 2
    q[30] = 3;   // position 1010: in the target, below min_base_qual
    q[31] = 255; // position 1011: no quality stored
    m->handleRead(read(980, 0, q), "", 0);
    EXPECT_EQ(m->onTargetBases, 28);
    EXPECT_EQ(m->excBaseq, 3);
    EXPECT_EQ(m->excOffTarget, 19 + 2);  // 19 bases before the target, and the two failing bases inside it
    EXPECT_EQ(m->baseQualityHistogram[3], 1);
    EXPECT_EQ(m->baseQualityHistogram[30], 28);
    EXPECT_EQ(m->baseQualityHistogram[255], 1);
    // A read wholly off target: its quality-2 bases go to excBaseq, the others are off target.
    q.assign(50, 30);
    q[5] = q[49] = 2;
    m->handleRead(read(600, 0, q), "", 0);
    EXPECT_EQ(m->excBaseq, 3 + 2);
    EXPECT_EQ(m->excOffTarget, 19 + 2 + 48);
    EXPECT_EQ(m->baseQualityHistogram[2], 0);

    // Mates at the same start: the first of pair keeps its bases, the other gives them all up.
    auto o = metric();
    o->handleRead(read(1020, 0x1 | 0x40 | 0x20, {}, 1020), "", 0);
    o->handleRead(read(1020, 0x1 | 0x80 | 0x20, {}, 1020), "", 0);
    EXPECT_EQ(o->onTargetBases, 50);
    EXPECT_EQ(o->excOverlap, 50);
    EXPECT_EQ(TargetMetric::countMateOverlap(read(1000, 0x1 | 0x40, {}, 1030)), 20);
    EXPECT_EQ(TargetMetric::countMateOverlap(read(1000, 0x1 | 0x40 | 0x8, {}, 1030)), 0);

    // Duplicates count in the aligned and bait columns and PCT_EXC_DUPE only.
    auto d = metric();
    d->handleRead(read(1020, 0x400), "", 0);
    d->finalize();
    EXPECT_EQ(d->pfBasesAligned, 50);
    EXPECT_EQ(d->onBaitBases, 50);
    EXPECT_EQ(d->onTargetBases, 0);
    EXPECT_EQ(d->excDupe, 1.0);
    EXPECT_EQ(d->ZERO_CVG_TARGETS_PCT, 1.0);
    EXPECT_EQ(d->depthHistogram[0], 100);
}

TEST(HsLibrary, SizeSolvesTheDuplicationEquationAndPenaltiesNeedDuplicates) {
    EXPECT_EQ(librarySizeFromPairs(1000, 1000), 0);
    EXPECT_EQ(librarySizeFromPairs(0, 0), 0);
    for (auto [n, c] : {std::pair<int64_t, int64_t>{1000, 800}, {100000, 30000}, {50, 49}}) {
        const double x = (double)librarySizeFromPairs(n, c);
        EXPECT_GT(x, c);
        // c / x = 1 - exp(-n / x) within the truncation to an integer
        EXPECT_NEAR((double)c / x - 1 + std::exp(-(double)n / x), 0, 2.0 / x) << n << " " << c;
    }
    HsMetricBuilder builder;
    builder.targets["chr1"] = {interval(0, 100)};
    builder.info.targetTerritory = 100;
    std::unique_ptr<HsMetric> m(static_cast<HsMetric*>(builder.create()));
    EXPECT_EQ(m->coveragePenalty(0, 10), 0);
    // 1000 pairs, 800 unique, mean on-target coverage 10 from pairs, fold-80 1, everything on target.
    m->selectedPairs = 1000, m->selectedUniquePairs = 800, m->onTargetFromPairBases = 1000;
    m->onTargetBases = m->pfUqBasesAligned = 1000;
    m->FOLD_80_BASE_PENALTY = 1;
    const int64_t size = librarySizeFromPairs(1000, 800);
    // The search solves L (1 - exp(-n x / L)) / u = G for x (G the goal over the mean coverage); the penalty is
    // then the pairs sequenced per unique pair wanted, n x / (G u). Closed form for comparison:
    for (double goal : {10.0, 15.0, 20.0}) {
        const double G = goal / 10, L = (double)size;
        const double x = -(L / 1000) * std::log(1 - G * 800 / L);
        EXPECT_NEAR(m->coveragePenalty(size, goal), 1000 * x / (G * 800), 0.003 * 1000 * x / (G * 800)) << goal;
    }
    // A goal the library cannot reach: the search fails.
    EXPECT_EQ(m->coveragePenalty(size, 1e6), -1);
}

TEST(HsBaitSet, NameIsTheBaseNameCutAtItsLastDot) {
    EXPECT_EQ(HsMetricAlgo::baitSetName("/data/b.interval_list"), "b");
    EXPECT_EQ(HsMetricAlgo::baitSetName("dir.x/baits"), "baits");
    EXPECT_EQ(HsMetricAlgo::baitSetName("baits.v2.bed"), "baits.v2");
    EXPECT_EQ(HsMetricAlgo::baitSetName("plain"), "plain");
}

TEST(HsRun, OptionAndListErrorsLeaveNoFile) {
    SKIP_WITHOUT_TOOL("samtools");
    testsupport::TempDir dir;
    const std::string ref = dir.file("ref.fa"), in = dir.file("in.bam");
    ASSERT_EQ(testsupport::runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + in +
                                      " --contigs chr1:30000 --threads 2 --seed 2 --reads 800 --ref " + ref +
                                      " >/dev/null 2>&1"),
              0);
    testsupport::writeFile(dir.file("t.bed"), "chr1\t1000\t1400\nchr1\t5000\t5300\nchr1\t20000\t20150\n");
    testsupport::writeFile(dir.file("other.bed"), "chrX\t1000\t1400\n");
    const std::string out = dir.file("hs.txt");
    auto run = [&](const std::string& args, std::string* log) {
        const int rc = testsupport::runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver -t 2 -r " + ref + " -i " +
                                               in + " --algo HsMetricAlgo " + args + " 2>" + dir.file("log") +
                                               " >/dev/null");
        *log = testsupport::readFile(dir.file("log"));
        return rc;
    };
    std::string log;
    ASSERT_EQ(run("--targets_list " + dir.file("t.bed") + " " + out, &log), 0) << log;
    const std::string text = testsupport::readFile(out);
    EXPECT_NE(text.find("\nt\t30000\t850\t850\t1\t"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\ncoverage\tcount\tbaseq_count\n0\t"), std::string::npos);
    struct Case { std::string args, message; };
    const Case cases[] = {
        {out, "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {"--targets_list " + dir.file("t.bed") + " --clip_overlapping_reads maybe " + out,
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
        {"--targets_list " + dir.file("t.bed") + " --coverage_cap 40000 " + out,
         "Error: HsMetricAlgo: coverage_cap value 40000 is out of range [0, 32767]."},
        {"--targets_list " + dir.file("t.bed") + " --min_map_qual x " + out, "Error: HsMetricAlgo: Invalid min_map_qual value x."},
        {"--targets_list " + dir.file("none.bed") + " " + out, "HsMetricAlgo: cannot open interval list file "},
        {"--targets_list " + dir.file("other.bed") + " " + out,
         "HsMetricAlgo: the contigs in target list don't match the reference"},
    };
    for (const Case& c : cases) {
        std::remove(out.c_str());
        EXPECT_EQ(run(c.args, &log), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::ifstream(out).good()) << c.args;
    }
}

}  // namespace
