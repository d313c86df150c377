// Haplotype and Event: candidate haplotypes of an active region and the variants they carry against the
// reference haplotype.
//
// A Haplotype is built in place by its producer (assembler, trimmer, caller) and belongs to it; one that points
// into another buffer has ownsBases false, one whose bases came from malloc/strdup has it true and frees them
// when destroyed. Events point at the haplotype they came from and do not own it. No locks: a haplotype and its
// event vectors belong to one region task. Precondition failures raise RuntimeError with the checked condition.
#pragma once

#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Base codes of the assembly code: A/a 0, C/c 1, G/g 2, T/t 3, Z/z 5, every other byte 4. A code above 3 is
// not one of the four nucleotides. Built before main, read-only afterwards.
struct AssemblyBaseCodeTable {
    int32_t code[256];
    constexpr AssemblyBaseCodeTable() : code() {
        for (int i = 0; i < 256; i++) code[i] = 4;
        code['A'] = code['a'] = 0;
        code['C'] = code['c'] = 1;
        code['G'] = code['g'] = 2;
        code['T'] = code['t'] = 3;
        code['Z'] = code['z'] = 5;
    }
};
inline constexpr AssemblyBaseCodeTable kAssemblyBaseCodes;
inline int32_t assemblyBaseCode(char c) { return kAssemblyBaseCodes.code[(unsigned char)c]; }

class Haplotype;

struct Event {
    enum Type : int32_t { SUBSTITUTION = 0, INSERTION = 1, DELETION = 2, CLIPPED_END = 3 };
    int32_t type = 0;
    GenomeLoc loc;                          // reference interval of the reference allele
    const Haplotype* haplotype = nullptr;   // the haplotype the event came from (not owned)
    int32_t offset = 0;                     // where the alternative allele begins in the haplotype's bases
    int32_t length = 0;                     // number of haplotype bases in the alternative allele
};

class Haplotype {
public:
    const char* bases = nullptr;   // not necessarily NUL-terminated
    size_t length = 0;
    GenomeLoc loc;                 // the reference interval the haplotype spans
    bool isRef = false;
    bool ownsBases = false;        // bases were allocated with malloc and are freed by the destructor
    double score = 0;
    Cigar cigar;                   // bases (query) against the reference interval loc

    Haplotype() = default;
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;
    virtual ~Haplotype();

    // Appends the events of this haplotype against the reference haplotype ref, in CIGAR order. Mismatches
    // whose positions differ by at most mergeDistance (> 0) share one substitution event. getEvents skips
    // positions that involve bases other than A, C, G, T (either case); getEventsWithoutBaseCheck does not.
    void getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const;
    void getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const;

    // "bases=...,len=N,GenomeLoc=chr:s-e,isRef=t|f,score=S*.001,cigar=..." (score 0 unless withScore).
    std::string toString(bool withScore) const;
    // The description followed by ",events=EventMap{loc/alt,...}" (events with mergeDistance 0); no line end.
    void printEvents(FILE* out, const Haplotype& ref, bool withScore) const;

private:
    template <bool kBaseCheck>
    void collectEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const;
};
