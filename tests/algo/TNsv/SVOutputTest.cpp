// SV output lines as goldens, the QUAL/FILTER rule, breakend scoring and the type selection as tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVOutput.h"
#include "readdata/genome/Contig.h"
#include "support/TestSupport.h"

namespace {

using Capture = testsupport::MemoryFile;

}  // namespace

// The flag in run is shared state: once TwoSampleOutput is set it also shapes the insertion line,
// until it is reset before the DEL line.
TEST(SVOutput, BreakendPairInsertionAndImpreciseLines) {
    SVRunContext run;
    Capture c;
    unsigned counter = 4;
    // score 29.5 with threshold 30: QUAL 30 PASS; depth below alt gives a reference count of 0
    WriteBndPair(run, c.f, false, false, "", "", "chr1", 29.5, 30, "chr2", 100, 200, 'A', 'C', 5, 3, 2, 10, &counter);
    // Two lines use two ids, 4 and 5. The arguments 5, 3, 2, 10 are alt reads and depth for each
    // end: 3 - 5 is held at 0, and 10 - 2 gives 8.
    EXPECT_EQ(counter, 6u);
    EXPECT_EQ(c.text(),
              "chr1\t100\tbnd_4\tA\tA[chr2:200[\t30\tPASS\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:0,5\n"
              "chr2\t200\tbnd_5\tC\t]chr1:100]C\t30\tPASS\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:8,2\n");
    Capture d;
    run.TwoSampleOutput = true;
    // With both flags true the brackets turn round, and the inserted bases sit between the base
    // and its mate: GG before A, CC after C. 29.4 rounds to 29, below 30, so FILTER names the
    // threshold.
    WriteBndPair(run, d.f, true, true, "GG", "CC", "chr1", 29.4, 30, "chr2", 100, 200, 'A', 'C', 1, 1, 1, 1, &counter);
    EXPECT_EQ(d.text(),
              "chr1\t100\tbnd_6\tA\t]chr2:200]GGA\t29\tq30\tSVTYPE=BND;MATEID=bnd_7;SOMATIC\tGT:AD\t./.:0,1\t./.:.\n"
              "chr2\t200\tbnd_7\tC\tCCC[chr1:100[\t29\tq30\tSVTYPE=BND;MATEID=bnd_6;SOMATIC\tGT:AD\t./.:0,1\t./.:.\n");
    Capture e;
    unsigned ins = 0;
    // 12.6 is written as 13 and passes 10. The reference count 7 is printed as given; the 3 alt
    // reads are not subtracted as they are for breakends.
    WriteInsLine(run, e.f, "chr3", 50, &ins, 'T', 12.6, 10, 7, 3);
    EXPECT_EQ(ins, 1u);
    EXPECT_EQ(e.text(), "chr3\t50\tins_0\tT\t<INS>\t13\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:7,3\t./.:.\n");
    Capture g;
    run.TwoSampleOutput = false;
    unsigned n = 0;
    // The positions come in reversed: the smaller becomes POS 500, SVLEN is 900 - 500 + 1 = 401
    // and END is 901. The ID is a dot, yet the counter still moves.
    WriteImpreciseSV(run, g.f, "DEL", "chr1", 900, 500, &n, 'G', true, "=");
    testing::internal::CaptureStderr();
    // A named second contig instead of "=" sends the line to stderr, with both contigs in front.
    // The file keeps just the DEL line, but n still reaches 2.
    WriteImpreciseSV(run, g.f, "INV", "chr1", 1, 2, &n, 'G', true, "chr2");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(g.text(), "chr1\t500\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=401;SOMATIC;"
                        "CIEND=-100,100;END=901\tGT\t./.\n");
    EXPECT_EQ(err.substr(0, 16), "chr1\tchr2\t1\t.\tG\t");

    // candidates: size range and DEL/DUP orientation
    std::vector<RealignCandidate> cands(3);
    // The spans are 300, 50 and 400 bases; with limits of 100 and 1000 the second candidate drops
    // out, which leaves two lines.
    cands[0].contig = "chr1", cands[0].firstPos = 100, cands[0].secondPos = 400, cands[0].refBase = 'A';
    cands[1].contig = "chr1", cands[1].firstPos = 100, cands[1].secondPos = 150, cands[1].refBase = 'C';
    cands[2].contig = "chr1", cands[2].firstPos = 700, cands[2].secondPos = 300, cands[2].junction1 = 1,
    cands[2].orientation = 1, cands[2].refBase = 'T';
    Capture h;
    WriteImpreciseCandidates(run, cands, h.f, "INV", &n, 100, 1000, false);
    const std::string inv = h.text();
    EXPECT_EQ(inv.substr(0, 21), "chr1\t100\t.\tA\t<INV>\t10");
    EXPECT_EQ(std::count(inv.begin(), inv.end(), '\n'), 2);
    Capture k;
    // No type is passed here: it follows from the candidate itself. POS is again the smaller
    // position, 300.
    WriteDelDupCandidates(run, {cands[2]}, k.f, &n, 100, 1000);
    EXPECT_EQ(k.text().substr(0, 21), "chr1\t300\t.\tT\t<DUP>\t10");
}

TEST(SVOutput, ScoredAndConnectedBreakends) {
    WordPool pool;
    PointMtStruct a, b;
    a.side = 'L';
    b.side = 'R';
    PackSeq(a, "ACGT", "GGGG", pool);
    PackSeq(b, "TTTT", "CCCA", pool);
    a.readCount = 10, a.mapqSum = 600, a.anchorLen = 40, a.depth = 30;
    b.readCount = 8, b.mapqSum = 400, b.anchorLen = 35, b.depth = 20;
    BNDIndex x;
    // x points at a and b, so later changes to their read counts reach the score without
    // rebuilding x.
    x.end1 = &a, x.end2 = &b, x.contig1 = 0, x.contig2 = 0, x.pos1 = 1000, x.pos2 = 1800, x.matchOffset = 4;
    x.rpCount1 = 15, x.rpCount2 = 12;
    // The weaker end sets each evidence term: mean mapping quality is 600 / 10 = 60 against 400 /
    // 8 = 50, so 50 counts.
    const QualScore qs = QualScore::standard();
    // ramps: mapq min 50 -> 11; anchor 35 -> 1.5; rp 12 -> 2.8; distance 0 -> 10; |dpos| 800 -> 4;
    // reads 8 -> 0.6; offset 4 -> -6 / 10
    EXPECT_NEAR(ScoreBnd(x, 0, qs, false), 11 + 1.5 + 2.8 + 10 + 4 + 0.6 - 0.6, 1e-9);
    // The last flag applies the offset penalty in full, giving 23.9; without it a tenth is taken
    // off, giving 29.3.
    EXPECT_NEAR(ScoreBnd(x, 0, qs, true), 11 + 1.5 + 2.8 + 10 + 4 + 0.6 - 6, 1e-9);
    a.readCount = 0;  // no reads: mean mapping quality 0, never a division by zero
    EXPECT_NEAR(ScoreBnd(x, 700, qs, true), 1.5 + 2.8 + 4 - 6 > 0 ? 1.5 + 2.8 + 4 - 6 : 0, 1e-9);
    a.readCount = 10;

    Contig chr1;
    chr1.name = "chr1";
    std::vector<const Contig*> contigs{&chr1};
    // No groups are needed: a and b keep the default group 0, for which the hit itself holds the
    // active state.
    std::vector<PMUGroup> groups;
    BndMap map;
    map["chr1"][1000].push_back(&x);
    ConnectedBNDCounts counts(2);
    SVRunContext run;
    unsigned counter = 0;
    Capture none;
    // no resolved end within 50 bases: nothing written, both ends stay active
    counts[1]["chr1"][1100] = 1;
    WriteConnectedBnds(run, map, counts, none.f, 50, groups, qs, 20, false, nullptr, contigs, &counter);
    EXPECT_EQ(none.text(), "");
    EXPECT_TRUE(IsHitActive(a, groups) && IsHitActive(b, groups));
    // end 2 (side R) has a resolved end 30 bases before it: written with the junction bases as REF, ends consumed
    counts[0]["chr1"][1770] = 1;
    Capture one;
    WriteConnectedBnds(run, map, counts, one.f, 50, groups, qs, 20, false, nullptr, contigs, &counter);
    const std::string t = one.text();
    // The count starts from 0 here, so the call that wrote nothing used up no ids.
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(t.substr(0, 26), "chr1\t1000\tbnd_0\tG\t]chr1:18") << t;
    EXPECT_FALSE(IsHitActive(a, groups) || IsHitActive(b, groups));
    // The resolved end at 1770 is still in counts; the consumed ends alone keep the pair from
    // being written twice.
    Capture again;
    WriteConnectedBnds(run, map, counts, again.f, 50, groups, qs, 20, false, nullptr, contigs, &counter);
    EXPECT_EQ(again.text(), "");
}

TEST(SVOutput, SvTypeSelection) {
    // The bits are DEL 1, INV 2, DUP 4 and FUS 8. Exclusions hold wherever they stand relative to
    // ALL, and an exclusion without ALL leaves 0.
    struct Case {
        const char* list;
        uint32_t mask;
        bool reported;
    } cases[] = {
        {"DEL,DUP", 5, false},
        {"ALL,-DEL", ~1u, false},
        {"-DEL,ALL", ~1u, false},
        {"-INV,-FUS,ALL", ~10u, false},
        {"inv", 2, false},
        {"DEL,XYZ,FUS", 9, true},
        {"-DEL", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        // The parser takes a writable char pointer, so it gets a copy and not the literal.
        std::string s = c.list;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseSvTypeList(s.data()), c.mask) << c.list;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), c.reported) << c.list << err;
        // An unknown name is reported and skipped; FUS after it still counts, hence 1 + 8 = 9.
        if (c.reported) EXPECT_EQ(err, "Error: unrecognized SV Type: XYZ\n");
    }
}

TEST(SVOutput, FastqDumpsAndBestRealignPair) {
    std::vector<RealignCandidate> c(2);
    c[0].contig = "chr_7", c[0].seq1 = "ACGT", c[0].seq2 = "TT";
    c[1].contig = "chr2", c[1].seq1 = "GG", c[1].seq2 = "CA";
    Capture a;
    // The bases are repeated as the quality line, which keeps both lengths equal. Contig names may
    // hold underscores, so the index is what follows the last one.
    DumpCandidateFastq(c, a.f, "IS");
    EXPECT_EQ(a.text(), "@IS_chr_7_0\nACGT\n+\nACGT\n@IS_chr2_1\nGG\n+\nGG\n");
    Capture b;
    DumpCandidatePairFastq({c[0]}, b.f, "DD");
    EXPECT_EQ(b.text(), "@DD_L_0\nACGT\n+\nACGT\n@DD_R_0\nTT\n+\nTT\n");

    RealignCandidate r;
    r.ratio2 = 0.5f;
    std::map<std::string, std::vector<RealignMateRecord>> mates;
    // The ratio is the second number over the first: 0.2 for the mate at 5000, 0.1 for the one at
    // 100.
    mates["chr1"] = {{{10, 2}, 5000}, {{10, 1}, 100}};
    float best = 10;
    RealignMateRecord own{{10, 3}, 0};
    UpdateBestRealignPair(r, mates, best, own, 2000, 0, "chr1");  // own ratio 0.3 < 0.5, mate 0 after 2000
    EXPECT_FLOAT_EQ(best, 0.5f);
    // Mate 1 would give the lower sum, 0.4, but lies before 2000, so orientation 0 passes it over
    // and 0.3 + 0.2 = 0.5 wins.
    EXPECT_EQ(r.firstPos, 5000u);
    EXPECT_EQ(r.secondPos, 2000u);
    EXPECT_EQ(r.orientation, 0);
    UpdateBestRealignPair(r, mates, best, own, 2000, 1, "chr1");  // 0.3 + 0.1 < 0.5: mate 1 before 2000
    EXPECT_FLOAT_EQ(best, 0.4f);
    EXPECT_EQ(r.firstPos, 100u);
    EXPECT_EQ(r.orientation, 1);
    RealignMateRecord high{{10, 6}, 0};
    UpdateBestRealignPair(r, mates, best, high, 3000, 1, "chr1");  // own ratio above the limit: nothing
    // An accepted pair would have moved this to 3000.
    EXPECT_EQ(r.secondPos, 2000u);
    UpdateBestRealignPair(r, mates, best, own, 2000, 1, "chrX");   // unknown contig: nothing
    EXPECT_EQ(r.contig, "chr1");
}

TEST(SVOutput, FailedWriteRaises) {
    FILE* f = fopen("/dev/full", "w");
    if (!f) GTEST_SKIP() << "no /dev/full";
    // Unbuffered, the stream fails during the write itself; with a buffer the error could stay
    // hidden until the flush or fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    SVRunContext run;
    unsigned n = 0;
    try {
        WriteImpreciseSV(run, f, "DEL", "chr1", 1, 500, &n, 'A', false, "=");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to write to file /dev/full: No space left on device"),
                  std::string::npos)
            << e.what();
    }
    fclose(f);
}
