// The pairwise phaser: phase sets, orientations, giving up a sample, PS.
#include <gtest/gtest.h>

#include "algo/annotator/Phaser.h"
#include "readdata/variant/VariantContext.h"

namespace {

struct Region {
    std::vector<VariantContext> records;
    std::string bases = "ACGT";
    BuggyPhaser phaser;
    Region(int haplotypes, int ref, bool ps = false) : phaser(haplotypes, ref, &records, ps) {}
    // A record at pos (0-based) whose ALT is carried by the given haplotypes.
    void add(int pos, std::vector<int> carriers, int alts = 1) {
        VariantContext rec;
        rec.contig = "chr1";
        rec.pos = pos;
        rec.end = pos + 1;
        rec.ref = Allele(bases.c_str(), 1, 1);
        for (int i = 0; i < alts; ++i) rec.alts.push_back(Allele(bases.c_str() + 1 + i, 1));
        records.push_back(rec);
        std::vector<std::vector<int>> haps(1 + (size_t)alts);
        haps[1] = carriers;
        if (alts > 1) haps[2] = {0};
        phaser.add(records.back().alts, haps);
    }
    std::string f(int i, const char* key) {
        const auto& v = records[(size_t)i].getFormat("S", key);
        return v.empty() ? "-" : v[0];
    }
};

TEST(BuggyPhaser, SameAndComplementaryCarriers) {
    Region r(3, 0);  // haplotype 0 is the reference, 1 and 2 are not
    r.add(999, {1});
    r.add(1009, {1});
    r.add(1019, {2});
    r.phaser.phase("S");
    EXPECT_EQ(r.f(0, "PID"), "1000_A_C");
    EXPECT_EQ(r.f(1, "PID"), "1000_A_C");
    EXPECT_EQ(r.f(0, "PGT"), "0|1");
    EXPECT_EQ(r.f(1, "PGT"), "0|1");
    EXPECT_EQ(r.f(2, "PGT"), "1|0");
    EXPECT_EQ(r.f(0, "PS"), "-");
    EXPECT_EQ(r.phaser.phasedSpan, 20);
}

TEST(BuggyPhaser, EveryHaplotypeJoinsInPhaseAndPS) {
    Region r(3, 0, true);
    r.add(999, {1, 2});
    r.add(1004, {2});
    r.phaser.phase("S");
    EXPECT_EQ(r.f(1, "PGT"), "0|1");
    EXPECT_EQ(r.f(1, "PS"), "1000");
}

TEST(BuggyPhaser, MultiAllelicNeverPhasedAndGivingUp) {
    Region m(3, 0);
    m.add(10, {1}, 2);
    m.phaser.phase("S");
    EXPECT_EQ(m.f(0, "PID"), "-");
    EXPECT_EQ(m.phaser.phasedSpan, 0);
    // Haplotypes 1..4 besides the reference 0 (pivot 1): the third variant is on every non-reference
    // haplotype, so it links with the first and with the second, which do not link with each other.
    Region g(5, 0);
    g.add(10, {2});
    g.add(20, {3});
    g.add(30, {1, 2, 3, 4});  // on every non-reference haplotype: links with both
    g.phaser.phase("S");
    // (0,2) opens a set, then (1,2) finds the earlier variant without a set and the later with one: given up.
    EXPECT_EQ(g.f(0, "PID"), "-");
    EXPECT_EQ(g.f(2, "PGT"), "-");
}

}  // namespace
