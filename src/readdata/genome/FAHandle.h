// FAHandle: the reference FASTA with its ".fai" index.
//
// open() reads the index beside the FASTA; a missing index is built (with samtools' rules, so the file equals
// `samtools faidx`'s) and written beside the FASTA, or kept in memory with a warning when it cannot be
// written (read-only folder, remote file). An index older than its FASTA is a warning.
//
// Local files are read through a memory mapping ("mmap://"), so many small fetches cost a copy each; nothing
// is loaded whole. Threading: one handle is used by one thread at a time. Copies are cheap: a copy shares the read-only index
// and reads through its own duplicated byte stream, so each walker works on its own copy.
// Errors: open() throws InvalidArgument. fetch() returns -1 for a contig the index does not name or a region
// too long; a FASTA that does not hold what its index says (cut short, edited after indexing, a foreign index) or
// that cannot be read throws RuntimeError, so that the run fails instead of leaving out the steps it touches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"

class IOHandle;

class FAHandle {
public:
    // One sequence of the index, in .fai order.
    struct Entry {
        const char* name;    // canonical contig name
        uint32_t length;     // bases
        uint64_t offset;     // byte offset of the first base
        uint32_t lineBases;  // bases per full line
        uint32_t lineBytes;  // bytes per full line, line end included
    };

    // Opens path and its index; never returns null. The caller deletes the handle.
    static FAHandle* open(const std::string& path);
    explicit FAHandle(const std::string& path);
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    virtual ~FAHandle();
    // Closes the byte stream; fetch fails afterwards.
    virtual void close();

    // Copies the upper-cased bases of [start, end) of the contig, clipped to its end, into buffer (end - start
    // bytes at most). Returns the number copied, 0 for an empty range, -1 for an unknown contig or a read
    // error (buffer untouched).
    int fetch(const char* contig, uint32_t start, uint32_t end, char* buffer);

    // Appends one Contig {name, 0, length} per sequence in .fai order and records each name's position;
    // returns the number of sequences.
    int getContigs(std::vector<Contig>& contigs, ContigMap& names) const;
    int getContigs(std::vector<Contig>& contigs) const;

    const std::string& path() const { return path_; }
    // Assembly name from the AS field of a sequence dictionary beside the FASTA; empty when there is none.
    const std::string& assembly() const;
    size_t size() const;
    const Entry& entry(size_t i) const;
    // The entry of a contig, or null.
    const Entry* find(const char* contig) const;

    // Declares the contig names of the index beside path (declareContigName), before the reference is opened,
    // so that region texts can be read against them. False, quietly, when there is no readable, valid index:
    // opening the reference reports that.
    static bool declareIndexContigNames(const std::string& path);

    // The .fai text of the index (what is written beside the FASTA).
    std::string indexText() const;

    struct Index;  // opaque; shared by copies, read-only after open

private:
    std::string path_;
    std::shared_ptr<const Index> index_;
    IOHandle* io_ = nullptr;
    const Entry* last_ = nullptr;  // entry of the previous fetch
    std::vector<char> scratch_;
};
