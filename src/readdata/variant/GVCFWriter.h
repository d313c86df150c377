// GVCFWriter: the VCFWriter of gVCF outputs, which joins reference blocks across the borders of pieces.
//
// A piece's engine writes the records that lie wholly inside its piece and keeps its leading and trailing
// reference blocks (first, last) in its Result. The main writer carries one pending block, the last block of
// everything merged so far; each merged piece is reconciled with it in genome order: compatible adjacent blocks
// (same band) are joined, incompatible overlaps are cut, leading records that the pending block already covers
// are dropped, and whatever is final is written. The piece's last block becomes the new pending block.
//
// In a partial output (Param::noOptimize: one --shard run whose outputs a later run merges) the first block of
// each contig and the last block of the output are written as "#FGQB" boundary-block lines outside the contig's
// indexed range, so that merge(path) can join them with the neighbouring outputs.
//
// Ownership, threading and errors: as VCFWriter (RuntimeError with the owner's name first).
#pragma once

#include <string>

#include "readdata/variant/GQBlock.h"
#include "readdata/variant/VCFWriter.h"

class GVCFWriter : public VCFWriter {
public:
    class Result : public VCFWriter::Result {
    public:
        ~Result() override;
        GQBlock first;  // the block at the start of the piece (may be empty)
        GQBlock last;   // the block at its end (may be empty)
    };

    explicit GVCFWriter(const std::string& name, const GenomeIndex::Param& param = defaultParam());

    void merge(VCFWriter::Result* result, IOHandle* stream) override;
    ~GVCFWriter() override;
    VCFWriter* clone() override;
    void merge(const std::string& path) override;

    // Writes one block and empties it at its end: mode 0 as a gVCF record (nothing for an empty block),
    // -1 as a boundary-block line opening the contig's range, 1 as one after the range.
    void writeBlock(GQBlock& block, int mode);

    GQBlock pending;
    bool boundary = false;  // the next block written on this contig goes out as a boundary-block line

private:
    // Drops or absorbs the leading records of a piece that the pending block already covers.
    void scanLeadingRecords(GVCFWriter::Result& r, IOHandle* stream);
};

// Fills a block whose start and end are set from a reference-block record's FORMAT keys and sample values.
void parseGQBlock(GQBlock& block, const char* keys, const char* values);
// Joins or trims two blocks: b1 the earlier (pending) one, b2 the later one. On return b1 holds what must be
// written now (possibly empty) and b2 what continues.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);
