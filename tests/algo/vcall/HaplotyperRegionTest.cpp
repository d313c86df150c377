#include "algo/vcall/HaplotyperSite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/thread_coop.h"
#include "readdata/variant/VariantContext.h"
#include "support/TestSupport.h"

using namespace HaplotyperSite;

namespace {

constexpr double kRegionInf = std::numeric_limits<double>::infinity();

struct TestRead : Read {
    std::string nameText, seq;
    std::vector<uint8_t> q;
    Cigar c;
    TestRead(const std::string& n, uint32_t start, const std::string& s, const std::string& cigarText)
        : nameText(n), seq(s), q(s.size(), 30), c(parseCigar(cigarText)) {
        name = nameText.c_str();
        bases = seq.c_str();
        quals = q.data();
        len = (int)s.size();
        tid = 0;
        pos = start;
        end = start + c.getReferenceLength();
        mapq = 60;
        cigar = const_cast<uint32_t*>(c.data());
        n_cigar = (int)c.size();
    }
};

struct Hap : Haplotype {
    std::string text;
    Hap(const std::string& s, int start, int refLen, const std::string& cigarText, bool reference = false) : text(s) {
        bases = text.data();
        length = text.size();
        loc = {start, start + refLen, "chr1"};
        cigar = parseCigar(cigarText);
        isRef = reference;
    }
};

// A clip of `len` read bases covering [sloc, eloc), read offsets [soff, eoff).
ReadClip clipOf(Read* r, uint32_t sloc, uint32_t eloc, int soff, int eoff) {
    ReadClip c;
    c.read = r;
    c.sloc = sloc;
    c.eloc = eloc;
    c.soff = soff;
    c.eoff = eoff;
    return c;
}

// The any-ploidy formula in plain floating point, rounded like the caller rounds.
std::vector<double> exactLikelihoods(const std::vector<std::vector<double>>& reads, const std::vector<std::vector<int>>& gts,
                                     int ploidy) {
    std::vector<double> out;
    for (const auto& counts : gts) {
        double v = 0;
        for (const auto& L : reads) {
            double s = 0;
            for (size_t a = 0; a < counts.size(); ++a) s += counts[a] * std::pow(10.0, L[a]);
            v += std::log10(s / ploidy);
        }
        out.push_back(v);
    }
    roundPL(out);
    return out;
}

}  // namespace

TEST(HaplotyperSite, RowMarkersKeepTheirSign) {
    const double ex = excludedMarker(), un = unmatchedMarker();
    EXPECT_TRUE(std::isnan(ex) && std::signbit(ex));
    EXPECT_TRUE(std::isnan(un) && !std::signbit(un));
    EXPECT_TRUE(isExcluded(ex) && !isUnmatched(ex));
    EXPECT_TRUE(isUnmatched(un) && !isExcluded(un));
    EXPECT_FALSE(isExcluded(-kRegionInf) || isUnmatched(kRegionInf) || isExcluded(0.0));
}

TEST(HaplotyperSite, TaskRangesOfTheLikelihoodsAndTheRealignment) {
    struct Case {
        size_t rows, cols;
        int64_t chunk;
        RowRanges want;
    };
    const Case cases[] = {
        {5, 3, 0, {{0, 5}}},                                  // no chunking
        {5, 3, 15, {{0, 5}}},                                 // not smaller than the matrix
        {5, 3, 100, {{0, 5}}},
        {3, 3, 1, {{0, 1}, {1, 2}, {2, 3}}},                  // one row per task
        {5, 3, 4, {{0, 2}, {2, 4}, {4, 5}}},                  // ceil(4 / 3) = 2 rows, last shorter
        {5, 3, 6, {{0, 2}, {2, 4}, {4, 5}}},
        {5, 3, 7, {{0, 3}, {3, 5}}},
        {5, 3, -1, {{0, 5}}},
    };
    for (const Case& c : cases) {
        RowRanges got;
        likelihoodRanges(c.rows, c.cols, c.chunk, got);
        EXPECT_EQ(got, c.want) << c.rows << "x" << c.cols << " chunk " << c.chunk;
    }
    RowRanges got;
    realignRanges(200, 200, got);
    EXPECT_EQ(got, (RowRanges{{0, 200}}));
    realignRanges(201, 200, got);
    EXPECT_EQ(got, (RowRanges{{0, 200}, {200, 201}}));
    realignRanges(450, 200, got);
    EXPECT_EQ(got, (RowRanges{{0, 200}, {200, 400}, {400, 450}}));
}

TEST(HaplotyperSite, PoolTasksCoverEveryRowAndRethrowTheFirstFailureAfterAll) {
    thread_coop pool;
    pool.start(2);
    RowRanges ranges;
    likelihoodRanges(10, 2, 3, ranges);  // two rows per task
    std::vector<int> seen(10, 0);
    runRanges(&pool, ranges, [&](uint32_t a, uint32_t b) {
        for (uint32_t r = a; r < b; ++r) seen[r] += 1;
    });
    EXPECT_EQ(seen, std::vector<int>(10, 1));

    std::vector<int> ran(ranges.size(), 0);
    try {
        runRanges(&pool, ranges, [&](uint32_t a, uint32_t) {
            ran[a / 2] = 1;
            if (a == 2 || a == 6) throw std::runtime_error("task " + std::to_string(a));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    EXPECT_EQ(ran, std::vector<int>(ranges.size(), 1));
    pool.stop();
}

TEST(HaplotyperSite, AllelePaddingToTheLongestReferenceSpan) {
    // Reference haplotype bases at the site: A C G T T; a 2-base deletion spans 3 (ACG -> A).
    const char ref[] = "ACGTT";
    struct Case {
        int span;
        const char* alt;
        bool indel;
        int maxRef;
        const char* want;
        int pad;
    };
    const Case cases[] = {
        {1, "T", false, 3, "TCG", 2},    // SNP next to a deletion takes the deleted bases
        {3, "A", true, 3, "A", 0},       // the deletion itself: no padding
        {1, "ATT", true, 3, "ATTCG", 2}, // insertion at a site with a deletion
        {2, "TT", false, 4, "TTGT", 2},  // MNP
        {1, "GTT", true, 1, "ATT", 0},   // an indel takes the reference's first base
    };
    for (const Case& c : cases) {
        Allele r(ref, c.span), a(c.alt, (int)strlen(c.alt), c.indel ? 0x80000000u : 0u);
        ASSERT_TRUE(needsPadding(r, a, c.indel, c.maxRef)) << c.alt;
        std::vector<char> buf((size_t)a.length + c.maxRef - c.span);
        padAllele(r, a, c.indel, c.maxRef, buf.data());
        EXPECT_EQ(std::string(a.bases, (size_t)a.length), c.want);
        EXPECT_EQ(a.padLength, c.pad);
        EXPECT_EQ(a.flags, 0u);
    }
    Allele snp(ref, 1), t("T", 1);
    EXPECT_FALSE(needsPadding(snp, t, false, 1));
    Allele none("", 0);
    EXPECT_FALSE(needsPadding(snp, none, true, 3));
}

TEST(HaplotyperSite, ReadByAlleleLikelihoods) {
    // Site at 100 with maxRef 1. Five reads of length 20 over three haplotypes; REF = {0}, ALT = {1, 2}, then
    // <NON_REF>.
    TestRead r("r", 0, std::string(20, 'A'), "20M");
    std::vector<ReadClip> clips = {
        clipOf(&r, 90, 110, 0, 20),   // covers the site
        clipOf(&r, 80, 99, 0, 19),    // clipped span ends 2 bases before the site: still counted
        clipOf(&r, 60, 78, 0, 18),    // read ends at 80: too far
        clipOf(&r, 95, 115, 0, 20),   // excluded row
        clipOf(&r, 103, 123, 0, 20),  // starts at 103 = p + maxRef + 2: too far
        clipOf(&r, 98, 118, 0, 20),   // unmatched row
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> hapLk = {
        -1, -5, -3,  //
        -2, -2, -9,  //
        -1, -1, -1,  //
        excludedMarker(), 0, 0,  //
        -1, -1, -1,  //
        nan, 0, 0,
    };
    std::vector<std::vector<int>> lists = {{0}, {1, 2}};
    std::vector<double> out, sums;
    readAlleleLikelihoods(clips, hapLk.data(), 3, 100, 1, lists, 3, true, out, sums);
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -3);
    EXPECT_EQ(out[2], -3);  // second best of {-1, -3}
    EXPECT_EQ(out[3], -2);
    EXPECT_EQ(out[4], -2);
    EXPECT_EQ(out[5], -2);  // a tie: the second best equals the best
    for (int k = 6; k < 9; ++k) EXPECT_TRUE(isUnmatched(out[k])) << k;
    for (int k = 9; k < 12; ++k) EXPECT_TRUE(isExcluded(out[k])) << k;
    for (int k = 12; k < 18; ++k) EXPECT_TRUE(isUnmatched(out[k])) << k;
    EXPECT_EQ(sums, (std::vector<double>{-3, -5, 0}));

    // Without <NON_REF>, with an allele no haplotype carries (given allele): -inf for every read that reaches.
    lists = {{0}, {}, {2}};
    readAlleleLikelihoods(clips, hapLk.data(), 3, 100, 1, lists, 3, false, out, sums);
    EXPECT_EQ(out[1], -kRegionInf);
    EXPECT_EQ(out[2], -3);
    EXPECT_EQ(sums[1], -kRegionInf);
    EXPECT_EQ(sums[2], -12);
}

TEST(HaplotyperSite, AlternateLimit) {
    struct Case {
        size_t max;
        std::vector<double> sums;  // REF first
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {2, {-1, -5, -3}, {0, 1}},                  // not above the limit
        {1, {-10, -4, -4, -4}, {0}},                // equal sums: the first in allele order
        {2, {-10, -20, -15, 0}, {1, 2}},            // <NON_REF> ranks with sum 0
        {1, {-1, -4, -2, -3}, {1}},                 // REF among the top: the cut is the second largest
        {2, {-1, -3, -3, -3, -5}, {0, 1}},          // ties at the cut: the units go in allele order
        {2, {0, -3, -3, -3, -3}, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> keep;
        limitAlternates(c.max, c.sums, keep);
        EXPECT_EQ(keep, c.want) << "max " << c.max << " sums[1] " << c.sums[1];
    }
}

TEST(HaplotyperSite, KeepColumnsInPlace) {
    std::vector<double> m = {0, 1, 2, 3, 10, 11, 12, 13};
    keepColumns(m, 2, 4, {0, 2});
    EXPECT_EQ(m, (std::vector<double>{0, 1, 3, 10, 11, 13}));
}

TEST(HaplotyperSite, GenotypeLikelihoodsInVcfOrder) {
    // Reads of sample 0 (one of sample 1 and one NaN row are left out).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<double>> reads = {{-0.1, -3, -2}, {-4, -0.2, -1}, {-2.5, -0.3, -0.4}, {-1, -1, -6}};
    std::vector<double> lk;
    std::vector<int> sample;
    for (const auto& L : reads) {
        lk.insert(lk.end(), L.begin(), L.end());
        sample.push_back(0);
    }
    lk.insert(lk.end(), {-9, 0, 0});
    sample.push_back(1);
    lk.insert(lk.end(), {nan, nan, nan});
    sample.push_back(0);

    // Diploid, three alleles: 0/0 0/1 1/1 0/2 1/2 2/2.
    const std::vector<std::vector<int>> dip3 = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
    std::vector<double> got;
    genotypeLikelihoods(lk.data(), 6, 3, sample.data(), 0, 2, got);
    std::vector<double> want = exactLikelihoods(reads, dip3, 2);
    ASSERT_EQ(got.size(), 6u);
    for (size_t g = 0; g < 6; ++g) EXPECT_NEAR(got[g], want[g], 0.1001) << g;
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 0.0);
    for (double v : got) EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9);

    // Ploidy 3 over three alleles: 10 genotypes in the order of the copy-count steps.
    const std::vector<std::vector<int>> tri3 = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1},
                                                {1, 1, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3}};
    genotypeLikelihoods(lk.data(), 6, 3, sample.data(), 0, 3, got);
    want = exactLikelihoods(reads, tri3, 3);
    ASSERT_EQ(got.size(), 10u);
    for (size_t g = 0; g < 10; ++g) EXPECT_NEAR(got[g], want[g], 0.1001) << g;

    // Haploid: one genotype per allele; a sample without reads gets all zeros.
    genotypeLikelihoods(lk.data(), 6, 3, sample.data(), 0, 1, got);
    want = exactLikelihoods(reads, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1);
    ASSERT_EQ(got.size(), 3u);
    for (size_t g = 0; g < 3; ++g) EXPECT_NEAR(got[g], want[g], 0.1001) << g;
    genotypeLikelihoods(lk.data(), 6, 3, sample.data(), 7, 2, got);
    EXPECT_EQ(got, std::vector<double>(6, 0.0));

    // Biallelic diploid: 0/0 0/1 1/1; a clear heterozygote is best at 0/1.
    std::vector<double> het = {-0.1, -5, -5, -0.1, -0.1, -5, -5, -0.1};
    std::vector<int> s4(4, 0);
    genotypeLikelihoods(het.data(), 4, 2, s4.data(), 0, 2, got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], 0.0);
    EXPECT_LT(got[0], -5);
    EXPECT_LT(got[2], -5);
}

TEST(HaplotyperSite, CommonPadding) {
    Allele a("TCG", 3), b("A", 1), d("", 0), nonRef = NON_REF_ALLELE;
    a.padLength = 2;
    b.padLength = 0;
    d.padLength = 0;
    EXPECT_EQ(commonPadding({a, nonRef}, true, 3), 2);
    EXPECT_EQ(commonPadding({a, b}, true, 3), 0);
    EXPECT_EQ(commonPadding({a, d}, true, 3), 2);   // a dropped allele does not count
    EXPECT_EQ(commonPadding({a, d}, false, 3), 0);  // unless asked to
    a.padLength = 5;
    EXPECT_EQ(commonPadding({a}, true, 3), 2);      // at most maxRef - 1
}

TEST(HaplotyperSite, RealignReadsToTheirBestHaplotype) {
    // Reference haplotype over [1000, 1040); haplotype 1 deletes the two bases at 1020-1021.
    const std::string refText = "ACGTACGGTCAATTCGGACTCATGCAAGTCCGATGCATGA";
    Hap ref(refText, 1000, 40, "40M", true);
    const std::string delText = refText.substr(0, 20) + refText.substr(22);
    Hap del(delText, 1000, 40, "20M2D18M");
    std::vector<const Haplotype*> haps = {&ref, &del};

    // The read carries the deletion: its bases are haplotype 1 from offset 5 on, 30 bases.
    TestRead r1("r1", 1005, delText.substr(5, 30), "30M");
    TestRead r2("r2", 1005, delText.substr(5, 30), "30M");
    TestRead r3("r3", 1005, refText.substr(5, 30), "30M");
    TestRead r4("r4", 1005, refText.substr(5, 30), "30M");
    std::vector<ReadClip> clips = {clipOf(&r1, 1005, 1035, 0, 30), clipOf(&r2, 1005, 1035, 0, 30),
                                   clipOf(&r3, 1005, 1035, 0, 30), clipOf(&r4, 1005, 1035, 0, 30)};
    std::vector<double> lk = {-20, -1,                   // haplotype 1
                              excludedMarker(), -1,      // left out
                              -3, -3,                    // a tie goes to the first haplotype
                              unmatchedMarker(), 0};
    realignReadChunk(haps, lk, ref, clips, 0, 4, 16);

    auto* a = dynamic_cast<RealignedRead*>(clips[0].read);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->haplotypeIndex, 1);
    EXPECT_EQ(a->pos, 1005u);
    EXPECT_EQ(cigarToString(a->n_cigar, a->cigar), "15M2D15M");
    EXPECT_EQ(clips[0].sloc, 1005u);
    EXPECT_EQ(clips[0].eloc, 1037u);
    EXPECT_EQ(clips[1].read, &r2);
    auto* c = dynamic_cast<RealignedRead*>(clips[2].read);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->haplotypeIndex, 0);
    EXPECT_EQ(cigarToString(c->n_cigar, c->cigar), "30M");
    EXPECT_EQ(clips[3].read, &r4);

    // Mapping quality of the haplotype BAM records: ten times the margin of the best haplotype.
    EXPECT_EQ(HapBamWriter::readMappingQuality(&lk[0], 2, 60), 190);
    EXPECT_EQ(HapBamWriter::readMappingQuality(&lk[4], 2, 60), 0);
    EXPECT_EQ(HapBamWriter::readMappingQuality(&lk[2], 2, 60), 60);
    EXPECT_EQ(HapBamWriter::readMappingQuality(&lk[6], 2, 60), 0);
    delete a;
    delete c;
}

// ---- the region calculation through the driver -------------------------------------------------------------

namespace {

using testsupport::runCommand;

class HaplotyperRegionRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/hapregion_fixture.py";
        ASSERT_EQ(runCommand("/usr/bin/python3 " + script + " " + dir.file("fx") + " >/dev/null 2>&1"), 0);
        ref = dir.file("fx/ref.fa");
    }
    // Runs the Haplotyper on the fixture; the output path is returned.
    std::string run(const std::string& driverArgs, const std::string& algoArgs, const std::string& out) {
        const std::string path = dir.file(out);
        const std::string cmd = std::string(TESSARIN_BINARY_DIR) + "/driver " + driverArgs + " -r " + ref + " -i " +
                                dir.file("fx/S0.bam") + " --algo Haplotyper " + algoArgs + " " + path + " 2>" +
                                dir.file("log") + " >/dev/null";
        EXPECT_EQ(runCommand(cmd), 0) << cmd << "\n" << testsupport::readFile(dir.file("log"));
        return path;
    }
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd;
        return out;
    }
    // POS REF ALT GT of the records that are not reference blocks.
    std::string calls(const std::string& vcf) {
        return sh("bcftools view -H " + vcf + " | awk -F'\\t' '$5 != \"<NON_REF>\"' | cut -f2,4,5,10 | cut -d: -f1");
    }

    testsupport::TempDir dir;
    std::string ref;
};

// Records of a gVCF: every position of the contig starts exactly one record or block; variant records end with
// <NON_REF> (unless an allele limit may have dropped it) and carry (n+1)(n+2)/2 PL and n+1 AD values for their
// n alleles besides REF.
void checkGvcf(const std::string& text, uint32_t contigLength, bool nonRefKept = true) {
    uint32_t next = 1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        ASSERT_GE(f.size(), 10u) << line;
        const uint32_t pos = (uint32_t)std::stoul(f[1]);
        EXPECT_EQ(pos, next) << line;
        uint32_t end = pos + (uint32_t)f[3].size() - 1;
        if (f[7].rfind("END=", 0) == 0) end = (uint32_t)std::stoul(f[7].substr(4));
        next = end + 1;
        if (f[4] == "<NON_REF>") continue;
        if (nonRefKept) EXPECT_NE(f[4].find(",<NON_REF>"), std::string::npos) << line;
        const size_t n = (size_t)std::count(f[4].begin(), f[4].end(), ',') + 1;
        std::vector<std::string> keys, values;
        std::istringstream ks(f[8]), vs(f[9]);
        for (std::string x; std::getline(ks, x, ':');) keys.push_back(x);
        for (std::string x; std::getline(vs, x, ':');) values.push_back(x);
        for (size_t k = 0; k < keys.size() && k < values.size(); ++k) {
            const size_t count = (size_t)std::count(values[k].begin(), values[k].end(), ',') + 1;
            if (keys[k] == "PL") EXPECT_EQ(count, (n + 1) * (n + 2) / 2) << line;
            if (keys[k] == "AD") EXPECT_EQ(count, n + 1) << line;
        }
    }
    EXPECT_EQ(next, contigLength + 1);
}

}  // namespace

// The planted sites come out with their padded alleles (a SNP and a 2-base deletion at one base share REF ACG);
// the gVCF covers the contig once; the haplotype BAM carries the haplotypes and the reads with their region
// tags; and nothing depends on the thread count or on how the pair-HMM work is cut into tasks.
TEST_F(HaplotyperRegionRun, SitesGvcfAndHaplotypeBam) {
    const std::string want = "501\tA\tC\t0/1\n531\tG\tC\t0/1\n1001\tA\tC\t0/1\n1041\tC\tG\t0/1\n"
                             "1501\tACG\tA,TCG\t1/2\n2001\tT\tC\t1/1\n";
    EXPECT_EQ(calls(run("-t 1", "", "v.vcf.gz")), want);

    const std::string g1 = run("-t 1", "--emit_mode gvcf --bam_output " + dir.file("h1.bam"), "g1.vcf.gz");
    const std::string g3 =
        run("-t 3", "--emit_mode gvcf --phmm_chunk_size 5 --bam_output " + dir.file("h3.bam"), "g3.vcf.gz");
    const std::string gvcf = sh("zcat " + g1 + " | grep -v '^##TessarinCommandLine'");
    EXPECT_EQ(gvcf, sh("zcat " + g3 + " | grep -v '^##TessarinCommandLine'"));
    checkGvcf(gvcf, 3000);
    EXPECT_EQ(calls(g1), "501\tA\tC,<NON_REF>\t0/1\n531\tG\tC,<NON_REF>\t0/1\n1001\tA\tC,<NON_REF>\t0/1\n"
                         "1041\tC\tG,<NON_REF>\t0/1\n1501\tACG\tA,TCG,<NON_REF>\t1/2\n2001\tT\tC,<NON_REF>\t1/1\n");

    const std::string bam = dir.file("h1.bam");
    EXPECT_EQ(runCommand("samtools quickcheck " + bam), 0);
    const std::string records = sh("samtools view " + bam);
    EXPECT_EQ(records, sh("samtools view " + dir.file("h3.bam")));
    EXPECT_NE(sh("samtools view -H " + bam).find("@PG\tID:tessarin-Haplotyper"), std::string::npos);
    // Every record carries "ZH" A<start>_<end>_H<haplotype>; read records also "ZR" with their clip number;
    // haplotypes are named HAPLOTYPE; positions never go backwards.
    std::istringstream in(records);
    std::string line;
    size_t haps = 0, reads = 0;
    long lastPos = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        ASSERT_GE(f.size(), 12u);
        const long pos = std::stol(f[3]);
        EXPECT_GE(pos, lastPos) << line;
        lastPos = pos;
        EXPECT_LE(std::stoi(f[4]), 254);
        std::string zh, zr;
        for (size_t k = 11; k < f.size(); ++k) {
            if (f[k].rfind("ZH:Z:", 0) == 0) zh = f[k].substr(5);
            if (f[k].rfind("ZR:Z:", 0) == 0) zr = f[k].substr(5);
        }
        ASSERT_FALSE(zh.empty()) << line;
        EXPECT_EQ(zh[0], 'A');
        if (f[0] == "HAPLOTYPE") {
            ++haps;
            EXPECT_TRUE(zr.empty());
        } else {
            ++reads;
            EXPECT_EQ(zr.rfind(zh + "_R", 0), 0u) << line;
        }
    }
    EXPECT_GE(haps, 8u);  // at least two haplotypes in each of the four regions
    EXPECT_GT(reads, 100u);
}

// The alternative-allele limit, all reads below the mapping-quality floor, and given alleles.
TEST_F(HaplotyperRegionRun, AlleleLimitExclusionAndGivenAlleles) {
    // One alternative allele at most: the mixed site keeps one of its two, in VCF and in gVCF mode. <NON_REF>
    // ranks with the sum 0 there, so a kept real allele can push it out.
    const std::string one = calls(run("-t 2", "--max_alt_alleles 1", "m.vcf.gz"));
    EXPECT_NE(one.find("1501\tACG\tA\t"), std::string::npos) << one;
    const std::string g = run("-t 2", "--max_alt_alleles 1 --emit_mode gvcf", "mg.vcf.gz");
    checkGvcf(sh("zcat " + g), 3000, false);
    EXPECT_NE(calls(g).find("1501\tACG\tA\t"), std::string::npos) << calls(g);

    // No read passes min_map_qual: no call, reference blocks only.
    const std::string none = run("-t 2", "--min_map_qual 61 --emit_mode gvcf", "n.vcf.gz");
    EXPECT_EQ(calls(none), "");
    checkGvcf(sh("zcat " + none), 3000);

    // Given alleles: a record at every given site, with the given allele even where no haplotype carries it.
    const std::string vcf = dir.file("given.vcf");
    testsupport::writeFile(vcf,
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "chr1\t1001\t.\tA\tC\t.\tPASS\t.\nchr1\t2001\t.\tT\tG\t.\tPASS\t.\n");
    sh("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz");
    const std::string given = run("-t 2", "--given " + vcf + ".gz", "gv.vcf.gz");
    EXPECT_EQ(sh("bcftools query -f '%POS %REF %ALT\\n' " + given), "1001 A C\n2001 T G\n");
}
