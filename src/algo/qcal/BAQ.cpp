// Base alignment quality: a banded glocal pair hidden Markov model (match, insertion and deletion states) that
// realigns a read to the reference around it. The posterior of the best state of each query base says how sure
// its alignment is; events on bases whose alignment is unsure are spread over the unsure stretch.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/AlignQualWork.h"
#include "base/CpuFeatures.h"

namespace qcal {

namespace {

// Base codes of the model: a, c, g, t in either case 0 to 3, anything else 4 (an 'n', which emits 1.0 against
// every base).
inline uint8_t hmmCode(char c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return 4;
    }
}

// p[0, n) /= v, several values at a time (the same quotients as one at a time).
typedef double Pair __attribute__((vector_size(16)));
void dividePairs(double* p, size_t n, double v) {
    const Pair vv = {v, v};
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        Pair x;
        memcpy(&x, p + j, sizeof x);
        x /= vv;
        memcpy(p + j, &x, sizeof x);
    }
    if (j < n) p[j] /= v;
}

#if defined(__x86_64__)
typedef double Quad __attribute__((vector_size(32)));
__attribute__((target("avx"))) void divideQuads(double* p, size_t n, double v) {
    const Quad vv = {v, v, v, v};
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        Quad x;
        memcpy(&x, p + j, sizeof x);
        x /= vv;
        memcpy(p + j, &x, sizeof x);
    }
    for (; j < n; ++j) p[j] /= v;
}
bool haveAvx() {
    static const bool has = cpuHasAvx();
    return has;
}
#endif

inline void divideAll(double* p, size_t n, double v) {
#if defined(__x86_64__)
    if (haveAvx()) return divideQuads(p, n, v);
#endif
    dividePairs(p, n, v);
}

}  // namespace

// Forward and backward passes over the band, each row scaled to sum 1 (backward rows with the forward factors).
// Rows are stored with one zero guard cell on each side, so that neighbours outside the band read as 0. Each query
// base's emissions against the five reference codes are looked up once per row; the deletion state of a cell and
// the sum of the row are carried in registers along the row.
void AlignQualBase::baqHmm(const char* refIn, int lr, const char* queryIn, int lq, const uint8_t* quals,
                           int32_t* state, uint8_t* qout) {
    Work& w = *work_;
    growTo(w.ref, (size_t)lr);
    for (int k = 0; k < lr; ++k) w.ref[(size_t)k] = hmmCode(refIn[k]);
    const uint8_t* ref = w.ref.data();

    const int D = std::abs(lr - lq);
    int bw = std::max(lr, lq);
    if (baqBandWidth < D) bw = D + 3;
    bw = std::min(bw, (int)baqBandWidth);
    bw = std::max(bw, D);

    const double d = baqGapOpen, e = baqGapExtend;
    const double sM = 1.0 / (2 * lq + 2), sI = sM;
    const double MM = (1 - 2 * d) * (1 - sM), MI = d * (1 - sM), MD = d * (1 - sM);
    const double IM = (1 - e) * (1 - sI), II = e * (1 - sI);
    const double DM = 1 - e, DD = e;
    const double bM = (1 - d) / lr, bI = d / lr;
    const double EI = 0.25;

    // emission[i * 5 + code]: query base i (from 1) in a match state against a reference base of that code
    growTo(w.emission, (size_t)(lq + 1) * 5);
    double* emission = w.emission.data();
    for (int i = 1; i <= lq; ++i) {
        const uint8_t qb = hmmCode(queryIn[i - 1]);
        const int q = std::min<int>(quals[i - 1], kMaxQuality);
        double* em = emission + (size_t)i * 5;
        for (int c = 0; c < 4; ++c) em[c] = qb == 4 ? 1.0 : qb == c ? baqEmission[q][1] : baqEmission[q][0];
        em[4] = 1.0;
    }

    const int W = 2 * bw + 3;                 // cells per row
    const size_t rowSize = (size_t)W * 3;     // M, I, D per cell
    growTo(w.fwd, (size_t)(lq + 2) * rowSize);
    growTo(w.bwd, (size_t)(lq + 2) * rowSize);
    growTo(w.scale, (size_t)lq + 2);
    double* F = w.fwd.data();
    double* B = w.bwd.data();
    double* s = w.scale.data();
    auto row = [&](double* m, int i) { return m + (size_t)i * rowSize; };
    auto col = [&](int i, int k) { return (size_t)(k - i + bw + 1) * 3; };
    auto beg = [&](int i) { return std::max(1, i - bw); };
    auto end = [&](int i) { return std::min(lr, i + bw); };
    // Divides the band cells of row i (contiguous) by v.
    auto scaleRow = [&](double* r, int i, double v) {
        double* p = r + col(i, beg(i));
        divideAll(p, (size_t)(r + col(i, end(i)) + 3 - p), v);
    };
    // The model ends in a match or insertion state of the last row; when the whole query fits in the band (the
    // last row's band reaches back to the window start) the last window base is not an end position.
    const int lastEnd = std::min(lq <= bw ? lr - 1 : lr, lq + bw);

    // forward; the model enters the first row in a match or insertion state only
    {
        double* f1 = row(F, 1);
        std::fill(f1, f1 + rowSize, 0.0);
        const double* em = emission + 5;
        double sum = 0;
        for (int k = beg(1); k <= end(1); ++k) {
            double* cell = f1 + col(1, k);
            const double m = em[ref[k - 1]] * bM, ins = EI * bI;
            cell[0] = m;
            cell[1] = ins;
            sum += m + ins + 0.0;
        }
        s[1] = sum;
        if (sum > 0) scaleRow(f1, 1, sum);
    }
    for (int i = 2; i <= lq; ++i) {
        double* fi = row(F, i);
        std::fill(fi, fi + rowSize, 0.0);
        const double* em = emission + (size_t)i * 5;
        const int b = beg(i), en = end(i);
        double* cell = fi + col(i, b);
        const double* prev = row(F, i - 1) + col(i, b);
        double sum = 0, prevM = 0, prevD = 0;
        for (int k = b; k <= en; ++k, cell += 3, prev += 3) {
            const double m = em[ref[k - 1]] * (MM * prev[0] + IM * prev[1] + DM * prev[2]);
            const double ins = EI * (MI * prev[3] + II * prev[4]);
            const double del = MD * prevM + DD * prevD;
            cell[0] = m;
            cell[1] = ins;
            cell[2] = del;
            sum += m + ins + del;
            prevM = m;
            prevD = del;
        }
        s[i] = sum;
        if (sum > 0) scaleRow(fi, i, sum);
    }
    // the end state
    {
        const double* fl = row(F, lq);
        double sum = 0;
        for (int k = beg(lq); k <= lastEnd; ++k) {
            const size_t c = col(lq, k);
            sum += fl[c] * sM + fl[c + 1] * sI;
        }
        s[lq + 1] = sum;
    }
    // backward
    {
        double* bl = row(B, lq);
        std::fill(bl, bl + rowSize, 0.0);
        for (int k = beg(lq); k <= lastEnd; ++k) {
            const size_t c = col(lq, k);
            bl[c] = sM / s[lq + 1];
            bl[c + 1] = sI / s[lq + 1];
        }
        if (s[lq] > 0) scaleRow(bl, lq, s[lq]);
    }
    for (int i = lq - 1; i >= 1; --i) {
        double* bi = row(B, i);
        std::fill(bi, bi + rowSize, 0.0);
        const double* em = emission + (size_t)(i + 1) * 5;
        const int b = beg(i), en = end(i);
        // (i + 1, k + 1) shares the column of (i, k); (i + 1, k) is one cell to the left
        double* cell = bi + col(i, en);
        const double* next = row(B, i + 1) + col(i, en);
        // the model has no deletion state in the first row
        const double md = i == 1 ? 0.0 : MD, dm = i == 1 ? 0.0 : DM, dd = i == 1 ? 0.0 : DD;
        double nextD = 0;
        for (int k = en; k >= b; --k, cell -= 3, next -= 3) {
            const double nextM = k < lr ? em[ref[k]] * next[0] : 0.0;
            const double nextI = EI * next[-2];
            cell[0] = MM * nextM + MI * nextI + md * nextD;
            cell[1] = IM * nextM + II * nextI;
            cell[2] = nextD = dm * nextM + dd * nextD;
        }
        if (s[i] > 0) scaleRow(bi, i, s[i]);
    }
    // posteriors
    for (int i = 1; i <= lq; ++i) {
        const double* fi = row(F, i);
        const double* bi = row(B, i);
        double sum = 0, max = 0;
        int32_t best = -1;
        const int b = beg(i), en = end(i);
        const size_t c0 = col(i, b);
        for (int k = b; k <= en; ++k) {
            const size_t c = c0 + (size_t)(k - b) * 3;
            const double pm = fi[c] * bi[c], pi = fi[c + 1] * bi[c + 1];
            sum += pm + pi;
            if (pm > max) max = pm, best = (k - 1) << 2 | 0;
            if (pi > max) max = pi, best = (k - 1) << 2 | 1;
        }
        state[i - 1] = best;
        double v = -4.343 * log(1.0 - max / sum) + 0.499;
        int q;
        if (std::isnan(v)) q = baqMinQuality;
        else if (v >= 101.0) q = 99;
        else q = std::max((int)v, (int)baqMinQuality);
        qout[i - 1] = (uint8_t)q;
    }
}

bool AlignQualBase::computeBAQ(int len, const uint8_t* quals, const char* bases, const char* refWindow,
                               int windowLength, const int32_t* segKind, const int32_t* segLen, int segCount,
                               int alignedOffset, int queryStart, int queryEnd, const int32_t* const flags[3],
                               bool skip, const double** errorsOut) {
    if (skip || queryStart >= queryEnd) return true;
    const int lq = queryEnd - queryStart;
    if (lq == 1) {
        fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return true;
    }
    Work& w = *work_;
    growTo(w.state, (size_t)len);
    growTo(w.hmmQual, (size_t)len);
    growTo(w.delta, (size_t)len);
    growTo(w.errors, 3 * (size_t)len);
    baqHmm(refWindow, windowLength, bases + queryStart, lq, quals + queryStart, w.state.data() + queryStart,
           w.hmmQual.data() + queryStart);

    // Deltas: how far the model's certainty falls below the reported quality.
    uint8_t* delta = w.delta.data();
    memset(delta, 0, (size_t)len);
    int64_t covered = 0;
    for (int s = 0; s < segCount; ++s)
        if (segKind[s] == 1 || segKind[s] == 2 || segKind[s] == 16) covered += segLen[s];
    if (covered == len) {
        int64_t rf = 0;
        int r = 0;
        for (int s = 0; s < segCount; ++s) {
            const int32_t n = segLen[s];
            switch (segKind[s]) {
                case 16:
                    rf += n;
                    r += n;
                    break;
                case 2: r += n; break;
                case 4: rf += n; break;
                case 1:
                    for (int32_t j = 0; j < n; ++j) {
                        const int32_t st = w.state[(size_t)(r + j)];
                        const uint8_t oq = quals[r + j];
                        if (st < 0 || (st & 3) != 0 || (st >> 2) != alignedOffset + rf + j) {
                            delta[r + j] = (uint8_t)(oq - baqMinQuality);
                        } else {
                            int dq = (int)oq - (int)w.hmmQual[(size_t)(r + j)];
                            delta[r + j] = dq > 0 ? (uint8_t)dq : 0;
                        }
                    }
                    rf += n;
                    r += n;
                    break;
                default:
                    fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", segKind[s]);
                    return true;
            }
        }
    }

    // Spread each event type's flags over the runs of uncertain bases and their neighbours.
    for (int t = 0; t < 3; ++t) {
        const int32_t* f = flags[t];
        double* out = w.errors.data() + (size_t)t * (size_t)len;
        int i = 0;
        while (i < len) {
            if (delta[i] == 0) {
                out[i] = f[i];
                ++i;
                continue;
            }
            int b = i, x = i;
            while (x + 1 < len && delta[x + 1] != 0) ++x;
            int from = std::max(b - 1, 0), to = x + 1 < len ? x + 1 : x;
            double sum = 0;
            for (int j = from; j <= to; ++j) sum += f[j];
            double v = sum / (double)(to - from + 1);
            for (int j = from; j <= to; ++j) out[j] = v;
            i = to + 1;
        }
    }
    *errorsOut = w.errors.data();
    return false;
}

}  // namespace qcal
