// The SSE4.1 and AVX engines: the row kernels compiled for each instruction set (only the functions of the
// target regions below use them), chosen at run time after a processor check.
#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "algo/vcall/PairHMMEngines.h"
#include "base/Exception.h"

namespace phmm_detail {

#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace sse41 {
typedef float F4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
template <typename T, int W>
struct Lanes;
template <>
struct Lanes<float, 1> { using V = float; };
template <>
struct Lanes<double, 1> { using V = double; };
template <>
struct Lanes<float, 4> { using V = F4; };
template <>
struct Lanes<double, 2> { using V = D2; };
#include "algo/vcall/PairHMMKernels.inc"
}  // namespace sse41
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx")
namespace avx {
typedef float F8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
template <typename T, int W>
struct Lanes;
template <>
struct Lanes<float, 1> { using V = float; };
template <>
struct Lanes<double, 1> { using V = double; };
template <>
struct Lanes<float, 8> { using V = F8; };
template <>
struct Lanes<double, 4> { using V = D4; };
#include "algo/vcall/PairHMMKernels.inc"

// The wavefront kernels of the AVX float EngineHR. A stripe of 8 * NV consecutive rows runs side by side, lane
// L (lane l of vector L / 8) holding row r0 + L, and each step advances every lane by one read position, lane L
// one position behind lane L - 1. The carried insertion of each row stays in its own lane, so the rows' chains
// overlap, while a cell's inputs from the row before come from lane L - 1 of the last two steps (moved up one
// lane, the row before the stripe entering lane 0). Every cell keeps the scalar expression. The steps' vectors
// go to a history from which the stripe's last row is stored whole (it starts the next stripe, and reuse restarts
// from it) and the other rows only at the read-end column the join reads; rows left over after the last stripe
// of eight go to the paired-row kernel, which stores them whole.
namespace wave {

constexpr int kLanes = 8;
constexpr int kFront = 24;               // zeros in front of each lane-ordered array
constexpr int kParamLen = 48;            // waveParams holds 9 arrays of n + kParamLen values, then the history
enum Param { kMM, kGM, kMI, kII, kMD, kDD, kPM, kPX, kRead, kNumParams };

// Each half of v rotated up by one lane: v3 v0 v1 v2 | v7 v4 v5 v6.
inline __m256 rotate(__m256 v) { return _mm256_permute_ps(v, 0x93); }
// rotate(v) with lane 0 set to x: lanes 0..6 of v moved up one lane.
inline __m256 shiftIn(__m256 rot, float x) {
    __m256 low = _mm256_castps128_ps256(_mm_set_ss(x));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, low, 0x02), 0x11);
}
// rotate(v) with lane 0 set to lane 7 of the vector below, given rotated.
inline __m256 shiftIn(__m256 rot, __m256 rotBelow) {
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rotBelow, 0x03), 0x11);
}

// Copies the per-position arrays into waveParams, each padded with zeros: array a holds src[a][k - kFront] at
// k (reverse: src[a][n + kFront - k]), for source positions 1..n (md and dd, when not reversed: 0..n-1).
inline void padParams(const Planes<float>& c, int n, bool reverse) {
    const float* src[kNumParams] = {c.mm, c.gm, c.mi, c.ii, c.md, c.dd, c.pm, c.px, c.readCode};
    const int len = n + kParamLen;
    for (int a = 0; a < kNumParams; ++a) {
        float* d = c.waveParams + (size_t)a * len;
        bool delParam = a == kMD || a == kDD;
        int lo = reverse || !delParam ? 1 : 0, hi = reverse || !delParam ? n : n - 1;
        std::fill(d, d + len, 0.0f);
        if (reverse)
            for (int j = lo; j <= hi; ++j) d[n + kFront - j] = src[a][j];
        else
            std::copy(src[a] + lo, src[a] + hi + 1, d + kFront + lo);
    }
}

// Where a stripe keeps the vectors of its last eight rows, step by step: after the padded arrays, 32-byte
// aligned.
inline float* history(const Planes<float>& c, int n) {
    uintptr_t at = (uintptr_t)(c.waveParams + (size_t)kNumParams * (n + kParamLen));
    return reinterpret_cast<float*>((at + 31) & ~(uintptr_t)31);
}

// priorMatch where the bases are equal (or, with AnyN, either is 'N'), priorMismatch elsewhere.
template <bool AnyN>
inline __m256 prior(__m256 r, __m256 h, __m256 nv, __m256 pm, __m256 px) {
    if constexpr (AnyN)
        return emit<F8>(r, h, nv, pm, px);
    else
        return (F8)r == (F8)h ? (F8)pm : (F8)px;
}

inline bool anyN(const float* codes, int from, int to) {
    for (int i = from; i <= to; ++i)
        if (codes[i] == float('N')) return true;
    return false;
}

// Lanes l >= t set (for t below 8: the lanes that have not yet reached their first cell), as a vector mask.
typedef int I8 __attribute__((vector_size(32)));
inline I8 notStarted(int t) { return F8{0, 1, 2, 3, 4, 5, 6, 7} >= (float)t; }
inline __m256 pick(I8 mask, __m256 a, __m256 b) { return mask ? (F8)a : (F8)b; }

// Row r's contributions to the row after it, per read position j (1..n, zeros after n up to `pad`): the match
// bracket mm[j] * M(r, j-1) + gm[j] * (X(r, j-1) + D(r, j-1)) in Tb and the deletion md[j] * M(r, j) + dd[j] *
// D(r, j) in Ub, from row r stored whole; X(r, .) is carried along as in the scalar kernel, its end kept in fx.
inline void rowContributions(const Planes<float>& c, int n, int r, float* Tb, float* Ub, int pad) {
    const float* M = c.fm + (size_t)r * c.stride;
    const float* D = c.fy + (size_t)r * c.stride;
    float x = 0;
    for (int j = 1; j <= n; ++j) {
        Tb[j] = c.mm[j] * M[j - 1] + c.gm[j] * (x + D[j - 1]);
        x = c.mi[j] * M[j - 1] + c.ii[j] * x;
        Ub[j] = c.md[j] * M[j] + c.dd[j] * D[j];
    }
    for (int j = n + 1; j <= pad; ++j) Tb[j] = Ub[j] = 0;
    c.fx[r + 1] = x;
}

// rotate(v) with lane 0 set to *x.
inline __m256 shiftInLoad(__m256 rot, const float* x) {
    __m256 low = _mm256_castps128_ps256(_mm_broadcast_ss(x));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, low, 0x02), 0x11);
}

// EngineHR forward, rows r0 .. r0 + 8 * NV - 1: lane L at step t on read position j = t - L. Each lane hands the
// lane above, one step later, its share of that lane's next cell: the match bracket (from its state at j - 1)
// and the deletion (from its state at j), so only those two move across lanes. Tb and Ub hold the row before
// the stripe's shares and receive the stripe's last row's for the next stripe.
template <int NV, bool AnyN>
void forwardStripe(const Planes<float>& c, int n, int r0, float* Tb, float* Ub) {
    const int len = n + kParamLen;
    const size_t st = c.stride;
    const int steps = n + kLanes * NV - 1;  // the last lane reaches the read's end
    const __m256 zero = _mm256_setzero_ps(), k0v = _mm256_set1_ps(c.k0), nv = _mm256_set1_ps(float('N'));
    __m256 hv[NV], Mv[NV], Dv[NV], Xv[NV], Tv[NV], Uv[NV];
    for (int v = 0; v < NV; ++v) {
        hv[v] = _mm256_loadu_ps(c.hapCode + r0 + kLanes * v);
        Mv[v] = zero, Dv[v] = k0v, Xv[v] = zero, Tv[v] = zero, Uv[v] = zero;
    }
    alignas(32) float xEnd[NV][kLanes][kLanes], mEnd[NV][kLanes][kLanes];
    // The last vector's steps: M and D for the last row, the shares for the next stripe.
    float* histM = history(c, n);
    float* histD = histM + (size_t)steps * kLanes;
    float* histT = histD + (size_t)steps * kLanes;
    float* histU = histT + (size_t)steps * kLanes;
    for (int t = 1; t <= steps; ++t) {
        __m256 rotT[NV], rotU[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) rotT[v] = rotate(Tv[v]), rotU[v] = rotate(Uv[v]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            __m256 shT = v ? shiftIn(rotT[v], rotT[v - 1]) : shiftInLoad(rotT[0], Tb + t);
            __m256 shU = v ? shiftIn(rotU[v], rotU[v - 1]) : shiftInLoad(rotU[0], Ub + t);
            // Lane l of a load at n + kFront - t + 8v holds read position t - 8v - l.
            const float* q = c.waveParams + (n + kFront - t + kLanes * v);
            auto at = [&](Param a) { return _mm256_loadu_ps(q + (size_t)a * len); };
            __m256 pr = prior<AnyN>(at(kRead), hv[v], nv, at(kPM), at(kPX));
            __m256 Tn = at(kMM) * Mv[v] + at(kGM) * (Xv[v] + Dv[v]);
            __m256 Xn = at(kMI) * Mv[v] + at(kII) * Xv[v];
            __m256 Mn = pr * shT;
            __m256 Dn = shU;
            if (t < kLanes * (v + 1)) {  // lanes at read position 0 or before it
                I8 m0 = notStarted(t - kLanes * v);
                Mn = pick(m0, zero, Mn);
                Dn = pick(m0, k0v, Dn);
                Xn = pick(m0, zero, Xn);
            }
            __m256 Un = at(kMD) * Mn + at(kDD) * Dn;
            Mv[v] = Mn, Dv[v] = Dn, Xv[v] = Xn, Tv[v] = Tn, Uv[v] = Un;
            if (v == NV - 1) {
                size_t h = (size_t)(t - 1) * kLanes;
                _mm256_store_ps(histM + h, Mn);
                _mm256_store_ps(histD + h, Dn);
                _mm256_store_ps(histT + h, Tn);
                _mm256_store_ps(histU + h, Un);
            }
            int e = t - kLanes * v - n;
            if (e >= 0 && e < kLanes) {  // lane e at the read's end
                _mm256_store_ps(xEnd[v][e], Xn);
                _mm256_store_ps(mEnd[v][e], Mn);
            }
        }
    }
    // The last lane is read position j at step j + last.
    const int last = kLanes * NV - 1;
    float* lastM = c.fm + (size_t)(r0 + last) * st;
    float* lastD = c.fy + (size_t)(r0 + last) * st;
    for (int j = 1; j <= n; ++j) {
        size_t h = (size_t)(j + last - 1) * kLanes + kLanes - 1;
        lastM[j] = histM[h], lastD[j] = histD[h], Tb[j] = histT[h], Ub[j] = histU[h];
    }
    for (int L = 0; L < last; ++L) {
        c.fm[(size_t)(r0 + L) * st + n] = mEnd[L / kLanes][L % kLanes][L % kLanes];
        c.fwdKept[r0 + L] = 0;
    }
    c.fwdKept[r0 + last] = 1;
    for (int L = 0; L <= last; ++L) c.fx[r0 + L + 1] = xEnd[L / kLanes][L % kLanes][L % kLanes];  // X(r0 + L, n)
}

// EngineHR backward, rows r0 .. r0 + 8 * NV - 1: lane L at step t on read position n - t + L.
template <int NV, bool AnyN>
void backwardStripe(const Planes<float>& c, int n, int r0) {
    const int len = n + kParamLen;
    const size_t st = c.stride;
    const int steps = n + kLanes * NV - 1;  // the last lane reaches the read's end
    const __m256 zero = _mm256_setzero_ps(), k0v = _mm256_set1_ps(c.k0), nv = _mm256_set1_ps(float('N'));
    const float* BMb = c.bm + (size_t)(r0 - 1) * st;  // the row before the stripe
    const float* BDb = c.by + (size_t)(r0 - 1) * st;
    __m256 hv[NV], BMv[NV], BDv[NV], BXv[NV], shBM1[NV];
    for (int v = 0; v < NV; ++v) {
        hv[v] = _mm256_loadu_ps(c.hapCodeRev + r0 + kLanes * v);
        BMv[v] = k0v, BDv[v] = zero, BXv[v] = k0v;
        shBM1[v] = k0v;
    }
    shBM1[0] = shiftIn(rotate(k0v), BMb[n]);
    alignas(32) float dEnd[NV][kLanes][kLanes];
    float* histM = history(c, n);  // the last vector's steps
    float* histD = histM + (size_t)steps * kLanes;
    for (int t = 1; t <= steps; ++t) {
        float bm = 0, bd = 0;
        if (t <= n) {
            bm = BMb[n - t];
            bd = BDb[n - t];
        }
        __m256 rotM[NV], rotD[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) rotM[v] = rotate(BMv[v]), rotD[v] = rotate(BDv[v]);
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) {
            __m256 shBM = v ? shiftIn(rotM[v], rotM[v - 1]) : shiftIn(rotM[0], bm);
            __m256 shBD = v ? shiftIn(rotD[v], rotD[v - 1]) : shiftIn(rotD[0], bd);
            // Lane l reads the arrays at read position j + 1 = n - t + 8v + l + 1 (md, dd at j).
            const float* q = c.waveParams + (kFront + n - t + kLanes * v);
            auto at = [&](Param a) {
                return _mm256_loadu_ps(q + (size_t)a * len + (a == kMD || a == kDD ? 0 : 1));
            };
            __m256 pr = prior<AnyN>(at(kRead), hv[v], nv, at(kPM), at(kPX));
            __m256 g = at(kGM) * pr * shBM1[v];
            __m256 BMn = at(kMM) * pr * shBM1[v] + at(kMI) * BXv[v] + at(kMD) * shBD;
            __m256 BDn = g + at(kDD) * shBD;
            __m256 BXn = at(kII) * BXv[v] + g;
            if (t < kLanes * (v + 1)) {  // lanes still at the read's end
                I8 m0 = notStarted(t - kLanes * v);
                BMn = pick(m0, k0v, BMn);
                BDn = pick(m0, zero, BDn);
                BXn = pick(m0, k0v, BXn);
            }
            BMv[v] = BMn, BDv[v] = BDn, BXv[v] = BXn;
            shBM1[v] = shBM;
            if (v == NV - 1) {
                _mm256_store_ps(histM + (size_t)(t - 1) * kLanes, BMn);
                _mm256_store_ps(histD + (size_t)(t - 1) * kLanes, BDn);
            }
            int e = t - kLanes * v - n;
            if (e >= 0 && e < kLanes) _mm256_store_ps(dEnd[v][e], BDn);  // lane e at read position 0
        }
    }
    // The last lane is read position j at step n - j + last.
    const int last = kLanes * NV - 1;
    float* lastM = c.bm + (size_t)(r0 + last) * st;
    float* lastD = c.by + (size_t)(r0 + last) * st;
    for (int j = 0; j < n; ++j) {
        size_t h = (size_t)(n - j + last - 1) * kLanes + kLanes - 1;
        lastM[j] = histM[h], lastD[j] = histD[h];
    }
    for (int L = 0; L < last; ++L) {
        c.by[(size_t)(r0 + L) * st] = dEnd[L / kLanes][L % kLanes][L % kLanes];
        c.bwdKept[r0 + L] = 0;
    }
    c.bwdKept[r0 + last] = 1;
}

}  // namespace wave

// EngineHR forward, rows from..to: stripes of sixteen rows, then of eight, then the paired-row kernel.
void hrForwardWave(const Planes<float>& c, int n, int from, int to) {
    using namespace wave;
    int r0 = from;
    if (to - from + 1 >= kLanes) {
        padParams(c, n, true);
        const bool readN = anyN(c.readCode, 1, n);
        float* Tb = history(c, n) + (size_t)48 * (n + kParamLen);  // after the history of a stripe
        float* Ub = Tb + n + kParamLen;
        rowContributions(c, n, from - 1, Tb, Ub, n + kParamLen - 1);
        for (; r0 + 2 * kLanes - 1 <= to; r0 += 2 * kLanes) {
            if (readN || anyN(c.hapCode, r0, r0 + 2 * kLanes - 1)) forwardStripe<2, true>(c, n, r0, Tb, Ub);
            else forwardStripe<2, false>(c, n, r0, Tb, Ub);
        }
        for (; r0 + kLanes - 1 <= to; r0 += kLanes) forwardStripe<1, true>(c, n, r0, Tb, Ub);
    }
    if (r0 <= to) hrForward<float, kLanes>(c, n, r0, to);
}

// EngineHR backward, rows from..to (haplotype position m - k), stripes like the forward rows.
void hrBackwardWave(const Planes<float>& c, int n, int m, int from, int to) {
    using namespace wave;
    int r0 = from;
    if (to - from + 1 >= kLanes) {
        padParams(c, n, false);
        const bool readN = anyN(c.readCode, 1, n);
        for (; r0 + 2 * kLanes - 1 <= to; r0 += 2 * kLanes) {
            if (readN || anyN(c.hapCodeRev, r0, r0 + 2 * kLanes - 1)) backwardStripe<2, true>(c, n, r0);
            else backwardStripe<2, false>(c, n, r0);
        }
        for (; r0 + kLanes - 1 <= to; r0 += kLanes) backwardStripe<1, true>(c, n, r0);
    }
    if (r0 <= to) hrBackward<float, kLanes>(c, n, m, r0, to);
}
}  // namespace avx
#pragma GCC pop_options

const Kernels<float> kSse41Float = {&sse41::hrForward<float, 4>, &sse41::hrBackward<float, 4>,
                                   &sse41::rhForward<float, 4>, &sse41::rhBackward<float, 4>};
const Kernels<double> kSse41Double = {&sse41::hrForward<double, 2>, &sse41::hrBackward<double, 2>,
                                     &sse41::rhForward<double, 2>, &sse41::rhBackward<double, 2>};
const Kernels<float> kAvxFloat = {&avx::hrForwardWave, &avx::hrBackwardWave, &avx::rhForward<float, 8>,
                                  &avx::rhBackward<float, 8>};
const Kernels<double> kAvxDouble = {&avx::hrForward<double, 4>, &avx::hrBackward<double, 4>,
                                    &avx::rhForward<double, 4>, &avx::rhBackward<double, 4>};

}  // namespace phmm_detail

namespace {
void requireSSE41() {
    if (!pairHMMHasSSE41()) throw RuntimeError("SSE4.1 instructions are not supported");
}
void requireAVX() {
    if (!pairHMMHasAVX()) throw RuntimeError("AVX instructions are not supported");
}
}  // namespace

// The trace of a debug likelihood comes from the scalar class, whose values are the same.
template <typename T>
EngineHRSSE<T>::EngineHRSSE() {
    requireSSE41();
}
template <typename T>
double EngineHRSSE<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(debug ? phmm_detail::Isa::Scalar : phmm_detail::Isa::SSE41), n, read, m, hap, debug);
}
template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
    requireAVX();
}
template <typename T>
double EngineHRAVX<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(debug ? phmm_detail::Isa::Scalar : phmm_detail::Isa::AVX), n, read, m, hap, debug);
}
template <typename T>
EngineRHSSE<T>::EngineRHSSE() {
    requireSSE41();
}
template <typename T>
double EngineRHSSE<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(debug ? phmm_detail::Isa::Scalar : phmm_detail::Isa::SSE41), n, read, m, hap, debug);
}
template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
    requireAVX();
}
template <typename T>
double EngineRHAVX<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(debug ? phmm_detail::Isa::Scalar : phmm_detail::Isa::AVX), n, read, m, hap, debug);
}

template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
