// ReadPhaser: assigns aligned reads, one at a time and in coordinate order, to a haplotype of a phased VCF
// (first sample's GT and PS). It keeps the phased records of a window around the current read (trailing the read
// start by at most 1000 bases, reaching 1000 bases past the read end) and calls the read's haplotype from the
// phase set that most of its records share. Filter mode (keep_mask != 0) keeps or drops the read by its call;
// tag mode returns a new read carrying "PS" and the haplotype tag, or without them when a stale pair must go.
//
// Ownership: the phaser owns its records; the VCF cache belongs to the phased read filter. One thread at a time.
// Records without a phase set (no PS key, or PS "." or empty) stay out of the window.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;
class VCFCache;
class FAHandle;

class ReadPhaser {
public:
    struct PhasedEvent {
        int32_t pos = 0;
        std::vector<int32_t> gt;
        std::vector<std::string> alleles;  // REF, then the ALT alleles (a symbolic allele as its code byte)
        int32_t ps = -1;
    };

    ReadPhaser(uint32_t keep_mask, const char hap_tag[2], FAHandle* reference, VCFCache* vcf, bool debug);
    ~ReadPhaser();
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;

    Read* processRead(Read* read);
    void updateWindow(const Read& read);
    void phaseRead(const Read& read, int& phaseId, int& phase_ret);

    uint32_t keep_mask;
    char hap_tag[2];
    FAHandle* reference;
    VCFCache* vcf;
    bool debug;
    const char* contig = nullptr;
    Locus win_start = 0, win_end = 0;
    std::deque<PhasedEvent*> events;
    std::deque<uint32_t> event_pos;

private:
    void clearEvents();
    void fetch(Locus from, Locus to, std::vector<PhasedEvent*>& out);
};
