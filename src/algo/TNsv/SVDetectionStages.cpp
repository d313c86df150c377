// SV detection, the soft-clip stages: inversion passes, the deletion/duplication scans, the k-mer set-up and
// partner search of the breakends with their resolution, and the insertion candidates with their score.
#include <algorithm>
#include <cmath>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/Pairing.h"
#include "algo/TNsv/ReadPairRanges.h"
#include "algo/TNsv/SVDetectionRun.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "readdata/genome/FAHandle.h"

namespace {

// Turns the per-contig table of soft-clip hits into structural-variant calls and candidates, with
// the stages reading and changing one shared SVDetectionRun. The inversion passes and the
// deletion/duplication scans walk the hits in pairs and hand each pairing to a matcher, stopping a
// scan at its first success. The breakend stage seeds hits with a k-mer across the clip junction,
// searches for partners as pool tasks and resolves the candidates into r.intervals. The insertion
// stage adds its own windows to r.intervals, so it has to run after the breakend stage, which
// replaces that member.
bool detectAdjacent(const std::vector<PointMtStruct>& hits, size_t i, uint32_t d, const std::vector<PMUGroup>& groups) {
    if (i + 1 >= hits.size()) return false;
    const PointMtStruct &a = hits[i], &b = hits[i + 1];
    // Only an upper bound is tested, so hits must be in ascending position. With d = 10, an R hit
    // at 105 and an L hit at 112 qualify, while two R hits do not.
    return IsHitActive(a, groups) && IsHitActive(b, groups) && (int64_t)b.pos - (int64_t)a.pos <= (int64_t)d &&
           a.side != b.side;
}

}  // namespace

// Each contig gets three passes: pair with later pair, single hit with later pair, pair with later
// single hit. The single1 and single2 flags tell the matcher which end is a lone hit. The passes
// share r.groups and r.usedSequences, so their order can decide which call gets a hit.
void RunInversionStage(SVDetectionRun& r) {
    const uint32_t gap = (uint32_t)r.param.gaptolinit;
    const unsigned minSize = (unsigned)r.param.MinSVSize, maxSize = r.settings.maxSVSize;
    for (auto& [contig, hits] : r.table) {
        const size_t n = hits.size();
        auto detect = [&](size_t i, size_t j, bool single1, bool single2, int g) {
            return PairInversionHits(r.ctx, hits, (unsigned)i, (unsigned)j, contig, r.out, "INV", r.usedSequences,
                                     r.groups, r.table, &r.typedCounter, r.coverage, r.coveragePrefixes, single1,
                                     single2, r.IS, r.ID, minSize, maxSize, false, g);
        };
        if (n > 3)
            for (size_t i = 0; i + 4 <= n; ++i) {
                if (!detectAdjacent(hits, i, gap, r.groups)) continue;
                // Starting at i + 2 keeps the two pairs from sharing a hit: for i = 0 the earliest
                // combination is hits 0,1 with hits 2,3.
                for (size_t j = i + 2; j + 2 <= n; ++j)
                    if (detectAdjacent(hits, j, gap, r.groups) && detect(i, j, false, false, (int)gap)) break;
            }
        if (n > 2)
            for (size_t i = 0; i + 3 <= n; ++i) {
                if (!IsHitActive(hits[i], r.groups)) continue;
                // When one end is a lone hit, the pair at the other end must lie within a fixed 10
                // bases rather than gaptolinit.
                for (size_t j = i + 1; j + 2 <= n; ++j)
                    if (detectAdjacent(hits, j, 10, r.groups) && detect(i, j, true, false, 10)) break;
            }
        if (n > 2)
            for (size_t i = 0; i + 3 <= n; ++i) {
                if (!detectAdjacent(hits, i, 10, r.groups)) continue;
                for (size_t j = i + 2; j < n; ++j)
                    if (detect(i, j, false, true, 10)) break;
            }
    }
}

void RunDelDupStage(SVDetectionRun& r) {
    const unsigned minSize = (unsigned)r.param.MinSVSize, maxSize = r.settings.maxSVSize;
    for (auto& [contig, hits] : r.table) {
        const size_t n = hits.size();
        auto detect = [&](size_t a, size_t b) {
            return PairClipHits(r.ctx, hits[a], hits[b], contig, "=", r.out, r.usedSequences, r.groups, r.table,
                                &r.typedCounter, r.DS, r.DD, minSize, maxSize);
        };
        if (n <= 1) continue;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (!IsHitActive(hits[i], r.groups)) continue;
            for (size_t j = i + 1; j < n; ++j)
                if (detect(i, j)) break;
        }
        for (size_t i = 1; i < n; ++i) {
            if (!IsHitActive(hits[i], r.groups)) continue;
            // The backward scan passes the later hit first, the reverse of the loop above. The
            // test precedes the decrement, so i = 3 visits 2, 1, 0 and the unsigned index stops
            // there.
            for (size_t j = i; j-- > 0;)
                if (detect(i, j)) break;
        }
    }
}

// Rounds up to a multiple of 4 with a ceiling of 20: 12 stays 12, 13 gives 16, 17 and 50 both give
// 20.
unsigned BreakendKmerSize(unsigned minMatchLen) { return minMatchLen <= 20 ? (minMatchLen + 3) / 4 * 4 : 20; }

void RunBreakendStage(SVDetectionRun& r) {
    const unsigned minMatch = (unsigned)r.param.minMatchLen;
    const unsigned K = BreakendKmerSize(minMatch);
    HitPtrMap kmerRecords;
    unsigned long bufferWords = 0;
    for (auto& [contig, hits] : r.table)
        for (PointMtStruct& h : hits) {
            const unsigned total = (unsigned)h.clipLen + h.anchorLen;
            // At least 10 bases on both sides of the junction guarantee that the seed fits, since
            // half of the largest K is 10. A seedPos of -1 marks a hit without a seed.
            if (total < minMatch || h.clipLen < 10 || h.anchorLen < 10) {
                h.seedPos = -1;
                continue;
            }
            // Centres the seed on the junction: clipLen 25 and K 20 give 15, so the k-mer covers
            // bases 15 to 34, ten on either side.
            h.seedPos = (int16_t)((int)h.clipLen - (int)K / 2);
            if ((int64_t)h.readCount > (int64_t)r.minReadSupport) {
                h.seedKeys[0] = PackedKmerAt(h.bases, (size_t)h.seedPos, K);
                // The map stores addresses of hits inside r.table, so its vectors must not grow or
                // be reordered while kmerRecords is in use.
                kmerRecords[contig].push_back(&h);
                bufferWords = std::max<unsigned long>(bufferWords, packedWords(total));
            }
        }
    unsigned long n = 0;
    for (const auto& [contig, list] : kmerRecords) n += list.size();
    if (r.debug) {
        const double now = getWallTime();
        fprintf(stderr, "Elapsed time in preparation %.1f seconds; KmerSize = %u; ", now - r.lastTime, K);
        r.memoryLine("After setassem: ");
        r.lastTime = now;
    }
    SeedStageParams sp;
    sp.minSupport = r.minReadSupport;
    sp.minLength = minMatch;
    sp.k = K;
    sp.minDistance = (unsigned)r.param.MinSVSize;
    sp.maxDistance = 2147483647u;
    sp.minExtension = 10;
    sp.shift = 60;
    // Number of unordered hit pairs over all contigs, for example 5 hits give 10.
    sp.total = n ? n * (n - 1) / 2 : 0;
    sp.startTime = getWallTime();
    sp.bufferWords = std::max<unsigned long>(bufferWords, 1);
    // One task per seeded hit, named by map iterator and list index. The iterators stay valid
    // because kmerRecords is no longer changed once the list is built.
    std::vector<std::pair<HitPtrMap::const_iterator, unsigned>> tasks;
    for (auto it = kmerRecords.cbegin(); it != kmerRecords.cend(); ++it)
        for (unsigned i = 0; i < it->second.size(); ++i) tasks.emplace_back(it, i);
    unsigned long progress = 0;
    {
        ScopedTimer timer(getTimer("BRNTrav"));
        RunSVTasks(r.pool, tasks.size(), [&](size_t t) {
            FindSeedBndsForHit(r.ctx, tasks[t].first, tasks[t].second, r.groups, kmerRecords, sp, r.bndCandidates,
                               r.contigIndex, progress);
        });
    }
    ScopedTimer timer(getTimer("BRNResol1"));
    // Assigns r.intervals as a whole, so anything stored there earlier is lost.
    r.intervals = GenerateIntervalsFromConnectedBNDs(r.ctx, r.bndCandidates, r.groups, r.param.pairend_mode, 100, true,
                                                     0, r.qs, 30, r.called, r.out, r.reference, 30, r.bndCounter,
                                                     r.contigs, r.maxWidth);
}

double InsertionScore(const QualScore& qs, const PointMtStruct& a, const PointMtStruct& b, uint32_t s1, uint32_t s2,
                      uint32_t c1, uint32_t c2) {
    // Mapping quality, anchor, clip and read count enter as the smaller value of the two ends, so
    // one strong end cannot make up for a weak one. The sum is floored at 0.
    const QualRamp* T = qs.ramps;
    const double saturated = T[5].apply(18446744071562067968.0);
    const double sum = T[0].apply(std::min(HitMeanMapq(a), HitMeanMapq(b))) +
                       T[1].apply(std::min(a.anchorLen, b.anchorLen)) + T[9].apply(std::min(a.clipLen, b.clipLen)) +
                       T[3].apply(c1) + T[3].apply(c2) +
                       std::min(std::max(saturated, T[4].apply((double)(s1 / 10))),
                                std::max(saturated, T[4].apply((double)(s2 / 10)))) +
                       T[7].apply(std::min(a.readCount, b.readCount)) +
                       T[8].apply(std::fabs((double)a.pos - (double)b.pos)) / 10;
    return sum > 0 ? sum : 0;
}

char InsertionRefBase(FAHandle* reference, const char* contig, uint32_t pos, const PointMtStruct& h,
                      bool secondRound) {
    char ref = 0;
    // Position is 1-based, so base 1 is the range 0 to 1. Testing pos > 0 first keeps pos - 1 from
    // wrapping.
    if (reference && pos > 0 && reference->fetch(contig, pos - 1, pos, &ref) > 0) return ref;
    // Bases are packed 32 to a word, two bits each: base 37 is in word 1 at bit 10.
    auto code = [&](size_t p) { return (int)((h.bases[p / 32] >> (2 * (p % 32))) & 3); };
    if (h.side == 'L') return "ACGT"[code(h.clipLen)];
    // On this side the base is complemented: 3 - code swaps A with T and C with G.
    return "ACGT"[3 - code(secondRound ? (size_t)h.anchorLen + h.clipLen - 1 : (size_t)h.clipLen)];
}

void RunInsertionStage(SVDetectionRun& r) {
    ScopedTimer timer(getTimer("INSTrav"));
    r.insCounter = 0;
    for (auto& [contig, hits] : r.table) {
        auto ci = r.contigIndex.find(contig);
        if (ci == r.contigIndex.end()) continue;
        for (size_t i = 0; i + 1 < hits.size(); ++i) {
            if (!detectAdjacent(hits, i, 10, r.groups)) continue;
            PointMtStruct* R = hits[i].side == 'R' ? &hits[i] : &hits[i + 1];
            PointMtStruct* L = R == &hits[i] ? &hits[i + 1] : &hits[i];
            if (!((int64_t)R->readCount > r.minReadSupport && (int64_t)L->readCount > r.minReadSupport &&
                  R->clipLen >= 20 && L->clipLen >= 20))
                continue;
            BNDIndex c;
            c.end1 = L;
            c.end2 = R;
            c.contig1 = (uint32_t)ci->second;
            // The insertion point is the smaller of the R position and the base before the L
            // position: R 105 with L 101 gives 100.
            c.pos1 = std::min(R->pos, L->pos - 1);
            r.insCandidates[contig][(uint32_t)i].push_back(c);
        }
    }
    for (auto& [contig, byKey] : r.insCandidates)
        for (auto& [key, list] : byKey)
            for (BNDIndex& c : list) {
                // A hit can belong to two neighbouring candidates, as in sides R, L, R, so both
                // ends are tested again in case an earlier candidate consumed one.
                if (!IsHitActive(*c.end1, r.groups) || !IsHitActive(*c.end2, r.groups)) continue;
                const uint32_t p = c.pos1;
                if (r.param.pairend_mode) {
                    uint32_t lo[2], hi[2];
                    int side[2];
                    const PointMtStruct* ends[2] = {c.end1, c.end2};
                    for (int e = 0; e < 2; ++e) {
                        // The window reaches mainly to the side the end supports, clamped at 0:
                        // for p = 1000 an R end gets 400 to 1020 and an L end 979 to 1499.
                        if (ends[e]->side == 'R') {
                            lo[e] = p < 600 ? 0 : p - 600;
                            hi[e] = p + 20;
                            side[e] = 1;
                        } else {
                            lo[e] = p <= 20 ? 0 : p - 21;
                            hi[e] = p + 499;
                            side[e] = 0;
                        }
                        r.maxWidth = std::max(r.maxWidth, hi[e] - lo[e]);
                    }
                    // Each end is filed under its own window start and carries the other end's
                    // window. The entries also hold the address of c, so r.insCandidates must
                    // outlive them unchanged.
                    r.intervals[2][(size_t)side[0]][c.contig1][lo[0]].push_back({hi[0], lo[1], hi[1], &c});
                    r.intervals[2][(size_t)side[1]][c.contig1][lo[1]].push_back({hi[1], lo[0], hi[0], &c});
                    // In paired-end mode nothing is consumed, scored or written here.
                    continue;
                }
                ConsumeHit(*c.end1, r.groups);
                ConsumeHit(*c.end2, r.groups);
                const double score = InsertionScore(r.qs, *c.end1, *c.end2, 2147483647u, 2147483647u, 0, 0);
                // Only passing insertions enter the called counts, but the line below is written
                // either way, with a q30 filter when the score is too low.
                if (QualOf(score) >= 30) {
                    ++r.called[c.end1->side == 'L' ? 0 : 1][contig][p];
                    ++r.called[c.end2->side == 'L' ? 0 : 1][contig][p];
                }
                const char ref = InsertionRefBase(r.reference, contig.c_str(), p, *c.end1, false);
                // Reads of both ends that do not support the insertion: depths 30 and 28 with 10
                // and 8 clipped reads give 40. Signed arithmetic lets the floor of 0 catch a
                // negative result.
                const int64_t refCount = std::max<int64_t>(
                    0, (int64_t)c.end1->depth + c.end2->depth - c.end1->readCount - c.end2->readCount);
                unsigned counter = (unsigned)r.insCounter;
                WriteInsLine(r.ctx, r.out, contig.c_str(), (int)p, &counter, ref, score, 30, (int)refCount,
                             (int)(c.end1->readCount + c.end2->readCount));
                r.insCounter = (int)counter;
            }
}
