// OrientationBias through the driver: a clean BAM and one with G>T planted in F1R2 reads at AGC sites, the prior
// table's folding, thread-count and piece-size independence, the kept evidence files, and the option errors.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/OrientationBias.h"
#include "algo/onco/OrientationBiasModel.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "OncoDriverRun.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

class OrientationBiasRun : public OncoDriverRun {
protected:
    OrientationBiasRun() : OncoDriverRun({"samtools"}) {}

    // A 20 kb random reference and 100-base pairs at about 40x (mapping quality 60); with `artifact` a G read
    // as T in 5% of the F1R2 reads over every AGC site.
    std::string makeBam(const std::string& stem, bool artifact)
    {
        std::mt19937 rng(5);
        if (ref.empty()) {
            for (int i = 0; i < 20000; ++i)
                ref += "ACGT"[rng() & 3];
            std::string fa = ">chr1\n";
            for (size_t i = 0; i < ref.size(); i += 60)
                fa += ref.substr(i, 60) + "\n";
            refPath = dir.file("ref.fa");
            testsupport::writeFile(refPath, fa);
            EXPECT_EQ(runCommand("samtools faidx " + refPath), 0);
        }
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:rg1\tSM:tumor\n"
                          "@RG\tID:rg2\tSM:other\n";
        std::uniform_real_distribution<double> u(0, 1);
        int n = 0;
        auto read = [&](int flag, int pos, int matePos, int tlen, bool f1r2) {
            std::string seq = ref.substr(pos, 100);
            if (artifact && f1r2)
                for (int i = 1; i + 1 < 100; ++i)
                    if (ref.compare(pos + i - 1, 3, "AGC") == 0 && u(rng) < 0.05)
                        seq[i] = 'T';
            sam += "p" + std::to_string(n / 2) + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) +
                   "\t60\t100M\t=\t" + std::to_string(matePos + 1) + "\t" + std::to_string(tlen) + "\t" + seq + "\t" +
                   std::string(100, 'I') + "\tRG:Z:rg1\n";
            ++n;
        };
        for (int pos = 0; pos + 300 <= 20000; pos += 5) {
            const int mate = pos + 200;
            if (rng() & 1) {  // read 1 forward: both reads F1R2
                read(99, pos, mate, 300, true);
                read(147, mate, pos, -300, true);
            } else {          // read 1 reverse: both F2R1
                read(163, pos, mate, 300, false);
                read(83, mate, pos, -300, false);
            }
        }
        // A read of another sample with mismatches everywhere changes nothing.
        std::string junk(100, 'T');
        sam += "x\t0\tchr1\t5001\t60\t100M\t*\t0\t0\t" + junk + "\t" + std::string(100, 'I') + "\tRG:Z:rg2\n";
        const std::string bam = dir.file(stem + ".bam");
        testsupport::writeFile(dir.file(stem + ".sam"), sam);
        EXPECT_EQ(runCommand("samtools sort -o " + bam + " " + dir.file(stem + ".sam") + " 2>/dev/null && samtools index " +
                             bam),
                  0);
        return bam;
    }

    // Rows of a prior table: context -> the twelve priors.
    static std::map<std::string, std::vector<double>> rows(const std::string& path)
    {
        std::map<std::string, std::vector<double>> out;
        std::istringstream in(testsupport::readFile(path));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line.rfind("context", 0) == 0)
                continue;
            std::istringstream f(line);
            std::string context, rc;
            f >> context >> rc;
            std::vector<double> v(12);
            for (double& x : v)
                f >> x;
            out[context] = v;
        }
        return out;
    }

    std::string ref, refPath;
};

TEST_F(OrientationBiasRun, FindsThePlantedArtifactAndFoldsTheTable)
{
    const std::string clean = makeBam("clean", false), dirty = makeBam("dirty", true);
    const std::string cleanOut = dir.file("clean.tsv"), dirtyOut = dir.file("dirty.tsv");
    ASSERT_EQ(driver("-t 2 -r " + refPath + " -i " + clean + " --algo OrientationBias --tumor_sample tumor " + cleanOut),
              0)
        << log;
    ASSERT_EQ(driver("-t 2 -r " + refPath + " -i " + dirty + " --algo OrientationBias --tumor_sample tumor " + dirtyOut),
              0)
        << log;
    const auto cleanRows = rows(cleanOut), dirtyRows = rows(dirtyOut);
    ASSERT_EQ(cleanRows.size(), 64u);
    for (const auto& [context, p] : cleanRows)
        for (int s = 0; s < 8; ++s)
            EXPECT_LT(p[s], 0.01) << context << " " << s;
    // The planted context's F1R2 G>T prior is the largest artifact prior of the 32 and far above the clean one.
    double largest = 0;
    std::string where;
    for (const std::string& c : OrientationContexts::canonicalContexts())
        for (int s = 0; s < 8; ++s)
            if (dirtyRows.at(c)[s] > largest) {
                largest = dirtyRows.at(c)[s];
                where = c + std::to_string(s);
            }
    EXPECT_EQ(where, "AGC3");
    EXPECT_GE(dirtyRows.at("AGC")[3], 20 * cleanRows.at("AGC")[3]);
    // The reverse complement GCT holds it as F2R1 C>A.
    EXPECT_EQ(dirtyRows.at("GCT")[4], dirtyRows.at("AGC")[3]);
    for (const auto& [context, p] : dirtyRows) {
        const std::vector<double>& q = dirtyRows.at(OrientationContexts::reverseComplement(context));
        for (int s = 0; s < 8; ++s)
            EXPECT_EQ(p[s], q[7 - s]) << context;
        for (int s = 8; s < 12; ++s)
            EXPECT_EQ(p[s], q[s]) << context;
    }
    OrientationBiasModel model;
    model.initStateDistributions();
    model.loadPriorTable(dirtyOut.c_str(), "tumor");
    EXPECT_EQ(model.priors.size(), 64u);
}

TEST_F(OrientationBiasRun, SameTablesForAnyThreadCountAndPieceSize)
{
    const std::string bam = makeBam("dirty", true);
    const std::string base = "-r " + refPath + " -i " + bam;
    ASSERT_EQ(driver("-t 1 " + base + " --algo OrientationBias --tumor_sample tumor --f1r2_stats " + dir.file("a") +
                     " " + dir.file("a.tsv")),
              0)
        << log;
    ASSERT_EQ(driver("-t 4 --traverse_param 3001 " + base + " --algo OrientationBias --tumor_sample tumor --f1r2_stats " +
                     dir.file("b") + " " + dir.file("b.tsv")),
              0)
        << log;
    for (const char* suffix : {".tsv", ".ref_histogram", ".alt_histogram", ".alt_table"}) {
        const std::string a = testsupport::readFile(dir.file(std::string("a") + suffix));
        EXPECT_FALSE(a.empty()) << suffix;
        EXPECT_EQ(a, testsupport::readFile(dir.file(std::string("b") + suffix))) << suffix;
    }
    // The histogram files list every key, also those without counts; the deepest bin is max_depth.
    const std::string alt = testsupport::readFile(dir.file("a.alt_histogram"));
    EXPECT_EQ(alt.rfind("## htsjdk.samtools.metrics.StringHeader\n# tumor\n\n## HISTOGRAM    java.lang.Integer\ndepth\t"
                        "AAA_C_F1R2\tAAA_C_F2R1\t",
                        0),
              0u);
    EXPECT_NE(alt.find("\n200\t"), std::string::npos);
    const std::string table = testsupport::readFile(dir.file("a.alt_table"));
    EXPECT_EQ(table.rfind("#<METADATA>SAMPLE=tumor\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", 0),
              0u);
}

// Which positions are sites and which bases count: the contig's first and last bases are never sites, a base of
// quality exactly min_base_qual does not count, a site's median mapping quality must reach min_median_map_qual,
// and every depth above max_depth lands in the max_depth bin.
TEST_F(OrientationBiasRun, SitesBasesAndDepthBins)
{
    std::mt19937 rng(2);
    for (int i = 0; i < 300; ++i)
        ref += "ACGT"[rng() & 3];
    refPath = dir.file("small.fa");
    testsupport::writeFile(refPath, ">c\n" + ref + "\n");
    ASSERT_EQ(runCommand("samtools faidx " + refPath), 0);
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c\tLN:300\n@RG\tID:g\tSM:tumor\n";
    int n = 0;
    auto reads = [&](int pos, int len, char qual, std::vector<int> mapqs = std::vector<int>(10, 60)) {
        for (int mapq : mapqs)
            sam += "r" + std::to_string(n++) + "\t0\tc\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
                   "\t" + std::to_string(len) + "M\t*\t0\t0\t" + ref.substr(pos, len) + "\t" +
                   std::string(len, qual) + "\tRG:Z:g\n";
    };
    reads(0, 30, 'I');    // sites 1..29: position 0 has no left neighbour
    reads(270, 30, 'I');  // sites 270..298
    reads(100, 50, 'I');  // 50 sites
    reads(200, 50, '5');  // quality 20 = min_base_qual: nothing counts
    // Median mapping quality against min_median_map_qual 50: (40 + 60) / 2 = 50 counts, (40 + 59) / 2 = 49 does not,
    // 55 counts; the steps of 100 bases mix these with the mapping quality 60 of the other reads.
    reads(35, 30, 'I', {40, 60, 40, 60, 40, 60, 40, 60, 40, 60});
    reads(160, 30, 'I', {40, 59, 40, 59, 40, 59, 40, 59, 40, 59});
    reads(65, 30, 'I', {30, 30, 30, 30, 55, 55, 55, 60, 60, 60});
    testsupport::writeFile(dir.file("small.sam"), sam);
    const std::string bam = dir.file("small.bam");
    ASSERT_EQ(runCommand("samtools sort -o " + bam + " " + dir.file("small.sam") + " 2>/dev/null && samtools index " + bam),
              0);
    ASSERT_EQ(driver("-t 3 --traverse_param 100 -r " + refPath + " -i " + bam +
                     " --algo OrientationBias --tumor_sample tumor --max_depth 5 --trim_itr_errors 0 --f1r2_stats " +
                     dir.file("s") + " " + dir.file("s.tsv")),
              0)
        << log;
    std::istringstream in(testsupport::readFile(dir.file("s.ref_histogram")));
    std::map<std::string, long> rowSums;
    int columns = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("depth", 0) == 0)
            columns = static_cast<int>(std::count(line.begin(), line.end(), '\t'));
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
            continue;
        std::istringstream f(line);
        std::string depth;
        f >> depth;
        long sum = 0;
        for (long x; f >> x;)
            sum += x;
        rowSums[depth] = sum;
    }
    EXPECT_EQ(columns, 64);
    EXPECT_EQ(rowSums.size(), 5u);
    EXPECT_EQ(rowSums["5"], 29 + 29 + 50 + 30 + 30);
    EXPECT_EQ(rowSums["1"] + rowSums["2"] + rowSums["3"] + rowSums["4"], 0);
}

// A site deeper than 65,535 reads keeps its exact counts (the engine packs counts in 16 bits between widenings).
TEST_F(OrientationBiasRun, DeepSiteCounts)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i)
        ref += "ACGT"[rng() & 3];
    refPath = dir.file("deep.fa");
    testsupport::writeFile(refPath, ">c\n" + ref + "\n");
    ASSERT_EQ(runCommand("samtools faidx " + refPath), 0);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:200\n@RG\tID:g\tSM:tumor\n";
    const std::string quals(30, 'I');
    std::string alt = ref.substr(100, 30);
    alt[10] = alt[10] == 'A' ? 'C' : 'A';
    const int kReads = 70000;
    int refF1R2 = 0, altF1R2 = 0;
    for (int i = 0; i < kReads; ++i) {
        // Every third read reverse (F1R2, being unpaired); the last two carry the alternative.
        const bool reverse = i % 3 == 0, carriesAlt = i >= kReads - 2;
        (carriesAlt ? altF1R2 : refF1R2) += reverse ? 1 : 0;
        sam += "r" + std::to_string(i) + (reverse ? "\t16" : "\t0") + "\tc\t101\t60\t30M\t*\t0\t0\t" +
               (carriesAlt ? alt : ref.substr(100, 30)) + "\t" + quals + "\tRG:Z:g\n";
    }
    testsupport::writeFile(dir.file("deep.sam"), sam);
    const std::string bam = dir.file("deep.bam");
    ASSERT_EQ(runCommand("samtools view -b -o " + bam + " " + dir.file("deep.sam") + " && samtools index " + bam), 0);
    ASSERT_EQ(driver("-t 1 -r " + refPath + " -i " + bam +
                     " --algo OrientationBias --tumor_sample tumor --trim_itr_errors 0 "
                     "--f1r2_stats " + dir.file("d") + " " + dir.file("d.tsv")),
              0)
        << log;
    const std::string row = ref.substr(109, 3) + "\t" + std::to_string(kReads - 2) + "\t2\t" +
                            std::to_string(refF1R2) + "\t" + std::to_string(altF1R2) + "\t" +
                            std::to_string(kReads) + "\t" + alt[10] + "\n";
    const std::string table = testsupport::readFile(dir.file("d.alt_table"));
    EXPECT_NE(table.find("\n" + row), std::string::npos) << table;
}

TEST_F(OrientationBiasRun, OptionErrorsLeaveNoFile)
{
    const std::string bam = makeBam("clean", false);
    const std::string out = dir.file("out.tsv");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"", "OrientationBias: Missing tumor sample name"},
        {"--tumor_sample nobody", "OrientationBias: sample name not found: nobody."},
        {"--tumor_sample tumor --max_depth 0", "OrientationBias: max_depth value 0 is not an integer >= 1."},
        {"--tumor_sample tumor --min_base_qual x", "OrientationBias: Invalid min_base_qual value x."},
        {"--tumor_sample tumor --trim_itr_errors 2", "OrientationBias: trim_itr_errors value 2 is out of range [0, 1]."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver("-r " + refPath + " -i " + bam + " --algo OrientationBias " + c.args + " " + out), 1) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(driver("-r " + refPath + " -i " + bam + " --algo OrientationBias --tumor_sample tumor --f1r2_stats " +
                     dir.file("k") + " " + out + " x"),
              1);
    EXPECT_NE(log.find("OrientationBias: extra argument after output"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("k.alt_table")));
}


// A site's median mapping-quality test against the sorted list's median: odd and even counts, the two middle
// values on both sides of the threshold (their truncated mean decides), with and without a main value, which the
// engine counts without adding.
TEST(OrientationMapQuals, MedianAgainstTheSortedList)
{
    auto median = [](std::vector<int32_t> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : static_cast<int32_t>((int64_t(v[n / 2 - 1]) + v[n / 2]) / 2);
    };
    std::vector<std::vector<int32_t>> cases = {{}, {60}, {60, 60, 20}, {60, 20}, {20, 60, 60, 20}, {0, 255},
                                               {40, 60}, {40, 59}, {39, 61}, {49, 50, 51, 52}, {48, 60, 52, 60},
                                               {60, 59, 58, 57, 56, 55}, {1, 2, 3, 4, 5, 6, 7, 8, 60, 60, 60, 2}};
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        std::vector<int32_t> v(1 + rng() % 30);
        for (int32_t& q : v)
            q = rng() % 3 == 0 ? static_cast<int32_t>(40 + rng() % 25) : 60;
        cases.push_back(v);
    }
    for (const std::vector<int32_t>& v : cases)
        for (int32_t threshold : {0, 20, 50, 51, 60, 61})
            for (int32_t mainValue : {-1, 50, 60}) {
                if (mainValue >= 0 && mainValue < threshold)
                    continue;  // the engine's main value always reaches the threshold
                OrientationMapQuals m;
                for (int32_t q : v)
                    m.add(q, mainValue, threshold);
                EXPECT_EQ(m.medianAtLeast(int64_t(v.size()), mainValue, threshold), median(v) >= threshold)
                    << ::testing::PrintToString(v) << " threshold " << threshold << " main " << mainValue;
            }
}

// The alt table read back: comments anywhere, the header, white-space separated fields, rows turned to their
// canonical context, rows of no context or with too few fields dropped, a last line without its line end; the
// same rows in the same order for any block size (lines cut across blocks and parts) and with a pool.
TEST(OrientationAltTable, ReadsTheSameRowsInAnyBlockSize)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("t.alt_table");
    testsupport::writeFile(path, "#<METADATA>SAMPLE=t\n#more\n"
                                 "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n"
                                 "AGC\t10\t3\t4\t1\t13\tT\n"
                                 "GCT\t8\t2\t5\t2\t10\tA\n"
                                 "# between rows\n"
                                 "ACGTT  5 2 1 1\t7 C\r\n"
                                 "agc\t1\t2\t1\t1\t3\tT\n"
                                 "NGC\t1\t2\t1\t1\t3\tT\n"
                                 "AAA\t1\t2\n"
                                 "\n"
                                 "TTT\t4\t2\t1\t0\t6\tG");
    struct Row {
        const char* context;
        int refCount, altCount, refF1R2, altF1R2, depth;
        char alt;
    };
    const std::vector<Row> expected = {{"AAA", 4, 2, 3, 2, 6, 'C'},
                                       {"ACG", 5, 2, 1, 1, 7, 'C'},
                                       {"AGC", 10, 3, 4, 1, 13, 'T'},
                                       {"AGC", 8, 2, 3, 0, 10, 'T'}};
    thread_coop pool;
    pool.start(3);
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool})
        for (size_t block : {1, 2, 3, 7, 20, 64, 1 << 20}) {
            const auto table = readOrientationAltTable("OrientationBias", path.c_str(), p, block);
            ASSERT_EQ(table.size(), 32u);
            std::vector<Row> rows;
            for (const auto& [context, sites] : table)
                for (const OrientationSite& s : sites) {
                    EXPECT_EQ(s.context, context);
                    rows.push_back({context.c_str(), s.refCount, s.altCount, s.refF1R2, s.altF1R2, s.depth, s.alt});
                }
            ASSERT_EQ(rows.size(), expected.size()) << block;
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_STREQ(rows[i].context, expected[i].context) << block << " row " << i;
                EXPECT_EQ(std::vector<int>({rows[i].refCount, rows[i].altCount, rows[i].refF1R2, rows[i].altF1R2,
                                            rows[i].depth, rows[i].alt}),
                          std::vector<int>({expected[i].refCount, expected[i].altCount, expected[i].refF1R2,
                                            expected[i].altF1R2, expected[i].depth, expected[i].alt}))
                    << block << " row " << i;
            }
        }
    pool.stop();
    EXPECT_THROW(readOrientationAltTable("OrientationBias", dir.file("none").c_str(), nullptr), InvalidArgument);
}

} // namespace
