// The SSE4.1 and AVX engines: the row kernels compiled for each instruction set (only the functions of the
// target regions below use them), chosen at run time after a processor check.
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
}  // namespace avx
#pragma GCC pop_options

const Kernels<float> kSse41Float = {&sse41::hrForward<float, 4>, &sse41::hrBackward<float, 4>,
                                   &sse41::rhForward<float, 4>, &sse41::rhBackward<float, 4>};
const Kernels<double> kSse41Double = {&sse41::hrForward<double, 2>, &sse41::hrBackward<double, 2>,
                                     &sse41::rhForward<double, 2>, &sse41::rhBackward<double, 2>};
const Kernels<float> kAvxFloat = {&avx::hrForward<float, 8>, &avx::hrBackward<float, 8>, &avx::rhForward<float, 8>,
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
