#include "algo/assembler/SWEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

using namespace SMITHWATERMAN;

namespace {

struct LowMemOutcome {
    int score, offset, refEnd, altEnd;
    std::string cigar;
    bool operator==(const LowMemOutcome& o) const = default;
};
std::ostream& operator<<(std::ostream& os, const LowMemOutcome& o) {
    return os << o.score << " " << o.offset << " " << o.refEnd << " " << o.altEnd << " " << o.cigar;
}

std::string lowMemBases(std::mt19937& rng, int n, const char* letters = "ACGT") {
    const int k = (int)strlen(letters);
    std::string s((size_t)n, 'A');
    for (char& c : s) c = letters[rng() % k];
    return s;
}

// A noisy copy of ref (substitutions, insertions, deletions at about the given rate), as a long read is of its
// consensus, with foreign flanks when asked.
std::string noisyCopy(std::mt19937& rng, const std::string& ref, int percent, bool flanks) {
    std::string a;
    for (char c : ref) {
        const int r = (int)(rng() % 100);
        if (r < percent / 3) continue;
        if (r < 2 * percent / 3) a += "ACGT"[rng() % 4];
        a += r < percent ? "ACGT"[rng() % 4] : c;
    }
    if (flanks) a = lowMemBases(rng, (int)(rng() % 40)) + a + lowMemBases(rng, (int)(rng() % 40));
    return a.empty() ? std::string("A") : a;
}

LowMemOutcome run(SWEngine* engine, const std::string& ref, const std::string& alt, const Parameters& p,
            OVERHANG_STRATEGY s) {
    Cigar cigar;
    SWPairwiseAlignmentResult r(&cigar);
    if (engine)
        engine->alignPair(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, s);
    else
        alignPairLowMemory(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, s);
    return {r.score, r.alignmentOffset, r.refEnd, r.altEnd, cigar.toString()};
}

}  // namespace

// Same alignment as every AR engine: each strategy, the scoring sets of the long-read callers and one the vector
// lanes refuse (gap opening above extension: the scalar fill), lengths around the block and sub-block edges of
// the refill (1 row, a block and one more, several blocks), repeats that make ties, letters outside A/C/G/T.
TEST(SWLowMemory, EqualsTheAREngines) {
    const Parameters clip(1, -4, -6, -1), hap(4, -3, -50, -1), realign(200, -150, -260, -11), plain(10, -15, -30, -2),
        scalarOnly(3, -2, -1, -4);
    const Parameters* params[] = {&clip, &hap, &realign, &plain, &scalarOnly};
    const OVERHANG_STRATEGY strategies[] = {CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, MATCH_OVERHANGS, LOCAL};
    std::unique_ptr<SWEngine> engines[] = {std::unique_ptr<SWEngine>(SWEngine::createByName("base-ar")),
                                           std::unique_ptr<SWEngine>(SWEngine::createByName("sse2-ar"))};
    std::mt19937 rng(7);
    for (int trial = 0; trial < 120; trial++) {
        static const int lengths[] = {1, 2, 7, 8, 9, 63, 64, 65, 200, 700, 1300};
        const int n = lengths[rng() % 11];
        std::string ref;
        switch (trial % 4) {
        case 0: ref = lowMemBases(rng, n); break;
        case 1: ref = lowMemBases(rng, n, "AC"); break;  // many co-optimal paths
        case 2: ref = lowMemBases(rng, n, "ACGTN"); break;
        default: ref = std::string((size_t)n, 'A'); break;
        }
        const int kind = (int)(rng() % 3);
        std::string alt = kind == 0 ? noisyCopy(rng, ref, 12, trial % 2 == 1)
                        : kind == 1 ? lowMemBases(rng, lengths[rng() % 11])
                                    : noisyCopy(rng, ref, 30, false);
        for (const Parameters* p : params)
            for (OVERHANG_STRATEGY s : strategies) {
                const LowMemOutcome low = run(nullptr, ref, alt, *p, s);
                for (auto& e : engines) {
                    ASSERT_EQ(run(e.get(), ref, alt, *p, s), low)
                        << e->name() << " strategy " << (int)s << " ref " << ref << " alt " << alt;
                }
            }
    }
    if (SWEngine::supported("sse4-ar")) {
        std::unique_ptr<SWEngine> sse4(SWEngine::createByName("sse4-ar"));
        const std::string ref = lowMemBases(rng, 3000), alt = noisyCopy(rng, ref, 15, true);
        for (OVERHANG_STRATEGY s : strategies) EXPECT_EQ(run(sse4.get(), ref, alt, clip, s), run(nullptr, ref, alt, clip, s));
    }
}

TEST(SWLowMemory, RefusesEmptyInputs) {
    const Parameters p(1, -4, -6, -1);
    Cigar cigar;
    SWPairwiseAlignmentResult r(&cigar);
    EXPECT_THROW(alignPairLowMemory(r, "", 0, "A", 1, p, GAP_BOTH_ENDS), std::exception);
    EXPECT_THROW(alignPairLowMemory(r, "A", 1, "", 0, p, GAP_BOTH_ENDS), std::exception);
}
