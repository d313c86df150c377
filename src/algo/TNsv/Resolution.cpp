// Breakend and insertion resolution.
#include "algo/TNsv/Resolution.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/TNsv/PackedSeq.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"

namespace {

// Decides which candidate breakend pairs and insertions become output lines, scores them and
// writes them. A candidate is taken only while both its hits are active, and they are consumed
// before it is written, so map order matters for candidates sharing a hit. ResolveBNDs serves both
// rounds, with connectedMode adding the support demand and the position counts; ResolveInsertions
// has its own support test and scoring. The base helpers read hit sequences packed two bits a
// base, 32 to an element, lowest bits first.
char baseAt(const PointMtStruct& h, size_t p) { return "ACGT"[(h.bases[p / 32] >> (2 * (p % 32))) & 3]; }
char complement(char c) { return c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A'; }

char refOrJunction(FAHandle* ref, const char* contig, uint32_t pos, const PointMtStruct& h) {
    char b = 0;
    if (ref && pos > 0 && ref->fetch(contig, pos - 1, pos, &b) > 0) return b;
    return (char)JunctionBase(h);
}

// Each evidence value goes through its own ramp and the results are added; slot 5 gets a constant.
// Where both ends have a value the smaller is used, so a strong end cannot hide a weak one.
// Distance is negated, so closer ends give a larger value.
double bndScore(const BNDIndex& b, bool sameContig, const QualScore& qs, int fullOffsetWeight) {
    const PointMtStruct& h1 = *b.end1;
    const PointMtStruct& h2 = *b.end2;
    const double f[9] = {std::min(HitMeanMapq(h1), HitMeanMapq(h2)),
                         (double)std::min(h1.anchorLen, h2.anchorLen),
                         (double)std::min(b.rpCount1.load(), b.rpCount2.load()),
                         (double)b.rpCount4.load(),
                         (double)b.rpCount3.load(),
                         -2147483647.0,
                         sameContig ? -std::fabs((double)b.pos1 - (double)b.pos2) : -2147483647.0,
                         (double)std::min(h1.readCount, h2.readCount),
                         (double)b.matchOffset};
    double s = 0;
    for (int k = 0; k < 8; ++k) s += qs.ramps[k].apply(f[k]);
    s += qs.ramps[8].apply(f[8]) / (fullOffsetWeight ? 1 : 10);
    return s > 0 ? s : 0;
}

}  // namespace

void ResolveBNDs(const SVRunContext& run, const BndMap& candidates, std::vector<PMUGroup>& groups,
                 const ResolveParams& p, const QualScore& qs, ConnectedBNDCounts& counts, FILE* out,
                 FAHandle* reference, bool connectedMode, const std::vector<const Contig*>& contigs,
                 uint32_t& bndCounter) {
    if (counts.size() < 2) counts.resize(2);
    for (const auto& [contig, byPos] : candidates)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex* b : list) {
                if (!b || !IsHitActive(*b->end1, groups) || !IsHitActive(*b->end2, groups)) continue;
                PointMtStruct& h1 = *b->end1;
                PointMtStruct& h2 = *b->end2;
                const char* name1 = contigs[b->contig1]->name;
                const char* name2 = contigs[b->contig2]->name;
                const bool same = strcmp(name1, name2) == 0;
                bool far = false;
                if (connectedMode) {
                    const bool complementary = (h1.side == 'L') == (h2.side == 'R');
                    const PointMtStruct& L = h1.side == 'L' ? h1 : h2;
                    const PointMtStruct& O = h1.side == 'L' ? h2 : h1;
                    // Signed distance from the other end to the L end: L at 1000 and the other at
                    // 1300 give -300. With minGap -500 and gapMargin 50, anything down to -550 is
                    // inside. It matters only for complementary sides, where exactly one end is L.
                    const int32_t gap = (int32_t)(L.pos - O.pos);
                    const bool inWindow = gap < 0 ? (int64_t)gap >= (int64_t)p.minGap - p.gapMargin
                                                  : (int64_t)gap <= (int64_t)p.maxGap + p.gapMargin;
                    far = !(same && complementary && inWindow);
                    // A far pair without rpCount3 support is left before its hits are consumed, so
                    // this candidate does not use them up for others.
                    if (far && b->rpCount3 == 0) continue;
                }
                ConsumeHit(h1, groups);
                ConsumeHit(h2, groups);
                const double score = bndScore(*b, same, qs, p.fullOffsetWeight);
                // Only far pairs are counted; with connectedMode off far stays false, so the
                // second round adds no counts.
                if (connectedMode && far && QualOf(score) >= QualOf(p.countThreshold)) {
                    ++counts[h1.side == 'L' ? 0 : 1][name1][b->pos1];
                    ++counts[h2.side == 'L' ? 0 : 1][name2][b->pos2];
                }
                unsigned counter = bndCounter;
                WriteBndPair(run, out, h1.side == 'L', h2.side == 'R', b->insBases1.c_str(), b->insBases2.c_str(), name1,
                             score, p.filterThreshold, name2, b->pos1, (int)b->pos2,
                             refOrJunction(reference, name1, b->pos1, h1), refOrJunction(reference, name2, b->pos2, h2),
                             (int)h1.readCount, h1.depth, (int)h2.readCount, h2.depth, &counter);
                bndCounter = counter;
            }
}

void ResolveBNDs2ndRnd(const SVRunContext& run, const BndMap& candidates, std::vector<PMUGroup>& groups,
                       const ResolveParams& p, const QualScore& qs, ConnectedBNDCounts& counts, FILE* out,
                       FAHandle* reference, const std::vector<const Contig*>& contigs, uint32_t& bndCounter) {
    ResolveBNDs(run, candidates, groups, p, qs, counts, out, reference, false, contigs, bndCounter);
}

void ResolveInsertions(const SVRunContext& run, const InsMap& candidates, FILE* out, std::vector<PMUGroup>& groups,
                       ConnectedBNDCounts& counts, const QualScore& qs, int, double filterThreshold,
                       double countThreshold, int& insCounter, uint32_t minPairSupport, FAHandle* reference,
                       const std::vector<const Contig*>& contigs) {
    if (counts.size() < 2) counts.resize(2);
    const QualRamp* R = qs.ramps;
    for (const auto& [contig, byPos] : candidates)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex& c : list) {
                PointMtStruct& h1 = *c.end1;
                PointMtStruct& h2 = *c.end2;
                if (!IsHitActive(h1, groups) || !IsHitActive(h2, groups)) continue;
                // Both rpCount1 and rpCount2 have to reach the minimum, while rpCount3 and
                // rpCount4 together may hold at most 1.
                if (!(c.rpCount3 + c.rpCount4 < 2 && c.rpCount1 >= minPairSupport && c.rpCount2 >= minPairSupport))
                    continue;
                ConsumeHit(h1, groups);
                ConsumeHit(h2, groups);
                // The division is done before the cast, on integers, so a count of 27 enters as 2.
                // The slot 5 value is a floor for each side, and the weaker side goes into the
                // sum.
                const double s1 = std::max(R[5].apply(-2147483648.0), R[4].apply((double)(c.rpCount1 / 10)));
                const double s2 = std::max(R[5].apply(-2147483648.0), R[4].apply((double)(c.rpCount2 / 10)));
                // The ramps are not fed as for breakends: slot 8 gets the distance between the
                // hits, slot 9 the clip length, and slot 3 serves both rpCount3 and rpCount4.
                const double sum = R[0].apply(std::min(HitMeanMapq(h1), HitMeanMapq(h2))) +
                                   R[1].apply(std::min(h1.anchorLen, h2.anchorLen)) +
                                   R[9].apply(std::min(h1.clipLen, h2.clipLen)) + R[3].apply(c.rpCount4) +
                                   R[3].apply(c.rpCount3) + std::min(s1, s2) +
                                   R[7].apply(std::min(h1.readCount, h2.readCount)) +
                                   R[8].apply(std::fabs((double)h2.pos - (double)h1.pos)) / 10;
                const double score = sum > 0 ? sum : 0;
                const char* name1 = contigs[c.contig1]->name;
                if (QualOf(score) >= QualOf(countThreshold)) {
                    // Both ends are counted at pos1 on the first contig, so ends on sides L and R
                    // raise one entry in each row.
                    ++counts[h1.side == 'L' ? 0 : 1][name1][c.pos1];
                    ++counts[h2.side == 'L' ? 0 : 1][name1][c.pos1];
                }
                char ref = 0;
                // Without a reference base the hit supplies one: for side L the base just after
                // the clip, otherwise the complement of the base at anchorLen + clipLen - 1. Clip
                // 30 and anchor 50 give index 30 or 79.
                if (!(reference && c.pos1 > 0 && reference->fetch(name1, c.pos1 - 1, c.pos1, &ref) > 0))
                    ref = h1.side == 'L' ? baseAt(h1, h1.clipLen)
                                         : complement(baseAt(h1, (size_t)h1.anchorLen + h1.clipLen - 1));
                // Depths 40 and 38 with 10 and 12 supporting reads give 56. The 64-bit sum and the
                // floor at 0 keep the result from wrapping when the reads outnumber the depth.
                const int64_t refDepth = std::max<int64_t>(0, (int64_t)h2.depth + h1.depth - h2.readCount - h1.readCount);
                unsigned counter = (unsigned)insCounter;
                WriteInsLine(run, out, name1, (int)c.pos1, &counter, ref, score, filterThreshold, (int)refDepth,
                             (int)(h2.readCount + h1.readCount));
                insCounter = (int)counter;
            }
}
