/*
 * Checks that a GQBlock survives being written as one "#FGQB" line and read back, that damaged
 * lines are refused, and that a VariantContext built from a block writes the expected VCF record.
 * Expected lines are spelled out byte for byte, so a change of the format shows here even while
 * write and read still agree with each other. The round trips go through boundaryLine for the
 * writing and expectSame for the comparison after reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/MemoryIOHandle.h"
#include "readdata/variant/GQBlock.h"
#include "readdata/variant/VariantContext.h"

namespace {

GQBlock exampleBlock() {
    // The span is 0-based and half-open: 100 to 105 is five positions, so refBases, DPs and GQs
    // hold five entries each, while minPL is one list for the whole block.
    GQBlock b;
    b.start = 100;
    b.end = 105;
    b.bandLow = 20;
    b.bandHigh = 30;
    b.refBases = {'A', 'A', 'A', 'A', 'C'};
    b.DPs = {10, 10, 10, 12, 12};
    b.GQs = {25, 25, 25, 25, 25};
    b.minPL = {0, 30, 300};
    return b;
}

std::string boundaryLine(const GQBlock& b, const char* contig) {
    MallocIOHandle out;
    EXPECT_TRUE(b.write(&out, contig));
    return out.str();
}

void expectSame(const GQBlock& a, const GQBlock& b) {
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.bandLow, b.bandLow);
    EXPECT_EQ(a.bandHigh, b.bandHigh);
    EXPECT_EQ(a.refBases, b.refBases);
    EXPECT_EQ(a.DPs, b.DPs);
    EXPECT_EQ(a.GQs, b.GQs);
    EXPECT_EQ(a.minPL, b.minPL);
}

TEST(GQBlock, BoundaryLineRoundTrips) {
    GQBlock b = exampleBlock();
    const std::string text = boundaryLine(b, "chr1");
    // The line gives the length 5 and the 1-based start 101. The count after a base is of further
    // repeats, so A3C is AAAAC, but the count after x is the whole run: 10x3+12x2 is
    // 10,10,10,12,12.
    EXPECT_EQ(text, "#FGQB\t5\t20\t30\tchr1\t101\tA3C\t10x3+12x2\t25x5\t0,30,300\n");

    GQBlock runs;
    runs.start = 0;
    runs.end = 4;
    runs.refBases = {'A', 'C', 'G', 'T'};
    runs.DPs = {1, 2, 3, 3};
    runs.GQs = {-1, -1, 7, 0};
    runs.bandLow = 0;
    runs.bandHigh = 1;
    // A run of one has no count, negative values form runs too, and an empty minPL leaves the last
    // field empty.
    EXPECT_EQ(boundaryLine(runs, "x"), "#FGQB\t4\t0\t1\tx\t1\tACGT\t1+2+3x2\t-1x2+7+0\t\n");

    GQBlock empty;
    empty.reset(41);
    EXPECT_EQ(boundaryLine(empty, "chrM"), "#FGQB\t0\t-1\t-1\tchrM\t42\t\t\t\t\n");

    // All three read back, one after the other, followed by an ordinary record left unread.
    std::string all = text + boundaryLine(runs, "x") + boundaryLine(empty, "chrM") + "chr1\t5\t.\tA\t.\t.\t.\t.\n";
    MemoryIOHandle in(all);
    char name[64];
    // One block takes all the reads, so anything left over from the line before would show up.
    GQBlock r;
    ASSERT_TRUE(r.read(&in, name, sizeof name));
    EXPECT_STREQ(name, "chr1");
    expectSame(r, b);
    ASSERT_TRUE(r.read(&in, name, sizeof name));
    EXPECT_STREQ(name, "x");
    expectSame(r, runs);
    ASSERT_TRUE(r.read(&in, name, sizeof name));
    EXPECT_STREQ(name, "chrM");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.start, 41u);
    EXPECT_EQ(r.bandLow, -1);
    // When an ordinary record comes next, read still succeeds but gives an empty name and an empty
    // block, and it leaves the position alone so that the record can still be read.
    const int64_t at = in.tell();
    ASSERT_TRUE(r.read(&in, name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(in.tell(), at);
}

TEST(GQBlock, StateAfterASiteRoundTrips) {
    // Just after a written SNP at 0-based 200: the block ends at the site and starts after it, holding only the
    // reference base there. Partial outputs of sharded variant-only runs end this way.
    GQBlock after;
    after.reset(0);
    // The length in the line is end - start, here 200 - 201 = -1.
    after.end = 200;
    after.start = 201;
    after.refBases = {'G'};
    const std::string text = boundaryLine(after, "chr1");
    EXPECT_EQ(text, "#FGQB\t-1\t-1\t-1\tchr1\t202\tG\t\t\t\n");
    MemoryIOHandle in(text);
    char name[16];
    GQBlock r;
    ASSERT_TRUE(r.read(&in, name, sizeof name));
    expectSame(r, after);
    // Such a block holds at most that one base.
    std::string two = "#FGQB\t-1\t-1\t-1\tchr1\t202\tGA\t\t\t\n";
    MemoryIOHandle in2(two);
    EXPECT_FALSE(r.read(&in2, name, sizeof name));
}

TEST(GQBlock, MalformedLinesAreRejected) {
    const char* bad[] = {
        "#FGQB\t5\t20\t30\tchr1\t101\tA3\t10x5\t25x5\t0\n",        // too few bases
        "#FGQB\t5\t20\t30\tchr1\t101\tA5\t10x5\t25x5\t0\n",        // too many bases
        "#FGQB\t5\t20\t30\tchr1\t101\tA4\t10x3+12\t25x5\t0\n",     // depths short
        "#FGQB\t5\t20\t30\tchr1\t101\tA4\t10x3+12x3\t25x5\t0\n",   // depths long
        "#FGQB\t5\t20\t30\tchr1\t101\tA4\t10x5\t25x4\t0\n",        // qualities short
        "#FGQB\t5\t20\t30\tchr1\t101\tA4\t10x5\t25x5\t0;1\n",      // bad PL separator
        "#FGQB\t5\t20\t30\tchr1\t101\tA4\t10x5\t25x5\t0,1",        // cut before the line end
        "#FGQB\t5\t20 30\tchr1\t101\tA4\t10x5\t25x5\t0\n",         // missing tab
        "#FGQB\t5\t20\t30\tchr1",                                   // cut inside the name
        "#FGQB\t5\t20\t30\tchr1_that_is_far_too_long\t101\tA4\t10x5\t25x5\t0\n",
        "#FGQB\t0\t-1\t-1\tchr1\t101\t\t1\t\t\n",                   // values in an empty block
    };
    for (const char* text : bad) {
        std::string s(text);
        MemoryIOHandle in(s);
        // The room of 16 bytes is part of the test: the long contig name in the list has 25
        // characters and must be refused, not cut.
        char name[16];
        GQBlock b;
        EXPECT_FALSE(b.read(&in, name, sizeof name)) << text;
    }
}

TEST(GQBlock, ReferenceBlockRecord) {
    GQBlock b = exampleBlock();
    VariantContext vc(b, "chr1", "S1");
    EXPECT_EQ(vc.word, 0u);
    EXPECT_EQ(vc.pos, 100);
    EXPECT_EQ(vc.end, 105);
    MallocIOHandle out;
    vc.write(&out, {"S1"});
    // DP is the middle of the sorted depths 10,10,10,12,12. GQ comes from minPL, as second
    // smallest minus smallest, 30 - 0.
    EXPECT_EQ(out.str(), "chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=105\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,300\n");

    struct Case {
        std::vector<int> pl;
        std::vector<int> dp;
        const char* sample;
    } cases[] = {
        {{0, 10, 20, 30}, {7, 3, 9, 5}, "0/0/0:7:10:3:0,10,20,30"},
        {{10, 10, 40}, {4}, "0/0:4:0:4:10,10,40"},
        {{0, 150, 300}, {1, 2}, "0/0:2:99:1:0,150,300"},
        {{0, 50}, {6, 6, 6}, "0:6:50:6:0,50"},
        {{0}, {6}, "6:6:0"},  // no ploidy: neither GT nor GQ
    };
    // The ploidy is the number of PLs less one, so four PLs give 0/0/0. GQ is capped at 99, as 150
    // - 0 shows, and with an even number of depths DP is the upper middle: 3,5,7,9 gives 7.
    for (const Case& c : cases) {
        GQBlock g;
        g.start = 9;
        g.end = 9 + (uint32_t)c.dp.size();
        g.refBases.assign(c.dp.size(), 'g');
        g.DPs = c.dp;
        // No expected sample has a GQ of 1, so a GQ taken from this list would fail.
        g.GQs.assign(c.dp.size(), 1);
        g.minPL = c.pl;
        VariantContext r(g, "c", "samples");
        MallocIOHandle o;
        r.write(&o, {"samples"});
        std::string s = o.str();
        EXPECT_EQ(s.substr(s.rfind('\t') + 1), std::string(c.sample) + "\n");
        EXPECT_EQ(s.substr(0, 5), "c\t10\t");
    }
}

}  // namespace
