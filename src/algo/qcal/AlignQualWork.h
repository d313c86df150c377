// The work buffers of one counting state: grown to the largest read seen and reused, never shrunk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/qcal/AlignQualBase.h"

namespace qcal {

struct AlignQualBase::Layout {
    std::vector<int32_t> kind, len;
    bool gap = false;
    int cutStart = 0;        // bases cut off the front (window start inside the read)
    int readLen = 0;         // length after the cuts, soft clips included
    int leadSoft = 0, trailSoft = 0;
    bool leadClip = false, trailClip = false;
    size_t first = 0, last = 0;  // the counted segments [first, last)
    int64_t alignedStart = 0, alignedEnd = 0;
    int64_t baqStart = 0, baqEndRaw = 0;
};

struct AlignQualBase::Work {
    struct Block {
        int32_t kind;
        int64_t rs, re;
        int32_t qs, n;
    };
    std::vector<int32_t> flags;  // 3 x read length
    std::vector<uint8_t> skip, known;
    std::vector<int32_t> ctxM, ctxI, cycM, cycI;
    int64_t readPos = 0, readEnd = 0;

    // alignment model
    std::vector<int32_t> state;
    std::vector<uint8_t> hmmQual, delta;
    std::vector<double> errors;  // 3 x read length
    std::vector<uint8_t> ref;     // window base codes
    std::vector<double> emission; // per query base, against each reference base code
    std::vector<double> fwd, bwd, scale;

    std::vector<Block> blocks;
    Layout layoutStore;
    Layout& layout() { return layoutStore; }

    void grow(size_t len, size_t) {
        if (flags.size() < 3 * len) flags.resize(3 * len);
        if (skip.size() < len) {
            skip.resize(len);
            known.resize(len);
            ctxM.resize(len);
            ctxI.resize(len);
            cycM.resize(len);
            cycI.resize(len);
        }
    }
};

template <class Vec>
inline void growTo(Vec& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace qcal
