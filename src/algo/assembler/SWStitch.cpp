// The prepared-reference path of the AR engines.
#include "algo/assembler/SWEngine.h"

namespace SMITHWATERMAN {

void SWEngineAR::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy) {
    SWEngineBase::init(ref, refLen, maxAltLen, param, strategy);
}

void SWEngineAR::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) {
    if (altLen > maxAltLen_) throw InvalidArgument("alt_len <= max_len");
    alignPair(result, ref_, refLen_, alt, altLen, *param_, strategy_);
}

}  // namespace SMITHWATERMAN
