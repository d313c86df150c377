// GenomeLoc: a half-open reference interval [start, end) on a named contig, as carried by haplotypes and events.
//
// A plain value. The contig name is not owned: it points at the contig list of the run (or at a caller's
// string) and must outlive the value; it must be set before the interval is printed.
#pragma once

#include <cstdint>
#include <string>

struct GenomeLoc {
    int32_t start = 0;               // first position, 0-based
    int32_t end = 0;                 // first position after the interval (= the 1-based inclusive end)
    const char* contigName = nullptr;

    // "contig:start+1-end"; a null contig name is a precondition failure (RuntimeError "contigName").
    std::string toString() const;
};
