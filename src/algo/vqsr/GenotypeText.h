// Reading numbers out of VCF genotype text without copying it.
#pragma once

namespace vqsr {

// Reads a number as scanf's %d does at the start of [p, end): an optional sign, then digits (values past 2^40
// stop growing). False without digits; p moves past the number.
inline bool readInt(const char*& p, const char* end, long* out) {
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return false;
    long v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q)
        if (v < (1L << 40)) v = v * 10 + (*q - '0');
    *out = negative ? -v : v;
    p = q;
    return true;
}

}  // namespace vqsr
