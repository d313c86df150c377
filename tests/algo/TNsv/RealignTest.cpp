// The realignment exchange: the FASTQ dump of hits, the SAM read-back rules and the realigned hits' lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/Realign.h"
#include "support/TestSupport.h"

namespace {

using Capture = testsupport::MemoryFile;

// Builds one SAM record from the columns that the tests vary. The CIGAR is fixed at 10M with ten
// bases and ten qualities, so the three agree, and the closing newline lets calls be streamed one
// after another.
std::string samLine(const std::string& name, int flag, const std::string& rname, int pos, int mapq = 60) {
    return name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
           "\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
}

}  // namespace

// The blocks share their state: the dump creates the slots in results, the first read-back fills
// them, and the call written at the end takes its END from there. Moving a block changes what the
// later ones see.
TEST(Realign, NamesDumpAndReadBack) {
    std::string p, m, i;
    // The contig name holds underscores itself, so the prefix ends at the first one and the index
    // starts after the last. RS_12 has a single underscore, which leaves no contig part, and is
    // refused.
    ASSERT_TRUE(SplitRealignName("RS_chrUn_gl000220_random_12", p, m, i));
    EXPECT_EQ(p + "|" + m + "|" + i, "RS|chrUn_gl000220_random|12");
    EXPECT_FALSE(SplitRealignName("RS_12", p, m, i));

    WordPool pool;
    std::vector<PointMtStruct> store(3);
    // Ten reads with a mapping quality sum of 600 give a mean of 60. The clip is 45 + 1 = 46 bases
    // long, a length that returns in the END of the written call.
    for (PointMtStruct& h : store) {
        h.side = 'L';
        PackSeq(h, std::string(45, 'A') + "C", std::string(60, 'G'), pool);
        h.readCount = 10;
        h.mapqSum = 600;
    }
    store[0].pos = 1000, store[1].pos = 5000, store[2].pos = 9000;
    store[2].mapqSum = 20;  // mean mapping quality 2: not dumped
    HitPtrMap hits;
    hits["chr_7"] = {&store[0], &store[1], &store[2]};
    HitMap plain;
    std::vector<PMUGroup> groups;
    RealignedHits results;
    Capture fq;
    // The number in a read name is the hit's place in its contig's vector, which is how an
    // alignment finds its way back. The quality line repeats the bases: letters are valid quality
    // characters and the lengths match.
    DumpHitsForRealign(hits["chr_7"], "chr_7", groups, plain, results["chr_7"], fq.f, 40, 8, 70, 5);
    const std::string clip = std::string(45, 'A') + "C";
    EXPECT_EQ(fq.text(), "@RS_chr_7_0\n" + clip + "\n+\n" + clip + "\n@RS_chr_7_1\n" + clip + "\n+\n" + clip + "\n");
    // The third hit is not dumped but still gets a slot, so an index means the same place in hits
    // and in results.
    ASSERT_EQ(results["chr_7"].size(), 3u);
    EXPECT_EQ(results["chr_7"][0].support, 10);

    testsupport::TempDir dir;
    std::vector<RealignCandidate> invS(1), invP, clipS(1), clipP(1);
    clipS[0].contig = "chr_7", clipS[0].firstPos = 1000, clipS[0].secondPos = 3000;
    // The tested distance is h = position + junction1 - secondPos: 300 + 10 - 200 = 110 exceeds
    // the limit of 100, while 190 + 10 - 200 = 0 passes and moves firstPos to 190 + 10 = 200.
    invS[0].contig = "chr_7", invS[0].firstPos = 300, invS[0].secondPos = 200, invS[0].junction1 = 10,
    invS[0].orientation = 1;
    // The 20 bases of seq1 are what is added to the start of the L alignment, 480 + 20 = 500.
    clipP[0].seq1 = std::string(20, 'A'), clipP[0].seq2 = std::string(30, 'C'), clipP[0].firstPos = 100,
    clipP[0].secondPos = 900;
    // The order matters, since a record competes with what earlier ones left. For hit 0 at 1000,
    // position 1200 is 200 away and beats 1500, which is 500 away; chr9 at 1000 has distance 0 by
    // number but loses for its contig.
    std::ofstream(dir.file("a.sam")) << "@HD\tVN:1.6\n"
                                     << samLine("RS_chr_7_0", 0, "chr9", 400)       // other contig: stored first
                                     << samLine("RS_chr_7_0", 0, "chr_7", 1500)     // own contig wins
                                     << samLine("RS_chr_7_0", 16, "chr_7", 1200)    // nearer on the own contig
                                     << samLine("RS_chr_7_0", 0, "chr9", 1000)      // other contig: never again
                                     << samLine("RS_chr_7_1", 4, "*", 0)            // unmapped: skipped
                                     << samLine("XX_chr_7_1", 0, "chr_7", 1)        // unknown prefix: reported
                                     << samLine("DS_chr_7_0", 16, "chr_7", 1500)    // reverse: nothing
                                     << samLine("DS_chr_7_0", 0, "chr_7", 2500)     // nearer: second position moves
                                     << samLine("IS_chr_7_0", 0, "chr_7", 300)      // h = 110 > maxSize 100: skipped
                                     << samLine("IS_chr_7_0", 0, "chr_7", 190)      // h = 0: taken
                                     << samLine("DD_L_0", 0, "chr_7", 480)          // L: 480 + 20
                                     << samLine("DD_R_0", 0, "chr_7", 520)          // R at 520: partner 500 nearer
                                     << "broken\tline\n"
                                     << samLine("RS_chr_7_1", 0, "chr_7", 7000);    // not read any more
    std::vector<CoverageFileMap> cov;
    testing::internal::CaptureStderr();
    // The malformed line ends the reading with -1, yet what was taken from the lines before it
    // stays in the tables, as the checks below show.
    EXPECT_EQ(ReadRealignedSam(dir.file("a.sam"), hits, cov, {}, results, invS, invP, clipS, clipP, 100), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unrecognized SV prefix: XX\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Wrong line from: " + dir.file("a.sam") + ": broken line\n"), std::string::npos) << err;
    EXPECT_EQ(results["chr_7"][0].contig, "chr_7");
    EXPECT_EQ(results["chr_7"][0].pos, 1200);
    // Still the unset value: neither the unmapped record nor the one after the broken line reached
    // this slot.
    EXPECT_EQ(results["chr_7"][1].pos, 2147483647);
    EXPECT_EQ(clipS[0].secondPos, 2500u);
    EXPECT_EQ(invS[0].firstPos, 200u);
    EXPECT_EQ(clipP[0].firstPos, 500u);
    EXPECT_EQ(clipP[0].secondPos, 520u);

    std::ofstream(dir.file("b.sam")) << samLine("RS_12", 0, "chr_7", 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadRealignedSam(dir.file("b.sam"), hits, cov, {}, results, invS, invP, clipS, clipP, 100), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong Qname: RS 12\n");

    // the realigned L hit at 1200 with a clip of 46 on its own contig: [1000, 1246 - 1], b - 1 <= a: DUP
    SVRunContext run;
    Capture out;
    std::vector<JunctionSeq> seqs;
    unsigned id = 0;
    // POS comes from the stored hit, END from the realigned position plus the clip length: 1200 +
    // 46 = 1246.
    WriteRealignedHits(run, hits, results, out.f, &id, groups, seqs, true, 100, 100000);
    EXPECT_EQ(out.text().substr(0, 22), "chr_7\t1000\t.\tA\t<DUP>\t1");
    EXPECT_NE(out.text().find("END=1246"), std::string::npos) << out.text();
    EXPECT_EQ(seqs.size(), 1u);
    // The written call uses up its hit, so it no longer counts as active for later steps.
    EXPECT_FALSE(IsHitActive(store[0], groups));
}

TEST(Realign, ReadBackSurvivesArbitraryRecords) {
    // aligner output is outside input: random names, indexes, flags and positions must neither crash nor write
    // outside the tables
    testsupport::TempDir dir;
    // The fixed seed makes a failure repeat from run to run.
    std::mt19937 rng(71);
    const char* prefixes[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD", "ZZ", ""};
    const char* middles[] = {"chr1", "L", "R", "chr_1_x", "", "chr2"};
    std::string text;
    // Indexes run from -2 to 4 while the tables hold three hits and two candidates, so both
    // negative and too large ones occur. The cast to int comes before the subtraction, so that 0 -
    // 2 gives -2 and does not wrap around.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = std::string(prefixes[rng() % 9]) + "_" + middles[rng() % 6] + "_" +
                                 std::to_string((int)(rng() % 7) - 2);
        text += samLine(name, (int)(rng() % 64), middles[rng() % 6], (int)(rng() % 100000) - 10, (int)(rng() % 70));
    }
    std::ofstream(dir.file("r.sam")) << text;
    WordPool pool;
    std::vector<PointMtStruct> store(3);
    for (PointMtStruct& h : store) PackSeq(h, "ACGTACGTAC", "GGGGGGGGGG", pool);
    HitPtrMap hits;
    hits["chr1"] = {&store[0], &store[1], &store[2]};
    RealignedHits results;
    // No dump runs here, so the slots are made by hand, one for each of the three hits.
    results["chr1"].resize(3);
    std::vector<RealignCandidate> a(2), b(2), c(2), d(2);
    for (auto* v : {&a, &b, &c, &d})
        for (RealignCandidate& x : *v) {
            x.contig = "chr1", x.seq1 = "ACGT", x.seq2 = "GG", x.orientation = 1, x.ratio1 = x.ratio2 = 1;
            x.cov1 = {1, 1};
        }
    std::vector<CoverageFileMap> cov(2);
    const std::vector<std::string> covPrefixes{dir.file("n"), dir.file("t")};
    testing::internal::CaptureStderr();
    const int rc = ReadRealignedSam(dir.file("r.sam"), hits, cov, covPrefixes, results, a, b, c, d, 1000);
    testing::internal::GetCapturedStderr();
    // Either return value is fine; what counts is that the reading ends and the table keeps its
    // size.
    EXPECT_TRUE(rc == 0 || rc == -1);
    EXPECT_EQ(results["chr1"].size(), 3u);
}
