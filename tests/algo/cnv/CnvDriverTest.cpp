// CNV through the driver: read counts per target against samtools bedcov on the run's own processed target list,
// tables that do not depend on threads or piece sizes, the target-list rules and the option errors.
#include <gtest/gtest.h>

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

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// Splits text into lines without their newlines. A final newline adds no empty entry, so the size
// can be compared with a row count, while blank lines in the middle are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Builds a fresh reference, target list and three indexed BAM files for each test, in a scratch
// directory. The inputs string starts with a space, so it can be appended straight after other
// options.
class CnvRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can take the
        // samtools files for granted.
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        std::mt19937 rng(11);
        // chr10 comes after chr2, which a plain sort by name would reverse, so the processed
        // targets show whether reference order is kept.
        const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 30000}, {"chr2", 20000}, {"chr10", 20000}};
        std::string fa, header = "@HD\tVN:1.6\tSO:coordinate\n";
        for (const auto& [name, len] : contigs) {
            std::string seq((size_t)len, 'A');
            for (char& c : seq) c = "ACGT"[rng() % 4];
            fa += ">" + name + "\n" + seq + "\n";
            header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
        }
        writeFile(dir.file("ref.fa"), fa);
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
        // Targets: close ones that padding merges, a long one that is split, one on a contig the reference lacks.
        writeFile(dir.file("t.bed"),
                  "chr1\t1000\t1200\tA1\nchr1\t1500\t1700\tA2\nchr1\t5000\t6500\tLONG\nchr1\t10000\t10300\tA3\n"
                  "chr1\t29800\t30000\tEDGE\nchr2\t100\t400\tB1\nchr2\t8000\t8200\tB2\nchr10\t3000\t3300\tC1\n"
                  "chr10\t15000\t15150\tC2\nchrUn\t10\t100\tU1\n");
        // Byte order is S10, S2, s1, which differs from the input order, so a table that simply
        // followed the inputs would fail.
        const char* samples[] = {"S2", "S10", "s1"};
        for (int b = 0; b < 3; ++b) {
            std::string sam = header + "@RG\tID:g" + std::to_string(b) + "\tSM:" + samples[b] + "\n";
            std::vector<std::string> reads;
            int n = 0;
            for (const auto& [name, len] : contigs) {
                // Gives 900, 1200 and 1500 reads per contig for the three samples, so swapped
                // sample columns should show up as wrong counts.
                for (int k = 0; k < 900 + 300 * b; ++k) {
                    const int rl = 50 + (int)(rng() % 101);
                    const int pos = 1 + (int)(rng() % (uint32_t)(len - rl));
                    int flag = (rng() % 2) ? 16 : 0;
                    // About one read in 40 falls into each special case from 0 to 4, and the rest
                    // are plain matches.
                    const int r = (int)(rng() % 40);
                    // Duplicate (1024), failed quality check (512) and unmapped (4) are the flags
                    // that the samtools mask in the count test leaves out.
                    if (r == 0) flag |= 1024;
                    if (r == 1) flag |= 512;
                    if (r == 2) flag |= 4;  // placed but unmapped
                    std::string cigar = r == 2 ? "*" : std::to_string(rl) + "M";
                    // Both special CIGARs still use exactly rl bases, as the sequence field
                    // requires. The deletion stretches the read over 10 more reference positions,
                    // and since rl is at least 50 its last match never drops below 30.
                    if (r == 3) cigar = "5S" + std::to_string(rl - 5) + "M";
                    if (r == 4) cigar = "20M10D" + std::to_string(rl - 20) + "M";
                    std::ostringstream s;
                    // The running number keeps read names unique within a file. The bases are all
                    // A whatever the reference holds, since only placement, flags and CIGAR are
                    // meant to vary.
                    s << "r" << b << "_" << n++ << '\t' << flag << '\t' << name << '\t' << pos << "\t60\t" << cigar
                      << "\t*\t0\t0\t" << std::string((size_t)rl, 'A') << "\t*\tRG:Z:g" << b;
                    reads.push_back(s.str());
                }
            }
            for (const std::string& r : reads) sam += r + "\n";
            const std::string base = dir.file(std::string("in") + std::to_string(b));
            writeFile(base + ".sam", sam);
            ASSERT_EQ(runCommand("samtools sort -o " + base + ".bam " + base + ".sam 2>/dev/null && samtools index " +
                                 base + ".bam"),
                      0);
            inputs += " -i " + base + ".bam";
        }
    }

    // Runs the driver in the scratch directory (processed.bed lands there); returns the exit status.
    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && " + driverPath() + " -r " + dir.file("ref.fa") + " " +
                                args + " 2>" + dir.file("log") + " >/dev/null";
        // The driver is the last command in the chain, so its exit status is the one returned once
        // the directory change succeeds. Each run overwrites the log, so the log member describes
        // only the latest one.
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    testsupport::TempDir dir;
    std::string inputs, log;
};

TEST_F(CnvRun, CountsEqualBedcovAndDoNotDependOnPieces) {
    ASSERT_EQ(driver(inputs + " --algo CNV --target " + dir.file("t.bed") + " --create_coverage --debug 1 " +
                     dir.file("cov.tsv")),
              0)
        << log;
    EXPECT_NE(log.find("Sample list (total 3):\n1. S10\n2. S2\n3. s1\nTarget list (total "), std::string::npos) << log;
    const std::string table = readFile(dir.file("cov.tsv"));
    std::vector<std::string> rows = lines(table);
    // Guards the indexed accesses below: three header rows, then at least one target.
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "##fileFormat  = tsv");
    EXPECT_EQ(rows[2], "contig\tstart\tstop\tname\tS10\tS2\ts1");

    // Reference order, padding 250, A1+A2 merged and split in 2, LONG (2000 bases padded) in 4, chrUn dropped.
    const std::vector<std::string> bed = lines(readFile(dir.file("processed.bed")));
    ASSERT_EQ(bed.size(), 12u) << readFile(dir.file("processed.bed"));
    // A1 padded is [750, 1450) and A2 is [1250, 1950). They overlap, so they become [750, 1950)
    // under the first name, and the 1200 bases are cut at 1350 into halves of 600 with numbered
    // suffixes.
    EXPECT_EQ(bed[0], "chr1\t750\t1350\tA1_1");
    EXPECT_EQ(bed[1], "chr1\t1350\t1950\tA1_2");
    // LONG padded is [4750, 6750), and 2000 bases in 4 parts makes 500 each.
    EXPECT_EQ(bed[2], "chr1\t4750\t5250\tLONG_1");
    EXPECT_EQ(bed[5], "chr1\t6250\t6750\tLONG_4");
    // Padding is not cut back at the contig end: chr1 has 30000 bases, yet the target stops at
    // 30000 + 250.
    EXPECT_EQ(bed[7], "chr1\t29550\t30250\tEDGE");
    EXPECT_EQ(bed[10], "chr10\t2750\t3550\tC1");

    // samtools: per-BAM read counts over the same regions (inputs are S2, S10, s1; the table is S10, S2, s1).
    std::string out;
    // The mask 0x604 is 0x400 + 0x200 + 0x4, the three flags set on some of the reads. With -c,
    // bedcov adds one read count per BAM after the depth sums.
    ASSERT_EQ(runCommand("samtools bedcov -c -G 0x604 " + dir.file("processed.bed") + " " + dir.file("in0.bam") + " " +
                             dir.file("in1.bam") + " " + dir.file("in2.bam"),
                         &out),
              0);
    const std::vector<std::string> cov = lines(out);
    ASSERT_EQ(cov.size(), bed.size());
    for (size_t i = 0; i < cov.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream s(cov[i]);
        for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
        // Four target columns, three depth sums and three counts.
        ASSERT_EQ(f.size(), 10u);
        // The counts sit in fields 7, 8 and 9 for S2, S10 and s1, so the first two are swapped to
        // fit the table's sample order.
        const std::string want = bed[i] + "\t" + f[8] + "\t" + f[7] + "\t" + f[9];
        EXPECT_EQ(rows[3 + i], want);
    }

    // Varies the threads and the traversal piece sizes, including sizes that do not divide the
    // contig lengths. The whole file is compared, header included, so nothing that depends on
    // these options may be written to the table.
    for (const std::string opts : {"-t 1", "-t 4 --traverse_param 3701/211", "-t 3 --traverse_param 100000/999"}) {
        ASSERT_EQ(driver(opts + inputs + " --algo CNV --target " + dir.file("t.bed") + " --create_coverage " +
                         dir.file("again.tsv")),
                  0)
            << log;
        EXPECT_EQ(readFile(dir.file("again.tsv")), table) << opts;
    }

    // The table read back as a coverage input, without reads, is written again unchanged.
    ASSERT_EQ(driver("--algo CNV --coverage " + dir.file("cov.tsv") + " --create_coverage " + dir.file("re.tsv")), 0)
        << log;
    EXPECT_EQ(readFile(dir.file("re.tsv")), table);
}

TEST_F(CnvRun, TargetListAndOptionErrors) {
    // Only A and B collide, and only once padded by 250: A then ends at 1450 and B starts at 1250.
    writeFile(dir.file("overlap.bed"), "chr1\t1000\t1200\tA\nchr1\t1500\t1700\tB\nchr2\t1\t300\tC\nchr2\t500\t900\tD\n"
                                       "chr10\t1\t300\tE\n");
    // The name A is used on two contigs, so names have to be unique over the whole list and not
    // just within a contig.
    writeFile(dir.file("dup.bed"), "chr1\t1000\t1200\tA\nchr2\t1000\t1200\tA\n");
    writeFile(dir.file("zero.bed"), "chr1\t1000\t1000\tZ\nchr2\t1\t5\tB\n");
    // Two targets are too few. The duplicate and zero-length lists also hold two, but they expect
    // their own messages, so those checks must report before the count does.
    writeFile(dir.file("few.bed"), "chr1\t1000\t1200\tA\nchr2\t1000\t1200\tB\n");
    writeFile(dir.file("short.tsv"), "contig\tstart\tstop\tname\n");
    const std::string t = " --target " + dir.file("t.bed");
    // Output argument, placed last on the command line; the case for a missing output file leaves
    // it out.
    const std::string out = " " + dir.file("o");
    // Option errors end with status 1, set-up errors of init with 255.
    struct Case {
        // Several cases sit right at a limit: nmin 100 with kmax 25 fails because 100 is not
        // larger than 4 * 25, and nperm 99 is one below the minimum. A target_min_split of -1
        // makes overlapping padded targets an error instead of merging them.
        std::string args;
        int status;
        // Looked up as a substring of the log, so other text around it does not matter.
        std::string message;
    } cases[] = {
        {inputs + " --algo CNV --create_coverage" + out, 1, "CNV: missing target file."},
        {inputs + " --algo CNV --pon p.h5" + t + out, 1,
         "CNV: No need to specify --target when Panel of Normal (PoN) file is specified."},
        {inputs + " --algo CNV" + t + " --create_coverage --nmin 100 --kmax 25" + out, 1,
         "CNV: nmin should be larger than 4 * kmax."},
        {inputs + " --algo CNV" + t + " --create_coverage --target_min_split 5" + out, 1,
         "CNV: Split size is too small to be feasible for CNV."},
        {inputs + " --algo CNV --target " + dir.file("none.bed") + " --create_coverage" + out, 1, ""},
        {inputs + " --algo CNV" + t + " --create_coverage --nperm x" + out, 1, "CNV: Invalid nperm value x."},
        {inputs + " --algo CNV" + t + " --create_coverage --nperm 99" + out, 1,
         "CNV: nperm value 99 is not an integer >= 100."},
        {inputs + " --algo CNV" + t + " --create_coverage --undo_splits both" + out, 1,
         "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {inputs + " --algo CNV" + t + out, 1,
         "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
         "Panel of Normals."},
        {inputs + " --algo CNV" + t + " --create_pon --pon p.h5" + out, 1, ""},
        {inputs + " --algo CNV" + t + " --create_coverage", 1, "CNV: missing output file"},
        {"--algo CNV" + t + " --create_coverage" + out, 1,
         "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
         "option)."},
        {inputs + " --algo CNV --target " + dir.file("overlap.bed") + " --create_coverage --target_min_split -1" + out,
         255, "Error: Invalid input bed file with overlapping intervals between target A ending at 1450 and B staring at 1250."},
        {inputs + " --algo CNV --target " + dir.file("dup.bed") + " --create_coverage" + out, 255,
         "Target name A is not unique."},
        {inputs + " --algo CNV --target " + dir.file("zero.bed") + " --create_coverage --target_min_split -1 "
                  "--target_padding 0" + out,
         255, "Error: Invalid input bed file with invalid intervals at target Z (start: 1000, end: 1000), after padding "
            "and removing overlaps."},
        {inputs + " --algo CNV --target " + dir.file("few.bed") + " --create_coverage" + out, 255,
         "Need more target probes for CNV calling."},
        {"--algo CNV --coverage " + dir.file("short.tsv") + " --create_coverage" + out, 255,
         "Incomplete header in the input file."},
    };
    for (const Case& c : cases) {
        const int status = driver(c.args);
        EXPECT_EQ(status, c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // A failed run must leave no output file behind. All cases share one path, so a leftover
        // would also fail the cases after it.
        EXPECT_FALSE(std::filesystem::exists(dir.file("o"))) << c.args;
    }
    // The same overlapping file is merged and accepted by default.
    EXPECT_EQ(driver(inputs + " --algo CNV --target " + dir.file("overlap.bed") + " --create_coverage" + out), 0) << log;
}

}  // namespace
