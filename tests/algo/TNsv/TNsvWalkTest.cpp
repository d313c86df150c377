// TNsv end to end on small BAM fixtures: the evidence lines byte for byte, the junction and pairing rules that
// carry a fault risk, invariance over threads and piece sizes, and the option and set-up errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

using testsupport::runCommand;
using testsupport::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class TNsvRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
        std::mt19937 rng(17);
        auto random = [&](size_t n) {
            std::string s(n, 'A');
            for (char& c : s) c = "ACGT"[rng() % 4];
            return s;
        };
        ref = random(6000);
        ref2 = random(2000);
        insert = random(40);
        if (insert[0] == ref[3000]) insert[0] = insert[0] == 'A' ? 'C' : 'A';
        left = random(40);
        if (left.back() == ref[3999]) left.back() = left.back() == 'A' ? 'C' : 'A';
        writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n>chr_2\n" + ref2 + "\n");
        ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
        header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:6000\n@SQ\tSN:chr_2\tLN:2000\n";
    }

    // One record; pos 0-based, mpos 0-based or -1 for none.
    void add(const std::string& sample, const std::string& name, int flag, int pos, int mapq, const std::string& cigar,
             const std::string& seq, int mpos = -1, int isize = 0, const std::string& mateContig = "=") {
        std::ostringstream s;
        s << name << '\t' << flag << "\tchr1\t" << pos + 1 << '\t' << mapq << '\t' << cigar << '\t'
          << (mpos < 0 ? "*" : mateContig) << '\t' << mpos + 1 << '\t' << isize << '\t' << seq << '\t'
          << std::string(seq.size(), 'I') << "\tRG:Z:" << sample << '\n';
        sam[sample] += s.str();
    }
    // Reads of the reference, forward, unpaired.
    void plain(const std::string& sample, int pos, int count, int step = 7) {
        for (int k = 0; k < count; ++k) {
            const int p = pos + k * step;
            add(sample, sample + "p" + std::to_string(n++), 0, p, 60, "100M", ref.substr((size_t)p, 100));
        }
    }
    // A read whose alignment ends at 3000 and goes on with the inserted sequence.
    void rightClip(const std::string& sample, int anchor, int clip) {
        add(sample, sample + "r" + std::to_string(n++), 0, 3000 - anchor, 60,
            std::to_string(anchor) + "M" + std::to_string(clip) + "S",
            ref.substr((size_t)(3000 - anchor), (size_t)anchor) + insert.substr(0, (size_t)clip));
    }
    // A read that starts at 4000 with clip bases of another sequence before it.
    void leftClip(const std::string& sample, int clip, int anchor) {
        add(sample, sample + "l" + std::to_string(n++), 0, 4000, 60,
            std::to_string(clip) + "S" + std::to_string(anchor) + "M",
            left.substr(left.size() - (size_t)clip) + ref.substr(4000, (size_t)anchor));
    }

    void writeBams() {
        for (const char* s : {"T", "N"}) {
            const std::string base = dir.file(s);
            writeFile(base + ".sam", header + "@RG\tID:" + s + "\tSM:" + (s[0] == 'T' ? "TUMOR" : "NORMAL") + "\n" +
                                         sam[s]);
            ASSERT_EQ(runCommand("samtools sort -o " + base + ".bam " + base + ".sam 2>/dev/null && samtools index " +
                                 base + ".bam"),
                      0);
        }
    }

    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver -r " +
                                dir.file("ref.fa") + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        std::ifstream in(dir.file("log"));
        log.assign(std::istreambuf_iterator<char>(in), {});
        return status;
    }
    int walk(const std::string& extra, const std::string& tag = "") {
        return driver("-i " + dir.file("T.bam") + " -i " + dir.file("N.bam") + " " + extra +
                      " --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output d" + tag +
                      ".vcf.gz --mate_tmp_output m" + tag + ".vcf.gz out");
    }
    std::string lines(const std::string& file) {
        std::string out;
        runCommand("gzip -dc " + dir.file(file) + " | grep -v '^#'", &out);
        return out;
    }

    TempDir dir;
    std::string ref, ref2, insert, left, header, log;
    std::map<std::string, std::string> sam;
    int n = 0;
};

}  // namespace

TEST_F(TNsvRun, JunctionAndMateLinesByteForByte) {
    // five tumor reads clipped at 3000 with one inserted sequence; four reads spanning it
    rightClip("T", 70, 30);
    rightClip("T", 72, 28);
    rightClip("T", 75, 25);
    rightClip("T", 80, 20);
    rightClip("T", 85, 15);
    plain("T", 2940, 4, 10);
    plain("N", 2930, 6, 10);
    // clips of 9 bases: below min_mut_len, no junction at 4000
    for (int k = 0; k < 5; ++k) leftClip("T", 9, 91);
    // pairs
    add("T", "r1", 65, 1000, 60, "100M", ref.substr(1000, 100), 1500);          // both forward: AR 1
    add("T", "r2", 97, 1000, 60, "100M", ref.substr(1000, 100), 1200, 300);     // distance 200: none
    add("T", "r3", 97, 1000, 60, "100M", ref.substr(1000, 100), 2000, 1100);    // distance 1000: AR 0
    add("T", "r4", 81, 1050, 255, "100M", ref.substr(1050, 100), 5000, -4050);  // mapping quality 255: none
    add("N", "r5", 73, 1100, 30, "100M", ref.substr(1100, 100), 1100);          // mate unmapped, normal: AR 2
    add("T", "r6", 177, 1300, 20, "100M", ref.substr(1300, 100), 1400, 200);    // both reverse: AR 1, OR 0
    add("T", "r7", 97, 1310, 5, "100M", ref.substr(1310, 100), 3000, 1800);     // mapping quality 5: none
    add("T", "r8", 97, 1320, 60, "100M", ref.substr(1320, 100), 100, 0, "chr_2");  // other contig, distance -1220
    writeBams();
    ASSERT_EQ(walk("-t 2"), 0) << log;
    const std::string anchor = ref.substr(3000 - 85, 85);
    EXPECT_EQ(lines("d.vcf.gz"), "chr1\t3001\t*\t*\t*\t*\t*\tend=3002;rct=10;type=R;ref=" + anchor + ";alt=" +
                                     insert.substr(0, 30) + ";tmapq=600;rd=4\n");
    // sorted by the mate's position
    EXPECT_EQ(lines("m.vcf.gz"),
              "chr1\t1101\tr5\t*\t*\t73\t*\tAR=2;TN=0;OR=1;aprrname=chr1;aprpos=1100;aprmapq=30;aprend=1200\n"
              "chr1\t1401\tr6\t*\t*\t177\t*\tAR=1;TN=1;OR=0;aprrname=chr1;aprpos=1300;aprmapq=20;aprend=1400\n"
              "chr1\t1501\tr1\t*\t*\t65\t*\tAR=1;TN=1;OR=1;aprrname=chr1;aprpos=1000;aprmapq=60;aprend=1100\n"
              "chr1\t2001\tr3\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=1000;aprmapq=60;aprend=1100\n"
              "chr_2\t101\tr8\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=1320;aprmapq=60;aprend=1420\n");
    // the files are complete VCF for outside readers, and indexed
    if (testsupport::haveTool("bcftools")) {
        std::string out;
        EXPECT_EQ(runCommand("bcftools view -H " + dir.file("m.vcf.gz") + " 2>/dev/null | wc -l", &out), 0);
        EXPECT_EQ(out, "5\n");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("d.vcf.gz.tbi")));
    // threads and piece sizes change nothing here (no line within 300 bases of a cut at 2000 or 1000)
    for (const char* opts : {"-t 1", "-t 4 --traverse_param 2000", "-t 3 --traverse_param 1000/300"}) {
        ASSERT_EQ(walk(opts, "b"), 0) << log;
        EXPECT_EQ(lines("db.vcf.gz"), lines("d.vcf.gz")) << opts;
        EXPECT_EQ(lines("mb.vcf.gz"), lines("m.vcf.gz")) << opts;
    }
}

TEST_F(TNsvRun, NormalReadsAndUnusableClipsKeepJunctionsOut) {
    for (int k = 0; k < 5; ++k) rightClip("T", 70 + k, 30 - k);
    // a normal read that carries the junction: its match enters the intrusion table and vetoes the junction
    add("N", "nclip", 0, 2940, 60, "60M40S", ref.substr(2940, 60) + insert);
    // a clip longer than 1.5 times its anchor gives no record
    for (int k = 0; k < 5; ++k) leftClip("T", 35, 20);
    writeBams();
    ASSERT_EQ(walk("-t 2"), 0) << log;
    EXPECT_EQ(lines("d.vcf.gz"), "");
    // the same junction without the normal read is reported, and the long clips at 4000 stay out
    sam["N"].clear();
    plain("N", 2930, 3, 10);
    writeBams();
    ASSERT_EQ(walk("-t 2"), 0) << log;
    const std::string d = lines("d.vcf.gz");
    EXPECT_EQ(d.substr(0, 23), "chr1\t3001\t*\t*\t*\t*\t*\tend") << d;
    EXPECT_EQ(d.find("type=L"), std::string::npos) << d;
}

TEST_F(TNsvRun, LeftJunctionMovesOverMatchingClipBases) {
    // the last clip base equals the reference before 4000: the junction moves left by that base
    left.back() = ref[3999];
    if (left[left.size() - 2] == ref[3998]) left[left.size() - 2] = ref[3998] == 'A' ? 'C' : 'A';
    for (int k = 0; k < 4; ++k) leftClip("T", 30 - k, 70 + k);
    writeBams();
    ASSERT_EQ(walk("-t 1"), 0) << log;
    const std::string d = lines("d.vcf.gz");
    EXPECT_EQ(d.substr(0, 10), "chr1\t4000\t") << d;  // 0-based 3999
    EXPECT_NE(d.find("type=L;ref=" + ref.substr(3999, 74) + ";alt=" + left.substr(10, 29) + ";"), std::string::npos)
        << d;
}

TEST_F(TNsvRun, OptionAndSetUpErrors) {
    plain("T", 100, 3);
    plain("N", 100, 3);
    writeBams();
    const std::string bams = " -i " + dir.file("T.bam") + " -i " + dir.file("N.bam");
    const std::string files = " --data_tmp_output " + dir.file("e.vcf.gz") + " --mate_tmp_output " + dir.file("f.vcf.gz");
    const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {bams + " --algo TNsv" + samples + files, "TNsv: missing output file"},
        {bams + " --algo TNsv" + samples + files + " ''", "TNsv: missing output file"},
        {bams + " --algo TNsv" + samples + files + " a b", "TNsv: extra argument after output"},
        {bams + " --algo TNsv" + samples + files + " --syn_mode 1 out", "TNsv: unknown option "},
        {bams + " --algo TNsv" + samples + files + " --min_mut_len ten out", "TNsv: Invalid value for min_mut_len: ten"},
        {bams + " --algo TNsv" + samples + files + " --min_maq_sv 99999999999 out",
         "TNsv: Invalid value for min_maq_sv: 99999999999"},
        {bams + " --algo TNsv --tumor_sample TUMOR" + files + " out", "TNsv: unmatched sample name"},
        {" -i " + dir.file("T.bam") + " --algo TNsv" + samples + files + " out",
         "TNsv: normal sample id not initialized"},
        {bams + " --algo TNsv --tumor_sample X --normal_sample NORMAL" + files + " out", "TNsv: unmatched sample name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("e.vcf.gz"))) << c.args;
        EXPECT_FALSE(std::filesystem::exists(dir.file("f.vcf.gz"))) << c.args;
    }
    // no reference, no reads
    const std::string cmd = "cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver" + bams +
                            " --algo TNsv" + samples + files + " out 2>" + dir.file("log");
    EXPECT_EQ(runCommand(cmd), 1);
    {
        std::ifstream in(dir.file("log"));
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("TNsv: Missing reference"), std::string::npos) << text;
    }
    EXPECT_EQ(driver("--algo TNsv" + samples + files + " out"), 1);
    EXPECT_NE(log.find("TNsv: Missing bam input"), std::string::npos) << log;
    // a tumor-only run: every read group of sample TUMOR; the evidence files go to the temporary directory
    EXPECT_EQ(driver(" -i " + dir.file("T.bam") + " --algo TNsv --tumor_sample TUMOR" + files + " out"), 0) << log;
    EXPECT_TRUE(std::filesystem::exists(dir.file("e.vcf.gz")));
}

TEST_F(TNsvRun, ManyJunctionsInAStepCompareOnThePool) {
    // 112 junctions 8 bases apart, two clipped reads each: more than 100 in one step, so the comparisons run as
    // pool tasks; the lines must not depend on the thread count
    for (int k = 0; k < 112; ++k) {
        const int end = 2000 + 8 * k;
        for (int r = 0; r < 2; ++r)
            add("T", "j" + std::to_string(k) + "_" + std::to_string(r), 0, end - 70 - r, 60, std::to_string(70 + r) + "M30S",
                ref.substr((size_t)(end - 70 - r), (size_t)(70 + r)) + insert.substr(0, 30));
    }
    plain("N", 1900, 5, 100);
    writeBams();
    ASSERT_EQ(walk("-t 1"), 0) << log;
    ASSERT_EQ(walk("-t 4", "p"), 0) << log;
    const std::string one = lines("d.vcf.gz"), four = lines("dp.vcf.gz");
    EXPECT_EQ(one, four);
    EXPECT_GE(std::count(one.begin(), one.end(), '\n'), 100) << one.substr(0, 300);
}
