#include "algo/assembler/SWEngine.h"

#include "algo/assembler/SWMatrix.h"
#include "base/ProcessInfo.h"
#include "base/Switches.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace SMITHWATERMAN {

// For i below 8 an entry starts from 32 with f = i, from 8 on from 0 with f = i ^ 15; the values themselves are
// the decode of the traceback byte (see traceByte below).
const uint8_t kDecodeRA[16] = {0x24, 0x26, 0x25, 0x25, 0x21, 0x21, 0x22, 0x20,
                               0x00, 0x02, 0x01, 0x01, 0x05, 0x05, 0x06, 0x04};
const uint8_t kDecodeAR[16] = {0x24, 0x25, 0x26, 0x26, 0x22, 0x22, 0x21, 0x20,
                               0x00, 0x01, 0x02, 0x02, 0x06, 0x06, 0x05, 0x04};

const char* const SWEngine::kNames[7] = {"orig", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar", "base-ra", "base-ar"};

namespace detail {

int profileRow(const Parameters& p, char c) {
    return p.letterIndex ? p.letterIndex[(uint8_t)c] : kBaseIndex[(uint8_t)c];
}

void buildProfile(SWWork& w, const char* cols, int nc, const Parameters& p) {
    const char* alphabet = p.alphabet ? p.alphabet : "ACGTN";
    const int rows = p.alphabet ? p.alphabetSize : 5;
    const int size = p.letterIndex ? p.alphabetSize : 5;
    if (w.profile.size() < (size_t)rows * nc) w.profile.resize((size_t)rows * nc);
    for (int k = 0; k < rows; k++) {
        int32_t* row = &w.profile[(size_t)k * nc];
        if (p.w_matrix) {
            for (int j = 0; j < nc; j++) row[j] = p.w_matrix[k * size + profileRow(p, cols[j])];
        } else {
            const char letter = alphabet[k];  // the NUL after the last letter never matches
            for (int j = 0; j < nc; j++) row[j] = cols[j] == letter ? p.w_match : p.w_mismatch;
        }
    }
}

bool vectorSafe(const Parameters& p) {
    if (p.w_open > p.w_extend) return false;
    int32_t hi, lo;
    if (p.w_matrix) {
        const int size = p.letterIndex ? p.alphabetSize : 5;
        hi = INT32_MIN;
        lo = INT32_MAX;
        for (int i = 0; i < size * size; i++) {
            hi = std::max(hi, p.w_matrix[i]);
            lo = std::min(lo, p.w_matrix[i]);
        }
    } else {
        hi = std::max(p.w_match, p.w_mismatch);
        lo = std::min(p.w_match, p.w_mismatch);
    }
    return 7LL * ((int64_t)hi - std::min(p.w_open, lo)) < 32768;
}

namespace {

struct EndCell {
    int refPos, altPos, score;
};

inline int dist(int a, int b) { return std::abs(a - b); }

// End cell in (reference, alternative) positions from the two end lines: altLine[i] = H(i, m) for i = 0..n
// (the alternative used up), refLine[j] = H(n, j) for j = 0..m (the reference used up).
EndCell chooseEnd(const SWWork& w, bool ar, int n, int m, OVERHANG_STRATEGY s) {
    const int32_t* altLine = ar ? w.lastRow.data() : w.lastCol.data();
    const int32_t* refLine = ar ? w.lastCol.data() : w.lastRow.data();
    if (s == GAP_BOTH_ENDS) return {n, m, altLine[n]};
    if (s == LOCAL) {
        if (ar) return {w.bestCol, w.bestRow, w.bestScore};
        return {w.bestRow, w.bestCol, w.bestScore};
    }
    EndCell e{0, m, altLine[0]};
    for (int i = 1; i <= n; i++)
        if (altLine[i] >= e.score) e = {i, m, altLine[i]};
    if (s == GAP_LEADING) return e;
    if (!ar) {
        for (int j = 1; j <= m; j++)
            if (refLine[j] > e.score || (refLine[j] == e.score && dist(n, j) < dist(e.refPos, e.altPos)))
                e = {n, j, refLine[j]};
        return e;
    }
    EndCell r{n, 0, refLine[0]};
    for (int j = 1; j <= m; j++)
        if (refLine[j] > r.score || (refLine[j] == r.score && dist(n, j) < dist(r.refPos, r.altPos)))
            r = {n, j, refLine[j]};
    if (r.score > e.score || (r.score == e.score && dist(r.refPos, r.altPos) < dist(e.refPos, e.altPos))) e = r;
    return e;
}

// Ends a traceback that stopped at reference offset rho and alternate offset alpha (in the orientation's terms):
// the leading overhang by the strategy, the reversed CIGAR and the result's ends, score and offset.
void endTraceback(SWPairwiseAlignmentResult& result, const EndCell& e, int rho, int alpha, OVERHANG_STRATEGY s) {
    Cigar& cigar = *result.cigar;
    int offset;
    switch (s) {
    case GAP_BOTH_ENDS:
    case GAP_LEADING:
        if (rho >= 0)
            cigar.append(rho + 1, Cigar::D);
        else if (alpha >= 0)
            cigar.append(alpha + 1, Cigar::I);
        offset = 0;
        break;
    case MATCH_OVERHANGS:
        if (alpha < 0) {
            offset = rho + 1;
        } else {
            cigar.append(alpha + 1, Cigar::M);
            offset = -(alpha + 1);
        }
        break;
    default:
        if (alpha >= 0) cigar.append(alpha + 1, Cigar::S);
        offset = rho < 0 ? 0 : rho + 1;
        break;
    }
    cigar.reverse();
    result.score = e.score;
    result.refEnd = e.refPos;
    result.altEnd = e.altPos;
    result.alignmentOffset = offset;
}

}  // namespace

void finish(SWWork& w, bool ar, SWPairwiseAlignmentResult& result, int n, int m, OVERHANG_STRATEGY s) {
    const EndCell e = chooseEnd(w, ar, n, m, s);
    const uint8_t* table = ar ? kDecodeAR : kDecodeRA;
    // Operation per traceback state: 0 in H, 1 in the column gap (up a row), 2 in the row gap (left a column).
    const uint32_t ops[3] = {Cigar::M, ar ? Cigar::I : Cigar::D, ar ? Cigar::D : Cigar::I};
    const int nc = ar ? n : m;
    Cigar& cigar = *result.cigar;
    const bool dbg = ar && startupSwitches().swdbg;

    int r = (ar ? e.altPos : e.refPos) - 1, c = (ar ? e.refPos : e.altPos) - 1;
    const int alpha0 = e.altPos - 1;
    if (alpha0 < m - 1) cigar.append(m - 1 - alpha0, s == MATCH_OVERHANGS ? Cigar::M : Cigar::S);
    int state = 0;
    while (r >= 0 && c >= 0) {
        const uint8_t b = w.trace[w.traceIndex(r, c, nc)];
        if (b & 16) break;
        const int t = table[b & 15];
        if (dbg) {
            static const char kLetters[] = "MID.";
            fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", r, c, state, kLetters[t >> 4 & 3], kLetters[t >> 2 & 3],
                    kLetters[t & 3]);
        }
        int next = t >> (2 * state) & 3;
        if (next == 0 && state != 0) next = t & 3;
        cigar.append(1, ops[next]);
        if (next <= 1) r--;
        if (next != 1) c--;
        state = next;
    }
    endTraceback(result, e, ar ? c : r, ar ? r : c, s);
}

// One cell of the affine-gap fill: the best of the diagonal, the insertion and the deletion in that order (ties keep
// the earlier), then both gaps carried on from it. `cg` is the column gap (the column's CG entry), `rg` the row gap;
// kColIsIns says which of them is the insertion. Returns the cell's score; `code` gets its traceback byte.
template <bool kColIsIns, bool kLocal>
[[gnu::always_inline]] static inline int32_t affineCell(int32_t diag, int32_t& cg, int32_t& rg, int32_t open,
                                                        int32_t ext, uint8_t& code) {
    const int32_t ins = kColIsIns ? cg : rg, del = kColIsIns ? rg : cg;
    const int c1 = diag < ins;
    const int32_t m1 = c1 ? ins : diag;
    const int c2 = m1 < del;
    int32_t h = c2 ? del : m1;
    int z = 0;
    if (kLocal && h <= 0) {
        z = 1;
        h = 0;
    }
    const int32_t opened = h + open;
    const int oc = cg + ext < opened;
    cg = oc ? opened : cg + ext;
    const int orow = rg + ext < opened;
    rg = orow ? opened : rg + ext;
    code = (uint8_t)(c1 ^ 3 * c2 ^ 31 * z ^ 7 * oc ^ 15 * orow);
    return h;
}

// Scalar fill, rows x columns, 32-bit. In the RA orientation the rows are the reference and the row gap is the
// insertion; in AR the rows are the alternative and the column gap is the insertion.
template <bool kAR, bool kLocal>
static void fillScalar(SWWork& w, const char* rows, int nr, const char* cols, int nc, const Parameters& p,
                       OVERHANG_STRATEGY s) {
    const int32_t open = p.w_open, ext = p.w_extend;
    if (w.hRow.size() < (size_t)nc + 1) w.hRow.resize(nc + 1);
    if (w.colGap.size() < (size_t)nc + 1) w.colGap.resize(nc + 1);
    if (w.lastCol.size() < (size_t)nr + 1) w.lastCol.resize(nr + 1);
    if (w.lastRow.size() < (size_t)nc + 1) w.lastRow.resize(nc + 1);
    if (w.trace.size() < (size_t)nr * nc) w.trace.resize((size_t)nr * nc);
    w.traceSteps = 0;
    int32_t* H = w.hRow.data();
    int32_t* CG = w.colGap.data();
    H[0] = 0;
    for (int j = 1; j <= nc; j++) {
        H[j] = boundary(p, s, j);
        CG[j] = H[j] + open;
    }
    w.lastCol[0] = H[nc];
    int bestRow = 0, bestCol = 0, best = 0;
    for (int i = 1; i <= nr; i++) {
        const int32_t* prof = &w.profile[(size_t)profileRow(p, rows[i - 1]) * nc];
        uint8_t* tb = &w.trace[(size_t)(i - 1) * nc];
        int32_t diagPrev = H[0];
        H[0] = boundary(p, s, i);
        int32_t RG = H[0] + open;
        for (int j = 1; j <= nc; j++) {
            const int32_t diag = diagPrev + prof[j - 1];
            diagPrev = H[j];
            const int32_t h = affineCell<kAR, kLocal>(diag, CG[j], RG, open, ext, tb[j - 1]);
            H[j] = h;
            if (kLocal && h >= best) {
                const int d = dist(i, j), bd = dist(bestRow, bestCol);
                // Both orientations pick the cell the reference-rows scan keeps: the first in (reference,
                // alternative) order among the nearest to the diagonal.
                if (h > best || d < bd || (kAR && d == bd && j < bestCol)) {
                    best = h;
                    bestRow = i;
                    bestCol = j;
                }
            }
        }
        w.lastCol[i] = H[nc];
    }
    for (int j = 0; j <= nc; j++) w.lastRow[j] = H[j];
    w.bestRow = bestRow;
    w.bestCol = bestCol;
    w.bestScore = best;
}

void alignScalar(SWWork& w, bool ar, SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt,
                 int m, const Parameters& p, OVERHANG_STRATEGY s) {
    checkLengths(n, m);
    const char* rows = ar ? alt : ref;
    const char* cols = ar ? ref : alt;
    const int nr = ar ? m : n, nc = ar ? n : m;
    buildProfile(w, cols, nc, p);
    if (ar) {
        if (s == LOCAL)
            fillScalar<true, true>(w, rows, nr, cols, nc, p, s);
        else
            fillScalar<true, false>(w, rows, nr, cols, nc, p, s);
    } else {
        if (s == LOCAL)
            fillScalar<false, true>(w, rows, nr, cols, nc, p, s);
        else
            fillScalar<false, false>(w, rows, nr, cols, nc, p, s);
    }
    finish(w, ar, result, n, m, s);
}

// Rows from + 1 .. to of the AR scalar fill (fillScalar<true, kLocal>) over columns 1 .. width of nc, continuing
// from H and CG as the fill leaves them after row from (a cell depends only on cells above and to its left, so a
// prefix of the columns fills alone). kTrace: each row's traceback bytes go to trace + (row - from - 1) * nc.
// kForward: the fill's end lines and (LOCAL) best cell are updated as fillScalar does (width nc).
template <bool kLocal, bool kTrace, bool kForward>
static void fillRowsAR(SWWork& w, int32_t* H, int32_t* CG, const char* rows, int from, int to, int nc, int width,
                       const Parameters& p, OVERHANG_STRATEGY s, uint8_t* trace) {
    const int32_t open = p.w_open, ext = p.w_extend;
    int bestRow = w.bestRow, bestCol = w.bestCol, best = w.bestScore;
    int i = from + 1;
    if (!kLocal) {
        // Two rows per sweep: the second row's cell j follows the first row's cell j (it needs H and CG of the
        // row above at j and H at j - 1, which it kept before the first row overwrote it), so the two
        // dependency chains along the rows interleave. Same values and bytes as one row at a time.
        for (; i + 1 <= to; i += 2) {
            const int32_t* profA = &w.profile[(size_t)profileRow(p, rows[i - 1]) * nc];
            const int32_t* profB = &w.profile[(size_t)profileRow(p, rows[i]) * nc];
            uint8_t* tbA = kTrace ? trace + (size_t)(i - from - 1) * nc : nullptr;
            uint8_t* tbB = kTrace ? tbA + nc : nullptr;
            int32_t diagA = H[0];
            H[0] = boundary(p, s, i);
            int32_t RGA = H[0] + open;
            int32_t diagB = H[0];
            H[0] = boundary(p, s, i + 1);
            int32_t RGB = H[0] + open;
            int32_t lastA = 0;
            for (int j = 1; j <= width; j++) {
                {
                    const int32_t diag = diagA + profA[j - 1];
                    diagA = H[j];
                    uint8_t code;
                    const int32_t h = affineCell<true, false>(diag, CG[j], RGA, open, ext, code);
                    H[j] = h;
                    lastA = h;
                    if (kTrace) tbA[j - 1] = code;
                }
                {
                    const int32_t diag = diagB + profB[j - 1];
                    diagB = H[j];
                    uint8_t code;
                    const int32_t h = affineCell<true, false>(diag, CG[j], RGB, open, ext, code);
                    H[j] = h;
                    if (kTrace) tbB[j - 1] = code;
                }
            }
            if (kForward) {
                w.lastCol[i] = lastA;
                w.lastCol[i + 1] = H[nc];
            }
        }
    }
    for (; i <= to; i++) {
        const int32_t* prof = &w.profile[(size_t)profileRow(p, rows[i - 1]) * nc];
        uint8_t* tb = kTrace ? trace + (size_t)(i - from - 1) * nc : nullptr;
        int32_t diagPrev = H[0];
        H[0] = boundary(p, s, i);
        int32_t RG = H[0] + open;
        for (int j = 1; j <= width; j++) {
            const int32_t diag = diagPrev + prof[j - 1];
            diagPrev = H[j];
            uint8_t code;
            const int32_t h = affineCell<true, kLocal>(diag, CG[j], RG, open, ext, code);
            H[j] = h;
            if (kTrace) tb[j - 1] = code;
            if (kForward && kLocal && h >= best) {
                const int d = dist(i, j), bd = dist(bestRow, bestCol);
                if (h > best || d < bd || (d == bd && j < bestCol)) {
                    best = h;
                    bestRow = i;
                    bestCol = j;
                }
            }
        }
        if (kForward) w.lastCol[i] = H[nc];
    }
    if (kForward) {
        w.bestRow = bestRow;
        w.bestCol = bestCol;
        w.bestScore = best;
    }
}

// Three levels of saved rows: every h[0] rows of the matrix (the forward fill), every h[1] rows of the level-0
// block being traced back and every h[2] rows of the level-1 block, each refilled from the saved row above it;
// then the trace of h[2] rows at a time. Heights balance the four parts for rows of rowBytes bytes per column
// (each about (rowBytes^3 * nr)^(1/4) columns' worth).
struct CheckpointHeights {
    static constexpr int kLevels = 3;
    int h[kLevels];
    int slots[kLevels];   // saved rows per level: of the matrix, of a level-0 block, of a level-1 block
    CheckpointHeights(int nr, double rowBytes) {
        const double x = std::pow(rowBytes * rowBytes * rowBytes * nr, 0.25);
        h[2] = std::max(1, (int)x);
        h[1] = std::max(h[2], (int)(x * x / rowBytes));
        h[0] = std::max(h[1], (int)(x * x * x / (rowBytes * rowBytes)));
        slots[0] = (nr + h[0] - 1) / h[0];
        slots[1] = (h[0] + h[1] - 1) / h[1];
        slots[2] = (h[1] + h[2] - 1) / h[2];
    }
};

// The saved rows of the scalar low-memory fill: 32-bit H and column-gap rows of nc + 1 values.
template <bool kLocal>
struct ScalarCheckpoints {
    static constexpr double kRowBytes = 8;
    SWWork& w;
    const char* rows;
    int nr, nc;
    const Parameters& p;
    OVERHANG_STRATEGY s;
    std::vector<int32_t> H, CG;
    std::vector<int32_t> savedH[CheckpointHeights::kLevels], savedCG[CheckpointHeights::kLevels];

    ScalarCheckpoints(SWWork& w, const char* rows, int nr, int nc, const Parameters& p, OVERHANG_STRATEGY s)
        : w(w), rows(rows), nr(nr), nc(nc), p(p), s(s), H((size_t)nc + 1), CG((size_t)nc + 1) {}

    void forward(const CheckpointHeights& k) {
        allocate(0, k.slots[0]);
        const int K = k.h[0];
        H[0] = 0;
        for (int j = 1; j <= nc; j++) {
            H[j] = boundary(p, s, j);
            CG[j] = H[j] + p.w_open;
        }
        w.lastCol[0] = H[nc];
        for (int b = 0; b < k.slots[0]; b++) {
            save(0, b, nc - 1);
            fillRowsAR<kLocal, false, true>(w, H.data(), CG.data(), rows, b * K, std::min(nr, (b + 1) * K), nc, nc,
                                            p, s, nullptr);
        }
        for (int j = 0; j <= nc; j++) w.lastRow[j] = H[j];
        for (int l = 1; l < CheckpointHeights::kLevels; l++) allocate(l, k.slots[l]);
    }
    // Columns 0 .. c + 1 of a saved row into the working row, or of the working row into a saved slot.
    void load(int level, int slot, int c) {
        const size_t at = (size_t)slot * (nc + 1);
        std::copy(savedH[level].begin() + at, savedH[level].begin() + at + c + 2, H.begin());
        std::copy(savedCG[level].begin() + at, savedCG[level].begin() + at + c + 2, CG.begin());
    }
    void save(int level, int slot, int c) {
        const size_t at = (size_t)slot * (nc + 1);
        std::copy(H.begin(), H.begin() + c + 2, savedH[level].begin() + at);
        std::copy(CG.begin(), CG.begin() + c + 2, savedCG[level].begin() + at);
    }
    void refill(int from, int to, int c, uint8_t* trace) {
        if (trace)
            fillRowsAR<kLocal, true, false>(w, H.data(), CG.data(), rows, from, to, nc, c + 1, p, s, trace);
        else
            fillRowsAR<kLocal, false, false>(w, H.data(), CG.data(), rows, from, to, nc, c + 1, p, s, nullptr);
    }

private:
    void allocate(int level, int slots) {
        savedH[level].resize((size_t)slots * (nc + 1));
        savedCG[level].resize((size_t)slots * (nc + 1));
    }
};

// The saved rows of the vector low-memory fill: the lanes' own state (16-bit H and column gaps, 32-bit chunk
// bases), about half the bytes of 32-bit rows. The working row is the lane state in w.
struct LaneCheckpoints {
    static constexpr double kRowBytes = 4.5;
    SWWork& w;
    const char* rows;
    int nr, nc, nk, stride;
    const Parameters& p;
    OVERHANG_STRATEGY s;
    bool sse4;
    std::vector<int16_t> savedH[CheckpointHeights::kLevels], savedCG[CheckpointHeights::kLevels];
    std::vector<int32_t> savedBase[CheckpointHeights::kLevels];

    LaneCheckpoints(SWWork& w, const char* rows, int nr, int nc, const Parameters& p, OVERHANG_STRATEGY s)
        : w(w), rows(rows), nr(nr), nc(nc), nk((nc + 7) / 8), stride(nk * 8), p(p), s(s), sse4(cpuHasSSE41()) {}

    void forward(const CheckpointHeights& k) {
        allocate(0, k.slots[0]);
        fillCheckpointRows(sse4, w, rows, nr, nc, p, s, k.h[0], savedH[0].data(), savedCG[0].data(),
                           savedBase[0].data());
        // Taken after the fill, which frees the 32-bit profile first.
        for (int l = 1; l < CheckpointHeights::kLevels; l++) allocate(l, k.slots[l]);
    }
    // The chunks that hold columns 1 .. c + 1.
    void load(int level, int slot, int c) {
        const int k = chunks(c);
        const size_t at = (size_t)slot * stride, bat = (size_t)slot * nk;
        std::copy(savedH[level].begin() + at, savedH[level].begin() + at + 8 * k, w.h16.begin());
        std::copy(savedCG[level].begin() + at, savedCG[level].begin() + at + 8 * k, w.colGap16.begin());
        std::copy(savedBase[level].begin() + bat, savedBase[level].begin() + bat + k, w.chunkBase.begin());
    }
    void save(int level, int slot, int c) {
        const int k = chunks(c);
        std::copy(w.h16.begin(), w.h16.begin() + 8 * k, savedH[level].begin() + (size_t)slot * stride);
        std::copy(w.colGap16.begin(), w.colGap16.begin() + 8 * k, savedCG[level].begin() + (size_t)slot * stride);
        std::copy(w.chunkBase.begin(), w.chunkBase.begin() + k, savedBase[level].begin() + (size_t)slot * nk);
    }
    void refill(int from, int to, int c, uint8_t* trace) {
        refillVectorRows(sse4, w, rows, from, to, nc, c + 1, p, s, trace);
    }

private:
    static int chunks(int c) { return (c + 1 + 7) / 8; }
    void allocate(int level, int slots) {
        savedH[level].resize((size_t)slots * stride);
        savedCG[level].resize((size_t)slots * stride);
        savedBase[level].resize((size_t)slots * nk);
    }
};

// Traceback as finish does, with the trace of one block of h[2] rows at a time refilled from its saved rows
// (only the columns up to where the path enters a block: it never moves right).
template <class Rows>
static void tracebackCheckpointed(SWWork& w, Rows& rows, const CheckpointHeights& k, SWPairwiseAlignmentResult& result,
                                  int n, int m, OVERHANG_STRATEGY s) {
    const int nr = m, nc = n;
    const int* h = k.h;
    const EndCell e = chooseEnd(w, true, n, m, s);
    const uint32_t ops[3] = {Cigar::M, Cigar::I, Cigar::D};
    Cigar& cigar = *result.cigar;
    std::vector<uint8_t> trace((size_t)h[2] * nc + 8);
    int loaded[3] = {-1, -1, -1};   // first row of the block loaded at each level
    int r = e.altPos - 1, c = e.refPos - 1;
    const int alpha0 = e.altPos - 1;
    if (alpha0 < m - 1) cigar.append(m - 1 - alpha0, s == MATCH_OVERHANGS ? Cigar::M : Cigar::S);
    int state = 0;
    // From the loaded row first of a level-l block, the saved rows of the level-(l + 1) blocks down to the one
    // holding row r (the path only moves up).
    auto saveBelow = [&](int l, int first) {
        for (int sb = 0; first + sb * h[l + 1] <= r; sb++) {
            rows.save(l + 1, sb, c);
            const int from = first + sb * h[l + 1];
            if (from + h[l + 1] > r) break;
            rows.refill(from, from + h[l + 1], c, nullptr);
        }
    };
    while (r >= 0 && c >= 0) {
        int first[3];
        first[0] = r / h[0] * h[0];
        first[1] = first[0] + (r - first[0]) / h[1] * h[1];
        first[2] = first[1] + (r - first[1]) / h[2] * h[2];
        if (first[0] != loaded[0]) {
            rows.load(0, first[0] / h[0], c);
            saveBelow(0, first[0]);
            loaded[0] = first[0];
            loaded[1] = loaded[2] = -1;
        }
        if (first[1] != loaded[1]) {
            rows.load(1, (first[1] - first[0]) / h[1], c);
            saveBelow(1, first[1]);
            loaded[1] = first[1];
            loaded[2] = -1;
        }
        if (first[2] != loaded[2]) {
            rows.load(2, (first[2] - first[1]) / h[2], c);
            rows.refill(first[2], std::min({nr, first[0] + h[0], first[1] + h[1], first[2] + h[2]}), c, trace.data());
            loaded[2] = first[2];
        }
        const uint8_t t8 = trace[(size_t)(r - first[2]) * nc + c];
        if (t8 & 16) break;
        const int t = kDecodeAR[t8 & 15];
        int next = t >> (2 * state) & 3;
        if (next == 0 && state != 0) next = t & 3;
        cigar.append(1, ops[next]);
        if (next <= 1) r--;
        if (next != 1) c--;
        state = next;
    }
    endTraceback(result, e, c, r, s);
}

template <bool kLocal>
static void alignCheckpointedFor(SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt, int m,
                                 const Parameters& p, OVERHANG_STRATEGY s) {
    // AR orientation: the alternative along the rows, the reference along the columns.
    const int nr = m, nc = n;
    SWWork w;
    buildProfile(w, ref, nc, p);
    w.lastCol.assign((size_t)nr + 1, 0);
    w.lastRow.assign((size_t)nc + 1, 0);
    w.bestRow = w.bestCol = w.bestScore = 0;
    if (vectorSafe(p)) {
        const CheckpointHeights k(nr, LaneCheckpoints::kRowBytes);
        LaneCheckpoints rows(w, alt, nr, nc, p, s);
        rows.forward(k);
        tracebackCheckpointed(w, rows, k, result, n, m, s);
    } else {
        const CheckpointHeights k(nr, ScalarCheckpoints<kLocal>::kRowBytes);
        ScalarCheckpoints<kLocal> rows(w, alt, nr, nc, p, s);
        rows.forward(k);
        tracebackCheckpointed(w, rows, k, result, n, m, s);
    }
}

}  // namespace detail

void alignPairLowMemory(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                        const Parameters& param, OVERHANG_STRATEGY strategy) {
    checkLengths(refLen, altLen);
    if (strategy == LOCAL)
        detail::alignCheckpointedFor<true>(result, ref, refLen, alt, altLen, param, strategy);
    else
        detail::alignCheckpointedFor<false>(result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineBase::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                        OVERHANG_STRATEGY strategy) {
    ref_ = ref;
    refLen_ = refLen;
    param_ = param;
    strategy_ = strategy;
    maxAltLen_ = maxAltLen;
}

void SWEngineBase::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) {
    if (altLen > maxAltLen_) throw InvalidArgument("alt_len <= max_len");
    alignPair(result, ref_, refLen_, alt, altLen, *param_, strategy_);
}

void SWEngineRA::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                           int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    detail::alignScalar(work_, false, result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineAR::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                           int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    detail::alignScalar(work_, true, result, ref, refLen, alt, altLen, param, strategy);
}

// ---- selection ----------------------------------------------------------------------------------------------

SWEngine* SWEngine::createByName(const char* name) {
    if (!name) return nullptr;
    const std::string n = name;
    if (n == "orig") return new SWEngineOrig;
    if (n == "sse2-ra") return new SWEngineRASSE2;
    if (n == "sse2-ar") return new SWEngineARSSE2;
    if (n == "sse4-ra") return new SWEngineRASSE4;
    if (n == "sse4-ar") return new SWEngineARSSE4;
    if (n == "base-ra") return new SWEngineRA;
    if (n == "base-ar") return new SWEngineAR;
    return nullptr;
}

bool SWEngine::supported(const char* name) {
    if (strncmp(name, "sse4", 4) == 0) return cpuHasSSE41();
    return true;  // SSE2 is part of x86-64
}

namespace {
std::string unknownEngineText(const char* value) {
    return std::string("swimpl: unknown Smith-Waterman engine \"") + value +
           "\" (orig, sse2-ra, sse2-ar, sse4-ra, sse4-ar, base-ra, base-ar)";
}
}  // namespace

void SWEngine::checkSelection() {
    const char* v = getenv("swimpl");
    if (!v) return;
    std::unique_ptr<SWEngine> e(createByName(v));
    if (!e) throw InvalidArgument(unknownEngineText(v));
    if (!supported(v)) throw InvalidArgument(std::string("swimpl: ") + v + ": SSE4.1 instructions are not supported");
}

SWEngine* SWEngine::create() {
    thread_local std::unique_ptr<SWEngine> engine;
    if (engine) return engine.get();
    const char* v = getenv("swimpl");
    if (v) {
        checkSelection();
        engine.reset(createByName(v));
    } else if (cpuHasSSE41()) {
        engine.reset(new SWEngineARSSE4);
    } else {
        engine.reset(new SWEngineARSSE2);
    }
    return engine.get();
}

}  // namespace SMITHWATERMAN
