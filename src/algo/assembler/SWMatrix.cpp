/*
 * Aligns sequence pairs by filling complete score and traceback matrices of (n + 1) x (m + 1)
 * 32-bit cells, reference along the rows. A traceback cell holds a whole step: 0 for a diagonal
 * pair, a positive count for a deletion run, a negative one for an insertion run, so a gap is
 * crossed in one jump. The matrix engine and the marking aligner share this fill and traceback,
 * though the latter tries a bounded fill first on large pairs. The anchored aligner strips the
 * common ends and hands only the middle to one of the aligners. The capture counter and stream are
 * process-wide atomics, while everything else lives in the call or the engine.
 */
#include "algo/assembler/SWMatrix.h"

#include "algo/assembler/SWBounded.h"

#include "base/Switches.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace SMITHWATERMAN {

namespace {

// Half of the 32-bit range stays free below this value, so adding an extension cost to it does not
// wrap around.
constexpr int32_t kMinusInf = -(1 << 30);  // a gap's first letter is always an opening
// Added to the size of a traceback step, so one integer carries both the step and the mark;
// decodeMark takes them apart again.
constexpr int32_t kMark = 2000;            // alternative-path marks in the traceback matrix

// Affine-gap fill that keeps one running deletion per column and one running insertion per row,
// each with its length. kCutoff clips scores at 0 for local alignment, and kMarks adds
// alternative-path marks to the traceback. Cell (0, 0) is not written, nor are row 0 and column 0
// when the ends are free, so the caller must pass zeroed arrays.
template <bool kCutoff, bool kMarks>
void fillMatrix(const char* ref, int n, const char* alt, int m, int32_t* score, int32_t* trace,
                const Parameters& p, OVERHANG_STRATEGY s) {
    checkLengths(n, m);
    const size_t W = (size_t)m + 1;
    // Gaps along the edges cost the same as inner ones: with w_open = -10 and w_extend = -1, row 0
    // reads 0, -10, -11, -12 and its trace 0, -1, -2, -3.
    if (!kCutoff && (s == GAP_BOTH_ENDS || s == GAP_LEADING)) {
        score[1] = p.w_open;
        trace[1] = -1;
        for (int j = 2; j <= m; j++) {
            score[j] = score[j - 1] + p.w_extend;
            trace[j] = -j;
        }
        score[W] = p.w_open;
        trace[W] = 1;
        for (int i = 2; i <= n; i++) {
            score[i * W] = score[(i - 1) * W] + p.w_extend;
            trace[i * W] = i;
        }
    }
    // Indexed by column and carried from row to row; delVal[j] is the best score of an alignment
    // that ends at (i, j) in a deletion, and delLen[j] is the length of that deletion.
    std::vector<int32_t> delVal(m + 1, kMinusInf), delLen(m + 1, 0);
    for (int i = 1; i <= n; i++) {
        int32_t insVal = kMinusInf, insLen = 0;
        const int32_t* up = score + (i - 1) * W;
        int32_t* row = score + i * W;
        int32_t* tb = trace + i * W;
        for (int j = 1; j <= m; j++) {
            const int32_t sc = pairScore(p, ref[i - 1], alt[j - 1]);
            int32_t extended = delVal[j] + p.w_extend, opened = up[j] + p.w_open;
            // The comparison is strict, so on a tie the running gap is extended and the longer gap
            // is kept.
            if (extended < opened) {
                delVal[j] = opened;
                delLen[j] = 1;
            } else {
                delVal[j] = extended;
                delLen[j]++;
            }
            extended = insVal + p.w_extend;
            opened = row[j - 1] + p.w_open;
            if (extended < opened) {
                insVal = opened;
                insLen = 1;
            } else {
                insVal = extended;
                insLen++;
            }
            const int32_t diag = up[j - 1] + sc;
            int32_t v, t;
            // Ties are settled in a fixed order: the diagonal beats an equal gap, and an insertion
            // beats an equal deletion. Changing a comparison here changes which of several equally
            // good alignments is reported.
            if (delVal[j] > insVal) {
                if (diag >= delVal[j]) {
                    v = diag;
                    t = kMarks && diag == delVal[j] ? kMark : 0;
                } else {
                    v = delVal[j];
                    t = delLen[j];
                }
            } else if (diag >= insVal) {
                v = diag;
                t = kMarks && diag == insVal ? kMark : 0;
            } else {
                v = insVal;
                t = kMarks ? -(insLen + kMark) : -insLen;
            }
            // Only the stored score is clipped; the traceback value stays. The local traceback
            // stops at a cell of score 0, so the step kept in a clipped cell is not followed.
            row[j] = kCutoff && v < 0 ? 0 : v;
            tb[j] = t;
        }
    }
}

// Removes the alternative-path marks of a traceback value, recording them in the result.
int32_t decodeMark(int32_t v, SWPairwiseAlignmentResult& r) {
    // The fill's marks decode like this: 2000 becomes 0, a diagonal step, and -2003 becomes -3, an
    // insertion of three letters, both with alterPath set.
    if (v >= 2000) {
        r.alterPath = 1;
        v -= 2000;
        if (v > 999) {
            r.alterPathSecondary = 1;
            v -= 3000;
        }
    } else if (v >= 1000) {
        r.alterPathSecondary = 1;
        v -= 1000;
    } else if (v <= -2000) {
        r.alterPath = 1;
        v += 2000;
        if (v < -999) {
            r.alterPathSecondary = 1;
            v += 3000;
        }
    } else if (v <= -1000) {
        r.alterPathSecondary = 1;
        v += 1000;
    }
    return v;
}

// Distance of a cell from the main diagonal, used to break ties between end cells.
inline int dist(int a, int b) { return std::abs(a - b); }

// Picks the end cell by strategy, then walks back to an edge, or to a score of 0 for LOCAL.
// Operations are appended last one first and the whole CIGAR is reversed at the end, so the result
// must arrive with an empty CIGAR.
void tracebackMatrix(SWPairwiseAlignmentResult& result, const int32_t* score, const int32_t* trace, int n, int m,
                     OVERHANG_STRATEGY s, bool marks) {
    const size_t W = (size_t)m + 1;
    int ei = n, ej = m;
    // The search starts from cell (0, 0) at distance 0, which no equal score can displace. When
    // nothing scores above 0 the end therefore stays at (0, 0) and the alternative is clipped
    // entirely.
    if (s == LOCAL) {
        ei = ej = 0;
        int32_t best = score[0];
        for (int i = 0; i <= n; i++)
            for (int j = 0; j <= m; j++) {
                const int32_t v = score[i * W + j];
                if (v > best || (v == best && dist(i, j) < dist(ei, ej))) {
                    best = v;
                    ei = i;
                    ej = j;
                }
            }
    } else if (s != GAP_BOTH_ENDS) {
        ei = 0;
        // The >= makes the largest reference position win among equal scores in the last column.
        for (int i = 1; i <= n; i++)
            if (score[i * W + m] >= score[ei * W + m]) ei = i;
        // GAP_LEADING has to consume the whole alternative, so it ends in the last column. The
        // overhang strategies may also end in the last row, where an equal score wins only if it
        // is closer to the main diagonal.
        if (s != GAP_LEADING) {
            for (int j = 0; j <= m; j++) {
                const int32_t v = score[n * W + j], cur = score[ei * W + ej];
                if (v > cur || (v == cur && dist(n, j) < dist(ei, ej))) {
                    ei = n;
                    ej = j;
                }
            }
        }
    }
    Cigar& cigar = *result.cigar;
    // Alternative letters beyond the end cell come first because the CIGAR is being built
    // backwards.
    if (ej < m && (s == CLIP_OVERHANGS || s == LOCAL)) cigar.append(m - ej, Cigar::S);
    if (ej < m && s == MATCH_OVERHANGS) cigar.append(m - ej, Cigar::M);
    int i = ei, j = ej;
    while (i >= 1 && j >= 1 && !(s == LOCAL && score[i * W + j] == 0)) {
        int32_t t = trace[i * W + j];
        if (marks) t = decodeMark(t, result);
        if (t == 0) {
            cigar.append(1, Cigar::M);
            i--;
            j--;
        } else if (t > 0) {
            cigar.append(t, Cigar::D);
            i -= t;
        } else {
            cigar.append(-t, Cigar::I);
            j += t;
        }
    }
    switch (s) {
    case GAP_BOTH_ENDS:
    case GAP_LEADING:
        if (i > 0) cigar.append(i, Cigar::D);
        if (j > 0) cigar.append(j, Cigar::I);
        result.alignmentOffset = 0;
        break;
    case MATCH_OVERHANGS:
        // The letters before the alignment count as matched, so the start moves left by j and can
        // fall before the reference: stopping at i = 0, j = 3 gives offset -3.
        cigar.append(j, Cigar::M);
        result.alignmentOffset = i - j;
        break;
    default:
        cigar.append(j, Cigar::S);
        result.alignmentOffset = i;
        break;
    }
    cigar.reverse();
    result.score = score[ei * W + ej];
    result.refEnd = ei;
    result.altEnd = ej;
}

// ---- capture --------------------------------------------------------------------------------------------------

std::atomic<long> captureCount{0};
// Null stands for stdout, which captureOut looks up at each use.
std::atomic<FILE*> captureStream{nullptr};

FILE* captureOut() {
    FILE* f = captureStream.load();
    return f ? f : stdout;
}

void writeSequence(FILE* f, const char* s, int len) {
    // The precision limits what is printed to the letters that remain, so the sequence needs no
    // terminating zero. 130 letters give lines of 60, 60 and 10.
    for (int i = 0; i < len; i += 60) fprintf(f, "%.*s\n", len - i < 60 ? len - i : 60, s + i);
}

void captureReference(const char* ref, int refLen, const Parameters& p, OVERHANG_STRATEGY s, int altLen) {
    // Only alternatives advance the counter, so references are written until swcap alternatives
    // have been captured, and a swcap of 0 turns capture off.
    if (captureCount.load() >= startupSwitches().swcap) return;
    FILE* f = captureOut();
    fprintf(f, ">ref %d %d,%d,%d,%d %d\n", (int)s, p.w_match, p.w_mismatch, p.w_open, p.w_extend, altLen);
    writeSequence(f, ref, refLen);
}

void captureAlternative(const char* alt, int altLen, const SWPairwiseAlignmentResult& r) {
    if (captureCount.load() >= startupSwitches().swcap) return;
    // The atomic increment gives each captured alternative its own number, starting at 1.
    const long k = ++captureCount;
    FILE* f = captureOut();
    fprintf(f, ">seq%ld %s %d,%d,%d,%d\n", k, r.cigar->toString().c_str(), r.alignmentOffset, r.score, r.refEnd,
            r.altEnd);
    writeSequence(f, alt, altLen);
}

void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt, int m,
               const Parameters& p, OVERHANG_STRATEGY s, bool marks) {
    // Must precede the size computation, where a negative length would turn into a huge unsigned
    // count.
    checkLengths(n, m);
    const size_t cells = ((size_t)n + 1) * ((size_t)m + 1);
    // The zeros are needed: they are the origin cell and, for strategies with free ends, the whole
    // of row 0 and column 0. The two matrices take 8 bytes per cell, so two sequences of 999
    // letters need 8 MB.
    std::vector<int32_t> score(cells, 0), trace(cells, 0);
    if (s == LOCAL)
        (marks ? fillMatrix<true, true> : fillMatrix<true, false>)(ref, n, alt, m, score.data(), trace.data(), p, s);
    else
        (marks ? fillMatrix<false, true> : fillMatrix<false, false>)(ref, n, alt, m, score.data(), trace.data(), p,
                                                                      s);
    tracebackMatrix(result, score.data(), trace.data(), n, m, s, marks);
}

}  // namespace

// Both arrays need (refLen + 1) * (altLen + 1) cells, stored row by row and zeroed by the caller,
// because cell (0, 0) and free edges are not written.
void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, int32_t* score, int32_t* trace,
                     const Parameters& param, OVERHANG_STRATEGY strategy) {
    fillMatrix<false, false>(ref, refLen, alt, altLen, score, trace, param, strategy);
}

// Same storage rules as calculateMatrix. The edges stay at the caller's zeros whatever the
// strategy, since the cutoff variant sets no edge gap costs.
void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, int32_t* score,
                               int32_t* trace, const Parameters& param, OVERHANG_STRATEGY strategy) {
    fillMatrix<true, false>(ref, refLen, alt, altLen, score, trace, param, strategy);
}

// Nothing here closes the stream; it must stay open while engines may still capture. Null switches
// back to stdout.
void setCaptureStream(FILE* out) { captureStream.store(out); }

// ---- SWEngineOrig -------------------------------------------------------------------------------------------

void SWEngineOrig::alignMatrix(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    alignFull(result, ref, refLen, alt, altLen, param, strategy, false);
}

void SWEngineOrig::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                             int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    alignMatrix(result, ref, refLen, alt, altLen, param, strategy);
    // A pair that matches the last init in reference address, length, parameter address and
    // strategy is not captured. Any other pair writes its own reference record first, so its
    // alternative follows the reference it was aligned to.
    if (ref != ref_ || refLen != refLen_ || &param != param_ || strategy != strategy_) {
        captureReference(ref, refLen, param, strategy, altLen);
        captureAlternative(alt, altLen, result);
    }
}

void SWEngineOrig::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                        OVERHANG_STRATEGY strategy) {
    ref_ = ref;
    refLen_ = refLen;
    param_ = param;
    strategy_ = strategy;
    maxAltLen_ = maxAltLen;
    captureReference(ref, refLen, *param, strategy, maxAltLen);
}

void SWEngineOrig::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) {
    // init must have run first, since the prepared pointers are used below. splitHint has no
    // effect here: each alternative gets a full matrix of its own.
    if (altLen > maxAltLen_) throw InvalidArgument("alt_len <= max_len");
    alignMatrix(result, ref_, refLen_, alt, altLen, *param_, strategy_);
    captureAlternative(alt, altLen, result);
}

// ---- alternative-path aligner ---------------------------------------------------------------------------------

void SWPairwiseAlignmentWithAlterPath::align(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                             const char* alt, int altLen, const Parameters& param) const {
    checkLengths(refLen, altLen);
    result.statusReserved = 0;
    // Two full matrices of 32-bit cells grow with the product of the lengths (gigabytes for the middle of two
    // haplotypes of a long window); the bounded fill gives the same alignment and flags in about their length.
    const int64_t cells = (int64_t)refLen * altLen;
    // Small pairs go straight to the full matrices: 255 x 256 = 65280 cells stays below the limit
    // of 65536, while 256 x 256 reaches it. The product is formed in 64 bits so long inputs cannot
    // overflow it. When alignBounded returns false, the full fill takes over.
    if (cells >= (1 << 16) && alignBounded(result, ref, refLen, alt, altLen, param, strategy, true, cells)) return;
    alignFull(result, ref, refLen, alt, altLen, param, strategy, true);
}

// ---- anchored prefix aligner ----------------------------------------------------------------------------------

namespace {

// Whether the indel that opens the CIGAR could move one letter left into an anchor of a letters.
bool prefixTest(const Cigar& c, const char* R, const char* A, int a) {
    // An empty anchor has no letter to compare, and testing for it here keeps R[a - 1] from
    // reading before the sequence.
    if (c.empty() || a < 1) return false;
    const uint32_t code = Cigar::opCode(c[0]);
    const int L = (int)Cigar::opLength(c[0]);
    // The gap can slide left by one when the last anchor letter equals the last inserted one. With
    // R = ACGT, A = ACGTCGT and a = 4, the inserted CGT ends in T, as the anchor does, so the test
    // holds.
    if (code == Cigar::I) return R[a - 1] == A[a - 1 + L];
    if (code == Cigar::D) return A[a - 1] == R[a - 1 + L];
    return false;
}

// Whether the indel that closes the CIGAR could move one letter right into a suffix anchor of k letters.
bool suffixTest(const Cigar& c, const char* R, int n, const char* A, int m, int k) {
    if (c.empty() || k < 1) return false;
    const uint32_t code = Cigar::opCode(c.back());
    const int L = (int)Cigar::opLength(c.back());
    if (code == Cigar::I) {
        const int ri = n - k - 1, ai = m - k - L - 1;
        return ri >= 0 && ai >= 0 && R[ri] == A[ai];
    }
    if (code == Cigar::D) {
        const int ri = n - k - L - 1, ai = m - k - 1;
        return ri >= 0 && ai >= 0 && R[ri] == A[ai];
    }
    return false;
}

}  // namespace

void SWPairwiseAlignmentPrefix::align(SWPairwiseAlignmentResult& result, const char* R, int n, const char* A,
                                      int m, const Parameters& param) const {
    // Anchor letters are credited below with a flat w_match each, so parameters carrying w_matrix
    // are refused up front.
    if (param.w_matrix) throw InvalidArgument("!param.w_matrix");
    Cigar& cigar = *result.cigar;
    const bool alterPath = alterPathOptions[0] || alterPathOptions[1] || alterPathOptions[2];
    // The plain engine on the untouched sequences, used whenever anchoring does not apply. It also
    // serves when alternative paths were requested, because only the middle goes through the
    // marking aligner.
    auto fullAlignment = [&]() { SWEngine::create()->alignPair(result, R, n, A, m, param, strategy); };
    auto alignMiddle = [&](const char* r, int rn, const char* a, int an, OVERHANG_STRATEGY s) {
        if (alterPath)
            SWPairwiseAlignmentWithAlterPath(s).align(result, r, rn, a, an, param);
        else
            SWEngine::create()->alignPair(result, r, rn, a, an, param, s);
    };

    bool withSuffix;
    if (strategy == GAP_BOTH_ENDS)
        withSuffix = true;
    else if (strategy == GAP_LEADING)
        withSuffix = false;
    else if (n >= 10 && memcmp(R, kReferencePad, 10) == 0)
        withSuffix = true;
    else
        return fullAlignment();

    const int shorter = n < m ? n : m;
    int i = 0;
    while (i < shorter && R[i] == A[i]) i++;
    if (i == m) {
        cigar.append(m, Cigar::M);
        result.alignmentOffset = 0;
        return;
    }
    // The reference is used up and the rest of the alternative is an insertion. prefixTest looks
    // at the first operation, and the result already starts with M, so it gets a separate CIGAR
    // holding just the insertion.
    if (i == n) {
        cigar.append(n, Cigar::M);
        cigar.append(m - n, Cigar::I);
        // The insertion stands right after an anchor of n letters.
        Cigar ins;
        ins.append(m - n, Cigar::I);
        result.anchorIndelShift = n > 0 && prefixTest(ins, R, A, n);
        result.alignmentOffset = 0;
        return;
    }
    int a;
    // Gives back as many matched letters as the lengths differ by, so that an indel can still be
    // placed inside the matching stretch. With i = 30, n = 100 and m = 94 the anchor shrinks to
    // 24; if nothing would remain, the whole pair is aligned.
    if (trimAnchorByLengthDiff) {
        const int d = n > m ? n - m : m - n;
        if (d >= i) return fullAlignment();
        a = i - d;
    } else {
        a = i;
        if (a == 0) return fullAlignment();
    }

    int k = 0;
    if (withSuffix)
        while (k < shorter && R[n - 1 - k] == A[m - 1 - k]) k++;
    if (k > 0) {
        // In a repeat the two anchors can claim the same letters, so the prefix gives way. R =
        // CAAAG and A = CAAG share 3 letters at either end; with k = 3 the prefix drops to 4 - 3 =
        // 1, leaving one reference letter and the CIGAR 1M1D3M.
        const int a2 = a < shorter - k ? a : shorter - k;
        const int nr = n - k - a2, ma = m - k - a2;
        // An empty side means the middle is a single gap, and the aligners reject empty input.
        // Both sides cannot be empty, because equal sequences have already returned above.
        if (nr == 0) {
            cigar.append(ma, Cigar::I);
        } else if (ma == 0) {
            cigar.append(nr, Cigar::D);
        } else {
            alignMiddle(R + a2, nr, A + a2, ma, GAP_BOTH_ENDS);
            result.score += (a2 + k) * param.w_match;
        }
        // The tests look at the first and last operations of the middle, so they must run before
        // the anchors are added around it.
        const bool p = a2 > 0 && prefixTest(cigar, R, A, a2);
        const bool q = suffixTest(cigar, R, n, A, m, k);
        cigar.prepend(a2, Cigar::M);
        cigar.append(k, Cigar::M);
        result.anchorIndelShift = p || q;
        result.alignmentOffset = 0;
    } else {
        // Neither remainder is empty: the common prefix stopped short of both ends, and a is at
        // most i.
        alignMiddle(R + a, n - a, A + a, m - a, GAP_LEADING);
        const bool p = prefixTest(cigar, R, A, a);
        cigar.prepend(a, Cigar::M);
        result.anchorIndelShift = p;
        result.alignmentOffset = 0;
        // The aligner scored only the part after the anchor; the anchor's letters are added once
        // that score is in place.
        result.score += a * param.w_match;
    }
    // With fallback set, a sign that another placement may exist discards the anchored result. The
    // reset has to come first because the full alignment appends to the CIGAR.
    if (fallback && (result.alterPathSecondary || result.alterPath || result.anchorIndelShift)) {
        result.reset();
        fullAlignment();
    }
}

}  // namespace SMITHWATERMAN
