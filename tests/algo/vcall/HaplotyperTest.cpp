// Haplotyper: the algo's own pieces (likelihood table, automatic alternate-allele limit, k-mer and pair-HMM
// option texts, debug loci, histograms), and the caller end to end through the driver on the planted-variant
// fixture of genotyper_fixture.py: planted variants found in VCF and gVCF mode, bcftools acceptance, gVCF
// coverage, the same output for any thread count and piece size, the haplotype BAM and the option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "algo/vcall/Haplotyper.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// ---- the algo's own pieces ------------------------------------------------------------------------------------

TEST(HaplotyperTable, RowsAndEndpoints) {
    for (int P : {1, 2, 3}) {
        Haplotyper::BaseLikelihoodTable t;
        t.init(P);
        for (int q : {0, 10, 30, 60}) {
            const double e = std::pow(10.0, -q / 10.0);
            const double* r = t.row(q);
            EXPECT_EQ(r[0], std::log10(1 - e)) << P << " " << q;
            EXPECT_EQ(r[P], std::log10(e / 3)) << P << " " << q;
            for (int j = 1; j < P; ++j)
                EXPECT_NEAR(r[j], std::log10(((P - j) * (1 - e) + j * e / 3) / P), 1e-12) << P << " " << q;
        }
        EXPECT_EQ(t.indel[P], -4.5);
        EXPECT_NEAR(t.indel[0], -1.3733814532412263e-05, 1e-18);
        // The activity scan always sees at least two copies.
        if (P >= 2) {
            EXPECT_EQ(t.activityRow(20), t.row(20));
        } else {
            const double e = 0.01;
            EXPECT_EQ(t.activityRow(20)[0], std::log10(1 - e));
            EXPECT_NEAR(t.activityRow(20)[1], std::log10((1 - e + e / 3) / 2), 1e-12);
            EXPECT_EQ(t.activityRow(20)[2], std::log10(e / 3));
        }
    }
}

TEST(HaplotyperOptions, AutomaticMaxAltAlleles) {
    const std::map<int, int> want = {{1, 999999}, {2, 1412}, {3, 179}, {4, 67}, {6, 26}};
    for (const auto& w : want) EXPECT_EQ(Haplotyper::automaticMaxAltAlleles(w.first), w.second) << w.first;
}

TEST(HaplotyperOptions, KmerSizesAndPhmmParam) {
    struct KCase {
        const char* text;
        bool ok;
        std::vector<int> want;
    };
    for (const KCase& c : {KCase{"+35", true, {10, 25, 35}}, KCase{"15,0x20", true, {15, 32}},
                           KCase{"010", true, {8}}, KCase{"", true, {}}, KCase{"25x", false, {}},
                           KCase{"10,,25", false, {}}}) {
        std::vector<int> list{10, 25};
        EXPECT_EQ(Haplotyper::parseKmerSizes(c.text, list), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(list, c.want) << c.text;
    }
    std::map<std::string, double> v;
    EXPECT_TRUE(Haplotyper::parsePhmmParam("a=1,b=2.5,a=3", v));
    EXPECT_EQ(v, (std::map<std::string, double>{{"a", 3}, {"b", 2.5}}));
    for (const char* bad : {"a", "a=", "a=1x", "a=1,,b=2", "a=1,"}) {
        std::map<std::string, double> w;
        EXPECT_FALSE(Haplotyper::parsePhmmParam(bad, w)) << bad;
    }
}

TEST(HaplotyperOptions, DebugLocations) {
    Haplotyper::parseDebugLocations("chr1:100-200,chr2:5-6,nonsense:x#3");
    EXPECT_EQ(Haplotyper::debugLocations.size(), 2u);
    EXPECT_EQ(Haplotyper::debugFlagsFor("chr1", 150, 160), 3);
    EXPECT_EQ(Haplotyper::debugFlagsFor("chr1", 200, 300), 0);  // end inclusive in the text: [99, 200)
    EXPECT_EQ(Haplotyper::debugFlagsFor("chr2", 0, 5), 3);
    EXPECT_EQ(Haplotyper::debugFlagsFor("chr3", 0, 1000), 0);
    Haplotyper::parseDebugLocations("*");
    EXPECT_EQ(Haplotyper::debugLocations.size(), 1u);
    EXPECT_EQ(Haplotyper::debugFlagsFor("anything", 7, 8), 1);
    Haplotyper::parseDebugLocations("");
    EXPECT_TRUE(Haplotyper::debugLocations.empty());
    EXPECT_EQ(Haplotyper::debugFlagsFor("chr1", 0, 10), 0);
}

TEST(HaplotyperMetrics, PrintAndAdd) {
    Haplotyper::AssemblyMetrics m, o;
    EXPECT_EQ(m.hist_org_hcnt.size(), 129u);
    EXPECT_EQ(m.hist_poor_read_ratio.size(), 101u);
    o.hist_org_hcnt[128] = 2;
    o.hist_hcnt[3] = 5;
    m.add(o);
    m.add(o);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    Haplotyper::printMetrics(f, m);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::string zeros129, zeros101;
    for (int i = 0; i < 101; ++i) zeros101 += "0\t";
    std::string org, hc;
    for (int i = 0; i < 129; ++i) {
        org += i == 128 ? "4\t" : "0\t";
        hc += i == 3 ? "10\t" : "0\t";
    }
    EXPECT_EQ(text, "hist_org_hcnt : \n" + org + "\ntot_cnt=4\nhist_unmatched_read_ratio : \n" + zeros101 +
                        "\ntot_cnt=0\nhist_hcnt : \n" + hc + "\ntot_cnt=10\nhist_poor_read_ratio : \n" + zeros101 +
                        "\ntot_cnt=0\n");
}

// ---- the caller through the driver ----------------------------------------------------------------------------

// The planted-variant fixture of the Genotyper tests, made once per build tree for the generator's content and
// shared with them (same folder): one process generates it under a lock file into a scratch folder renamed into
// place. "" on failure.
std::string haplotyperFixtureDir() {
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/genotyper_fixture.py";
    return testsupport::generatedFixture("genotyper-data", "/usr/bin/python3 " + script, {script});
}

class HaplotyperRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools") || !testsupport::haveTool("tabix"))
            return;
        tools = true;
        data = haplotyperFixtureDir();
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
        int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string call(const std::string& driverArgs, const std::string& algoArgs, const std::string& out,
                     const std::string& inputs = " -i S0.bam") {
        std::string in = inputs;
        for (size_t p; (p = in.find(" S")) != std::string::npos;) in.replace(p, 1, " " + data + "/");
        std::string path = dir.file(out);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + in + " --algo Haplotyper " + algoArgs + " " + path), 0) << log;
        return path;
    }
    std::string sh(const std::string& cmd, int want = 0) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), want) << cmd << "\n" << out;
        return out;
    }
    std::string content(const std::string& path) { return sh("zcat " + path + " | grep -v '^##TessarinCommandLine'"); }
    // bcftools reads the output, its REF alleles match the reference, and tabix answers region queries on the
    // written index as on its own.
    void accepted(const std::string& out) {
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "") << out;
        EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + out + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "") << out;
        std::string copy = dir.file("copy.vcf.gz");
        sh("cp " + out + " " + copy + " && tabix -f -p vcf " + copy);
        for (const char* region : {"chr1:1000-5000", "chr2", "chr1:9000-14000"})
            EXPECT_EQ(sh("tabix " + out + " " + region), sh("tabix " + copy + " " + region)) << out << region;
    }
    // The planted variants of sample S0 (non-reference genotype), normalised: "chr pos ref alt gt".
    std::string truthS0() {
        return sh("awk -v OFS='\\t' '$5 != \"0/0\" {print $1, $2, $3, $4, $5}' " + file("truth.tsv"));
    }
    // The calls of a VCF as "chr pos ref alt gt" after splitting and left-normalising.
    std::string callsOf(const std::string& vcf, const std::string& filter = "") {
        return sh("bcftools view -e 'ALT=\"<NON_REF>\"' " + filter + vcf +
                  " | bcftools norm -f " + ref + " -m -any 2>/dev/null | bcftools view -e 'ALT=\"<NON_REF>\"'"
                  " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'");
    }
    // Lines of want that also occur in got.
    static size_t found(const std::string& want, const std::string& got) {
        std::set<std::string> have;
        std::istringstream g(got);
        for (std::string l; std::getline(g, l);) have.insert(l);
        std::istringstream w(want);
        size_t n = 0;
        for (std::string l; std::getline(w, l);) n += have.count(l);
        return n;
    }
    static size_t lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string ref, log;
};

// One single-threaded VCF run answers the planted calls and acceptance, and is the output every thread count
// must reproduce byte for byte; smaller pieces report no site twice and almost all the same.
TEST_F(HaplotyperRun, VariantModeFindsPlantedVariantsForAnyThreadsAndPieces) {
    std::string one = call("-t 1", "", "one.vcf.gz");
    accepted(one);
    const std::string truth = truthS0(), got = callsOf(one, "-f 'PASS,.' ");
    // Planted variants with the genotype of the plant, both sides through the same normalisation.
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=14000>\n##contig=<ID=chr2,length=6000>\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\n";
    std::istringstream t(truth);
    for (std::string l; std::getline(t, l);) {
        std::istringstream f(l);
        std::string c, pos, r, a, gt;
        f >> c >> pos >> r >> a >> gt;
        vcf += c + "\t" + pos + "\t.\t" + r + "\t" + a + "\t.\t.\t.\tGT\t" + gt + "\n";
    }
    testsupport::writeFile(dir.file("t.vcf"), vcf);
    const std::string want = callsOf(dir.file("t.vcf"));
    ASSERT_GT(lines(want), 40u);
    EXPECT_GE(found(want, got), lines(want) * 95 / 100) << "want:\n" << want << "got:\n" << got;
    EXPECT_LE(lines(got), lines(want) + 2) << got;

    const std::string expect = content(one);
    EXPECT_EQ(content(call("-t 4", "", "four.vcf.gz")), expect);
    // Pieces of 3701 bases: every site at most once, and records away from the cuts as in one piece.
    std::string small = call("-t 4 --traverse_param 3701", "", "small.vcf.gz");
    accepted(small);
    const std::string positions = sh("bcftools query -f '%CHROM:%POS\\n' " + small);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + small + " | uniq -d"), "");
    const std::string body = sh("zcat " + one + " | grep -v '^#'"), cut = sh("zcat " + small + " | grep -v '^#'");
    EXPECT_GE(found(body, cut) + 3, lines(body)) << cut;
    // --shard runs cut at an arbitrary position, then merged: the same.
    std::string s1 = call("-t 2 --shard chr1:1-7123", "", "s1.vcf.gz");
    std::string s2 = call("-t 2 --shard chr1:7124-14000 --shard chr2", "", "s2.vcf.gz");
    std::string merged = dir.file("merged.vcf.gz");
    ASSERT_EQ(driver("--algo Haplotyper --merge " + merged + " " + s1 + " " + s2), 0) << log;
    // A partial file that is missing or holds no VCF header: named, status 1, and no output left behind.
    testsupport::writeFile(dir.file("junk.vcf"), "not a VCF\n");
    for (const std::string& bad : {dir.file("missing.vcf.gz"), dir.file("junk.vcf")}) {
        const std::string out = dir.file("bad-merge.vcf.gz");
        EXPECT_EQ(driver("--algo Haplotyper --merge " + out + " " + s1 + " " + bad), 1) << bad;
        EXPECT_NE(log.find("Haplotyper: Failed to read partial file " + bad + "\n"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << bad;
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << bad;
    }
    accepted(merged);
    EXPECT_EQ(sh("bcftools query -f '%CHROM:%POS\\n' " + merged + " | uniq -d"), "");
    EXPECT_GE(found(body, sh("zcat " + merged + " | grep -v '^#'")) + 2, lines(body));
}

TEST_F(HaplotyperRun, GvcfModeCoversEveryPositionOnce) {
    std::string g = call("-t 1", "--emit_mode gvcf", "g.vcf.gz");
    accepted(g);
    // Every position from the first record on starts exactly one record or block, without gaps.
    const std::string gaps = sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + g +
                                " | awk '$1 == c && $2 != e + 1 {print} {c = $1; e = ($3 == \".\" ? $2 : $3)}'");
    EXPECT_EQ(gaps, "");
    EXPECT_EQ(sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + g + " | awk '{print $1}' | uniq"), "chr1\nchr2\n");
    // Variant records carry <NON_REF> last, n + 1 AD values and (n+1)(n+2)/2 PL values for n ALT alleles.
    EXPECT_EQ(sh("bcftools query -f '%ALT\\t[%AD]\\t[%PL]\\n' " + g +
                 " | awk -F'\\t' '$1 != \"<NON_REF>\" {n = split($1, a, \",\"); v++;"
                 " if (a[n] != \"<NON_REF>\" || split($2, d, \",\") != n + 1 ||"
                 " split($3, p, \",\") != (n + 1) * (n + 2) / 2) print} END {print (v > 40)}'"),
              "1\n");
    // Its non-reference calls are those of variant mode at almost every site.
    const std::string v = callsOf(call("-t 1", "", "v.vcf.gz", " -i S0.bam"), "-f 'PASS,.' ");
    const std::string gc = sh("bcftools view -i 'GT=\"alt\"' " + g + " | bcftools view -a - 2>/dev/null" +
                              " | bcftools norm -f " + ref + " -m -any 2>/dev/null | bcftools view -e 'ALT=\"<NON_REF>\"'"
                              " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'");
    EXPECT_GE(found(v, gc), lines(v) * 95 / 100) << "variant:\n" << v << "gvcf:\n" << gc;
    EXPECT_EQ(content(call("-t 4", "--emit_mode gvcf", "g4.vcf.gz")), content(g));
    // Small pieces: still every position once, and the same variant records.
    std::string gp = call("-t 4 --traverse_param 3701", "--emit_mode gvcf", "gp.vcf.gz");
    EXPECT_EQ(sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + gp +
                 " | awk '$1 != c {c = $1; e = $2 - 1} $2 != e + 1 {print} {e = ($3 == \".\" ? $2 : $3)}'"),
              "");
    const std::string variants = " | grep -v '^#' | awk '$5 != \"<NON_REF>\"' | cut -f1-5,10";
    EXPECT_EQ(sh("zcat " + gp + variants), sh("zcat " + g + variants));
    // Phasing is on by default in gVCF mode for diploids.
    EXPECT_NE(sh("zcat " + g + " | grep -c '^##FORMAT=<ID=PGT' || true"), "0\n");
}

// Reads of 150 bases reach past the 100 bases of padding around an inactive piece, so a piece's bounds show in
// the indel test of its last positions: the inactive stretches must be cut in the same places whatever the walk's
// steps. One piece, several step lengths: the same bytes.
TEST_F(HaplotyperRun, GvcfBlocksDoNotDependOnTheSteps) {
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/vcall/genotyper_fixture.py";
    const std::string longReads = testsupport::generatedFixture(
        "genotyper-data-150", "/usr/bin/python3 " + script + " --samples 1 --depth 30 --read-len 150", {script});
    ASSERT_FALSE(longReads.empty()) << "fixture generation failed";
    auto gvcf = [&](const std::string& steps, const std::string& out) {
        const std::string path = dir.file(out);
        EXPECT_EQ(driver("-t 2" + steps + " -r " + longReads + "/ref.fa -i " + longReads +
                         "/S0.bam --algo Haplotyper --emit_mode gvcf " + path),
                  0)
            << log;
        return content(path);
    };
    const std::string whole = gvcf("", "s.vcf.gz");
    EXPECT_NE(whole.find("<NON_REF>"), std::string::npos);
    for (const char* steps : {" --traverse_param 100000/37", " --traverse_param 100000/257"})
        EXPECT_EQ(gvcf(steps, "t.vcf.gz"), whole) << steps;
}

TEST_F(HaplotyperRun, HaplotypeBam) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP();
    const std::string bam = dir.file("hap.bam");
    call("-t 2 --traverse_param 7001", "--bam_output " + bam, "h.vcf.gz");
    sh("samtools quickcheck " + bam);
    EXPECT_NE(sh("samtools view -H " + bam + " | grep -c '^@PG.*ID:tessarin-Haplotyper' || true"), "0\n");
    const std::string recs = sh("samtools view " + bam + " | head -200");
    EXPECT_NE(recs.find("ZH:Z:A"), std::string::npos);
    EXPECT_NE(recs.find("ZR:Z:A"), std::string::npos);
    // No record written twice across the piece cut.
    EXPECT_EQ(sh("samtools view " + bam + " | sort | uniq -d | head -3"), "");
}

TEST_F(HaplotyperRun, OptionErrorsAndHeaders) {
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"--emit_mode gvcfx", "Haplotyper: unknown emit mode gvcfx"},
        {"--genotype_model exact", "Haplotyper: unknown genotype model exact"},
        {"--min_base_qual 300", "Haplotyper: invalid min_base_qual 300"},
        {"--min_base_qual -1", "Haplotyper: invalid min_base_qual -1"},
        {"--min_map_qual 256", "Haplotyper: invalid min_map_qual 256"},
        {"--max_alt_alleles -2", "Haplotyper: invalid max_alt_alleles -2"},
        {"--gq_bands 5-1", "Haplotyper: invalid GQ bands 5-1"},
        {"--pcr_indel_model sometimes", "Haplotyper: invalid PCR indel model sometimes"},
        {"--ploidy 0", "Haplotyper: invalid ploidy 0"},
        {"--kmer_sizes +25x", "Haplotyper: kmer size list 25x"},
        {"--fg_min_base_qual 256", "Haplotyper: invalid fg_min_base_qual 256"},
        {"--phmm_param indelGOP", "Haplotyper: invalid phmm_param format indelGOP"},
        {"--phmm_param insQualCap=300", "Haplotyper: invalid phmm_param settings insQualCap=300"},
        {"--emit_mode gvcf --ploidy 3 --phasing 1", "Haplotyper: phasing is only support for diploid samples"},
        {"--no_such_option 1", "Haplotyper: unknown option"},
        {"--merge", "Haplotyper: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("err.vcf.gz");
        EXPECT_EQ(driver("-r " + ref + " -i " + file("S0.bam") + " --algo Haplotyper " + c.args + " " + out), 1)
            << c.args;
        EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    EXPECT_EQ(driver("-r " + ref + " -i " + file("S0.bam") + " --algo Haplotyper"), 1);
    EXPECT_NE(log.find("Haplotyper: missing output file\n"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + " -i " + file("S0.bam") + " --algo Haplotyper a.vcf b.vcf"), 1);
    EXPECT_NE(log.find("Haplotyper: extra argument after output\n"), std::string::npos) << log;
    EXPECT_EQ(driver("--algo Haplotyper --merge " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("Haplotyper: no partial files for merge\n"), std::string::npos) << log;
    EXPECT_EQ(driver("-i " + file("S0.bam") + " --algo Haplotyper " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("Haplotyper: Missing reference\n"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + " --algo Haplotyper " + dir.file("m.vcf.gz")), 1);
    EXPECT_NE(log.find("Haplotyper: Missing bam input\n"), std::string::npos) << log;
    // gVCF holds one sample only; nothing is left behind.
    const std::string two = dir.file("two.g.vcf.gz");
    EXPECT_EQ(driver("-r " + ref + " -i " + file("S0.bam") + " -i " + file("S1.bam") +
                     " --algo Haplotyper --emit_mode gvcf " + two),
              1);
    EXPECT_NE(log.find("Haplotyper: Only a single sample is allowed in GVCF emit mode\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(two));

    // Headers: MQ0 off unless selected; PID/PGT in gVCF diploid only; QD never in gVCF.
    auto header = [&](const std::string& args) {
        const std::string out = dir.file("h.vcf.gz");
        EXPECT_EQ(driver("--interval chr2:1-10 -r " + ref + " -i " + file("S0.bam") + " --algo Haplotyper " + args +
                         " " + out),
                  0)
            << args << log;
        return sh("zcat " + out + " | grep '^##INFO=<ID=MQ0,\\|^##FORMAT=<ID=P[GI][DT],\\|^##INFO=<ID=QD,'"
                  " | cut -d, -f1 || true");
    };
    EXPECT_EQ(header(""), "##INFO=<ID=QD\n");
    EXPECT_EQ(header("--annotation MQ0"), "##INFO=<ID=MQ0\n##INFO=<ID=QD\n");
    EXPECT_EQ(header("--emit_mode gvcf --annotation QD"), "##FORMAT=<ID=PGT\n##FORMAT=<ID=PID\n");
    EXPECT_EQ(header("--emit_mode gvcf --phasing 0"), "");
    EXPECT_EQ(header("--emit_mode gvcf --ploidy 3"), "");

    // The usage lists only the options with a usage text and builds nothing.
    EXPECT_EQ(driver("--help algo Haplotyper"), 0) << log;
    EXPECT_NE(log.find("Usage for Haplotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo Haplotyper [algo_options] output.vcf[.gz]\n\nOptions for Haplotyper:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--pcr_indel_model"), std::string::npos);
    EXPECT_EQ(log.find("--kmer_sizes"), std::string::npos);
}

}  // namespace
