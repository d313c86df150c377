#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SWBounded.h"
#include "algo/assembler/SWMatrix.h"
#include "algo/assembler/SWPairwiseAlignment.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

struct BoundedOutcome {
    int score, offset, refEnd, altEnd, alterPath;
    std::string cigar;
    bool operator==(const BoundedOutcome& o) const = default;
};
std::ostream& operator<<(std::ostream& os, const BoundedOutcome& o) {
    return os << o.score << " " << o.offset << " " << o.refEnd << " " << o.altEnd << " " << o.alterPath << " "
              << o.cigar;
}

BoundedOutcome outcome(const SWPairwiseAlignmentResult& r) {
    return {r.score, r.alignmentOffset, r.refEnd, r.altEnd, r.alterPath, r.cigar->toString()};
}

std::string boundedBases(std::mt19937& rng, int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A haplotype-like variant of ref: substitutions, short indels, a repeat unit copied or dropped, and for the
// free-end strategies sometimes only a piece of it with foreign flanks.
std::string mutate(std::mt19937& rng, const std::string& ref, bool piece) {
    std::string a = ref;
    const int events = (int)(rng() % 5);
    for (int e = 0; e < events && a.size() > 20; e++) {
        const size_t at = rng() % (a.size() - 10);
        switch (rng() % 5) {
        case 0: a[at] = "ACGT"[(std::string("ACGT").find(a[at]) + 1 + rng() % 3) % 4]; break;
        case 1: a.erase(at, 1 + rng() % 6); break;
        case 2: a.insert(at, boundedBases(rng, 1 + (int)(rng() % 6))); break;
        case 3: a.insert(at, a.substr(at, 2 + rng() % 3)); break;  // a tandem copy
        default: a.insert(at, "N"); break;
        }
    }
    if (piece && rng() % 2) {
        const size_t from = rng() % (a.size() / 3), len = a.size() / 2 + rng() % (a.size() / 3);
        a = boundedBases(rng, (int)(rng() % 30)) + a.substr(from, len) + boundedBases(rng, (int)(rng() % 30));
    }
    return a;
}

}  // namespace

// The bounded fill must give every engine's alignment: random haplotype-like pairs, each strategy it supports,
// the two scorings in use. It may decline (too much of the matrix reachable), but not on most of these pairs.
TEST(SWBounded, EqualsTheEnginesAlignment) {
    std::mt19937 rng(5);
    const Parameters hap(200, -150, -260, -11), dangling(1, -4, -6, -1);
    std::unique_ptr<SWEngine> orig(SWEngine::createByName("orig"));
    int tried = 0, applied = 0;
    for (OVERHANG_STRATEGY s : {CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, LOCAL})
        for (const Parameters* p : {&hap, &dangling})
            for (int rep = 0; rep < 60; rep++) {
                const std::string ref = boundedBases(rng, 40 + (int)(rng() % 360));
                const std::string alt = mutate(rng, ref, s == CLIP_OVERHANGS || s == LOCAL);
                Cigar want, got;
                SWPairwiseAlignmentResult w(&want), g(&got);
                SWEngine::create()->alignPair(w, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), *p, s);
                tried++;
                if (!alignBounded(g, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), *p, s, false,
                                  (int64_t)ref.size() * alt.size())) {
                    EXPECT_TRUE(got.empty());
                    continue;
                }
                applied++;
                ASSERT_EQ(outcome(g), outcome(w)) << s << " " << p->w_match << "\n" << ref << "\n" << alt;
                Cigar viaOrig;
                SWPairwiseAlignmentResult o(&viaOrig);
                orig->alignPair(o, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), *p, s);
                ASSERT_EQ(outcome(g), outcome(o)) << s;
            }
    EXPECT_GT(applied, tried * 3 / 4) << applied << " of " << tried;
}

// With marks it is the alternative-path aligner: same CIGAR, score and alterPath flag (compared on pairs small
// enough for that aligner's own matrices).
TEST(SWBounded, AlternativePathFlags) {
    std::mt19937 rng(9);
    const Parameters p(200, -150, -260, -11);
    int flagged = 0;
    for (OVERHANG_STRATEGY s : {GAP_BOTH_ENDS, GAP_LEADING})
        for (int rep = 0; rep < 80; rep++) {
            const std::string ref = boundedBases(rng, 20 + (int)(rng() % 150));
            const std::string alt = mutate(rng, ref, false);
            Cigar want, got;
            SWPairwiseAlignmentResult w(&want), g(&got);
            SWPairwiseAlignmentWithAlterPath(s).align(w, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p);
            ASSERT_TRUE(alignBounded(g, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, s, true, 1 << 20));
            ASSERT_EQ(outcome(g), outcome(w)) << s << "\n" << ref << "\n" << alt;
            flagged += w.alterPath;
        }
    EXPECT_GT(flagged, 10);
}

TEST(SWBounded, DeclinesWhatItDoesNotCover) {
    const std::string ref = "ACGTACGTTTGACCA", alt = "ACGTACGATTGACCA";
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    const Parameters p(1, -4, -6, -1);
    EXPECT_FALSE(alignBounded(r, ref.data(), 15, alt.data(), 15, p, MATCH_OVERHANGS, false, 1000));
    // No shared 12-mer and no positive band: nothing known to bound LOCAL and CLIP_OVERHANGS by.
    const std::string other = "TTTTTTTTTTTTTTT";
    EXPECT_FALSE(alignBounded(r, ref.data(), 15, other.data(), 15, p, LOCAL, false, 1000));
    EXPECT_FALSE(alignBounded(r, ref.data(), 15, other.data(), 15, p, CLIP_OVERHANGS, false, 1000));
    // Too many cells for the given limit.
    EXPECT_FALSE(alignBounded(r, ref.data(), 15, alt.data(), 15, p, GAP_BOTH_ENDS, false, 10));
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(r.alignmentOffset, -1);
    EXPECT_TRUE(engineScoresBytes("ACGTN", 5));
    EXPECT_FALSE(engineScoresBytes("ACGTa", 5));
}

// A window longer than 32,767 bases: haplotypes with events far apart and close together get their CIGARs
// (single and batch) without a full matrix; each CIGAR spells the haplotype from the reference.
TEST(SWBounded, LongWindowCigars) {
    std::mt19937 rng(3);
    const std::string ref = boundedBases(rng, 40000);
    auto snp = [&](std::string s, size_t at) {
        s[at] = s[at] == 'A' ? 'C' : 'A';
        return s;
    };
    std::vector<std::string> haps;
    haps.push_back(snp(snp(ref, 150), 39850));                                      // two SNPs 39.7 kb apart
    haps.push_back(ref.substr(0, 20000) + ref.substr(20003, 9) + "TTA" + ref.substr(20012));  // D and I 9 apart
    haps.push_back(snp(ref.substr(0, 300) + ref.substr(305), 39000));               // deletion and a far SNP
    auto spell = [&](const Cigar& c, const std::string& alt) {
        std::string out;
        size_t r = 0, a = 0;
        int mismatches = 0;
        for (uint32_t op : c) {
            const uint32_t n = Cigar::opLength(op);
            switch (Cigar::opCode(op)) {
            case Cigar::M:
                for (uint32_t x = 0; x < n; x++) mismatches += ref[r + x] != alt[a + x];
                out += alt.substr(a, n);
                r += n;
                a += n;
                break;
            case Cigar::I: out += alt.substr(a, n); a += n; break;
            case Cigar::D: r += n; break;
            default: ADD_FAILURE() << c.toString();
            }
        }
        EXPECT_EQ(r, ref.size());
        EXPECT_EQ(out, alt);
        return mismatches;
    };
    const int wantMismatches[] = {2, 0, 1};
    std::vector<std::pair<const char*, size_t>> batch;
    std::vector<Cigar> single(haps.size());
    for (size_t h = 0; h < haps.size(); h++) {
        ASSERT_TRUE(CigarUtils::calculateCigar(ref.data(), ref.size(), haps[h].data(), haps[h].size(), single[h]));
        EXPECT_EQ(spell(single[h], haps[h]), wantMismatches[h]) << single[h].toString();
        EXPECT_LE(single[h].size(), 5u) << single[h].toString();
    }
    for (int copy = 0; copy < 6; copy++)
        for (const std::string& h : haps) batch.emplace_back(h.data(), h.size());
    const std::vector<Cigar> cigars = CigarUtils::calculateCigars(ref.data(), ref.size(), batch);
    ASSERT_EQ(cigars.size(), batch.size());
    for (size_t k = 0; k < cigars.size(); k++) EXPECT_EQ(cigars[k].toString(), single[k % haps.size()].toString());
}
