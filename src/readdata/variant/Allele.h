// Allele: a run of bases (or a one-byte symbolic code) that a variant record or a likelihood engine refers to.
//
// An allele never owns its bases: they point into a reference buffer, the text of a record being copied, a
// haplotype, or the static code bytes of the symbolic alleles (VariantContext.h). Plain value type, freely
// copied between threads.
#pragma once

#include <cstdint>

struct Allele {
    const char* bases = nullptr;
    int32_t length = 0;
    uint32_t flags = 0;  // bit 0: the reference allele; bits 1 and 2: the likelihood engine's left/right pad requests
    int32_t padLength = 0;  // pad bases of a per-site allele; kept apart from the flag bits

    Allele() = default;
    Allele(const char* b, int32_t n, uint32_t f = 0) : bases(b), length(n), flags(f) {}
};
