// AssemblyResultSet: the distinct haplotypes assembled for one active region.
//
// add() keeps a deep copy of each haplotype not yet present (equality by the haplotype order below: length,
// then bytes); the set owns the copies and deletes them when destroyed. The caller keeps ownership of what it
// passes in. Belongs to one region task; no locks.
#pragma once

#include "algo/assembler/Haplotype.h"

#include <set>
#include <vector>

// Haplotype order: shorter first, then strncmp of the bases over the common length. Location, score, flags and
// CIGAR play no part.
struct HaplotypeOrder {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
};

class AssemblyResultSet {
public:
    std::set<const Haplotype*, HaplotypeOrder> set;
    std::vector<Haplotype*> haplotypes;    // owned copies in the order they were added
    Haplotype* refHaplotype = nullptr;     // the first added copy with isRef set (one of `haplotypes`)

    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet();

    // False when an equal haplotype is already present; else stores a copy and returns true. h must not be null.
    bool add(const Haplotype* h);
};
