// The ReadWriter algo run end to end through the driver binary, checked with samtools: the copy of the input,
// its independence of threads, piece sizes and steal policies, merged inputs, unmapped reads, intervals,
// shards and read filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

class ReadWriterRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        ref = dir.file("ref.fa");
        in = dir.file("in.bam");
        make(in, "--seed 11 --reads 4000 --unmapped 50");
    }

    // A simulated input over the same reference (the reference depends on the seed and the contigs only).
    void make(const std::string& bam, const std::string& args) {
        const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + bam +
                                " --contigs chr1:200000,chr2:60000 --threads 2 --ref " + ref + " " + args +
                                " >/dev/null 2>&1";
        ASSERT_EQ(runCommand(cmd), 0) << cmd;
    }

    // Runs the driver; the status is returned and the standard error kept in log.
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    void runOk(const std::string& args) { ASSERT_EQ(driver(args), 0) << args << "\n" << log; }

    std::string sh(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(runCommand(cmd, &out), 0) << cmd;
        return out;
    }
    // samtools view text: options before the file, regions after it.
    std::string records(const std::string& bam, const std::string& opts = "", const std::string& regions = "") {
        return sh("samtools view " + opts + " " + bam + " " + regions);
    }

    testsupport::TempDir dir;
    std::string ref, in, log;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) out.push_back(f);
    return out;
}

// Record texts compared line by line; a failure names the first differing record instead of printing both files.
::testing::AssertionResult sameRecords(const std::string& got, const std::string& expected) {
    std::vector<std::string> g = lines(got), e = lines(expected);
    for (size_t i = 0; i < std::max(g.size(), e.size()); ++i) {
        const std::string a = i < g.size() ? g[i] : "<end>", b = i < e.size() ? e[i] : "<end>";
        if (a != b)
            return ::testing::AssertionFailure() << g.size() << " records, expected " << e.size() << "; record " << i
                                                 << " is\n  " << a.substr(0, 120) << "\nexpected\n  " << b.substr(0, 120);
    }
    return ::testing::AssertionSuccess() << g.size() << " records";
}
#define EXPECT_SAME_RECORDS(got, expected) EXPECT_TRUE(sameRecords(got, expected))

TEST_F(ReadWriterRun, CopiesTheInputWithIndexAndProgramLine) {
    const std::string out = dir.file("out.bam");
    runOk("-r " + ref + " -i " + in + " --algo ReadWriter " + out);
    EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
    EXPECT_SAME_RECORDS(records(out), records(in));
    // The index is ours, and it answers like the input's own.
    EXPECT_EQ(sh("samtools idxstats " + out), sh("samtools idxstats " + in));
    EXPECT_SAME_RECORDS(records(out, "", "chr1:50000-52000 chr2:100-900"),
                        records(in, "", "chr1:50000-52000 chr2:100-900"));

    // The header is the input's plus one program line chained to the last one.
    std::vector<std::string> pg;
    for (const std::string& l : lines(sh("samtools view -H --no-PG " + out)))
        if (l.rfind("@PG", 0) == 0) pg.push_back(l);
    ASSERT_GE(pg.size(), 2u);
    const std::string& ours = pg.back();
    EXPECT_NE(ours.find("\tID:tessarin-ReadWriter\tPN:tessarin-ReadWriter\tVN:"), std::string::npos) << ours;
    EXPECT_NE(ours.find("\tCL:" + driverPath() + " -r " + ref + " -i " + in + " --algo ReadWriter " + out),
              std::string::npos) << ours;
    EXPECT_NE(ours.find("\tPP:samtools"), std::string::npos) << ours;
    EXPECT_NE(log.find("output file size: "), std::string::npos) << log;

    // Written again from our own output, the new line gets a fresh ID.
    const std::string again = dir.file("again.bam");
    runOk("-r " + ref + " -i " + out + " --algo ReadWriter " + again);
    EXPECT_NE(sh("samtools view -H " + again).find("ID:tessarin-ReadWriter_1\t"), std::string::npos);
    EXPECT_SAME_RECORDS(records(again), records(in));
}

TEST_F(ReadWriterRun, SameRecordsForAnyThreadCountPieceSizeAndStealPolicy) {
    const std::string expected = records(in);
    const std::string out = dir.file("out.bam");
    const std::vector<std::string> runs = {
        "-t 1",
        "-t 2",
        "-t 8",
        "-t 1 --traverse_param 7777/333",
        "-t 8 --traverse_param 997/13",
        "-t 8 --traverse_param 50000/1000 --traverse_group_ref_len 200000",
        "-t 8 --traverse_param 3000/1000 --intra_traverse_group_steal_policy first "
        "--inter_traverse_group_steal_policy least",
        "-t 8 --traverse_param 3000/1000 --intra_traverse_group_steal_policy random "
        "--inter_traverse_group_steal_policy most",
        "-t 8 --traverse_param 3000/1000 --intra_traverse_group_steal_policy last "
        "--inter_traverse_group_steal_policy random",
        "-t 2 --traverse_param 3000/500 --scheduler_capacity 2",
    };
    std::string idx;
    for (const std::string& run : runs) {
        SCOPED_TRACE(run);
        runOk(run + " -r " + ref + " -i " + in + " --algo ReadWriter --bam_compression 1 " + out);
        EXPECT_SAME_RECORDS(records(out), expected);
        const std::string stats = sh("samtools idxstats " + out);
        if (idx.empty()) idx = stats;
        EXPECT_EQ(stats, idx);
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
    }
}

// Several inputs come out merged by position (ties: the earlier input first), each input's order kept, and
// unmapped reads last.
TEST_F(ReadWriterRun, SeveralInputsMergeInCoordinateOrderWithUnmappedReadsLast) {
    const std::string second = dir.file("second.bam");
    make(second, "--seed 12 --reads 1500 --unmapped 30");
    const std::string out = dir.file("out.bam");
    runOk("-t 4 --traverse_param 20000/1000 -r " + ref + " -i " + in + " -i " + second + " --algo ReadWriter " +
          out);

    const std::map<std::string, int> contigOrder = {{"chr1", 0}, {"chr2", 1}, {"*", 2}};
    struct Rec {
        int tid;
        long pos;
        int input;
        size_t line;
        std::string text;
    };
    std::vector<Rec> expected;
    int inputNumber = 0;
    for (const std::string& bam : {in, second}) {
        size_t n = 0;
        for (const std::string& l : lines(records(bam))) {
            std::vector<std::string> f = fields(l);
            expected.push_back({contigOrder.at(f[2]), std::stol(f[3]), inputNumber, n++, l});
        }
        ++inputNumber;
    }
    // Unmapped reads keep their input order: first input, then the second.
    std::stable_sort(expected.begin(), expected.end(), [](const Rec& a, const Rec& b) {
        long pa = a.tid == 2 ? 0 : a.pos, pb = b.tid == 2 ? 0 : b.pos;
        return std::tie(a.tid, pa, a.input, a.line) < std::tie(b.tid, pb, b.input, b.line);
    });
    std::vector<std::string> got = lines(records(out));
    ASSERT_EQ(got.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i].text && mismatches++ < 3) ADD_FAILURE() << "record " << i << ":\n" << got[i]
                                                                          << "\nexpected\n" << expected[i].text;
    EXPECT_EQ(mismatches, 0u);
    // The unmapped tail: 50 + 30 records without coordinates, nothing mapped after them.
    EXPECT_EQ(sh("samtools view " + out + " '*' | wc -l"), "80\n");
    EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
}

// Inputs whose headers share no contig (one holds chr1 alone, the other chr2) are written in the reference's
// contig order, whichever comes first on the command line.
TEST_F(ReadWriterRun, InputsOfDisjointContigsFollowTheReference) {
    const std::string one = dir.file("chr1.bam"), two = dir.file("chr2.bam");
    for (const auto& [bam, keep, drop] : {std::tuple{one, "chr1", "chr2"}, std::tuple{two, "chr2", "chr1"}})
        ASSERT_EQ(runCommand(std::string("samtools view -h ") + in + " " + keep + " | grep -v '^@SQ.*SN:" + drop +
                             "\\b' | samtools view -b -o " + bam + " - && samtools index " + bam),
                  0);
    const std::string expected = records(one) + records(two);
    for (const std::string& inputs : {one + " -i " + two, two + " -i " + one}) {
        const std::string out = dir.file("disjoint.bam");
        runOk("-t 3 -r " + ref + " -i " + inputs + " --algo ReadWriter " + out);
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0) << inputs;
        EXPECT_EQ(sh("samtools view -H " + out + " | grep '^@SQ' | cut -f 2 | tr '\\n' ' '"), "SN:chr1 SN:chr2 ");
        EXPECT_SAME_RECORDS(records(out), expected);
    }
}

// The reads written for an interval list are the reads that overlap it, each once, as samtools selects them
// with the same regions as BED (a read without reference length counts as one base).
TEST_F(ReadWriterRun, IntervalsSelectWhatSamtoolsSelects) {
    const std::string out = dir.file("out.bam");
    struct Case {
        const char* name;
        std::string interval;  // --interval values (and padding)
        std::string bed;       // what samtools -L is given
    };
    // Gaps shorter than a read between intervals make reads overlap two of them; one interval runs past its
    // contig's end; two overlap.
    const std::string bedText =
        "chr1\t1000\t5000\nchr1\t5100\t9000\nchr1\t9000\t9500\nchr1\t150000\t150001\nchr1\t180000\t181000\n"
        "chr1\t180500\t182000\nchr2\t0\t2000\nchr2\t59000\t60000\n";
    testsupport::writeFile(dir.file("list.bed"), bedText);
    testsupport::writeFile(dir.file("list.interval_list"),
                           "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:200000\n@SQ\tSN:chr2\tLN:60000\n"
                           "chr1\t2001\t3000\t+\ta\nchr1\t3101\t3200\t-\tb\nchr2\t40001\t41000\t+\tc\n");
    testsupport::writeFile(dir.file("picard.bed"), "chr1\t2000\t3000\nchr1\t3100\t3200\nchr2\t40000\t41000\n");
    testsupport::writeFile(dir.file("strings.bed"), "chr1\t19999\t21000\nchr1\t21100\t21200\nchr2\t9\t500\n");
    testsupport::writeFile(dir.file("padded.bed"), "chr1\t700\t5300\nchr1\t4800\t9300\nchr2\t0\t320\n");
    testsupport::writeFile(dir.file("bedpad.bed"), "chr1\t950\t5050\nchr1\t5050\t9550\nchr1\t149950\t150051\n"
                                                   "chr1\t179950\t182050\nchr2\t0\t2050\nchr2\t58950\t60000\n");
    const std::vector<Case> cases = {
        {"bed", dir.file("list.bed"), dir.file("list.bed")},
        {"picard", dir.file("list.interval_list"), dir.file("picard.bed")},
        {"strings", "chr1:20000-21000,chr1:21101-21200 --interval chr2:10-500", dir.file("strings.bed")},
        {"padded strings", "chr1:1001-5000,chr1:5101-9000,chr2:1-20 --interval_padding 300", dir.file("padded.bed")},
        {"padded bed", dir.file("list.bed") + " --interval_padding 50", dir.file("bedpad.bed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* tp : {"", " -t 3 --traverse_param 1500/400"}) {
            runOk(std::string(tp) + " -r " + ref + " -i " + in + " --interval " + c.interval +
                  " --algo ReadWriter " + out);
            const std::string got = records(out);
            EXPECT_SAME_RECORDS(got, records(in, "-L " + c.bed));
            EXPECT_NE(got, "");
            EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
        }
    }
}

TEST_F(ReadWriterRun, ShardedRunsMergeIntoTheWholeRun) {
    const std::string whole = dir.file("whole.bam");
    runOk("-r " + ref + " -i " + in + " --algo ReadWriter " + whole);
    const std::vector<std::string> shards = {"chr1:1-70000", "chr1:70001-150000",
                                             "chr1:150001-200000,chr2:1-30000", "chr2:30001-60000,NO_COOR"};
    std::vector<std::string> outs;
    std::string catRecords;
    for (size_t i = 0; i < shards.size(); ++i) {
        outs.push_back(dir.file("shard" + std::to_string(i) + ".bam"));
        runOk("-t 3 --traverse_param 20000/1000 -r " + ref + " -i " + in + " --shard " + shards[i] +
              " --algo ReadWriter " + outs.back());
        EXPECT_EQ(runCommand("samtools quickcheck " + outs.back()), 0);
        catRecords += records(outs.back());
    }
    EXPECT_SAME_RECORDS(catRecords, records(whole));

    // Every shard records the same command line, so that the outputs' headers agree.
    const std::string header = sh("samtools view -H --no-PG " + outs[0]);
    EXPECT_NE(header.find("--algo ReadWriter TESSARIN_SHARDED_BAM_OUTPUT"), std::string::npos) << header;
    EXPECT_EQ(header.find("--shard"), std::string::npos) << header;
    for (const std::string& o : outs) EXPECT_EQ(sh("samtools view -H --no-PG " + o), header);

    // Joined by samtools cat.
    const std::string cat = dir.file("cat.bam");
    sh("samtools cat -o " + cat + " " + outs[0] + " " + outs[1] + " " + outs[2] + " " + outs[3]);
    EXPECT_SAME_RECORDS(records(cat), records(whole));
}

// Read back by the driver as inputs, the shard outputs give the whole run again. Our indexes keep leaf bins that
// samtools folds into their parent, so a region fetch that continued the previous one by reading on from where it
// stopped lost the records those bins hold (the first reads after each shard start); this guards against it.
TEST_F(ReadWriterRun, ShardOutputsReadBackAsInputsGiveTheWholeRun) {
    const std::string whole = dir.file("whole.bam");
    runOk("-r " + ref + " -i " + in + " --algo ReadWriter " + whole);
    std::string inputs;
    int i = 0;
    for (const char* shard : {"chr1:1-70000", "chr1:70001-200000,chr2,NO_COOR"}) {
        const std::string out = dir.file("shard" + std::to_string(i++) + ".bam");
        runOk("-r " + ref + " -i " + in + " --shard " + shard + " --algo ReadWriter " + out);
        inputs += " -i " + out;
    }
    const std::string merged = dir.file("merged.bam");
    runOk("-r " + ref + inputs + " --algo ReadWriter " + merged);
    EXPECT_SAME_RECORDS(records(merged), records(whole));
    // One input alone loses them too.
    runOk("-r " + ref + " -i " + dir.file("shard1.bam") + " --algo ReadWriter " + merged);
    EXPECT_SAME_RECORDS(records(merged), records(dir.file("shard1.bam")));
}

TEST_F(ReadWriterRun, ReadFiltersKeepWhatSamtoolsKeeps) {
    const std::string out = dir.file("out.bam");
    runOk("-r " + ref + " -i " + in + " --read_filter MapQualFilter,min_map_qual=20 --algo ReadWriter " + out);
    EXPECT_SAME_RECORDS(records(out), records(in, "-q 20"));

    // The algo's own output filters: both must keep a read.
    runOk("-t 4 -r " + ref + " -i " + in +
          " --algo ReadWriter --output_mapq_filter min_map_qual=30,max_map_qual=59 --output_flag_filter 0x10:0 "
          "--output_flag_filter 0x400:0 " + out);
    std::string expected;
    for (const std::string& l : lines(records(in, "-q 30 -F 0x410"))) {
        if (std::stoi(fields(l)[4]) <= 59) expected += l + "\n";
    }
    EXPECT_SAME_RECORDS(records(out), expected);
    EXPECT_NE(expected, "");
}

TEST_F(ReadWriterRun, OutputErrors) {
    // Refused at init: the run ends with its message and status 255.
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter -"), 255);
    EXPECT_NE(log.find("ReadWriter: Don't support using \"-\" as output file name"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter --output_format sam " + dir.file("o.bam")),
              255);
    EXPECT_NE(log.find("ReadWriter: Invalid output_format sam"), std::string::npos) << log;
    // CRAM by name or by output_format (any case), whatever the name.
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter " + dir.file("o.cram")), 0) << log;
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter --output_format Cram " + dir.file("c.bam")), 0)
        << log;
    EXPECT_EQ(testsupport::readFile(dir.file("c.bam")).compare(0, 4, "CRAM"), 0);
    EXPECT_EQ(runCommand("samtools quickcheck " + dir.file("o.cram") + " " + dir.file("c.bam")), 0);

    // Option errors: status 1.
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter"), 1);
    EXPECT_NE(log.find("ReadWriter: missing output file"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + " --algo ReadWriter " + dir.file("o.bam")), 1);
    EXPECT_NE(log.find("ReadWriter: Missing bam input"), std::string::npos) << log;
    EXPECT_EQ(driver("-r " + ref + " -i " + in + " --algo ReadWriter --output_flag_filter nonsense " +
                     dir.file("o.bam")),
              1);
    EXPECT_NE(log.find("ReadWriter: invalid output_flag_filter nonsense"), std::string::npos) << log;

    // A name ending in .CRAM (another case) is BAM content.
    const std::string upper = dir.file("o.CRAM");
    runOk("-r " + ref + " -i " + in + " --algo ReadWriter " + upper);
    EXPECT_EQ(sh("htsfile " + upper).find("BAM version 1 compressed sequence data") != std::string::npos, true);
    EXPECT_SAME_RECORDS(records(upper), records(in));
}

TEST(ReadWriterHelp, ListedAndExplained) {
    std::string out;
    ASSERT_EQ(runCommand(driverPath() + " --help algo ReadWriter 2>&1", &out), 0);
    EXPECT_NE(out.find("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n         --algo ReadWriter "
                       "[algo_options] output.bam\n\nOptions for ReadWriter:\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("bam_compression"), std::string::npos);
    EXPECT_EQ(out.find("output_format"), std::string::npos);
    ASSERT_EQ(runCommand(driverPath() + " --help algo 2>&1", &out), 0);
    EXPECT_NE(out.find("  ReadWriter\n"), std::string::npos) << out;
}

}  // namespace
