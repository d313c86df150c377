// The haplotype BAM of the haplotype callers: a coordinate-sorted BAM that shows, per active region, every
// candidate haplotype as a pseudo-read (`HapRead`) and every read clip of the region, aligned to its best
// haplotype where it was realigned (`RealignedRead`).
//
// HapBamWriter. The final writer is made at algo construction (it owns the output header), opened on the output
// path at algo start, receives merge() of the shard files in shard order and is closed at algo end (its .bai is
// written then). Each engine has a shard writer, a copy of the final writer (sharing its header, which must
// outlive it), opened on a temporary path; the engine pushes records onto `pending` (a heap in record order,
// smallest first), calls flushBefore(p) before the records of a region, p being the smallest position later
// records can have, and closes it at the end of the shard. merge() appends a shard file, dropping the records of
// a region the previous shard already wrote (regions straddling a shard cut are worked by both), and deletes the
// file once it was read to its end.
// Threading: a shard writer belongs to its engine's thread; the final writer to the merging thread; the header
// is read-only once built. Errors: read and write failures raise RuntimeError "Failed to read %s: %s\n" /
// "Failed to write to %s: %s\n"; broken preconditions (a closed writer, a record without its "ZH" tag, an
// inconsistent read clip) raise RuntimeError with the checked condition.
#pragma once

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/Read.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// A pseudo-read of one haplotype, copied from a template read (the first read clip of the region). Bases and
// CIGAR point into the haplotype, which must outlive the read; the qualities (all 40) are owned. A leading
// deletion of the haplotype's CIGAR is left out and moves the position past it, so no record starts with D.
class HapRead : public Read {
public:
    HapRead(const Haplotype& haplotype, const Read& templ);
    ~HapRead() override;

private:
    std::unique_ptr<uint8_t[]> ownedQuals_;
};

// A read clip as a read of its own: realigned to a haplotype (new start and CIGAR) or cut to its window. The
// CIGAR is owned; bases and qualities point into the clip's read, which must outlive this one.
class RealignedRead : public Read {
public:
    int32_t haplotypeIndex = -1;   // the haplotype the read was realigned to, -1 when not realigned

    // Realigned at reference position start with cigar; the clip is rebased onto this read (offsets 0..length,
    // reference range of the new alignment).
    RealignedRead(ReadClip& clip, uint32_t start, const Cigar& cigar, int haplotypeIndex,
                  bool softClipEndInsertions);
    // The clip's window of its read; soft-clipped bases the window holds count as aligned.
    RealignedRead(ReadClip clip, bool softClipEndInsertions);
    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;
    ~RealignedRead() override;

    // Read::toBam, plus an "RG" tag with the read group's identifier when the read has one.
    void toBam(bam1_t* b) const override;

private:
    std::vector<uint32_t> ownedCigar_;
    void copyFrom(const Read& r, int soff, int length);
    void softClipEndInsertions();
};

class HapBamWriter {
public:
    std::vector<bam1_t*> pending;                 // heap in record order (smallest on top); owned records
    bam_header_t* header = nullptr;               // owned by the final writer only
    std::map<std::string, std::string> options;   // only "bam_compression" is read
    ReadWriter* writer = nullptr;                 // the open output, null when closed
    bool shardMode = false;
    int32_t lastTid = -2;                         // contig of the last record merged; -2 after open
    int32_t lastEnd = 0;                          // region end of that record's "ZH" tag
    std::unordered_set<std::string> lastRegions;  // "A<start>_<end>" of the regions the last piece merged

    // The final writer: spec's read-group lines become the input header's, and the output header is built
    // from spec.
    HapBamWriter(const ReadFileHeader& inputHeader, BamHeaderSpec& spec,
                 const std::map<std::string, std::string>& options);
    // A shard writer for one engine.
    HapBamWriter(const HapBamWriter& finalWriter);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Opens the output (shard writers without an index, the final writer with path + ".bai").
    void open(const char* path);
    // Writes the pending records whose position is below limit, smallest first.
    void flushBefore(int limit);
    // Shard writers write everything pending first. Then the file is finished and the writer released.
    void close();
    // Appends a closed shard file to this final writer, then deletes the file.
    void merge(const char* path);
    // Writes the records of closed shard files, each in record order, merged into one record order (for shard
    // files whose records interleave), then deletes the files. At most 256 files are open at once: longer lists
    // are merged in rounds through temporary files beside the first.
    void mergeSorted(const std::vector<std::string>& paths);

    // Takes over a record and adds it to the pending heap.
    void push(bam1_t* b);

    // Record order: contig, position, strand (forward first), query name bytes, flag, mapping quality, mate
    // contig, mate position, template length; records equal in all of these by their data bytes.
    static bool recordLess(const bam1_t* a, const bam1_t* b);
    // The record of haplotype number `index` of region [s, e): a HapRead of h with tag "ZH" "A<s>_<e>_H<index>".
    static bam1_t* haplotypeRecord(const Haplotype& h, const Read& templ, uint32_t s, uint32_t e, size_t index);
    // The record of read clip number `clipIndex` of region [s, e), with "ZH" "A<s>_<e>_H<haplotype>" and "ZR"
    // "A<s>_<e>_H<haplotype>_R<clipIndex>", its mapping quality from the read's log10 likelihoods over the
    // haplotypes (likelihoods[0..nHaplotypes)).
    static bam1_t* readRecord(const RealignedRead& r, uint32_t s, uint32_t e, size_t clipIndex,
                              const double* likelihoods, int nHaplotypes);
    // round(10 x (best - second best)) bounded to 0..254; one haplotype (or an infinite difference) gives 254, a
    // NaN difference 0. A first likelihood that is a NaN gives 0 with the sign bit clear and keeps ownMapq with
    // it set.
    static uint8_t readMappingQuality(const double* likelihoods, int nHaplotypes, uint8_t ownMapq);

private:
    void writeRecord(const bam1_t* b);
};
