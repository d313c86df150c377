// SWPairwiseAlignment: the front through which callers reach the Smith-Waterman engine of their thread.
//
// Cheap (a strategy and a pointer): build one per use or keep one per task, and use it on the thread that built
// it. The engine belongs to that thread and lives until the thread ends. Between initReference and the run's
// last alignToReference the reference text and Parameters must stay alive and unchanged; a plain align in
// between is allowed (the prepared run keeps its own storage and stays exact).
#pragma once

#include "algo/assembler/SWEngine.h"

namespace SMITHWATERMAN {

class SWPairwiseAlignment {
public:
    OVERHANG_STRATEGY strategy;
    SWEngine* engine;  // the constructing thread's engine, not owned

    explicit SWPairwiseAlignment(OVERHANG_STRATEGY s) : strategy(s), engine(SWEngine::create()) {}
    virtual ~SWPairwiseAlignment() {}

    // Full alignment; both lengths at least 1.
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param) {
        engine->alignPair(result, ref, refLen, alt, altLen, param, strategy);
    }
    // Prepares ref for alternatives of at most maxAltLen letters.
    void initReference(const char* ref, int refLen, int maxAltLen, const Parameters& param) {
        engine->init(ref, refLen, maxAltLen, &param, strategy);
    }
    // Aligns alt against the prepared reference; splitHint (-1 for none) is where a stitching engine ends the
    // forward part: it decides which rows later alternatives can reuse (and, between co-optimal alignments,
    // which one is returned).
    void alignToReference(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint = -1) {
        engine->align(alt, altLen, result, splitHint);
    }
};

}  // namespace SMITHWATERMAN
