// GCBias: the table arithmetic on hand-set counters, the mismatch count, and the window bins and read
// assignment of a run over a small reference whose window GC is known.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/GCBias.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

TEST(GCBiasTables, QualityCoverageErrorBarAndDropouts) {
    GCBiasAccumulator a;
    a.windows[10] = 10, a.readStarts[10] = 40, a.bases[10] = 1000, a.errors[10] = 1;
    a.windows[50] = 300, a.readStarts[50] = 500, a.bases[50] = 1000, a.errors[50] = 3;
    a.windows[60] = 190, a.readStarts[60] = 460, a.bases[60] = 1000;
    a.readStarts[70] = 0, a.bases[70] = 10, a.errors[70] = 20;  // more errors than bases: a negative quality
    ASSERT_TRUE(a.finalize());
    ASSERT_EQ(a.rows.size(), 101u);
    EXPECT_EQ(a.rows[10].quality, 30);
    EXPECT_EQ(a.rows[50].quality, 25);
    EXPECT_EQ(a.rows[60].quality, 0);
    EXPECT_EQ(a.rows[70].quality, -3);
    char buf[64];
    snprintf(buf, sizeof buf, "%lf %lf", a.rows[10].normalizedCoverage, a.rows[10].errorBarWidth);
    EXPECT_STREQ(buf, "2.000000 0.316228");  // SR 1000, SW 500: mean 2
    // Bin 50 has more windows than read starts: x = (300/500 - 500/1000) * 100 = 10 goes to both dropouts.
    EXPECT_NEAR(a.atDropout, 10, 1e-9);
    EXPECT_NEAR(a.gcDropout, 10, 1e-9);
    EXPECT_DOUBLE_EQ(a.gcNc[0], 40.0 / (10 * 2));
    EXPECT_DOUBLE_EQ(a.gcNc[2], (500.0 + 0) / ((300.0) * 2));
    EXPECT_DOUBLE_EQ(a.gcNc[3], 460.0 / (190 * 2));
    // No read start: no rows.
    GCBiasAccumulator none;
    none.windows[3] = 7;
    EXPECT_FALSE(none.finalize());
    EXPECT_TRUE(none.rows.empty());
}

TEST(GCBiasMismatches, MismatchesInsertedAndDeletedBasesAddUp) {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    const std::string ref = "ACGTACGTACGTACGTACGTACGTACGT";
    // 5M3I4M2D6M from position 2: two mismatches (lower case counts as equal), 3 inserted and 2 deleted bases.
    //             ref from 2: GTACG ---- TACG TA CGTACG
    const char* seq = "GTTCgNNNTACGCGTAGG";
    bamtest::RecordPtr b = bamtest::makeRecord("r", 0, 0, 2, "5M3I4M2D6M", seq);
    BAMRead read(b.get(), header.get(), 0);
    EXPECT_EQ(countMismatchesWithInsDel(&read, ref, 0, false), 2 + 3 + 2);
    // Only the fetched stretch is compared.
    EXPECT_EQ(countMismatchesWithInsDel(&read, ref.substr(0, 6), 0, false), 1);
}

// A 600-base contig of A with C at [200, 237) and N at [400, 405).
class GCBiasRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        refSeq.assign(600, 'A');
        for (int i = 200; i < 237; ++i) refSeq[i] = 'C';
        for (int i = 400; i < 405; ++i) refSeq[i] = 'N';
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + refSeq + "\n");
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:600\n@RG\tID:a\tSM:s1\tLB:l1\n@RG\tID:b\tSM:s1\tPU:u2\n";
        auto read = [&](const char* name, int flag, int pos0, const std::string& seq, const char* rg) {
            sam << name << "\t" << flag << "\tchr1\t" << pos0 + 1 << "\t60\t" << seq.size() << "M\t*\t0\t0\t" << seq
                << "\t" << std::string(seq.size(), 'I') << "\tRG:Z:" << rg << "\n";
        };
        std::string r1 = refSeq.substr(199, 50);
        r1[10] = 'T', r1[20] = 'G';  // two mismatches
        read("r1", 0, 199, r1, "a");                            // window at 200: bin 37
        read("r2", 16, 250, refSeq.substr(250, 50), "b");       // ends at 300: window at 200
        read("r3", 0, 350, refSeq.substr(350, 50), "a");        // window at 351 holds 5 N: no bin
        read("r4", 1024, 520, refSeq.substr(520, 50), "b");     // window at 521 runs past the contig; a duplicate
        sam << "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:a\n";
        testsupport::writeFile(dir.file("in.sam"), sam.str());
        ASSERT_EQ(testsupport::runCommand("samtools view -b -o " + dir.file("in.bam") + " " + dir.file("in.sam") +
                                          " && samtools index " + dir.file("in.bam") + " && samtools faidx " +
                                          dir.file("ref.fa")),
                  0);
    }
    int run(const std::string& args) {
        const std::string cmd = std::string(TESSARIN_BINARY_DIR) + "/driver -r " + dir.file("ref.fa") + " -i " +
                                dir.file("in.bam") + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        return testsupport::runCommand(cmd);
    }
    std::vector<std::vector<std::string>> rows(const std::string& path) {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(testsupport::readFile(path));
        std::string line;
        std::getline(in, line);  // command line
        std::getline(in, line);  // title
        while (std::getline(in, line) && !line.empty()) {
            std::vector<std::string> f;
            std::istringstream fs(line);
            for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
            out.push_back(f);
        }
        return out;
    }
    testsupport::TempDir dir;
    std::string refSeq;
};

TEST_F(GCBiasRun, WindowsBinsAndReadAssignment) {
    const std::string detail = dir.file("gc.txt"), summary = dir.file("gcs.txt");
    for (const char* threads : {"-t 1", "-t 3 --traverse_param 150/70"}) {
        ASSERT_EQ(run(std::string(threads) + " --algo GCBias --summary " + summary +
                      " --accum_level READ_GROUP,SAMPLE,library --also_ignore_duplicates " + detail),
                  0)
            << testsupport::readFile(dir.file("log"));
        // Windows [i, i + 100) for 1 <= i <= 500 (position 0 never counts), none over the 5 N.
        std::vector<long> windows(101, 0);
        for (int i = 1; i + 100 <= 600; ++i) {
            int gc = 0, n = 0;
            for (int k = i; k < i + 100; ++k) gc += refSeq[k] == 'C', n += refSeq[k] == 'N';
            if (n <= 4) ++windows[gc];
        }
        const auto d = rows(detail);
        // Items, each with its unique twin: all reads, sample s1 (both groups), read groups "a" (no PU) and "u2".
        ASSERT_EQ(d.size(), 101u * 8) << threads;
        for (int g = 0; g <= 100; ++g) EXPECT_EQ(std::stol(d[g][3]), windows[g]) << g;
        EXPECT_EQ(d[37][4], "2");
        EXPECT_EQ(d[37][5], "17");  // 2 errors in 100 bases: -10 log10(0.02)
        EXPECT_EQ(d[101 + 37][1], "UNIQUE");
        EXPECT_EQ(d[202][0], "Sample");
        EXPECT_EQ(d[202][8], "s1");
        EXPECT_EQ(d[404][0], "Read Group");
        EXPECT_EQ(d[404][10], "a");
        EXPECT_EQ(d[606][10], "u2");
        const auto s = rows(summary);
        ASSERT_EQ(s.size(), 8u);
        EXPECT_EQ(s[0][2], "100");
        EXPECT_EQ(s[0][3], "5");  // every read is unpaired: a cluster
        EXPECT_EQ(s[0][4], "4");
        EXPECT_EQ(s[1][3], "4");  // the duplicate is left out of the unique twin
        EXPECT_EQ(s[1][4], "3");
    }
    // Option errors.
    EXPECT_EQ(run("--algo GCBias " + detail), 1);
    EXPECT_NE(testsupport::readFile(dir.file("log")).find("GCBias: missing option --summary"), std::string::npos);
    EXPECT_EQ(run("--algo GCBias --bogus --summary " + summary + " " + detail), 1);
    EXPECT_NE(testsupport::readFile(dir.file("log")).find("GCBias: invalid option ?"), std::string::npos);
}

}  // namespace
