// Haplotype events, trimming and the haplotype BAM through sw_probe, checked with bcftools and samtools.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testsupport::runCommand;
using testsupport::TempDir;

namespace {

// Runs the sw_probe executable through the shell and judges it from outside, by exit status,
// printed text and the files it leaves. HapBamFixture writes a reference and a region list into a
// temporary directory, and its run method feeds that list to the hapbam command. The tests then
// compare the BAM files with what samtools reads from them, or split the tab-separated output of
// the trim command into columns. The events test hands the comparison to a Python script and takes
// its exit status as the verdict.
std::string haplotypeSwProbe() { return std::string(TESSARIN_BINARY_DIR) + "/tools/sw_probe"; }

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself. The tool must be a string literal, since it is joined to the message at compile time.
#define SKIP_WITHOUT_PROBE_AND(tool)                                                   \
    do {                                                                               \
        if (!std::filesystem::exists(haplotypeSwProbe())) GTEST_SKIP() << "sw_probe is not built"; \
        if (!testsupport::haveTool(tool)) GTEST_SKIP() << tool " is not installed";     \
    } while (0)

// A final newline adds no empty entry, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

// The window count and seed are fixed, so a failure can be repeated; stderr is merged into the
// output so that the script's complaint appears in the test message.
TEST(HaplotypeProbe, EventsMatchBcftoolsNormalisedTruth) {
    SKIP_WITHOUT_PROBE_AND("bcftools");
    std::string out;
    const int rc = runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                  "/tests/algo/assembler/events_oracle.py --probe " + haplotypeSwProbe() +
                                  " --windows 250 --seed 3 2>&1",
                              &out);
    EXPECT_EQ(rc, 0) << out;
}

// A reference of two contigs and region lines whose haplotypes carry SNPs and indels.
struct HapBamFixture {
    // Declared first because the paths below are built from it during member initialisation.
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    std::string regions = dir.file("regions.txt");
    HapBamFixture() {
        std::mt19937 rng(5);
        std::string contigs[2];
        std::ofstream f(fa);
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < 6000; i++) contigs[c] += "ACGT"[rng() % 4];
            f << ">c" << c + 1 << "\n";
            for (size_t i = 0; i < contigs[c].size(); i += 60) f << contigs[c].substr(i, 60) << "\n";
        }
        // Closed by hand only because the constructor goes on; the region file is flushed when its
        // stream goes out of scope at the end.
        f.close();
        std::ofstream r(regions);
        for (int c = 0; c < 2; c++) {
            // Starts run from 200 to 5400 in steps of 400, which makes 14 regions per contig with
            // gaps of 100 bases between them. The haplotype total checked further down depends on
            // these numbers.
            for (int s = 200; s + 300 < 6000; s += 400) {
                const std::string ref = contigs[c].substr(s, 300);
                // Each haplotype starts from the plain reference and carries one event, so the
                // offsets 100, 150 and 200 do not shift one another.
                std::string snp = ref, del = ref, ins = ref;
                snp[100] = snp[100] == 'A' ? 'C' : 'A';
                del.erase(150, 4);
                ins.insert(200, "TTG");
                // Written 1-based with an inclusive end: s = 200 becomes 201-500.
                r << "c" << c + 1 << ":" << s + 1 << "-" << s + 300 << " " << snp << " " << del << " " << ins << "\n";
            }
        }
    }
    // Returns the exit status of the probe; stderr is merged into text, where the failure tests
    // look for the error message.
    int run(int shards, const std::string& out, std::string* text = nullptr) const {
        return runCommand(haplotypeSwProbe() + " hapbam -r " + fa + " --shards " + std::to_string(shards) + " " + out + " < " +
                              regions + " 2>&1",
                          text);
    }
};

TEST(HaplotypeProbe, HapBamIsSortedIndexedAndShardIndependent) {
    SKIP_WITHOUT_PROBE_AND("samtools");
    HapBamFixture fx;
    const std::string one = fx.dir.file("one.bam"), four = fx.dir.file("four.bam");
    std::string msg;
    ASSERT_EQ(fx.run(1, one, &msg), 0) << msg;
    ASSERT_EQ(fx.run(4, four, &msg), 0) << msg;   // each shard also works the next shard's first region
    for (const std::string& bam : {one, four}) {
        EXPECT_EQ(runCommand("samtools quickcheck " + bam), 0) << bam;
        EXPECT_TRUE(std::filesystem::exists(bam + ".bai"));
        // Indexes into a separate file, leaving the probe's own index untouched; samtools refuses
        // to index a BAM that is not sorted by coordinate.
        EXPECT_EQ(runCommand("samtools index " + bam + " " + fx.dir.file("check.bai")), 0);
    }
    std::string a, b, sorted, header;
    runCommand("samtools view " + one, &a);
    runCommand("samtools view " + four, &b);
    // Sorting again and dropping the header must give the same text, which shows that the records
    // were already in samtools order.
    runCommand("samtools sort -O sam " + four + " | grep -v '^@'", &sorted);
    runCommand("samtools view -H " + four, &header);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, sorted);
    EXPECT_NE(header.find("@HD\tVN:1.5\tSO:coordinate\n"), std::string::npos) << header;
    EXPECT_NE(header.find("@RG\tID:probe\tSM:probe\n"), std::string::npos) << header;
    EXPECT_NE(header.find("@PG\tID:sw_probe\t"), std::string::npos) << header;

    // Every record once: reads are named after region, haplotype and offset, haplotypes carry their ZH.
    const std::vector<std::string> recs = lines(b);
    // Collects one key per record; insert reports false on a repeat, which would reveal a region
    // written by two shards.
    std::set<std::string> keys;
    int haplotypes = 0;
    for (const std::string& r : recs) {
        std::vector<std::string> col;
        std::istringstream in(r);
        std::string c;
        while (std::getline(in, c, '\t')) col.push_back(c);
        // Eleven mandatory SAM columns plus at least one tag; the tag loop below starts at index
        // 11.
        ASSERT_GE(col.size(), 12u) << r;
        const int mapq = std::stoi(col[4]);
        EXPECT_TRUE(mapq >= 0 && mapq <= 254) << r;
        std::string zh, zr;
        for (size_t i = 11; i < col.size(); i++) {
            // rfind with position 0 matches only at the start of the column, so it works as a
            // prefix test.
            if (col[i].rfind("ZH:Z:A", 0) == 0) zh = col[i];
            if (col[i].rfind("ZR:Z:A", 0) == 0) zr = col[i];
        }
        EXPECT_FALSE(zh.empty()) << r;
        if (col[0] == "HAPLOTYPE") {
            haplotypes++;
            EXPECT_EQ(col[1], "64");
            EXPECT_EQ(col[4], "60");
            EXPECT_EQ(col[10], std::string(col[9].size(), 'I'));  // quality 40
            // All haplotype records share one name, so contig and ZH tag together identify them;
            // reads are told apart by name alone.
            EXPECT_TRUE(keys.insert(col[2] + zh).second) << r;
        } else {
            EXPECT_FALSE(zr.empty()) << r;
            EXPECT_NE(r.find("\tRG:Z:probe"), std::string::npos) << r;
            EXPECT_TRUE(keys.insert(col[0]).second) << r;
        }
    }
    // Two contigs, 14 regions each, and four haplotypes per region: the reference and the three
    // altered ones, 112 in all.
    EXPECT_EQ(haplotypes, 2 * 14 * 4);
}

TEST(HaplotypeProbe, HapBamFailuresLeaveNoOutput) {
    SKIP_WITHOUT_PROBE_AND("samtools");
    HapBamFixture fx;
    std::string msg;
    const std::string missing = fx.dir.file("no/such/dir/out.bam");
    EXPECT_EQ(fx.run(2, missing, &msg), 1);
    EXPECT_NE(msg.find("Failed to write to " + missing + ": No such file or directory"), std::string::npos) << msg;
    // A Linux device on which every write fails for lack of space; systems without it skip this
    // part.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(fx.run(2, "/dev/full", &msg), 1);
        EXPECT_NE(msg.find("Failed to write to /dev/full: No space left on device"), std::string::npos) << msg;
    }
    // A region that cannot be read half-way: the output keeps its old content, nothing else is left behind.
    const std::string out = fx.dir.file("out.bam");
    {
        // The inner scope closes the file, so its content is on disk before the probe runs.
        std::ofstream old(out);
        old << "old";
    }
    {
        std::ofstream more(fx.regions, std::ios::app);
        // Ends 100 bases past the 6000-base contig and comes after 28 valid regions, so the error
        // arises late in the input.
        more << "c2:5900-6100 ACGT\n";
    }
    EXPECT_EQ(fx.run(2, out, &msg), 1);
    EXPECT_NE(msg.find("region beyond its contig"), std::string::npos) << msg;
    std::ifstream in(out);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "old");
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
    // Looks for leftover temporary files by their name prefix.
    for (const auto& e : std::filesystem::directory_iterator(fx.dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".tessarin", 0), std::string::npos) << e.path();
}

TEST(HaplotypeProbe, TrimKeepsEventsAndUntouchedSets) {
    SKIP_WITHOUT_PROBE_AND("samtools");
    HapBamFixture fx;
    std::string regions;
    {
        std::ifstream in(fx.regions);
        std::getline(in, regions);
    }
    // Region c1:201-500: SNP at 301, deletion of 351-354 (anchored at 350), insertion after 400.
    const std::string region = regions.substr(0, regions.find(' '));
    // The rest of the line is the three altered haplotypes, separated by spaces.
    const std::string haps = regions.substr(regions.find(' ') + 1);
    std::string out;
    ASSERT_EQ(runCommand("echo '" + region + " c1:281-420 " + haps + "' | " + haplotypeSwProbe() +
                             " trim -r " + fx.fa + " --snp 5 --indel 10 --ext 25 --pad 30",
                         &out),
              0);
    std::vector<std::string> col;
    // at(0) throws when the probe printed nothing, instead of reading past an empty vector.
    std::istringstream in(lines(out).at(0));
    std::string c;
    while (std::getline(in, c, '\t')) col.push_back(c);
    // Events span [300, 399) (the insertion aligns one base to the left): indel padding 10 gives 291-409; the
    // padded span lies inside the active region, so there is nothing to extend.
    ASSERT_GE(col.size(), 2u) << out;
    // Padding the half-open span gives [290, 409), which is printed 1-based as 291-409.
    EXPECT_EQ(col[0], "c1:291-409");
    EXPECT_EQ(col[1], "c1:291-409");
    // Two region columns, then the reference and the three altered haplotypes.
    EXPECT_EQ(col.size(), 2u + 4u) << out;
    // Padding past the reference on both sides gives back the haplotypes as they came.
    ASSERT_EQ(runCommand("echo '" + region + " " + region + " " + haps + "' | " + haplotypeSwProbe() + " trim -r " + fx.fa +
                             " --snp 1000 --indel 1000 --ext 1000 --pad 1000",
                         &out),
              0);
    // Built by a lambda called on the spot so that the result can be const.
    const std::vector<std::string> words = [&] {
        std::vector<std::string> v;
        std::istringstream s(lines(out).at(0));
        std::string w;
        while (std::getline(s, w, '\t')) v.push_back(w);
        return v;
    }();
    ASSERT_EQ(words.size(), 6u) << out;
    std::set<std::string> bases;
    for (size_t i = 2; i < words.size(); i++) {
        // The bases come before the slash; the rest of the word carries the span, which must still
        // be the full region.
        bases.insert(words[i].substr(0, words[i].find('/')));
        EXPECT_NE(words[i].find("@201-500"), std::string::npos) << words[i];
    }
    std::istringstream hs(haps);
    std::string h;
    while (hs >> h) EXPECT_TRUE(bases.count(h)) << h;
}

}  // namespace
