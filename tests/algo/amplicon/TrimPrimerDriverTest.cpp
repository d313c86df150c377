// Primer trimming end to end: the driver with --read_filter TrimPrimerReadTransform and ReadWriter on the
// simulated panel of tests/data/amplicon (see its NOTES.md). The trimmed BAM is checked against the simulation's
// truth and samtools ampliconclip by scripts/check-amplicon-trim; the statistics against the truth, for one and
// for eight threads over many small pieces; bad tables and options end the run with status 1 and no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

const std::string kData = std::string(TESSARIN_TEST_DATA) + "/amplicon";

// The command goes through a shell, with standard error sent to the file "log" in dir and standard
// output dropped. Each call overwrites that file, so the text of one run has to be taken through
// the log argument before the next run starts. Nothing is quoted, so paths with spaces would break
// apart into several arguments.
int driver(const TempDir& dir, const std::string& args, std::string* log = nullptr) {
    const std::string cmd = std::string(TESSARIN_BINARY_DIR) + "/driver -r " + kData + "/ref.fa -i " + kData +
                            "/reads.bam " + args + " 2>" + dir.file("log") + " >/dev/null";
    int rc = testsupport::runCommand(cmd);
    if (log) *log = testsupport::readFile(dir.file("log"));
    return rc;
}

// The extra text is appended as it stands, so it has to be empty or begin with a comma. It may
// repeat a key: with ",clip=cut" the option string holds clip=soft and then clip=cut, and the
// bad-options test expects the complaint about cut.
std::string trimFilter(const std::string& table, const std::string& extra) {
    return "--read_filter TrimPrimerReadTransform,amplicon_table=" + table + ",clip=soft" + extra;
}

TEST(TrimPrimerDriver, TrimsAsSimulatedAndCountsTheTruthForAnyThreadCount) {
    TempDir dir;
    const std::string expected = testsupport::readFile(kData + "/expected_metrics.txt");
    for (const char* threads : {"1", "8"}) {
        // Output names carry the thread count, so the second run cannot pass on files left by the
        // first.
        const std::string out = dir.file(std::string("out") + threads + ".bam");
        const std::string metrics = dir.file(std::string("m") + threads + ".txt");
        std::string log;
        ASSERT_EQ(driver(dir,
                         std::string("-t ") + threads + " --traverse_param 400/100 " +
                             trimFilter(kData + "/amplicons.bed", ",metrics=" + metrics) + " --algo ReadWriter " +
                             out,
                         &log),
                  0)
            << log;
        // The statistics file is compared byte for byte, so counts gathered by eight threads have
        // to add up to exactly those of one.
        EXPECT_EQ(testsupport::readFile(metrics), expected) << threads;
        // The same summary goes to the standard error stream.
        EXPECT_NE(log.find(expected.substr(0, expected.find("---"))), std::string::npos) << log;
        // GTEST_SKIP returns from the test body, so it stands after the statistics checks, which
        // need neither tool.
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) {
            GTEST_SKIP() << "samtools or python3 missing: trimmed records not compared";
        }
        std::string report;
        EXPECT_EQ(testsupport::runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/check-amplicon-trim " + kData +
                                              " " + out + " --ampliconclip 2>&1",
                                          &report),
                  0)
            << report;
    }
}

TEST(TrimPrimerDriver, BadTablesAndOptionsEndTheRunWithNothingWritten) {
    TempDir dir;
    // The message is searched for inside the log, not compared with all of it, since the driver
    // may print other lines around it.
    struct Case {
        const char* table;
        const char* options;
        const char* message;
    };
    // Each row breaks one rule. The first has seven fields where eight are needed; in the second
    // the insert starts at 280, before the PCR start 300; in the third it ends at 520, past the
    // PCR end 512. The duplicate rows differ in their names, a and b, so the name does not make an
    // amplicon distinct.
    const Case cases[] = {
        {"chr1\t300\t512\tamp0\t0\t+\t323\n", "", "Failed to parse line 1\n"},
        {"chr1\t300\t512\tamp0\t0\t+\t280\t494\n", "", "insert start < PCR start at line 1\n"},
        {"chr1\t300\t512\tamp0\t0\t+\t323\t520\n", "", "PCR end < insert end at line 1\n"},
        {"chr9\t300\t512\tamp0\t0\t+\t323\t494\n", "",
         "TrimPrimerReadTransform: contig chr9 in the amplicon table don't match the reference"},
        {"chr1\t300\t512\ta\t0\t+\t323\t494\nchr1\t300\t512\tb\t0\t+\t323\t494\n", "",
         "Duplictated amplicon at line 2\n"},
        {"chr1\t300\t512\tamp0\t0\t+\t323\t494\n", ",align_tol=500",
         "TrimPrimerReadTransform: align_tol val 500 is out of range [0, 100]\n"},
        {"chr1\t300\t512\tamp0\t0\t+\t323\t494\n", ",clip=cut", "TrimPrimerReadTransform: Unknown clip value cut\n"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(dir.file("t.bed"), c.table);
        // The cases share one output path, so a file left by one of them would fail the later ones
        // too.
        const std::string out = dir.file("out.bam");
        std::string log;
        EXPECT_EQ(driver(dir, trimFilter(dir.file("t.bed"), c.options) + " --algo ReadWriter " + out, &log), 1)
            << c.table << c.options;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.table << c.options;
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
    }
}

}  // namespace
