// RNASplitReadsAtJunction run through the driver on a simulated RNA alignment: the records against a
// recomputation from the input's CIGARs (scripts/check-spliced-split), the planted overhangs, MAPQ reassignment,
// coverage, records written once for any thread count, piece size and shard cut, the close lines and
// histograms, help, and the option errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
std::string script(const std::string& name) { return std::string(TESSARIN_SOURCE_DIR) + "/scripts/" + name; }

// Each test simulates its own input, and the fixed seed gives the same reads every time. The
// shards and intervals used below are cut to fit the contig lengths given here, 60000 and 30000.
class RNASplitRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        ref = dir.file("ref.fa");
        in = dir.file("in.bam");
        planted = dir.file("planted.tsv");
        const std::string cmd = "/usr/bin/python3 " + script("make-spliced-bam") + " " + in + " --ref " + ref +
                                " --planted " + planted + " --reads 4000 --contigs chr1:60000,chr2:30000 --seed 5" +
                                " >/dev/null 2>&1";
        ASSERT_EQ(runCommand(cmd), 0) << cmd;
    }

    // Standard error is kept in log, which each call overwrites, so a test must look at the log
    // before its next run.
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks still
    // run and may fail as a consequence.
    void runOk(const std::string& args) { ASSERT_EQ(driver(args), 0) << args << "\n" << log; }
    // For a pipeline the shell reports the status of the last command only, so a failing samtools
    // in front of sort or wc shows up in the text and not in the status.
    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd;
        return out;
    }
    // Passes when the output holds exactly the recomputed records.
    void check(const std::string& out, const std::string& extra) {
        std::string text;
        const int status = runCommand("/usr/bin/python3 " + script("check-spliced-split") + " --in " + in +
                                          " --out " + out + " " + extra,
                                      &text);
        EXPECT_EQ(status, 0) << text;
    }
    // Sorting as text removes the order of the records from the comparison but keeps duplicates,
    // so a record written twice still makes a difference. The header is not included.
    std::string sortedRecords(const std::string& bam) { return sh("samtools view " + bam + " | sort"); }

    testsupport::TempDir dir;
    std::string ref, in, planted, log;
};

// With overhangs ignored, splitting only cuts reads at their junctions. No aligned base is lost,
// so the depth at each position must equal that of the input.
TEST_F(RNASplitRun, IgnoringOverhangsGivesTheCigarArithmeticAndTheSameCoverage) {
    const std::string out = dir.file("out.bam");
    runOk("-t 4 -r " + ref + " -i " + in + " --algo RNASplitReadsAtJunction --ignore_overhang --reassign_mapq 255:60 " +
          out);
    EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
    check(out, "--reassign 255:60");
    // Only mapped reads are counted, since reassignment must leave no mapped record at 255;
    // unmapped ones are compared with the input below.
    EXPECT_EQ(sh("samtools view -F 4 " + out + " | awk '$5 == 255' | wc -l"), "0\n");
    EXPECT_EQ(sh("samtools depth -a " + out), sh("samtools depth -a " + in));
    // Nothing is collected for overhang clipping in this mode, so both counters stay at 0.
    EXPECT_NE(log.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << log;
    // Unmapped reads come through as they were.
    EXPECT_EQ(sh("samtools view -f 4 " + out), sh("samtools view -f 4 " + in));
}

TEST_F(RNASplitRun, PlantedOverhangsClippedAndRecordsWrittenOnce) {
    const std::string out = dir.file("out.bam"), hist = dir.file("reads.txt"), splices = dir.file("splices.txt");
    // This single-threaded run with the default pieces is the reference for all the runs below.
    runOk("-t 1 -r " + ref + " -i " + in + " --algo RNASplitReadsAtJunction --reads_hist " + hist +
          " --splices_hist " + splices + " " + out);
    check(out, "--planted " + planted);
    // Close lines and histograms agree: the last line's lower bound covers the largest count.
    const size_t at = log.find("max reads per step ");
    ASSERT_NE(at, std::string::npos) << log;
    // Skips the 19 characters of the label; stoi then stops at the end of the number.
    const int largest = std::stoi(log.substr(at + 19));
    EXPECT_GT(largest, 0);
    const std::string text = testsupport::readFile(hist);
    ASSERT_FALSE(text.empty());
    // Takes the last line of the histogram. The search starts at size - 2 to pass over the final
    // newline: in "0 3\n5 1\n" it finds the newline at 3 and yields "5 1\n". With a single line
    // rfind gives npos, and adding 1 wraps to 0, the whole text.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    // stoi reads only the first number of the line, the bin's lower bound.
    EXPECT_LE(std::stoi(last), largest) << text;
    EXPECT_FALSE(testsupport::readFile(splices).empty());

    const std::string expected = sortedRecords(out);
    // Varies threads and pieces. 37001 does not divide either contig length, so its piece borders
    // fall in other places than those of 1000.
    const std::vector<std::string> runs = {"-t 8", "-t 8 --traverse_param 1000", "-t 3 --traverse_param 1000/100",
                                           "-t 2 --traverse_param 37001/5000"};
    for (const std::string& args : runs) {
        const std::string again = dir.file("again.bam");
        runOk(args + " -r " + ref + " -i " + in + " --algo RNASplitReadsAtJunction " + again);
        EXPECT_EQ(sortedRecords(again), expected) << args;
        // Indexing needs records in coordinate order, which the sorted comparison above cannot
        // see.
        EXPECT_EQ(runCommand("samtools index " + again), 0) << args;
    }
    // Shards joined by samtools cat.
    std::string cat;
    // The shards meet without gap or overlap: 25000 to 25001 on chr1 and 9000 to 9001 on chr2. The
    // middle one spans two contigs, and NO_COOR adds the reads without a position to the last.
    const std::vector<std::string> shards = {"--shard chr1:1-25000", "--shard chr1:25001-60000 --shard chr2:1-9000",
                                             "--shard chr2:9001-30000 --shard NO_COOR"};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = dir.file("part" + std::to_string(i) + ".bam");
        runOk("-t 2 --traverse_param 7000 " + shards[i] + " -r " + ref + " -i " + in +
              " --algo RNASplitReadsAtJunction " + part);
        // Parts are joined in genome order, because samtools cat appends them without sorting and
        // the result must still be indexable.
        cat += " " + part;
    }
    sh("samtools cat -o " + dir.file("cat.bam") + cat);
    EXPECT_EQ(sortedRecords(dir.file("cat.bam")), expected);
    EXPECT_EQ(runCommand("samtools index " + dir.file("cat.bam")), 0);
}

TEST_F(RNASplitRun, IntervalsWriteEachRecordOfTheWholeRunOnce) {
    const std::string whole = dir.file("whole.bam"), part = dir.file("part.bam");
    runOk("-r " + ref + " -i " + in + " --algo RNASplitReadsAtJunction " + whole);
    // Two intervals close together on one contig and one on the other: records starting in the gap before an
    // interval that reach into it are written once, by the interval's first step.
    runOk("-t 4 --traverse_param 2000/500 -r " + ref + " -i " + in +
          " --interval chr1:5001-9000,chr1:9101-15000,chr2:3001-8000 --algo RNASplitReadsAtJunction " + part);
    EXPECT_EQ(runCommand("samtools index " + part), 0);
    const std::string got = sortedRecords(part);
    // uniq -d finds only neighbouring repeats, so the sort before it is needed.
    EXPECT_EQ(sh("samtools view " + part + " | sort | uniq -d | wc -l"), "0\n");
    // An empty output would pass both the duplicate check and the comparison below, so it is ruled
    // out here.
    EXPECT_NE(got, "");
    // Every record is one of the whole run's.
    testsupport::writeFile(dir.file("a.txt"), sortedRecords(whole));
    testsupport::writeFile(dir.file("b.txt"), got);
    // comm -13 prints the lines found only in the second file and needs both sorted alike. Records
    // of the whole run that are absent from the intervals are expected and not counted.
    EXPECT_EQ(sh("comm -13 " + dir.file("a.txt") + " " + dir.file("b.txt") + " | wc -l"), "0\n");
}

TEST_F(RNASplitRun, OptionErrorsEndWithStatusOneAndNoOutput) {
    const std::string out = dir.file("bad.bam");
    struct Case {
        std::string args, message;
    };
    const std::string algo = " --algo RNASplitReadsAtJunction ";
    // The mapq cases separate two checks: "60" and "a:b" do not have the from:to form, while
    // "-1:5" and "255:256" have it but lie just outside 0 to 255. The value "3x" shows that a
    // number followed by other characters is refused.
    const std::vector<Case> cases = {
        {"-i " + in + algo + out, "RNASplitReadsAtJunction: Missing reference"},
        {"-r " + ref + algo + out, "RNASplitReadsAtJunction: Missing bam input"},
        {"-r " + ref + algo + "--ignore_overhang " + out, "RNASplitReadsAtJunction: Missing bam input"},
        {"-r " + ref + " -i " + in + algo + out + " extra.bam", "RNASplitReadsAtJunction: extra argument after output"},
        {"-r " + ref + " -i " + in + algo, "RNASplitReadsAtJunction: missing output file"},
        {"-r " + ref + " -i " + in + algo + "--reassign_mapq 60 " + out,
         "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
        {"-r " + ref + " -i " + in + algo + "--reassign_mapq a:b " + out,
         "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
        {"-r " + ref + " -i " + in + algo + "--reassign_mapq -1:5 " + out,
         "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"-r " + ref + " -i " + in + algo + "--reassign_mapq 255:256 " + out,
         "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"-r " + ref + " -i " + in + algo + "--readahead 3x " + out, "RNASplitReadsAtJunction: invalid readahead 3x"},
        {"-r " + ref + " -i " + in + algo + "--readbehind -5 " + out, "RNASplitReadsAtJunction: invalid readbehind -5"},
        {"-r " + ref + " -i " + in + algo + "--overhang_max_bases ten " + out,
         "RNASplitReadsAtJunction: invalid overhang_max_bases ten"},
        {"-r " + ref + " -i " + in + algo + "--no_such_option " + out, "RNASplitReadsAtJunction: invalid option ?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // All cases share one output path, so a file left by any of them makes this fail.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // A histogram file that cannot be opened fails the run at close.
    EXPECT_NE(driver("-r " + ref + " -i " + in + algo + "--reads_hist " + dir.file("no/such/dir/h.txt") + " " + out), 0);
    EXPECT_NE(log.find("RNASplitReadsAtJunction: cannot open file " + dir.file("no/such/dir/h.txt")), std::string::npos)
        << log;
}

// Uses no fixture, so it runs without samtools and without simulated data.
TEST(RNASplitHelp, UsageListsTheDocumentedOptionsInOrder) {
    std::string text;
    ASSERT_EQ(runCommand(driverPath() + " --help algo RNASplitReadsAtJunction 2>&1", &text), 0) << text;
    EXPECT_NE(text.find("Usage for RNASplitReadsAtJunction:\n  driver -i input.bam -r reference.fasta [driver_options] "
                        "\\\n         --algo RNASplitReadsAtJunction --reassign_mapq 255:60 [algo_options] \\\n"
                        "         output.bam\n"),
              std::string::npos)
        << text;
    // Each search starts where the previous option was found, which checks the order as well as
    // the presence. It also passes over the reassign_mapq in the usage line above the list.
    size_t last = 0;
    for (const char* o : {"bam_compression", "cram_write_options", "reassign_mapq", "ignore_overhang",
                          "overhang_max_bases", "overhang_max_mismatches"}) {
        const size_t at = text.find(o, last);
        EXPECT_NE(at, std::string::npos) << o;
        last = at;
    }
    // These names must not appear anywhere in the help, although the driver accepts options such
    // as reads_hist and splices_hist.
    for (const char* o : {"readahead", "readbehind", "reads_hist", "splices_hist", "output_format"})
        EXPECT_EQ(text.find(o), std::string::npos) << o;
}

}  // namespace
