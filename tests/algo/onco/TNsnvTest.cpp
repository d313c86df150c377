// TNsnv and the somatic power tables: the likelihood models and powers (binomial tails against scipy), the
// median/MAD, the mate-overlap and LOD rules of the evaluation, then the caller end to end on the tumor/normal
// fixture of somatic_fixture.py: truth found and germline left out, the call-stats counts against a pysam
// recount, the WIG tracks against samtools depth, identical bytes across thread counts, shards merged back, and
// the option and set-up errors.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "algo/onco/SomaticPower.h"
#include "algo/onco/TNsnv.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

const std::string kSrc = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/onco/";

class SomaticPowerTest : public ::testing::Test {
protected:
    void SetUp() override { onco::initLikelihoodTables(5); }
};

TEST_F(SomaticPowerTest, BaseLikelihoodsAndDiploidModels) {
    double out[4];
    onco::computeBaseLikelihoods(2, 0, out, 0);
    for (double v : out) EXPECT_EQ(v, 0);  // a quality-0 base carries no information
    onco::computeBaseLikelihoods(2, 30, out, 0);
    EXPECT_NEAR(out[2], log10(1 - 1e-3), 1e-12);
    EXPECT_NEAR(out[0], log10(1e-3 / 3), 1e-12);

    // f = 0.5: every weight is log10(0.5), so the model is the plain diploid one.
    onco::VarAlleleDiploidModel half(0.5);
    double gl[10] = {};
    half.updateLikelihoods(0, 2, 30, gl);
    const double e = 1e-3;
    EXPECT_NEAR(gl[0], log10(e / 3), 1e-12);                        // AA
    EXPECT_NEAR(gl[3], log10(0.5 * (1 - e) + 0.5 * e / 3), 1e-12);  // AG
    EXPECT_NEAR(gl[5], log10(1 - e), 1e-12);                        // GG

    // A heterozygous genotype without the reference base keeps one half each whatever the fraction.
    onco::VarAlleleDiploidModel low(0.1);
    EXPECT_NEAR(low.firstAlleleWeight[2][1], log10(0.5), 1e-12);  // AC with reference G
    EXPECT_NEAR(low.secondAlleleWeight[2][1], log10(0.5), 1e-12);
    EXPECT_NEAR(low.firstAlleleWeight[0][3], log10(0.9), 1e-12);  // AG with reference A: G at 0.1
    EXPECT_NEAR(low.secondAlleleWeight[0][3], log10(0.1), 1e-12);

    auto cached = std::make_unique<onco::VarAlleleDiploidModelWithCache>();
    cached->init(0.1, 0);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q : {0, 1, 13, 30, 60, 256}) {
                double x[10] = {}, y[10] = {};
                low.updateLikelihoods((uint8_t)r, (uint8_t)b, (uint8_t)q, x);
                cached->updateLikelihoods((uint8_t)r, (uint8_t)b, (uint8_t)q, y);
                for (int g = 0; g < 10; ++g) EXPECT_EQ(x[g], y[g]) << r << b << q << g;
            }
}

// Powers of the settings TNsnv uses, against scipy's binomial distribution.
TEST_F(SomaticPowerTest, PowersAgainstScipy) {
    std::string out;
    if (runCommand("/usr/bin/python3 -c 'import scipy, numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-scipy missing";
    ASSERT_EQ(runCommand("/usr/bin/python3 " + kSrc + "tnsnv_oracle.py power", &out), 0) << out;
    std::istringstream in(out);
    const double e = (double)0.001f;
    onco::LodPowerTable strand;
    strand.init(1024, e, 0, 2.0, 1.0);
    onco::TumorPowerTable tumor;
    tumor.init(1024, e, (double)0.02f, (double)6.3f, (double)0.3f, 1.0);
    onco::NormalPowerTable normal, dbsnpNormal;
    normal.init(1024, e, (double)2.2f);
    dbsnpNormal.init(1024, e, (double)5.5f);
    for (int n : {0, 1, 3, 8, 14, 30, 100, 1023, 1024, 1500}) {
        double want;
        for (double f : {0.1, 0.3, 1.0}) {
            in >> want;
            EXPECT_NEAR(strand.power(n, f), want, 1e-9) << n << " " << f;
        }
        in >> want;
        EXPECT_NEAR(tumor.get(n), want, 1e-9) << n;
        in >> want;
        EXPECT_NEAR(normal.get(n), want, 1e-9) << n;
        in >> want;
        EXPECT_NEAR(dbsnpNormal.get(n), want, 1e-9) << n;
    }
    ASSERT_FALSE(in.fail());
}

TEST_F(SomaticPowerTest, BoundaryCases) {
    onco::LodPowerTable t;
    t.init(64, 0.001, 0, 2.0, 0);
    for (double f : {0.0, 0.3, 1.0}) EXPECT_EQ(t.power(0, f), 0) << f;
    // Allele fraction 0 without error weight: no alternate read can appear, so only the boundary share of
    // "count = k - 1" can contribute, and none does once k is at least 2.
    for (int n = 1; n < 64; ++n)
        if (t.minAltCount[n] >= 2) EXPECT_EQ(t.power(n, 0.0), 0) << n;
    for (int n = 1; n < 64; ++n) EXPECT_FALSE(std::isnan(t.power(n, 0.0))) << n;
    // With a null fraction every count at or below n * f0 has LOD 0.
    for (uint64_t n : {10u, 50u, 200u}) {
        int k;
        double w;
        onco::findMinAltCount(n, &k, &w, 0.001, 0.1, 2.0);
        EXPECT_GT(k, (int)(n * 0.1)) << n;
    }
    int k = 5;
    double w = 7;
    onco::findMinAltCount(0, &k, &w, 0.001, 0, 2.0);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(onco::computeNormalPower(0, 0.001, 0.0), 1.0);
    EXPECT_EQ(onco::computeNormalPower(0, 0.001, 2.2), 0.0);
    onco::TumorPowerTable tp;
    tp.init(10, 0.001, 0.02, 1e9, 0.3, 1.0);  // an unreachable threshold
    EXPECT_EQ(tp.get(5), 0);
    EXPECT_EQ(tp.get(5000), 0);
}

TEST(SomaticMedianMad, Cases) {
    struct Case {
        std::vector<uint64_t> values;
        double median, mad;
    };
    const std::vector<Case> cases = {
        {{}, -1, -1},
        {{5}, 5, 0},
        {{10, 3, 2, 1}, 2.5, 1},
        {{7, 1, 4}, 4, 3},
        {{16777217, 16777218}, 16777218, 0.5},  // the middle pair's mean is taken in single precision
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> v = c.values;
        double m = 0, d = 0;
        onco::computeMedianMAD(v, m, d);
        EXPECT_EQ(m, c.median);
        EXPECT_EQ(d, c.mad);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

// ---- evaluation rules -----------------------------------------------------------------------------------------

class TNsnvRules : public ::testing::Test {
protected:
    void SetUp() override {
        onco::initLikelihoodTables(5);
        for (const char* n : {"a", "b", "c"}) {
            reads.emplace_back();
            reads.back().name = n;
        }
    }
    tnsnv::ReadObservation obs(int read, uint8_t base, uint8_t qual, bool deletion = false) {
        const uint32_t f = 0x71 | (deletion ? 0 : 0x80) | 0x02;
        return tnsnv::ReadObservation{f, onco::errorProbByQual[qual], &reads[(size_t)read], base, qual};
    }
    static std::string kept(const std::vector<tnsnv::ReadObservation>& v) {
        std::string s;
        for (const auto& o : v) s += (o.flags & 8) ? '1' : '0';
        return s;
    }
    std::deque<Read> reads;
};

TEST_F(TNsnvRules, MateOverlapResolution) {
    struct Case {
        std::vector<std::tuple<int, uint8_t, uint8_t, bool>> obs;  // read, base, quality, deletion
        bool keepNonReference;
        std::string want;
    };
    const uint8_t A = 0, G = 2;  // reference A
    const std::vector<Case> cases = {
        {{{0, G, 30, false}, {0, G, 35, false}, {1, A, 20, false}}, false, "011"},  // the better mate stays
        {{{0, G, 35, false}, {0, G, 35, false}}, false, "10"},                       // ties keep the first
        {{{0, A, 30, false}, {0, G, 30, false}, {1, G, 30, false}}, false, "001"},  // tumor: disagreeing mates drop
        {{{0, A, 30, false}, {0, G, 30, false}}, true, "01"},                        // normal: the alternate side
        {{{0, G, 30, false}, {0, A, 30, false}}, true, "10"},
        {{{0, G, 30, false}, {0, 0, 60, true}}, true, "01"},                         // a deletion is not the reference
        {{{0, A, 30, false}, {0, G, 30, false}, {0, G, 40, false}}, false, "001"},  // a forgotten name starts anew
    };
    for (const Case& c : cases) {
        std::vector<tnsnv::ReadObservation> v;
        for (const auto& [r, b, q, d] : c.obs) v.push_back(obs(r, b, q, d));
        TNsnv::Engine::resolveMateOverlaps(v, A, c.keepNonReference);
        EXPECT_EQ(kept(v), c.want);
    }
}

TEST_F(TNsnvRules, TumorLodAndSort) {
    std::vector<tnsnv::ReadObservation> v = {obs(0, 0, 30), obs(1, 2, 30), obs(2, 1, 30)};
    for (auto& o : v) o.flags |= 8;
    EXPECT_EQ(TNsnv::Engine::computeTumorLod({}, 0xb8, 0, 2, 0.5), 0.0);
    EXPECT_EQ(TNsnv::Engine::computeTumorLod(v, 0xb8, 0, 2, 0.0), 0.0);  // fraction 0 is the null model
    const double e = 1e-3;
    const double want = log10(0.5 * (1 - e) + 0.5 * e / 3) - log10(1 - e) + log10(0.5 * e / 3 + 0.5 * (1 - e)) -
                        log10(e / 3);  // the third base cancels
    EXPECT_NEAR(TNsnv::Engine::computeTumorLod(v, 0xb8, 0, 2, 0.5), want, 1e-12);
    // Quality first, then base index, then mapping quality; ties keep their order.
    reads[0].mapq = 60;
    reads[1].mapq = 20;
    reads[2].mapq = 20;
    std::vector<tnsnv::ReadObservation> s = {obs(2, 1, 30), obs(1, 1, 30), obs(0, 1, 30), obs(1, 0, 30), obs(2, 3, 40)};
    tnsnv::sortObservations(s);
    std::string order;
    for (const auto& o : s) order += std::string(o.read->name) + std::to_string(o.base) + " ";
    EXPECT_EQ(order, "c3 b0 a1 c1 b1 ");
}

TEST(TNsnvText, PanelAcTotal) {
    EXPECT_EQ(tnsnv::acTotal("AC=2,3;AF=0.1"), 5);
    EXPECT_EQ(tnsnv::acTotal("AF=0.1;AC=2,3"), 2);
    EXPECT_EQ(tnsnv::acTotal("AF=0.1"), 0);
    EXPECT_EQ(tnsnv::acTotal("AC=4;X=1,2"), 4);
}

// A hand-made pair at one position: reads with XT:A:M are noisy and leave the tumor's clean counts, a tumor pair
// whose mates disagree counts for neither allele, a normal pair that disagrees counts its alternate side once,
// a tumor and a normal read of the same name are not mates, a record without bases counts nothing, and a
// reference N gives neither a WIG value nor a call.
TEST(TNsnvSmall, ReadRules) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
    testsupport::TempDir dir;
    std::string ref;
    uint32_t x = 7;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    ref[300] = 'N';
    const int site = 150;  // 0-based
    const char alt = ref[site] == 'A' ? 'C' : 'A';
    {
        FILE* f = fopen(dir.file("ref.fa").c_str(), "w");
        fprintf(f, ">chr1\n%s\n", ref.c_str());
        fclose(f);
    }
    const std::string q50(50, 'I');
    auto read = [&](const std::string& name, int flag, int pos, bool withAlt, const std::string& mate,
                    const std::string& tags) {
        std::string seq = ref.substr((size_t)pos, 50);
        if (withAlt) seq[(size_t)(site - pos)] = alt;
        return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t60\t50M\t" + mate +
               "\t" + seq + "\t" + q50 + tags + "\n";
    };
    std::string tumor = "@SQ\tSN:chr1\tLN:400\n@RG\tID:t\tSM:TUMOR\n", normal = "@SQ\tSN:chr1\tLN:400\n@RG\tID:n\tSM:NORMAL\n";
    std::vector<std::pair<int, std::string>> t, n;
    for (int i = 0; i < 40; ++i) {
        const int pos = 105 + i;
        const bool a = i % 2 == 0;
        const std::string tags = std::string("\tRG:Z:t") + (a && i % 8 == 0 ? "\tXT:A:M" : "");
        t.emplace_back(pos, read("t" + std::to_string(i), i % 4 < 2 ? 0 : 16, pos, a, "*\t0\t0", tags));
    }
    // A record without bases (SEQ "*") shows none.
    t.emplace_back(130, "tstar\t0\tchr1\t131\t60\t50M\t*\t0\t0\t*\t*\tRG:Z:t\n");
    // The tumor pair: alternate on the first mate, reference on the second.
    t.emplace_back(120, read("tp", 99, 120, true, "=\t131\t61", "\tRG:Z:t"));
    t.emplace_back(130, read("tp", 147, 130, false, "=\t121\t-61", "\tRG:Z:t"));
    for (int i = 0; i < 30; ++i) {
        const int pos = 110 + i;
        // One normal read shares its name with a tumor read: reads of two inputs are never mates.
        const std::string name = i == 3 ? "t5" : "n" + std::to_string(i);
        n.emplace_back(pos, read(name, i % 2 ? 16 : 0, pos, false, "*\t0\t0", "\tRG:Z:n"));
    }
    n.emplace_back(120, read("np", 99, 120, false, "=\t131\t61", "\tRG:Z:n"));
    n.emplace_back(130, read("np", 147, 130, true, "=\t121\t-61", "\tRG:Z:n"));
    // Reads over the reference N.
    for (int i = 0; i < 20; ++i) {
        t.emplace_back(280 + i, read("tn" + std::to_string(i), 0, 280 + i, false, "*\t0\t0", "\tRG:Z:t"));
        n.emplace_back(280 + i, read("nn" + std::to_string(i), 0, 280 + i, false, "*\t0\t0", "\tRG:Z:n"));
    }
    std::stable_sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::stable_sort(n.begin(), n.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& r : t) tumor += r.second;
    for (auto& r : n) normal += r.second;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"tumor", tumor}, {"normal", normal}}) {
        FILE* f = fopen(dir.file(name + ".sam").c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(runCommand("samtools view -b -o " + dir.file(name + ".bam") + " " + dir.file(name + ".sam") +
                             " && samtools index " + dir.file(name + ".bam")),
                  0);
    }
    ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
    std::string out;
    ASSERT_EQ(runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver -r " + dir.file("ref.fa") + " -i " +
                             dir.file("tumor.bam") + " -i " + dir.file("normal.bam") +
                             " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out " +
                             dir.file("cs") + " --tumor_depth_out " + dir.file("td") + " " + dir.file("o.vcf") +
                             " 2>&1",
                         &out),
              0)
        << out;
    std::istringstream cs(testsupport::readFile(dir.file("cs")));
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(cs, line)) {
        if (line.rfind("##", 0) == 0 || line.rfind("contig\t", 0) == 0) continue;
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, '\t');) f.push_back(c);
        rows.push_back(f);
    }
    ASSERT_EQ(rows.size(), 1u) << testsupport::readFile(dir.file("cs"));
    const std::vector<std::string>& r = rows[0];
    EXPECT_EQ(r[1], std::to_string(site + 1));
    EXPECT_EQ(r[4], std::string(1, alt));
    // 20 alternate singles of which 5 are noisy; 20 reference singles; the disagreeing tumor pair adds nothing.
    EXPECT_EQ(r[25], "20");  // t_ref_count
    EXPECT_EQ(r[26], "15");  // t_alt_count
    EXPECT_EQ(r[37], "30");  // n_ref_count
    EXPECT_EQ(r[38], "1");   // n_alt_count: the normal pair's alternate mate
    EXPECT_NE(r[49].find("alt_allele_in_normal"), std::string::npos) << r[49];
    // Tumor depth at the site counts every single (noisy ones too) and nothing of the disagreeing pair.
    const std::string td = testsupport::readFile(dir.file("td"));
    EXPECT_EQ(td.rfind("track type=wiggle_0 name=SomaticCoverage\nfixedStep chrom=chr1 start=106 step=1\n", 0), 0u)
        << td.substr(0, 200);
    std::istringstream tin(td);
    int pos = 0, depthAtSite = -1;
    bool sawN = false;
    while (std::getline(tin, line)) {
        if (line.rfind("track", 0) == 0) continue;
        if (line.rfind("fixedStep", 0) == 0) {
            pos = std::stoi(line.substr(line.find("start=") + 6));
            continue;
        }
        if (pos == site + 1) depthAtSite = std::stoi(line);
        if (pos == 301) sawN = true;
        ++pos;
    }
    EXPECT_EQ(depthAtSite, 40);
    EXPECT_FALSE(sawN);
}

// ---- the caller through the driver ----------------------------------------------------------------------------

class TNsnvRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("bcftools") || !testsupport::haveTool("samtools")) return;
        tools = true;
        const std::string src = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/";
        data = testsupport::generatedFixture("somatic-data", "/usr/bin/python3 " + src + "onco/somatic_fixture.py",
                                             {src + "onco/somatic_fixture.py", src + "vcall/genotyper_fixture.py"});
    }
    void SetUp() override {
        if (!tools) GTEST_SKIP() << "bcftools and samtools are needed";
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
    // Runs TNsnv with every output under the prefix tag.
    void call(const std::string& driverArgs, const std::string& tag, const std::string& algoArgs = "") {
        const std::string p = dir.file(tag);
        EXPECT_EQ(driver(driverArgs + " -r " + ref + pair() + " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL" +
                         " --call_stats_out " + p + ".cs --stdcov_out " + p + ".std --q20cov_out " + p + ".q20" +
                         " --power_out " + p + ".pow --tumor_depth_out " + p + ".td --normal_depth_out " + p + ".nd " +
                         algoArgs + " " + p + ".vcf"),
                  0)
            << log;
    }
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd << "\n" << out;
        return out;
    }
    std::string body(const std::string& vcf) { return sh("grep -v '^##TessarinCommandLine' " + vcf); }
    static std::set<std::string> lineSet(const std::string& s) {
        std::set<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }
    static inline bool tools = false;
    static inline std::string data;
    testsupport::TempDir dir;
    std::string ref, log;
};

// The somatic SNVs of the truth are PASS and no germline site is; the VCF passes bcftools; the call-stats table
// has 51 columns and one line per call; its counts match a pysam recount; the WIG depths match samtools depth.
TEST_F(TNsnvRun, CallsCountsAndTracks) {
    call("-t 2", "a");
    const std::string vcf = dir.file("a.vcf");
    EXPECT_EQ(sh("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(sh("bcftools norm -c e -f " + ref + " " + vcf + " -o /dev/null 2>&1 | grep -v '^Lines' || true"), "");
    if (testsupport::haveTool("vcf-validator")) EXPECT_EQ(sh("vcf-validator " + vcf + " 2>&1"), "");
    const std::set<std::string> pass =
        lineSet(sh("bcftools view -H -f PASS " + vcf + " | awk '{print $1\":\"$2\":\"$4\":\"$5}'"));
    const std::set<std::string> truth =
        lineSet(sh("awk 'length($3)==1 && length($4)==1 {print $1\":\"$2\":\"$3\":\"$4}' " + file("somatic.tsv")));
    const std::set<std::string> germline = lineSet(sh("awk '{print $1\":\"$2}' " + file("germline.tsv")));
    ASSERT_GT(truth.size(), 15u);
    size_t found = 0;
    for (const std::string& t : truth) found += pass.count(t);
    EXPECT_GE(found, truth.size() * 95 / 100);
    for (const std::string& p : pass) EXPECT_EQ(germline.count(p.substr(0, p.find(':', 5))), 0u) << p;
    EXPECT_LE(pass.size(), truth.size() + 1);

    const std::string cs = dir.file("a.cs");
    EXPECT_EQ(sh("head -1 " + cs), "##tesarin TNsnv\n");
    EXPECT_EQ(sh("awk -F'\\t' 'NR>1{print NF}' " + cs + " | sort -u"), "51\n");
    EXPECT_EQ(sh("awk 'NR>2' " + cs + " | wc -l"), sh("grep -vc '^#' " + vcf));
    EXPECT_EQ(sh("awk -F'\\t' 'NR>2 && $51==\"KEEP\" && $50==\"\"' " + cs + " | wc -l"),
              std::to_string(pass.size()) + "\n");

    const std::string oracle = "/usr/bin/python3 " + kSrc + "tnsnv_oracle.py ";
    std::string out = sh(oracle + "recount " + cs + " " + file("tumor.bam") + " " + file("normal.bam") + " " + ref +
                         " 5 200 7");
    int loci = 0, exact = 0, within = 0;
    ASSERT_EQ(sscanf(out.substr(out.rfind("loci")).c_str(), "loci %d exact %d within1 %d", &loci, &exact, &within), 3)
        << out;
    EXPECT_GT(loci, 20);
    EXPECT_EQ(within, loci) << out;
    EXPECT_GE(exact, loci * 95 / 100) << out;

    // Depths against samtools depth -s; every position where they differ matches a pysam recount under the pair
    // rules (the tumor leaves out overlapping mates that disagree).
    for (const char* sample : {"normal", "tumor"}) {
        const std::string track = dir.file(std::string("a.") + (sample[0] == 'n' ? "nd" : "td"));
        out = sh(oracle + "wig " + track + " " + file(std::string(sample) + ".bam") + " 5 " + ref + " " + sample);
        int n = 0, agree = 0, differ = 0, checked = 0, recounted = 0;
        ASSERT_EQ(sscanf(out.c_str(), "positions %d agree %d differing %d checked %d recounted %d", &n, &agree,
                         &differ, &checked, &recounted),
                  5)
            << out;
        EXPECT_GT(n, 10000);
        EXPECT_GE(agree, n * 97 / 100) << sample << " " << out;
        EXPECT_EQ(recounted, checked) << sample << " " << out;
    }
    for (const char* t : {".std", ".q20", ".pow"}) {
        const std::string track = testsupport::readFile(dir.file(std::string("a") + t));
        EXPECT_EQ(track.rfind("track type=wiggle_0 name=SomaticCoverage\nfixedStep chrom=chr1 start=", 0), 0u) << t;
    }
}

// Thread counts and piece sizes write the same bytes; three shards merged with merge_vcf and merge_txt give the
// unsharded VCF and call-stats table.
TEST_F(TNsnvRun, ThreadsShardsAndMerge) {
    call("-t 1", "one");
    call("-t 8", "eight");
    call("-t 4 --traverse_param 1000", "small");
    for (const char* x : {".cs", ".std", ".q20", ".pow", ".td", ".nd"}) {
        const std::string a = testsupport::readFile(dir.file(std::string("one") + x));
        EXPECT_EQ(a, testsupport::readFile(dir.file(std::string("eight") + x))) << x;
        EXPECT_EQ(a, testsupport::readFile(dir.file(std::string("small") + x))) << x;
    }
    const std::string one = body(dir.file("one.vcf"));
    EXPECT_EQ(one, body(dir.file("eight.vcf")));
    EXPECT_EQ(one, body(dir.file("small.vcf")));

    call("-t 2 --shard chr1:1-5123", "s1");
    call("-t 2 --shard chr1:5124-12000", "s2");
    call("-t 2 --shard chr2", "s3");
    const std::string parts = " " + dir.file("s1") + ".X " + dir.file("s2") + ".X " + dir.file("s3") + ".X";
    auto with = [&](const std::string& ext) {
        std::string s = parts;
        for (size_t p; (p = s.find(".X")) != std::string::npos;) s.replace(p, 2, ext);
        return s;
    };
    ASSERT_EQ(driver("--algo TNsnv --merge " + dir.file("m.vcf") + with(".vcf")), 0) << log;
    ASSERT_EQ(driver("--algo TNsnv --merge --merge_vcf " + dir.file("m2.vcf") + with(".vcf")), 0) << log;
    ASSERT_EQ(driver("--algo TNsnv --merge --merge_txt " + dir.file("m.cs") + with(".cs")), 0) << log;
    EXPECT_EQ(sh("grep -v '^##' " + dir.file("m.vcf")), sh("grep -v '^##' " + dir.file("one.vcf")));
    EXPECT_EQ(sh("grep -v '^##' " + dir.file("m2.vcf")), sh("grep -v '^##' " + dir.file("one.vcf")));
    EXPECT_EQ(testsupport::readFile(dir.file("m.cs")), testsupport::readFile(dir.file("one.cs")));
    // Plain partial files merge into a compressed, indexed output, and a mix of both kinds into either.
    ASSERT_EQ(driver("--algo TNsnv --merge --merge_vcf " + dir.file("m3.vcf.gz") + with(".vcf")), 0) << log;
    EXPECT_EQ(sh("zcat " + dir.file("m3.vcf.gz") + " | grep -v '^##'"), sh("grep -v '^##' " + dir.file("one.vcf")));
    EXPECT_EQ(sh("tabix " + dir.file("m3.vcf.gz") + " chr1:5000-5200 | cut -f1-5"),
              sh("awk '$1 == \"chr1\" && $2 >= 5000 && $2 <= 5200' " + dir.file("one.vcf") + " | cut -f1-5"));
    sh("bgzip -c " + dir.file("s2.vcf") + " > " + dir.file("s2g.vcf.gz"));
    const std::string mixed = " " + dir.file("s1.vcf") + " " + dir.file("s2g.vcf.gz") + " " + dir.file("s3.vcf");
    ASSERT_EQ(driver("--algo TNsnv --merge --merge_vcf " + dir.file("m4.vcf") + mixed), 0) << log;
    EXPECT_EQ(sh("grep -v '^##' " + dir.file("m4.vcf")), sh("grep -v '^##' " + dir.file("one.vcf")));
    // Each shard's track starts its own run at the shard's first covered position.
    EXPECT_EQ(sh("grep -m1 fixedStep " + dir.file("s2.td")), "fixedStep chrom=chr1 start=5124 step=1\n");
}

// more_info_in_vcf names the reasons in FILTER and writes QUAL, NLOD and TLOD; verbose_wiggle_file puts a
// fixedStep line before every value; dbSNP, COSMIC and panel sites; a tumor-only run has one sample column and
// "none" for the normal name.
TEST_F(TNsnvRun, VariantsOfTheOutputs) {
    const std::string p = dir.file("v");
    ASSERT_EQ(driver("-t 2 -r " + ref + pair() + " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL "
                     "--more_info_in_vcf --verbose_wiggle_file --tumor_depth_out " + p + ".td " + p + ".vcf"),
              0)
        << log;
    EXPECT_EQ(sh("bcftools view " + p + ".vcf 2>&1 >/dev/null"), "");
    const std::string filters = sh("bcftools query -f '%FILTER\\n' " + p + ".vcf | sort -u");
    EXPECT_NE(filters.find("PASS\n"), std::string::npos);
    EXPECT_EQ(filters.find("REJECT"), std::string::npos) << filters;
    EXPECT_EQ(sh("bcftools query -f '%QUAL %TLOD %NLOD\\n' " + p + ".vcf | grep -c '^\\. ' || true"), "0\n");
    EXPECT_EQ(sh("awk 'NR>1 && (NR % 2 == 0) != /^fixedStep/' " + p + ".td | wc -l"), "0\n");
    EXPECT_GT(std::stoi(sh("grep -c fixedStep " + p + ".td")), 10000);

    // Germline sites given as dbSNP are marked DB and rejected as germline risks; as COSMIC sites too they are
    // DBSNP+COSMIC and no germline risk; as panel sites they are seen in the panel.
    const std::string germline = file("germline.vcf.gz");
    ASSERT_EQ(driver("-r " + ref + pair() + " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL -d " + germline +
                     " --pon " + germline + " --call_stats_out " + p + "d.cs " + p + "d.vcf"),
              0)
        << log;
    ASSERT_EQ(driver("-r " + ref + pair() + " --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " +
                     germline + " --cosmic " + germline + " --call_stats_out " + p + "c.cs " + p + "c.vcf"),
              0)
        << log;
    const std::string db = sh("awk -F'\\t' 'NR>2 && $9==\"DBSNP\"{print $50}' " + p + "d.cs | sort -u");
    EXPECT_NE(db.find("germline_risk"), std::string::npos) << db;
    EXPECT_NE(db.find("seen_in_panel_of_normals"), std::string::npos) << db;
    EXPECT_NE(sh("bcftools view -H -i 'INFO/DB=1' " + p + "d.vcf | wc -l"), "0\n");
    EXPECT_EQ(sh("bcftools view -H -i 'INFO/DB=1' -f PASS " + p + "d.vcf | wc -l"), "0\n");
    const std::string both = sh("awk -F'\\t' 'NR>2 && $9==\"DBSNP+COSMIC\"{print $50}' " + p + "c.cs | sort -u");
    EXPECT_FALSE(both.empty());
    EXPECT_EQ(both.find("germline_risk"), std::string::npos) << both;

    ASSERT_EQ(driver("-r " + ref + " -i " + file("tumor.bam") + " --algo TNsnv --tumor_sample TUMOR --call_stats_out " +
                     p + "1.cs " + p + "1.vcf"),
              0)
        << log;
    EXPECT_EQ(sh("grep '^#CHROM' " + p + "1.vcf | awk -F'\\t' '{print NF, $10}'"), "10 TUMOR\n");
    EXPECT_EQ(sh("awk -F'\\t' 'NR>2{print $7}' " + p + "1.cs | sort -u"), "none\n");
}

// Command-line and set-up errors end with status 1, the specified message and no output.
TEST_F(TNsnvRun, Errors) {
    const std::string out = dir.file("e.vcf");
    const std::string run = "-r " + ref + pair() + " --algo TNsnv ";
    struct Case {
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {run + "--tumor_sample TUMOR --normal_sample NORMAL --bogus 1 " + out, "TNsnv: unknown option "},
        {run + "--tumor_sample TUMOR --normal_sample NORMAL", "TNsnv: missing output file"},
        {run + "--tumor_sample TUMOR --normal_sample NORMAL " + out + " extra.vcf", "TNsnv: extra argument after output"},
        {run + "--merge " + out + " " + out, "TNsnv: --merge must not have input reference or bam files"},
        {"--algo TNsnv --merge " + out, "TNsnv: no partial files for merge"},
        {run + "--detect_pon " + out, "TNsnv: multiple tumor sample id"},
        {run + "--normal_sample NORMAL " + out, "TNsnv: tumor sample SM tag \"\" is not present in the bam file"},
        {run + "--tumor_sample TUMOR --normal_sample NOPE " + out,
         "TNsnv: normal sample SM tag \"NOPE\" is not present in the bam file"},
        {run + "--tumor_sample TUMOR " + out, "TNsnv: the input bam file has SM tags that are not being used"},
        {run + "--tumor_sample TUMOR --normal_sample NORMAL --min_base_qual abc " + out, "min_base_qual"},
        {run + "--tumor_sample TUMOR --normal_sample NORMAL --max_alt_mapq 300 " + out, "max_alt_mapq"},
        {"-r " + ref + " --algo TNsnv --tumor_sample TUMOR " + out, "TNsnv: Missing bam input"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
}

TEST_F(TNsnvRun, HelpListsItsOptions) {
    std::string out;
    ASSERT_EQ(runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver --help algo TNsnv 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Usage for TNsnv:"), std::string::npos) << out;
    size_t listed = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        const size_t first = l.find_first_not_of(' ');
        listed += first != std::string::npos && first > 0 && l[first] == '-' && l.find("--algo") == std::string::npos;
    }
    EXPECT_EQ(listed, 33u) << out;
}

}  // namespace
