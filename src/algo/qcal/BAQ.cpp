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

namespace qcal {

namespace {

inline char hmmBase(char c) {
    switch (c) {
        case 'A': case 'a': return 'a';
        case 'C': case 'c': return 'c';
        case 'G': case 'g': return 'g';
        case 'T': case 't': return 't';
        default: return 'n';
    }
}

}  // namespace

// Forward and backward passes over the band, each row scaled to sum 1 (backward rows with the forward factors).
// Rows are stored with one zero guard cell on each side, so that neighbours outside the band read as 0.
void AlignQualBase::baqHmm(const char* refIn, int lr, const char* queryIn, int lq, const uint8_t* quals,
                           int32_t* state, uint8_t* qout) {
    Work& w = *work_;
    growTo(w.ref, (size_t)lr);
    growTo(w.query, (size_t)lq);
    for (int k = 0; k < lr; ++k) w.ref[(size_t)k] = hmmBase(refIn[k]);
    for (int i = 0; i < lq; ++i) w.query[(size_t)i] = hmmBase(queryIn[i]);
    const char* ref = w.ref.data();
    const char* query = w.query.data();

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
    // The model ends in a match or insertion state of the last row; when the whole query fits in the band (the
    // last row's band reaches back to the window start) the last window base is not an end position.
    const int lastEnd = std::min(lq <= bw ? lr - 1 : lr, lq + bw);
    auto emit = [&](int i, int k) {
        char qb = query[i - 1], rb = ref[k - 1];
        if (qb == 'n' || rb == 'n') return 1.0;
        int q = std::min<int>(quals[i - 1], kMaxQuality);
        return qb == rb ? baqEmission[q][1] : baqEmission[q][0];
    };

    // forward
    for (int i = 1; i <= lq; ++i) {
        double* fi = row(F, i);
        std::fill(fi, fi + rowSize, 0.0);
        const double* fp = row(F, i - 1);
        double sum = 0;
        for (int k = beg(i); k <= end(i); ++k) {
            const size_t c = col(i, k);
            double m, ins;
            if (i == 1) {
                m = emit(i, k) * bM;
                ins = EI * bI;
            } else {
                m = emit(i, k) * (MM * fp[c + 0] + IM * fp[c + 1] + DM * fp[c + 2]);
                ins = EI * (MI * fp[c + 3] + II * fp[c + 4]);
            }
            // the model enters the first row in a match or insertion state only
            double del = i == 1 ? 0.0 : MD * fi[c - 3] + DD * fi[c - 1];
            fi[c] = m;
            fi[c + 1] = ins;
            fi[c + 2] = del;
            sum += m + ins + del;
        }
        s[i] = sum;
        if (sum > 0)
            for (int k = beg(i); k <= end(i); ++k) {
                const size_t c = col(i, k);
                fi[c] /= sum, fi[c + 1] /= sum, fi[c + 2] /= sum;
            }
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
        if (s[lq] > 0)
            for (int k = beg(lq); k <= end(lq); ++k) {
                const size_t c = col(lq, k);
                bl[c] /= s[lq], bl[c + 1] /= s[lq];
            }
    }
    for (int i = lq - 1; i >= 1; --i) {
        double* bi = row(B, i);
        std::fill(bi, bi + rowSize, 0.0);
        const double* bn = row(B, i + 1);
        for (int k = end(i); k >= beg(i); --k) {
            const size_t c = col(i, k);
            // (i + 1, k + 1) shares the column of (i, k); (i + 1, k) is one cell to the left
            double nextM = (k + 1 <= lr) ? emit(i + 1, k + 1) * bn[c] : 0.0;
            double nextI = EI * bn[c - 3 + 1];
            const bool firstRow = i == 1;  // no deletion state in the first row
            bi[c] = MM * nextM + MI * nextI + (firstRow ? 0.0 : MD * bi[c + 3 + 2]);
            bi[c + 1] = IM * nextM + II * nextI;
            bi[c + 2] = firstRow ? 0.0 : DM * nextM + DD * bi[c + 3 + 2];
        }
        if (s[i] > 0)
            for (int k = beg(i); k <= end(i); ++k) {
                const size_t c = col(i, k);
                bi[c] /= s[i], bi[c + 1] /= s[i], bi[c + 2] /= s[i];
            }
    }
    // posteriors
    for (int i = 1; i <= lq; ++i) {
        const double* fi = row(F, i);
        const double* bi = row(B, i);
        double sum = 0, max = 0;
        int32_t best = -1;
        for (int k = beg(i); k <= end(i); ++k) {
            const size_t c = col(i, k);
            double pm = fi[c] * bi[c], pi = fi[c + 1] * bi[c + 1];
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
