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
// lane, the row before the stripe entering lane 0). Every cell keeps the scalar expression. Eight steps at a
// time are transposed and stored as row segments; rows left over after the last stripe of eight go to the
// paired-row kernel.
namespace wave {

constexpr int kLanes = 8;
constexpr int kFront = 24;               // zeros in front of each lane-ordered array
constexpr int kParamLen = 48;            // waveParams holds 9 arrays of n + kParamLen values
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

// Writes in[e][l] to column first + slope * l + e of row l (slope 1 or -1), for the columns in [lo, hi] only.
inline void storeBlock(const float (*in)[kLanes], float* rows, size_t stride, int first, int slope, int lo,
                       int hi) {
    int minFirst = std::min(first, first + slope * (kLanes - 1));
    int maxFirst = std::max(first, first + slope * (kLanes - 1));
    if (maxFirst + kLanes - 1 < lo || minFirst > hi) return;
    // An 8 x 8 transpose: pairs, then quadruples within each half, then the halves.
    const __m256 r0 = _mm256_load_ps(in[0]), r1 = _mm256_load_ps(in[1]), r2 = _mm256_load_ps(in[2]),
                 r3 = _mm256_load_ps(in[3]), r4 = _mm256_load_ps(in[4]), r5 = _mm256_load_ps(in[5]),
                 r6 = _mm256_load_ps(in[6]), r7 = _mm256_load_ps(in[7]);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
                 t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 out[kLanes] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    if (minFirst >= lo && maxFirst + kLanes - 1 <= hi) {
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) _mm256_storeu_ps(rows + l * stride + first + slope * l, out[l]);
        return;
    }
    const __m256 idx = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    for (int l = 0; l < kLanes; ++l) {
        int start = first + slope * l;
        __m256 in = _mm256_and_ps(_mm256_cmp_ps(idx, _mm256_set1_ps((float)(lo - start)), _CMP_GE_OQ),
                                  _mm256_cmp_ps(idx, _mm256_set1_ps((float)(hi - start)), _CMP_LE_OQ));
        _mm256_maskstore_ps(rows + l * stride + start, _mm256_castps_si256(in), out[l]);
    }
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
        for (int k = 0; k < len; ++k) {
            int j = reverse ? n + kFront - k : k - kFront;
            d[k] = j >= lo && j <= hi ? src[a][j] : 0.0f;
        }
    }
}

// Lanes l >= t set (for t below 8: the lanes that have not yet reached their first cell).
inline __m256 notStarted(int t) {
    return _mm256_cmp_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_ps((float)t), _CMP_GE_OQ);
}

// EngineHR forward, rows r0 .. r0 + 8 * NV - 1: lane L at step t on read position t - L.
template <int NV>
void forwardStripe(const Planes<float>& c, int n, int r0) {
    const int len = n + kParamLen;
    const size_t st = c.stride;
    const int steps = (n + kLanes * NV - 1 + kLanes - 1) / kLanes * kLanes;
    const __m256 zero = _mm256_setzero_ps(), k0v = _mm256_set1_ps(c.k0), nv = _mm256_set1_ps(float('N'));
    const float* Mb = c.fm + (size_t)(r0 - 1) * st;  // the row before the stripe
    const float* Db = c.fy + (size_t)(r0 - 1) * st;
    __m256 hv[NV];
    // The state of the last step and the row-before inputs of the step before it, moved up one lane.
    __m256 Mv[NV], Dv[NV], Xv[NV], shM1[NV], shD1[NV], shX1[NV];
    for (int v = 0; v < NV; ++v) {
        hv[v] = _mm256_loadu_ps(c.hapCode + r0 + kLanes * v);
        Mv[v] = zero, Dv[v] = k0v, Xv[v] = zero;
        shM1[v] = zero, shD1[v] = k0v, shX1[v] = zero;
    }
    shM1[0] = shiftIn(zero, Mb[0]);
    shD1[0] = shiftIn(rotate(k0v), Db[0]);
    float xb = 0, mb = Mb[0];  // X and M of the row before at the last read position
    alignas(32) float bufM[NV][kLanes][kLanes], bufD[NV][kLanes][kLanes], xEnd[NV][kLanes][kLanes];
    for (int t0 = 1; t0 <= steps; t0 += kLanes) {
        for (int s = 0; s < kLanes; ++s) {
            const int t = t0 + s;
            float bm = 0, bd = 0, bx = 0;
            if (t <= n) {
                xb = c.mi[t] * mb + c.ii[t] * xb;
                mb = bm = Mb[t];
                bd = Db[t];
                bx = xb;
            }
            __m256 rotM[NV], rotD[NV], rotX[NV];
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) rotM[v] = rotate(Mv[v]), rotD[v] = rotate(Dv[v]), rotX[v] = rotate(Xv[v]);
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) {
                __m256 shM = v ? shiftIn(rotM[v], rotM[v - 1]) : shiftIn(rotM[0], bm);
                __m256 shD = v ? shiftIn(rotD[v], rotD[v - 1]) : shiftIn(rotD[0], bd);
                __m256 shX = v ? shiftIn(rotX[v], rotX[v - 1]) : shiftIn(rotX[0], bx);
                // Lane l of a load at n + kFront - t + 8v holds read position t - 8v - l.
                const float* q = c.waveParams + (n + kFront - t + kLanes * v);
                auto at = [&](Param a) { return _mm256_loadu_ps(q + (size_t)a * len); };
                __m256 pr = emit<F8>(at(kRead), hv[v], nv, at(kPM), at(kPX));
                __m256 Mn = pr * (at(kMM) * shM1[v] + at(kGM) * (shX1[v] + shD1[v]));
                __m256 Dn = at(kMD) * shM + at(kDD) * shD;
                __m256 Xn = at(kMI) * Mv[v] + at(kII) * Xv[v];
                if (t < kLanes * (v + 1)) {  // lanes at read position 0 or before it
                    __m256 m0 = notStarted(t - kLanes * v);
                    Mn = _mm256_blendv_ps(Mn, zero, m0);
                    Dn = _mm256_blendv_ps(Dn, k0v, m0);
                    Xn = _mm256_blendv_ps(Xn, zero, m0);
                }
                Mv[v] = Mn, Dv[v] = Dn, Xv[v] = Xn;
                shM1[v] = shM, shD1[v] = shD, shX1[v] = shX;
                _mm256_store_ps(bufM[v][s], Mn);
                _mm256_store_ps(bufD[v][s], Dn);
                int e = t - kLanes * v - n;
                if (e >= 0 && e < kLanes) _mm256_store_ps(xEnd[v][e], Xn);
            }
        }
        // Lane l of vector v at step t0 + s is read position t0 - 8v - l + s.
        for (int v = 0; v < NV; ++v) {
            size_t row = (size_t)(r0 + kLanes * v) * st;
            storeBlock(bufM[v], c.fm + row, st, t0 - kLanes * v, -1, 1, n);
            storeBlock(bufD[v], c.fy + row, st, t0 - kLanes * v, -1, 1, n);
        }
    }
    c.fx[r0] = xb;  // X(r0 - 1, n)
    for (int L = 1; L < kLanes * NV; ++L) c.fx[r0 + L] = xEnd[(L - 1) / kLanes][(L - 1) % kLanes][(L - 1) % kLanes];
}

// EngineHR backward, rows r0 .. r0 + 8 * NV - 1: lane L at step t on read position n - t + L.
template <int NV>
void backwardStripe(const Planes<float>& c, int n, int r0) {
    const int len = n + kParamLen;
    const size_t st = c.stride;
    const int steps = (n + kLanes * NV - 1 + kLanes - 1) / kLanes * kLanes;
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
    alignas(32) float bufM[NV][kLanes][kLanes], bufD[NV][kLanes][kLanes];
    for (int t0 = 1; t0 <= steps; t0 += kLanes) {
        for (int s = 0; s < kLanes; ++s) {
            const int t = t0 + s;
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
                __m256 pr = emit<F8>(at(kRead), hv[v], nv, at(kPM), at(kPX));
                __m256 g = at(kGM) * pr * shBM1[v];
                __m256 BMn = at(kMM) * pr * shBM1[v] + at(kMI) * BXv[v] + at(kMD) * shBD;
                __m256 BDn = g + at(kDD) * shBD;
                __m256 BXn = at(kII) * BXv[v] + g;
                if (t < kLanes * (v + 1)) {  // lanes still at the read's end
                    __m256 m0 = notStarted(t - kLanes * v);
                    BMn = _mm256_blendv_ps(BMn, k0v, m0);
                    BDn = _mm256_blendv_ps(BDn, zero, m0);
                    BXn = _mm256_blendv_ps(BXn, k0v, m0);
                }
                BMv[v] = BMn, BDv[v] = BDn, BXv[v] = BXn;
                shBM1[v] = shBM;
                _mm256_store_ps(bufM[v][kLanes - 1 - s], BMn);  // reversed: rows come out in column order
                _mm256_store_ps(bufD[v][kLanes - 1 - s], BDn);
            }
        }
        // Element e of row l of vector v is step t0 + 7 - e: read position n - t0 - 7 + 8v + l + e.
        for (int v = 0; v < NV; ++v) {
            size_t row = (size_t)(r0 + kLanes * v) * st;
            storeBlock(bufM[v], c.bm + row, st, n - t0 - (kLanes - 1) + kLanes * v, 1, 0, n - 1);
            storeBlock(bufD[v], c.by + row, st, n - t0 - (kLanes - 1) + kLanes * v, 1, 0, n - 1);
        }
    }
}

}  // namespace wave

// EngineHR forward, rows from..to: stripes of sixteen rows, then of eight, then the paired-row kernel.
void hrForwardWave(const Planes<float>& c, int n, int from, int to) {
    using namespace wave;
    int r0 = from;
    if (to - from + 1 >= kLanes) {
        padParams(c, n, true);
        for (; r0 + 2 * kLanes - 1 <= to; r0 += 2 * kLanes) forwardStripe<2>(c, n, r0);
        for (; r0 + kLanes - 1 <= to; r0 += kLanes) forwardStripe<1>(c, n, r0);
    }
    if (r0 <= to) hrForward<float, kLanes>(c, n, r0, to);
}

// EngineHR backward, rows from..to (haplotype position m - k), stripes like the forward rows.
void hrBackwardWave(const Planes<float>& c, int n, int m, int from, int to) {
    using namespace wave;
    int r0 = from;
    if (to - from + 1 >= kLanes) {
        padParams(c, n, false);
        for (; r0 + 2 * kLanes - 1 <= to; r0 += 2 * kLanes) backwardStripe<2>(c, n, r0);
        for (; r0 + kLanes - 1 <= to; r0 += kLanes) backwardStripe<1>(c, n, r0);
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
