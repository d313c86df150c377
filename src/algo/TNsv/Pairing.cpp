// Breakpoint pairing and insertion candidates.
#include "algo/TNsv/Pairing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/TNsv/PackedSeq.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"

namespace {

// A missing hit counts as mapping quality 0, so it falls under the threshold of 5 like a poorly
// mapped one.
double meanMapq(const PointMtStruct* h) { return h ? HitMeanMapq(*h) : 0.0; }
std::string anchorSeq(const PointMtStruct* h) { return h ? UnpackTail(*h) : std::string(); }
std::string clipSeq(const PointMtStruct* h) { return h ? UnpackHead(*h) : std::string(); }
const auto rc = ReverseComplementString;

// An empty string agrees with everything, so a missing clip never rejects a pair here.
bool equalOverShorter(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

bool compareEqual(const std::string& a, const std::string& b, int offset) {
    unsigned s1;
    int s2, len;
    return CompareAtOffset(a, b, offset, s1, s2, len, 0) == 0;
}

}  // namespace

// Joins a right-clipped hit r and a left-clipped hit l whose reads agree across one junction.
// False means that nothing was consumed or stored; true means that both hits are used up, even if
// the size or contig test then keeps the line from being written.
bool PairClipHits(const SVRunContext& run, PointMtStruct& r, PointMtStruct& l, const std::string& contig,
                  const std::string& mateContig, FILE* out, std::vector<JunctionSeq>& seqs,
                  std::vector<PMUGroup>& groups, const HitMap& hits, unsigned* idCounter,
                  std::vector<RealignCandidate>& singles, std::vector<RealignCandidate>& pairs, unsigned minSize,
                  unsigned maxSize) {
    if (r.side != 'R' || l.side != 'L' || !IsHitActive(r, groups) || !IsHitActive(l, groups)) return false;
    const std::string o = UnpackTail(r), t = UnpackTail(l);
    const std::string fullR = o + UnpackHead(r);
    const std::string lc = UnpackHead(l);
    const std::string fullL = lc + t;
    // At this offset l's junction falls exactly on the end of r's anchor: 60 anchor bases in r and
    // 25 clipped bases in l give 35.
    const int base = (int)r.anchorLen - (int)lc.size();
    // Accepted shifts are 0 or negative, so 1 can stand for no match.
    int n = 1;
    // Tries the exact junction first, then up to 10 bases of overlap, so the smallest overlap that
    // agrees wins; with a base offset of 35 the offsets run from 35 down to 25.
    for (int k = 0; k >= -10; --k)
        if (compareEqual(fullR, fullL, base + k)) {
            n = k;
            break;
        }
    if (n == 1) return false;
    ConsumeHit(r, groups);
    ConsumeHit(l, groups);
    seqs.push_back({o + t, r.anchorLen});
    const char c = t.empty() ? 'N' : t[0];
    const uint32_t support = GroupReadSupport(groups, hits, 1, &r);
    const double mr = meanMapq(&r), ml = meanMapq(&l);
    // A poorly mapped side has no reliable position, so no line is written. The anchor of that
    // side goes out for realignment, with the well mapped hit's position as firstPos; if both
    // sides are poor, both anchors go into one pair candidate.
    if (mr < 5 || ml < 5) {
        RealignCandidate cand;
        cand.contig = contig;
        cand.support = (int)support;
        cand.junction1 = n;
        cand.mapq[0] = mr;
        cand.mapq[2] = ml;
        cand.refBase = c;
        if (mr >= 5) {
            cand.seq1 = t, cand.orientation = 1, cand.firstPos = r.pos, cand.secondPos = l.pos;
            singles.push_back(cand);
        } else if (ml >= 5) {
            cand.seq1 = o, cand.orientation = -1, cand.firstPos = l.pos, cand.secondPos = r.pos;
            singles.push_back(cand);
        } else {
            cand.seq1 = o, cand.seq2 = t, cand.orientation = 1, cand.firstPos = r.pos, cand.secondPos = l.pos;
            pairs.push_back(cand);
        }
        return true;
    }
    // n is 0 or negative, so the overlap moves l's position to the right. With r at 1000, l at
    // 1499 and n = -2, j is 1502 and the size 502, and the deletion is written from 1000 to 1501.
    // Signed 64-bit values keep the differences from wrapping.
    const int64_t j = (int64_t)l.pos + 1 - n;
    const int64_t size = std::llabs(j - (int64_t)r.pos);
    if ((int64_t)minSize <= size && size <= (int64_t)maxSize && (mateContig == "=" || mateContig == contig)) {
        // An l hit at or before r means that the joined read jumps backwards, which is a tandem
        // duplication; otherwise the bases between them are deleted.
        const char* type = l.pos <= r.pos ? kSvTypeDUP : kSvTypeDEL;
        WriteImpreciseSV(run, out, type, contig.c_str(), (unsigned)std::min<int64_t>(j, r.pos),
                         (unsigned)(std::max<int64_t>(j, r.pos) - 1), idCounter, c, true, "=");
    }
    return true;
}

// Treats hits[i] and hits[j], each with its following entry unless flagged single, as the two
// breakpoints of an inversion. An inversion creates two junctions, and both sequences are stored.
// Every return of false comes before the hits are consumed, so the caller can still use them
// elsewhere.
bool PairInversionHits(const SVRunContext& run, std::vector<PointMtStruct>& hits, unsigned i, unsigned j,
                       const std::string& contig, FILE* out, const char* svType, std::vector<JunctionSeq>& seqs,
                       std::vector<PMUGroup>& groups, const HitMap& hitMap, unsigned* idCounter,
                       std::vector<CoverageFileMap>& coverage, const std::vector<std::string>& prefixes,
                       bool singleFirst, bool singleSecond, std::vector<RealignCandidate>& singles,
                       std::vector<RealignCandidate>& pairs, unsigned minSize, unsigned maxSize, bool reportOther,
                       int maxGap) {
    PointMtStruct *L1 = nullptr, *R1 = nullptr, *L2 = nullptr, *R2 = nullptr;
    auto take = [&](unsigned a, bool single, PointMtStruct*& L, PointMtStruct*& R) {
        PointMtStruct* x = &hits[a];
        // The neighbour's side is not tested, so a caller that leaves the flag unset must have a
        // hit of the opposite side at a + 1. At the end of the vector the hit is treated as
        // single.
        PointMtStruct* y = single || (size_t)a + 1 >= hits.size() ? nullptr : &hits[a + 1];
        if (x->side == 'L') L = x, R = y;
        else R = x, L = y;
    };
    take(i, singleFirst, L1, R1);
    take(j, singleSecond, L2, R2);
    // -1 also marks a breakpoint with a missing side, so such a breakpoint passes the limit below
    // only if maxGap is at least 1.
    const int64_t gap1 = L1 && R1 ? (int64_t)R1->pos - (int64_t)L1->pos : -1;
    const int64_t gap2 = L2 && R2 ? (int64_t)R2->pos - (int64_t)L2->pos : -1;
    if (gap1 < -maxGap || gap1 > maxGap || gap2 < -maxGap || gap2 > maxGap) return false;
    const std::string A1 = anchorSeq(R1), A2 = anchorSeq(R2);
    const std::string CL1 = clipSeq(L1), CR1 = clipSeq(R1), CL2 = clipSeq(L2), CR2 = clipSeq(R2);
    const bool both = L1 && R1 && L2 && R2;
    // A gap of 0 to 10 is read as bases covered by both anchors of a breakpoint; a missing side,
    // being -1, never qualifies.
    const bool in1 = gap1 >= 0 && gap1 <= 10, in2 = gap2 >= 0 && gap2 <= 10;
    std::string S1, S2;
    unsigned o1 = 0, o2 = 0;
    if (both && in1 && in2) {
        // The shared bases are cut from both anchors so that they are not counted twice: an
        // 80-base right anchor with a gap of 3 keeps 77, and the left anchor loses its first 3.
        const int64_t P1 = (int64_t)R1->anchorLen - gap1, P2 = (int64_t)R2->anchorLen - gap2;
        const std::string aL1 = anchorSeq(L1), aL2 = anchorSeq(L2);
        const std::string T1 = aL1.substr(std::min<size_t>((size_t)gap1, aL1.size()));
        const std::string T2 = aL2.substr(std::min<size_t>((size_t)gap2, aL2.size()));
        // In an inversion each clip continues on the opposite strand at the other breakpoint. So a
        // reversed left clip must match the start of the other left anchor, and a reversed right
        // clip must end where the other right anchor is cut: with P2 = 77 and a 30-base clip it is
        // compared from 47. All four clips must agree.
        if (!equalOverShorter(rc(CL1), T2) || !compareEqual(A2, rc(CR1), (int)(P2 - (int64_t)CR1.size())) ||
            !equalOverShorter(rc(CL2), T1) || !compareEqual(A1, rc(CR2), (int)(P1 - (int64_t)CR2.size())))
            return false;
        // S1 runs up to breakpoint 1 and continues with the inverted bases before breakpoint 2; S2
        // has the inverted bases after breakpoint 1, then those after breakpoint 2. o1 and o2 mark
        // where the halves meet.
        S1 = A1.substr(0, (size_t)std::max<int64_t>(P1, 0)) + rc(A2.substr(0, (size_t)std::max<int64_t>(P2, 0)));
        o1 = (unsigned)std::max<int64_t>(P1, 0);
        S2 = rc(T1) + T2;
        o2 = (unsigned)T1.size();
    } else {
        // With all four hits present, at least one breakpoint must have a gap in range.
        if (both && !in1 && !in2) return false;
        const std::string F1R = A1 + CR1, F1L = CL1 + anchorSeq(L1), F2R = A2 + CR2, F2L = CL2 + anchorSeq(L2);
        const int k1 = R1 ? R1->anchorLen : 0, k2 = R2 ? R2->anchorLen : 0;
        // The breakpoint with the usable gap goes first; if the first has none, the two swap
        // places and the last argument tells the join so. Missing hits enter as empty strings with
        // length 0.
        const int ok = in1 ? JoinClipSequences(F1R, F1L, F2R, F2L, k1, (int)CL1.size(), k2, (int)CL2.size(), S1, S2,
                                               o1, o2, true)
                           : JoinClipSequences(F2R, F2L, F1R, F1L, k2, (int)CL2.size(), k1, (int)CL1.size(), S1, S2,
                                               o1, o2, false);
        if (!ok) return false;
    }
    seqs.push_back({S1, o1});
    seqs.push_back({S2, o2});
    const uint32_t pos = L1 ? L1->pos : R1->pos;
    const uint32_t end = (L2 ? L2->end : R2->end) - 1;
    // One well mapped side is enough to place a breakpoint, so it is low only when both of its
    // hits are below 5 or missing.
    const bool low1 = meanMapq(L1) < 5 && meanMapq(R1) < 5;
    const bool low2 = meanMapq(L2) < 5 && meanMapq(R2) < 5;
    const double mq[4] = {meanMapq(L1), meanMapq(R1), meanMapq(L2), meanMapq(R2)};
    for (PointMtStruct* h : {L1, R1, L2, R2})
        if (h) ConsumeHit(*h, groups);
    const uint32_t support = GroupsReadSupport(groups, hitMap, {L1, R1, L2, R2});
    // Raising the position to at least 50 before subtracting keeps the unsigned start from
    // wrapping: position 30 gives the window 0 to 80.
    const std::vector<float> cov1 = SampleMeanCoverages(coverage, prefixes, std::max(pos, 50u) - 50, pos + 50, contig, contig);
    const std::vector<float> cov2 = SampleMeanCoverages(coverage, prefixes, std::max(end, 50u) - 50, end + 50, contig, contig);
    // Without L1 the base comes from the other breakpoint: the reversed clip of L2 continues in
    // L1's anchor, so its first base is the complement of the clip's last one.
    const char refBase = L1 ? (anchorSeq(L1).empty() ? 'N' : anchorSeq(L1)[0])
                            : (CL2.empty() ? 'N' : ComplementBase(CL2.back()));
    if (low1 || low2) {
        RealignCandidate c;
        c.contig = contig;
        std::copy(mq, mq + 4, c.mapq);
        c.support = (int)support;
        c.cov1 = cov1;
        c.cov2 = cov2;
        c.refBase = refBase;
        c.firstPos = pos;
        c.secondPos = end;
        // Undoes the inversion: head is the sequence running straight across breakpoint 1, tail
        // the one across breakpoint 2. The junction lies at o1 in head and at the length of S1
        // minus o1 in tail.
        const std::string head = S1.substr(0, o1) + rc(S2.substr(0, o2));
        const std::string tail = rc(S1.substr(std::min<size_t>(o1, S1.size()))) + S2.substr(std::min<size_t>(o2, S2.size()));
        if (low1 && !low2) {
            c.seq1 = head, c.orientation = -1, c.junction1 = (int)o1, c.ratio1 = CoverageRatio(cov1);
            singles.push_back(c);
        } else if (low1 && low2) {
            c.seq1 = head, c.seq2 = tail, c.orientation = 0, c.junction1 = (int)o1;
            c.junction2 = (int)S1.size() - (int)o1;
            c.ratio1 = CoverageRatio(cov1), c.ratio2 = CoverageRatio(cov2);
            pairs.push_back(c);
        } else {
            // Only breakpoint 2 is poorly mapped, so the positions are swapped to keep firstPos at
            // the breakpoint that seq1 covers, and the ratio comes from its coverage.
            c.seq1 = tail, c.orientation = 1, c.junction1 = (int)S1.size() - (int)o1, c.ratio1 = CoverageRatio(cov2);
            c.firstPos = end, c.secondPos = pos;
            singles.push_back(c);
        }
        return true;
    }
    // Positions 1000 and 1499 give a size of 500. A size out of range drops only the line; the
    // hits stay consumed and the result is still true.
    const int64_t size = std::llabs((int64_t)end - (int64_t)pos + 1);
    if ((int64_t)minSize <= size && size <= (int64_t)maxSize)
        WriteImpreciseSV(run, out, svType, contig.c_str(), pos, end, idCounter, refBase, reportOther, "=");
    return true;
}

// Finds the nearest connected breakpoints on the candidate's first contig: forward is the distance
// to the first entry of connected[1] at or after pos1, back to the last entry of connected[0] at
// or before it. An entry at pos1 itself gives 0. A side without one keeps the largest int, which
// fails any ordinary flank limit.
void InsFlankDistances(const ConnectedBNDCounts& connected, const BNDIndex& cand,
                       const std::vector<const Contig*>& contigs, unsigned& back, unsigned& forward) {
    back = forward = 2147483647u;
    const std::string name = contigs[cand.contig1]->name;
    const uint32_t a = cand.pos1;
    auto f = connected[1].find(name);
    if (f != connected[1].end()) {
        auto it = f->second.lower_bound(a);
        if (it != f->second.end()) forward = it->first - a;
    }
    auto b = connected[0].find(name);
    if (b != connected[0].end()) {
        // upper_bound stops after an entry equal to a, so the step back includes that entry; if it
        // is begin(), nothing lies at or before a.
        auto it = b->second.upper_bound(a);
        if (it != b->second.begin()) back = a - std::prev(it)->first;
    }
}

void WriteInsCandidate(const SVRunContext& run, const BNDIndex& cand, FILE* out, unsigned back, unsigned forward,
                       std::vector<PMUGroup>& groups, const QualScore& qs, double minQual, int& insCounter,
                       FAHandle* reference, const std::vector<const Contig*>& contigs) {
    PointMtStruct& h1 = *cand.end1;
    PointMtStruct& h2 = *cand.end2;
    ConsumeHit(h1, groups);
    ConsumeHit(h2, groups);
    const QualRamp* R = qs.ramps;
    // Each flank takes the better of two kinds of evidence, a close connected breakpoint or its
    // rpCount. The distance is negated so that nearer means larger.
    const double F = std::max(R[5].apply(-(double)(int64_t)forward), R[4].apply((double)(cand.rpCount2 / 10)));
    const double B = std::max(R[5].apply(-(double)(int64_t)back), R[4].apply((double)(cand.rpCount1 / 10)));
    // Every paired measure enters through its weaker side, and the flanks through the smaller of B
    // and F, so one strong side cannot hide a weak one.
    double score = R[0].apply(std::min(HitMeanMapq(h1), HitMeanMapq(h2))) +
                   R[1].apply(std::min(h1.anchorLen, h2.anchorLen)) + R[9].apply(std::min(h1.clipLen, h2.clipLen)) +
                   R[3].apply(0) + std::min(B, F) + R[7].apply(std::min(h1.readCount, h2.readCount)) +
                   R[8].apply(std::fabs((double)h1.pos - (double)h2.pos)) / 10;
    if (score <= 0) score = 0;
    const char* name = contigs[cand.contig1]->name;
    char ref = 0;
    // The reference is preferred; without a handle, or when the fetch yields nothing, the base is
    // decoded from the packed read. Position 0 is excluded because pos1 - 1 would wrap.
    if (!(reference && cand.pos1 > 0 && reference->fetch(name, cand.pos1 - 1, cand.pos1, &ref) > 0)) {
        if (h1.side == 'L') {
            const size_t p = h1.clipLen;
            ref = "ACGT"[(h1.bases[p / 32] >> (2 * (p % 32))) & 3];
        } else {
            const size_t p = (size_t)h1.anchorLen + h1.clipLen - 1;
            // Sides other than 'L' are stored complemented, so the lookup string is reversed to
            // turn the code back.
            ref = "TGCA"[(h1.bases[p / 32] >> (2 * (p % 32))) & 3];
        }
    }
    // Depth not explained by the supporting reads, floored at 0: depths 30 and 28 with 6 and 5
    // reads leave 47.
    const int64_t refCount = std::max<int64_t>(0, (int64_t)h1.depth + h2.depth - h1.readCount - h2.readCount);
    unsigned counter = (unsigned)insCounter;
    WriteInsLine(run, out, name, (int)cand.pos1, &counter, ref, score, minQual, (int)refCount,
                 (int)(h1.readCount + h2.readCount));
    // Copied back so that the numbering carries on with the next candidate.
    insCounter = (int)counter;
}

void WriteInsCandidates(const SVRunContext& run, const InsMap& candidates, const ConnectedBNDCounts& connected,
                        FILE* out, unsigned maxFlank, std::vector<PMUGroup>& groups, const QualScore& qs,
                        double minQual, int& insCounter, unsigned minSupport, FAHandle* reference,
                        const std::vector<const Contig*>& contigs) {
    for (const auto& [contig, byPos] : candidates)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex& c : list) {
                // Candidates can share hits, and writing one consumes both of its ends, so
                // activity is tested again right before each use; the earlier candidate wins.
                if (!IsHitActive(*c.end1, groups) || !IsHitActive(*c.end2, groups)) continue;
                unsigned back, forward;
                InsFlankDistances(connected, c, contigs, back, forward);
                // Each flank must pass on its own, by count or by distance. With minSupport 3 and
                // maxFlank 500, an rpCount1 of 0 passes if back is 200, but the forward flank
                // still needs its own evidence.
                if ((c.rpCount1 >= minSupport || back < maxFlank) && (c.rpCount2 >= minSupport || forward < maxFlank))
                    WriteInsCandidate(run, c, out, back, forward, groups, qs, minQual, insCounter, reference, contigs);
            }
}

// Returns true both when the pair is stored and when B lies too far away; false means that B comes
// before A, or that the pair lacks clip length or support.
bool AddPairCandidate(const BNDIndex& a, const BNDIndex& b, unsigned contigIndex, unsigned maxDistance,
                      unsigned minSupport, std::map<unsigned, std::vector<BNDIndex>>& candidates, bool flip) {
    PointMtStruct* A = a.end1;
    PointMtStruct* B = b.end1;
    // Ruling out B before A keeps the unsigned distance below from wrapping. Equal positions are
    // accepted only without flip.
    if (B->pos < A->pos || (B->pos == A->pos && flip)) return false;
    if (B->pos - A->pos > maxDistance) return true;
    if (std::min(A->clipLen, B->clipLen) >= 20 && a.rpCount3 + b.rpCount3 < 2 && a.rpCount1 >= minSupport &&
        b.rpCount1 >= minSupport) {
        // For A at 1000 and B at 1005 the key is 999 without flip and 1000 with it.
        const unsigned key = flip ? std::min(A->pos, B->pos - 1) : std::min(B->pos, A->pos - 1);
        const BNDIndex& first = flip ? b : a;
        const BNDIndex& other = flip ? a : b;
        // Merges two single-breakpoint entries: the first one's counts fill rpCount1 and rpCount3,
        // the other's fill rpCount2 and rpCount4, which WriteInsCandidates tests as the back and
        // forward flanks.
        BNDIndex c;
        c.end1 = flip ? B : A;
        c.end2 = flip ? A : B;
        c.contig1 = contigIndex;
        c.pos1 = key;
        c.rpCount1 = first.rpCount1.load();
        c.rpCount3 = first.rpCount3.load();
        c.rpCount2 = other.rpCount1.load();
        c.rpCount4 = other.rpCount3.load();
        candidates[key].push_back(c);
        return true;
    }
    return false;
}
