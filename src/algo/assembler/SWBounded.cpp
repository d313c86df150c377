#include "algo/assembler/SWBounded.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace SMITHWATERMAN {

namespace {

constexpr int32_t kDead = -(1 << 29);  // a dropped or absent state; far below any reachable score

// Trace byte of a cell: the choice (0 diagonal, 1 insertion, 2 deletion), a start cell of LOCAL, a diagonal
// tied with the larger gap value, and whether the cell's deletion and insertion values extend a gap.
constexpr uint8_t kChoice = 3, kStart = 4, kTie = 8, kDelExt = 16, kInsExt = 32;

template <OVERHANG_STRATEGY s>
struct Bound {
    int n, m;
    int32_t match, gap;  // most a pair and a gap letter can add
    // The most a path from (i, j) can still gain.
    int32_t operator()(int i, int j) const {
        const int dn = n - i, dm = m - j;
        int32_t b = match * std::min(dn, dm);
        if constexpr (s == GAP_BOTH_ENDS) b += gap * std::abs(dn - dm);
        if constexpr (s == GAP_LEADING) {
            if (dm > dn) b += gap * (dm - dn);
        }
        return b;
    }
};

inline int32_t boundaryValue(const Parameters& p, OVERHANG_STRATEGY s, int len) {
    if (len == 0 || (s != GAP_BOTH_ENDS && s != GAP_LEADING)) return 0;
    return p.w_open + (len - 1) * p.w_extend;
}

inline int32_t pair(const Parameters& p, char a, char b) { return a == b ? p.w_match : p.w_mismatch; }

// Score of a best alignment restricted to the diagonals j - i in [lo, hi], by the strategy's end rule (any
// in-band end cell; no tie rules needed for a bound). kDead when the band holds no complete alignment.
int32_t bandScore(const char* ref, int n, const char* alt, int m, const Parameters& p, OVERHANG_STRATEGY s,
                  int lo, int hi) {
    const int W = hi - lo + 1;
    // Cell (i, j) at slot j - i - lo of row i.
    std::vector<int32_t> H(W + 2, kDead), Hn(W + 2, kDead), D(W + 2, kDead), Dn(W + 2, kDead);
    auto slot = [&](int i, int j) { return j - i - lo; };
    int32_t best = kDead;
    auto end = [&](int i, int j, int32_t v) {
        if (s == GAP_BOTH_ENDS ? (i == n && j == m) : s == GAP_LEADING ? j == m : (i == n || j == m))
            best = std::max(best, v);
    };
    for (int j = std::max(0, lo); j <= std::min(m, hi); j++) {
        H[slot(0, j)] = boundaryValue(p, s, j);
        D[slot(0, j)] = H[slot(0, j)] + p.w_open;
        end(0, j, H[slot(0, j)]);
    }
    for (int i = 1; i <= n; i++) {
        std::fill(Hn.begin(), Hn.end(), kDead);
        std::fill(Dn.begin(), Dn.end(), kDead);
        int32_t F = kDead;
        const int jlo = std::max(0, i + lo), jhi = std::min(m, i + hi);
        for (int j = jlo; j <= jhi; j++) {
            const int k = slot(i, j);
            int32_t h;
            if (j == 0) {
                h = boundaryValue(p, s, i);
            } else {
                // Diagonal from (i-1, j-1): same slot; the deletion from (i-1, j): slot + 1.
                const int32_t diag = H[k] + pair(p, ref[i - 1], alt[j - 1]);
                const int32_t del = k + 1 < W ? D[k + 1] : kDead;
                h = std::max(diag, std::max(F, del));
                h = std::max(h, kDead);
            }
            Hn[k] = h;
            Dn[k] = std::max(k + 1 < W ? D[k + 1] + p.w_extend : kDead, h + p.w_open);
            F = std::max(F + p.w_extend, h + p.w_open);
            F = std::max(F, kDead);
            end(i, j, h);
        }
        std::swap(H, Hn);
        std::swap(D, Dn);
    }
    return best;
}

// A LOCAL lower bound: the best ungapped stretch on the few diagonals with the most shared 12-mers.
int32_t seedScore(const char* ref, int n, const char* alt, int m, const Parameters& p) {
    constexpr int K = 12;
    if (n < K || m < K) return kDead;
    auto code = [](char c) -> int {
        switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return -1;
        }
    };
    auto kmers = [&](const char* s, int len, std::vector<uint64_t>& out) {
        // (key << 32 | position); keys of k-mers with other letters are skipped.
        uint32_t key = 0;
        int valid = 0;
        for (int i = 0; i < len; i++) {
            const int c = code(s[i]);
            if (c < 0) {
                valid = 0;
                continue;
            }
            key = ((key << 2) | (uint32_t)c) & ((1u << (2 * K)) - 1);
            if (++valid >= K) out.push_back((uint64_t)key << 32 | (uint32_t)(i - K + 1));
        }
    };
    // The records of one window are all aligned against the same reference: its sorted k-mers are kept, with
    // an open-addressing table from each key to its first entry.
    struct RefKmers {
        std::string bases;
        std::vector<uint64_t> keys;
        std::vector<int32_t> slots;  // index in keys of a key's first entry; -1 empty
        uint32_t mask = 0;
        static uint32_t hash(uint64_t key) { return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 40); }
        // Index of key's first entry in keys, or keys.size().
        size_t find(uint64_t key) const {
            for (uint32_t h = hash(key) & mask;; h = (h + 1) & mask) {
                const int32_t e = slots[h];
                if (e < 0) return keys.size();
                if ((keys[(size_t)e] >> 32) == key) return (size_t)e;
            }
        }
    };
    static thread_local RefKmers cached;
    if (cached.bases.size() != (size_t)n || memcmp(cached.bases.data(), ref, (size_t)n) != 0) {
        cached.bases.assign(ref, (size_t)n);
        cached.keys.clear();
        kmers(ref, n, cached.keys);
        std::sort(cached.keys.begin(), cached.keys.end());
        size_t size = 16;
        while (size < 2 * cached.keys.size()) size *= 2;
        cached.slots.assign(size, -1);
        cached.mask = (uint32_t)size - 1;
        for (size_t e = 0; e < cached.keys.size(); e++) {
            const uint64_t key = cached.keys[e] >> 32;
            if (e > 0 && (cached.keys[e - 1] >> 32) == key) continue;
            uint32_t h = RefKmers::hash(key) & cached.mask;
            while (cached.slots[h] >= 0) h = (h + 1) & cached.mask;
            cached.slots[h] = (int32_t)e;
        }
    }
    const std::vector<uint64_t>& r = cached.keys;
    static thread_local std::vector<uint64_t> a;
    a.clear();
    kmers(alt, m, a);
    static thread_local std::vector<int> votes;
    votes.assign((size_t)n + m + 1, 0);  // per diagonal i - j + m
    for (uint64_t x : a) {
        const uint64_t key = x >> 32;
        auto it = r.begin() + (std::ptrdiff_t)cached.find(key);
        int hits = 0;
        for (; it != r.end() && (*it >> 32) == key && hits < 8; ++it, ++hits)
            votes[(size_t)((int)(uint32_t)*it - (int)(uint32_t)x + m)]++;
    }
    std::vector<int> diags;
    for (int d = 0; d < (int)votes.size(); d++)
        if (votes[d] > 0) diags.push_back(d);
    std::sort(diags.begin(), diags.end(), [&](int x, int y) { return votes[x] != votes[y] ? votes[x] > votes[y] : x < y; });
    if (diags.size() > 4) diags.resize(4);
    int32_t best = kDead;
    for (int d : diags) {
        const int off = d - m;  // i - j
        int i = std::max(0, off), j = i - off;
        int32_t run = 0;
        for (; i < n && j < m; i++, j++) {
            run = std::max(0, run) + pair(p, ref[i], alt[j]);
            best = std::max(best, run);
        }
    }
    return best;
}

}  // namespace

bool engineScoresBytes(const char* s, int n) {
    for (int i = 0; i < n; i++) {
        const char c = s[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') return false;
    }
    return true;
}

namespace {

// The bounded alignment for one strategy (a compile-time constant, so that the cell loop carries no strategy
// tests).
template <OVERHANG_STRATEGY s>
bool alignBoundedFor(SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt, int m,
                     const Parameters& p, bool marks, int64_t maxCells) {
    if (n < 1 || m < 1 || p.w_matrix) return false;
    // Scores stay far from the dead value.
    const int64_t span = (int64_t)std::max(n, m) * std::max({std::abs((int64_t)p.w_match),
                                                              std::abs((int64_t)p.w_mismatch),
                                                              std::abs((int64_t)p.w_open), std::abs((int64_t)p.w_extend)});
    if (span >= (1 << 27)) return false;

    // The score of some alignment: a lower bound of the best.
    int32_t L;
    if (s == LOCAL) {
        L = seedScore(ref, n, alt, m, p);
    } else {
        const int d = m - n;
        const int lo = std::min(0, d) - 16, hi = std::max(0, d) + 16;
        if ((int64_t)(hi - lo + 1) * n > maxCells) return false;
        L = bandScore(ref, n, alt, m, p, s, lo, hi);
    }
    if (L <= kDead / 2) return false;
    if ((s == LOCAL || s == CLIP_OVERHANGS) && L <= 0) return false;
    const Bound<s> ub{n, m, std::max(0, p.w_match), std::max(p.w_open, p.w_extend)};
    constexpr bool local = s == LOCAL;
    if (local && p.w_match > 0) {
        // Every cell from which w_match per remaining pair still reaches L is a live start cell: when they alone
        // exceed the limit, decline before filling.
        const int64_t t = ((int64_t)L + p.w_match - 1) / p.w_match;
        const int64_t starts = std::max<int64_t>(0, n - t + 1) * std::max<int64_t>(0, m - t + 1);
        if (starts > maxCells / 2) return false;
    }

    // Working storage, kept per thread: a window's records are aligned one after another.
    struct Scratch {
        std::vector<int32_t> Hp, Hc, Del, lastCol, lastRow;
        std::vector<uint8_t> delExt;
        std::unique_ptr<uint8_t[]> trace;
        size_t capacity = 0;
        std::vector<int64_t> rowOff;
        std::vector<int> rowLo, rowHi;
    };
    static thread_local Scratch sc;
    std::vector<int32_t>& Hp = sc.Hp;
    std::vector<int32_t>& Hc = sc.Hc;
    std::vector<int32_t>& Del = sc.Del;
    Hp.assign((size_t)m + 1, kDead);
    Hc.assign((size_t)m + 1, kDead);
    Del.assign((size_t)m + 1, kDead);
    std::vector<uint8_t>& delExt = sc.delExt;
    delExt.assign((size_t)m + 1, 0);
    // The trace bytes of the filled cells, row after row (a row reserves m + 1 bytes and keeps what it fills).
    std::unique_ptr<uint8_t[]>& trace = sc.trace;
    size_t used = 0;
    size_t& capacity = sc.capacity;
    std::vector<int64_t>& rowOff = sc.rowOff;
    rowOff.assign((size_t)n + 1, 0);
    std::vector<int>& rowLo = sc.rowLo;
    std::vector<int>& rowHi = sc.rowHi;
    rowLo.assign((size_t)n + 1, 1);
    rowHi.assign((size_t)n + 1, 0);
    std::vector<int32_t>& lastCol = sc.lastCol;
    std::vector<int32_t>& lastRow = sc.lastRow;
    lastCol.assign((size_t)n + 1, kDead);
    lastRow.assign((size_t)m + 1, kDead);

    // Row 0: the boundary.
    int plo = m + 1, phi = -1;
    for (int j = 0; j <= m; j++) {
        const int32_t h = boundaryValue(p, s, j);
        if (h + ub(0, j) >= L) {
            Hp[j] = h;
            plo = std::min(plo, j);
            phi = j;
        }
        const int32_t dv = h + p.w_open;
        Del[j] = dv + ub(1, j) >= L ? dv : kDead;
        delExt[j] = 0;
        if (Del[j] != kDead) {
            plo = std::min(plo, j);
            phi = std::max(phi, j);
        }
    }
    lastCol[0] = Hp[m];
    if (n == 0) lastRow = Hp;
    int bestI = 0, bestJ = 0;
    int32_t best = 0;

    for (int i = 1; i <= n; i++) {
        const int32_t h0 = boundaryValue(p, s, i);
        const bool alive0 = h0 + ub(i, 0) >= L;
        int lo = m + 1, hi = -1;
        if (alive0) lo = hi = 0;
        Hc[0] = alive0 ? h0 : kDead;
        const int jstart = (alive0 || plo == 0) ? 1 : std::max(1, plo);
        rowLo[i] = jstart;
        rowOff[i] = (int64_t)used;
        if ((int64_t)used + (m + 1) > maxCells) return false;
        if (used + (size_t)(m + 1) > capacity) {
            const size_t grown = std::max(2 * capacity, used + (size_t)(m + 1));
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
            if (used) memcpy(bigger.get(), trace.get(), used);
            trace = std::move(bigger);
            capacity = grown;
        }
        uint8_t* tb = trace.get() + used - jstart;
        int32_t F = alive0 ? h0 + p.w_open : kDead;
        if (F != kDead && F + ub(i, 1) < L) F = kDead;
        bool fExt = false;
        const char r = ref[i - 1];
        int j = jstart;
        for (; j <= m; j++) {
            if (j > phi + 1 && F == kDead) break;
            const bool inPrev = j >= plo && j <= phi;
            const bool diagPrev = j - 1 >= plo && j - 1 <= phi;
            const int32_t diag = diagPrev && Hp[j - 1] != kDead ? Hp[j - 1] + pair(p, r, alt[j - 1]) : kDead;
            const int32_t del = inPrev ? Del[j] : kDead;
            const bool dExt = inPrev && delExt[j];
            const int32_t ins = F;
            const bool c1 = diag < ins;
            const int32_t m1 = c1 ? ins : diag;
            const bool c2 = m1 < del;
            int32_t h = c2 ? del : m1;
            uint8_t b = (uint8_t)(c2 ? 2 : c1 ? 1 : 0);
            if (local && h <= 0) {
                h = 0;
                b |= kStart;
            }
            if (!c1 && !c2 && diag == std::max(del, ins)) b |= kTie;
            if (dExt) b |= kDelExt;
            if (fExt) b |= kInsExt;
            tb[j] = b;
            if (h <= kDead / 2 || h + ub(i, j) < L) h = kDead;
            Hc[j] = h;
            // The gap values leaving this cell: down (the next row) and right.
            int32_t opened = h == kDead ? kDead : h + p.w_open;
            int32_t extended = del == kDead ? kDead : del + p.w_extend;
            int32_t nd = extended < opened ? opened : extended;
            const bool ndExt = !(extended < opened) && extended != kDead;
            if (nd <= kDead / 2 || i == n || nd + ub(i + 1, j) < L) nd = kDead;
            Del[j] = nd;
            delExt[j] = ndExt;
            extended = F == kDead ? kDead : F + p.w_extend;
            F = extended < opened ? opened : extended;
            fExt = !(extended < opened) && extended != kDead;
            if (F <= kDead / 2 || j == m || F + ub(i, j + 1) < L) F = kDead;
            if (h != kDead || nd != kDead) {
                lo = std::min(lo, j);
                hi = j;
            }
            if (local && h != kDead && h >= best) {
                if (h > best || std::abs(i - j) < std::abs(bestI - bestJ)) {
                    best = h;
                    bestI = i;
                    bestJ = j;
                }
            }
            if (j == m) lastCol[i] = h;
        }
        rowHi[i] = j - 1;
        used += (size_t)std::max(0, j - jstart);
        if (i == n) {
            for (int x = 0; x <= m; x++) lastRow[x] = kDead;
            lastRow[0] = Hc[0];
            for (int x = jstart; x <= j - 1; x++) lastRow[x] = Hc[x];
        }
        // The next row reads Hp, Del and delExt only over this row's live columns, all written above.
        std::swap(Hp, Hc);
        plo = lo;
        phi = hi;
    }

    // End cell, as the reference-rows engines choose it.
    int ei, ej;
    int32_t score;
    if (s == GAP_BOTH_ENDS) {
        ei = n;
        ej = m;
        score = lastCol[n];
    } else if (local) {
        ei = bestI;
        ej = bestJ;
        score = best;
    } else {
        ei = 0;
        ej = m;
        score = lastCol[0];
        for (int i = 1; i <= n; i++)
            if (lastCol[i] >= score) {
                score = lastCol[i];
                ei = i;
            }
        if (s == CLIP_OVERHANGS)
            for (int j = 1; j <= m; j++)
                if (lastRow[j] > score || (lastRow[j] == score && std::abs(n - j) < std::abs(ei - ej))) {
                    score = lastRow[j];
                    ei = n;
                    ej = j;
                }
    }
    if (score < L) return false;  // cannot happen: a best alignment scores at least L

    Cigar cigar;
    if (ej < m && (s == CLIP_OVERHANGS || local)) cigar.append(m - ej, Cigar::S);
    int i = ei, j = ej, state = 0;
    uint8_t alterPath = 0;
    while (i >= 1 && j >= 1) {
        if (j < rowLo[i] || j > rowHi[i]) return false;  // a best path left the filled cells: cannot happen
        const uint8_t b = trace[(size_t)(rowOff[i] + (j - rowLo[i]))];
        if (local && (b & kStart)) break;
        if (state == 0) {
            const int choice = b & kChoice;
            if (choice == 1 || (choice == 0 && (b & kTie))) alterPath = 1;
            if (choice == 0) {
                cigar.append(1, Cigar::M);
                i--;
                j--;
                continue;
            }
            state = choice;
        }
        if (state == 1) {
            cigar.append(1, Cigar::I);
            state = (b & kInsExt) ? 1 : 0;
            j--;
        } else {
            cigar.append(1, Cigar::D);
            state = (b & kDelExt) ? 2 : 0;
            i--;
        }
    }
    int offset;
    if (s == GAP_BOTH_ENDS || s == GAP_LEADING) {
        if (i > 0)
            cigar.append(i, Cigar::D);
        else if (j > 0)
            cigar.append(j, Cigar::I);
        offset = 0;
    } else {
        if (j > 0) cigar.append(j, Cigar::S);
        offset = i;
    }
    cigar.reverse();
    for (uint32_t op : cigar) result.cigar->append(Cigar::opLength(op), Cigar::opCode(op));
    result.score = score;
    result.refEnd = ei;
    result.altEnd = ej;
    result.alignmentOffset = offset;
    if (marks && alterPath) result.alterPath = 1;
    return true;
}

}  // namespace

bool alignBounded(SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt, int m,
                  const Parameters& p, OVERHANG_STRATEGY s, bool marks, int64_t maxCells) {
    switch (s) {
    case CLIP_OVERHANGS: return alignBoundedFor<CLIP_OVERHANGS>(result, ref, n, alt, m, p, marks, maxCells);
    case GAP_BOTH_ENDS: return alignBoundedFor<GAP_BOTH_ENDS>(result, ref, n, alt, m, p, marks, maxCells);
    case GAP_LEADING: return alignBoundedFor<GAP_LEADING>(result, ref, n, alt, m, p, marks, maxCells);
    case LOCAL: return alignBoundedFor<LOCAL>(result, ref, n, alt, m, p, marks, maxCells);
    default: return false;
    }
}

}  // namespace SMITHWATERMAN
