// The vector members of the Smith-Waterman family.
#include "algo/assembler/SWEngine.h"

namespace SMITHWATERMAN {

void SWEngineRASSE2::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    detail::alignScalar(work_, false, result, ref, refLen, alt, altLen, param, strategy);
}
void SWEngineRASSE4::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    detail::alignScalar(work_, false, result, ref, refLen, alt, altLen, param, strategy);
}
void SWEngineARSSE2::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    prepared_ = false;
    detail::alignScalar(work_, true, result, ref, refLen, alt, altLen, param, strategy);
}
void SWEngineARSSE4::alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                               int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) {
    prepared_ = false;
    detail::alignScalar(work_, true, result, ref, refLen, alt, altLen, param, strategy);
}

}  // namespace SMITHWATERMAN
