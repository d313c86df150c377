// The vector members of the Smith-Waterman family: the fill of SWVectorFill.inc compiled once for SSE2 and
// once with SSSE3/SSE4.1 enabled for its functions only (the SSE4 members run only where the processor has it).
#include "algo/assembler/SWEngine.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace SMITHWATERMAN {
namespace detail {

namespace sse2 {
// The shared fill is compiled inside a namespace, so both builds can define the same function
// names side by side. The intrinsic headers have to be included before this point at global scope,
// or their declarations would land inside the namespace.
#define SW_VECTOR_SSE4 0
#include "algo/assembler/SWVectorFill.inc"
#undef SW_VECTOR_SSE4
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("ssse3,sse4.1")
namespace sse4 {
// The macro was undefined after the first inclusion, since giving it another value while it is
// still defined would be a conflicting redefinition. The wrappers after pop_options are outside
// the SSE4.1 target, so the dispatch itself needs only the baseline instruction set.
#define SW_VECTOR_SSE4 1
#include "algo/assembler/SWVectorFill.inc"
#undef SW_VECTOR_SSE4
}  // namespace sse4
#pragma GCC pop_options

// The profile goes into run and row 0 into the caller's arrays, so this has to come before the
// first fillVectorRows on them. The sse4 flag is taken on trust: the caller may set it only where
// the processor has SSE4.1.
void prepareVectorRows(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, int n,
                       const Parameters& p, OVERHANG_STRATEGY s) {
    if (sse4) {
        sse4::buildProfile16(run, n, p);
        sse4::boundaryRow(n, p, s, H, CG, base);
    } else {
        sse2::buildProfile16(run, n, p);
        sse2::boundaryRow(n, p, s, H, CG, base);
    }
}

// Rows build on the kept state of row from, so a caller can refill just a tail: from = 10 and to =
// 25 computes rows 11 to 25 and leaves rows 0 to 10 as they were. Use the same sse4 value as in
// prepareVectorRows.
void fillVectorRows(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, int32_t* lastCol,
                    uint8_t* trace, const char* alt, int from, int to, int n, const Parameters& p,
                    OVERHANG_STRATEGY s) {
    if (sse4)
        sse4::fillRows(run, H, CG, base, lastCol, trace, alt, from, to, n, p, s);
    else
        sse2::fillRows(run, H, CG, base, lastCol, trace, alt, from, to, n, p, s);
}

void fillCheckpointRows(bool sse4, SWWork& w, const char* rows, int nr, int nc, const Parameters& p,
                        OVERHANG_STRATEGY s, int K, int16_t* savedH, int16_t* savedCG, int32_t* savedBase) {
    // LOCAL becomes a template argument, so the choice is made once per call rather than inside
    // the fill.
    const bool local = s == LOCAL;
    if (sse4) {
        if (local) sse4::fillCheckpoints<true>(w, rows, nr, nc, p, s, K, savedH, savedCG, savedBase);
        else sse4::fillCheckpoints<false>(w, rows, nr, nc, p, s, K, savedH, savedCG, savedBase);
    } else {
        if (local) sse2::fillCheckpoints<true>(w, rows, nr, nc, p, s, K, savedH, savedCG, savedBase);
        else sse2::fillCheckpoints<false>(w, rows, nr, nc, p, s, K, savedH, savedCG, savedBase);
    }
}

// Pass the strategy that was given to fillCheckpointRows, because LOCAL again selects a different
// instantiation and the refill continues from rows saved by that one.
void refillVectorRows(bool sse4, SWWork& w, const char* rows, int from, int to, int nc, int width,
                      const Parameters& p, OVERHANG_STRATEGY s, uint8_t* trace) {
    const bool local = s == LOCAL;
    if (sse4) {
        if (local) sse4::refillRows<true>(w, rows, from, to, nc, width, p, s, trace);
        else sse4::refillRows<false>(w, rows, from, to, nc, width, p, s, trace);
    } else {
        if (local) sse2::refillRows<true>(w, rows, from, to, nc, width, p, s, trace);
        else sse2::refillRows<false>(w, rows, from, to, nc, width, p, s, trace);
    }
}

}  // namespace detail

void SWEngineRASSE2::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    // The parameters come with each call, so the lane check is repeated each time. The false
    // argument puts the reference along the rows.
    if (detail::vectorSafe(param))
        detail::sse2::alignVector(work_, false, result, ref, refLen, alt, altLen, param, strategy);
    else
        SWEngineRA::alignPair(result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineRASSE4::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    if (detail::vectorSafe(param))
        detail::sse4::alignVector(work_, false, result, ref, refLen, alt, altLen, param, strategy);
    else
        SWEngineRA::alignPair(result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineARSSE2::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    // The true argument puts the alternative along the rows, the orientation that the scalar base
    // class uses too.
    if (detail::vectorSafe(param))
        detail::sse2::alignVector(work_, true, result, ref, refLen, alt, altLen, param, strategy);
    else
        SWEngineAR::alignPair(result, ref, refLen, alt, altLen, param, strategy);
}

void SWEngineARSSE4::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    if (detail::vectorSafe(param))
        detail::sse4::alignVector(work_, true, result, ref, refLen, alt, altLen, param, strategy);
    else
        SWEngineAR::alignPair(result, ref, refLen, alt, altLen, param, strategy);
}

}  // namespace SMITHWATERMAN
