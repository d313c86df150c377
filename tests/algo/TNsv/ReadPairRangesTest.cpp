// Read-pair windows of connected breakends, the scoring mode, range support counting and read classification.
#include <gtest/gtest.h>

#include <string>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/ReadPairRanges.h"
#include "readdata/genome/Contig.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

using Capture = testsupport::MemoryFile;

struct Fixture {
    WordPool pool;
    std::vector<PointMtStruct> hits = std::vector<PointMtStruct>(8);
    std::vector<BNDIndex> bnds = std::vector<BNDIndex>(4);
    Contig chr1;
    std::vector<const Contig*> contigs{&chr1};
    std::vector<PMUGroup> groups;
    Fixture() {
        chr1.name = "chr1";
        for (PointMtStruct& h : hits) PackSeq(h, "ACGT", "GGCC", pool);
    }
    BNDIndex& pair(int k, char s1, uint32_t p1, char s2, uint32_t p2) {
        PointMtStruct& a = hits[(size_t)(2 * k)];
        PointMtStruct& b = hits[(size_t)(2 * k + 1)];
        a.side = s1, a.pos = p1, b.side = s2, b.pos = p2;
        BNDIndex& x = bnds[(size_t)k];
        x.end1 = &a, x.end2 = &b, x.pos1 = p1, x.pos2 = p2;
        return x;
    }
};

}  // namespace

TEST(ReadPairRanges, WindowsRowsAndColumns) {
    Fixture fx;
    BndMap map;
    map["chr1"][1] = {&fx.pair(0, 'L', 10, 'L', 5000), &fx.pair(1, 'R', 600, 'L', 9000),
                      &fx.pair(2, 'R', 601, 'R', 9100), &fx.pair(3, 'R', 700, 'R', 9200)};
    ConnectedBNDCounts counts(2);
    Locus n = 0;
    unsigned width = 0;
    SVRunContext run;
    RPRangeIndex t = GenerateIntervalsFromConnectedBNDs(run, map, fx.groups, 1, 100, true, 0, QualScore::standard(),
                                                        30, counts, nullptr, nullptr, 30, n, fx.contigs, width);
    // L at 10: [0, 509), in row 1 (L and L), column 0; its end 2 (L at 5000): [4979, 5499)
    ASSERT_EQ(t[1][0][0][0].size(), 1u);
    EXPECT_EQ(t[1][0][0][0][0].hiBound1, 509u);
    EXPECT_EQ(t[1][0][0][0][0].loBound2, 4979u);
    EXPECT_EQ(t[1][0][0][0][0].hiBound2, 5499u);
    // R at 600 with L: row 0, column 1, [0, 619); R at 601: [0, 620), end 2 (R at 9100): [8499, 9119)
    ASSERT_EQ(t[0][1][0][0].size(), 1u);
    EXPECT_EQ(t[0][1][0][0][0].hiBound1, 619u);
    ASSERT_EQ(t[1][1][0][0].size(), 1u);
    EXPECT_EQ(t[1][1][0][0][0].hiBound1, 620u);
    EXPECT_EQ(t[1][1][0][0][0].loBound2, 8499u);
    ASSERT_EQ(t[1][1][0][99].size(), 1u);  // R at 700: [99, 719)
    EXPECT_EQ(width, 620u);
    for (const PointMtStruct& h : fx.hits) EXPECT_TRUE(IsHitActive(h, fx.groups));

    // three reads: one inside window 1 of the R-600 pair with its mate in window 2, one with its mate outside
    std::vector<std::vector<NotedRange>> noted(3, std::vector<NotedRange>(2));
    const auto& inner = t[0][1][0];
    noted[0][1] = {true, inner.begin(), inner.end()};
    fx.bnds[1].contig2 = 0;
    CountRangeSupport(noted, 0, 300, 0, true, 1, 8990);
    CountRangeSupport(noted, 0, 300, 0, false, 1, 8990);
    CountRangeSupport(noted, 0, 300, 0, true, 1, 100);
    CountRangeSupport(noted, 0, 700, 0, true, 1, 8990);  // past window 1
    EXPECT_EQ(fx.bnds[1].rpCount3.load(), 1u);
    EXPECT_EQ(fx.bnds[1].rpCount4.load(), 1u);
}

TEST(ReadPairRanges, ScoringModeWritesAndRecords) {
    // ramp 4 gives 32 (the fixed input), the offset penalty 1.5 x offset / 10: 16 -> 29.6, 17 -> 29.45
    for (int offset : {16, 17}) {
        Fixture fx;
        BNDIndex& b = fx.pair(0, 'R', 1000, 'L', 5000);
        b.matchOffset = offset;
        BndMap map;
        map["chr1"][1000] = {&b};
        ConnectedBNDCounts counts(2);
        Locus n = 0;
        unsigned width = 7;
        SVRunContext run;
        Capture out;
        GenerateIntervalsFromConnectedBNDs(run, map, fx.groups, 0, 100, true, 0, QualScore::standard(), 30, counts,
                                           out.f, nullptr, 30, n, fx.contigs, width);
        const std::string text = out.text();
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(width, 0u);
        EXPECT_FALSE(IsHitActive(*b.end1, fx.groups));
        if (offset == 16) {
            EXPECT_NE(text.find("\t30\tPASS\t"), std::string::npos) << text;
            EXPECT_EQ(counts[1]["chr1"][1000], 1u);
            EXPECT_EQ(counts[0]["chr1"][5000], 1u);
        } else {
            EXPECT_NE(text.find("\t29\tq30\t"), std::string::npos) << text;
            EXPECT_TRUE(counts[0].empty() && counts[1].empty());
        }
    }
}

TEST(ReadPairRanges, ClassifyReadPair) {
    static char name[] = "p1";
    bam_header_t* h = nullptr;
    Read r;
    r.name = name;
    r.mapq = 60;
    r.flag = 0x1 | 0x20;
    r.pos = 1000;
    r.end = 1100;
    r.mpos = 5000;
    r.header = h;
    PairEvidenceByName ev;
    ev["p1"].push_back({"chr1", 1000, 0x1 | 0x10, "AR=0;TN=1;OR=0;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5100"});
    std::unordered_set<std::string> filtered;
    std::string mate;
    unsigned mode = 9, sample = 9, fwd = 9, pos = 0, end = 0, mpos = 0;
    int mend = 0;
    EXPECT_STREQ(ClassifyReadPair(r, 0, 0, 2000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0,
                                  6),
                 "p1");
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(sample, 1u);
    EXPECT_EQ(fwd, 1u);
    EXPECT_EQ(mate, "chr1");
    EXPECT_EQ(mpos, 5000u);
    EXPECT_EQ(mend, 5100);
    EXPECT_EQ(end, 1100u);
    // the read at the higher position of the pair is not taken again
    r.pos = 6000;
    ev["p1"][0].pos = 6000;
    EXPECT_EQ(ClassifyReadPair(r, 0, 0, 7000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0, 6),
              nullptr);
    // two matching evidence lines, a filtered name, low mapping quality: none
    r.pos = 1000;
    ev["p1"][0].pos = 1000;
    ev["p1"].push_back(ev["p1"][0]);
    EXPECT_EQ(ClassifyReadPair(r, 0, 0, 2000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0, 6),
              nullptr);
    // the mate unmapped: mode 2 without any evidence
    r.flag = 0x1 | 0x8;
    ev.clear();
    EXPECT_STREQ(ClassifyReadPair(r, 0, 0, 2000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0,
                                  6),
                 "p1");
    EXPECT_EQ(mode, 2u);
    filtered.insert("p1");
    EXPECT_EQ(ClassifyReadPair(r, 0, 0, 2000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0, 6),
              nullptr);
    filtered.clear();
    r.mapq = 5;
    EXPECT_EQ(ClassifyReadPair(r, 0, 0, 2000, mate, "chr1", filtered, mode, sample, fwd, pos, end, mpos, mend, ev, 0, 6),
              nullptr);
    r.name = nullptr;  // the read does not own its name; keep the destructor away from the static text
}
