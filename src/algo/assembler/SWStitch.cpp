// The prepared-reference path of the AR engines: alternatives aligned one after the other against one
// reference keep the score rows of the letters they share with the previous alternative. Sorted haplotypes of
// one region share long prefixes, so only the rows after the shared prefix are computed per haplotype. The
// rows are the full recurrence, so the result is the one alignPair gives.
//
// Used for CLIP_OVERHANGS and MATCH_OVERHANGS; LOCAL, GAP_BOTH_ENDS and GAP_LEADING, and the switch stitch=0,
// run alignPair. stitch=2 computes every row on every call.
#include "algo/assembler/SWEngine.h"

#include "base/Switches.h"

namespace SMITHWATERMAN {

void SWEngineAR::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy) {
    SWEngineBase::init(ref, refLen, maxAltLen, param, strategy);
    cachedRows_ = 0;
    prefix_.clear();
    prepared_ = false;
}

void SWEngineAR::align(const char* alt, int m, SWPairwiseAlignmentResult& result, int splitHint) {
    if (m > maxAltLen_) throw InvalidArgument("alt_len <= max_len");
    const long stitch = startupSwitches().stitch;
    if (stitch == 0 || strategy_ == LOCAL || strategy_ == GAP_BOTH_ENDS || strategy_ == GAP_LEADING) {
        alignPair(result, ref_, refLen_, alt, m, *param_, strategy_);
        return;
    }
    checkLengths(refLen_, m);
    const Parameters& p = *param_;
    const int n = refLen_;
    const size_t width = (size_t)n + 1;
    if (!prepared_) {
        // The reference profile and the boundary row; the free strategies start every edge at 0.
        detail::buildProfile(run_, ref_, n, p);
        if (rowH_.size() < ((size_t)maxAltLen_ + 1) * width) {
            rowH_.resize(((size_t)maxAltLen_ + 1) * width);
            rowGap_.resize(((size_t)maxAltLen_ + 1) * width);
        }
        if (run_.trace.size() < (size_t)maxAltLen_ * n) run_.trace.resize((size_t)maxAltLen_ * n);
        if (run_.lastCol.size() < (size_t)maxAltLen_ + 1) run_.lastCol.resize(maxAltLen_ + 1);
        if (run_.lastRow.size() < width) run_.lastRow.resize(width);
        for (size_t c = 0; c < width; c++) {
            rowH_[c] = 0;
            rowGap_[width + c] = p.w_open;
        }
        run_.lastCol[0] = 0;
        vectorRun_ = lanes_ != 0 && detail::vectorSafe(p);
        if (vectorRun_) {
            const size_t nk = ((size_t)n + 7) / 8, rows = (size_t)maxAltLen_ + 1;
            if (rowH16_.size() < rows * nk * 8) {
                rowH16_.resize(rows * nk * 8);
                rowGap16_.resize(rows * nk * 8);
            }
            if (rowBase_.size() < rows * nk) rowBase_.resize(rows * nk);
            if (run_.trace.size() < (size_t)maxAltLen_ * n + 8) run_.trace.resize((size_t)maxAltLen_ * n + 8);
            detail::prepareVectorRun(lanes_ == 4, run_, rowH16_.data(), rowGap16_.data(), rowBase_.data(), n, p,
                                     strategy_);
        }
        cachedRows_ = 0;
        prefix_.clear();
        prepared_ = true;
    }
    int o = 0;
    if (stitch == 1)
        while (o < m && o < cachedRows_ && prefix_[o] == alt[o]) o++;
    if (vectorRun_) {
        detail::fillPreparedVectorRows(lanes_ == 4, run_, rowH16_.data(), rowGap16_.data(), rowBase_.data(), alt, o,
                                       m, n, p, strategy_);
        prefix_.assign(alt, m);
        cachedRows_ = m;
        detail::finish(run_, true, result, n, m, strategy_);
        return;
    }
    const int32_t open = p.w_open, ext = p.w_extend;
    for (int i = o + 1; i <= m; i++) {
        const int32_t* prof = &run_.profile[(size_t)detail::profileRow(p, alt[i - 1]) * n];
        const int32_t* up = &rowH_[(size_t)(i - 1) * width];
        int32_t* H = &rowH_[(size_t)i * width];
        int32_t* CG = &rowGap_[(size_t)i * width];       // entering row i
        int32_t* nextCG = i < maxAltLen_ ? &rowGap_[(size_t)(i + 1) * width] : nullptr;
        uint8_t* tb = &run_.trace[(size_t)(i - 1) * n];
        H[0] = 0;
        int32_t RG = open;
        for (int j = 1; j <= n; j++) {
            const int32_t diag = up[j - 1] + prof[j - 1];
            const int32_t cg = CG[j];
            const int c1 = diag < cg;
            const int32_t m1 = c1 ? cg : diag;
            const int c2 = m1 < RG;
            const int32_t h = c2 ? RG : m1;
            const int32_t opened = h + open;
            const int oc = cg + ext < opened;
            if (nextCG) nextCG[j] = oc ? opened : cg + ext;
            const int orow = RG + ext < opened;
            RG = orow ? opened : RG + ext;
            H[j] = h;
            tb[j - 1] = (uint8_t)(c1 ^ 3 * c2 ^ 7 * oc ^ 15 * orow);
        }
        run_.lastCol[i] = H[n];
    }
    prefix_.assign(alt, m);
    cachedRows_ = m;
    const int32_t* last = &rowH_[(size_t)m * width];
    for (int j = 0; j <= n; j++) run_.lastRow[j] = last[j];
    detail::finish(run_, true, result, n, m, strategy_);
}

}  // namespace SMITHWATERMAN
