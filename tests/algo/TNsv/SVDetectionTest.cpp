// The SV detection driver: derived settings, the automatic support threshold, the header, whole runs on small
// breakpoint files (insertion calls, the normal column, determinism over the pool) and the realignment command.
#include "algo/TNsv/SVDetection.h"
#include "algo/TNsv/SVDetectionRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <string>

#include "base/thread_coop.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

// Checks how the mode supplies defaults and explicit settings replace them. Without a type list,
// mode 0 looks for fusions and mode 1 for deletions, inversions and duplications; the size limit
// and quality threshold also follow the mode until their _set flags are raised.
TEST(SVDetectionSettings, TypesSizesAndThresholdTable) {
    const struct {
        int syn;
        const char* types;
        bool maxSet;
        bool mapqSet;
        uint32_t svTypes;
        uint32_t maxSize;
        float mapq;
    } cases[] = {
        {0, "", false, false, SV_FUS, 2147483647u, 6.0f},
        {1, "", false, false, SV_DEL | SV_INV | SV_DUP, 1000000u, -1.0f},
        {0, "DEL,INV", false, false, SV_DEL | SV_INV, 2147483647u, 6.0f},
        {0, "all,-fus", true, true, SV_DEL | SV_INV | SV_DUP | (SV_ALL & ~(SV_DEL | SV_INV | SV_DUP | SV_FUS)), 5000u, 20.0f},
        {1, "FUS", true, true, SV_FUS, 5000u, 20.0f},
    };
    // Both sides are masked with 15 before the types are compared, so a difference in higher bits
    // of the type set does not fail a row.
    for (const auto& c : cases) {
        TNsv::OncoSVAlgoParam p;
        p.syn_mode = c.syn;
        p.sv_type = c.types;
        if (c.maxSet) p.MaxSVSize = 5000, p.MaxSVSize_set = 1;
        if (c.mapqSet) p.min_maq_sv = 20, p.min_maq_sv_set = 1;
        const SVDetectionSettings s = DeriveSVDetectionSettings(p);
        EXPECT_EQ(s.svTypes & 15u, c.svTypes & 15u) << c.types;
        EXPECT_EQ(s.maxSVSize, c.maxSize) << c.types;
        EXPECT_EQ(s.mapqThreshold, c.mapq) << c.types;
    }
}

// An upper bound still belongs to the lower step: 100000 gives 3 and 100001 gives 5, 1000000 gives
// 5 and 1000001 gives 7. Above 1800000 the threshold stays at 12, as the row with 50000000 shows.
TEST(SVDetectionSettings, AutomaticMinReadSupportSteps) {
    const struct {
        uint64_t strong;
        bool any;
        int value;
    } cases[] = {{0, false, 3},       {0, true, 3},        {100000, true, 3},   {100001, true, 5},
                 {1000000, true, 5},  {1000001, true, 7},  {1500000, true, 7},  {1500001, true, 10},
                 {1800000, true, 10}, {1800001, true, 12}, {50000000, true, 12}};
    for (const auto& c : cases) EXPECT_EQ(AutoMinReadSupport(c.strong, c.any), c.value) << c.strong;
}

// The k-mer size is not a plain minimum with 20: 12 stays 12, but 17 goes up to 20 and 40 comes
// down to it. The seed size depends on both arguments: 10 with 18 gives 16, 10 with 40 gives 20,
// and 20 with 40 gives 32.
TEST(SVDetectionSettings, KmerAndSeedSizes) {
    EXPECT_EQ(BreakendKmerSize(17), 20u);
    EXPECT_EQ(BreakendKmerSize(12), 12u);
    EXPECT_EQ(BreakendKmerSize(40), 20u);
    EXPECT_EQ(ClusterSeedSize(10, 18), 16u);
    EXPECT_EQ(ClusterSeedSize(10, 40), 20u);
    EXPECT_EQ(ClusterSeedSize(20, 40), 32u);
}

TEST(SVDetectionSettings, InsertionScoreWithoutReadPairs) {
    // the support term alone gives 32; with breakpoints at most 10 apart every candidate reaches 31
    PointMtStruct a, b;
    a.pos = 1000, b.pos = 1010;
    // The positions lie 10 apart, which costs 1.5 x 10 / 10 = 1.5 and leaves 32 - 1.5 = 30.5,
    // still enough for a quality of 30. The hits carry no reads, so no other term adds to the sum.
    const double s = InsertionScore(QualScore::standard(), a, b, 2147483647u, 2147483647u, 0, 0);
    EXPECT_NEAR(s, 32 - 1.5 * 10 / 10, 1e-9);
    EXPECT_GE(QualOf(s), 30);
}

// The flag selects the ALT lines: false gives BND and INS, true gives INV, DUP, DEL and INS. The
// tumor column comes before the normal one, and an empty normal name drops its column together
// with the tab.
TEST(SVDetectionSettings, HeaderGoldens) {
    const std::string common =
        "##fileformat=VCFv4.1\n"
        "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
        "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
        "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
        "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
        "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
        "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
        "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
        "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    EXPECT_EQ(SVDetectionHeader(false, "T", "N"),
              common + "##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n");
    EXPECT_EQ(SVDetectionHeader(true, "T", ""),
              common + "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
                       "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n");
}

// Paths are put in single quotes, and a quote inside a path is closed, escaped and reopened. The
// command itself stays unquoted so that it can bring arguments of its own. The last argument
// decides whether the error output is kept or sent to /dev/null.
TEST(SVDetectionRealign, CommandLineQuotesThePaths) {
    EXPECT_EQ(RealignCommandLine("bwa mem", "/r/a b;x.fa", "/t/q'.fq", "/t/s.sam", false),
              "bwa mem '/r/a b;x.fa' < '/t/q'\\''.fq' > '/t/s.sam' 2>/dev/null");
    EXPECT_EQ(RealignCommandLine("aln", "r.fa", "q", "s", true), "aln 'r.fa' < 'q' > 's' ");
    // An empty string means success. A non-zero exit and a death by signal give different texts;
    // $$ is the shell's own process number, so the shell kills itself here.
    EXPECT_EQ(RunRealignCommand("true"), "");
    EXPECT_EQ(RunRealignCommand("exit 3"), "exit status 3");
    EXPECT_EQ(RunRealignCommand("kill -9 $$"), "killed by signal 9");
}

namespace {

// The same seed gives the same bases, so expected output stays stable, while different seeds keep
// the sequences of separate breakpoints unrelated.
std::string randomBases(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Breakpoint (data) and mate evidence files as the walk writes them, indexed.
class SVDetectionFiles : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order of their declaration.
    TempDir dir;
    std::string data = dir.file("data.vcf"), mate = dir.file("mate.vcf"), out = dir.file("sv.vcf");
    std::string scratch = dir.file("scratch");

    // Writes the header and the records, then builds the index, which has to follow each rewrite
    // because it describes the file's present content. Records are passed in ascending position.
    // An empty list still gives an indexed file with a header.
    void write(const std::string& path, const std::vector<std::string>& lines) {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const std::string& l : lines) text += l + "\n";
        testsupport::writeFile(path, text);
        VCFIndexer("test").indexVcf(path.c_str(), nullptr);
    }
    // Packs one breakpoint into the INFO column. The mapq argument is a mean, but the file stores
    // the sum over the reads: 10 reads at 6 become tmapq=60, which the run divides back to 6 for
    // its threshold.
    static std::string hit(int pos, char side, const std::string& ref, const std::string& alt, int rct, int mapq,
                           int rd) {
        return "chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
               ";rct=" + std::to_string(rct) + ";type=" + side + ";ref=" + ref + ";alt=" + alt +
               ";tmapq=" + std::to_string(rct * mapq) + ";rd=" + std::to_string(rd);
    }
    int run(TNsv::OncoSVAlgoParam p, const std::string& normal, thread_coop* pool = nullptr,
            const char* cmd = nullptr) {
        // The normal sample comes first here, the reverse of the column order in the output. An
        // empty name means a tumor-only run.
        const std::string samples[2] = {normal, "TUMOR"};
        // Created anew for each call, since a run removes its scratch file at the end.
        testsupport::writeFile(scratch, "");
        return RunSVDetection("Somavane", pool, data, mate, out, p, samples, cmd, "/nonexistent/ref.fa", scratch, {},
                              {{"chr1", 0, 20000}}, false, nullptr, nullptr, 0, p, dir.path());
    }
};

}  // namespace

TEST_F(SVDetectionFiles, EmptyEvidenceGivesTheHeaderOnly) {
    write(data, {});
    write(mate, {});
    TNsv::OncoSVAlgoParam p;
    ASSERT_EQ(run(p, ""), 0);
    // the sort writes the header's items again (in its own order, as VCFv4.2): the same lines, no record
    const std::string text = testsupport::readFile(out);
    std::istringstream lines(SVDetectionHeader(false, "TUMOR", ""));
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        if (line.rfind("##fileformat", 0) != 0) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
    // All header lines were found above, so an equal number of lines leaves no room for a record.
    EXPECT_EQ((size_t)std::count(text.begin(), text.end(), '\n'), count);
    EXPECT_FALSE(std::filesystem::exists(out + ".unsorted"));
    EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST_F(SVDetectionFiles, AdjacentClipsBecomeAnInsertion) {
    // Separate seeds keep the second pair of breakpoints from resembling the first.
    const std::string seq = randomBases(200, 3), other = randomBases(200, 4);
    // L at 1000 and R at 1005 with enough support; a record whose mean mapping quality equals the threshold
    // (6) is dropped; a far pair that is no insertion
    write(data, {hit(1000, 'L', seq.substr(0, 40), seq.substr(40, 30), 10, 50, 40),
                 hit(1005, 'R', seq.substr(80, 40), seq.substr(120, 30), 12, 50, 44),
                 hit(3000, 'L', other.substr(0, 40), other.substr(40, 30), 10, 6, 40),
                 hit(3004, 'R', other.substr(80, 40), other.substr(120, 30), 10, 50, 40)});
    write(mate, {});
    TNsv::OncoSVAlgoParam p;
    // With the pair mode off and no records in the mate file, the call rests on the two
    // breakpoints alone.
    p.pairend_mode = 0;
    ASSERT_EQ(run(p, "NORMAL"), 0);
    const std::string text = testsupport::readFile(out);
    // The call is placed one base before the L breakpoint, 1000 - 1 = 999, and the numbering of
    // insertions starts at 0.
    const size_t at = text.find("chr1\t999\tins_0\t");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("\t<INS>\t"), std::string::npos) << line;
    // The alternate count is the sum of the supporting reads, 10 + 12 = 22; the reference count is
    // the summed depth without them, 40 + 44 - 22 = 62. The normal column has no counts.
    EXPECT_NE(line.find("\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:62,22\t./.:."), std::string::npos) << line;
    EXPECT_EQ(text.find("chr1\t300"), std::string::npos) << text;
    // the same call on a pool; and tumor-only: no normal column
    thread_coop pool;
    pool.start(3);
    ASSERT_EQ(run(p, "NORMAL", &pool), 0);
    // The whole file is compared, so neither the order of the records nor their IDs may depend on
    // how the pool schedules its work.
    EXPECT_EQ(testsupport::readFile(out), text);
    pool.stop();
    ASSERT_EQ(run(p, ""), 0);
    // The line break right after the counts shows that the tumor column is the last one.
    EXPECT_NE(testsupport::readFile(out).find("./.:62,22\n"), std::string::npos);
}

TEST_F(SVDetectionFiles, FailingRealignerAddsNoCallsAndTheRunGoesOn) {
    const std::string seq = randomBases(300, 5);
    // a well supported leftover with a long clip: it becomes a realignment read
    write(data, {hit(5000, 'L', seq.substr(0, 40), seq.substr(40, 60), 12, 50, 40)});
    write(mate, {});
    TNsv::OncoSVAlgoParam p;
    p.pairend_mode = 0;
    ASSERT_EQ(run(p, "NORMAL"), 0);
    // The result without a realigner is the measure for the failing ones: a failure may cost the
    // extra calls but must not change the others.
    const std::string plain = testsupport::readFile(out);
    const std::string fake = dir.file("fake");
    // Three ways to fail: a bad exit status, a success without output, and a success with an
    // unreadable line. The last two scripts drain their input first, so that writing the reads to
    // them is not what fails.
    const struct {
        std::string script;
        std::string message;
    } cases[] = {
        {"#!/bin/sh\nexit 1\n", "Error in realigning: "},
        {"#!/bin/sh\ncat > /dev/null\n", ""},  // no SAM text at all: nothing realigned
        {"#!/bin/sh\ncat > /dev/null\nprintf 'bad\\tline\\n'\n", "Wrong line from: "},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(fake, c.script);
        // The script is started by its path as the command, so it needs the execute permission.
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        testing::internal::CaptureStderr();
        ASSERT_EQ(run(p, "NORMAL", nullptr, fake.c_str()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.message.empty()) EXPECT_NE(err.find(c.message), std::string::npos) << c.script << err;
        EXPECT_EQ(testsupport::readFile(out), plain) << c.script;
        // The exchange files take their names from the scratch path and have to be gone after a
        // failed realignment too.
        EXPECT_FALSE(std::filesystem::exists(scratch + ".fq"));
        EXPECT_FALSE(std::filesystem::exists(scratch + ".sam"));
    }
    // the reference path reaches the command as one quoted word: nothing else runs
    testsupport::writeFile(fake, "#!/bin/sh\necho \"$1\" > " + dir.file("arg") + "\ncat > /dev/null\n");
    const std::string samples[2] = {"NORMAL", "TUMOR"};
    testsupport::writeFile(scratch, "");
    // The path holds a space and semicolons. Unquoted, the shell would end the command at the
    // first semicolon and run touch, which would create the file checked below; $1 would then hold
    // just the part before the space.
    const std::string ref = dir.file("a b;touch " + dir.file("injected") + ";.fa");
    ASSERT_EQ(RunSVDetection("Somavane", nullptr, data, mate, out, p, samples, fake.c_str(), ref.c_str(), scratch, {},
                             {{"chr1", 0, 20000}}, false, nullptr, nullptr, 0, p, dir.path()),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("injected")));
    EXPECT_EQ(testsupport::readFile(dir.file("arg")), ref + "\n");
}

TEST_F(SVDetectionFiles, AWriteFailureIsAnErrorAndLeavesNothing) {
    // many insertion calls into a file the process may not grow past 2 KB (RLIMIT_FSIZE, in a child process)
    std::vector<std::string> lines;
    // The 40 pairs lie 400 apart, the last at 1000 + 400 x 39 = 16600, inside the region of 20000.
    // One record takes about 70 bytes, so the calls alone come to some 2800 bytes, more than the
    // limit of 2048.
    for (int k = 0; k < 40; ++k) {
        const std::string seq = randomBases(200, 100 + (uint32_t)k);
        const int pos = 1000 + 400 * k;
        lines.push_back(hit(pos, 'L', seq.substr(0, 40), seq.substr(40, 30), 10, 50, 40));
        lines.push_back(hit(pos + 5, 'R', seq.substr(80, 40), seq.substr(120, 30), 12, 50, 44));
    }
    write(data, lines);
    write(mate, {});
    // Flushed before the fork, otherwise the child would inherit a copy of the buffered output and
    // the text could appear twice.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process at the limit. Once it is ignored, the write
        // returns an error instead, which the code under test has to notice.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {2048, 2048};
        // The limit holds for the whole process and could not simply be raised again, hence the
        // child.
        setrlimit(RLIMIT_FSIZE, &limit);
        TNsv::OncoSVAlgoParam p;
        p.pairend_mode = 0;
        int code = 3;
        try {
            run(p, "NORMAL");
        } catch (const std::exception& e) {
            const std::string m = e.what();
            // Either message is right: buffered data may reach the file during a write or not
            // until the close.
            code = m.find("Failed to write to file") != std::string::npos ||
                           m.find("Failed to close file") != std::string::npos
                       ? 0
                       : 4;
        }
        // Leaves without running destructors. A normal return would let the child's copy of the
        // fixture delete the directory that the parent still examines, and would go on with the
        // remaining tests.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no error, 4: another error";
    // The parent looks at the same paths after the child has ended, so the cleanup must have
    // happened in the child while the error was passed up.
    EXPECT_FALSE(std::filesystem::exists(out + ".unsorted"));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(scratch));
}
