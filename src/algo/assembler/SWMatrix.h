// The Smith-Waterman aligners on full score and traceback matrices: the matrix fills, the reference engine
// SWEngineOrig ("orig"), the alternative-path aligner and the anchored prefix aligner.
//
// The matrices are (refLen + 1) x (altLen + 1) 32-bit cells, row-major, row = reference letters consumed; the
// caller allocates them zero-filled. Traceback cells: 0 diagonal, +k a deletion of k letters, -k an insertion
// of k letters (the alternative-path fill adds marks of 2000, see SWMatrix.cpp).
//
// Capture: while the process-wide counter is below the swcap switch, SWEngineOrig writes each input and result
// as a FASTA-like record (">ref ..." then the reference, ">seqN ..." then the alternative) to the capture stream,
// standard output unless setCaptureStream chose another (a run that writes an output to "-" sends it to
// standard error). A debugging aid for one thread; write errors are ignored.
//
// Errors: empty inputs raise InvalidArgument "ref_len > 0" / "alt_len > 0"; a weight table given to the prefix
// aligner raises InvalidArgument "!param.w_matrix".
#pragma once

#include "algo/assembler/SWEngine.h"

#include <cstdio>

namespace SMITHWATERMAN {

void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, int32_t* score, int32_t* trace,
                     const Parameters& param, OVERHANG_STRATEGY strategy);
void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, int32_t* score,
                               int32_t* trace, const Parameters& param, OVERHANG_STRATEGY strategy);

// Where capture records go (standard output by default).
void setCaptureStream(FILE* out);

class SWEngineOrig : public SWEngine {
public:
    SWEngine* clone() const override { return new SWEngineOrig; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) override;
    const char* name() const override { return "orig"; }

private:
    void alignMatrix(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                     const Parameters& param, OVERHANG_STRATEGY strategy);
    const char* ref_ = nullptr;
    int refLen_ = 0;
    const Parameters* param_ = nullptr;
    OVERHANG_STRATEGY strategy_ = CLIP_OVERHANGS;
    int maxAltLen_ = 0;
};

// Full-matrix alignment that also reports, in result.alterPath, whether the chosen path visits an insertion
// decision or a diagonal cell tied with a gap. Meant for GAP_BOTH_ENDS and GAP_LEADING.
class SWPairwiseAlignmentWithAlterPath {
public:
    OVERHANG_STRATEGY strategy;
    explicit SWPairwiseAlignmentWithAlterPath(OVERHANG_STRATEGY s) : strategy(s) {}
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param) const;
};

// Aligns exactly matching prefixes and suffixes without dynamic programming and only the middle with it.
// Used on haplotypes against a padded reference window. Runs full alignments on the thread's engine.
struct SWPairwiseAlignmentPrefix {
    OVERHANG_STRATEGY strategy = CLIP_OVERHANGS;
    bool alterPathOptions[3] = {false, false, false};  // any set: the middle goes to the alternative-path aligner
    bool fallback = false;                // a set status flag makes the result a plain full alignment
    bool trimAnchorByLengthDiff = false;  // shorten the prefix anchor by the length difference

    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param) const;
};

}  // namespace SMITHWATERMAN
