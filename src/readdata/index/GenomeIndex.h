// GenomeIndex: the region index beside a position-sorted variant file (VCF text, plain or BGZF-compressed).
//
// A reader loads it and asks, per contig, which stretches of the data file (chunks of file offsets: byte offsets
// for a plain file, BGZF virtual offsets for a compressed one) hold the records of a region. A writer builds it
// while it writes: one ContigIndex per contig, fed one record at a time, then registered with addContigIndex;
// the partial indexes of shard outputs are merged into the final one through a BlockMap. Two kinds exist, chosen
// by openGenomeIndex: LinearIndex (".idx", "TIDX") and Tabix (".tbi").
//
// Ownership: whoever creates an index deletes it; the index owns every ContigIndex registered in contigMap. A
// ContigIndex from newContigIndex belongs to its caller until it is registered.
// Threading: one thread builds or merges an index. A loaded index may be shared by reader threads; they take
// per-contig indexes with getContigIndex, query them (read-only) and give them back with releaseContigIndex.
// Errors: load and save print one message on standard error and return false; a failed lazy reload of a tabix
// index throws RuntimeError. Broken calling contracts (a decreasing start, a contig registered twice, merging
// indexes of different kinds) are assertions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/io/IOHandle.h"
#include "readdata/genome/Contig.h"

// A stretch [first, second) of file offsets; chunk lists from queries are sorted and merged.
typedef std::pair<int64_t, int64_t> FileChunk;
typedef std::vector<FileChunk> FileChunks;

// Sorts chunks by (begin, end) and merges each chunk into the previous kept one when its begin >> shift is not
// above the previous end >> shift. Shift 16 merges chunks that touch the same BGZF block.
void mergeFileChunks(FileChunks& chunks, int shift);

class GenomeIndex {
public:
    struct Param {
        std::string format;      // tabix preset word at save ("vcf", "bed", ...); empty: from the file name
        uint8_t noOptimize = 0;  // partial (sharded) output: no bin optimisation or bin merging at save
        uint8_t wideBins = 0;    // linear: 128000-base bins; tabix: coarser bins for lazily loaded contigs
        uint8_t lazyLoad = 0;    // tabix: per-contig bins loaded only while a reader uses the contig
    };

    // The index of one contig: built record by record, merged from partial indexes, or read from a file.
    class ContigIndex {
    public:
        std::string name;
        int64_t startOffset = 0;  // offset of the contig's first record
        int64_t endOffset = 0;    // offset just after the last record added
        uint32_t lastStart = 0;   // start of the last record added
        int32_t count = 0;        // records added; after a load, non-zero exactly when the contig has data

        // A null name leaves the index unnamed.
        explicit ContigIndex(const char* name);
        virtual ~ContigIndex();

        // Appends the chunks that may hold records overlapping [start, end); false when there are none. The
        // returned chunks are sorted and merged (linear bins give one chunk up to the contig's end).
        virtual bool query(uint32_t start, uint32_t end, FileChunks& chunks) const = 0;
        // Starts (or restarts) the contig's data at an offset.
        virtual void reset(int64_t offset);
        // Closes the contig after its last record.
        virtual void finish();
        // One record [start, end); offset is the file offset just after it. Starts must not decrease.
        virtual void add(uint32_t start, uint32_t end, off_t offset) = 0;
        // Merges another index of the same kind whose data was copied into this file; map translates its
        // offsets (empty: the data was appended right after this index's data).
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // Forgets the first n records, whose data ends at offset.
        virtual void trim(int n, int64_t offset) = 0;

    protected:
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;
    };

    // Translates the offsets of a merged partial index into this file (see ContigIndex::add).
    class OffsetTranslator {
    public:
        // thisEnd: endOffset of the receiving index; otherStart/otherEnd: the partial index's data range.
        OffsetTranslator(const BlockMap& map, int64_t thisEnd, int64_t otherStart, int64_t otherEnd);
        int64_t operator()(int64_t offset);

    private:
        void lookup(int64_t offset);
        const BlockMap& map_;
        int64_t otherEnd_;
        int64_t delta_ = 0;
        int64_t lo_ = 0;  // the delta holds for offsets in [lo_, hi_]
        int64_t hi_ = -1;
    };

    std::string format;
    uint8_t noOptimize;
    uint8_t wideBins;
    uint8_t lazyLoad;
    std::vector<Contig> contigs;                     // reference order
    std::map<std::string, ContigIndex*> contigMap;   // owned; null: contig known, no index data
    int32_t recordCount = 0;                         // sum of the registered indexes' counts

    explicit GenomeIndex(const Param& param);
    virtual ~GenomeIndex();

    // A new, empty index of the same kind with the same contigs and header settings.
    virtual GenomeIndex* clone() const = 0;
    // A new, unregistered per-contig index of this index's kind.
    virtual ContigIndex* newContigIndex(const char* name) = 0;
    // Reads the index file of a data file (its path plus ".idx" or ".tbi").
    virtual bool load(const char* path) = 0;
    // Writes it.
    virtual bool save(const char* path) = 0;
    // The registered index of a contig, or null. Every non-null result is given back with releaseContigIndex.
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* index);

    // Copies the contig list; every name not yet in contigMap gets an empty entry.
    void setContigs(const std::vector<Contig>& list);
    // Registers a finished per-contig index under its name (a name may be registered once) and adds its count.
    void addContigIndex(ContigIndex* index);

protected:
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;
    // The contig map entry of a name, appending a Contig of length 0 for a new name.
    ContigIndex*& contigEntry(const std::string& name);
};

// Little-endian integers and NUL-terminated strings of the index files. Readers return false at a short read.
namespace index_io {
bool readInt32(IOHandle* in, int32_t& value);
bool readInt64(IOHandle* in, int64_t& value);
bool readString(IOHandle* in, std::string& value);
bool writeInt32(IOHandle* out, int32_t value);
bool writeInt64(IOHandle* out, int64_t value);
bool writeString(IOHandle* out, const std::string& value);
// The stream's error text, or "file truncated" when a short read left no error.
const char* streamError(const IOHandle* h);
}  // namespace index_io

// A new, unloaded index for a data file: LinearIndex when path + ".idx" exists, else Tabix when path + ".tbi"
// exists, else Tabix for names ending in ".gz" and LinearIndex otherwise. Never null; the caller deletes it.
GenomeIndex* openGenomeIndex(const char* path, const GenomeIndex::Param& param);
