// The engines through the sw_probe program: the Biopython oracle, capture records and start-up errors.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The path is fixed at compile time to the build directory, so the tests find the program whatever
// directory they are started from.
std::string probe() { return std::string(TESSARIN_BINARY_DIR) + "/tools/sw_probe"; }

// Each test asks this first and skips when the program is missing, so a build without the tools
// does not count as a failure.
bool haveProbe() { return std::filesystem::exists(probe()); }

TEST(SmithWatermanProbe, ScoresEqualBiopythonOnEveryEngineAndStrategy) {
    if (!haveProbe()) GTEST_SKIP() << "sw_probe is not built";
    if (testsupport::runCommand("/usr/bin/python3 -c 'import Bio.Align' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-biopython is not installed";
    // A small draw here; the full bar (2,000 pairs with lengths up to 600) is the same script without --pairs.
    std::string out;
    // The fixed seed makes every run draw the same pairs. The script's stderr is folded into its
    // stdout so that a failure prints its whole report.
    const int rc = testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                               "/tests/algo/assembler/sw_oracle.py --probe " + probe() +
                                               " --pairs 120 --long 1 --seed 7 2>&1",
                                           &out);
    EXPECT_EQ(rc, 0) << out;
}

// Sorted haplotype batches through the probe's batch mode, stitched and with stitch=0: never above Biopython's
// score, valid CIGARs, at least 99% equal to the full alignment.
TEST(SmithWatermanProbe, StitchedBatchesAgainstFullAlignmentAndBiopython) {
    if (!haveProbe()) GTEST_SKIP() << "sw_probe is not built";
    if (testsupport::runCommand("/usr/bin/python3 -c 'import Bio.Align' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-biopython is not installed";
    std::string out;
    const int rc = testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                               "/tests/algo/assembler/sw_oracle.py --probe " + probe() +
                                               " --batches 60 --seed 11 2>&1",
                                           &out);
    EXPECT_EQ(rc, 0) << out;
}

TEST(SmithWatermanProbe, CaptureRecordsStopAtTheLimit) {
    if (!haveProbe()) GTEST_SKIP() << "sw_probe is not built";
    std::string out;
    // The two settings stand after the pipe, so they are environment variables of the probe alone.
    // Three pairs go in with a limit of two records.
    ASSERT_EQ(testsupport::runCommand("printf 'ACGT ACT\\nACGT ACGT\\nTTTT TT\\n' | swimpl=orig swcap=2 " + probe() +
                                          " align --strategy GAP_BOTH_ENDS --params 1,-4,-6,-1",
                                      &out),
              0);
    // ACT against ACGT deletes the G: three matches less one gap opening, 3 - 6 = -3. The numbers
    // after the CIGAR are offset, score, reference end and alternative end.
    EXPECT_NE(out.find(">ref 1 1,-4,-6,-1 3\nACGT\n>seq1 2M1D1M 0,-3,4,3\nACT\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">seq2 4M 0,4,4,4\nACGT\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(">seq3"), std::string::npos) << out;
    EXPECT_EQ(out.find("TTTT\n"), std::string::npos) << out;
    // Without swcap no record is written, so the output holds no > at all.
    ASSERT_EQ(testsupport::runCommand("printf 'ACGT ACT\\n' | swimpl=orig " + probe() + " align", &out), 0);
    EXPECT_EQ(out.find('>'), std::string::npos) << out;
}

TEST(SmithWatermanProbe, BadSettingsExitWithStatusOne) {
    if (!haveProbe()) GTEST_SKIP() << "sw_probe is not built";
    struct {
        const char* cmd;
        const char* message;
    } cases[] = {
        {"echo 'A C' | swimpl=sse9 PROBE align", "unknown Smith-Waterman engine \"sse9\""},
        {"echo 'A C' | PROBE align --params 1,-4,6,-1", "w_open <= 0"},
        {"echo 'A C' | PROBE align --params 1,4,-6,-1", "w_mismatch <= 0"},
        {"printf '\\nA\\n' | PROBE batch", "ref_len > 0"},
    };
    for (const auto& c : cases) {
        std::string cmd = c.cmd;
        // Every command must contain PROBE: find would otherwise return npos and replace would
        // throw.
        cmd.replace(cmd.find("PROBE"), 5, probe());
        std::string out;
        EXPECT_EQ(testsupport::runCommand(cmd + " 2>&1", &out), 1) << cmd;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace
