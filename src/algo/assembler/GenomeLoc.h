// GenomeLoc: a half-open reference interval [start, end) on a named contig, as carried by haplotypes and events.
//
// A plain value. The contig name is not owned: it points at the contig list of the run (or at a caller's
// string) and must outlive the value; it must be set before the interval is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Haplotype;
struct Event;

struct GenomeLoc {
    int32_t start = 0;               // first position, 0-based
    int32_t end = 0;                 // first position after the interval (= the 1-based inclusive end)
    const char* contigName = nullptr;

    // "contig:start+1-end"; a null contig name is a precondition failure (RuntimeError "contigName").
    std::string toString() const;

    // The haplotype region of the trimmer for this (extended) region. With expandAroundIndels, positions next
    // to insertions, deletions and clipped ends of `events` are marked and this interval's ends move outwards
    // over marked positions (this value changes); with widenByDeletions the returned region also widens by the
    // largest total deletion length of one haplotype inside it. Everything stays within ref's location.
    GenomeLoc extendOverIndels(bool expandAroundIndels, bool widenByDeletions, const Haplotype& ref,
                               const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events);
};
