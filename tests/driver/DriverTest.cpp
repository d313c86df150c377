/*
 * Runs driverMain inside the test process with many command lines and checks the exit status, both
 * output streams and the record that the probe algos leave in probeLog(). runDriver clears that
 * log before a run, so expectations must be read before the next run. For traversals,
 * expectedLines works out independently which pieces and steps should be merged and in which
 * order, and the tests compare the two lists. DriverRun supplies a generated reference, and
 * DriverReads adds a scripted read-input backend that is swapped in globally for the length of a
 * test. Runs that end the process go through death tests, and one test starts the built program
 * from a shell.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/Exception.h"
#include "driver/DriverOptions.h"
#include "driver/ProbeAlgo.h"
#include "driver/ReadInputs.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Args;

// Outcome of one captured run: the return value of driverMain plus everything it wrote to the two
// streams.
struct RunResult {
    int status;
    std::string err;
    std::string out;
};

// Clears the probe log first, so that probeLog() afterwards describes this run alone. Works only
// for command lines on which driverMain returns: one that exits would take the test program with
// it, so those belong in a death test through runUncaptured.
RunResult runDriver(const std::vector<std::string>& words) {
    Args args(words);
    probeLog().reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = driverMain(args.argc(), args.argv());
    RunResult r;
    r.status = status;
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// For death tests: the child's own output goes to the real standard error stream.
int runUncaptured(const std::vector<std::string>& words) {
    // A death test evaluates this in a child process, so nothing the probes log there reaches the
    // parent's probeLog(). Exit status and error text are all that can be checked.
    Args args(words);
    return driverMain(args.argc(), args.argv());
}

// True also for an empty part, since find then returns position 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The place in this list is the group number in the expected lines. The lengths add up to 40001, a
// sum that the banner and progress tests rely on. The odd base of chr3 leaves a piece or step of a
// single base whenever 5000 is a multiple of the length used.
const std::vector<std::pair<std::string, uint32_t>> kContigs = {{"chr1", 25000}, {"chr2", 10000}, {"chr3", 5001}};

// The lines DriverProbe merges for whole contigs: pieces numbered from firstIndex, steps of `step`.
std::vector<std::string> expectedLines(uint32_t pieceLength, uint32_t step, int firstIndex = 1, uint32_t pad = 0,
                                       const std::string& algo = "DriverProbe") {
    // Pieces never cross a contig border, but their numbers run on over all contigs. For
    // expectedLines(10000, 5000), chr1 gives pieces 1 to 3, chr2 piece 4 and chr3 piece 5, whose
    // line is "DriverProbe 2 5 chr3:0-5001 [0,5001) 0-5000 5000-5001".
    std::vector<std::string> lines;
    int index = firstIndex;
    for (size_t g = 0; g < kContigs.size(); ++g) {
        const auto& [name, len] = kContigs[g];
        for (uint32_t s = 0; s < len; s += pieceLength) {
            uint32_t e = std::min(s + pieceLength, len);
            // The bracketed window is the piece widened by pad. Its start is held at 0 because the
            // unsigned subtraction would wrap, while its end is not clipped to the contig: with
            // pad 300, piece chr3:5000-5001 shows [4700,5301).
            std::string line = algo + " " + std::to_string(g) + " " + std::to_string(index++) + " " + name + ":" +
                               std::to_string(s) + "-" + std::to_string(e) + " [" +
                               std::to_string(s > pad ? s - pad : 0) + "," + std::to_string(e + pad) + ")";
            // Steps count from the start of the piece, not of the contig, and the last one is cut
            // at the piece end. A piece 0-3000 with step 700 ends in 2100-2800 and 2800-3000.
            for (uint32_t a = s; a < e; a += step) line += " " + std::to_string(a) + "-" + std::to_string(std::min(a + step, e));
            lines.push_back(line);
        }
    }
    return lines;
}

// Fixture for in-process runs: writes a reference matching kContigs before each test and puts the
// progress level back afterwards, because runs with --progress would otherwise affect later tests
// in the same process.
class DriverRun : public ::testing::Test {
protected:
    void SetUp() override {
        ref = tmp.file("ref.fa");
        std::string fa;
        // The fixed seed gives the same sequence on each platform, as the standard defines this
        // generator exactly. Taking the remainder avoids the library distributions, whose results
        // may differ between implementations.
        std::minstd_rand rng(3);
        for (const auto& [name, len] : kContigs) {
            fa += ">" + name + "\n";
            for (uint32_t i = 0; i < len; ++i) {
                fa += "ACGT"[rng() % 4];
                // Lines hold 60 bases, and the last base of a contig also ends its line, so that
                // the next header starts on a new one. Joining both conditions with "or" gives a
                // single newline when they coincide.
                if (i % 60 == 59 || i + 1 == len) fa += "\n";
            }
        }
        testsupport::writeFile(ref, fa);
        savedProgress = progressLevel();
    }
    void TearDown() override { setProgressLevel(savedProgress); }

    // driver -r ref <options...> --algo DriverProbe <algo options...>
    std::vector<std::string> cmd(std::vector<std::string> options, std::vector<std::string> algo = {}) {
        // Tests that want another progress level overwrite words[4], so the value must keep that
        // position. The caller's options go before --algo, because words after an algo name belong
        // to that algo.
        std::vector<std::string> words = {"driver", "-r", ref, "--progress", "0"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("--algo");
        words.push_back("DriverProbe");
        words.insert(words.end(), algo.begin(), algo.end());
        return words;
    }

    testsupport::TempDir tmp;
    std::string ref;
    int savedProgress = 1;
};

// Covers errors that driverMain reports by returning 1, in contrast to the exceptions in the death
// tests, which end the process with 255.
TEST_F(DriverRun, OptionAndSetUpErrorsExitWithStatusOne) {
    const std::string pid = std::to_string(getpid());
    // All messages of a case must occur somewhere in the error output; their order is not checked.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> messages;
    };
    // Cases about an absent algo or reference spell out their words, since cmd() supplies both.
    std::vector<Case> cases = {
        {{"driver", "-r", ref}, {"Please specify at least one algo.\n", "Usage: driver [options] --algo"}},
        {{"driver", "-r", ref, "--algo"}, {"Missing algo name\n"}},
        {{"driver", "-r", ref, "--algo", "NoSuchAlgo"}, {"Unknown algo NoSuchAlgo\n"}},
        {cmd({}, {"--ctor_invalid"}), {"DriverProbe: bad probe option\n"}},
        {cmd({"-t", "0"}), {"Invalid thread count 0\n"}},
        // A shard on a contig the reference lacks would cover nothing without a word.
        {cmd({"--shard", "chr3:5001,chr9:1-10"}), {"Unknown contig chr9 in shard chr9:1-10\n"}},
        {cmd({"-t", "-3"}), {"Invalid thread count -3\n"}},
        {cmd({"-t", "eight"}), {"Invalid thread count eight\n"}},
        {cmd({"--scheduler_memory_capacity", "5X"}), {"Invalid scheduler_memory_capacity 5X\n"}},
        {cmd({"--scheduler_memory_capacity", "-1G"}), {"Invalid scheduler_memory_capacity -1G\n"}},
        {cmd({"--inter_traverse_group_steal_policy", "fewest"}),
         {"Invalid --inter_traverse_group_steal_policy fewest, least/most/random expected\n"}},
        {cmd({"--intra_traverse_group_steal_policy", "middle"}),
         {"Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"}},
        {cmd({"--no_such_option"}), {"Unknown option\n", "Usage: driver [options]"}},
        {cmd({"-t"}), {"Unknown option\n"}},
        {cmd({"stray"}), {"driver: extra argument \"stray\"\n"}},
        {{"driver", "--shard", "chr1:1-100", "--algo", "DriverProbe"}, {"Non-sharded mode with --shard options\n"}},
        {{"driver", "--passthru", "-r", "x.fa", "--shard", "chr1", "--algo", "DriverProbe"},
         {"Non-sharded mode with --shard options\n"}},
        {{"driver", "--help", "--shard", "chr1"}, {"Non-sharded mode with --shard options\n"}},
        {{"driver", "-i", "-", "--algo", "DriverProbe"}, {"driver: Don't support \"-\" as input file name\n"}},
        {cmd({"--read_filter", "NoSuchFilter,x=1"}),
         {"Unknown ReadFilter NoSuchFilter\n", "Error: Invalid read filter string \"NoSuchFilter,x=1\"\n"}},
        {cmd({"-q", "recal.table"}),
         {"Error: QualCal failed to load table file recal.table\n", "Error: Invalid QualCal table \"recal.table\"\n"}},
        {cmd({"--interval", "chrZ:1-100"}), {"The contigs in the interval list don't match the reference"}},
        {cmd({"--interval", "chr1:1-100,bad:x-y"}), {"Failed to parse interval string bad:x-y"}},
        {cmd({"--shard", "chr1:1-1000,chr1:2001-3000"}),
         {"Discontinuity between shard chr1:1-1000 and chr1:2001-3000\n"}},
        {cmd({"--shard", "chr1:1-1000,chr2:1-100"}), {"Discontinuity between shard chr1:1-1000 and chr2:1-100\n"}},
        {cmd({"--shard", "chr1:24001-25000,chr3:1-100"}),
         {"Discontinuity between shard chr1:24001-25000 and chr3:1-100\n"}},
        {cmd({"--shard", "chr1:24001-25000,chr2:5-100"}),
         {"Discontinuity between shard chr1:24001-25000 and chr2:5-100\n"}},
        {cmd({"--shard", "chr1:bad"}), {"Failed to parse interval string chr1:bad"}},
        {cmd({"--temp_dir", tmp.file("missing/dir")}),
         {"Failed to create temporary directory " + tmp.file("missing/dir") + "/job" + pid +
          ": No such file or directory\n"}},
        {cmd({"--traverse_param", "0/10"}), {"driver: traverse_param value 0 is not an integer >= 1.\n"}},
        {cmd({"--traverse_param", "1000/0"}), {"driver: traverse_param value 0 is not an integer >= 1.\n"}},
        {cmd({"--scheduler_capacity", "many"}), {"driver: Invalid scheduler_capacity value many.\n"}},
        {cmd({"--progress", "loud"}), {"driver: Invalid progress value loud.\n"}},
        {{"driver", "--help", "no_such_topic"},
         {"Unknown --help no_such_topic\n\nFor algo or other help information, type\n  driver --help algo\n"}},
    };
    for (const Case& c : cases) {
        RunResult r = runDriver(c.words);
        std::string shown;
        for (const std::string& w : c.words) shown += w + " ";
        EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
        for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << shown << "\nwanted: " << m << "\ngot: " << r.err;
        // Set-up errors end the run before any algo is initialised, except the shard check of the work items.
        if (!contains(r.err, "Discontinuity")) {
            // With position 0, rfind can match only at the beginning of the event, so "construct"
            // events are allowed here and "init" events are not.
            for (const std::string& e : probeLog().events) EXPECT_EQ(e.rfind("init", 0), std::string::npos) << shown;
        }
    }
}

// A bare call, --help and --version count as success. Usage and help text go to standard error,
// while the version goes to standard output.
TEST_F(DriverRun, UsageVersionAndHelpEndWithStatusZero) {
    RunResult r = runDriver({"driver"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Usage: driver [options] --algo <algo_name> [algo_options]\n\nOptions:\n", 0), 0u) << r.err;
    for (const char* shown : {"  -r, --reference       Reference file (FASTA)\n", "  -t, --thread_count    Number of threads\n",
                              "      --read_filter     Read filter name and params\n",
                              "\nFor algo or other help information, type\n  driver --help algo\n"})
        EXPECT_TRUE(contains(r.err, shown)) << shown;
    // These options are accepted but kept out of the usage text. The search covers the whole text,
    // so even a mention of such a word in another option's description fails the test.
    for (const char* hidden : {"passthru", "shard", "traverse_param", "scheduler", "replace_rg", "query_error_format", "progress"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;

    RunResult help = runDriver({"driver", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, r.err);

    // --version takes effect before the unknown option behind it is reported; without it, that
    // option ends with status 1.
    RunResult version = runDriver({"driver", "--version", "--no_such_option"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tessarin-genomics-202308\n");

    RunResult formats = runDriver({"driver", "--query_error_format"});
    EXPECT_EQ(formats.status, 0);
    // The error formats are printed with their placeholders unfilled, hence the literal %s.
    EXPECT_TRUE(contains(formats.err, "Invalid read filter string \"%s\"")) << formats.err.substr(0, 300);

    RunResult algos = runDriver({"driver", "--help", "algo"});
    EXPECT_EQ(algos.status, 0);
    EXPECT_TRUE(contains(algos.err, "Available algos")) << algos.err;
    EXPECT_FALSE(contains(algos.err, "DriverProbe"));  // hidden group

    RunResult one = runDriver({"driver", "--help", "algo", "DriverProbe"});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(contains(one.err, "Usage for DriverProbe: driver [driver_options] --algo DriverProbe")) << one.err;

    // The trailing --algo has no name. In a normal run that is an error with status 1, but under
    // --help the message is just appended after the usage texts and the status stays 0.
    RunResult groups = runDriver({"driver", "--help", "--algo", "DriverProbe", "--algo", "DriverProbe2", "--algo"});
    EXPECT_EQ(groups.status, 0);
    size_t first = groups.err.find("Usage for DriverProbe:");
    size_t second = groups.err.find("Usage for DriverProbe2:");
    // Both positions must be valid before they are used: substr throws when its start lies beyond
    // the end of the text.
    ASSERT_NE(first, std::string::npos) << groups.err;
    ASSERT_NE(second, std::string::npos) << groups.err;
    EXPECT_LT(first, second);
    // The two characters just before the second heading must both be newlines, which means an
    // empty line separates the two usage texts.
    EXPECT_EQ(groups.err.substr(second - 2, 2), "\n\n");
    EXPECT_TRUE(contains(groups.err.substr(second), "\nMissing algo name\n"));
    EXPECT_TRUE(probeLog().events.empty());  // help builds algos only to print their usage
}

// Thread count, walker count, grouping and steal policy may change who computes a piece and when,
// but never the merged lines. Comparing whole lists catches a lost, repeated, misnumbered or
// misplaced piece as well as a wrong step.
TEST_F(DriverRun, EveryBaseOnceInOrderWithAnyThreadCountAndPolicy) {
    std::vector<std::string> reference;
    for (const char* threads : {"1", "2", "8"}) {
        RunResult r = runDriver(cmd({"-t", threads, "--traverse_param", "3000/700"}, {"--sleep_us", "200"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(probeLog().merged, expectedLines(3000, 700)) << "threads " << threads;
        // The engine count must be back at zero when the run is over, while the number created
        // equals the thread count.
        EXPECT_EQ(probeLog().engines.load(), 0);
        EXPECT_EQ(probeLog().enginesCreated.load(), atoi(threads));
    }
    // An algo that wants fewer walkers than threads gets that many engines; the pieces and merges stay the same.
    for (const auto& [threads, walkers, engines] :
         std::vector<std::tuple<const char*, const char*, int>>{{"8", "2", 2}, {"2", "5", 2}, {"8", "1", 1}}) {
        // The expected engine count is the smaller of threads and walkers: 8 and 2 give 2, 2 and 5
        // give 2, 8 and 1 give 1.
        RunResult r = runDriver(cmd({"-t", threads, "--traverse_param", "3000/700"}, {"--walkers", walkers}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(probeLog().merged, expectedLines(3000, 700)) << threads << " threads, " << walkers << " walkers";
        EXPECT_EQ(probeLog().enginesCreated.load(), engines) << threads << " threads, " << walkers << " walkers";
    }
    // Options together with the piece and step length they should lead to.
    struct Variant {
        std::vector<std::string> options;
        uint32_t piece, step;
    };
    // A traverse_param without a slash sets the piece length alone and leaves the step at 1000.
    // With 25000/333, chr1 is one piece whose last step is 24975-25000. Group length 0 and a
    // negative gap are accepted and must not alter the result.
    std::vector<Variant> variants = {
        {{"--traverse_param", "1000/1000"}, 1000, 1000},
        {{"--traverse_param", "25000/333"}, 25000, 333},
        {{"--traverse_param", "2000"}, 2000, 1000},
        {{"--traverse_param", "4000/4000", "--traverse_group_ref_len", "12000"}, 4000, 4000},
        {{"--traverse_param", "1500/500", "--traverse_group_ref_len", "0", "--traverse_group_ref_gap", "-5"}, 1500, 500},
    };
    // Nine combinations of the two steal policies, some in mixed case because the names are
    // matched without regard to case. A group length of 7500 is three pieces of 2500.
    for (const char* inter : {"least", "MOST", "random"})
        for (const char* intra : {"first", "Last", "random"})
            variants.push_back({{"--traverse_param", "2500/800", "--traverse_group_ref_len", "7500",
                                 "--inter_traverse_group_steal_policy", inter, "--intra_traverse_group_steal_policy", intra},
                                2500, 800});
    for (const Variant& v : variants) {
        std::vector<std::string> options = v.options;
        options.insert(options.end(), {"-t", "4"});
        RunResult r = runDriver(cmd(options, {"--sleep_us", "100"}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string shown;
        for (const std::string& o : v.options) shown += o + " ";
        EXPECT_EQ(probeLog().merged, expectedLines(v.piece, v.step)) << shown;
    }
}

// Merging is slowed down while eight threads produce 81 small pieces (50, 20 and 11 per contig),
// so finished results pile up against the limits. The piece that is next in line must still get
// through: if it were held back too, nothing could be merged and the run would hang.
TEST_F(DriverRun, TinyCapacitiesHoldWalkersBackWithoutLosingOrder) {
    for (auto options : std::vector<std::vector<std::string>>{
             {"--scheduler_capacity", "1"},
             {"--scheduler_capacity", "0", "--scheduler_memory_capacity", "2k"},
             {"--scheduler_memory_capacity", "3000"}}) {
        options.insert(options.end(), {"-t", "8", "--traverse_param", "500/250"});
        RunResult r = runDriver(cmd(options, {"--merge_sleep_us", "300", "--memory", "1024", "--sleep_us", "50"}));
        ASSERT_EQ(r.status, 0) << r.err;
        // Labels a failure with the value of the first option, which is 1, 0 or 3000 and so tells
        // the three runs apart.
        EXPECT_EQ(probeLog().merged, expectedLines(500, 250)) << options[1];
    }
}

// Only the window grows, not the steps. The second piece of chr1 shows [4700,10300), yet its steps
// still run from 5000 to 10000.
TEST_F(DriverRun, PaddingWidensTheEngineWindow) {
    RunResult r = runDriver(cmd({"-t", "3", "--traverse_param", "5000/1000"}, {"--pad", "300"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probeLog().merged, expectedLines(5000, 1000, 1, 300));
}

TEST_F(DriverRun, UnmappedPieceGoesOnlyToAlgosThatWantIt) {
    // --skip_odd follows the first algo name and so applies to DriverProbe alone; --no_coor
    // likewise applies to DriverProbe2 alone.
    std::vector<std::string> words = cmd({"-t", "2", "--traverse_param", "10000/5000"}, {"--skip_odd"});
    words.insert(words.end(), {"--algo", "DriverProbe2", "--no_coor"});
    RunResult r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    // For one piece, the results are merged in the order of the algos on the command line. Five
    // pieces give two lines from DriverProbe (2 and 4), five from DriverProbe2 and one for the
    // unmapped piece, eight in all.
    std::vector<std::string> expected;
    for (const std::string& line : expectedLines(10000, 5000)) {
        int index = -1;
        // Skips the algo name and the group and reads the piece number. The starting value -1
        // counts as odd if the line cannot be parsed.
        sscanf(line.c_str(), "%*s %*d %d", &index);
        if (index % 2 == 0) expected.push_back(line);  // DriverProbe hands back no result for odd pieces
        expected.push_back("DriverProbe2" + line.substr(strlen("DriverProbe")));
    }
    // The unmapped piece has the group after the last contig and number 0, although it is merged
    // last. This is why pieces of a whole-reference run are numbered from 1.
    expected.push_back("DriverProbe2 3 0 NO_COOR:0-0 [0,0)");  // no read input: no unmapped reads, last
    EXPECT_EQ(probeLog().merged, expected);

    // With --skip_no_coor nobody sees the unmapped piece.
    words.insert(words.begin() + 1, "--skip_no_coor");
    r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probeLog().merged.size(), expected.size() - 1);
}

// Region texts are one-based with an inclusive end, pieces are zero-based with an exclusive end:
// chr1:101-200 becomes 100-200. Work items come out in reference order, whatever the order of the
// options.
TEST_F(DriverRun, IntervalsAndShardsChooseTheWorkItems) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> pieces;  // "group index contig:start-end"
        std::string summary;
    };
    // In the first case chr1:101-200 and chr1:181-300 grow by 10 to 90-210 and 170-310 and join to
    // 90-310, while chr2 is clipped at 10000: 220 + 110 = 330 bases. In the second, the shard cuts
    // the intervals to 50 + 500 bases. Without --interval the summary says 4 intervals, the three
    // contigs and the unmapped entry, and touching shards become one piece. A shard with a start
    // alone reaches to the contig end. Piece numbers begin at 0 here.
    std::vector<Case> cases = {
        {{"--interval", "chr2:9901-10500,chr1:101-200", "--interval", "chr1:181-300", "--interval_padding", "10"},
         {"0 0 chr1:90-310", "1 1 chr2:9890-10000"},
         "contig: 2 intervals 330 bases\n"},
        {{"--interval", "chr1:101-200,chr1:1001-3000", "--shard", "chr1:151-1500"},
         {"0 0 chr1:150-200", "1 1 chr1:1000-1500"},
         "contig: 2 intervals 550 bases\n"},
        {{"--shard", "chr2:1-10000,chr3:1-100", "--shard", "chr1:20001-25000"},
         {"0 0 chr1:20000-25000", "1 1 chr2:0-10000", "2 2 chr3:0-100"},
         "contig: 4 intervals 15100 bases\n"},
        {{"--shard", "chr1:1-1000,chr1:1001-2000"}, {"0 0 chr1:0-2000"}, "contig: 4 intervals 2000 bases\n"},
        {{"--shard", "chr3:5001"}, {"2 0 chr3:5000-5001"}, "contig: 4 intervals 1 bases\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-t", "2"});
        RunResult r = runDriver(cmd(options));
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        ASSERT_EQ(r.status, 0) << shown << r.err;
        // Kept in merge order and not sorted, so the comparison checks the order of the pieces
        // too.
        std::vector<std::string> got;
        for (const Shard& s : probeLog().mergedPieces)
            got.push_back(std::to_string(s.group) + " " + std::to_string(s.index) + " " + s.contig + ":" +
                          std::to_string(s.start) + "-" + std::to_string(s.end));
        EXPECT_EQ(got, c.pieces) << shown;
        EXPECT_TRUE(contains(r.err, c.summary)) << shown << r.err;
    }
}

TEST_F(DriverRun, RunPrintsBannerStatisticsAndTimers) {
    std::string tempBase = tmp.file("scratch");
    // The base directory has to exist beforehand, since the driver adds just the job directory
    // below it; a base that is absent is one of the set-up errors tested above.
    ASSERT_EQ(mkdir(tempBase.c_str(), 0755), 0);
    std::vector<std::string> words = cmd({"-t", "2", "--temp_dir", tempBase});
    words.insert(words.end(), {"--algo", "DriverProbe2"});
    RunResult r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cmdline = "cmdline: driver -r " + ref + " --progress 0 -t 2 --temp_dir " + tempBase +
                          " --algo DriverProbe --algo DriverProbe2\n";
    // The command line must be the very first text on standard error, hence the comparison with
    // position 0.
    EXPECT_EQ(r.err.rfind(cmdline, 0), 0u) << r.err;
    // The leading newline ties each label to the start of a line. Times and the maximum thread
    // count vary between machines, so the text stops before them.
    for (const std::string& part :
         {std::string("\nsw version: tessarin-genomics-202308\n"), std::string("\nthreads: 2 max "),
          std::string("\nalgo: DriverProbe DriverProbe2\n"), std::string("\nprobe: DriverProbe DriverProbe2\n"),
          std::string("\ncontig: 4 intervals 40001 bases\n"), std::string("\ninit: "), std::string("\nexecute: "),
          std::string("\ndone: "), std::string("\nidle: "), std::string("\noverall: ")})
        EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.err;
    // All algos are constructed before the first one is initialised, and they are closed in
    // command line order, not in reverse.
    EXPECT_EQ(probeLog().events, (std::vector<std::string>{"construct DriverProbe", "construct DriverProbe2",
                                                           "init DriverProbe", "init DriverProbe2",
                                                           "close DriverProbe", "close DriverProbe2"}));
    // The algos see only the driver options in the command line; the temporary directory exists while they run
    // and is gone afterwards.
    EXPECT_EQ(probeLog().commandLine, "driver -r " + ref + " --progress 0 -t 2 --temp_dir " + tempBase);
    // The directory name carries the process id, which getpid() can supply here because the driver
    // runs in this same process.
    EXPECT_EQ(probeLog().tempDirAtInit, tempBase + "/job" + std::to_string(getpid()));
    EXPECT_TRUE(probeLog().tempDirExisted);
    struct stat st;
    EXPECT_NE(stat(probeLog().tempDirAtInit.c_str(), &st), 0);

    // TESSARIN_TMPDIR stands in for --temp_dir.
    setenv("TESSARIN_TMPDIR", tempBase.c_str(), 1);
    r = runDriver(cmd({}));
    // Removed before the status is asserted: a failing ASSERT leaves the test at once, and the
    // variable would then reach later tests.
    unsetenv("TESSARIN_TMPDIR");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probeLog().tempDirAtInit, tempBase + "/job" + std::to_string(getpid()));
    EXPECT_TRUE(probeLog().tempDirExisted);
}

TEST_F(DriverRun, ProgressLinesAndPerPieceLines) {
    std::vector<std::string> words = cmd({"-t", "1", "--traverse_param", "1000/1000"});
    words[4] = "2";  // --progress 2
    RunResult r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    // The third piece, 2000-3000, brings the total to 3000 of 40001 bases, which is 7 percent. The
    // position is the one-based start of that piece.
    EXPECT_TRUE(contains(r.err, "\nprogress 7% @chr1:2001, elapsed ")) << r.err.substr(0, 2000);
    // Per-piece lines use zero-based coordinates, unlike the progress line: piece 7 of length 1000
    // is 6000-7000.
    EXPECT_TRUE(contains(r.err, "\n7: chr1:6000-7000 rcv'd at ")) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, " reads, mem = ")) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, "M, timestamp 20"));
}

// With neither a reference nor an input there is nothing to traverse, so no engine is created and
// nothing is merged. The algo is still constructed, initialised and closed, with one thread and no
// temporary directory.
TEST_F(DriverRun, NonTraversalRunGoesFromInitToClose) {
    RunResult r = runDriver({"driver", "--algo", "DriverProbe"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nthreads: 1 max "));
    EXPECT_FALSE(contains(r.err, "contig: "));
    EXPECT_FALSE(contains(r.err, "\nreads:"));
    EXPECT_TRUE(probeLog().merged.empty());
    EXPECT_EQ(probeLog().enginesCreated.load(), 0);
    EXPECT_EQ(probeLog().events,
              (std::vector<std::string>{"construct DriverProbe", "init DriverProbe", "close DriverProbe"}));
    EXPECT_TRUE(probeLog().tempDirAtInit.empty());
}

using DriverRunDeathTest = DriverRun;

TEST_F(DriverRunDeathTest, EscapedExceptionsEndTheRunWith255) {
    // In this style the child starts the test program afresh and runs just this test, instead of
    // continuing from a fork. That suits code that starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The driver has to end the process itself. If driverMain merely returned, whatever the
    // status, the death test would fail.
    EXPECT_EXIT(runUncaptured(cmd({"-t", "4", "--traverse_param", "2000/1000"}, {"--fail_piece", "3"})),
                testing::ExitedWithCode(255), "DriverProbe: failure in piece 3\n");
    EXPECT_EXIT(runUncaptured(cmd({"-t", "2"}, {"--fail_merge"})), testing::ExitedWithCode(255),
                "DriverProbe: merge failed\n");
    // Compare --ctor_invalid in the option error test: that constructor failure returns status 1,
    // whereas this one ends the process with 255.
    EXPECT_EXIT(runUncaptured(cmd({}, {"--ctor_runtime"})), testing::ExitedWithCode(255),
                "DriverProbe: probe cannot start\n");
    EXPECT_EXIT(runUncaptured(cmd({}, {"--init_runtime"})), testing::ExitedWithCode(255), "DriverProbe: init failed\n");
    // The child runs SetUp again and may get another temporary directory, so the pattern names
    // just the file.
    EXPECT_EXIT(runUncaptured({"driver", "-r", tmp.file("missing.fa"), "--algo", "DriverProbe"}),
                testing::ExitedWithCode(255), "missing.fa");
}

// ---- the read-input seam, with a scripted backend in place of BAM input

struct FakeCache {
    bool isClone = false;
    std::string contig;
    // Running total of reads: 10 for each advance plus the unmapped reads handed out.
    uint64_t count = 0;
    // Index of the next entry of unmappedBatches to hand out.
    size_t batch = 0;
};

// Stands in for real read input. Its handles are small heap objects cast to the driver's opaque
// pointer types, so the driver can do no more than pass them back, and each must be deleted as the
// type it was created with: int for filters, modifiers and inputs, FakeCache for caches. Every
// creation raises alive and every release lowers it, which lets the fixture detect leaks.
class FakeBackend : public ReadInputBackend {
public:
    // Guards calls, which walker threads extend at the same time.
    std::mutex mutex;
    std::vector<std::string> calls;  // set-up calls and the advance calls of the clones
    // Contigs reported from the read input. Tests that run without -r must fill this, because
    // there is no reference to take the contigs from.
    std::vector<Contig> header;
    // Result of the contig order check; the tests use -1 to make it fail.
    int contigOrder = 0;
    bool bam = true;
    bool filtersOk = true;
    // Sizes of the successive batches of unmapped reads. Each cache goes through the list on its
    // own.
    std::vector<int> unmappedBatches = {100000, 100000, 5};
    std::atomic<int> alive{0};  // clones come and go on the walker threads

    void log(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
    }
    bool hasReadFilter(const std::string& name) override { return name == "FakeFilter"; }
    ReadFilter* createReadFilter(const std::string& name, const char* options) override {
        // A filter given without options arrives with a null pointer and is logged as "-".
        log("filter " + name + " " + (options ? options : "-"));
        ++alive;
        return reinterpret_cast<ReadFilter*>(new int(1));
    }
    void destroyReadFilter(ReadFilter* f) override {
        --alive;
        delete reinterpret_cast<int*>(f);
    }
    ReadGroupModifier* createReadGroupModifier(const char* text, int input) override {
        // Throws before alive is raised, so a rejected modifier leaves nothing to release.
        if (strcmp(text, "bad") == 0) throw InvalidArgument("replace_rg: Invalid option \"bad\"");
        log(std::string("rg ") + text + " " + std::to_string(input));
        ++alive;
        return reinterpret_cast<ReadGroupModifier*>(new int(2));
    }
    void destroyReadGroupModifier(ReadGroupModifier* m) override {
        --alive;
        delete reinterpret_cast<int*>(m);
    }
    BAMHandle* openInput(const std::string& path, FAHandle* reference) override {
        // Logs the bare file name, as the temporary directory differs from run to run. A path
        // without a slash stays whole, because npos + 1 wraps to 0.
        log("open " + path.substr(path.rfind('/') + 1) + (reference ? " ref" : " noref"));
        ++alive;
        return reinterpret_cast<BAMHandle*>(new int(3));
    }
    bool setInputOptions(BAMHandle*, const std::map<std::string, std::string>& options) override {
        // An option named "refuse" makes the input reject its options; any others are accepted.
        return options.count("refuse") == 0;
    }
    bool isBam(BAMHandle*) override { return bam; }
    void closeInput(BAMHandle* h) override {
        --alive;
        delete reinterpret_cast<int*>(h);
    }
    ReadCache* createReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadGroupModifier*>& m) override {
        log("cache " + std::to_string(inputs.size()) + " " + std::to_string(m.size()));
        ++alive;
        return reinterpret_cast<ReadCache*>(new FakeCache());
    }
    void headerContigs(ReadCache*, std::vector<Contig>& contigs) override { contigs = header; }
    int checkContigOrder(ReadCache*, const std::vector<Contig>& contigs) override {
        log("order " + std::to_string(contigs.size()));
        return contigOrder;
    }
    // Fixed figure that the "reads: 42" line in the statistics must repeat.
    uint64_t sumInputCounters(ReadCache*) override { return 42; }
    bool initReadFilters(ReadCache*, const std::vector<ReadFilter*>& filters, FAHandle*, thread_coop* pool) override {
        log("init filters " + std::to_string(filters.size()) + (pool ? " pool" : " nopool"));
        return filtersOk;
    }
    void releaseCramRef(FAHandle*) override {}
    ReadCache* cloneReadCache(ReadCache*, FAHandle* reference) override {
        log(std::string("clone") + (reference ? " ref" : " noref"));
        ++alive;
        // A clone starts with a zero count and at the first batch; nothing is carried over from
        // the source cache.
        auto* c = new FakeCache();
        c->isClone = true;
        return reinterpret_cast<ReadCache*>(c);
    }
    void destroyReadCache(ReadCache* cache) override {
        --alive;
        delete reinterpret_cast<FakeCache*>(cache);
    }
    void setContig(ReadCache* cache, const char* contig) override {
        auto* c = reinterpret_cast<FakeCache*>(cache);
        // Must compare before the name is replaced below. Setting the same contig again keeps the
        // place in the batch list; starting over each time would hand out the first batch without
        // end.
        if (c->contig != contig) c->batch = 0;
        c->contig = contig;
    }
    void advance(ReadCache* cache, Locus start, Locus end) override {
        auto* c = reinterpret_cast<FakeCache*>(cache);
        c->count += 10;
        log("advance " + c->contig + " " + std::to_string(start) + " " + std::to_string(end));
    }
    int fillFromInputs(ReadCache* cache, int max) override {
        auto* c = reinterpret_cast<FakeCache*>(cache);
        // Zero tells the caller that there are no unmapped reads left.
        if (c->batch >= unmappedBatches.size()) return 0;
        // A batch larger than max is cut and its rest dropped, not kept for the next call. With
        // max 30000 the batches 100000, 100000 and 5 yield 30000 + 30000 + 5 = 60005 reads in
        // three calls.
        int n = std::min(max, unmappedBatches[c->batch++]);
        c->count += static_cast<uint64_t>(n);
        return n;
    }
    // The total over the life of the cache, not of one piece: if a clone serves several pieces,
    // the count of one piece is the difference between two readings.
    uint64_t readCount(const ReadCache* cache) override { return reinterpret_cast<const FakeCache*>(cache)->count; }
};

// Adds the scripted backend to DriverRun. The backend is a member of the fixture, so it must be
// taken out of the global slot before the fixture is destroyed.
class DriverReads : public DriverRun {
protected:
    void SetUp() override {
        DriverRun::SetUp();
        previous = setReadInputBackend(&backend);
        bam = tmp.file("reads.bam");
        // The content is never parsed, but the file must exist because its size is printed: these
        // 21 bytes give "input file size: 21".
        testsupport::writeFile(bam, "not really a BAM file");
    }
    void TearDown() override {
        setReadInputBackend(previous);
        EXPECT_EQ(backend.alive, 0);  // every handle, cache, clone, filter and modifier was released
        DriverRun::TearDown();
    }
    std::vector<std::string> advances() {
        std::vector<std::string> out;
        for (const std::string& c : backend.calls)
            if (c.rfind("advance ", 0) == 0) out.push_back(c);
        // Walkers log in whatever order they happen to run, so the calls are sorted to make them
        // comparable. The sort is by text, which places 4294967295 before 5001.
        std::sort(out.begin(), out.end());
        return out;
    }
    FakeBackend backend;
    ReadInputBackend* previous = nullptr;
    std::string bam;
};

TEST_F(DriverReads, ReadCacheFollowsTheStepsWithTheWidestPadding) {
    // --replace_rg stands between the two inputs and affects the one that follows, hence "rg ID:x
    // 1" with the zero-based number of the second input.
    RunResult r = runDriver({"driver", "-r", ref, "--progress", "0", "-i", bam, "--replace_rg", "ID:x", "-i", bam, "-t",
                             "2", "--traverse_param", "2000/1000", "--shard", "chr3", "--read_filter",
                             "FakeFilter,a=1", "--algo", "DriverProbe", "--pad", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\ninput file size: 21 21\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nreads: 42\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "No input BAM is after option"));
    // Stops the test here if the log is too short, as begin() + 7 would otherwise run past its
    // end.
    ASSERT_GE(backend.calls.size(), 7u);
    std::vector<std::string> setUp(backend.calls.begin(), backend.calls.begin() + 7);
    EXPECT_EQ(setUp, (std::vector<std::string>{"rg ID:x 1", "filter FakeFilter a=1", "open reads.bam ref",
                                               "open reads.bam ref", "cache 2 1", "order 3", "init filters 1 pool"}));
    // chr3 (5001 bases) in pieces of 2000 and steps of 1000: the cache window reaches 300 bases behind the piece
    // and 300 past the step, clipped to the contig; the contig's last step also takes in the records that start
    // past its end.
    EXPECT_EQ(advances(), (std::vector<std::string>{"advance chr3 0 1300", "advance chr3 0 2300",
                                                    "advance chr3 1700 3300", "advance chr3 1700 4300",
                                                    "advance chr3 3700 4294967295", "advance chr3 3700 5001"}));
}

// Without a reference the contigs come from the header, and an interval on an unknown contig is
// dropped with a message; with a reference, such an interval is an error.
TEST_F(DriverReads, UnmappedReadsComeInBatchesWithoutReference) {
    backend.header = {Contig("chr1", 0, 25000), Contig("chr2", 0, 10000)};
    RunResult r = runDriver({"driver", "-i", bam, "-t", "3", "--progress", "2", "--interval", "chr2:1-100,chrQ:5-9,NO_COOR",
                             "--algo", "DriverProbe", "--no_coor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Unknown contig chrQ, ignored\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\ncontig: 2 intervals 100 bases\n")) << r.err;
    // The unmapped piece holds number 0, so chr2 gets number 1 even though it is merged first.
    EXPECT_EQ(probeLog().merged, (std::vector<std::string>{"DriverProbe 0 1 chr2:0-100 [0,100) 0-100",
                                                           "DriverProbe 1 0 NO_COOR:0-0 [0,0) nc=3"}));
    int clones = 0;
    // Adds 1 for each matching call. The total equals the thread count, and "noref" shows that the
    // clones were made without a reference.
    for (const std::string& c : backend.calls) clones += c == "clone noref";
    EXPECT_EQ(clones, 3);
    EXPECT_TRUE(contains(r.err, "0: NO_COOR:0-0 rcv'd at ")) << r.err;
    // All three batches in full: 100000 + 100000 + 5.
    EXPECT_TRUE(contains(r.err, ", 200005 reads, mem = ")) << r.err;
    EXPECT_TRUE(contains(r.err, ", 10 reads, mem = ")) << r.err;
}

// The backend offers 100000, 100000 and 5 unmapped reads; the walker asks for no more than the smallest batch of
// the algos that take unmapped reads, and an algo that takes none has no say.
TEST_F(DriverReads, UnmappedBatchIsTheSmallestAskedFor) {
    struct Case {
        std::vector<std::string> algos;
        const char* reads;
    };
    // In the second case DriverProbe2's 30000 is the smaller request and gives 60005 reads. In the
    // third, DriverProbe's 3 wins and gives 3 + 3 + 3 = 9. In the last, the 7 is ignored because
    // DriverProbe2 lacks --no_coor, so the batches stay whole.
    const Case cases[] = {
        {{"--algo", "DriverProbe", "--no_coor"}, ", 200005 reads, mem = "},
        {{"--algo", "DriverProbe", "--no_coor", "--algo", "DriverProbe2", "--no_coor", "--no_coor_batch", "30000"},
         ", 60005 reads, mem = "},
        {{"--algo", "DriverProbe", "--no_coor", "--no_coor_batch", "3", "--algo", "DriverProbe2", "--no_coor",
          "--no_coor_batch", "30000"},
         ", 9 reads, mem = "},
        {{"--algo", "DriverProbe", "--no_coor", "--algo", "DriverProbe2", "--no_coor_batch", "7"},
         ", 200005 reads, mem = "},
    };
    backend.header = {Contig("chr1", 0, 25000)};
    for (const Case& c : cases) {
        std::vector<std::string> words = {"driver", "-i", bam, "-t", "2", "--progress", "2", "--interval", "NO_COOR"};
        words.insert(words.end(), c.algos.begin(), c.algos.end());
        RunResult r = runDriver(words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.reads)) << c.reads << "\n" << r.err;
        const std::vector<std::string>& merged = probeLog().merged;
        // Searches the list instead of comparing it whole, because DriverProbe2 adds a line of its
        // own in some cases. The nc value stays 3 however small the batches are cut.
        EXPECT_NE(std::find(merged.begin(), merged.end(), "DriverProbe 0 0 NO_COOR:0-0 [0,0) nc=3"), merged.end())
            << c.reads;
    }
}

// The runs share one backend, so each switch is set back before the next run; otherwise a later
// run could fail for an earlier reason.
TEST_F(DriverReads, ReadInputFailuresAndCramInputs) {
    backend.contigOrder = -1;
    RunResult r = runDriver(cmd({"-i", bam}));
    EXPECT_EQ(r.status, 1);
    // The contig order is checked before the algos are even constructed, so the log is completely
    // empty.
    EXPECT_TRUE(probeLog().events.empty());
    backend.contigOrder = 0;

    r = runDriver(cmd({"-i", bam, "--cram_read_options", "refuse=1"}));
    EXPECT_EQ(r.status, 1);

    // The exception thrown by the backend is turned into a message and status 1 and does not end
    // the process.
    r = runDriver(cmd({"--replace_rg", "bad", "-i", bam}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "replace_rg: Invalid option \"bad\"\n")) << r.err;

    backend.filtersOk = false;
    r = runDriver(cmd({"-i", bam, "--read_filter", "FakeFilter"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failed to initialize some read filters\n")) << r.err;
    backend.filtersOk = true;

    // A CRAM input: no read count statistic, no read counts in the per-piece lines.
    backend.bam = false;
    std::vector<std::string> words = cmd({"-i", bam, "--replace_rg", "ID:y", "--traverse_param", "30000"});
    // Per-piece lines appear at this progress level, so the check below for absent read counts has
    // lines to look at.
    words[4] = "2";
    r = runDriver(words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "\nreads:"));
    EXPECT_FALSE(contains(r.err, " reads, mem"));
    // No input follows this --replace_rg, so it changes nothing; that is worth a warning, but the
    // run still succeeds.
    EXPECT_TRUE(contains(r.err, "Error: Warning: No input BAM is after option --replace_rg ID:y\n")) << r.err;
}

}  // namespace

namespace {

// The program itself, as the shell sees it.
TEST(DriverBinary, ExitStatusesAsTheShellSeesThem) {
    const std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    std::string out;
    // Standard error is discarded so that the captured text is the version line alone.
    EXPECT_EQ(testsupport::runCommand(driver + " --version 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "tessarin-genomics-202308\n");
    EXPECT_EQ(testsupport::runCommand(driver + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(testsupport::runCommand(driver + " -t 0 --algo Anything >/dev/null 2>&1"), 1);
    EXPECT_EQ(testsupport::runCommand(driver + " -r /nonexistent/ref.fa --algo Anything 2>&1", &out), 255);
    EXPECT_TRUE(out.find("/nonexistent/ref.fa") != std::string::npos) << out;
    // An unknown Smith-Waterman engine is refused before any work.
    EXPECT_EQ(testsupport::runCommand("swimpl=sse9 " + driver + " -r /nonexistent/ref.fa --algo Anything 2>&1", &out),
              1);
    EXPECT_TRUE(out.find("unknown Smith-Waterman engine \"sse9\"") != std::string::npos) << out;
}

}  // namespace

// Region texts name contigs whose names contain ':' (alternate haplotypes), whatever the option order.
TEST_F(DriverRun, IntervalsNameContigsWithColons) {
    std::string alt = tmp.file("alt.fa");
    testsupport::writeFile(alt, ">chr1\n" + std::string(200, 'A') + "\n>HLA-A*01:01\n" + std::string(300, 'C') + "\n");
    // Must come before samtools is called, so that a machine without it skips the test instead of
    // failing.
    SKIP_WITHOUT_TOOL("samtools");
    ASSERT_EQ(testsupport::runCommand("samtools faidx " + alt), 0);
    // --interval stands before -r on purpose of the check: the text can be resolved only once the
    // contig names are known. Split at the colon too early, it would mean position 1 on a contig
    // called HLA-A*01.
    RunResult r = runDriver({"driver", "--progress", "0", "--interval", "HLA-A*01:01", "-r", alt, "-t", "1",
                             "--algo", "DriverProbe"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Guards the access to element 0 below, which would be undefined on an empty list.
    ASSERT_EQ(probeLog().mergedPieces.size(), 1u) << r.err;
    const Shard& s = probeLog().mergedPieces[0];
    EXPECT_STREQ(s.contig, "HLA-A*01:01");
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, 300u);
}
