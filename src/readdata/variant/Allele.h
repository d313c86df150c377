// Allele: a run of bases (or a one-byte symbolic code) that a variant record or a likelihood engine refers to.
//
// An allele never owns its bases: they point into a reference buffer, the text of a record being copied, a
// haplotype, or the static code bytes of the symbolic alleles (VariantContext.h). Plain value type, freely
// copied between threads.
#pragma once

#include <cstdint>
#include <cstring>

struct Allele {
    const char* bases = nullptr;
    int32_t length = 0;
    uint32_t flags = 0;  // bit 0: the reference allele; bits 1 and 2: the likelihood engine's left/right pad requests
    int32_t padLength = 0;  // pad bases of a per-site allele; kept apart from the flag bits

    Allele() = default;
    Allele(const char* b, int32_t n, uint32_t f = 0) : bases(b), length(n), flags(f) {}

    // The kinds of the ALTs against this REF: 1 SNP, 2 indel, 4 MNP, 8 breakend or symbolic (first or last
    // character '.'); dropped ALTs (length 0) and ALTs equal to the REF add nothing.
    template <class Alts>
    int variantTypeMask(const Alts& alts) const {
        int mask = 0;
        for (const Allele& a : alts) {
            if (a.length == 0) continue;
            if (a.length == length && memcmp(a.bases, bases, (size_t)length) == 0) continue;
            if (a.bases[0] == '.' || a.bases[a.length - 1] == '.')
                mask |= 8;
            else if (a.length != length)
                mask |= 2;
            else
                mask |= a.length == 1 ? 1 : 4;
        }
        return mask;
    }
};
