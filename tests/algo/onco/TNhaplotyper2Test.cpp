// TNhaplotyper2 and Somavane2: the engine's small rules (best allele, candidate events, contamination
// downsampling, medians, debug switch), then the callers end to end through the driver on the tumor/normal
// fixture of somatic_fixture.py: somatic truth found and germline sites left out, sample columns and header,
// the callable statistics, tumor-only POPAF, thread-count and piece-size invariance, shards and merge, the
// haplotype BAM, Somavane2's ADFQ, and the option and set-up errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/TNhaplotyper2.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// ---- small rules ----------------------------------------------------------------------------------------------

TEST(TNhaplotyper2Rules, PickBestAllele) {
    const std::vector<Allele> two = {Allele("T", 1), Allele("G", 1)};
    struct Case {
        std::vector<double> values;
        std::vector<Allele> alts;
        int want;
        double margin;
    };
    const std::vector<Case> cases = {
        {{-1.0, -0.9, -5.0}, two, 0, -0.1},          // an alternative 0.1 above the reference: not informative
        {{-1.0, -0.5, -5.0}, two, 1, 0.5},           // lead over the second best
        {{-0.1, -3.0, -2.0}, two, 0, 1.9},           // the reference leads
        {{-1.0, -0.5, -0.2}, {Allele("T", 1), Allele()}, 1, 0.5},  // a dropped alternative takes no part
        {{-1.0}, {}, 0, INFINITY},                   // the reference alone
    };
    for (const Case& c : cases) {
        double margin = 7;
        EXPECT_EQ(tnhap2::pickBestAllele(c.alts, c.values.data(), margin), c.want);
        if (std::isinf(c.margin))
            EXPECT_EQ(margin, c.margin);
        else
            EXPECT_NEAR(margin, c.margin, 1e-12);
    }
    double margin = 7;
    const double nanRow[3] = {NAN, 0, 0};
    EXPECT_EQ(tnhap2::pickBestAllele(two, nanRow, margin), -1);
    EXPECT_EQ(margin, 7);
}

// Haplotypes over the reference ACGTACGTAC at 100: an MNP of three bases, a deletion of three bases with an
// insertion at its last base on the same haplotype, and an event with N.
TEST(TNhaplotyper2Rules, BuildVariantsSpansAndAltBases) {
    static const char* refBases = "ACGTACGTACGTACGTACGT";
    Haplotype ref;
    ref.bases = refBases;
    ref.length = 20;
    ref.loc.start = 100;
    ref.loc.end = 120;
    ref.isRef = true;
    ref.cigar.append(20, Cigar::M);
    Haplotype mnp;  // 102-104 GTA -> TCG: three adjacent mismatches make one MNP event
    static const char* mnpBases = "ACTCGCGTACGTACGTACGT";
    mnp.bases = mnpBases;
    mnp.length = 20;
    mnp.loc = ref.loc;
    mnp.cigar.append(20, Cigar::M);
    Haplotype del;  // deletion of GTA after C at 101, then an insertion of GG after the C at 105
    static const char* delBases = "ACCGGGTACGTACGTACGT";
    del.bases = delBases;
    del.length = 19;
    del.loc = ref.loc;
    del.cigar.append(2, Cigar::M);
    del.cigar.append(3, Cigar::D);
    del.cigar.append(1, Cigar::M);
    del.cigar.append(2, Cigar::I);
    del.cigar.append(14, Cigar::M);
    Haplotype withN;
    static const char* nBases = "ACGTACGTNCGTACGTACGT";
    withN.bases = nBases;
    withN.length = 20;
    withN.loc = ref.loc;
    withN.cigar.append(20, Cigar::M);
    tnhap2::VarMap map;
    std::vector<Allele> alleles;
    tnhap2::buildVariants(ref, {&ref, &mnp, &del, &withN}, 1, map, alleles);
    ASSERT_EQ(alleles.size(), 4u);
    EXPECT_EQ(alleles[0].flags, 1u);
    EXPECT_EQ(alleles[1].flags, 0u);
    std::ostringstream got;
    for (const auto& [p, entries] : map)
        for (const auto& e : entries)
            got << p << ":" << e.hapIndex << ":" << e.ref.length << ":" << std::string(e.alt.bases ? e.alt.bases : "", (size_t)e.alt.length)
                << (e.alt.flags ? "*" : "") << " ";
    // MNP at 102 with spanning entries at 103 and 104; the deletion anchored at 101 (ref 4) spans 102 to 104;
    // the event with N adds nothing.
    EXPECT_EQ(got.str(), "101:2:4:C* 102:1:3:TCG 102:2:1: 103:1:1: 103:2:1: 104:1:1: 104:2:1: 105:2:1:CGG* ");
    EXPECT_EQ(tnhap2::countAltBases(Interval{"c", 0, 1000}, tnhap2::VarMap()), 0);
    // Indel entries are padded to the site's longest reference: A* (ref 4) takes 1 + 4 - 4 bases.
    EXPECT_EQ(tnhap2::countAltBases(Interval{"c", 100, 102}, map), 1);
}

TEST(TNhaplotyper2Rules, ContaminationDownsample) {
    EXPECT_EQ(ContaminationDownsample::score({90, 10}, 100), 10);
    EXPECT_EQ(ContaminationDownsample::score({45, 45, 10}, 100), 10);
    EXPECT_EQ(ContaminationDownsample::score({40, 40, 0}, 80), 0);
    // 90 reference and 10 alternative reads at fraction 0.1: the ten alternative reads go (mode 0: the first
    // ten in clip order); any fraction of 0 keeps every read.
    const size_t n = 100;
    std::vector<ReadClip> clips(n);
    std::vector<double> lik;
    for (size_t i = 0; i < n; ++i) {
        const bool alt = i % 10 == 3;
        lik.push_back(alt ? -5 : -0.1);
        lik.push_back(alt ? -0.1 : -5);
    }
    const std::vector<std::pair<std::string, int>> keys = {{"A", 0}, {"C", 1}};
    for (int mode : {0, 1}) {
        std::vector<int> status(n, 7);
        ContaminationDownsample::run(clips, status, 7, [](size_t) { return true; }, 0.1, mode, lik, 2, keys, nullptr, "T");
        int droppedAlt = 0, droppedRef = 0;
        for (size_t i = 0; i < n; ++i)
            if (!(status[i] & 8)) ++(i % 10 == 3 ? droppedAlt : droppedRef);
        EXPECT_EQ(droppedAlt, 10) << mode;
        EXPECT_EQ(droppedRef, 0) << mode;
    }
    // 20 informative reads at 0.02: nothing to remove. A lead of exactly 0.2 is not informative.
    std::vector<int> status(20, 7);
    std::vector<double> few;
    for (int i = 0; i < 20; ++i) few.insert(few.end(), {-0.1, i == 0 ? -0.3 : -5.0});
    std::vector<ReadClip> c20(20);
    ContaminationDownsample::run(c20, status, 7, [](size_t) { return true; }, 0.02, 1, few, 2, keys, nullptr, "T");
    for (int s : status) EXPECT_EQ(s, 15);
}

TEST(TNhaplotyper2Rules, MediansAndDebugSwitch) {
    struct Case {
        std::vector<int> v;
        int want;
    };
    std::vector<int> big;
    for (int i = 0; i < 1501; ++i) big.push_back((i * 7919) % 3001);
    std::vector<int> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    for (Case c : {Case{{}, 0}, Case{{5}, 5}, Case{{1, 4}, 3}, Case{{9, 1, 5}, 5}, Case{big, sorted[750]}})
        EXPECT_EQ(tnhap2::integerMedian(c.v), c.want);

    tnhap2::DebugSwitch d;
    d.parse("chr1:100-200,bad:x,chr2#5");
    EXPECT_EQ(d.regions.size(), 2u);
    EXPECT_EQ(d.levelAt("chr1", 150, 151), 5);
    EXPECT_EQ(d.levelAt("chr1", 200, 300), 0);
    EXPECT_EQ(d.levelAt("chr2", 7, 8), 5);
    d.parse("*");
    EXPECT_EQ(d.levelAt("any", 0, 1), 1);
    std::map<std::string, double> v{{"x", 1}};
    EXPECT_TRUE(TNhaplotyper2::parsePhmmParam("", v));
    EXPECT_EQ(v.size(), 1u);
    for (const char* bad : {"a", "a=", "a=1x"}) EXPECT_FALSE(TNhaplotyper2::parsePhmmParam(bad, v)) << bad;
}

// ---- the callers through the driver ---------------------------------------------------------------------------

class TNhaplotyper2Run : public ::testing::Test {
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
        const std::string cmd =
            std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string pair() const { return " -i " + file("tumor.bam") + " -i " + file("normal.bam"); }
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out,
                     const std::string& inputs = "", const std::string& algo = "TNhaplotyper2") {
        const std::string path = dir.file(out);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + (inputs.empty() ? pair() : inputs) + " --algo " + algo +
                         " --tumor_sample TUMOR " + algoArgs + " " + path),
                  0)
            << log;
        return path;
    }
    // The tumor/normal run of the whole fixture at one thread, made once for the suite: several tests compare
    // with it, and each run is seconds under the sanitizers. Tests only read it.
    std::string tumorNormal() {
        if (tumorNormalVcf.empty() || !std::filesystem::exists(tumorNormalVcf)) {
            if (!shared) shared = new testsupport::TempDir;
            const std::string path = shared->file("tn.vcf.gz");
            EXPECT_EQ(driver("-t 1 -r " + ref + pair() + " --algo TNhaplotyper2 --tumor_sample TUMOR --normal_sample "
                             "NORMAL " + path),
                      0)
                << log;
            tumorNormalVcf = path;
        }
        return tumorNormalVcf;
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
        tumorNormalVcf.clear();
    }
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    std::string content(const std::string& path) { return sh("zcat " + path + " | grep -v '^##TessarinCommandLine'"); }
    void accepted(const std::string& out) {
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << out;
        EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "");
    }
    // "chr pos ref alt" of a VCF (or of the truth table) after splitting and left-normalising.
    std::string normalised(const std::string& vcf) {
        return sh("bcftools norm -f " + ref + " -m -any " + vcf +
                  " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' | sort");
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

    static inline bool tools = false;
    static inline std::string data;
    static inline testsupport::TempDir* shared = nullptr;
    static inline std::string tumorNormalVcf;
    testsupport::TempDir dir;
    std::string ref, log;
};

// The tumor/normal run finds the somatic events and none of the germline ones, writes the two sample columns
// in byte order with the somatic fields, and counts the callable loci; every thread count writes the same bytes.
TEST_F(TNhaplotyper2Run, TumorNormalCallsAndStatistics) {
    const std::string one = tumorNormal();
    accepted(one);
    const std::string truth = normalised(truthVcf("somatic.tsv")), germline = normalised(truthVcf("germline.tsv"));
    const std::string got = normalised(one);
    ASSERT_GT(lines(truth), 25u);
    EXPECT_GE(common(truth, got), lines(truth) * 95 / 100) << got;
    EXPECT_LE(lines(got), lines(truth) + 1) << got;
    EXPECT_EQ(common(germline, got), 0u) << got;
    const std::string header = sh("zcat " + one + " | grep '^#' | grep -v '^##TessarinCommandLine'");
    EXPECT_NE(header.find("##tumor_sample=TUMOR\n##normal_sample=NORMAL\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\tFORMAT\tNORMAL\tTUMOR\n"), std::string::npos);
    const std::string fields = sh("bcftools query -f '%TLOD\\t%NLOD\\t%NALOD\\t%POPAF\\t%ECNT[\\t%GT:%AF:%AD]\\n' " + one + " | head -1");
    std::istringstream f(fields);
    double tlod, nlod, nalod, popaf;
    int ecnt;
    std::string normal, tumor;
    f >> tlod >> nlod >> nalod >> popaf >> ecnt >> normal >> tumor;
    EXPECT_GE(tlod, 3.0);
    EXPECT_GE(nlod, 2.2);
    EXPECT_DOUBLE_EQ(popaf, 6.0);  // -log10 of the tumor/normal default 1e-6
    EXPECT_GE(ecnt, 1);
    EXPECT_EQ(normal.substr(0, 4), "0/0:") << fields;
    EXPECT_EQ(tumor.substr(0, 4), "0/1:") << fields;

    // Callable: loci of tumor plus normal depth >= 10, recounted with samtools at base quality 0.
    const std::string stats = testsupport::readFile(one + ".stats");
    ASSERT_EQ(stats.rfind("statistic\tvalue\ncallable\t", 0), 0u) << stats;
    const long callable = std::stol(stats.substr(strlen("statistic\tvalue\ncallable\t")));
    const long recount = std::stol(sh("samtools depth -a -Q 20 " + file("tumor.bam") + " " + file("normal.bam") +
                                      " | awk '$3 + $4 >= 10' | wc -l"));
    EXPECT_NEAR((double)callable, (double)recount, recount * 0.01) << stats;

    EXPECT_EQ(content(call("-t 4", "--normal_sample NORMAL", "tn4.vcf.gz")), content(one));
    // A debug switch changes no record.
    const std::string dbg = dir.file("dbg.vcf.gz");
    ASSERT_EQ(runCommand("dbgloc='chr1:1000-3000#1' " + std::string(TESSARIN_BINARY_DIR) + "/driver -t 2 -r " + ref +
                         pair() + " --algo TNhaplotyper2 --tumor_sample TUMOR --normal_sample NORMAL " + dbg +
                         " >/dev/null 2>&1"),
              0);
    EXPECT_EQ(sh("zcat " + dbg + " | grep -v '^#'"), sh("zcat " + one + " | grep -v '^#'"));
}

// Small pieces and shard runs report every site once and almost all as one piece does; a merge run writes a
// statistics file of 0.
TEST_F(TNhaplotyper2Run, PiecesShardsAndMerge) {
    const std::string one = tumorNormal();
    const std::string body = sh("zcat " + one + " | grep -v '^#'");
    for (const char* piece : {"3701", "2003"}) {
        const std::string small = call(std::string("-t 4 --traverse_param ") + piece, "--normal_sample NORMAL", "small.vcf.gz");
        accepted(small);
        EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + small + " | uniq -d"), "");
        EXPECT_GE(common(body, sh("zcat " + small + " | grep -v '^#'")) + 1, lines(body)) << piece;
    }
    const std::string s1 = call("-t 2 --shard chr1:1-5123", "--normal_sample NORMAL", "s1.vcf.gz");
    const std::string s2 = call("-t 2 --shard chr1:5124-12000 --shard chr2", "--normal_sample NORMAL", "s2.vcf.gz");
    const std::string merged = dir.file("merged.vcf.gz");
    ASSERT_EQ(driver("--algo TNhaplotyper2 --merge " + merged + " " + s1 + " " + s2), 0) << log;
    accepted(merged);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + merged + " | uniq -d"), "");
    EXPECT_GE(common(body, sh("zcat " + merged + " | grep -v '^#'")) + 1, lines(body));
    EXPECT_EQ(testsupport::readFile(merged + ".stats"), "statistic\tvalue\ncallable\t0\n");
}

// Tumor-only with a germline resource: one column, germline loci stay inactive, POPAF from the resource where a
// call meets it and from 5e-8 elsewhere; the haplotype BAM of a run is a sorted, tagged BAM.
TEST_F(TNhaplotyper2Run, TumorOnlyGermlineResourceAndHaplotypeBam) {
    const std::string bam = dir.file("hap.bam");
    const std::string out = call("-t 2 --traverse_param 5001",
                                 "--germline_vcf " + file("germline.vcf.gz") + " --bam_output " + bam, "to.vcf.gz",
                                 " -i " + file("tumor.bam"));
    accepted(out);
    const std::string header = sh("zcat " + out + " | grep '^#'");
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\n"), std::string::npos);
    EXPECT_EQ(header.find("##normal_sample"), std::string::npos);
    const std::string truth = normalised(truthVcf("somatic.tsv")), got = normalised(out);
    EXPECT_GE(common(truth, got), lines(truth) * 95 / 100) << got;
    EXPECT_NE(sh("bcftools query -f '%POPAF\\n' " + out + " | sort -u"), "");
    EXPECT_EQ(sh("bcftools query -i 'INFO/NLOD!=\".\"' -f '%POS\\n' " + out), "");
    EXPECT_NE(sh("bcftools query -f '%POPAF\\n' " + out + " | grep -c '^7.3$' || true"), "0\n");

    sh("samtools quickcheck " + bam);
    EXPECT_NE(sh("samtools view -H " + bam + " | grep -c '^@PG.*ID:tessarin-TNhaplotyper2' || true"), "0\n");
    EXPECT_EQ(sh("samtools view -H " + bam + " | grep -c 'SO:coordinate' || true"), "1\n");
    const std::string recs = sh("samtools view " + bam);
    EXPECT_NE(recs.find("ZH:Z:A"), std::string::npos);
    EXPECT_NE(recs.find("ZR:Z:A"), std::string::npos);
    EXPECT_EQ(sh("samtools view " + bam + " | awk '$5 > 254' | head -1"), "");
    EXPECT_EQ(sh("samtools view " + bam + " | sort | uniq -d | head -3"), "");
    // Each region's records come from the piece that holds its start, whatever the pieces: regions that overlap
    // the one before them (a region's haplotypes reach past the next one's start) are kept when a cut falls
    // between the two.
    for (const char* layout : {"-t 1", "-t 4 --traverse_param 999", "-t 3 --traverse_param 2503/100"}) {
        const std::string other = dir.file("hap2.bam");
        call(layout, "--germline_vcf " + file("germline.vcf.gz") + " --bam_output " + other, "to2.vcf.gz",
             " -i " + file("tumor.bam"));
        EXPECT_EQ(sh("samtools view " + other), recs) << layout;
    }
}

// Given alleles are called whatever the normal shows: every germline site of the fixture (as given, not
// left-aligned) gets its record next to the somatic calls.
TEST_F(TNhaplotyper2Run, GivenAlleles) {
    const std::string out = call("-t 2", "--normal_sample NORMAL --given " + file("germline.vcf.gz"), "given.vcf.gz");
    accepted(out);
    const std::string germline = normalised(file("germline.vcf.gz")), got = normalised(out);
    EXPECT_EQ(common(germline, got), lines(germline)) << got;
}

// Mode bit 8 assembles with the multi-k path graph: the same events are found. The assembly trace and the site
// dumps of a debug region (levels 4 and 0x100) name the steps, list the haplotypes and each site's alleles with
// the reads' likelihoods, without changing a record.
TEST_F(TNhaplotyper2Run, MultiKmerAssemblyAndTrace) {
    const std::string out = call("-t 2", "--normal_sample NORMAL --assemble_mode 8", "mk.vcf.gz");
    accepted(out);
    const std::string truth = normalised(truthVcf("somatic.tsv")), got = normalised(out);
    EXPECT_GE(common(truth, got), lines(truth) * 95 / 100) << got;
    EXPECT_EQ(common(normalised(truthVcf("germline.tsv")), got), 0u) << got;

    const std::string dbg = dir.file("dbg.vcf.gz");
    ASSERT_EQ(runCommand("dbgloc='chr1:1000-6000#260' " + std::string(TESSARIN_BINARY_DIR) + "/driver -t 2 -r " + ref +
                         pair() + " --algo TNhaplotyper2 --tumor_sample TUMOR --normal_sample NORMAL --assemble_mode 8 " +
                         dbg + " >/dev/null 2>" + dir.file("trace")),
              0);
    const std::string trace = testsupport::readFile(dir.file("trace"));
    for (const char* line : {"extened active region chr1:", "doFeatureAssemble=f doHCAssemble=t",
                             "after hc assembler, got ", "haplotype after assembleReads:", "0 : bases=",
                             "Events at loc ", "org read likelihoods per allele\n", "Tumor reads: "})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    EXPECT_EQ(sh("zcat " + dbg + " | grep -v '^#'"), sh("zcat " + out + " | grep -v '^#'"));
}

TEST_F(TNhaplotyper2Run, Somavane2) {
    const std::string tn = tumorNormal();
    const std::string sv = call("-t 2", "--normal_sample NORMAL", "sv.vcf.gz", "", "Somavane2");
    accepted(sv);
    const std::string a = normalised(tn), b = normalised(sv);
    EXPECT_GE(common(a, b) + 2, lines(a)) << b;
    EXPECT_NE(sh("zcat " + sv + " | grep -c 'ADFQ=' || true"), "0\n");
    EXPECT_EQ(testsupport::readFile(sv + ".stats").rfind("statistic\tvalue\ncallable\t", 0), 0u);
}

TEST_F(TNhaplotyper2Run, ErrorsLeaveNoOutput) {
    struct Case {
        std::string args, message;
        std::string algo = "TNhaplotyper2";
    };
    const std::string N = " --tumor_sample TUMOR --normal_sample NORMAL";
    const std::vector<Case> cases = {
        {N + " --no_such_option 1", "TNhaplotyper2: unknown option "},
        {N + " --min_base_qual 256", "TNhaplotyper2: invalid min_base_qual 256"},
        {N + " --min_base_qual -1", "TNhaplotyper2: invalid min_base_qual -1"},
        {N + " --pcr_indel_model sometimes", "TNhaplotyper2: invalid PCR indel model sometimes"},
        {N + " --kmer_sizes +31x", "TNhaplotyper2: kmer size list 31x"},
        {N + " --phmm_param a=1x", "TNhaplotyper2: invalid phmm_param format a=1x"},
        {N + " --phmm_param a=1x --kmer_sizes 31x", "TNhaplotyper2: kmer size list 31x"},
        {" --tumor_sample TUMOUR --normal_sample NORMAL",
         "TNhaplotyper2: tumor sample SM tag \"TUMOUR\" is not present in the bam file"},
        {" --tumor_sample TUMOR --normal_sample NORM",
         "TNhaplotyper2: normal sample SM tag \"NORM\" is not present in the bam file"},
        {" --tumor_sample TUMOR", "TNhaplotyper2: the input bam file has SM tags that are not being used"},
        {" --detect_pon", "TNhaplotyper2: multiple tumor sample id"},
        {N + " --merge", "TNhaplotyper2: --merge must not have input reference or bam files"},
        {N + " --assemble_mode 8", "Somavane2: assemble_mode 8 is not supported", "Somavane2"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.vcf.gz");
        EXPECT_EQ(driver("-r " + ref + pair() + " --algo " + c.algo + c.args + " " + out), 1) << c.args;
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
        EXPECT_FALSE(std::filesystem::exists(out + ".stats")) << c.args;
    }
    EXPECT_EQ(driver("--algo TNhaplotyper2 --merge " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("TNhaplotyper2: no partial files for merge\n"), std::string::npos) << log;
    // A germline resource whose AF and ALT counts differ stops the run.
    const std::string bad = dir.file("bad.vcf");
    sh("zcat " + file("germline.vcf.gz") + " | awk -v OFS='\\t' '/^#/ {print; next} {$5 = $5 \",T\"; print}' > " + bad +
       " && bgzip -f " + bad + " && tabix -p vcf " + bad + ".gz");
    const std::string out = dir.file("af.vcf.gz");
    EXPECT_NE(driver("-r " + ref + " -i " + file("tumor.bam") + " --algo TNhaplotyper2 --tumor_sample TUMOR --germline_vcf " +
                     bad + ".gz " + out),
              0);
    EXPECT_NE(log.find("the size of AF doesn't match that of ALT"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".stats"));
}

}  // namespace
