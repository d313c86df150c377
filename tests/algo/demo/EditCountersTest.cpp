// The two edit counters: read-name hashes; EditCounterByAllele and EditCounterByTarget on small SAM fixtures
// (allele order and REF/ALT rewriting, clip explanation, fragment bounds, mates counted once, long deletions,
// base quality, same-name targets); and both algos end to end on make-edit-data output against its
// simulation-derived expected counts, across thread counts and piece sizes, with their option errors.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/EditCounterByAllele.h"
#include "algo/demo/EditCounterByTarget.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

TEST(ReadHash, WorkedValuesAndMates) {
    EXPECT_EQ(readHash(""), "AAAAA");
    EXPECT_EQ(readNameHash("abc"), 1677554u);
    EXPECT_EQ(readHash("abc"), "yjZGA");
    // Bytes above 127 count as negative values.
    EXPECT_EQ(readNameHash("\xff"), (uint64_t)-1);
}

// A 2 kb reference and reads written as SAM, one behaviour per stretch of the contig.
class EditFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        uint32_t x = 12345;
        ref.resize(2000);
        for (char& c : ref) {
            x = x * 1103515245u + 12345u;
            c = "ACGT"[(x >> 16) & 3];
        }
        ref.replace(100, 3, "ACT");
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        testsupport::writeFile(dir.file("ref.fa"), fa);
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
    }
    std::string R(int a, int b) const { return ref.substr((size_t)a, (size_t)(b - a)); }
    static char other(char c) { return c == 'A' ? 'C' : 'A'; }
    std::string with(std::string s, int offset, char c) const {
        s[(size_t)offset] = c;
        return s;
    }
    void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
             int mpos = -1, int isize = 0, const std::string& qual = "") {
        std::ostringstream o;
        o << name << '\t' << flag << "\tchr1\t" << pos + 1 << "\t60\t" << cigar << '\t' << (mpos >= 0 ? "=" : "*")
          << '\t' << mpos + 1 << '\t' << isize << '\t' << seq << '\t'
          << (qual.empty() ? std::string(seq.size(), 'I') : qual) << "\tRG:Z:s1";
        sam += o.str() + "\n";
    }
    void writeBam() {
        testsupport::writeFile(dir.file("in.sam"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:s1\tSM:s1\n" + sam);
        ASSERT_EQ(runCommand("samtools sort -o " + dir.file("in.bam") + " " + dir.file("in.sam") +
                             " 2>/dev/null && samtools index " + dir.file("in.bam")), 0);
    }
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " -r " + dir.file("ref.fa") + " -i " + dir.file("in.bam") + " " +
                                args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    // The reads of every case below.
    void addCases() {
        // Allele order at 100 (ACT): a substitution A>G, a deletion of CT, an insertion GGG.
        add("sub", 0, 80, "50M", with(R(80, 130), 20, 'G'));
        add("del", 0, 81, "20M2D30M", R(81, 101) + R(103, 133));
        add("ins", 0, 81, "20M3I30M", R(81, 101) + "GGG" + R(101, 131));
        // A trailing clip that begins an insertion's bases supports it.
        add("insr", 0, 400, "51M4I30M", R(400, 451) + "TTGA" + R(451, 481));
        add("clipins", 0, 400, "51M2S", R(400, 451) + "TT");
        // A trailing clip that nothing explains.
        add("clipnr", 0, 600, "51M2S", R(600, 651) + other(ref[651]) + other(ref[652]));
        // A leading clip equal to the bases before a deletion that ends where the alignment starts.
        add("del5", 0, 800, "21M5D30M", R(800, 821) + R(826, 856));
        add("clipdel", 0, 826, "3S30M", R(818, 821) + R(826, 856));
        // A forward read of a proper pair with insert size 80 that covers 100 bases.
        std::string fwd = R(1000, 1100) + other(ref[1100]) + other(ref[1101]) + "AAA";
        fwd[50] = other(ref[1050]);
        fwd[85] = other(ref[1085]);
        add("frag", 99, 1000, "100M5S", fwd, 1000, 80);
        add("frag", 147, 1000, "80M", R(1000, 1080), 1000, -80);
        // Deletions of 100 and 101 bases.
        add("del100", 0, 1200, "20M100D20M", R(1200, 1220) + R(1320, 1340));
        add("del101", 0, 1400, "20M101D20M", R(1400, 1420) + R(1521, 1541));
        // Both mates show one insertion.
        add("mates", 99, 1600, "31M2I19M", R(1600, 1631) + "AC" + R(1631, 1650), 1610, 60);
        add("mates", 147, 1610, "21M2I29M", R(1610, 1631) + "AC" + R(1631, 1660), 1600, -60);
        // A pair of which only the first mate shows a mismatch.
        add("pair", 99, 1700, "50M", with(R(1700, 1750), 20, other(ref[1720])), 1710, 60);
        add("pair", 147, 1710, "50M", R(1710, 1760), 1700, -60);
        // Mismatches of quality 5 (at 1820) and 30 (at 1830).
        std::string q(50, '?');
        q[20] = '&';
        add("lowq", 0, 1800, "50M", with(with(R(1800, 1850), 20, other(ref[1820])), 30, other(ref[1830])), -1, 0, q);
    }
    testsupport::TempDir dir;
    std::string ref, sam, log;
};

struct Rec {
    std::string ref, alt, sample;
};

std::map<int, Rec> records(const std::string& vcf) {
    std::map<int, Rec> out;
    std::istringstream in(vcf);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, '\t');) c.push_back(f);
        out[std::stoi(c[1])] = {c[3], c[4], c[9]};
    }
    return out;
}

TEST_F(EditFixture, AlleleCounterRecords) {
    addCases();
    writeBam();
    ASSERT_EQ(driver("--algo EditCounterByAllele " + dir.file("out.vcf")), 0) << log;
    const std::string vcf = testsupport::readFile(dir.file("out.vcf"));
    EXPECT_NE(vcf.find("##ALT=<ID=NON_REF,Description=\"Represents any other possible alt allele\">"), std::string::npos);
    EXPECT_EQ(vcf.find("ID=GQ,"), std::string::npos);
    EXPECT_EQ(vcf.find("ID=PL,"), std::string::npos);
    auto recs = records(vcf);
    const std::string h = readHash("mates");
    struct Case {
        int pos;
        std::string ref, alt, sample;
    };
    const Case cases[] = {
        // Insertion first, then the substitution (reference part A sorts before CT), then the deletion.
        {101, "ACT", "AGGGCT,GCT,A",
         "./.:0,1,1,1:3:" + readHash("ins") + "," + readHash("sub") + "," + readHash("del")},
        {451, R(450, 451), R(450, 451) + "TTGA",
         "./.:0,2:2:" + std::min(readHash("insr"), readHash("clipins")) + "|" +
             std::max(readHash("insr"), readHash("clipins"))},
        {651, R(650, 651), "<NON_REF>", "./.:0,1:1:" + readHash("clipnr")},
        {821, R(820, 826), R(820, 821), "./.:0,2:2:" + std::min(readHash("del5"), readHash("clipdel")) + "|" +
                                            std::max(readHash("del5"), readHash("clipdel"))},
        // The mate of the read with the substitution covers 1050 too: the name counts for REF as well.
        {1051, R(1050, 1051), std::string(1, other(ref[1050])), "./.:1,1:2:" + readHash("frag")},
        {1721, R(1720, 1721), std::string(1, other(ref[1720])), "./.:1,1:2:" + readHash("pair")},
        {1220, R(1219, 1320), R(1219, 1220), "./.:0,1:1:" + readHash("del100")},
        {1420, R(1419, 1420), "<NON_REF>", "./.:0,1:1:" + readHash("del101")},
        {1631, R(1630, 1631), R(1630, 1631) + "AC", "./.:0,1:1:" + h},
        {1831, R(1830, 1831), std::string(1, other(ref[1830])), "./.:0,1:1:" + readHash("lowq")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(recs.count(c.pos)) << c.pos;
        EXPECT_EQ(recs[c.pos].ref, c.ref) << c.pos;
        EXPECT_EQ(recs[c.pos].alt, c.alt) << c.pos;
        EXPECT_EQ(recs[c.pos].sample, c.sample) << c.pos;
    }
    // Beyond the fragment end (1080) neither the mismatch at 1085 nor the trailing clip is evidence; nor is a
    // mismatch of quality 5; the clip that supports the deletion makes no record of its own.
    for (int pos : {1086, 1100, 1821, 826}) EXPECT_FALSE(recs.count(pos)) << pos;
    EXPECT_EQ(recs.size(), std::size(cases)) << vcf;
}

TEST_F(EditFixture, AlleleCounterRefDepthCountsOverlappingReads) {
    // Two reads over 300: one shows a substitution, the other counts for REF; a read that ends right before
    // the locus still counts for REF.
    add("alt", 0, 280, "40M", with(R(280, 320), 20, other(ref[300])));
    add("plain", 0, 290, "30M", R(290, 320));
    add("before", 0, 270, "30M", R(270, 300));
    // A leading clip of a read that starts right at a step or piece border belongs to the locus before it.
    for (int p : {1000, 1203})
        add("edge" + std::to_string(p), 0, p, "3S30M", std::string(3, other(ref[(size_t)p - 1])) + R(p, p + 30));
    writeBam();
    for (const char* extra : {"", "--traverse_param 1203", "-t 2 --traverse_param 500"}) {
        ASSERT_EQ(driver(std::string(extra) + " --algo EditCounterByAllele " + dir.file("out.vcf")), 0) << log;
        auto recs = records(testsupport::readFile(dir.file("out.vcf")));
        ASSERT_TRUE(recs.count(301)) << extra;
        EXPECT_EQ(recs[301].sample, "./.:2,1:3:" + readHash("alt"));
        for (int p : {1000, 1203}) {
            ASSERT_TRUE(recs.count(p)) << extra << " " << p;
            EXPECT_EQ(recs[p].alt, "<NON_REF>");
            EXPECT_EQ(recs[p].sample, "./.:0,1:1:" + readHash(("edge" + std::to_string(p)).c_str()));
        }
    }
}

TEST_F(EditFixture, TargetCounter) {
    addCases();
    writeBam();
    testsupport::writeFile(dir.file("t.bed"), "chr1\t1705\t1745\tpair\t0\t+\n"
                                              "chr1\t800\t860\tdel\t0\t+\n"
                                              "chr1\t1800\t1825\tlowq\t0\t+\n"
                                              "chr1\t80\t95\tdup\t0\t+\n"
                                              "chr1\t400\t420\tdup\t0\t+\n"
                                              "chr1\t1900\t1950\tnone\t0\t+\n");
    // Mates count once, also when one mate shows the mismatch; a 5-base deletion is an edit and an unpaired
    // read loses its soft clip; a quality-5 mismatch is none; same-name rows are summed; no reads, no line.
    const std::string expected = "del\t2\t1\ndup\t5\t0\nlowq\t1\t0\npair\t1\t1\n";
    for (const char* extra : {"", "-t 4 --traverse_param 30", "--traverse_param 1000"}) {
        ASSERT_EQ(driver(std::string(extra) + " --algo EditCounterByTarget --target_list " + dir.file("t.bed") + " " +
                         dir.file("out.txt")), 0) << log;
        EXPECT_EQ(testsupport::readFile(dir.file("out.txt")), expected) << extra;
    }
    // Clipped to the middle of a target: only reads with a part inside it count.
    ASSERT_EQ(driver("--interval chr1:1811-1815 --algo EditCounterByTarget --target_list " + dir.file("t.bed") + " " +
                     dir.file("out.txt")), 0) << log;
    EXPECT_EQ(testsupport::readFile(dir.file("out.txt")), "lowq\t1\t0\n");
    ASSERT_EQ(driver("--interval chr1:1951-1990 --algo EditCounterByTarget --target_list " + dir.file("t.bed") + " " +
                     dir.file("out.txt")), 0) << log;
    EXPECT_EQ(testsupport::readFile(dir.file("out.txt")), "");
}

TEST_F(EditFixture, OptionErrors) {
    addCases();
    writeBam();
    testsupport::writeFile(dir.file("t.bed"), "chr1\t800\t860\tdel\t0\t+\n");
    testsupport::writeFile(dir.file("dup.bed"), "chr1\t800\t860\tdel\t0\t+\nchr1\t900\t960\tdel\t0\t+\n");
    const std::string tl = " --target_list " + dir.file("t.bed") + " ";
    struct Case {
        std::string args, message;
        int status;
    };
    const Case cases[] = {
        {"--algo EditCounterByTarget " + dir.file("o"), "EditCounterByTarget: no target list specified", 1},
        {"--algo EditCounterByTarget --min_map_qual 256" + tl + dir.file("o"),
         "EditCounterByTarget: invalid min_map_qual 256", 1},
        {"--algo EditCounterByTarget --min_base_qual x" + tl + dir.file("o"),
         "EditCounterByTarget: invalid min_base_qual x", 1},
        {"--algo EditCounterByTarget --sample nobody" + tl + dir.file("o"),
         "EditCounterByTarget: sample name nobody is not in input\n", 1},
        {"--algo EditCounterByTarget --sample nobody" + tl + dir.file("o"), "EditCounterByTarget: invalid sample list",
         1},
        {"--algo EditCounterByTarget" + tl, "EditCounterByTarget: missing output file", 1},
        {"--algo EditCounterByTarget --target_list " + dir.file("missing.bed") + " " + dir.file("o"),
         "EditCounterByTarget: failed to open target list file", 255},
        {"--algo EditCounterByTarget" + tl + dir.file("nodir/o"),
         "EditCounterByTarget: Failed to open output file " + dir.file("nodir/o") + ", No such file or directory", 255},
        {"--algo EditCounterByAllele --min_base_qual -1 " + dir.file("o.vcf"),
         "EditCounterByAllele: invalid min_base_qual -1", 1},
        {"--algo EditCounterByAllele --min_base_qual x " + dir.file("o.vcf"),
         "EditCounterByAllele: invalid min_base_qual x", 1},
        {"--algo EditCounterByAllele --sample s1,s1 " + dir.file("o.vcf"),
         "EditCounterByAllele: sample name s1 is already specified\n", 1},
        {"--algo EditCounterByAllele " + dir.file("o.vcf") + " extra", "EditCounterByAllele: extra argument after output",
         1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("o"))) << c.args;
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.vcf"))) << c.args;
    }
    // A write that fails at close is reported, not taken for success.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(driver("--algo EditCounterByTarget" + tl + "/dev/full"), 255) << log;
        EXPECT_NE(log.find("EditCounterByTarget: Failed to write to file /dev/full: No space left on device"),
                  std::string::npos) << log;
    }
    // Two rows of one name are one target name, summed (not an error for this counter).
    EXPECT_EQ(driver("--algo EditCounterByTarget --target_list " + dir.file("dup.bed") + " " + dir.file("o")), 0) << log;
}

// Both counters on simulated treated and mock amplicon samples.
class EditDataRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-edit-data";
        data = testsupport::generatedFixture("edit-data", "/usr/bin/python3 " + script + " --depth 60 --seed 3",
                                             {script});
        ASSERT_FALSE(data.empty());
    }
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " -r " + data + "/ref.fa -i " + data + "/treated.bam -i " + data +
                                "/mock.bam " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = testsupport::readFile(dir.file("log"));
        return status;
    }
    std::string expectedTargets() {
        std::string out;
        std::istringstream in(testsupport::readFile(data + "/expected.tsv"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("target\t", 0) == 0) out += line.substr(7) + "\n";
        return out;
    }
    std::string vcfBody(const std::string& path) {
        std::string text, out;
        runCommand("zcat -f " + path, &text);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("##TessarinCommandLine", 0) != 0) out += line + "\n";
        return out;
    }
    testsupport::TempDir dir;
    std::string data, log;
};

TEST_F(EditDataRun, TargetCountsEqualSimulation) {
    const std::string tl = " --algo EditCounterByTarget --target_list " + data + "/targets.bed ";
    ASSERT_EQ(driver(tl + dir.file("t.txt")), 0) << log;
    const std::string base = testsupport::readFile(dir.file("t.txt"));
    EXPECT_EQ(base, expectedTargets());
    for (const char* extra : {"-t 1 --traverse_param 1000000", "-t 8 --traverse_param 100000", "-t 8 --traverse_param 5003",
                              "-t 3 --traverse_param 101"}) {
        ASSERT_EQ(driver(std::string(extra) + tl + dir.file("t2.txt")), 0) << log;
        EXPECT_EQ(testsupport::readFile(dir.file("t2.txt")), base) << extra;
    }
    std::string interval = testsupport::readFile(data + "/interval.txt");
    interval.pop_back();
    ASSERT_EQ(driver("--interval " + interval + tl + dir.file("t3.txt")), 0) << log;
    EXPECT_EQ(testsupport::readFile(dir.file("t3.txt")), testsupport::readFile(data + "/expected_interval.tsv"));
}

TEST_F(EditDataRun, AlleleCountsEqualSimulation) {
    ASSERT_EQ(driver("--algo EditCounterByAllele " + dir.file("a.vcf.gz")), 0) << log;
    std::string out;
    const std::string check = "/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                              "/tests/algo/demo/check_edit_alleles.py " + dir.file("a.vcf.gz") + " " + data +
                              "/expected.tsv";
    EXPECT_EQ(runCommand(check, &out), 0) << out;
    if (testsupport::haveTool("bcftools"))
        EXPECT_EQ(runCommand("bcftools view " + dir.file("a.vcf.gz") + " >/dev/null 2>&1"), 0);
    if (testsupport::haveTool("vcf-validator")) {
        runCommand("zcat " + dir.file("a.vcf.gz") + " > " + dir.file("a.vcf"));
        EXPECT_EQ(runCommand("vcf-validator " + dir.file("a.vcf") + " 2>&1", &out), 0);
        EXPECT_EQ(out, "");
    }
    const std::string base = vcfBody(dir.file("a.vcf.gz"));
    for (const char* extra : {"-t 1 --traverse_param 1000000", "-t 8 --traverse_param 100000", "-t 8 --traverse_param 5003",
                              "-t 3 --traverse_param 101"}) {
        ASSERT_EQ(driver(std::string(extra) + " --algo EditCounterByAllele " + dir.file("b.vcf.gz")), 0) << log;
        EXPECT_EQ(vcfBody(dir.file("b.vcf.gz")), base) << extra;
    }
}

}  // namespace
