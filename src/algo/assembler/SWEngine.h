// The Smith-Waterman engine family: interchangeable implementations of the alignment contract of
// SmithWaterman.h, one per thread.
//
// An engine aligns one pair (alignPair) or many alternatives against one prepared reference (init, then align
// per alternative). Members: the matrix engine "orig" (SWMatrix.h) and six compact engines that differ in
// orientation (RA: reference along the rows; AR: alternative along the rows) and arithmetic (scalar 32-bit,
// or eight 16-bit lanes relative to a 32-bit base with SSE2 or SSE4: chunks of 8 columns, and for SSE4 also
// strips of 8 rows swept along anti-diagonals). All give the same alignment;
// the AR members may pick the end cell (n, 0) when no cell scores above 0, which the RA members skip. The AR
// members align against a prepared reference by stitching (SWStitch.cpp): each alternative is cut at a split
// row, its prefix aligned top-down and its suffix bottom-up, rows shared with earlier alternatives are reused,
// and the two halves are joined at the split. That method returns a best-scoring alignment, which may differ
// from alignPair's in the cases listed in SWStitch.cpp.
//
// Ownership and threads: each thread owns one engine (SWEngine::create), which keeps and grows its working
// storage and is deleted when the thread ends. An engine is used by one thread only. init keeps the reference
// text and Parameters pointers: they must stay alive and unchanged until the run's last align. A vector member
// runs its scalar member for a call whose parameters do not fit the 16-bit lanes.
//
// Errors: empty inputs raise InvalidArgument "ref_len > 0" / "alt_len > 0"; an alternative longer than the
// prepared maximum raises InvalidArgument "alt_len <= max_len"; an unknown swimpl name raises InvalidArgument.
// An internal inconsistency of the stitched method raises RuntimeError naming the failed check ("b & 7", ...).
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
    // stitching engine ends the forward part (-1 for none); it decides which rows later calls reuse.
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

// The alignment of the AR members (alignPair of "base-ar", "sse2-ar", "sse4-ar") in storage that grows with the
// cube root of the alternative's length times the reference's instead of their product: the fill keeps its rows
// only every K-th row (K about (64 * altLen)^(2/3) / 8), the traceback refills a block of K rows keeping every
// K2-th (K2 about (64 * altLen)^(1/3)), then one sub-block of K2 rows at a time with its trace. The fills run in
// the vector lanes where the parameters fit them (vectorSafe), else scalar; at most three times the cells of one
// fill. For kilobase pairs that a per-thread engine would keep a trace of hundreds of megabytes for. Its storage
// is its own and freed on return; any thread may call it.
void alignPairLowMemory(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                        const Parameters& param, OVERHANG_STRATEGY strategy);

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
    // The anti-diagonal fill of the SSE4 members (strips of 8 rows swept along the columns): the traceback bytes
    // are stored per strip and step (traceIndex), the strip's last row of H and column gaps per step goes to
    // the next strip through stripRow (relative to stripBase per block of 8 steps), and the column letters are
    // read reversed from colBytes.
    std::vector<int16_t> stripRow;
    std::vector<int32_t> stripBase;
    std::vector<uint8_t> colBytes;
    int traceSteps = 0;  // 0: trace is row-major; else the steps per strip of the anti-diagonal layout
    int bestRow = 0, bestCol = 0, bestScore = 0;  // LOCAL: best cell of the matrix (engine coordinates)

    // Position in trace of the byte of cell (r, c) (0-based engine row and column) of a matrix nc columns wide.
    size_t traceIndex(int r, int c, int nc) const {
        if (traceSteps == 0) return (size_t)r * nc + c;
        return ((size_t)(r >> 3) * traceSteps + c + (r & 7)) * 8 + (r & 7);
    }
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

    // One step of the exploration below the split: an alternative and a reference position and a state (0 in
    // H, 1 in an insertion run, 2 in a deletion run).
    struct Step {
        int row, col, state;
    };

protected:
    int lanes_ = 0;  // the vector members: 2 for SSE2, 4 for SSE4 (their forward rows use the 16-bit lanes)

private:
    bool stitching() const;
    void fillForwardRows(const char* alt, int from, int to);
    void fillBackwardRows(const char* alt, int m, int from, int to);
    void lookahead(int m, int split, int& R, int& S);
    int backtrack(int m, int endRow, int endCol, int split, Cigar& cigar);
    int32_t forwardH(int row, int col) const;
    int32_t forwardGap(int row, int col) const;

    // The stitched run (its own storage, so that a full alignment on this engine in between leaves it intact).
    bool vectorRows_ = false;        // forward rows filled in 16-bit lanes (vector members, parameters that fit)
    int cachedPrefix_ = 0;           // forward rows valid for the letters of prefix_
    int cachedSuffix_ = 0;           // backward rows valid for the letters of suffix_
    int previousLen_ = 0;            // 0 until the first align after init
    int32_t altOpen_ = 0, altExtend_ = 0;  // boundary gap costs of the alternative side (0 for the free ends)
    std::vector<int32_t> fwdH_, fwdGap_;   // (max + 1) x n: row 0 is the boundary, row r + 1 follows cell row r
    std::vector<int32_t> bwdH_, bwdGap_;   // the same for the backward rows (reversed sequences)
    std::vector<int32_t> rowEnd_;          // H at reference position 0 / n - 1 per backward / forward row
    SWWork run_;                           // the run's reference profiles
    std::vector<uint8_t> fwdTrace_, bwdTrace_, marks_;  // max x n each
    std::vector<int16_t> fwdH16_, fwdGap16_;            // the vector members' forward rows, chunk layout
    std::vector<int32_t> fwdBase_;
    std::string prefix_, suffix_;  // suffix_ holds the alternative's last letters, last letter first
    std::vector<Step> steps_;
    std::vector<uint8_t> edgeSeen_;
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
// Forward rows of a stitched run in the vector members' lanes (SWEngineSSE.cpp): the 16-bit profile and the
// boundary row 0, then rows from+1 .. to kept at H/CG + row * width and base + row * chunks; each filled row's
// last-column H goes to lastCol[row - 1] and its traceback bytes to trace + (row - 1) * n.
void prepareVectorRows(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, int n,
                       const Parameters& p, OVERHANG_STRATEGY s);
void fillVectorRows(bool sse4, SWWork& run, int16_t* H, int16_t* CG, int32_t* base, int32_t* lastCol,
                    uint8_t* trace, const char* alt, int from, int to, int n, const Parameters& p,
                    OVERHANG_STRATEGY s);
// The forward fill of the low-memory alignment with the vector lanes (AR orientation; needs vectorSafe and w's
// 32-bit profile of the columns, which it replaces with the 16-bit one): fills the end lines and best cell of w
// and copies the lane state of rows 0, K, 2K ... (16-bit H and column gaps, stride = 8 * ceil(nc / 8) values each,
// row r / K at r / K * stride; the ceil(nc / 8) 32-bit chunk bases at r / K * ceil(nc / 8)) to savedH, savedCG
// and savedBase.
void fillCheckpointRows(bool sse4, SWWork& w, const char* rows, int nr, int nc, const Parameters& p,
                        OVERHANG_STRATEGY s, int K, int16_t* savedH, int16_t* savedCG, int32_t* savedBase);
// Rows from + 1 .. to of the low-memory alignment's refill with the vector lanes, after fillCheckpointRows on w:
// continues from the lane state of row from in w (w.h16, w.colGap16, w.chunkBase, the chunks up to width) over
// columns 1 .. width of nc and leaves there the state of row to; with a trace, row i's bytes go to trace +
// (i - from - 1) * nc (8 bytes of slack after the last row).
void refillVectorRows(bool sse4, SWWork& w, const char* rows, int from, int to, int nc, int width,
                      const Parameters& p, OVERHANG_STRATEGY s, uint8_t* trace);
// True when the 16-bit lanes of the vector members hold every value of this parameter set exactly.
bool vectorSafe(const Parameters& p);
}  // namespace detail

}  // namespace SMITHWATERMAN
