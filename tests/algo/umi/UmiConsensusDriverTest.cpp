// Consensus Dedup through the driver on simulated UMI families (scripts/make-umi-bam): models from LocusCollector
// --consensus, consensus records checked against the reference by scripts/check-umi-consensus, record shapes,
// thread counts, switches and errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

std::string driver() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }
std::string script(const char* name) { return std::string(TESSARIN_SOURCE_DIR) + "/scripts/" + name; }

// The bases of a one-contig FASTA file, lines joined.
std::string fastaBases(const std::string& path) {
    std::string bases;
    std::istringstream in(testsupport::readFile(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '>') bases += line;
    return bases;
}

struct Record {
    std::string name;
    int flag = 0;
    int pos = 0;
    int mpos = 0;
    std::string cigar, seq;
    std::map<std::string, std::string> tags;
};

std::vector<Record> readBam(const std::string& bam) {
    std::string out;
    runCommand("samtools view " + bam, &out);
    std::vector<Record> records;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        Record r;
        r.name = f[0];
        r.flag = std::stoi(f[1]);
        r.pos = std::stoi(f[3]);
        r.cigar = f[5];
        r.mpos = std::stoi(f[7]);
        r.seq = f[9];
        for (size_t i = 11; i < f.size(); ++i) r.tags[f[i].substr(0, 2)] = f[i].substr(5);
        records.push_back(std::move(r));
    }
    return records;
}

// "key value" lines of check-umi-consensus.
std::map<std::string, double> figures(const std::string& text) {
    std::map<std::string, double> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string key, value, extra;
        if (f >> key >> value && !(f >> extra)) m[key] = std::stod(value);
    }
    return m;
}

class UmiConsensusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveTool("samtools") || runCommand("/usr/bin/python3 -c 'import pysam' 2>/dev/null") != 0)
            return;
        dir = new testsupport::TempDir;
        const std::string common = " --contigs 1 --contig-len 30000 --read-len 100 --insert 150:320 --min-copies 1"
                                   " --max-copies 6 --seq-error 0.01 --pcr-error 1e-4 --umi-sub 0 --umi-len 10"
                                   " --umi-min-dist 3";
        ok = runCommand(script("make-umi-bam") + " " + file("in.bam") + " --ref " + file("ref.fa") +
                        " --molecules 300 --seed 21 --end-indel 0.1 --introns 0.05" + common) == 0 &&
             runCommand(script("make-umi-bam") + " " + file("dx.bam") + " --ref " + file("dxref.fa") +
                        " --molecules 300 --seed 22 --duplex --pcr-tree --cycles 6 --damage 5e-4 --amplicon 3" +
                        common) == 0 &&
             collect("in", "score.vcf.gz") == 0 && collect("dx", "dxscore.vcf.gz") == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ok) GTEST_SKIP() << "samtools or python3-pysam missing, or the data could not be made";
    }
    static std::string file(const std::string& n) { return dir->file(n); }
    // Base and indel models; the duplex data is deep enough (amplicons) to train the duplex models with a
    // lower depth floor.
    static int collect(const std::string& input, const std::string& score) {
        return runCommand(std::string(input == "dx" ? "model_locus_min_depth=100 " : "") + driver() + " -r " +
                          file(input == "in" ? "ref.fa" : input + "ref.fa") + " -i " + file(input + ".bam") +
                          " -t 3 --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 " +
                          file(score) + " 2>/dev/null");
    }
    // Dedup in consensus mode; the standard error stream goes to err.
    static int dedup(const std::string& driverOptions, const std::string& ddOptions, const std::string& out,
                     std::string* err = nullptr, const std::string& input = "in", const std::string& env = "",
                     const std::string& score = "") {
        const std::string ref = input == "in" ? "ref.fa" : input + "ref.fa";
        const std::string scoreFile = score.empty() ? file(input == "in" ? "score.vcf.gz" : input + "score.vcf.gz")
                                                    : score;
        const std::string log = file("stderr.txt");
        const int rc = runCommand(env + driver() + (driverOptions.find("NOREF") == std::string::npos
                                                         ? " -r " + file(ref)
                                                         : std::string()) +
                                  " -i " + file(input + ".bam") + " " +
                                  (driverOptions.find("NOREF") == std::string::npos ? driverOptions : "") +
                                  " --algo Dedup --score_info " + scoreFile + " " + ddOptions + " " + out + " 2>" +
                                  log);
        if (err) *err = testsupport::readFile(log);
        return rc;
    }
    static std::map<std::string, double> check(const std::string& bam, const std::string& input = "in") {
        std::string text;
        runCommand(script("check-umi-consensus") + " " + bam + " --ref " +
                       file(input == "in" ? "ref.fa" : input + "ref.fa") + " --truth " + file(input + ".truth.tsv") +
                       " --events " + file(input + ".events.tsv"),
                   &text);
        return figures(text);
    }
    static testsupport::TempDir* dir;
    static bool ok;
};

testsupport::TempDir* UmiConsensusTest::dir = nullptr;
bool UmiConsensusTest::ok = false;

// One consensus record (merged mates) or one mate pair per family, named by the family; its reads flagged as
// duplicates; BI/BD as long as the bases; errors far below the raw reads'.
TEST_F(UmiConsensusTest, ConsensusRecordsOfFamilies) {
    const std::string out = file("c.bam");
    std::string err;
    ASSERT_EQ(dedup("-t 3", "", out, &err), 0) << err;
    EXPECT_NE(err.find("Dedup is in consensus mode (reference required)"), std::string::npos);
    ASSERT_EQ(runCommand("samtools quickcheck " + out), 0);
    ASSERT_EQ(runCommand("samtools index " + out), 0);
    const auto records = readBam(out);
    std::map<std::string, std::vector<const Record*>> consensus;
    std::map<std::string, int> duplicates;
    for (const Record& r : records) {
        ASSERT_TRUE(r.tags.count("MI")) << r.name;
        if (r.flag & 0x400) {
            ++duplicates[r.tags.at("MI")];
            continue;
        }
        consensus[r.tags.at("MI")].push_back(&r);
        EXPECT_EQ(r.name.compare(0, 4, "UMI-"), 0) << r.name;
        EXPECT_EQ(r.name.compare(4, r.tags.at("MI").size(), r.tags.at("MI")), 0) << "named by the family";
        EXPECT_EQ(r.tags.at("BI").size(), r.seq.size());
        EXPECT_EQ(r.tags.at("BD").size(), r.seq.size());
        EXPECT_FALSE(r.tags.count("MD") || r.tags.count("NM"));
        EXPECT_TRUE(r.tags.count("XZ"));
    }
    size_t merged = 0, pairs = 0;
    for (const auto& [mi, recs] : consensus) {
        ASSERT_TRUE(recs.size() == 1 || recs.size() == 2) << mi;
        if (recs.size() == 1) {
            ++merged;
            EXPECT_EQ(recs[0]->flag & 0x1, 0) << "merged mates are written unpaired";
        } else {
            ++pairs;
            EXPECT_EQ(recs[0]->flag & 0xc1, recs[0]->flag & 0x40 ? 0x41 : 0x81);
            EXPECT_EQ((recs[0]->flag & 0xc0) | (recs[1]->flag & 0xc0), 0xc0);
        }
        EXPECT_EQ(duplicates[mi], 2 * std::stoi(recs[0]->tags.at("XZ"))) << "every read of the family is a duplicate";
    }
    EXPECT_GT(merged, 20u);
    EXPECT_GT(pairs, 20u);
    EXPECT_EQ(duplicates.size(), consensus.size()) << "every family got its consensus";
    auto f = check(out);
    EXPECT_EQ(f["families_with_extra_records"], 0);
    EXPECT_EQ(f["bi_bd_length_errors"], 0);
    EXPECT_EQ(f["records_over_q93"], 0);
    EXPECT_EQ(f["unsorted_records"], 0);
    EXPECT_EQ(f["mixed_families"], 0);
    EXPECT_GT(f["raw_sub_rate"], 0.005);
    EXPECT_LE(f["single_ge3_sub_rate"], 0.1 * f["raw_sub_rate"]) << "families of 3 or more";
    EXPECT_LE(f["single_ge3_false_indels_per_10k"], 1.0);
    EXPECT_GE(f["intron_share"], 0.99) << "introns carried as N at their place";
    EXPECT_GE(f["end_deletion_share"], 0.95) << "deletions near read 1's end carried into the consensus";
}

TEST_F(UmiConsensusTest, ThreadsPoolSplitsAndRemoval) {
    ASSERT_EQ(dedup("-t 1", "", file("t1.bam")), 0);
    ASSERT_EQ(dedup("-t 8 --traverse_param 7000", "", file("t8.bam"), nullptr, "in",
                    "subgroup_coop_grpsize=2 subgroup_coop_stepsize=1 subgroup_by_seg_stepsize=1 "),
              0);
    std::string a, b;
    runCommand("samtools view " + file("t1.bam"), &a);
    runCommand("samtools view " + file("t8.bam"), &b);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "outputs differ between -t 1 and -t 8";
    ASSERT_EQ(dedup("", "--rmdup", file("rm.bam")), 0);
    const auto kept = readBam(file("rm.bam"));
    std::set<std::string> families;
    for (const Record& r : kept) {
        EXPECT_FALSE(r.flag & 0x400);
        EXPECT_EQ(r.name.compare(0, 4, "UMI-"), 0);
        families.insert(r.tags.at("MI"));
    }
    EXPECT_FALSE(families.empty());
}

// Deep families (hundreds of reads a step): each window's families go to the pool in several batches, and more
// threads than engines take them. Every thread count and piece length writes the same bytes.
TEST_F(UmiConsensusTest, DeepWindowsOnFewerEnginesThanThreads) {
    ASSERT_EQ(runCommand(script("make-umi-bam") + " " + file("deep.bam") + " --ref " + file("deepref.fa") +
                         " --contigs 1 --contig-len 4000 --read-len 100 --insert 150:320 --molecules 300" +
                         " --min-copies 2 --max-copies 6 --seq-error 0.01 --pcr-error 1e-4 --umi-sub 0 --umi-len 10" +
                         " --umi-min-dist 3 --end-indel 0.1 --seed 23 2>/dev/null"),
              0);
    ASSERT_EQ(collect("deep", "deepscore.vcf.gz"), 0);
    std::string first;
    for (const char* options : {"-t 1", "-t 2 --traverse_param 1500", "-t 16", "-t 19 --traverse_param 700"}) {
        const std::string out = file("deep-out.bam");
        ASSERT_EQ(dedup(options, "", out, nullptr, "deep"), 0) << options;
        std::string text;
        runCommand("samtools view " + out, &text);
        if (first.empty()) {
            first = text;
            EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 2000) << "a deep fixture";
        } else {
            EXPECT_TRUE(text == first) << "records differ with " << options;
        }
    }
}

// --shard runs joined with samtools cat hold the records of the whole run; other piece sizes give the same
// records (no family gets a second consensus at a piece border).
TEST_F(UmiConsensusTest, ShardsAndPieces) {
    ASSERT_EQ(dedup("-t 2", "", file("whole.bam")), 0);
    std::string whole, cat, pieces;
    runCommand("samtools view " + file("whole.bam") + " | sort", &whole);
    std::string parts;
    int k = 0;
    for (const char* shard : {"chr1:1-10000", "chr1:10001-20000", "chr1:20001-30000,NO_COOR"}) {
        const std::string part = file("part" + std::to_string(k++) + ".bam");
        ASSERT_EQ(dedup(std::string("-t 2 --shard ") + shard, "", part), 0) << shard;
        parts += " " + part;
    }
    runCommand("samtools cat" + parts + " | samtools view | sort", &cat);
    EXPECT_FALSE(whole.empty());
    EXPECT_TRUE(cat == whole) << "sharded records differ";
    ASSERT_EQ(dedup("-t 4 --traverse_param 3000", "", file("p3000.bam")), 0);
    runCommand("samtools view " + file("p3000.bam") + " | sort", &pieces);
    EXPECT_TRUE(pieces == whole) << "records differ with small pieces";
}

// A spliced family whose mates start 635 bases apart (past the readahead) and overlap by 14 bases: whether the
// window that writes the first mates also held the second ones depended on where the steps fell, so some piece
// sizes wrote a merged record and others a mate pair of two half-consensus records. Every run writes the merged
// record (76M499N210M) and the twelve reads as duplicates.
TEST(UmiConsensusWindows, FamilyPastReadaheadIsCalledWholeAtAnyPieceSize) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir dir;
    const std::string data = std::string(TESSARIN_SOURCE_DIR) + "/tests/data/umi/spliced-window";
    const std::string ref = dir.file("ref.fa"), in = dir.file("in.bam"), score = dir.file("score.vcf.gz");
    ASSERT_EQ(runCommand("cp " + data + ".fa " + ref + " && samtools faidx " + ref + " && samtools view -b -o " + in +
                         " " + data + ".sam && samtools index " + in),
              0);
    ASSERT_EQ(runCommand(driver() + " -r " + ref + " -i " + in + " --algo LocusCollector --consensus --umi_tag RX " +
                         score + " 2>/dev/null"),
              0);
    std::string first;
    // Driver options, then Dedup's.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"-t 1", ""}, {"-t 2", ""}, {"-t 2 --traverse_param 1000", ""}, {"-t 2 --traverse_param 3000", ""},
        {"-t 1 --traverse_param 3500", ""}, {"-t 3 --traverse_param 4000", ""}, {"-t 2", "--readahead 200"}};
    for (const auto& [driverOptions, dedupOptions] : runs) {
        const std::string options = driverOptions + " " + dedupOptions, out = dir.file("out.bam");
        ASSERT_EQ(runCommand(driver() + " " + driverOptions + " -r " + ref + " -i " + in + " --algo Dedup " +
                             dedupOptions + " --score_info " + score + " " + out + " 2>/dev/null"),
                  0)
            << options;
        std::vector<Record> consensus;
        size_t duplicates = 0;
        for (const Record& r : readBam(out)) {
            if (r.flag & 0x400)
                ++duplicates;
            else
                consensus.push_back(r);
        }
        EXPECT_EQ(duplicates, 12u) << options;
        ASSERT_EQ(consensus.size(), 1u) << options;
        EXPECT_EQ(consensus[0].pos, 3372) << options;
        EXPECT_EQ(consensus[0].cigar, "76M499N210M") << options;
        EXPECT_EQ(consensus[0].flag & 0xc1, 0) << options;
        const std::string text = consensus[0].name + " " + consensus[0].seq + " " + consensus[0].tags.at("MI");
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << options;
    }
}

// Pairs whose mates start 350 bases apart (within pair_start_dist_thr, so they are paired by name only) near a
// window's output end: with a readahead or readbehind too short to hold both mates, the window that writes the
// first mates saw them alone and the next one the whole pairs, and the two consensus halves got two names.
TEST(UmiConsensusWindows, NearMatesShareOneFamilyAtAnyReadahead) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir dir;
    const std::string data = std::string(TESSARIN_SOURCE_DIR) + "/tests/data/umi/spliced-window";
    const std::string bases = fastaBases(data + ".fa");
    const std::string ref = dir.file("ref.fa");
    ASSERT_EQ(runCommand("cp " + data + ".fa " + ref + " && samtools faidx " + ref), 0);
    for (int first : {1850, 1990}) {
        const int second = first + 350, span = second + 150 - first;
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" << bases.size()
            << "\n@RG\tID:A\tLB:lib1\tSM:s1\tPL:ILLUMINA\n";
        const std::string quals(150, 'F'), tags = "\tRX:Z:TTAGAAGAGCAA\tMC:Z:150M\tRG:Z:A\n";
        for (int mate = 0; mate < 2; ++mate)
            for (int i = 0; i < 6; ++i) {
                const int pos = mate ? second : first, mpos = mate ? first : second;
                sam << "r" << i << "\t" << (mate ? 83 : 163) << "\tchr1\t" << pos << "\t60\t150M\t=\t" << mpos
                    << "\t" << (mate ? -span : span) << "\t" << bases.substr((size_t)pos - 1, 150) << "\t" << quals
                    << tags;
            }
        const std::string stem = dir.file("near" + std::to_string(first)), in = stem + ".bam";
        testsupport::writeFile(stem + ".sam", sam.str());
        ASSERT_EQ(runCommand("samtools view -b -o " + in + " " + stem + ".sam && samtools index " + in), 0);
        ASSERT_EQ(runCommand(driver() + " -r " + ref + " -i " + in + " --algo LocusCollector --consensus --umi_tag RX " +
                             stem + ".score.vcf.gz 2>/dev/null"),
                  0);
        for (const char* window : {"", "--readahead 100", "--readahead 300", "--readahead 100 --readbehind 150"}) {
            const std::string out = stem + ".out.bam";
            ASSERT_EQ(runCommand(driver() + " -r " + ref + " -i " + in + " --algo Dedup " + window + " --score_info " +
                                 stem + ".score.vcf.gz " + out + " 2>/dev/null"),
                      0);
            std::vector<Record> consensus;
            for (const Record& r : readBam(out))
                if (!(r.flag & 0x400)) consensus.push_back(r);
            const std::string where = "first mates at " + std::to_string(first) + " " + window;
            ASSERT_EQ(consensus.size(), 2u) << where;
            EXPECT_EQ(consensus[0].name, consensus[1].name) << where;
            EXPECT_EQ(consensus[0].tags.at("MI"), consensus[1].tags.at("MI")) << where;
            EXPECT_EQ(consensus[0].mpos, consensus[1].pos) << where;
            EXPECT_EQ(consensus[1].mpos, consensus[0].pos) << where;
        }
    }
}

// Families whose mates start far apart: 1,200 bases (the reach of every window: called whole), 1,500 and 5,000
// (past it) and on two contigs, with read 1 on either side and some first mates clipped at their 5' end. Whether
// the window that wrote the first mates also held the second ones depended on where the steps and pieces fell, so
// such a family came out as one consensus pair or as two half-family records. Every run now writes the same
// records: the families past the reach always as two halves, each from its own end's reads, named alike; the whole
// families, and the halves whose ends each share one alignment, as mate pairs whose fields point at each other;
// the other halves unpaired (their mate's consensus alignment is not known at either end); the reads as
// duplicates. Picard finds no mate or CIGAR error.
TEST(UmiConsensusWindows, FarMatesGiveTheSameRecordsAtAnyPieceSize) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir dir;
    const std::string data = std::string(TESSARIN_SOURCE_DIR) + "/tests/data/umi/spliced-window";
    const std::string bases = fastaBases(data + ".fa");
    const std::string ref = dir.file("ref.fa");
    testsupport::writeFile(ref, ">chr1\n" + bases + "\n>chr2\n" + bases + "\n");
    ASSERT_EQ(runCommand("samtools faidx " + ref), 0);
    // Each family: its forward mates on chr1, its reverse mates on a contig and start (1-based), whether the
    // forward mates are the second reads, whether it is called whole, and whether its copies share one alignment
    // on each end (else two copies clip the forward mate's 5' end, so that the mates' starts differ).
    struct Family {
        int left;
        const char* contig;
        int right;
        bool leftIsRead2;
        bool whole;
        bool plain = false;
    };
    const std::vector<Family> families = {
        {301, "chr1", 1501, false, true},   {1730, "chr1", 2930, true, true},  {420, "chr1", 1920, false, false},
        {1010, "chr1", 2510, true, false},  {2377, "chr1", 3877, false, false}, {3105, "chr1", 4605, false, false},
        {151, "chr1", 5151, false, false},  {730, "chr1", 5730, true, false},   {2650, "chr2", 1200, false, false},
        {4400, "chr2", 3300, true, false},  {1260, "chr1", 2800, false, false, true},
        {3620, "chr2", 560, true, false, true}};
    const char* umis[] = {"TTAGAAGAGCAA", "ACCTGTCAGTGC", "GGATCCATTGAC", "CAGTTGCAACGT", "TGCACTGGTACA",
                          "AATCGGCTTAGG", "GTGTACCAGATC", "CTAAGCTTCCGA", "AGGCATAGCTTC", "TCCGATTCAGAG",
                          "GACTTCAGGTAC", "CATGGTACCTGA"};
    const int copies = 5, len = 150;
    struct Line {
        std::string contig;
        int pos;
        std::string text;
    };
    std::vector<Line> lines;
    for (size_t f = 0; f < families.size(); ++f) {
        const Family& fam = families[f];
        const bool apart = std::string(fam.contig) != "chr1";
        for (int i = 0; i < copies; ++i) {
            const int clip = i < 2 && !fam.plain ? 4 + i : 0;
            const int leftPos = fam.left + clip;
            const std::string leftCigar = clip ? std::to_string(clip) + "S" + std::to_string(len - clip) + "M"
                                               : std::to_string(len) + "M";
            const std::string rightCigar = std::to_string(len) + "M";
            const int isize = apart ? 0 : fam.right + len - leftPos;
            for (int mate = 0; mate < 2; ++mate) {
                const bool right = mate == 1;
                const std::string contig = right ? fam.contig : "chr1", mcontig = right ? "chr1" : fam.contig;
                const bool read2 = right != fam.leftIsRead2;
                const int flag = 1 | (apart ? 0 : 2) | (right ? 16 : 32) | (read2 ? 128 : 64);
                const int start = right ? fam.right : fam.left;
                std::ostringstream l;
                l << "f" << f << "r" << i << "\t" << flag << "\t" << contig << "\t" << (right ? fam.right : leftPos)
                  << "\t60\t" << (right ? rightCigar : leftCigar) << "\t" << (contig == mcontig ? "=" : mcontig) << "\t"
                  << (right ? leftPos : fam.right) << "\t" << (right ? -isize : isize) << "\t"
                  << bases.substr((size_t)start - 1, len) << "\t" << std::string(len, 'F') << "\tRX:Z:" << umis[f]
                  << "\tMC:Z:" << (right ? leftCigar : rightCigar) << "\tRG:Z:A\n";
                lines.push_back({contig, right ? fam.right : leftPos, l.str()});
            }
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" << bases.size() << "\n@SQ\tSN:chr2\tLN:" << bases.size()
        << "\n@RG\tID:A\tLB:lib1\tSM:s1\tPL:ILLUMINA\n";
    for (const Line& l : lines) sam << l.text;
    const std::string in = dir.file("far.bam"), score = dir.file("far.score.vcf.gz");
    testsupport::writeFile(dir.file("far.sam"), sam.str());
    ASSERT_EQ(runCommand("samtools view -b -o " + in + " " + dir.file("far.sam") + " && samtools index " + in), 0);
    ASSERT_EQ(runCommand(driver() + " -r " + ref + " -i " + in + " --algo LocusCollector --consensus --umi_tag RX " +
                         score + " 2>/dev/null"),
              0);
    std::string first, firstOptions;
    for (const char* options :
         {"-t 1", "-t 8", "-t 1 --traverse_param 1000", "-t 8 --traverse_param 1000", "-t 2 --traverse_param 1700",
          "-t 8 --traverse_param 2500", "-t 1 --traverse_param 3700", "-t 8 --traverse_param 777"}) {
        const std::string out = dir.file("far.out.bam");
        ASSERT_EQ(runCommand(driver() + " " + options + " -r " + ref + " -i " + in + " --algo Dedup --score_info " +
                             score + " " + out + " 2>/dev/null"),
                  0)
            << options;
        std::string text;
        ASSERT_EQ(runCommand("samtools view " + out + " | cut -f 1-9,12-", &text), 0);
        std::map<std::string, std::vector<std::vector<std::string>>> byFamily;
        std::map<std::string, bool> wholeFamily, plainFamily;
        size_t duplicates = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            const int flag = std::stoi(f[1]);
            if (flag & 0x400) {
                ++duplicates;
                continue;
            }
            std::string mi;
            for (size_t i = 9; i < f.size(); ++i)
                if (f[i].compare(0, 5, "MI:Z:") == 0) mi = f[i].substr(5);
            byFamily[mi].push_back(f);
            // The record name ends in the family's first template name (f<family>r<copy>).
            if (f[0].find("-f") != std::string::npos) {
                const size_t at = f[0].rfind("-f") + 2;
                const size_t index = std::stoul(f[0].substr(at, f[0].find('r', at) - at));
                ASSERT_LT(index, families.size());
                wholeFamily[mi] = families[index].whole;
                plainFamily[mi] = families[index].plain;
            }
        }
        EXPECT_EQ(duplicates, families.size() * copies * 2) << options;
        EXPECT_EQ(byFamily.size(), families.size()) << options;
        for (const auto& [mi, records] : byFamily) {
            ASSERT_EQ(records.size(), 2u) << options << " family " << mi;
            const auto& a = records[0];
            const auto& b = records[1];
            const int fa = std::stoi(a[1]), fb = std::stoi(b[1]);
            EXPECT_EQ(a[0], b[0]) << options << " " << mi;
            // One record of each end: the forward mates' and the reverse ones'.
            EXPECT_NE(fa & 0x10, fb & 0x10) << options << " " << mi;
            auto hasMateCigar = [](const std::vector<std::string>& r) {
                return std::any_of(r.begin() + 9, r.end(), [](const std::string& t) { return t.rfind("MC:Z:", 0) == 0; });
            };
            if (!wholeFamily[mi] && !plainFamily[mi]) {
                // Two halves called apart whose reads differ in alignment: neither end knows the other's
                // consensus start, CIGAR or strand, so both are written without mate fields (no paired, mate or
                // read-order flags, no MC). Halves of one alignment each are mates as whole families are.
                for (const auto* r : {&a, &b}) {
                    EXPECT_EQ(std::stoi((*r)[1]) & 0xeb, 0) << options << " " << mi << " flag " << (*r)[1];
                    EXPECT_EQ((*r)[6] + " " + (*r)[7] + " " + (*r)[8], "* 0 0") << options << " " << mi;
                    EXPECT_FALSE(hasMateCigar(*r)) << options << " " << mi;
                }
                continue;
            }
            EXPECT_EQ(fa & 1, 1) << options << " " << mi;
            EXPECT_EQ((fa | fb) & 0xc0, 0xc0) << options << " " << mi;
            EXPECT_EQ((fa & 0x20) != 0, (fb & 0x10) != 0) << options << " " << mi;
            EXPECT_EQ((fb & 0x20) != 0, (fa & 0x10) != 0) << options << " " << mi;
            EXPECT_EQ(a[6] == "=" ? a[2] : a[6], b[2]) << options << " " << mi;
            EXPECT_EQ(b[6] == "=" ? b[2] : b[6], a[2]) << options << " " << mi;
            EXPECT_EQ(a[7], b[3]) << options << " " << mi;
            EXPECT_EQ(b[7], a[3]) << options << " " << mi;
            EXPECT_EQ(std::stoi(a[8]), -std::stoi(b[8])) << options << " " << mi;
            EXPECT_NE(std::find(a.begin(), a.end(), "MC:Z:" + b[5]), a.end()) << options << " " << mi;
            EXPECT_NE(std::find(b.begin(), b.end(), "MC:Z:" + a[5]), b.end()) << options << " " << mi;
        }
        // Picard checks every record against its mate (start, CIGAR, strand, contig, unmapped flag); the runs'
        // outputs are compared below, so the first run's is enough.
        if (first.empty()) {
            if (!testsupport::haveTool("PicardCommandLine")) {
                std::cout << "[ NOTE ] PicardCommandLine missing: ValidateSamFile not run\n";
            } else {
                std::string report;
                const int rc = runCommand("PicardCommandLine ValidateSamFile I=" + out +
                                              " MODE=SUMMARY IGNORE_WARNINGS=true 2>/dev/null",
                                          &report);
                EXPECT_EQ(rc, 0) << options << "\n" << report;
                EXPECT_EQ(report.find("MATE"), std::string::npos) << options << "\n" << report;
                EXPECT_EQ(report.find("CIGAR"), std::string::npos) << options << "\n" << report;
            }
        }
        if (first.empty()) {
            first = text;
            firstOptions = options;
        } else {
            EXPECT_EQ(text, first) << options << " against " << firstOptions;
        }
    }
}

TEST_F(UmiConsensusTest, Switches) {
    ASSERT_EQ(dedup("", "", file("apart.bam"), nullptr, "in", "skip_overlap_consensus=1 skip_group_index=1 "), 0);
    std::map<std::string, int> perFamily;
    for (const Record& r : readBam(file("apart.bam"))) {
        if (r.flag & 0x400) continue;
        EXPECT_TRUE(r.flag & 0x1) << "mates kept apart";
        EXPECT_EQ(r.name, "UMI-" + r.tags.at("MI")) << "short names";
        ++perFamily[r.tags.at("MI")];
    }
    for (const auto& [mi, n] : perFamily) EXPECT_EQ(n, 2) << mi;
    std::string err;
    ASSERT_EQ(dedup("", "--debug 11", file("dbg.bam"), &err), 0);
    EXPECT_NE(err.find("cluster UMI-"), std::string::npos) << "families dumped";
}

TEST_F(UmiConsensusTest, Duplex) {
    const std::string out = file("dx.out.bam");
    ASSERT_EQ(dedup("-t 3", "", out, nullptr, "dx"), 0);
    ASSERT_EQ(runCommand("samtools quickcheck " + out), 0);
    size_t duplex = 0, single = 0;
    for (const Record& r : readBam(out)) {
        if (r.flag & 0x400) continue;
        const std::string& xz = r.tags.at("XZ");
        ASSERT_NE(xz.find(','), std::string::npos) << "duplex counts A,B";
        const int a = std::stoi(xz), b = std::stoi(xz.substr(xz.find(',') + 1));
        const std::string tail = r.name.substr(r.name.size() - 3);
        if (a > 0 && b > 0) {
            ++duplex;
            EXPECT_TRUE(tail != "-D0" && tail != "-D1") << r.name;
        } else {
            ++single;
            EXPECT_EQ(tail, a > 0 ? "-D0" : "-D1") << r.name;
        }
        EXPECT_EQ(r.tags.at("BI").size(), r.seq.size());
    }
    EXPECT_GT(duplex, 20u);
    EXPECT_GT(single, 5u);
    auto f = check(out, "dx");
    EXPECT_EQ(f["bi_bd_length_errors"], 0);
    EXPECT_EQ(f["records_over_q93"], 0);
    EXPECT_LE(f["duplex_ge3_sub_rate"], 0.1 * f["raw_sub_rate"]);

    // The same families without the duplex models: single-strand records over both strands. Bases where the
    // strands disagree get low duplex qualities, so at Q20 the duplex records hold far fewer errors.
    const std::string noDuplex = file("dxsingle.vcf.gz"), fams = file("dxfam.txt");
    ASSERT_EQ(runCommand("gzip -dc " + file("dxscore.vcf.gz") + " | grep -v '^##consensus_mod_[34]=' | bgzip -c > " +
                         noDuplex + " && tabix -p vcf " + noDuplex),
              0);
    ASSERT_EQ(dedup("-t 3", "", file("dx.single.bam"), nullptr, "dx", "", noDuplex), 0);
    std::string text;
    const std::string check = script("check-umi-consensus") + " --ref " + file("dxref.fa") + " --min-qual 20 ";
    runCommand(check + out + " --write-duplex " + fams, &text);
    runCommand(check + out + " --families " + fams, &text);
    const double duplexRate = figures(text)["duplex_sub_rate"];
    runCommand(check + file("dx.single.bam") + " --families " + fams, &text);
    auto g = figures(text);
    EXPECT_GT(g["single_sub_rate"], 0) << "the single-strand records keep strand errors";
    EXPECT_LE(duplexRate, 0.5 * g["single_sub_rate"]);
}

TEST_F(UmiConsensusTest, Errors) {
    std::string err;
    EXPECT_EQ(dedup("NOREF", "", file("noref.bam"), &err), 1);
    EXPECT_NE(err.find("Dedup: Missing reference"), std::string::npos) << err;
    EXPECT_NE(access(file("noref.bam").c_str(), F_OK), 0);
    // A damaged base model.
    const std::string bad = file("bad.vcf.gz");
    ASSERT_EQ(runCommand("gzip -dc " + file("score.vcf.gz") +
                         " | sed 's/^##consensus_mod_1=.*/##consensus_mod_1=AAAAAAAA/' | bgzip -c > " + bad +
                         " && tabix -p vcf " + bad),
              0);
    EXPECT_EQ(dedup("", "", file("bad.bam"), &err, "in", "", bad), 1);
    EXPECT_NE(err.find("Failed to load model file"), std::string::npos) << err;
    EXPECT_NE(access(file("bad.bam").c_str(), F_OK), 0);
    // An output that takes no bytes: the windows written on the pool stop the run with the writer's error, on
    // one thread as on several.
    for (const char* threads : {"-t 1", "-t 4"}) {
        EXPECT_NE(dedup(threads, "", "/dev/full", &err), 0) << threads;
        EXPECT_NE(err.find("Failed to write to /dev/full"), std::string::npos) << threads << err;
    }
}

}  // namespace
