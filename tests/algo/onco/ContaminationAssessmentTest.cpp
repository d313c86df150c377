// ContaminationAssessment: the INFO and genotype parsers, the site counter, the grid, and runs through the driver
// on a synthetic mixture: the estimate, the categories, the base report, identical outputs for any thread count
// and piece size, option errors, and the no-evidence exits that still commit every output.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/ContaminationAssessment.h"
#include "OncoDriverRun.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

TEST(ContaminationAssessment, PopulationAllelesAndGenotypes)
{
    struct Case {
        const char* info;
        bool ok;
        char major, minor;
        double maf;
    } cases[] = {
        {"AF=0.1;CEU={G=0.942,A=0.058}", true, 'G', 'A', 1 - 0.942},
        {"CEU={A=0.5,G=0.5}", true, 'G', 'A', 0.5},
        {"XCEU={A=0.2,G=0.8};X=1", true, 'G', 'A', 0.2},           // found inside a longer key
        {"X=CEU={C=0.7,T=0.3}", true, 'C', 'T', 0.3},
        // The first '{' after "CEUX" is not right after it, and the search goes on only after that '{'.
        {"CEUX=3;CEU={C=0.7,T=0.3}", false, 0, 0, 0},
        {"YRI={A=0.2,G=0.8}", false, 0, 0, 0},
        {"CEU={A0.2,G=0.8}", false, 0, 0, 0},                       // no '=' before the comma
        {"CEU={A=0.2}", false, 0, 0, 0},                            // no comma
    };
    for (const Case& c : cases) {
        PopulationAlleles a;
        EXPECT_EQ(parsePopulationAlleles(c.info, "CEU", a), c.ok) << c.info;
        if (!c.ok)
            continue;
        EXPECT_EQ(a.major, c.major) << c.info;
        EXPECT_EQ(a.minor, c.minor) << c.info;
        EXPECT_DOUBLE_EQ(a.maf, c.maf) << c.info;
    }
    EXPECT_TRUE(isHomVarGenotype("GT:AD", "1/1:0,30", 0));
    EXPECT_TRUE(isHomVarGenotype("AD:GT", "0,30:1/1\t0/1:5,5", 0));
    EXPECT_FALSE(isHomVarGenotype("GT", "1|1", 0));
    EXPECT_FALSE(isHomVarGenotype("GT", "0/1", 0));
    EXPECT_FALSE(isHomVarGenotype("AD", "1/1", 0));
    EXPECT_TRUE(isHomVarGenotype("GT", "0/1\t1/1", 1));
    EXPECT_FALSE(isHomVarGenotype("GT", "1/1", 1));

    SparseEvents ev;
    ev.init(100, 110, {101, 105, 106});
    EXPECT_EQ(ev.getEventCntBefore(100), 0u);
    EXPECT_EQ(ev.getEventCntBefore(102), 1u);
    EXPECT_EQ(ev.getEventCntBefore(110), 3u);
    EXPECT_THROW(ev.getEventCntBefore(111), RuntimeError);

    EXPECT_EQ(ContaminationAssessment::gridSize(0.1), 1001);
    EXPECT_EQ(ContaminationAssessment::gridSize(1), 101);
    EXPECT_EQ(ContaminationAssessment::gridSize(0.3), 335);
}

TEST(ContaminationAssessment, IntervalGrowth)
{
    struct Case {
        std::vector<double> W;
        int m;
        bool grown;
        int lo, hi;
    } cases[] = {
        {{0.0, 0.96, 0.04}, 1, false, 1, 1},                 // the maximum alone holds 0.95
        {{0.5, 0.3, 0.2}, 0, true, 0, 2},                    // m = 0 grows right only
        {{0.2, 0.3, 0.5}, 2, true, 0, 2},                    // at the last point it grows left
        {{0.1, 0.3, 0.4, 0.2}, 2, true, 0, 3},               // tie at the start grows left, then right, then left
        {{0.02, 0.03, 0.45, 0.45, 0.05}, 2, true, 1, 4},     // left once (tie), then right twice
        {{0.01, 0.1, 0.5, 0.39}, 2, true, 1, 3},             // 0.5 vs 0.5 ties left to 1, then 0.1 < 0.5: right
    };
    for (const Case& c : cases) {
        int lo = -1, hi = -1;
        EXPECT_EQ(ContaminationAssessment::growInterval(c.W, c.m, lo, hi), c.grown);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
    int lo = 0, hi = 0;
    EXPECT_THROW(ContaminationAssessment::growInterval({0.5, 0.2}, 0, lo, hi), RuntimeError);
}

class AssessmentRun : public OncoDriverRun {
protected:
    AssessmentRun() : OncoDriverRun({"samtools", "bgzip", "tabix"}) {}

    // 300 sites 60 bases apart on a 20 kb reference; the sample is homozygous for the population's minor allele
    // at every site; each 30-base read over a site comes from the contaminant (read group "rgB") with probability
    // `fraction`, which carries the minor allele with the population frequency.
    void makeFixture(double fraction)
    {
        std::mt19937 rng(21);
        std::string ref;
        for (int i = 0; i < 20000; ++i)
            ref += "ACGT"[rng() & 3];
        refPath = dir.file("ref.fa");
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60)
            fa += ref.substr(i, 60) + "\n";
        testsupport::writeFile(refPath, fa);
        std::string pop = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                          "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::string gt = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n";
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:rgA\tSM:A\n@RG\tID:rgB\tSM:B\n";
        std::uniform_real_distribution<double> u(0, 1);
        int n = 0;
        for (int s = 0; s < 300; ++s) {
            const int pos = 200 + 60 * s;
            const char major = ref[pos];
            const char minor = "ACGT"[(std::string("ACGT").find(major) + 1 + rng() % 3) % 4];
            const double maf = 0.05 + 0.4 * u(rng);
            char info[128];
            snprintf(info, sizeof info, "AF=%.3f;CEU={%c=%.4f,%c=%.4f};X_AF=0.9", maf, major, 1 - maf, minor, maf);
            pop += "chr1\t" + std::to_string(pos + 1) + "\t.\t" + major + "\t" + minor + "\t.\t.\t" + info + "\n";
            gt += "chr1\t" + std::to_string(pos + 1) + "\t.\t" + major + "\t" + minor + "\t.\t.\t.\tGT\t1/1\n";
            for (int r = 0; r < 60; ++r) {
                const int start = pos - static_cast<int>(rng() % 30);
                std::string seq = ref.substr(start, 30);
                const bool contaminant = u(rng) < fraction;
                seq[pos - start] = contaminant ? (u(rng) < maf ? minor : major) : minor;
                sam += "r" + std::to_string(n++) + "\t0\tchr1\t" + std::to_string(start + 1) + "\t60\t30M\t*\t0\t0\t" +
                       seq + "\t" + std::string(30, 'I') + "\tRG:Z:" + (contaminant ? "rgB" : "rgA") + "\n";
            }
        }
        popPath = dir.file("pop.vcf");
        gtPath = dir.file("gt.vcf");
        testsupport::writeFile(popPath, pop);
        testsupport::writeFile(gtPath, gt);
        bam = dir.file("mix.bam");
        testsupport::writeFile(dir.file("mix.sam"), sam);
        ASSERT_EQ(runCommand("samtools faidx " + refPath + " && bgzip -f " + popPath + " && tabix -p vcf " + popPath +
                             ".gz && bgzip -f " + gtPath + " && tabix -p vcf " + gtPath + ".gz && samtools sort -o " +
                             bam + " " + dir.file("mix.sam") + " 2>/dev/null && samtools index " + bam),
                  0);
        popPath += ".gz";
        gtPath += ".gz";
    }

    std::string args(const std::string& extra) const
    {
        return "-r " + refPath + " -i " + bam + " --algo ContaminationAssessment --pop_vcf " + popPath +
               " --genotype_vcf " + gtPath + " " + extra;
    }

    static std::vector<std::vector<std::string>> table(const std::string& path)
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(testsupport::readFile(path));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream l(line);
            for (std::string x; std::getline(l, x, '\t');)
                f.push_back(x);
            out.push_back(f);
        }
        return out;
    }

    std::string refPath, popPath, gtPath, bam;
};

TEST_F(AssessmentRun, EstimatesTheMixtureAndTellsTheReadGroupsApart)
{
    makeFixture(0.05);
    ASSERT_EQ(driver("-t 2 " + args("--base_report " + dir.file("base.txt") + " " + dir.file("meta.txt"))), 0) << log;
    const auto meta = table(dir.file("meta.txt"));
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta[0][0], "name");
    EXPECT_EQ(meta[1][0], "META");
    EXPECT_EQ(meta[1][1], "CEU");
    EXPECT_EQ(meta[1][2], "n/a");
    const double estimate = std::stod(meta[1][3]);
    EXPECT_NEAR(estimate, 5.0, 0.75);
    EXPECT_LE(std::stod(meta[1][5]), estimate);
    EXPECT_GE(std::stod(meta[1][6]), estimate);
    EXPECT_EQ(meta[1][7], "300");
    const auto base = table(dir.file("base.txt"));
    ASSERT_EQ(base.size(), 301u);
    EXPECT_EQ(base[0][0], "lane");
    EXPECT_EQ(base[1][0], "META");
    EXPECT_EQ(base[1][2], "201");

    ASSERT_EQ(driver("-t 2 " + args("--type READGROUP " + dir.file("rg.txt"))), 0) << log;
    const auto rg = table(dir.file("rg.txt"));
    ASSERT_EQ(rg.size(), 3u);
    EXPECT_EQ(rg[1][0], "rgA");
    EXPECT_EQ(rg[2][0], "rgB");
    EXPECT_LT(std::stod(rg[1][3]), 0.5);
    EXPECT_GT(std::stod(rg[2][3]), 50.0);

    // Any thread count and piece size: the same report and base report.
    ASSERT_EQ(driver("-t 1 " + args("--base_report " + dir.file("b1.txt") + " " + dir.file("m1.txt"))), 0) << log;
    ASSERT_EQ(driver("-t 4 --traverse_param 3701 " + args("--base_report " + dir.file("b4.txt") + " " + dir.file("m4.txt"))),
              0)
        << log;
    EXPECT_EQ(testsupport::readFile(dir.file("m1.txt")), testsupport::readFile(dir.file("meta.txt")));
    EXPECT_EQ(testsupport::readFile(dir.file("m4.txt")), testsupport::readFile(dir.file("meta.txt")));
    EXPECT_EQ(testsupport::readFile(dir.file("b1.txt")), testsupport::readFile(dir.file("base.txt")));
    EXPECT_EQ(testsupport::readFile(dir.file("b4.txt")), testsupport::readFile(dir.file("base.txt")));
    // A grid of 10,001 points, summed at close in stretches whose width follows the thread count.
    ASSERT_EQ(driver("-t 1 " + args("--precision 0.01 " + dir.file("f1.txt"))), 0) << log;
    ASSERT_EQ(driver("-t 3 " + args("--precision 0.01 " + dir.file("f3.txt"))), 0) << log;
    EXPECT_EQ(testsupport::readFile(dir.file("f1.txt")), testsupport::readFile(dir.file("f3.txt")));
    EXPECT_NEAR(std::stod(table(dir.file("f1.txt"))[1][3]), estimate, 0.2);
}

TEST_F(AssessmentRun, ErrorsAndEmptyRuns)
{
    makeFixture(0.02);
    const std::string out = dir.file("out.txt");
    struct Case {
        std::string extra, message;
    } cases[] = {
        {"--type readgroup " + out, "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) readgroup"},
        {"--precision 0 " + out, "ContaminationAssessment: precision val 0 is out of range (0, 100]"},
        {"--precision -1 " + out, "ContaminationAssessment: precision val -1 is out of range (0, 100]"},
        {"", "ContaminationAssessment: missing output file"},
        {out + " other", "ContaminationAssessment: extra argument after output"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(args(c.extra)), 1) << c.extra;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // No entry for the population: status 1, the report holds its header, and the other algo's output is whole.
    const std::string copy = dir.file("copy.bam");
    EXPECT_EQ(driver(args("--population YRI " + out) + " --algo ReadWriter " + copy), 1) << log;
    EXPECT_NE(log.find("no valid site having variant for population YRI"), std::string::npos) << log;
    EXPECT_EQ(table(out).size(), 1u);
    EXPECT_EQ(runCommand("samtools quickcheck " + copy), 0);
    // Too few bases for the category: no line, status 4.
    EXPECT_EQ(driver(args("--min_basecount 100000000 " + out)), 4) << log;
    EXPECT_NE(log.find("is smaller than 100000000 for category META"), std::string::npos) << log;
    EXPECT_EQ(table(out).size(), 1u);
}

} // namespace
