// TNhaplotyper: the small rules of the genotyping (best allele, imbalance score and downsampling choice, mate
// overlaps, tandem repeats, area statistics), then the caller end to end through the driver on the
// tumor/normal fixture of somatic_fixture.py: somatic truth found and germline sites left out, the header and
// sample columns, tumor-only runs, thread-count and piece-size invariance, shards and merge, the area-info
// table and the haplotype BAM, and the option and set-up errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/TNhaplotyper.h"
#include "readdata/bam/ReadFileHeader.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// ---- small rules ----------------------------------------------------------------------------------------------

TEST(TNhaplotyperRules, BestAndInformativeAllele) {
    struct Case {
        std::vector<double> row;
        int best, informative;
    };
    const std::vector<Case> cases = {
        {{-1.0, -0.5, -5.0}, 1, 1},
        {{-1.0, -0.8, -5.0}, 1, -1},           // a lead of 0.2 is not informative
        {{-1.0, -1.0 + 5e-7, -3.0}, 0, -1},    // within the tolerance the earlier allele stays best
        {{-2.0, -3.0, -0.5}, 2, 2},
        {{-0.1, -3.0, -2.0}, 0, 0},
    };
    for (const Case& c : cases) {
        int second = 0;
        EXPECT_EQ(tnhap::bestAllele(c.row.data(), (int)c.row.size(), 1e-6, second), c.best);
        EXPECT_EQ(tnhap::informativeAllele(c.row.data(), (int)c.row.size()), c.informative);
    }
    const double one[1] = {-1.0};
    EXPECT_EQ(tnhap::informativeAllele(one, 1), -1);
}

// Counts 50 / 50 / 10 with 10 reads to remove: only taking all 10 of the second ALT lowers the score (10 -> 0),
// so exactly those reads lose the survival bit; a tiny fraction removes nothing.
TEST(TNhaplotyperRules, ImbalanceScoreAndDownsampleChoice) {
    EXPECT_EQ(tnhap::alleleImbalanceScore({50, 50, 10}, 110), 10);
    EXPECT_EQ(tnhap::alleleImbalanceScore({50, 50, 0}, 100), 0);
    EXPECT_EQ(tnhap::alleleImbalanceScore({7}, 7), 0);
    EXPECT_EQ(tnhap::alleleImbalanceScore({30, 3}, 33), 3);
    const size_t n = 110, A = 3;
    std::vector<double> lik(n * A, -5.0);
    std::vector<int> allele(n);
    for (size_t i = 0; i < n; ++i) {
        allele[i] = i < 50 ? 0 : i < 100 ? 1 : 2;
        lik[i * A + (size_t)allele[i]] = -0.1;
    }
    const std::vector<ReadClip> clips(n);
    const std::vector<std::pair<std::string, int>> names = {{"A", 0}, {"C", 1}, {"G", 2}};
    for (int mode : {0, 1}) {
        std::vector<int> status(n, 7);
        ContaminationDownsample::run(clips, status, 7, [](size_t) { return true; }, 10.0 / 110 + 1e-9, mode, lik, A,
                                     names, nullptr, "T", 1e-6);
        int dropped[3] = {0, 0, 0};
        for (size_t i = 0; i < n; ++i)
            if (!(status[i] & tnhap::CLIP_PASS_DOWNSAMPLE)) ++dropped[allele[i]];
        EXPECT_EQ(dropped[0], 0) << mode;
        EXPECT_EQ(dropped[1], 0) << mode;
        EXPECT_EQ(dropped[2], 10) << mode;
        std::vector<int> keep(n, 7);
        ContaminationDownsample::run(clips, keep, 7, [](size_t) { return true; }, 0.005, mode, lik, A, names, nullptr,
                                     "T", 1e-6);
        for (int s : keep) EXPECT_TRUE(s & tnhap::CLIP_PASS_DOWNSAMPLE);
    }
}

// Mate overlaps at one position: tumor mates that disagree both leave; in a normal pair the ALT mate stays;
// mates that agree keep the better one; a pair not both covering the position keeps both.
TEST(TNhaplotyperRules, MateOverlapRemoval) {
    ReadGroup tumorGroup, normalGroup;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    struct Case {
        int group;            // 0 tumor, 1 normal
        double a[2], b[2];    // likelihood rows (REF, ALT) of the first and second mate
        uint32_t bStart;      // second mate's reference start (the first covers [100, 200))
        bool keepA, keepB;
    };
    const std::vector<Case> cases = {
        {0, {-0.1, -5}, {-5, -0.1}, 150, false, false},
        {1, {-0.1, -5}, {-5, -0.1}, 150, false, true},
        {1, {-5, -0.1}, {-0.1, -5}, 150, true, false},
        {0, {-0.5, -5}, {-0.1, -5}, 150, false, true},
        {0, {-0.1, -5}, {-0.1, -5}, 150, false, true},  // equal: the earlier one loses
        {0, {-0.1, -5}, {-5, -0.1}, 190, true, true},   // the position 195 lies outside the first mate
    };
    for (const Case& c : cases) {
        Read ra, rb;
        ra.name = rb.name = "pair";
        ra.rg = rb.rg = c.group == 0 ? &tumorGroup : &normalGroup;
        std::vector<ReadClip> clips(2);
        clips[0].read = &ra;
        clips[0].sloc = 100;
        clips[0].eloc = 200;
        clips[1].read = &rb;
        clips[1].sloc = c.bStart;
        clips[1].eloc = c.bStart + 100;
        const uint32_t pos = c.bStart == 190 ? 199 + 1 : 160;
        std::vector<double> lik = {c.a[0], c.a[1], c.b[0], c.b[1]};
        std::vector<int> mates = {1, 0};
        std::vector<int> status = {0xF, 0xF};
        tnhap::removeOverlap(pos, clips, lik, 2, 0, mates, status);
        EXPECT_EQ((status[0] & tnhap::CLIP_ALLELE_PASS_OVERLAP) != 0, c.keepA) << c.a[0] << " " << c.bStart;
        EXPECT_EQ((status[1] & tnhap::CLIP_ALLELE_PASS_OVERLAP) != 0, c.keepB) << c.a[0] << " " << c.bStart;
        EXPECT_EQ(mates, (std::vector<int>{1, 0}));
    }
}

TEST(TNhaplotyperRules, TandemRepeat) {
    struct Case {
        const char *ref, *alt, *after;
        bool found;
        std::string unit;
        int refCount, altCount;
    };
    const std::vector<Case> cases = {
        {"A", "ACA", "CACAG", true, "CA", 2, 3},
        {"ACA", "A", "CACAG", true, "CA", 2, 1},
        {"A", "AGT", "CACAG", false, "", 0, 0},     // the unit does not start the following bases
        {"AC", "GT", "CACAG", false, "", 0, 0},     // a substitution of equal length
        {"A", "AAA", "AAAAT", true, "A", 4, 6},     // a unit of one base
        {"T", "TCAG", "CAGCAGCAT", true, "CAG", 2, 3},
    };
    for (const Case& c : cases) {
        std::string unit;
        int r = 0, a = 0;
        const bool got = tnhap::tandemRepeat(c.ref, (int)strlen(c.ref), c.alt, (int)strlen(c.alt), c.after,
                                             (int64_t)strlen(c.after), unit, r, a);
        EXPECT_EQ(got, c.found) << c.ref << ">" << c.alt;
        if (!c.found) continue;
        EXPECT_EQ(unit, c.unit) << c.ref << ">" << c.alt;
        EXPECT_EQ(r, c.refCount) << c.ref << ">" << c.alt;
        EXPECT_EQ(a, c.altCount) << c.ref << ">" << c.alt;
    }
}

// Two alleles: the diploid count is the fitted reads however they split; three: the two largest counts.
TEST(TNhaplotyperRules, AreaInfo) {
    ReadGroup g;
    g.sampleIndex = 0;
    std::vector<Read> reads(5);
    std::vector<ReadClip> clips(5);
    for (size_t i = 0; i < 5; ++i) {
        reads[i].rg = &g;
        clips[i].read = &reads[i];
    }
    // Rows over three haplotypes; read 4 fails the error filter, read 3 has no likelihoods.
    std::vector<double> lik = {-1, -9, -9, -9, -1, -9, -9, -9, -1, NAN, 0, 0, -1, -9, -9};
    std::vector<int> status = {3, 3, 3, 3, 1};
    tnhap::AreaInfo info;
    ASSERT_TRUE(tnhap::calcAreaInfo(3, {0, 1, 2}, lik, clips, status, 0, true, true, info, nullptr));
    EXPECT_EQ(info.tot_read_cnt, 4);
    EXPECT_EQ(info.poor_read_cnt, 1);
    EXPECT_EQ(info.diploid_read_cnt, 2);
    EXPECT_EQ(info.hap_cnt, 3);
    EXPECT_NEAR(info.entropy, -4 * 0.25 * std::log(0.25), 1e-12);
    std::vector<double> two = {-1, -9, -9, -1, -9, -1, NAN, 0, -1, -9};
    ASSERT_TRUE(tnhap::calcAreaInfo(2, {0, 1}, two, clips, status, 0, true, true, info, nullptr));
    EXPECT_EQ(info.diploid_read_cnt, 3);
    EXPECT_FALSE(tnhap::calcAreaInfo(2, {0, 1}, two, clips, status, 0, false, true, info, nullptr));
}

// ---- the caller through the driver ----------------------------------------------------------------------------

class TNhaplotyperRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            return;
        tools = true;
        const std::string src = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/";
        data = testsupport::generatedFixture("somatic-data", "/usr/bin/python3 " + src + "onco/somatic_fixture.py",
                                             {src + "onco/somatic_fixture.py", src + "vcall/genotyper_fixture.py"});
    }
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "bcftools, samtools and tabix are needed";
        ASSERT_FALSE(data.empty()) << "fixture generation failed";
        ref = file("ref.fa");
    }
    static std::string file(const std::string& name) { return data + "/" + name; }
    int driver(const std::string& args) {
        const int status = runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") +
                                      " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string pair() const { return " -i " + file("tumor.bam") + " -i " + file("normal.bam"); }
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out,
                     const std::string& inputs = "") {
        const std::string path = dir.file(out);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + (inputs.empty() ? pair() : inputs) +
                         " --algo TNhaplotyper --tumor_sample TUMOR " + algoArgs + " " + path),
                  0)
            << log;
        return path;
    }
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    std::string body(const std::string& path) { return sh("zcat " + path + " | grep -v '^#'"); }
    void accepted(const std::string& out) {
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << out;
        EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "");
    }
    // "chr pos ref alt" of the PASS records (or of a truth table) after left-normalising.
    std::string normalised(const std::string& vcf, bool passOnly = true) {
        return sh("bcftools norm -f " + ref + " -m -any " + vcf + " 2>/dev/null | bcftools query " +
                  (passOnly ? "-i 'FILTER=\"PASS\" || FILTER=\".\"' " : "") +
                  "-f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' | sort");
    }
    std::string truthVcf(const std::string& table) {
        const std::string path = dir.file(table + ".vcf");
        sh("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=12000>\\n##contig=<ID=chr2,length=6000>\\n"
           "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; awk -v OFS='\\t' '{print $1,$2,\".\",$3,$4,\".\",\".\",\".\"}' " +
           file(table) + ") > " + path);
        return path;
    }
    static std::set<std::string> lineSet(const std::string& s) {
        std::set<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }
    static size_t common(const std::string& a, const std::string& b) {
        const std::set<std::string> x = lineSet(a), y = lineSet(b);
        size_t n = 0;
        for (const std::string& l : x) n += y.count(l);
        return n;
    }
    static size_t lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }
    // The lines of a "chr pos ..." listing on contig at positions up to last.
    static std::string upTo(const std::string& s, const std::string& contig, long last) {
        std::string out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(contig + "\t", 0) == 0 && std::stol(l.substr(contig.size() + 1)) <= last) out += l + "\n";
        return out;
    }

    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string ref, log;
};

// The tumor/normal run passes most of the somatic events and no germline one, writes the tumor column first
// with its somatic fields, and writes the same bytes at every thread count.
TEST_F(TNhaplotyperRun, TumorNormalCalls) {
    // chr1:1-7000 only: the fixture's reads carry many low-quality errors, so that most of it is active and the
    // caller is slow under the sanitizers.
    const std::string one = call("-t 4 --interval chr1:1-7000", "--normal_sample NORMAL", "tn.vcf.gz");
    accepted(one);
    const std::string truth = upTo(normalised(truthVcf("somatic.tsv"), false), "chr1", 7000);
    const std::string germline = upTo(normalised(truthVcf("germline.tsv"), false), "chr1", 7000);
    const std::string got = normalised(one);
    ASSERT_GT(lines(truth), 10u);
    EXPECT_GE(common(truth, got), lines(truth) * 85 / 100) << got;
    EXPECT_LE(lines(got), common(truth, got) + 2) << got;
    EXPECT_EQ(common(germline, got), 0u) << got;
    const std::string header = sh("zcat " + one + " | grep '^#' | grep -v '^##TessarinCommandLine'");
    for (const char* line : {"##FILTER=<ID=t_lod_fstar,Description=\"Tumor does not meet likelihood threshold\">",
                             "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">",
                             "##FORMAT=<ID=QSS,Number=R,Type=Integer", "##FORMAT=<ID=FOXOG,", "\tFORMAT\tTUMOR\tNORMAL\n"})
        EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
    const std::string fields =
        sh("bcftools query -i 'FILTER=\"PASS\"' -f '%TLOD\\t%NLOD\\t%ECNT\\t%HCNT[\\t%GT:%AD:%QSS]\\n' " + one + " | head -1");
    std::istringstream f(fields);
    double tlod, nlod;
    int ecnt, hcnt;
    std::string tumor, normal;
    f >> tlod >> nlod >> ecnt >> hcnt >> tumor >> normal;
    EXPECT_GE(tlod, 6.3) << fields;
    EXPECT_GE(nlod, 2.2) << fields;
    EXPECT_GE(ecnt, 1);
    EXPECT_GE(hcnt, 1);
    EXPECT_EQ(tumor.substr(0, 4), "0/1:") << fields;
    EXPECT_EQ(normal.substr(0, 4), "0/0:") << fields;
    // Every filter written is declared, and the germline sites that are called carry a filter.
    const std::string filters = sh("bcftools query -f '%FILTER\\n' " + one + " | tr ';' '\\n' | sort -u");
    for (const std::string& id : lineSet(filters)) EXPECT_NE(header.find("##FILTER=<ID=" + id + ","), std::string::npos) << id;

    // One thread and four write the same bytes (on a part of the data: the caller is slow under the sanitizers).
    const std::string part = " --interval chr2:1-2500";
    EXPECT_EQ(body(call("-t 1" + part, "--normal_sample NORMAL", "p1.vcf.gz")),
              body(call("-t 4" + part, "--normal_sample NORMAL", "p4.vcf.gz")));
    // A debug switch changes no record.
    const std::string dbg = dir.file("dbg.vcf.gz");
    const std::string window = " --interval chr1:1400-2600";
    ASSERT_EQ(runCommand("dbgloc='chr1:1400-2600#324' " + std::string(TESSARIN_BINARY_DIR) + "/driver -t 2 -r " + ref +
                         pair() + window + " --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL " + dbg +
                         " >/dev/null 2>" + dir.file("trace")),
              0);
    EXPECT_EQ(body(dbg), body(call("-t 2" + window, "--normal_sample NORMAL", "w.vcf.gz")));
    const std::string trace = testsupport::readFile(dir.file("trace"));
    for (const char* line : {"extened active region chr1:", "Events at loc ", "numPass ", "At locus chr1:",
                             "AD alt for TUMOR : R", "QSS alt : "})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
}

// Small pieces and shard runs report every site once and almost all of them as one piece does; the shards
// merge into one VCF.
TEST_F(TNhaplotyperRun, PiecesShardsAndMerge) {
    const std::string part = " --interval chr1:1-6000";
    const std::string one = call("-t 3" + part, "--normal_sample NORMAL", "one.vcf.gz");
    const std::string all = body(one);
    ASSERT_GT(lines(all), 8u);
    const std::string small = call("-t 4 --traverse_param 2003" + part, "--normal_sample NORMAL", "small.vcf.gz");
    accepted(small);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + small + " | uniq -d"), "");
    EXPECT_GE(common(all, body(small)) + 2, lines(all));
    const std::string s1 = call("-t 2 --shard chr1:1-2623", "--normal_sample NORMAL", "s1.vcf.gz");
    const std::string s2 = call("-t 2 --shard chr1:2624-6000", "--normal_sample NORMAL", "s2.vcf.gz");
    const std::string merged = dir.file("merged.vcf.gz");
    ASSERT_EQ(driver("--algo TNhaplotyper --merge " + merged + " " + s1 + " " + s2), 0) << log;
    accepted(merged);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + merged + " | uniq -d"), "");
    EXPECT_GE(common(all, body(merged)) + 2, lines(all));
}

// Tumor-only: one sample column, no NLOD and no normal filters; the area-info table and the haplotype BAM
// hold every piece's regions once.
TEST_F(TNhaplotyperRun, TumorOnlyAreaInfoAndHaplotypeBam) {
    const std::string bam = dir.file("hap.bam"), area = dir.file("area.tsv");
    const std::string out = call("-t 3 --traverse_param 5001", "--area_info " + area + " --bam_output " + bam,
                                 "to.vcf.gz", " -i " + file("tumor.bam"));
    accepted(out);
    const std::string header = sh("zcat " + out + " | grep '^#'");
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\n"), std::string::npos);
    const std::string truth = normalised(truthVcf("somatic.tsv"), false), got = normalised(out, false);
    EXPECT_GE(common(truth, got), lines(truth) * 85 / 100) << got;
    EXPECT_EQ(sh("bcftools query -i 'INFO/NLOD!=\".\"' -f '%POS\\n' " + out), "");
    EXPECT_EQ(sh("bcftools query -f '%FILTER\\n' " + out + " | grep -c 'germline_risk\\|alt_allele_in_normal' || true"), "0\n");

    const std::string table = testsupport::readFile(area);
    ASSERT_EQ(table.rfind("#chr\ttot_read_cnt", 0), std::string::npos);
    EXPECT_EQ(table.rfind("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                          "poor_read_ratio\tentropy\thap_cnt\tphase_span\n", 0),
              0u);
    EXPECT_GT(lines(table), 10u);
    EXPECT_EQ(sh("grep -v '^#' " + area + " | awk -F'\\t' 'NF != 11 || $4 < $6 || $2 > $3' | head -3"), "");
    EXPECT_EQ(sh("grep -v '^#' " + area + " | cut -f1-3 | sort | uniq -d"), "");
    // The same table at another thread count.
    const std::string area2 = dir.file("area2.tsv"), area3 = dir.file("area3.tsv");
    const std::string part = " --traverse_param 2001 --interval chr1:1-6000";
    call("-t 1" + part, "--area_info " + area2, "to2.vcf.gz", " -i " + file("tumor.bam"));
    call("-t 3" + part, "--area_info " + area3, "to3.vcf.gz", " -i " + file("tumor.bam"));
    EXPECT_EQ(testsupport::readFile(area3), testsupport::readFile(area2));
    EXPECT_GT(lines(testsupport::readFile(area2)), 3u);

    sh("samtools quickcheck " + bam);
    EXPECT_NE(sh("samtools view -H " + bam + " | grep -c '^@PG.*ID:tessarin-TNhaplotyper' || true"), "0\n");
    const std::string recs = sh("samtools view " + bam);
    EXPECT_NE(recs.find("ZH:Z:A"), std::string::npos);
    EXPECT_NE(recs.find("ZR:Z:A"), std::string::npos);
    EXPECT_EQ(sh("samtools view " + bam + " | awk '$5 > 254' | head -1"), "");
    EXPECT_EQ(sh("samtools view " + bam + " | sort | uniq -d | head -3"), "");
}

// The locus scan counts the tumor bases of quality above min_base_qual (10) from reads of mapping quality 20 or
// more: at every locus that its trace lists (loci with a non-reference base), without deletions there, reference
// plus non-reference equals samtools' depth at -Q 11 -q 20 (mates counted apart).
TEST_F(TNhaplotyperRun, ScanCountsMatchSamtools) {
    const std::string out = dir.file("scan.vcf.gz");
    ASSERT_EQ(runCommand("dbgloc='chr2:1000-2000#64' " + std::string(TESSARIN_BINARY_DIR) + "/driver -t 1 -r " + ref +
                         pair() + " --interval chr2:1000-2000 --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL " +
                         out + " >/dev/null 2>" + dir.file("trace")),
              0);
    const std::string counts = sh("grep -o 'At locus chr2:[0-9]* tumorRefCnt=[0-9]* tumorAltCnt=[0-9]*' " + dir.file("trace") +
                                  " | tr ':=' '  ' | awk '{print $4, $6 + $8}' | sort -u");
    const std::string pileup = sh("samtools mpileup -Q 11 -q 20 -x -A -B -r chr2:1000-2000 -f " + ref + " " +
                                  file("tumor.bam") + " 2>/dev/null | awk '$5 !~ /\\*/ {print $2, $4}'");
    std::map<std::string, std::string> depth;
    std::istringstream p(pileup);
    for (std::string pos, n; p >> pos >> n;) depth[pos] = n;
    std::istringstream c(counts);
    size_t compared = 0;
    for (std::string pos, n; c >> pos >> n;) {
        auto it = depth.find(pos);
        if (it == depth.end()) continue;
        EXPECT_EQ(n, it->second) << "chr2:" << pos;
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

// Resources: dbSNP sets ID and DB, the panel of normals filters, the last --cosmic / --pon given is the one
// opened; the strand and read-position filters declare their keys and write them; detect_pon sets no normal or
// artifact filter.
TEST_F(TNhaplotyperRun, ResourcesAndOptionalFilters) {
    const std::string known = dir.file("known.vcf");
    sh("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=12000>\\n##contig=<ID=chr2,length=6000>\\n"
       "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'; awk -v OFS='\\t' '{print $1,$2,\"rs\"NR,$3,$4,\".\",\".\",\".\"}' " +
       file("somatic.tsv") + " | sort -k1,1 -k2,2n) | bgzip > " + known + ".gz && tabix -p vcf " + known + ".gz");
    const std::string part = " --interval chr2:1-3500";
    const std::string out = call("-t 2" + part,
                                 "--normal_sample NORMAL --dbsnp " + known + ".gz --pon " + dir.file("none.vcf.gz") +
                                     " --pon " + known + ".gz --cosmic " + dir.file("none.vcf.gz") + " --cosmic " + known +
                                     ".gz --filter_strand_bias 1 --filter_clustered_read_position 1",
                                 "res.vcf.gz");
    accepted(out);
    const std::string rows = sh("bcftools query -f '%ID\\t%FILTER\\t%INFO/DB\\t%TUMOR_SB_POWER_FWD\\t%MEDIAN_LEFT_OFFSET\\n' " + out);
    ASSERT_GT(lines(rows), 3u);
    std::istringstream in(rows);
    for (std::string id, filter, db, power, median; in >> id >> filter >> db >> power >> median;) {
        EXPECT_EQ(id.rfind("rs", 0), 0u) << rows;
        EXPECT_NE(filter.find("panel_of_normals"), std::string::npos) << rows;
        EXPECT_EQ(db, "1") << rows;
        EXPECT_NE(power, ".") << rows;
        EXPECT_NE(median, ".") << rows;
    }
    const std::string header = sh("zcat " + out + " | grep '^##'");
    for (const char* line : {"##FILTER=<ID=strand_artifact,", "##FILTER=<ID=clustered_read_position,",
                             "##INFO=<ID=TLOD_FWD,", "##INFO=<ID=MEDIAN_LEFT_OFFSET,"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    const std::string pon = call("-t 2" + part, "--detect_pon --pon " + known + ".gz", "pon.vcf.gz", " -i " + file("tumor.bam"));
    EXPECT_NE(lines(body(pon)), 0u);
    EXPECT_EQ(sh("bcftools query -f '%FILTER\\n' " + pon + " | grep -c 'panel_of_normals\\|alt_allele_in_normal\\|clustered' || true"),
              "0\n");
}

TEST_F(TNhaplotyperRun, HelpAndErrorsLeaveNoOutput) {
    EXPECT_EQ(driver("--help --algo TNhaplotyper"), 0) << log;
    EXPECT_NE(log.find("Usage for TNhaplotyper:"), std::string::npos) << log;
    EXPECT_NE(log.find("--trim_soft_clip"), std::string::npos) << log;
    EXPECT_EQ(log.find("--phmm_chunk_size"), std::string::npos) << log;
    EXPECT_LT(log.find("--min_base_qual"), log.find("--normal_sample"));

    const std::string N = " --tumor_sample TUMOR --normal_sample NORMAL";
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {N + " --no_such_option 1", "TNhaplotyper: unknown option "},
        {N + " --output_original_names", "TNhaplotyper: unknown option"},
        {N + " --min_base_qual 256", "TNhaplotyper: invalid min_base_qual 256"},
        {N + " --min_base_qual -1", "TNhaplotyper: invalid min_base_qual -1"},
        {N + " --min_tumor_lod high", "TNhaplotyper: Invalid min_tumor_lod value high."},
        {N + " --pcr_indel_model sometimes", "TNhaplotyper: invalid PCR indel model sometimes"},
        {N + " --kmer_sizes +31x", "TNhaplotyper: kmer size list 31x"},
        {N + " --phmm_param a=1x", "TNhaplotyper: invalid phmm_param format a=1x"},
        {N + " --phmm_param mapQualCap=300", "TNhaplotyper: invalid phmm_param settings mapQualCap=300"},
        {" --tumor_sample TUMOUR --normal_sample NORMAL",
         "TNhaplotyper: tumor sample SM tag \"TUMOUR\" is not present in the bam file"},
        {" --tumor_sample TUMOR --normal_sample NORM",
         "TNhaplotyper: normal sample SM tag \"NORM\" is not present in the bam file"},
        {" --tumor_sample TUMOR", "TNhaplotyper: the input bam file has SM tags that are not being used"},
        {" --detect_pon", "TNhaplotyper: multiple tumor sample id"},
        {N + " --merge", "TNhaplotyper: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.vcf.gz");
        EXPECT_EQ(driver("-r " + ref + pair() + " --algo TNhaplotyper" + c.args + " " + out), 1) << c.args;
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    EXPECT_EQ(driver("-r " + ref + pair() + " --algo TNhaplotyper" + N), 1);
    EXPECT_NE(log.find("TNhaplotyper: missing output file\n"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + pair() + " --algo TNhaplotyper" + N + " a.vcf.gz b.vcf.gz"), 1);
    EXPECT_NE(log.find("TNhaplotyper: extra argument after output\n"), std::string::npos) << log;
    // An extra output that is another output or an input is refused before anything is written.
    const std::string out = dir.file("same.vcf.gz");
    EXPECT_NE(driver("-r " + ref + pair() + " --algo TNhaplotyper" + N + " --area_info " + out + " " + out), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_NE(driver("-r " + ref + pair() + " --algo TNhaplotyper" + N + " --bam_output " + file("tumor.bam") + " " + out), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(driver("--algo TNhaplotyper --merge " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("TNhaplotyper: no partial files for merge\n"), std::string::npos) << log;
}

}  // namespace
