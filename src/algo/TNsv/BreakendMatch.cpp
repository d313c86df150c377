// Split-read breakend matching.
#include "algo/TNsv/BreakendMatch.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/SVSeqUtil.h"

// Bases take two bits each, the first in the lowest bits, 32 to a word. For s = 30 and k = 4 the
// shift by 60 leaves two bases of the first word, the next word shifted left by 4 supplies the
// other two, and the mask keeps 8 bits. k = 32 skips the mask, because a shift by 64 is undefined.
// The next word is read only when the k-mer crosses into it.
uint64_t PackedKmerAt(const BASE_BIN_TYPE* w, size_t s, unsigned k) {
    const size_t word = s / 32;
    const unsigned bit = (unsigned)(s % 32) * 2;
    uint64_t v = w[word] >> bit;
    if (bit && (s % 32) + k > 32) v |= w[word + 1] << (64 - bit);
    return k >= 32 ? v : v & ((1ull << (2 * k)) - 1);
}

// A cheap filter ahead of the base comparison: true means that none of the k-mers tried from hit2
// is in the seed set. It tries the stored keys first, then up to two k-mers whose place depends on
// the offset. Only these fresh k-mers are masked; stored keys are looked up as they are.
bool LacksSharedSeed(const SeedSet& seeds, int offset, const PointMtStruct& hit1, const PointMtStruct& hit2,
                     unsigned k, size_t len2, uint64_t kmerMask) {
    for (uint64_t key : hit2.seedKeys)
        if (seeds.count(key)) return false;
    // With a negative offset the first base of hit1 faces base -offset of hit2. For offset -5 and
    // k = 20 this reads bases 5 to 24, hence the demand for at least 25 bases.
    if (offset < 0 && (int64_t)len2 >= (int64_t)k - offset &&
        seeds.count(PackedKmerAt(hit2.bases, (size_t)(-offset), k) & kmerMask))
        return false;
    const int64_t t = (int64_t)hit1.anchorLen + hit1.clipLen - offset + 1;
    if ((int64_t)k <= t && t < (int64_t)len2 && seeds.count(PackedKmerAt(hit2.bases, (size_t)(t - k), k) & kmerMask))
        return false;
    return true;
}

namespace {

// The record points at both hits instead of copying them, so the storage of the hits must neither
// move nor go away while the record lives.
BNDIndex* newRecord(PointMtStruct& hit1, PointMtStruct& hit2, unsigned contig1, unsigned contig2, int offset,
                    unsigned fwd, unsigned bwd) {
    auto* b = new BNDIndex;
    b->end1 = &hit1;
    b->end2 = &hit2;
    b->contig1 = contig1;
    b->contig2 = contig2;
    b->matchOffset = offset;
    b->rpCount1 = fwd;
    b->rpCount2 = bwd;
    // An 'R' hit is recorded one position below its own, an 'L' hit at its own. Later shifts start
    // from this adjusted value.
    b->pos1 = hit1.pos - (hit1.side == 'R' ? 1 : 0);
    b->pos2 = hit2.pos - (hit2.side == 'R' ? 1 : 0);
    return b;
}

}  // namespace

// Tests the single shift j, at diagonal base + j. A nonzero result of checkPartialMatch2 means no
// match, and then no record is allocated. Unlike the scan's negative shifts, this path leaves pos1
// unmoved.
bool MatchClipPairShifted(const BASE_BIN_TYPE* bins, size_t len1, size_t off1, const BASE_BIN_TYPE* bases2,
                          size_t len2, int base, int j, unsigned minLen, PointMtStruct& hit1, PointMtStruct& hit2,
                          unsigned clip1, unsigned clip2, unsigned minAnchor, BNDIndex** out, bool rc1, bool rc2,
                          unsigned contig1, unsigned contig2) {
    unsigned start1 = 0, start2 = 0, fwd = 0, bwd = 0;
    int len = 0;
    // The overlap must be at least as long as either clip, whatever smaller minimum the caller
    // passes.
    const unsigned minOverlap = std::max({minLen, (unsigned)hit2.clipLen, (unsigned)hit1.clipLen});
    if (checkPartialMatch2(bins, len1, off1, bases2, len2, base + j, start1, start2, len, minOverlap, clip1, clip2,
                           minAnchor, fwd, bwd))
        return false;
    BNDIndex* b = newRecord(hit1, hit2, contig1, contig2, j, fwd, bwd);
    UnpackJunctionBases(j, bins, (int)start1, (int)clip1, len, rc1, rc2, b->insBases1, b->insBases2, off1);
    *out = b;
    return true;
}

// Lays the junction of hit1 (base A1) on that of hit2 (base C2) and tries shifts 0, -1, ...
// -maxShift, then 1 to maxShift. The first match is returned, so this order decides which shift
// wins when several would fit.
bool MatchClipPairScan(PointMtStruct& hit1, PointMtStruct& hit2, const BASE_BIN_TYPE* bins, size_t len1, size_t off1,
                       unsigned contig1, unsigned contig2, BNDIndex** out, unsigned minLen, unsigned minAnchor,
                       int maxShift) {
    if (maxShift < 0) return false;
    const int64_t A1 = hit1.anchorLen, C2 = hit2.clipLen;
    const int64_t len2 = (int64_t)hit2.clipLen + hit2.anchorLen;
    const int64_t L1 = (int64_t)len1;
    const int64_t minLenP = std::max<int64_t>({C2, (int64_t)minLen, (int64_t)hit1.clipLen});
    for (int i = 0; i >= -maxShift; --i) {
        // t is the diagonal: base t of hit1 faces base 0 of hit2, and a negative t swaps the
        // roles. With A1 = 30, C2 = 20, both sequences 50 long and i = 0, t is 10, so s1 = 10, s2
        // = 0 and the overlap is 40 bases.
        const int64_t t = A1 - C2 + i;
        const int64_t s1 = std::max<int64_t>(t, 0), s2 = std::max<int64_t>(-t, 0);
        const int64_t len = std::min(L1 - s1, len2 - s2);
        // below one word of overlap the partial-match rule is not defined
        if (!(len >= minLenP && s1 < L1 && s2 < len2) || len < BASE_PER_DATA) continue;
        int64_t m = A1 + i, g, o;
        int forward;
        // m and g are the facing bases from which the comparison runs right. When the shift pushes
        // m below 1, the comparison starts at base 0 of hit1 and g moves along by the same amount:
        // A1 = 2, C2 = 20 and i = -3 give g = 21.
        if (m >= 1) {
            g = C2;
            o = std::min(L1 - m, len2 - C2);
            forward = o > 0 ? ForwardMatchLength(bins, off1, (unsigned)m, hit2.bases, (unsigned)g, (int)o) : 0;
        } else {
            g = C2 - A1 - i;
            o = std::min(L1, len2 - g);
            forward = o > 0 ? ForwardMatchLength(bins, off1, 0, hit2.bases, (unsigned)g, (int)o) : 0;
            m = 0;
        }
        const int64_t minA = minAnchor;
        // Goes on if nothing lies right of the junction, if all of it matches, or if a partial
        // match reaches minA while the overlap has minA bases on both sides of C2.
        if (!(o < 1 || forward >= o || (forward >= minA && s2 + minA <= C2 && C2 + minA <= s2 + len))) continue;
        int back = 0;
        // Now the comparison runs left from the base before the junction. If that base lies past
        // the end of hit1, it starts at the last base of hit1, and bi steps back in hit2 by the
        // same distance.
        if (m - 1 < L1) {
            if (m >= 1 && g >= 1) back = BackwardMatchLength(bins, off1, (unsigned)(m - 1), hit2.bases, (unsigned)(g - 1), (int)(C2 - s2));
        } else {
            const int64_t bi = g - 1 - (m - L1);
            if (bi >= 0) back = BackwardMatchLength(bins, off1, (unsigned)(L1 - 1), hit2.bases, (unsigned)bi, (int)(bi - s2 + 1));
        }
        // bwd starts one above the matched run, so the later test bwd > minA asks for at least
        // minA matching bases.
        int64_t bwd = back + 1, fwd;
        // The whole overlap matches, so both counts are taken from its ends relative to A1. In the
        // example above 20 + 20 equals 40, and fwd and bwd are both 20.
        if (forward + back == len) {
            fwd = std::max(s1 + len, A1) - A1;
            bwd = std::max(A1, s1) - s1;
        } else {
            if (!(s2 + minA <= C2 && C2 + minA <= s2 + len && forward >= minA && bwd > minA && forward + bwd >= minLenP))
                continue;
            fwd = forward;
        }
        BNDIndex* b = newRecord(hit1, hit2, contig1, contig2, i, (unsigned)fwd, (unsigned)bwd);
        UnpackJunctionBases(i, bins, (int)s1, (int)A1, (int)len, hit1.side == 'L', hit2.side == 'R', b->insBases1,
                            b->insBases2, off1);
        // A negative shift moves the first breakend: for i = -3, 1000 becomes 1003 on side 'L' and
        // 997 on side 'R'. A result of 0 or less is no position, so that record is dropped and the
        // next shift is tried.
        if (i < 0) {
            const int64_t p = (int64_t)b->pos1 + (hit1.side == 'L' ? -i : i);
            if (p <= 0) {
                delete b;
                *out = nullptr;
                continue;
            }
            b->pos1 = (uint32_t)p;
        }
        *out = b;
        return true;
    }
    for (int j = 1; j <= maxShift; ++j)
        if (MatchClipPairShifted(bins, len1, off1, hit2.bases, (size_t)len2, (int)(A1 - C2), j, minLen, hit1, hit2,
                                 (unsigned)A1, (unsigned)C2, minAnchor, out, hit1.side == 'L', hit2.side == 'R',
                                 contig1, contig2))
            return true;
    return false;
}

// Runs the cheap rejections before the scan. Nothing is returned, so a caller can recognize a
// match only if it set *out to null beforehand.
void MatchClipPair(PointMtStruct& hit1, PointMtStruct& hit2, const SeedSet& seeds, const BASE_BIN_TYPE* bins,
                   size_t len1, size_t off1, unsigned contig1, unsigned contig2, const std::vector<PMUGroup>& groups,
                   unsigned minDist, unsigned maxDist, BNDIndex** out, unsigned minLen, unsigned minAnchor,
                   int maxShift, unsigned k, uint64_t kmerMask) {
    if (!IsHitActive(hit1, groups) || !IsHitActive(hit2, groups)) return;
    if (contig1 == contig2) {
        // On one contig the distance must exceed minDist and may equal maxDist; hits on different
        // contigs have no distance limit.
        const int64_t d = std::llabs((int64_t)hit1.pos - (int64_t)hit2.pos);
        if (!((int64_t)minDist < d && d <= (int64_t)maxDist)) return;
    }
    const size_t len2 = (size_t)hit2.clipLen + hit2.anchorLen;
    if (len2 < minLen) return;
    if (LacksSharedSeed(seeds, (int)hit1.anchorLen - (int)hit2.clipLen, hit1, hit2, k, len2, kmerMask)) return;
    MatchClipPairScan(hit1, hit2, bins, len1, off1, contig1, contig2, out, minLen, minAnchor, maxShift);
}

// Tries the occurrences of the seed in index order and takes the first that extends far enough.
// Rejected occurrences also write to the outputs, so these mean something only when 0 is returned;
// position changes only on success.
int MatchBySeed(const BASE_BIN_TYPE* bins1, size_t len1, const BASE_BIN_TYPE* seq2, size_t len2, uint64_t seedKey,
                const KmerIndex& seedIndex, unsigned seedPos2, unsigned k, unsigned minTotal, int junction1,
                unsigned minSide, unsigned& start1, unsigned& start2, unsigned& total, unsigned& leftExt,
                unsigned& rightExt, int& offset, int64_t& position, char side) {
    if (len2 < minTotal) return 1;
    auto found = seedIndex.find(seedKey);
    if (found == seedIndex.end()) return 1;
    // The bases of the first sequence sit at the end of whole words: 50 bases fill two words
    // behind 14 unused places.
    const size_t pad = 32 * ((len1 + 31) / 32) - len1;
    const int h = (int)k / 2;
    for (int p : found->second) {
        // The middle of the seed stands for the junction. With k = 20, p = 25 and junction1 = 30
        // the offset is 5.
        offset = h + p - junction1;
        // End of the overlap in coordinates of the first sequence, so that the extension stops at
        // whichever sequence ends first.
        const int64_t limit = std::min<int64_t>((int64_t)len1, (int64_t)len2 + p - seedPos2);
        const int64_t rn = limit - (p + (int64_t)k);
        const int right = rn > 0 ? ForwardMatchLength(bins1, pad, (unsigned)(p + k), seq2, seedPos2 + k, (int)rn) : 0;
        rightExt = (unsigned)(right + (int)k - h);
        if (rightExt < minSide) continue;
        const int ln = (int)std::min<int64_t>(seedPos2, p);
        const int left = ln > 0 ? BackwardMatchLength(bins1, pad, (unsigned)(p - 1), seq2, seedPos2 - 1, ln) : 0;
        leftExt = (unsigned)(h + left);
        if (leftExt < minSide) continue;
        total = leftExt + rightExt;
        if (total < minTotal) continue;
        start1 = (unsigned)(p - left);
        start2 = seedPos2 - (unsigned)left;
        if (offset >= 0) return 0;
        if (side != 'R') {
            position -= offset;
            return 0;
        }
        if (offset + position <= 0) {
            // The move would leave the contig, so spare right bases are traded to the left side;
            // total stays the same. With position 3, offset -5, rightExt 30 and minSide 20, ten
            // bases are traded, offset becomes 5 and position 8.
            const int traded = (int)rightExt - (int)minSide;
            offset += traded;
            if (offset < 0 && offset + position <= 0) continue;
            rightExt = minSide;
            leftExt += (unsigned)traded;
        }
        position += offset;
        return 0;
    }
    return 1;
}

// Looks only at the directly following hit and limits the distance only upwards, so the hits must
// be sorted by position.
bool IsOppositeSideNeighbour(const std::vector<PointMtStruct>& hits, unsigned i, const std::vector<PMUGroup>& groups,
                             unsigned maxDist) {
    if ((size_t)i + 1 >= hits.size() || !IsHitActive(hits[i], groups)) return false;
    const PointMtStruct& a = hits[i];
    const PointMtStruct& b = hits[i + 1];
    return IsHitActive(b, groups) && (int64_t)b.pos - (int64_t)a.pos <= (int64_t)maxDist && a.side != b.side;
}

void FreeBndIndexMap(BndMap& map) {
    for (auto& [contig, byPos] : map)
        for (auto& [pos, list] : byPos)
            for (BNDIndex*& b : list) {
                delete b;
                // The lists keep their length but now hold nulls. A second call therefore deletes
                // nulls, which does nothing, but other code must not follow these pointers any
                // more.
                b = nullptr;
            }
}
