// The Smith-Waterman engine family: interchangeable implementations of the alignment contract of
// SmithWaterman.h, one per thread.
//
// An engine aligns one pair (alignPair) or many alternatives against one prepared reference (init, then align
// per alternative). Members: the matrix engine "orig" (SWMatrix.h) and six compact engines that differ in
// orientation (RA: reference along the rows; AR: alternative along the rows) and arithmetic (scalar 32-bit,
// or eight 16-bit lanes relative to a 32-bit base per chunk with SSE2 or SSE4). All give the same alignment;
// the AR members may pick the end cell (n, 0) when no cell scores above 0, which the RA members skip. The AR
// members prepare a reference (SWStitch.cpp): the score rows of letters an alternative shares with the previous
// one are reused.
//
// Ownership and threads: each thread owns one engine (SWEngine::create), which keeps and grows its working
// storage and is deleted when the thread ends. An engine is used by one thread only. init keeps the reference
// text and Parameters pointers: they must stay alive and unchanged until the run's last align. A vector member
// runs its scalar member for a call whose parameters do not fit the 16-bit lanes.
//
// Errors: empty inputs raise InvalidArgument "ref_len > 0" / "alt_len > 0"; an alternative longer than the
// prepared maximum raises InvalidArgument "alt_len <= max_len"; an unknown swimpl name raises InvalidArgument.
#pragma once

#include "algo/assembler/SmithWaterman.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SMITHWATERMAN {

class SWEngine {
public:
    virtual ~SWEngine() = default;
    // A new engine of the same class in its initial state.
    virtual SWEngine* clone() const = 0;
    // Full alignment of alt (altLen letters) against ref (refLen letters).
    virtual void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                           int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) = 0;
    // Prepares a reference for a run of align calls with alternatives of at most maxAltLen letters.
    virtual void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy) = 0;
    // Aligns an alternative against the prepared reference. splitHint: an alternative position at which a
    // stitching engine ends the forward part (-1 for none); it only decides which rows later calls reuse.
    virtual void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) = 0;
    // The swimpl name of the class.
    virtual const char* name() const = 0;

    // The calling thread's engine, created on first use from swimpl or the processor (SSE4.1: "sse4-ar", else
    // "sse2-ar") and deleted when the thread ends.
    static SWEngine* create();
    // A new engine of the named class (caller owns it), or null for a name outside the family.
    static SWEngine* createByName(const char* name);
    // The seven names, in table order.
    static const char* const kNames[7];
    // Checks the swimpl setting of the environment now; InvalidArgument when it names no engine. Lets a
    // program refuse a bad value before any work starts.
    static void checkSelection();
    // True when this processor can run the named engine.
    static bool supported(const char* name);
};

// Traceback decode tables (next state for current states 0, 1, 2 in bits 0-1, 2-3, 4-5) of the two
// orientations.
extern const uint8_t kDecodeRA[16];
extern const uint8_t kDecodeAR[16];

// Working storage and the per-call pieces shared by the compact engines.
struct SWWork {
    std::vector<int32_t> hRow, colGap, profile;
    std::vector<int32_t> lastCol, lastRow;  // H of the last column (per row) and of the last row (per column)
    std::vector<uint8_t> trace;             // one byte per cell, row-major (8 bytes of slack for the vector fill)
    std::vector<int16_t> h16, colGap16, profile16;  // vector members: 8-lane chunks relative to chunkBase
    std::vector<int32_t> chunkBase;
    int bestRow = 0, bestCol = 0, bestScore = 0;  // LOCAL: best cell of the matrix (engine coordinates)
};

class SWEngineBase : public SWEngine {
public:
    SWEngine* clone() const override = 0;
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override = 0;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) override;

protected:
    const char* ref_ = nullptr;
    int refLen_ = 0;
    const Parameters* param_ = nullptr;
    OVERHANG_STRATEGY strategy_ = CLIP_OVERHANGS;
    int maxAltLen_ = 0;
    SWWork work_;
};

class SWEngineRA : public SWEngineBase {
public:
    SWEngine* clone() const override { return new SWEngineRA; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "base-ra"; }
};

class SWEngineRASSE2 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE2; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse2-ra"; }
};

class SWEngineRASSE4 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE4; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse4-ra"; }
};

class SWEngineAR : public SWEngineBase {
public:
    SWEngine* clone() const override { return new SWEngineAR; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int splitHint) override;
    const char* name() const override { return "base-ar"; }

protected:
    bool prepared_ = false;  // the run's profile and boundary row are built (init clears it)
    int lanes_ = 0;          // the vector members: 2 for SSE2, 4 for SSE4 (prepared runs use their rows)

private:
    // The prepared run: rows of the score matrix kept across alternatives (own storage, so that a full
    // alignment on this engine in between leaves it intact).
    SWWork run_;
    std::vector<int32_t> rowH_, rowGap_;  // (max + 1) x (n + 1) values: H and the column gap entering each row
    std::vector<int16_t> rowH16_, rowGap16_;  // the vector members' rows, chunk layout
    std::vector<int32_t> rowBase_;
    bool vectorRun_ = false;
    std::string prefix_;                  // the alternative letters whose rows are valid
    int cachedRows_ = 0;
};

class SWEngineARSSE2 : public SWEngineAR {
public:
    SWEngineARSSE2() { lanes_ = 2; }
    SWEngine* clone() const override { return new SWEngineARSSE2; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse2-ar"; }
};

class SWEngineARSSE4 : public SWEngineAR {
public:
    SWEngineARSSE4() { lanes_ = 4; }
    SWEngine* clone() const override { return new SWEngineARSSE4; }
    void alignPair(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                   const Parameters& param, OVERHANG_STRATEGY strategy) override;
    const char* name() const override { return "sse4-ar"; }
};

// The pieces of a compact alignment, shared by the scalar and vector fills (SWEngine.cpp).
namespace detail {
// Profile over the column sequence: one row per alphabet index.
void buildProfile(SWWork& w, const char* cols, int nc, const Parameters& p);
// Row of the profile for a row-sequence letter.
int profileRow(const Parameters& p, char c);
// Boundary value of a gap of len letters along an edge (0 for the free strategies).
inline int32_t boundary(const Parameters& p, OVERHANG_STRATEGY s, int len) {
    if (len == 0 || (s != GAP_BOTH_ENDS && s != GAP_LEADING)) return 0;
    return p.w_open + (len - 1) * p.w_extend;
}
// Chooses the end cell from the filled work, traces back and fills the result.
void finish(SWWork& w, bool ar, SWPairwiseAlignmentResult& result, int refLen, int altLen,
            OVERHANG_STRATEGY strategy);
// The scalar alignment of one pair in either orientation.
void alignScalar(SWWork& w, bool ar, SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt,
                 int m, const Parameters& p, OVERHANG_STRATEGY s);
// Prepared runs of the vector AR members (SWEngineSSE.cpp): the 16-bit profile and boundary row, then rows
// o+1 .. m kept at H/CG + row * width and base + row * chunks.
void prepareVectorRun(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, int n, const Parameters& p,
                      OVERHANG_STRATEGY s);
void fillPreparedVectorRows(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, const char* alt, int o,
                            int m, int n, const Parameters& p, OVERHANG_STRATEGY s);
// True when the 16-bit lanes of the vector members hold every value of this parameter set exactly.
bool vectorSafe(const Parameters& p);
}  // namespace detail

}  // namespace SMITHWATERMAN
