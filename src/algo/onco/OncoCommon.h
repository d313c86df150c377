// Small pieces the tumor/normal sample-level algos share: the short-fragment cut of a read's block walk and the
// checked integer option value with the algos' messages.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "readdata/reads/Read.h"

namespace onco {

// A pair whose fragment is at most 100 bases long (insert size not 0 and at most 100, signed: every negative
// size qualifies), with both reads mapped on opposite strands, has read through into the adapter: the walk's
// window is cut at the mate's start (reverse read) or at the fragment's end (forward read).
inline void clipShortFragment(const Read& r, ReadBlock& blk)
{
    const int t = r.isize;
    if (t == 0 || t > 100 || (r.flag & (0x1 | 0x4 | 0x8)) != 0x1 || ((r.flag & 0x10) != 0) == ((r.flag & 0x20) != 0))
        return;
    if (r.flag & 0x10) {
        if (int64_t(r.end) > int64_t(r.mpos) + 1 && r.mpos > blk.wstart)
            blk.wstart = r.mpos;
    } else if (int64_t(r.pos) <= int64_t(r.mpos) + t) {
        const int64_t end = int64_t(r.pos) + std::llabs(int64_t(t));
        if (end < int64_t(blk.wend))
            blk.wend = static_cast<uint32_t>(end);
    }
}

// An int option value read with strtol in base 0 and checked against [lo, hi]; InvalidArgument
// "<algo>: Invalid <option> value <text>." or "<algo>: <option> value <text> is <range>." otherwise.
int intOption(const std::string& algo, const char* option, const char* text, int lo, int hi);
// The same for a double read with strtod.
double doubleOption(const std::string& algo, const char* option, const char* text, double lo, double hi);

} // namespace onco
