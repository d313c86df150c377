// GQBlock: a gVCF reference block being built: a run of consecutive positions whose genotype qualities lie in
// one band [bandLow, bandHigh), with the per-position depths, qualities and reference bases and the smallest
// PL of each genotype over the run.
//
// Engines extend a block position by position; the gVCF writer joins the blocks that meet at piece borders.
// Between a piece and the writer (and in partial outputs of sharded runs) a block travels as one "#FGQB"
// boundary-block line, which write() and read() produce and parse.
// A block owns its lists and belongs to one thread at a time. Errors: write() and read() report by their
// result only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

struct GQBlock {
    int32_t bandLow = -1;   // inclusive
    int32_t bandHigh = -1;  // exclusive
    uint32_t start = 0;     // 0-based first position
    uint32_t end = 0;       // exclusive; empty when start >= end
    std::vector<int> minPL; // per genotype of the REF/<NON_REF> pair
    std::vector<int> GQs;   // one per position from start
    std::vector<int> DPs;   // one per position from start
    std::vector<char> refBases;  // one per position; '.' where no base is known

    bool empty() const { return start >= end; }
    // Empties the block at position x: start = end = x, both bounds -1, every list cleared.
    void reset(uint32_t x);

    // Writes the boundary-block line; true when the handle reports no error afterwards.
    bool write(IOHandle* out, const char* contig) const;
    // Reads a boundary-block line at the handle's position into the block and the contig name into the
    // caller's buffer of size bytes. A line that is not a boundary-block line is left unread and yields an empty
    // block and an empty name (true). False on a malformed or cut-off line, or a name longer than the buffer;
    // the block is then unusable.
    bool read(IOHandle* in, char* contig, int size);
    // The same, with a contig name of any length.
    bool read(IOHandle* in, std::string& contig);
};
