// The pair-HMM engines: three-state (match, insertion, deletion) forward and backward matrices of one read
// against a series of haplotypes, split at a haplotype position so that the forward half of a shared prefix
// and the backward half of a shared suffix are reused from the previous haplotype of the same read.
//
// Classes: `EngineHR<T>` stores one matrix row per haplotype position (vectorised along read positions),
// `EngineRH<T>` one row per read position (vectorised along haplotype positions); T is float or double. The SSE4.1
// and AVX classes derive from the scalar class of their orientation and precision and replace only
// computeLikelihood; they perform every cell's multiplications and additions in the scalar order, so their
// results equal the scalar class's bit for bit. Every engine runs computeLikelihood with flush-to-zero set and
// restores the thread's MXCSR on return.
//
// Cell values carry the scale S = 2^120 (start value K0 = S / maxHapLen); float engines may lose very unlikely
// reads to the float range, which the caller detects by a threshold on the result and redoes in double.
// Threading: one thread per engine; the shared tables are read-only. Errors: the SSE/AVX constructors throw
// RuntimeError ("SSE4.1 instructions are not supported", "AVX instructions are not supported").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/vcall/PairHMM.h"

namespace phmm_detail {

// Pointers into an engine's storage handed to the row kernels. Per-position arrays are indexed by matrix
// column j = read position + 1 (entry 0 of matchToDel and delToDel is 0, so the terms that would reach before
// the read's start vanish). readCode/hapCode hold the bases as values of T for lane-wise comparison.
template <typename T>
struct Planes {
    T *fm, *fx, *fy, *bm, *bx, *by;
    T *mm, *gm, *mi, *ii, *md, *dd, *pm, *px;
    T *readCode, *hapCode, *hapCodeRev, *fxRow, *bxRow;
    T* waveParams;  // scratch of the wavefront kernels: the per-position arrays padded and ordered by lane
    // Per forward / backward row of EngineHR: whether the row is stored whole (the wavefront kernels keep only
    // the last row of each stripe and the read-end column of the others), so that reuse restarts from it.
    uint8_t *fwdKept, *bwdKept;
    size_t stride;
    T k0;
};

// The row kernels of one instruction set; see PairHMMKernels.inc.
template <typename T>
struct Kernels {
    // EngineHR: forward haplotype rows [from, to] and backward rows [from, to] (counted from the haplotype end).
    void (*hrForward)(const Planes<T>&, int n, int from, int to);
    void (*hrBackward)(const Planes<T>&, int n, int m, int from, int to);
    // EngineRH: forward haplotype columns [from, to] and backward columns [from, to], over every read row.
    void (*rhForward)(const Planes<T>&, int n, int from, int to);
    void (*rhBackward)(const Planes<T>&, int n, int from, int to);
};

enum class Isa { Scalar, SSE41, AVX };
template <typename T>
const Kernels<T>& kernels(Isa isa);
extern const Kernels<float> kSse41Float, kAvxFloat;
extern const Kernels<double> kSse41Double, kAvxDouble;

}  // namespace phmm_detail

// What both orientations share: storage, transitions, reuse decision, join and debug output.
template <typename T>
class EngineBase : public PairHMM::Engine {
public:
    void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcpQual) override;

    static const T kScale;     // 2^120
    static const T kLog10Scale;

protected:
    explicit EngineBase(bool rowsAreHaplotype) : hapRows_(rowsAreHaplotype) {}
    void reserveStorage(int maxReadLen, int maxHapLen, int scratchBytes);
    double run(const phmm_detail::Kernels<T>& k, int n, const char* read, int m, const char* hap, bool debug);

    phmm_detail::Planes<T> p_{};
    std::vector<uint8_t> kept_;
    bool hapRows_;
};

template <typename T>
class EngineHR : public EngineBase<T> {
public:
    EngineHR() : EngineBase<T>(true) {}
    void reserve(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcpQual) override;
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};

template <typename T>
class EngineRH : public EngineBase<T> {
public:
    EngineRH() : EngineBase<T>(false) {}
    void reserve(int maxReadLen, int maxHapLen, int scratchBytes) override;
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};

template <typename T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};
template <typename T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};
template <typename T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};
template <typename T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;
};

// Processor checks of the vector engines (CPUID leaves 0 and 1, XCR0).
bool pairHMMHasSSE41();
bool pairHMMHasAVX();
