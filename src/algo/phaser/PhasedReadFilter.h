// PhasedReadFilter: "--read_filter PhasedReadFilter,phased_vcf=FILE[,phase_select=1+2|tag:XY][,dbg=1]" assigns
// every read to a haplotype of a phased VCF (ReadPhaser). With phase_select numbers only the reads of those
// haplotypes pass (0 = unphased); without, phased reads gain the integer tags PS and HP (or the tag named by
// tag:XY), and unphased reads lose a stale PS/HP pair.
//
// Ownership: the filter owns its VCF cache (a clone shares the creator's index), its reference copy and its
// phaser. Each walker applies its own clone. Errors: option messages on the standard error stream (creation
// fails); a contig mismatch fails init.
#pragma once

#include <cstdint>

#include "readdata/reads/ReadFilter.h"

class ReadPhaser;
class VCFCache;

class PhasedReadFilter : public ReadFilter {
public:
    explicit PhasedReadFilter(const char* name) : ReadFilter(name) {}
    ~PhasedReadFilter() override;

    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override;
    ReadFilter* clone(FAHandle* reference) const override;
    static void usage(const char* name);

    uint32_t keep_mask = 0;
    char tag[2] = {'H', 'P'};
    FAHandle* reference = nullptr;
    VCFCache* vcfcache = nullptr;
    bool dbg = false;
    ReadPhaser* phaser = nullptr;
};
