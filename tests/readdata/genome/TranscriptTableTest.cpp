/*
 * Checks that RefSeqTable loads refGene-style rows, keeps only coding transcripts, groups them
 * into genes and finds those whose exons overlap a region. The row helper builds input lines and
 * names reduces results to comparable strings. Small tables with known answers cover filtering,
 * interval borders and load errors, and a random table is then compared with bedtools intersect.
 * Regions and exons are both half-open, so intervals that merely touch do not overlap.
 */
#include "readdata/genome/TranscriptTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Builds one line with the 16 tab-separated columns the loader requires. If frames is empty, one
// "0," is written per exon, so the frame list fits exonCount; a test that breaks the exon lists on
// purpose can pass its own.
std::string row(const std::string& name, const std::string& chrom, const std::string& strand, int txStart, int txEnd,
                int cdsStart, int cdsEnd, int exonCount, const std::string& starts, const std::string& ends,
                const std::string& gene, const std::string& s1 = "cmpl", const std::string& s2 = "cmpl",
                const std::string& frames = "") {
    std::string f = frames;
    if (f.empty()) {
        for (int i = 0; i < exonCount; ++i) f += "0,";
    }
    std::ostringstream o;
    o << "585\t" << name << "\t" << chrom << "\t" << strand << "\t" << txStart << "\t" << txEnd << "\t" << cdsStart
      << "\t" << cdsEnd << "\t" << exonCount << "\t" << starts << "\t" << ends << "\t0\t" << gene << "\t" << s1
      << "\t" << s2 << "\t" << f << "\n";
    return o.str();
}

std::vector<std::string> names(const std::vector<const Transcript*>& list) {
    std::vector<std::string> out;
    for (const Transcript* t : list) out.push_back(t->name);
    return out;
}

// NR_3 is dropped for its unk coding status and NM_4 because its coding start equals its end. An
// incmpl status is still accepted, so NM_5 stays. That leaves three transcripts with 2 + 2 + 1
// exons.
TEST(TranscriptTable, LoadsKeepsCodingAndAnswersOverlaps) {
    TempDir tmp;
    std::string path = tmp.file("refGene.txt");
    writeFile(path, "#bin\tname\tchrom\n" +
                        row("NM_1", "chr1", "+", 100, 500, 120, 480, 2, "100,300,", "200,500,", "G1") +
                        row("NM_2", "chr1", "-", 150, 600, 160, 590, 2, "150,400,", "250,600,", "G1") +
                        row("NR_3", "chr1", "+", 100, 500, 120, 480, 1, "100,", "500,", "G2", "cmpl", "unk") +
                        row("NM_4", "chr1", "+", 100, 500, 300, 300, 1, "100,", "500,", "G3") +
                        row("NM_5", "chr2", "+", 1000, 2000, 1000, 2000, 1, "1000,", "2000,", "G4", "incmpl", "cmpl"));
    RefSeqTable t;
    ASSERT_TRUE(t.load(path));
    EXPECT_EQ(t.totalTranscripts, 3);
    EXPECT_EQ(t.totalExons, 5);
    ASSERT_EQ(t.genes.size(), 2u);
    EXPECT_EQ(t.genes[0]->name, "G1");
    EXPECT_EQ(t.genes[1]->name, "G4");
    // Ids follow the kept genes without gaps. G2 and G3 have no coding transcript, so G4 comes
    // directly after G1.
    EXPECT_EQ(t.genes[1]->id, 1);
    EXPECT_EQ(t.byContig["chr1"][0]->strand, -1);  // "+" is stored as -1
    EXPECT_EQ(t.byContig["chr1"][1]->strand, 1);

    // Reused for all cases, so findTranscripts has to clear it: the chrX case runs right after a
    // hit and must still end up empty.
    std::vector<const Transcript*> list;
    struct Case {
        const char* contig;
        int start, end;
        std::vector<std::string> found;
    } cases[] = {
        {"chr1", 260, 290, {}},                // intron of both
        {"chr1", 250, 300, {}},                // end at an exon start, start at an exon end
        {"chr1", 199, 200, {"NM_1", "NM_2"}},  // last base of NM_1's first exon, inside NM_2's
        {"chr1", 450, 460, {"NM_1", "NM_2"}},
        {"chr1", 590, 700, {"NM_2"}},
        {"chr2", 0, 1000, {}},
        {"chr2", 1999, 5000, {"NM_5"}},
        {"chrX", 0, 100000, {}},
    };
    for (const Case& c : cases) {
        bool any = t.findTranscripts(c.contig, c.start, c.end, list);
        EXPECT_EQ(names(list), c.found) << c.contig << ":" << c.start << "-" << c.end;
        EXPECT_EQ(any, !c.found.empty());
    }

    std::vector<const int32_t*> genes;
    // With false, the two overlapping transcripts of G1 yield a single entry that points to gene
    // id 0. With true, the same region gives two entries.
    EXPECT_TRUE(t.collectOverlaps("chr1", 450, 460, genes, false));
    ASSERT_EQ(genes.size(), 1u);
    EXPECT_EQ(*genes[0], 0);
    EXPECT_TRUE(t.collectOverlaps("chr1", 450, 460, genes, true));
    EXPECT_EQ(genes.size(), 2u);
    EXPECT_FALSE(t.collectOverlaps("chrX", 0, 10, genes, false));
    EXPECT_TRUE(genes.empty());
}

// Covers how exon lists are matched against exonCount, and what remains in the table after a
// failed load.
TEST(TranscriptTable, ExonListsAndErrors) {
    TempDir tmp;
    std::string path = tmp.file("t.txt");
    // A trailing comma gives one more value 0, cut by the exon count or counted by it.
    writeFile(path, row("A", "chr1", "+", 0, 300, 0, 300, 3, "100,200,", "150,250,", "GA", "cmpl", "cmpl",
                        "0,1,"));
    RefSeqTable t3;
    ASSERT_TRUE(t3.load(path));
    const Transcript* a = t3.byContig["chr1"][0];
    EXPECT_EQ(a->exonStarts, (std::vector<int32_t>{100, 200, 0}));
    EXPECT_EQ(a->exonEnds, (std::vector<int32_t>{150, 250, 0}));

    struct Case {
        std::string text;
        bool ok;
        int kept;
        const char* message;
    } cases[] = {
        {row("A", "chr1", "+", 0, 300, 0, 300, 2, "100,200,", "150,250,", "GA"), true, 1, ""},
        {row("A", "chr1", "+", 0, 300, 0, 300, 2, "100,200,", "150,250,", "GA") + "x\ty\tz\n", false, 1,
         "expecting at least 16 columns"},
        {row("A", "chr1", "+", 0, 300, 0, 300, 2, "100", "150,250,", "GA"), false, 0, "does not match exonCount"},
        {row("A", "chr1", "+", 0, 300, 0, 300, 1, "100,", "150,", "GA", "done", "cmpl"), false, 0,
         "Unknown cds stat descr at line"},
    };
    for (const Case& c : cases) {
        writeFile(path, c.text);
        RefSeqTable t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.load(path), c.ok);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(t.totalTranscripts, c.kept);
    }
    RefSeqTable missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.load(tmp.file("none.txt")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open RefSeq file"), std::string::npos);
}

// Random transcripts and regions: the transcripts found per region equal bedtools intersect on the exons.
TEST(TranscriptTable, MatchesBedtoolsIntersect) {
    SKIP_WITHOUT_TOOL("bedtools");
    TempDir tmp;
    // The fixed seed repeats the same data on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::string table, exons, regions;
    const char* chroms[] = {"chr1", "chr2"};
    for (int i = 0; i < 300; ++i) {
        std::string chrom = chroms[rng() % 2];
        int n = 1 + rng() % 5;
        int pos = rng() % 100000;
        std::string starts, ends;
        int txStart = pos, txEnd = pos;
        for (int e = 0; e < n; ++e) {
            // Each exon starts at or after the end of the previous one and has at least one base,
            // so the exons are sorted, not empty and free of overlaps. The first may begin after
            // txStart, which catches a search that looks at the transcript span instead of the
            // exons.
            int s = pos + rng() % 500;
            int len = 1 + rng() % 300;
            starts += std::to_string(s) + ",";
            ends += std::to_string(s + len) + ",";
            pos = s + len;
            txEnd = pos;
        }
        std::string name = "NM_" + std::to_string(i);
        bool coding = rng() % 5 != 0;
        // A non-coding row gets a coding end equal to its start, so the loader should drop it.
        table += row(name, chrom, "+", txStart, txEnd, txStart, coding ? txEnd : txStart, n, starts, ends,
                     "G" + std::to_string(i / 3));
        // The row is already in the table, but its exons stay out of the BED file. bedtools then
        // knows only the transcripts that the loader is expected to keep.
        if (!coding) continue;
        std::istringstream ss(starts), se(ends);
        std::string a, b;
        while (std::getline(ss, a, ',') && std::getline(se, b, ',')) exons += chrom + "\t" + a + "\t" + b + "\t" + name + "\n";
    }
    for (int i = 0; i < 500; ++i) {
        int s = rng() % 102000;
        // Adding 1 keeps each region at least one base long.
        regions += std::string(chroms[rng() % 2]) + "\t" + std::to_string(s) + "\t" + std::to_string(s + 1 + rng() % 2000) +
                   "\tR" + std::to_string(i) + "\n";
    }
    writeFile(tmp.file("t.txt"), table);
    writeFile(tmp.file("exons.bed"), exons);
    writeFile(tmp.file("regions.bed"), regions);
    std::string out;
    ASSERT_EQ(runCommand("bedtools intersect -a " + tmp.file("regions.bed") + " -b " + tmp.file("exons.bed") +
                             " -wa -wb",
                         &out),
              0);
    std::map<std::string, std::set<std::string>> expected;
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l)) {
        std::vector<std::string> f;
        std::istringstream ls(l);
        std::string x;
        while (std::getline(ls, x, '\t')) f.push_back(x);
        // Four region columns followed by four exon columns, so field 3 is the region id and field
        // 7 the transcript name.
        ASSERT_EQ(f.size(), 8u);
        // bedtools prints a line per overlapping exon; the set reduces these to one entry per
        // transcript.
        expected[f[3]].insert(f[7]);
    }
    RefSeqTable t;
    ASSERT_TRUE(t.load(tmp.file("t.txt")));
    std::istringstream rs(regions);
    int withHits = 0;
    while (std::getline(rs, l)) {
        std::istringstream ls(l);
        std::string chrom, s, e, id;
        ls >> chrom >> s >> e >> id;
        std::vector<const Transcript*> list;
        t.findTranscripts(chrom, std::stoi(s), std::stoi(e), list);
        auto got = names(list);
        std::set<std::string> gotSet(got.begin(), got.end());
        // A transcript must be listed once even if the region covers several of its exons.
        EXPECT_EQ(gotSet.size(), got.size()) << id;
        // bedtools prints nothing for a region without overlaps. The lookup then creates an empty
        // set, which is the right expectation for it.
        EXPECT_EQ(gotSet, expected[id]) << l;
        withHits += !got.empty();
    }
    // Guards against a comparison that passes only because nearly all results are empty.
    EXPECT_GT(withHits, 50);
}

}  // namespace
