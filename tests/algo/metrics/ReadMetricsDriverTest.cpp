// The six per-read metrics algos run end to end through the driver on a simulated BAM: one shared pass equals
// the single runs for any thread count, piece size and interval list; the tables equal an independent recount
// (read_metrics_oracle.py) of `samtools view` text; option and input errors end with status 1 and leave
// outputs untouched.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// Each pair holds the name passed to --algo and the short name used in output file names. The
// short names must match the files the recount script writes, since the first test reads <short
// name>.txt from the same directory.
const char* const kAlgos[][2] = {{"AlignmentStat", "as"},     {"MeanQualityByCycle", "mq"},
                                 {"QualDistribution", "qd"},  {"BaseDistributionByCycle", "bd"},
                                 {"QualityYield", "qy"},      {"InsertSizeMetricAlgo", "is"}};

// Also used as the expected start of the recorded command line, so the path must be spelled the
// same when the driver is run and when its first line is checked.
std::string readMetricsDriver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// A metrics file without its first (command-line) line.
std::string body(const std::string& path) {
    // The first line records the run's arguments, which differ between runs in thread count and
    // output paths, so two equal tables would compare unequal with it left in.
    const std::string text = testsupport::readFile(path);
    const size_t nl = text.find('\n');
    // Text without a newline gives an empty body, so a file holding just the command line does not
    // pass for a table.
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

class ReadMetricsRun : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so each one simulates its input again in its
    // own directory. A skip or a failed assertion here also keeps the test body from running.
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        ref = dir.file("ref.fa");
        in = dir.file("in.bam");
        const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + in +
                                " --contigs chr1:120000,chr2:50000 --threads 2 --seed 5 --reads 3000 --unmapped 40 --ref " +
                                ref + " >/dev/null 2>&1";
        ASSERT_EQ(runCommand(cmd), 0) << cmd;
    }

    // Returns the exit status and replaces log with the run's stderr. Check log before the next
    // call, which overwrites it.
    int driver(const std::string& args) {
        const std::string cmd = readMetricsDriver() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    // All six algos in one run; their outputs are <prefix>.<short name>.txt.
    void runAll(const std::string& driverArgs, const std::string& prefix) {
        std::string args = "-r " + ref + " -i " + in + " " + driverArgs;
        // The --algo groups are appended to one command line, so the six algos share a single pass
        // over the reads.
        for (const auto& a : kAlgos) args += std::string(" --algo ") + a[0] + " " + dir.file(prefix + "." + a[1] + ".txt");
        // A fatal assertion in a helper leaves only the helper. The calling test goes on, and its
        // later comparisons may fail as well.
        ASSERT_EQ(driver(args), 0) << args << "\n" << log;
    }

    std::string out(const std::string& prefix, const char* shortName) {
        return body(dir.file(prefix + "." + shortName + ".txt"));
    }

    testsupport::TempDir dir;
    std::string ref, in, log;
};

TEST_F(ReadMetricsRun, SharedPassEqualsSingleRunsAndTheRecount) {
    // One thread, no interval and no piece size given: the other runs of this test are measured
    // against these files.
    runAll("-t 1", "all");
    // Independent recount of the whole input.
    const std::string oracle = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/metrics/read_metrics_oracle.py";
    // The script writes its tables into the same directory without a prefix, as in qy.txt, so they
    // do not collide with all.qy.txt.
    ASSERT_EQ(runCommand("/usr/bin/python3 " + oracle + " " + ref + " " + in + " " + dir.path()), 0);
    for (const auto& a : kAlgos) {
        const std::string expected = testsupport::readFile(dir.file(std::string(a[1]) + ".txt"));
        EXPECT_EQ(out("all", a[1]), expected) << a[0];
    }
    // The first line names the run and the algo's arguments.
    const std::string text = testsupport::readFile(dir.file("all.qy.txt"));
    // The newline is kept so that the check below can require the algo's arguments to end the
    // line.
    const std::string first = text.substr(0, text.find('\n') + 1);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(first.rfind("#TessarinCommandLine: " + readMetricsDriver() + " -r ", 0), 0u) << first;
    EXPECT_NE(first.find(" --algo QualityYield " + dir.file("all.qy.txt") + "\n"), std::string::npos) << first;

    for (const auto& a : kAlgos) {
        const std::string single = dir.file(std::string("single.") + a[1] + ".txt");
        // Running alone and with two threads changes two things at once against the shared
        // single-threaded run.
        ASSERT_EQ(driver("-t 2 -r " + ref + " -i " + in + " --algo " + a[0] + " " + single), 0) << log;
        EXPECT_EQ(body(single), out("all", a[1])) << a[0];
    }
    // Both rounds write to the same p files, so they are compared before the next round overwrites
    // them.
    for (const char* params : {"-t 8 --traverse_param 7000/300", "-t 2 --traverse_param 1000/1000"}) {
        runAll(params, "p");
        for (const auto& a : kAlgos) EXPECT_EQ(out("p", a[1]), out("all", a[1])) << a[0] << " " << params;
    }
}

TEST_F(ReadMetricsRun, IntervalsThatCutReadsDeliverEachReadOnce) {
    // Adjacent and overlapping-free intervals that cut reads, on both contigs.
    const std::string bed = dir.file("cut.bed");
    // BED intervals are zero-based and half-open: the first ends with base 4999 and the second
    // begins at 5000. A read across that border overlaps both and would be counted twice if each
    // interval delivered it separately.
    testsupport::writeFile(bed, "chr1\t1000\t5000\nchr1\t5000\t9050\nchr1\t20000\t20100\nchr2\t77\t40000\n");
    runAll("-t 1 --interval " + bed, "i1");
    runAll("-t 8 --interval " + bed + " --traverse_param 2500/400", "i8");
    for (const auto& a : kAlgos) EXPECT_EQ(out("i8", a[1]), out("i1", a[1])) << a[0];
    // Every read overlapping the intervals is counted once (secondary and supplementary reads are not counted).
    std::string count;
    // 0x900 is 0x100 (secondary) plus 0x800 (supplementary), the reads that QualityYield leaves
    // out by default.
    ASSERT_EQ(runCommand("samtools view -c -M -F 0x900 -L " + bed + " " + in, &count), 0);
    const std::string qy = out("i1", "qy");
    // Skips the title line; the first column of the row is the read count. The samtools count is
    // cut at its newline before the two are compared as text.
    const std::string row = qy.substr(qy.find('\n') + 1);
    EXPECT_EQ(row.substr(0, row.find('\t')), count.substr(0, count.find('\n'))) << qy;
    for (const auto& a : kAlgos) {
        const std::string single = dir.file(std::string("isingle.") + a[1] + ".txt");
        ASSERT_EQ(driver("-t 3 --interval " + bed + " -r " + ref + " -i " + in + " --algo " + a[0] + " " + single), 0);
        EXPECT_EQ(body(single), out("i1", a[1])) << a[0];
    }
}

TEST_F(ReadMetricsRun, BadArgumentsEndWithStatusOneAndTouchNoFile) {
    const std::string kept = dir.file("kept.txt");
    struct Case { std::string algo; std::string message; };
    const Case cases[] = {
        {"QualityYield", "QualityYield: missing output file"},
        {"QualityYield " + kept + " extra", "QualityYield: extra argument after output"},
        {"QualityYield --include_secondary True " + kept, "QualityYield: set true or false for argument include_secondary"},
        {"BaseDistributionByCycle --pf_reads_only yes " + kept,
         "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {"MeanQualityByCycle --x 1 " + kept, "MeanQualityByCycle: unknown option"},
        {"QualDistribution --x " + kept, "QualDistribution: unknown option"},
        {"AlignmentStat --x 1 " + kept, "AlignmentStat: invalid option ?"},
        {"InsertSizeMetricAlgo --deviation -1 " + kept,
         "Error: InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000."},
        {"InsertSizeMetricAlgo --min_read_ratio 0.6 " + kept,
         "Error: InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000]."},
        {"InsertSizeMetricAlgo --hist_width -3 " + kept,
         "Error: InsertSizeMetricAlgo: hist_width value -3 is not an integer >= 0."},
        {"InsertSizeMetricAlgo --hist_width ten " + kept, "Error: InsertSizeMetricAlgo: Invalid hist_width value ten."},
        {"InsertSizeMetricAlgo --deviation 2x " + kept, "Error: InsertSizeMetricAlgo: Invalid deviation value 2x."},
        {"QualityYield " + dir.file("no/such/dir/out.txt"), "cannot open file " + dir.file("no/such/dir/out.txt") +
                                                                 ", No such file or directory"},
    };
    for (const Case& c : cases) {
        // Refilled before each case, so a case that damaged the file could not affect the verdict
        // on the next one.
        testsupport::writeFile(kept, "keep me\n");
        EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo " + c.algo), 1) << c.algo << "\n" << log;
        // The message may stand anywhere in stderr, so other log lines do not matter.
        EXPECT_NE(log.find(c.message), std::string::npos) << c.algo << "\n" << log;
        EXPECT_EQ(testsupport::readFile(kept), "keep me\n") << c.algo;
    }
    // A missing reference or read input.
    const std::string fresh = dir.file("fresh.txt");
    // No -r is given here. The output path is new, so the check below shows that the failing run
    // did not even create the file.
    EXPECT_EQ(driver("-i " + in + " --algo QualityYield " + fresh), 1);
    EXPECT_NE(log.find("Error: QualityYield: Missing reference"), std::string::npos) << log;
    EXPECT_FALSE(std::ifstream(fresh).good());
    // A hexadecimal histogram width is a number: 0x1F trims like 31.
    const std::string hex = dir.file("hex.txt"), dec = dir.file("dec.txt");
    // 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo InsertSizeMetricAlgo --hist_width 0x1F " + hex), 0) << log;
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo InsertSizeMetricAlgo --hist_width 31 " + dec), 0) << log;
    EXPECT_EQ(body(hex), body(dec));
    // At this width no histogram row is left, yet the fr and rf columns stay in the title.
    EXPECT_EQ(body(hex).substr(body(hex).find("insert_size")), "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count\n\n");
}

TEST_F(ReadMetricsRun, AnInputWithoutReadsWritesTitlesAndEmptyRows) {
    const std::string empty = dir.file("empty.bam");
    // With -H samtools writes just the header, so the contigs are still declared but there are no
    // records.
    ASSERT_EQ(runCommand("samtools view -b -H -o " + empty + " " + in + " && samtools index " + empty), 0);
    in = empty;
    // runAll reads the in member, so the assignment above points the six algos at the empty BAM.
    runAll("-t 2", "e");
    // The 21 values after the category. Rates with a zero denominator are expected as 0.000000,
    // not as nan.
    const std::string zeros = "0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t"
                              "0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000";
    // The UNPAIRED row is written even when no read was counted.
    EXPECT_EQ(out("e", "as").substr(out("e", "as").find('\n') + 1), "UNPAIRED\t" + zeros + "\n\n");
    // Whole bodies are compared here, so the number of blank lines after the titles counts too.
    EXPECT_EQ(out("e", "mq"), "CYCLE\tMEAN_QUALITY\n\n\n\n");
    EXPECT_EQ(out("e", "qd"), "QUALITY\tCOUNT_OF_Q\n\n\n\n");
    EXPECT_EQ(out("e", "bd"), "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n\n");
    EXPECT_EQ(out("e", "qy").substr(out("e", "qy").find('\n') + 1), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n\n");
    // Without pairs the histogram title has no orientation columns, unlike the trimmed histogram
    // of the width test, and the statistics table has no row.
    EXPECT_EQ(out("e", "is").substr(out("e", "is").find('\n') + 1), "\ninsert_size\n\n");
}

}  // namespace
