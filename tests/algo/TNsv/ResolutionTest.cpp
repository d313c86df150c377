// Breakend and insertion resolution: walk order and consumption, connected-mode classification, counts, IDs and
// the REF fallbacks.
#include <gtest/gtest.h>

#include <string>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/Resolution.h"
#include "readdata/genome/Contig.h"
#include "support/TestSupport.h"

namespace {

using Capture = testsupport::MemoryFile;

struct World {
    WordPool pool;
    std::vector<PointMtStruct> hits = std::vector<PointMtStruct>(6);
    std::vector<BNDIndex> bnds = std::vector<BNDIndex>(3);
    Contig chr1, chr2;
    std::vector<const Contig*> contigs{&chr1, &chr2};
    std::vector<PMUGroup> groups;
    SVRunContext run;
    World() {
        chr1.name = "chr1";
        chr2.name = "chr2";
        for (PointMtStruct& h : hits) {
            h.readCount = 10;
            h.mapqSum = 600;
            h.depth = 30;
        }
    }
    void hit(int i, char side, uint32_t pos, const char* clip, const char* anchor) {
        hits[(size_t)i].side = side;
        PackSeq(hits[(size_t)i], clip, anchor, pool);
        hits[(size_t)i].pos = pos;
    }
    BNDIndex* bnd(int k, int a, int b, uint32_t contig2 = 0) {
        BNDIndex& x = bnds[(size_t)k];
        x.end1 = &hits[(size_t)a], x.end2 = &hits[(size_t)b];
        x.pos1 = x.end1->pos, x.pos2 = x.end2->pos, x.contig2 = contig2;
        return &x;
    }
};

}  // namespace

TEST(Resolution, ConnectedModeNearFarAndSharedHits) {
    World w;
    w.hit(0, 'R', 1000, "ACGT", "GGGG");  // junction base: complement of stored index 4
    w.hit(1, 'L', 1300, "TTTT", "CAAA");
    w.hit(2, 'R', 5000, "AAAA", "CCCC");
    w.hit(3, 'R', 9000, "GGGG", "TTTT");
    BndMap map;
    map["chr1"][1000] = {w.bnd(0, 0, 1), w.bnd(1, 0, 2)};  // the second shares hit 0
    map["chr1"][5000] = {w.bnd(2, 2, 3, 1)};                // far (other contig) with rpCount3 0
    ConnectedBNDCounts counts(2);
    uint32_t id = 4;
    Capture out;
    ResolveBNDs(w.run, map, w.groups, ResolveParams(), QualScore::standard(), counts, out.f, nullptr, true, w.contigs, id);
    const std::string t = out.text();
    EXPECT_EQ(id, 6u);  // one pair written
    // an R end without reference: the complement of the stored base at clipLen (stored CCCC: G)
    EXPECT_EQ(t.substr(0, 20), "chr1\t1000\tbnd_4\tG\tG[") << t;
    EXPECT_TRUE(counts[0].empty() && counts[1].empty());       // a near pair is never counted
    EXPECT_TRUE(IsHitActive(w.hits[2], w.groups) && IsHitActive(w.hits[3], w.groups));
    // the far pair with read-pair support is written and counted; QUAL: mapq 11, anchor 0, rp 20 -> 14,
    // rpCount3 10 -> 32, reads 10 -> 1: 58
    w.bnds[2].rpCount3 = 10;
    w.bnds[2].rpCount1 = w.bnds[2].rpCount2 = 20;
    Capture more;
    ResolveBNDs(w.run, map, w.groups, ResolveParams(), QualScore::standard(), counts, more.f, nullptr, true, w.contigs,
                id);
    EXPECT_EQ(id, 8u);
    EXPECT_NE(more.text().find("\t58\tPASS\t"), std::string::npos) << more.text();
    EXPECT_EQ(counts[1]["chr1"][5000], 1u);
    EXPECT_EQ(counts[1]["chr2"][9000], 1u);
    // nothing is active any more: a second pass writes nothing
    Capture none;
    ResolveBNDs2ndRnd(w.run, map, w.groups, ResolveParams(), QualScore::standard(), counts, none.f, nullptr, w.contigs,
                      id);
    EXPECT_EQ(none.text(), "");
}

TEST(Resolution, GroupsAndSecondPass) {
    World w;
    w.hit(0, 'R', 1000, "ACGT", "GGGG");
    w.hit(1, 'L', 90000, "TTTT", "CAAA");
    w.hit(2, 'R', 1002, "ACGT", "GGGG");
    w.hit(3, 'L', 90010, "TTTT", "CAAA");
    w.groups.resize(1);
    w.hits[0].group = w.hits[2].group = 0;
    BndMap map;
    map["chr1"][1000] = {w.bnd(0, 0, 1), w.bnd(1, 2, 3)};
    ConnectedBNDCounts counts(2);
    uint32_t id = 0;
    Capture out;
    // far pairs without read-pair support are written by the second pass; the group allows one
    ResolveBNDs2ndRnd(w.run, map, w.groups, ResolveParams(), QualScore::standard(), counts, out.f, nullptr, w.contigs, id);
    EXPECT_EQ(id, 2u);
    EXPECT_TRUE(IsHitActive(w.hits[3], w.groups));
}

TEST(Resolution, InsertionsSupportAndRefFallback) {
    World w;
    w.hit(0, 'R', 7000, std::string(30, 'A').c_str(), (std::string(39, 'C') + "G").c_str());
    w.hit(1, 'L', 7005, std::string(30, 'T').c_str(), std::string(40, 'G').c_str());
    w.hit(2, 'R', 8000, std::string(30, 'A').c_str(), std::string(40, 'C').c_str());
    w.hit(3, 'L', 8005, std::string(30, 'T').c_str(), std::string(40, 'G').c_str());
    InsMap map;
    BNDIndex a, b;
    a.end1 = &w.hits[0], a.end2 = &w.hits[1], a.pos1 = 6999, a.rpCount1 = 40, a.rpCount2 = 25;
    b.end1 = &w.hits[2], b.end2 = &w.hits[3], b.pos1 = 7999, b.rpCount1 = 40, b.rpCount2 = 25, b.rpCount3 = 1,
    b.rpCount4 = 1;
    map["chr1"][6999] = {a};
    map["chr1"][7999] = {b};
    ConnectedBNDCounts counts(2);
    int ins = 3;
    Capture out;
    ResolveInsertions(w.run, map, out.f, w.groups, counts, QualScore::standard(), 0, 30, 30, ins, 10, nullptr, w.contigs);
    // QUAL: mapq 11, anchor 2, clip 10/3, support min(3.2*4, 3.2*2) = 6.4, reads 1, distance 5 -> -0.75: 22.98
    // REF of an R end: the complement of the stored base at anchorLen + clipLen - 1, the anchor's first base C
    // (the breakend rule would give G)
    EXPECT_EQ(out.text(), "chr1\t6999\tins_3\tC\t<INS>\t23\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:40,20\n");
    EXPECT_EQ(ins, 4);
    EXPECT_TRUE(counts[0].empty() && counts[1].empty());
    EXPECT_TRUE(IsHitActive(w.hits[2], w.groups));  // rpCount3 + rpCount4 = 2: not written, hits kept
}
