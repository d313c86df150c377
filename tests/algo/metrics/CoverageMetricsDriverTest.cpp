// CoverageMetrics and WgsMetricsAlgo run through the driver on a hand-made BAM whose every read shows one
// counting rule: overlapping mates under each count_type, a deletion, N reference bases, short fragments, reads
// without qualities, duplicates, low mapping quality; option errors and their exit status; outputs that do not
// depend on threads or piece sizes. (Depth against samtools/mosdepth and the tables against picard on
// simulated data: scripts/compare-coverage.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::writeFile;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

class CoverageRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        std::mt19937 rng(5);
        std::string chr1(3000, 'A'), chr2(2000, 'A');
        for (char& c : chr1) c = "ACGT"[rng() % 4];
        for (char& c : chr2) c = "ACGT"[rng() % 4];
        for (int i = 100; i < 110; ++i) chr1[static_cast<size_t>(i)] = 'N';
        seq = chr1;
        writeFile(dir.file("ref.fa"), ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:2000\n"
                          "@RG\tID:r1\tSM:NA1\tLB:L1\n@RG\tID:r2\tSM:NA2\tLB:L1\n";
        std::vector<std::string> reads;
        auto add = [&](const std::string& name, int flag, int pos, const std::string& cigar, int mapq, int mpos,
                       int tlen, std::string bases, const std::string& quals, const char* rg) {
            std::ostringstream s;
            s << name << '\t' << flag << "\tchr1\t" << pos << '\t' << mapq << '\t' << cigar << '\t'
              << (mpos ? "=" : "*") << '\t' << mpos << '\t' << tlen << '\t' << bases << '\t' << quals
              << "\tRG:Z:" << rg;
            reads.push_back(s.str());
        };
        auto ref = [&](int pos1, int n) { return chr1.substr(static_cast<size_t>(pos1 - 1), static_cast<size_t>(n)); };
        const std::string q100(100, 'I');
        // Mates overlapping over 251..300; the second mate disagrees at 260.
        std::string m2 = ref(251, 100);
        m2[9] = m2[9] == 'A' ? 'C' : 'A';
        add("pair", 99, 201, "100M", 60, 251, 150, ref(201, 100), q100, "r1");
        add("pair", 147, 251, "100M", 60, 201, -150, m2, q100, "r1");
        // A deletion of 551..555 in a read of NA2.
        add("del", 0, 501, "50M5D50M", 60, 0, 0, ref(501, 50) + ref(556, 50), q100, "r2");
        // Over the N reference bases 101..110.
        add("overN", 0, 91, "50M", 60, 0, 0, ref(91, 10) + std::string(10, 'A') + ref(111, 30), q100.substr(0, 50), "r1");
        // Short fragments: a forward read cut to its insert size 80; a reverse read whose mate starts 10 after it.
        add("short", 97, 1001, "100M", 60, 1001, 80, ref(1001, 100), q100, "r1");
        add("rev", 81, 1201, "100M", 60, 1211, -60, ref(1201, 100), q100, "r1");
        // No qualities, a duplicate, a mapping quality of 5.
        add("noqual", 0, 1501, "50M", 60, 0, 0, ref(1501, 50), "*", "r2");
        add("dup", 1024, 1601, "50M", 60, 0, 0, ref(1601, 50), q100.substr(0, 50), "r2");
        add("lowmq", 0, 1701, "50M", 5, 0, 0, ref(1701, 50), q100.substr(0, 50), "r2");
        std::sort(reads.begin(), reads.end(), [](const std::string& a, const std::string& b) {
            auto pos = [](const std::string& r) {
                std::istringstream s(r);
                std::string f;
                for (int i = 0; i < 4; ++i) std::getline(s, f, '\t');
                return std::stoi(f);
            };
            return pos(a) < pos(b);
        });
        for (const std::string& r : reads) sam += r + "\n";
        writeFile(dir.file("in.sam"), sam);
        ASSERT_EQ(runCommand("samtools view -b -o " + dir.file("in.bam") + " " + dir.file("in.sam") +
                             " && samtools index " + dir.file("in.bam")),
                  0);
    }

    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam") + " " +
                                args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    // The per-locus lines by locus.
    std::map<std::string, std::string> coverage(const std::string& opts, const std::string& driverOpts = "") {
        const std::string out = dir.file("cov" + std::to_string(++runs));
        EXPECT_EQ(driver(driverOpts + " --algo CoverageMetrics " + opts + " " + out), 0) << log;
        std::map<std::string, std::string> lines;
        std::istringstream s(readFile(out));
        std::string line;
        std::getline(s, line);
        header = line;
        while (std::getline(s, line)) lines[line.substr(0, line.find('\t'))] = line;
        return lines;
    }

    // The depth fields of a locus (total, average, NA1, NA2).
    static std::string depths(const std::map<std::string, std::string>& lines, const std::string& locus) {
        auto it = lines.find(locus);
        return it == lines.end() ? "<none>" : it->second.substr(it->second.find('\t') + 1);
    }

    testsupport::TempDir dir;
    std::string seq, log, header;
    int runs = 0;
};

TEST_F(CoverageRun, CountingRules) {
    auto lines = coverage("");
    EXPECT_EQ(header, "Locus\tTotal_Depth\tsample_Average_Depth\tNA1_Depth\tNA2_Depth");
    EXPECT_EQ(depths(lines, "chr1:260"), "2\t1.00\t2\t0");   // count_type 0: the overlap counts twice
    EXPECT_EQ(depths(lines, "chr1:301"), "1\t0.50\t1\t0");
    EXPECT_EQ(depths(lines, "chr1:553"), "0\t0.00\t0\t0");    // a deletion adds no depth by default
    EXPECT_EQ(lines.count("chr1:101") + lines.count("chr1:110"), 0u);   // N reference: no line
    EXPECT_EQ(depths(lines, "chr1:111"), "1\t0.50\t1\t0");
    EXPECT_EQ(depths(lines, "chr1:1080"), "1\t0.50\t1\t0");   // forward read cut at its insert size 80
    EXPECT_EQ(depths(lines, "chr1:1081"), "0\t0.00\t0\t0");
    EXPECT_EQ(depths(lines, "chr1:1210"), "0\t0.00\t0\t0");   // reverse read: nothing before its mate's start
    EXPECT_EQ(depths(lines, "chr1:1211"), "1\t0.50\t1\t0");
    EXPECT_EQ(depths(lines, "chr1:1520"), "0\t0.00\t0\t0");   // quality 255 counts nowhere
    EXPECT_EQ(depths(lines, "chr1:1620"), "0\t0.00\t0\t0");   // duplicate
    EXPECT_EQ(depths(lines, "chr1:1720"), "1\t0.50\t0\t1");
    EXPECT_EQ(depths(lines, "chr1:3000"), "0\t0.00\t0\t0");
    EXPECT_EQ(lines.count("chr1:3001"), 0u);
    EXPECT_EQ(lines.size(), 3000u - 10u + 2000u);

    lines = coverage("--count_type 1");
    EXPECT_EQ(depths(lines, "chr1:260"), "1\t0.50\t1\t0");
    EXPECT_EQ(depths(lines, "chr1:270"), "1\t0.50\t1\t0");
    lines = coverage("--count_type 2 --min_map_qual 10");
    EXPECT_EQ(depths(lines, "chr1:260"), "0\t0.00\t0\t0");   // the mates disagree
    EXPECT_EQ(depths(lines, "chr1:270"), "1\t0.50\t1\t0");
    EXPECT_EQ(depths(lines, "chr1:1720"), "0\t0.00\t0\t0");

    lines = coverage("--include_del --print_base_counts --read_flag_mask pass=dup");
    EXPECT_EQ(depths(lines, "chr1:553"), "1\t0.50\t0\tA:0 C:0 G:0 T:0 N:0 D:0\t1\tA:0 C:0 G:0 T:0 N:0 D:1");
    EXPECT_EQ(depths(lines, "chr1:1620").substr(0, 11), "1\t0.50\t0\tA:");   // duplicates let in
    lines = coverage("--ignore_del_sites --include_del --print_base_counts");
    EXPECT_EQ(depths(lines, "chr1:553"), "0\t0.00\t0\tA:0 C:0 G:0 T:0 N:0 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");
    lines = coverage("--print_base_counts --partition readgroup --partition sample,library");
    EXPECT_EQ(header, "Locus\tTotal_Depth\treadgroup_Average_Depth\tsample_library_Average_Depth\tNA1_rg_r1_Depth\t"
                      "NA1_rg_r1_base_counts\tNA2_rg_r2_Depth\tNA2_rg_r2_base_counts\tNA1_lb_L1_Depth\t"
                      "NA1_lb_L1_base_counts\tNA2_lb_L1_Depth\tNA2_lb_L1_base_counts");
    lines = coverage("--include_ref_N --omit_locus_stat");
    EXPECT_EQ(depths(lines, "chr1:105"), "1\t0.50\t1\t0");
    EXPECT_FALSE(std::filesystem::exists(dir.file("cov" + std::to_string(runs) + ".sample_cumulative_coverage_counts")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("cov" + std::to_string(runs) + ".sample_summary")));
}

TEST_F(CoverageRun, SummaryFilesAndTargets) {
    // Two intervals, the first cut into several pieces, the second repeated: one row per target.
    writeFile(dir.file("t.bed"), "chr1\t200\t400\nchr1\t200\t400\nchr1\t500\t520\n");
    std::filesystem::create_directory(dir.file("tmp"));
    // GENE1 has an exon in the first target; GENE2 no target at all; the second target overlaps no gene.
    writeFile(dir.file("genes"),
              "0\tNM_1\tchr1\t+\t150\t450\t150\t450\t1\t250,\t260,\t0\tGENE1\tcmpl\tcmpl\t0,\n"
              "0\tNM_2\tchr2\t+\t10\t90\t10\t90\t1\t10,\t90,\t0\tGENE2\tcmpl\tcmpl\t0,\n");
    ASSERT_EQ(driver("--interval " + dir.file("t.bed") + " --traverse_param 50/20 --temp_dir " + dir.file("tmp") +
                     " --algo CoverageMetrics --cov_thresh 1 --cov_thresh 1 --gene_list " + dir.file("genes") + " " +
                     dir.file("cov")),
              0)
        << log;
    const std::string rows = readFile(dir.file("cov.sample_interval_summary"));
    std::istringstream s(rows);
    std::vector<std::string> lines;
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << rows;
    EXPECT_PRED2(startsWith, lines[0], "Target\ttotal_coverage\taverage_coverage\tNA1_total_cvg\tNA1_mean_cvg\t"
                                       "NA1_granular_Q1\tNA1_granular_median\tNA1_granular_Q3\tNA1_%_above_1\t");
    // 201..400: the pair covers 201..350 once and 251..300 twice: 200 bases, depth sum 200 for NA1.
    EXPECT_EQ(lines[1], "chr1:201-400\t200\t1.00\t200\t1.00\t1\t2\t2\t75.0\t75.0\t0\t0.00\t1\t1\t1\t0.0\t0.0");
    EXPECT_PRED2(startsWith, lines[2], "chr1:501-520\t20\t1.00\t0\t0.00\t1\t1\t1\t");
    EXPECT_EQ(readFile(dir.file("cov.sample_summary")),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_1\t%_bases_above_1\n"
              "NA1\t200\t0.91\t1\t2\t2\t68.2\t68.2\nNA2\t20\t0.09\t1\t1\t1\t9.1\t9.1\nTotal\t220\t1.00\tN/A\tN/A\tN/A\n");
    const std::string empty = "\t0\t0.00\t1\t1\t1\t0.0\t0.0";
    EXPECT_EQ(readFile(dir.file("cov.sample_gene_summary")).substr(readFile(dir.file("cov.sample_gene_summary")).find('\n') + 1),
              "UNKNOWN\t20\t1.00" + empty + "\t20\t1.00\t2\t2\t2\t100.0\t100.0\n"
              "GENE1\t200\t1.00\t200\t1.00\t1\t2\t2\t75.0\t75.0" + empty + "\n"
              "GENE2\t0\t0.00" + empty + empty + "\n");
    // Every piece's temporary file was removed by the merge, so the run's temporary directory went too.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

TEST_F(CoverageRun, SameOutputForThreadsAndPieces) {
    auto run = [&](const std::string& opts) {
        EXPECT_EQ(driver(opts + " --algo CoverageMetrics --count_type 2 " + dir.file("c") + " --algo WgsMetricsAlgo " +
                         dir.file("w")),
                  0)
            << log;
        std::string w = readFile(dir.file("w"));
        return readFile(dir.file("c")) + readFile(dir.file("c.sample_interval_summary")) +
               readFile(dir.file("c.sample_statistics")) + w.substr(w.find('\n'));
    };
    const std::string one = run("-t 1");
    EXPECT_EQ(run("-t 2 --traverse_param 300/70"), one);
    EXPECT_EQ(run("-t 8 --traverse_param 1000/1000"), one);
}

TEST_F(CoverageRun, OptionErrors) {
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--algo CoverageMetrics --partition readgroup,sample OUT",
         "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with the others"},
        {"--algo CoverageMetrics --partition ,sample OUT", "CoverageMetrics: unknown partition ,sample"},
        {"--algo CoverageMetrics --histogram_scale Log OUT", "CoverageMetrics: unknown histogram_scale Log"},
        {"--algo CoverageMetrics --min_map_qual abc OUT", "CoverageMetrics: Invalid min_map_qual value abc."},
        {"--algo CoverageMetrics --histogram_bin_count 0 OUT", "CoverageMetrics: histogram_bin_count value 0"},
        {"--algo CoverageMetrics --bogus OUT", "CoverageMetrics: unknown option"},
        {"--algo CoverageMetrics --gene_list /nonexistent/genes OUT", "CoverageMetrics: failed to load /nonexistent/genes"},
        {"--algo CoverageMetrics", "CoverageMetrics: missing output file"},
        {"--algo CoverageMetrics OUT OUT2", "CoverageMetrics: extra argument after output"},
        {"--algo WgsMetricsAlgo --include_unpaired yes OUT", "WgsMetricsAlgo: set true or false for argument include_unpaired"},
        {"--algo WgsMetricsAlgo --coverage_cap 0 OUT", "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {"--algo WgsMetricsAlgo --sample_size x OUT", "WgsMetricsAlgo: Invalid sample_size value x."},
        {"--algo WgsMetricsAlgo OUT OUT2", "WgsMetricsAlgo: extra argument after output"},
    };
    const std::string out = dir.file("OUT");
    for (const Case& c : cases) {
        std::string args = c.args;
        for (size_t at; (at = args.find("OUT")) != std::string::npos;) args.replace(at, 3, dir.file("o") + "x");
        EXPECT_EQ(driver(args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("ox"))) << c.args;
    }
}

TEST_F(CoverageRun, WgsAccounting) {
    // Defaults (minimum mapping and base quality 20): the pair gives 150 positions at depth 1 with 50 overlap
    // exclusions; the deletion read (unpaired), the short-fragment reads and the others are excluded by start.
    ASSERT_EQ(driver("--traverse_param 300/100 --algo WgsMetricsAlgo --sample_size 0 " + dir.file("w")), 0) << log;
    std::istringstream s(readFile(dir.file("w")));
    std::vector<std::string> lines;
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("#TessarinCommandLine: ", 0), 0u);
    EXPECT_NE(lines[0].find(" --algo WgsMetricsAlgo --sample_size 0 "), std::string::npos);
    std::vector<std::string> f;
    std::istringstream row(lines[2]);
    for (std::string x; std::getline(row, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 28u);
    EXPECT_EQ(f[0], "4990");   // 3000 + 2000 minus 10 N
    // Kept: the pair (201..350, 50 positions overlapping), short and rev (paired, mapped mates: 100 each); 350
    // high-quality bases. Excluded, once each although the deletion read spans two steps: lowmq 50 for mapping
    // quality, dup 50 as a duplicate, del 100 + overN 50 + noqual 50 as unpaired, 50 overlap. B = 700.
    const std::vector<std::string> expected = {"0.07014", "", "0", "0", "0.071429", "0.071429", "0.28571", "0",
                                               "0.071429", "0", "0.5", "0.07014", "0"};
    for (size_t i = 0; i < expected.size(); ++i)
        if (!expected[i].empty()) EXPECT_EQ(f[i + 1], expected[i]) << "column " << i + 1;
    EXPECT_EQ(f[26], "0");      // no sampling rounds
    EXPECT_EQ(f[27], "-0");
    EXPECT_EQ(lines[5], "0\t4640");
    EXPECT_EQ(lines[6], "1\t350");
    EXPECT_EQ(lines[4], "coverage\thigh_quality_coverage_count\t");
    EXPECT_EQ(lines.size(), 5u + 251u);
}

}  // namespace
