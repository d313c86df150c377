// Physical phasing of the records of one assembled region.
//
// The haplotype callers build one phaser per region, add() each record's ALT alleles and the haplotypes that
// carry each allele right after appending the record to their record vector, then call phase() once per sample,
// which writes FORMAT PID, PGT (and PS when asked) into the linked records of that vector. BuggyPhaser links
// variants pairwise: two variants whose single ALT alleles split the non-reference haplotypes the same way are
// in phase (same carriers) or in opposite phase (complementary carriers). A pair whose earlier variant has no
// phase set yet while the later one has gives up the sample's phasing (nothing is written for it).
//
// Ownership: the record vector is borrowed from the caller. Threading: one phaser per region task.
// Errors: none.
#pragma once

#include <vector>

#include "readdata/variant/Allele.h"

class VariantContext;

class Phaser {
public:
    Phaser(int haplotypes, int refHaplotype, std::vector<VariantContext>* records)
        : haplotypeCount(haplotypes), refHaplotype(refHaplotype), records(records) {}
    virtual ~Phaser() = default;
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
    virtual void phase(const char* sample) = 0;

    int haplotypeCount;
    int refHaplotype;  // -1: none
    std::vector<VariantContext>* records;
    int phasedSpan = 0;  // summed extent of the phase sets written so far
};

class BuggyPhaser : public Phaser {
public:
    BuggyPhaser(int haplotypes, int refHaplotype, std::vector<VariantContext>* records, bool writePS);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
    void phase(const char* sample) override;
    virtual void set(bool ps) { writePS = ps; }

    int mode = 2;
    std::vector<bool> work;
    std::vector<std::vector<bool>> sets;
    std::vector<int> recordNumbers;  // 1-based record index, negative for a negative orientation
    bool writePS;
};
