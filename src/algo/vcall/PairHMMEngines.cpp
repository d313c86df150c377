/*
 * Computes the log10 likelihood of a read against one haplotype after another, reusing matrix rows
 * that the previous haplotype left valid. An engine comes from the factory by name, is sized once
 * by reserve, then gets setTransition for the read's positions and computeLikelihood per
 * haplotype. Those calls share one block of storage, carved into planes and arrays that the row
 * kernels fill through plain pointers. The run method decides how much still holds, has the
 * selected kernels compute the rest, and joins the forward and backward halves in double.
 */
#include "algo/vcall/PairHMMEngines.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/MathUtil.h"
#include "base/ProcessInfo.h"

namespace phmm_detail {
namespace scalar {
// V is T whatever W is, so the kernels included below work on one cell at a time. Including them
// inside this namespace gives the scalar set its own functions, apart from those of the vector
// namespaces.
template <typename T, int W>
struct Lanes {
    using V = T;
};
#include "algo/vcall/PairHMMKernels.inc"
}  // namespace scalar

template <typename T>
const Kernels<T>& kernels(Isa isa) {
    static const Kernels<T> scalarSet = {&scalar::hrForward<T, 1>, &scalar::hrBackward<T, 1>,
                                         &scalar::rhForward<T, 1>, &scalar::rhBackward<T, 1>};
    // The branch has to be settled at compile time, because the float and double kernel sets are
    // different types and only one can bind to the returned reference.
    if constexpr (std::is_same_v<T, float>) {
        if (isa == Isa::SSE41) return kSse41Float;
        if (isa == Isa::AVX) return kAvxFloat;
    } else {
        if (isa == Isa::SSE41) return kSse41Double;
        if (isa == Isa::AVX) return kAvxDouble;
    }
    return scalarSet;
}
template const Kernels<float>& kernels<float>(Isa);
template const Kernels<double>& kernels<double>(Isa);
}  // namespace phmm_detail

using phmm_detail::Planes;

namespace {

// Vector loads of the last block of a row may reach this many values past a row's or array's end.
constexpr size_t kPad = 8;

// Flush-to-zero for the duration of one likelihood, the thread's previous MXCSR restored on return, so the
// result does not depend on what else the thread ran and other code keeps its denormals.
class FlushToZero {
public:
    // Only bit 15 is added, so the rounding mode and exception masks of the thread stay as they
    // were.
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
    ~FlushToZero() { _mm_setcsr(saved_); }
private:
    unsigned saved_;
};

template <typename T>
const T* errorProbs() {
    if constexpr (std::is_same_v<T, float>)
        return qualToErrorProbTableF.data();
    else
        return qualToErrorProbTable.data();
}
template <typename T>
const T* matchToMatchProbs() {
    if constexpr (std::is_same_v<T, float>)
        return matchToMatchProbTableF.data();
    else
        return matchToMatchProbTable.data();
}

}  // namespace

template <typename T>
const T EngineBase<T>::kScale = T(0x1p120);  // exact in both types
template <typename T>
const T EngineBase<T>::kLog10Scale = T(std::log10(0x1p120));

PairHMM::Engine::~Engine() = default;

void PairHMM::Engine::reserve(int readCap, int hapCap, int scratchBytes) {
    maxReadLen = readCap;
    maxHapLen = hapCap;
    scratch.resize(scratchBytes);
}

template <typename T>
void EngineBase<T>::reserveStorage(int R, int H, int scratchBytes) {
    // The qualified call runs the base version. An unqualified one would dispatch to the derived
    // reserve, which calls this method again.
    PairHMM::Engine::reserve(R, H, scratchBytes);
    size_t plane = (size_t)(R + 1) * (H + 1);
    size_t readArr = R + 1 + kPad, hapArr = H + 1 + kPad;
    // 59 counts stretches of readLen + 48 values: 9 padded parameter arrays, 48 for the stripe
    // history and 2 for the row shares handed to the next stripe. The extra 32 values leave room
    // for aligning the history. This has to follow any change to the wavefront layout.
    size_t waveArr = 59 * (R + 6 * kPad) + 4 * kPad;  // the wavefront kernels' arrays and history
    size_t values = 6 * plane + kPad + 9 * readArr + 4 * hapArr + waveArr;
    size_t bytes = values * sizeof(T) + 32;
    // The buffer only grows, but resizing may move it, so every pointer below is derived again on
    // each call. The 32 spare bytes allow rounding the base up to a 32-byte boundary.
    if (cells.size() < bytes) cells.resize(bytes);
    T* base = reinterpret_cast<T*>(((uintptr_t)cells.data() + 31) & ~(uintptr_t)31);
    Planes<T>& c = p_;
    T* at = base;
    for (T** plane_ : {&c.fm, &c.fx, &c.fy, &c.bm, &c.bx, &c.by}) {
        *plane_ = at;
        at += plane;
    }
    at += kPad;
    for (T** arr : {&c.mm, &c.gm, &c.mi, &c.ii, &c.md, &c.dd, &c.pm, &c.px, &c.readCode}) {
        *arr = at;
        at += readArr;
    }
    for (T** arr : {&c.hapCode, &c.hapCodeRev, &c.fxRow, &c.bxRow}) {
        *arr = at;
        at += hapArr;
    }
    c.waveParams = at;
    // Rows start out marked as stored whole; the wavefront kernels clear the mark on rows they
    // store in part.
    kept_.assign(2 * (size_t)(H + 1), 1);
    c.fwdKept = kept_.data();
    c.bwdKept = kept_.data() + H + 1;
    c.stride = hapRows_ ? R + 1 : H + 1;
    c.k0 = kScale / T(H);
    c.md[0] = c.dd[0] = 0;
    // The planes may have moved or changed stride, so nothing from an earlier haplotype can be
    // reused.
    fwdRows = bwdRows = prevHapLen = 0;
    prevHap = nullptr;
}

template <typename T>
void EngineBase<T>::setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                  uint8_t gcpQual) {
    const T* e = errorProbs<T>();
    Planes<T>& c = p_;
    int j = pos + 1;
    // The pair is ordered before the lookup, so swapping the insertion and deletion qualities
    // gives the same match probability.
    int lo = std::min(insQual, delQual), hi = std::max(insQual, delQual);
    c.mm[j] = matchToMatchProbs<T>()[matchToMatchIndex(lo, hi)];
    c.gm[j] = T(1) - e[gcpQual];
    c.mi[j] = e[insQual];
    c.ii[j] = e[gcpQual];
    c.md[j] = e[delQual];
    c.dd[j] = e[gcpQual];
    c.pm[j] = T(1) - e[baseQual];
    // The error probability is split evenly over the three other bases.
    c.px[j] = e[baseQual] / T(3);
    // Setting position 0 marks a new read and drops the reusable rows. Changing other positions
    // without it would mix rows computed with old and new parameters.
    if (pos == 0) prevHap = nullptr;
}

template <typename T>
double EngineBase<T>::run(const phmm_detail::Kernels<T>& k, int n, const char* read, int m, const char* hap,
                          bool debug) {
    FlushToZero ftz;
    Planes<T>& c = p_;
    for (int j = 1; j <= n; ++j) c.readCode[j] = T((unsigned char)read[j - 1]);
    for (int i = 1; i <= m; ++i) {
        // Codes are 1-based like the matrix rows, and hapCodeRev[k] is the base at haplotype
        // position m - k, so backward row k reads entry k. Byte values are exact in float, which
        // makes comparison by equality valid.
        c.hapCode[i] = T((unsigned char)hap[i - 1]);
        c.hapCodeRev[i] = T((unsigned char)hap[m - i]);
    }

    // How much of the previous haplotype's matrix still holds.
    int p = 0, q = 0;
    if (prevHap) {
        // Reuse is capped by the rows computed last time as well as by both lengths, since a
        // longer common prefix or suffix has no stored values behind it.
        int pmax = std::min({m, fwdRows, prevHapLen}), qmax = std::min({m, bwdRows, prevHapLen});
        while (p < pmax && prevHap[p] == hap[p]) ++p;
        while (q < qmax && prevHap[prevHapLen - 1 - q] == hap[m - 1 - q]) ++q;
    }
    int s;
    if (p + q < m) {
        // The uncovered middle is shared between the halves. With m = 10, p = 4 and q = 2, s is 4
        // + 5 / 2 = 6, so forward rows 5..6 and backward rows 3..4 are new.
        s = p + (m - p - q + 1) / 2;
        fwdRows = s;
        bwdRows = m - s;
    } else {
        // The reused parts meet or overlap, so no new rows are needed beyond restarts from whole
        // rows. Repeating a haplotype of 10 split at 6 gives p = 6 and q = 4, leaving just the
        // join. Rows past p or q may belong to other bases and are no longer counted.
        s = p;
        fwdRows = p;
        bwdRows = q;
    }
    // Only the pointer is kept, so these bases must stay alive and unchanged until the next call
    // or until position 0 of a new read is set.
    prevHap = hap;
    prevHapLen = m;

    const size_t st = c.stride;
    if (hapRows_) {
        // Reuse restarts from the last row stored whole; the split row s and, backward, row m - s are stored
        // whole since each ends a computed range.
        int pf = p, qf = std::min(q, m - s);
        while (pf > 0 && !c.fwdKept[pf]) --pf;
        while (qf > 0 && !c.bwdKept[qf]) --qf;
        // After a stripe of rows 1..8 only row 8 is whole, so a shared prefix of 5 falls back to
        // pf = 0 and recomputes from row 1.
        if (s > pf) k.hrForward(c, n, pf + 1, s);
        if (q == 0) {  // the haplotype-end row depends on the read only
            T bx = c.k0;
            for (int j = n - 1; j >= 0; --j) {
                c.bm[j] = c.mi[j + 1] * bx;
                c.by[j] = 0;
                bx = c.ii[j + 1] * bx;
                c.bx[j] = bx;
            }
        }
        if (m - s > qf) k.hrBackward(c, n, m, qf + 1, m - s);
    } else {
        if (s > p) k.rhForward(c, n, p + 1, s);
        if (q == 0) {
            // Here backward rows count from the read's end, so read position j lies in row n - j,
            // and the haplotype-end values form column 0 of each row.
            T bx = c.k0;
            for (int j = n - 1; j >= 0; --j) {
                c.bm[(n - j) * st] = c.mi[j + 1] * bx;
                c.by[(n - j) * st] = 0;
                bx = c.ii[j + 1] * bx;
            }
        }
        if (bwdRows > q) k.rhBackward(c, n, q + 1, bwdRows);
    }

    // Join at split row s: paths ending at or before row s, paths entering row s in columns 1..n-1, paths
    // starting after it; always summed in this order.
    auto fwdM = [&](int i, int j) -> double { return hapRows_ ? c.fm[i * st + j] : c.fm[j * st + i]; };
    auto fwdD = [&](int i, int j) -> double { return hapRows_ ? c.fy[i * st + j] : c.fy[j * st + i]; };
    auto fwdX = [&](int i) -> double { return hapRows_ ? c.fx[i + 1] : c.fxRow[i]; };  // X(i, n)
    // Backward at haplotype position m - kb, read position j.
    auto bwdM = [&](int kb, int j) -> double { return hapRows_ ? c.bm[kb * st + j] : c.bm[(n - j) * st + kb]; };
    auto bwdD = [&](int kb, int j) -> double { return hapRows_ ? c.by[kb * st + j] : c.by[(n - j) * st + kb]; };
    // Cells are widened to double before multiplying: two values near 2^110 give 2^220, beyond the
    // float range. Both factors carry the start value, so the product is divided by it once.
    const double k0 = c.k0;
    double L = 0;
    for (int i = 1; i <= s; ++i) {
        // X stops at row s - 1 because an insertion following a match in row s is already part of
        // that row's backward match value.
        double M = fwdM(i, n), X = fwdX(i - 1);
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", n, i - 1, X);
            fprintf(stderr, "fm[%d,%d] = %f\n", n, i, M);
        }
        L += M + X;
    }
    const int kb = m - s;
    for (int j = n - 1; j >= 1; --j) {
        double M = fwdM(s, j), BM = bwdM(kb, j), D = fwdD(s, j), BD = bwdD(kb, j);
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", j, s, M, n - j, kb, BM);
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", j, s, D, n - j, kb, BD);
        }
        L += (M * BM + D * BD) / k0;
    }
    for (int i = m - 1; i >= s; --i) {
        double BD = bwdD(m - i, 0);
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", n, m - i, BD);
        L += BD;
    }
    if (debug) fprintf(stderr, "sum = %f\n", L);
    // The start value spread the weight over maxHapLen positions; this rescales it to the m actual
    // ones, then takes off the 2^120 scale. A sum of zero yields minus infinity.
    return std::log10((double)maxHapLen * (L / m)) - (double)kLog10Scale;
}

// ---- EngineHR / EngineRH -----------------------------------------------------------------------------------

template <typename T>
void EngineHR<T>::reserve(int R, int H, int scratchBytes) {
    this->reserveStorage(R, H, scratchBytes);
    Planes<T>& c = this->p_;
    const size_t st = c.stride;
    for (int i = 0; i <= H; ++i) {
        // Column 0 holds the start value in the deletion state of every row, so a read may begin
        // at any haplotype position without penalty.
        c.fm[i * st] = 0;
        c.fy[i * st] = c.k0;
    }
    for (int j = 1; j <= R; ++j) c.fm[j] = c.fy[j] = 0;
    // fx holds one value per row, X(i-1, n); the insertion at read position 0 is 0 and never stored.
    std::fill(c.fx, c.fx + H + 1, T(0));
}

template <typename T>
void EngineHR<T>::setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                uint8_t gcpQual) {
    EngineBase<T>::setTransition(readLen, pos, baseQual, insQual, delQual, gcpQual);
    Planes<T>& c = this->p_;
    const size_t st = c.stride;
    // The read-end column moves with the read length, so it is rewritten for each read, over all
    // reserved rows because the haplotype length is not known yet. EngineRH keeps the read end in
    // row 0 and needs no such step.
    if (pos == 0)
        for (int k = 0; k <= this->maxHapLen; ++k) {
            c.bm[k * st + readLen] = c.bx[k * st + readLen] = c.k0;
            c.by[k * st + readLen] = 0;
        }
    c.bm[pos] = c.bx[pos] = c.by[pos] = 0;
}

template <typename T>
double EngineHR<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(phmm_detail::Isa::Scalar), n, read, m, hap, debug);
}

template <typename T>
void EngineRH<T>::reserve(int R, int H, int scratchBytes) {
    this->reserveStorage(R, H, scratchBytes);
    Planes<T>& c = this->p_;
    const size_t st = c.stride;
    for (int i = 0; i <= H; ++i) {
        c.fm[i] = c.fx[i] = 0;
        c.fy[i] = c.k0;
        c.bm[i] = c.bx[i] = c.k0;  // backward row 0: the read fully consumed
        c.by[i] = 0;
    }
    for (int j = 1; j <= R; ++j)
        for (T* plane : {c.fm, c.fx, c.fy, c.bm, c.bx, c.by}) plane[j * st] = 0;
    std::fill(c.fxRow, c.fxRow + H + 1, T(0));
}

template <typename T>
double EngineRH<T>::computeLikelihood(int n, const char* read, int m, const char* hap, bool debug) {
    return this->run(phmm_detail::kernels<T>(phmm_detail::Isa::Scalar), n, read, m, hap, debug);
}

// The member definitions live in this source file, so the vector classes elsewhere link against
// these instantiations.
template class EngineBase<float>;
template class EngineBase<double>;
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRH<float>;
template class EngineRH<double>;

// ---- processor checks and the factory ----------------------------------------------------------------------

bool pairHMMHasSSE41() { return cpuHasSSE41(); }
bool pairHMMHasAVX() { return cpuHasAVX(); }

// The first letter picks float or double, the next two the orientation, and the suffix the
// instruction set. A null or unknown name returns null; otherwise the caller owns the engine.
// Vector names throw on processors lacking the instructions, so check support first.
PairHMM::Engine* PairHMM::Engine::create(const char* name) {
    if (!name) return nullptr;
    std::string s(name);
    if (s == "frh") return new EngineRH<float>;
    if (s == "drh") return new EngineRH<double>;
    if (s == "fhr") return new EngineHR<float>;
    if (s == "dhr") return new EngineHR<double>;
    if (s == "frhsse") return new EngineRHSSE<float>;
    if (s == "drhsse") return new EngineRHSSE<double>;
    if (s == "fhrsse") return new EngineHRSSE<float>;
    if (s == "dhrsse") return new EngineHRSSE<double>;
    if (s == "frhavx") return new EngineRHAVX<float>;
    if (s == "drhavx") return new EngineRHAVX<double>;
    if (s == "fhravx") return new EngineHRAVX<float>;
    if (s == "dhravx") return new EngineHRAVX<double>;
    return nullptr;
}
