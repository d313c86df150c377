// The stitched prepared-reference aligner of the AR engines.
//
// Many alternatives (the sorted haplotypes of one region) are aligned one after the other against the same
// reference. Each alternative A (m letters, along the rows) is cut at a split row f: its prefix A[0, f) is
// aligned top-down (forward rows, the usual recurrence) and its suffix bottom-up over both sequences reversed
// (backward rows, which record every tie). Forward rows depend only on the prefix letters and backward rows only
// on the suffix letters, so the rows of the prefix an alternative shares with the previous one, and of the
// suffix it shares with the rows kept from earlier alternatives, are not computed again. The caller's split hint
// ends the forward part where the suffix shared with the next alternative starts, so that the next call finds
// those backward rows ready.
//
// The two halves are joined at the split row: every way to cross it (in H, or inside an insertion run, at each
// reference position) gives a total, and the best totals are kept. From those joins the co-optimal paths below
// the split are explored (lookahead), marking at each cell the predecessor the full traceback would prefer
// (diagonal, then insertion, then deletion; inside a gap, continuing before leaving). The end cell comes from
// where those paths reach the end lines, and the traceback follows the marks below the split and the forward
// traceback bytes above it.
//
// The result has the best score of the full alignment and its recurrence, with these differences:
//  1. between co-optimal ends on the two end lines the end is chosen by comparing the column of the
//     alternative-end with the row of the reference-end, not by the distance from the diagonal; a forward-only
//     end replaces the reference-end only when strictly nearer the diagonal;
//  2. of the co-optimal starts at the reference start inside the backward part only the one with the largest
//     alternative position is explored, so another co-optimal path may be returned;
//  3. a deletion cannot run into the reference end inside the backward part, so an alignment that ends on the
//     reference-used-up line with a deletion below the split is not found and the score can be lower;
//  4. the empty alignments at the corners (score 0) are no candidates: when every alignment scores below 0, the
//     best negative one is returned.
//
// Used for CLIP_OVERHANGS and MATCH_OVERHANGS. LOCAL, GAP_BOTH_ENDS and GAP_LEADING (whose ends the joins do not
// cover), and the switch stitch=0, run alignPair; stitch=2 computes every row on every call. The run keeps its
// own storage, so a full alignment on the same engine between two calls leaves it exact.
#include "algo/assembler/SWEngine.h"

#include "base/Exception.h"
#include "base/Switches.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace SMITHWATERMAN {

namespace {

// A check that only fails when the run's own bookkeeping is inconsistent.
[[noreturn]] void inconsistent(const char* condition) {
    throw RuntimeError(std::string("Smith-Waterman stitched alignment: internal check failed: ") + condition);
}

template <class T>
void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

inline int32_t gapCost(int32_t open, int32_t extend, int len) { return len == 0 ? 0 : open + (len - 1) * extend; }

// Mark fields of a cell: bits 0-1 for state 0, 2-3 for state 1, 4-5 for state 2; 0 unvisited, else 1 + the state
// the traceback takes at the cell.
inline int field(uint8_t mark, int state) { return mark >> (2 * state) & 3; }
inline void setField(uint8_t& mark, int state, int value) {
    mark = (uint8_t)((mark & ~(3 << (2 * state))) | value << (2 * state));
}

}  // namespace

bool SWEngineAR::stitching() const {
    return startupSwitches().stitch != 0 && (strategy_ == CLIP_OVERHANGS || strategy_ == MATCH_OVERHANGS);
}

void SWEngineAR::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy) {
    SWEngineBase::init(ref, refLen, maxAltLen, param, strategy);
    cachedPrefix_ = cachedSuffix_ = previousLen_ = 0;
    if (!stitching() || refLen < 1 || maxAltLen < 1) return;
    const Parameters& p = *param;
    const int n = refLen;
    const size_t rows = (size_t)maxAltLen + 1;
    // The free ends cost nothing on any side.
    altOpen_ = altExtend_ = 0;
    vectorRows_ = lanes_ != 0 && detail::vectorSafe(p);
    if (!vectorRows_) {
        grow(fwdH_, rows * n);
        grow(fwdGap_, rows * n);
    }
    grow(bwdH_, rows * n);
    grow(bwdGap_, rows * n);
    grow(rowEnd_, rows);
    grow(fwdTrace_, (size_t)maxAltLen * n + 8);
    grow(bwdTrace_, (size_t)maxAltLen * n);
    grow(marks_, (size_t)maxAltLen * n);
    grow(edgeSeen_, (size_t)maxAltLen + n + 2);
    prefix_.resize(maxAltLen);
    suffix_.resize(maxAltLen);
    steps_.reserve((size_t)n + maxAltLen);
    detail::buildProfile(run_, ref, n, p);
    for (int c = 0; c < n; c++) {
        bwdH_[c] = 0;
        bwdGap_[c] = 0;
    }
    if (!vectorRows_) {
        for (int c = 0; c < n; c++) {
            fwdH_[c] = 0;
            fwdGap_[c] = p.w_open;
        }
    } else {
        const size_t nk = ((size_t)n + 7) / 8;
        grow(fwdH16_, rows * nk * 8);
        grow(fwdGap16_, rows * nk * 8);
        grow(fwdBase_, rows * nk);
        detail::prepareVectorRows(lanes_ == 4, run_, fwdH16_.data(), fwdGap16_.data(), fwdBase_.data(), n, p,
                                  strategy);
    }
}

// H at position (row, col): row alternative and col reference letters consumed, col >= 1.
int32_t SWEngineAR::forwardH(int row, int col) const {
    const int n = refLen_;
    if (!vectorRows_) return fwdH_[(size_t)row * n + col - 1];
    const size_t nk = ((size_t)n + 7) / 8;
    return fwdBase_[row * nk + (col - 1) / 8] + fwdH16_[row * nk * 8 + col - 1];
}

// The insertion run that consumed A[row - 1] with col reference letters consumed (row, col >= 1).
int32_t SWEngineAR::forwardGap(int row, int col) const {
    const int n = refLen_;
    if (!vectorRows_) return fwdGap_[(size_t)(row - 1) * n + col - 1];
    const size_t nk = ((size_t)n + 7) / 8;
    return fwdBase_[(row - 1) * nk + (col - 1) / 8] + fwdGap16_[(row - 1) * nk * 8 + col - 1];
}

// Forward cell rows from .. to-1: the AR recurrence with the traceback byte of the full alignment.
void SWEngineAR::fillForwardRows(const char* alt, int from, int to) {
    const Parameters& p = *param_;
    const int n = refLen_;
    if (vectorRows_) {
        detail::fillVectorRows(lanes_ == 4, run_, fwdH16_.data(), fwdGap16_.data(), fwdBase_.data(), rowEnd_.data(),
                               fwdTrace_.data(), alt, from, to, n, p, strategy_);
        return;
    }
    const int32_t open = p.w_open, ext = p.w_extend;
    for (int r = from; r < to; r++) {
        const int32_t* prof = &run_.profile[(size_t)detail::profileRow(p, alt[r]) * n];
        const int32_t* up = &fwdH_[(size_t)r * n];
        const int32_t* cgIn = &fwdGap_[(size_t)r * n];
        int32_t* H = &fwdH_[(size_t)(r + 1) * n];
        int32_t* cgOut = &fwdGap_[(size_t)(r + 1) * n];
        uint8_t* tb = &fwdTrace_[(size_t)r * n];
        int32_t diagPrev = gapCost(altOpen_, altExtend_, r);
        int32_t RG = gapCost(altOpen_, altExtend_, r + 1) + open;
        for (int c = 0; c < n; c++) {
            const int32_t diag = diagPrev + prof[c];
            diagPrev = up[c];
            const int32_t cg = cgIn[c];
            const int c1 = diag < cg;
            const int32_t m1 = c1 ? cg : diag;
            const int c2 = m1 < RG;
            const int32_t h = c2 ? RG : m1;
            const int32_t opened = h + open;
            const int oc = cg + ext < opened;
            cgOut[c] = oc ? opened : cg + ext;
            const int orow = RG + ext < opened;
            RG = orow ? opened : RG + ext;
            H[c] = h;
            tb[c] = (uint8_t)(c1 ^ 3 * c2 ^ 7 * oc ^ 15 * orow);
        }
        rowEnd_[r] = H[n - 1];
    }
}

// Backward rows from .. to-1 (row g holds A[m-1-g]; backward column k is R[n-1-k]). Each byte records every
// candidate that achieves the cell's H (bits 0-2: diagonal, insertion, deletion) and how the insertion (bits
// 3-4) and deletion (bits 5-6) values passed on are achieved (by this cell's H, by extending the run).
void SWEngineAR::fillBackwardRows(const char* alt, int m, int from, int to) {
    const Parameters& p = *param_;
    const int n = refLen_, maxLen = maxAltLen_;
    const int32_t open = p.w_open, ext = p.w_extend;
    for (int g = from; g < to; g++) {
        const int32_t* prof = &run_.profile[(size_t)detail::profileRow(p, alt[m - 1 - g]) * n];
        const int32_t* up = &bwdH_[(size_t)g * n];
        const int32_t* gapIn = &bwdGap_[(size_t)g * n];
        int32_t* H = &bwdH_[(size_t)(g + 1) * n];
        int32_t* gapOut = &bwdGap_[(size_t)(g + 1) * n];
        uint8_t* tb = &bwdTrace_[(size_t)g * n];
        int32_t diagPrev = gapCost(altOpen_, altExtend_, g);
        int32_t run = -(1 << 30);
        for (int k = 0; k < n; k++) {
            const int32_t diag = diagPrev + prof[n - 1 - k];
            diagPrev = up[k];
            const int32_t ins = gapIn[k] + open, del = run + open;
            int32_t h = diag >= ins ? diag : ins;
            if (del >= h) h = del;
            const int32_t gapExt = gapIn[k] + ext, runExt = run + ext;
            const int32_t g2 = std::max(h, gapExt), r2 = std::max(h, runExt);
            tb[k] = (uint8_t)((diag == h) | (ins == h) << 1 | (del == h) << 2 | (h == g2) << 3 | (gapExt == g2) << 4 |
                              (h == r2) << 5 | (runExt == r2) << 6);
            H[k] = h;
            gapOut[k] = g2;
            run = r2;
        }
        rowEnd_[maxLen - 1 - g] = H[n - 1];
    }
}

// Explores the co-optimal paths below the split from the join steps in steps_, marking the preferred
// predecessors. R: the last alternative row of the best end on the reference-end line (-1: none reached);
// S: the largest last reference column of an end on the alternative-end line (-1: none).
void SWEngineAR::lookahead(int m, int split, int& R, int& S) {
    const int n = refLen_;
    const bool dbg = startupSwitches().swdbg != 0;
    R = S = -1;
    std::fill(edgeSeen_.begin(), edgeSeen_.begin() + m + n + 2, 0);
    auto mark = [&](int r, int c) -> uint8_t& { return marks_[(size_t)r * n + c]; };
    while (!steps_.empty()) {
        int r = steps_.back().row;
        const int c = steps_.back().col, s = steps_.back().state;
        steps_.pop_back();
        if (r == m || c == n) {
            // A path that reaches the alternative end without a reference letter (an insertion run down the
            // reference start), or the reference end without an alternative letter, aligns nothing: no end.
            if ((r == m && c == 0) || (c == n && r == 0)) continue;
            if (s == 1) {
                if (r < m) {  // the join at the reference end: the remaining letters are a trailing insertion
                    for (int k = r - 1; k <= m - 2; k++) setField(mark(k, c - 1), 1, 2);
                    r = m;
                }
                uint8_t& mk = mark(r - 1, c - 1);
                if (field(mk, 0) != 1) setField(mk, 0, 2);
            } else if (s == 2) {
                uint8_t& mk = mark(r - 1, n - 1);
                if (field(mk, 0) == 0) setField(mk, 0, 3);
            }
            if (dbg) fprintf(stderr, "* %3d,%3d %d\n", r, c, s);
            if (r == m) S = std::max(S, c - 1);
            if (c == n && (R < 0 || std::abs(r - n) < std::abs(R - (n - 1)))) R = r - 1;
            continue;
        }
        const bool inner = r > split && c > 0;
        if (!inner) {
            // Steps on the split row and the reference-start column are not deduplicated by marks; the same
            // step explored twice has the same effect, so each is explored once.
            uint8_t& seen = edgeSeen_[c == 0 ? r : m + 1 + c];
            if (seen >> s & 1) continue;
            seen |= (uint8_t)(1 << s);
        }
        const uint8_t b = bwdTrace_[(size_t)(m - 1 - r) * n + (n - 1 - c)];
        if (dbg) {
            auto bit = [&](int k, char letter) { return b >> k & 1 ? letter : '.'; };
            fprintf(stderr, "  %3d,%3d %d %c%c|%c%c|%c%c%c\n", r, c, s, bit(6, 'D'), bit(5, 'M'), bit(4, 'I'),
                    bit(3, 'M'), bit(2, 'D'), bit(1, 'I'), bit(0, 'M'));
        }
        auto push = [&](int rr, int cc, int ss) { steps_.push_back({rr, cc, ss}); };
        switch (s) {
        case 0:
            if (!(b & 7)) inconsistent("b & 7");
            if (b & 1) {
                uint8_t& mk = mark(r, c);
                if (field(mk, 0) == 0) push(r + 1, c + 1, 0);
                setField(mk, 0, 1);
            }
            if (b & 2) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 1) == 0) {
                        push(r + 1, c, 1);
                        setField(mk, 1, 1);
                    }
                } else {
                    push(r + 1, c, 1);
                }
            }
            if (b & 4) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 2) == 0) {
                        push(r, c + 1, 2);
                        setField(mk, 2, 1);
                    }
                } else {
                    push(r, c + 1, 2);
                }
            }
            break;
        case 1:
            if (!(b & 24)) inconsistent("b & 24");
            if (b & 8) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 0) == 0) push(r, c, 0);
                    if (field(mk, 0) != 1) setField(mk, 0, 2);
                } else {
                    push(r, c, 0);
                }
            }
            if (b & 16) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 1) == 0) push(r + 1, c, 1);
                    setField(mk, 1, 2);
                } else {
                    push(r + 1, c, 1);
                }
            }
            break;
        case 2:
            if (!(b & 96)) inconsistent("b & 96");
            if (b & 32) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 0) == 0) {
                        push(r, c, 0);
                        setField(mk, 0, 3);
                    }
                } else {
                    push(r, c, 0);
                }
            }
            if (b & 64) {
                if (inner) {
                    uint8_t& mk = mark(r - 1, c - 1);
                    if (field(mk, 2) == 0) push(r, c + 1, 2);
                    setField(mk, 2, 3);
                } else {
                    push(r, c + 1, 2);
                }
            }
            break;
        default:
            inconsistent("0");
        }
    }
}

// Builds the CIGAR from the end cell (endRow, endCol): the marks below the split, the forward traceback bytes
// above it. Returns the alignment offset; endRow becomes the reported end row.
int SWEngineAR::backtrack(int m, int endRow, int endCol, int split, Cigar& cigar) {
    const int n = refLen_;
    const bool dbg = startupSwitches().swdbg != 0;
    const uint32_t ops[3] = {Cigar::M, Cigar::I, Cigar::D};
    if (endRow < m - 1) cigar.append(m - 1 - endRow, strategy_ == MATCH_OVERHANGS ? Cigar::M : Cigar::S);
    int r = endRow, c = endCol, state = 0;
    while (r >= 0 && c >= 0) {
        int next;
        if (r >= split) {
            const uint8_t mk = marks_[(size_t)r * n + c];
            const int v = field(mk, state);
            next = v == 1 && state != 0 ? field(mk, 0) - 1 : v - 1;
            if (dbg) {
                static const char kLetters[] = ".MID";
                fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", r, c, state, kLetters[field(mk, 2)],
                        kLetters[field(mk, 1)], kLetters[field(mk, 0)]);
            }
            if (next < 0) inconsistent("new_state >= 0");
        } else {
            const int t = kDecodeAR[fwdTrace_[(size_t)r * n + c] & 15];
            if (dbg) {
                static const char kLetters[] = "MID.";
                fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", r, c, state, kLetters[t >> 4 & 3], kLetters[t >> 2 & 3],
                        kLetters[t & 3]);
            }
            next = t >> (2 * state) & 3;
            if (next == 0 && state != 0) next = t & 3;
        }
        cigar.append(1, ops[next]);
        if (next <= 1) r--;
        if (next != 1) c--;
        state = next;
    }
    // r and c are the last alternative and reference indices left before the alignment.
    if (strategy_ == MATCH_OVERHANGS) {
        if (r < 0) return c + 1;
        cigar.append(r + 1, Cigar::M);
        return -(r + 1);
    }
    if (r >= 0) cigar.append(r + 1, Cigar::S);
    return c < 0 ? 0 : c + 1;
}

void SWEngineAR::align(const char* alt, int m, SWPairwiseAlignmentResult& result, int splitHint) {
    if (m > maxAltLen_) throw InvalidArgument("alt_len <= max_len");
    if (!stitching()) {
        alignPair(result, ref_, refLen_, alt, m, *param_, strategy_);
        return;
    }
    checkLengths(refLen_, m);
    const int n = refLen_, maxLen = maxAltLen_;
    const long stitch = startupSwitches().stitch;
    const bool dbg = startupSwitches().swdbg != 0;

    // 1. Reuse and split.
    int o = 0, t = 0;
    if (stitch == 1 && previousLen_ > 0) {
        const int po = std::min(m, cachedPrefix_), qt = std::min(m, cachedSuffix_);
        while (o < po && prefix_[o] == alt[o]) o++;
        while (t < qt && suffix_[t] == alt[m - 1 - t]) t++;
    }
    int f, b;
    if (o + t >= m) {
        f = o;
        b = m - o;
    } else {
        const int d = m - t, h = splitHint;
        int fwdTo, bwdTo;
        if (h < 0 || h >= d) {
            f = fwdTo = d;
            b = bwdTo = t;
        } else if (o < h) {
            f = fwdTo = h;
            b = bwdTo = m - h;
        } else {
            f = fwdTo = o;
            b = bwdTo = m - o;
        }
        fillForwardRows(alt, o, fwdTo);
        fillBackwardRows(alt, m, t, bwdTo);
        std::copy(alt + o, alt + f, prefix_.begin() + o);
        for (int g = t; g < b; g++) suffix_[g] = alt[m - 1 - g];
        cachedPrefix_ = f;
        cachedSuffix_ = b;
        previousLen_ = m;
    }
    std::fill(marks_.begin() + (size_t)f * n, marks_.begin() + (size_t)m * n, 0);

    // 4. Joins at the split row: only the best totals are kept.
    int64_t best = INT64_MIN;
    steps_.clear();
    auto offer = [&](int64_t total, int r, int c, int s) {
        if (total < best) return;
        if (total > best) {
            best = total;
            steps_.clear();
        }
        steps_.push_back({r, c, s});
        if (dbg) fprintf(stderr, "> %3d %3d %d %lld\n", r, c, s, (long long)total);
    };
    auto bwdH = [&](int r, int c) { return (int64_t)bwdH_[(size_t)(m - r) * n + (n - 1 - c)]; };
    auto bwdGap = [&](int r, int c) { return (int64_t)bwdGap_[(size_t)(m - r) * n + (n - 1 - c)]; };
    // A forward-only end on the reference-end line (the free ends): the best last-column H above the split.
    int64_t I = INT64_MIN;
    int J = -1;
    for (int r = 0; r < f; r++) {
        const int32_t v = rowEnd_[r];
        if (J < 0 || v > I || (v == I && std::abs(r - (n - 1)) < std::abs(J - (n - 1)))) {
            I = v;
            J = r;
        }
    }
    // An alignment starting at the reference start inside the backward part: the shortest of the best.
    if (b > 0) {
        int bestG = 0;
        for (int g = 1; g < b; g++)
            if (rowEnd_[maxLen - 1 - g] > rowEnd_[maxLen - 1 - bestG]) bestG = g;
        offer(rowEnd_[maxLen - 1 - bestG], m - 1 - bestG, 0, 0);
    }
    for (int c = 1; c < n; c++) offer((f == 0 ? 0 : (int64_t)forwardH(f, c)) + bwdH(f, c), f, c, 0);
    if (f > 0)
        offer(gapCost(altOpen_, altExtend_, f) + bwdGap(f, 0), f, 0, 1);
    else
        offer(bwdH(0, 0), 0, 0, 0);
    if (f > 0)
        for (int c = 1; c < n; c++) offer((int64_t)forwardGap(f, c) + bwdGap(f, c), f, c, 1);
    // At the reference end: with backward rows the remaining letters are a trailing overhang, which with free
    // ends costs nothing and is no insertion; that end is the forward-only end of row f - 1, covered above.
    if (b == 0) offer(forwardH(f, n), f, n, 0);

    // 5 and 6. The end cell.
    int endRow, endCol;
    int64_t score;
    if (J >= 0 && I > best) {
        endRow = J;
        endCol = n - 1;
        score = I;
    } else {
        int R, S;
        lookahead(m, f, R, S);
        if (J >= 0 && I == best && (R < 0 || std::abs(J - (n - 1)) < std::abs(R - (n - 1)))) R = J;
        if (R < 0 && S < 0) {
            // Every best join leads only to an empty alignment at a corner: the full alignment decides.
            alignPair(result, ref_, refLen_, alt, m, *param_, strategy_);
            return;
        }
        if (R < 0 || (S >= 0 && S <= R)) {
            endRow = m - 1;
            endCol = S;
        } else {
            endRow = R;
            endCol = n - 1;
        }
        score = best;
        if (dbg) fprintf(stderr, "< %3d %3d %d %lld\n", R, S, f, (long long)best);
    }

    // 7. Traceback.
    const int offset = backtrack(m, endRow, endCol, f, *result.cigar);
    result.cigar->reverse();
    result.score = (int32_t)score;
    result.alignmentOffset = offset;
    result.refEnd = endCol + 1;
    result.altEnd = endRow + 1;
}

}  // namespace SMITHWATERMAN
