// Trimmer: cuts an active region and its assembled haplotypes down to the span of the variation they carry plus
// padding, before read likelihoods are computed (less sequence for the pair-HMM; padding that keeps indels in
// tandem repeats whole).
//
// A plain settings value filled by the caller and read by one region task; all state is local to a call. The
// haplotypes passed in are not owned. The haplotypes appended to `out` are new objects owned by the caller
// (delete them): their bases are copies (ownsBases set), their CIGAR is the cut one, their location the
// haplotype region within the uncut haplotype; they come in haplotype order (see AssemblyResultSet.h) without
// duplicates. Precondition failures raise RuntimeError with the checked condition ("0" for a CIGAR operation
// other than M, I, D, S, =, X in a cut; "alnStart >= 0 && alnEnd >= 0" for a cut that never reaches the region).
#pragma once

#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/Haplotype.h"

#include <cstdint>
#include <cstdio>
#include <vector>

struct Trimmer {
    int32_t indelPadding = 0;       // padding when any event is not a substitution (trim), or for an indel
                                    // outside a tandem repeat (trimToEventSpan)
    int32_t snpPadding = 0;         // padding around substitutions
    int32_t repeatExtraPadding = 0; // added to the repeat length of an indel in a tandem repeat (trimToEventSpan)
    int32_t maxExtension = 0;       // how far outside the active region the padded intervals may reach
    bool bareEventSpan = false;     // trim: the trimmed active region is the bare event span
    bool expandAroundIndels = false;  // push region ends out of the bases next to indels and clips
    bool widenByDeletions = false;    // widen the haplotype region by the largest deletion total of a haplotype

    // Pads the events by type. Without any event the outputs `trimmed` and `extended` are left as they are
    // and no haplotype comes out.
    void trim(const GenomeLoc& activeRegion, int regionPadding, const Haplotype& ref,
              const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events, GenomeLoc& trimmed,
              GenomeLoc& extended, std::vector<Haplotype*>& out, FILE* debug) const;

    // Pads indels by the length of the tandem repeat they sit in. Without any event nothing is written.
    void trimToEventSpan(const GenomeLoc& activeRegion, const Haplotype& ref,
                         const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events,
                         GenomeLoc& eventSpan, GenomeLoc& extended, std::vector<Haplotype*>& out,
                         FILE* debug) const;

    // The intervals of trim() for a non-empty event list (the caller's events, then every haplotype's).
    void computeRegions(const GenomeLoc& activeRegion, int regionPadding, const Haplotype& ref,
                        const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& allEvents,
                        GenomeLoc& trimmed, GenomeLoc& extended, GenomeLoc& hapRegion) const;

    // Cuts every haplotype to hapRegion and appends the distinct survivors to out in haplotype order.
    static void trimHaplotypes(const GenomeLoc& hapRegion, const std::vector<Haplotype*>& haplotypes,
                               std::vector<Haplotype*>& out);

    // Debug listing of the output haplotypes with their events against ref.
    static void printHaplotypes(FILE* debug, const Haplotype& ref, const std::vector<Haplotype*>& out);

    // The repeat-aware padding of an insertion, deletion or clipped end.
    int32_t repeatPadding(const Event& e, const Haplotype& ref) const;

private:
    // Cuts cigar to the reference offsets [refStart, refEnd) (relative to the haplotype's start); alnStart and
    // alnEnd receive the haplotype bases the cut covers.
    static void trimCigar(const Cigar& cigar, int refStart, int refEnd, Cigar& out, int& alnStart, int& alnEnd);
    friend struct TrimmerTestAccess;
};
