// The .bai index of a coordinate-sorted BAM file: loading, region queries, building from the records as they
// are written or scanned, merging the indexes of chunk files, and saving.
//
// An index holds per contig the bins (each a list of chunks, pairs of BGZF virtual offsets [begin, end)), the
// linear index (the smallest offset of a record overlapping each 16 kb window) and the metadata pseudo-bin
// (offsets of the contig's first and last record, counts of mapped and placed unmapped records), plus the
// count of records without coordinates.
//
// Building: a BamIndexHelper is fed every record in file order (contig index, span, flag, virtual offset of
// its start) and finished with the offset where the records end. A .bai cannot index positions from 2^29 on:
// such a record marks the index out of range (status -2), and save() then skips the file with a message.
//
// Ownership: BamIndexHelper writes into an index it does not own. Threading: a built or loaded index answers
// queries from any number of threads; building is single-threaded. Errors: loading raises RuntimeError naming
// the file and the fault; save and the file writer return negative values with errno set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/io/IOHandle.h"

struct bam_header_t;

// A stretch of a BAM file between two virtual offsets, end exclusive.
typedef std::pair<uint64_t, uint64_t> BamChunk;

// Bins covering [beg, end) (0-based, end exclusive) in the .bai scheme: bin 0, then the bins of each level.
void bam_reg2bins(int64_t beg, int64_t end, std::vector<uint32_t>& out);

constexpr uint32_t kBaiPseudoBin = 37450;
constexpr int64_t kBaiMaxPosition = int64_t(1) << 29;   // positions a .bai can index: [0, 2^29)

class BamIndexBase {
public:
    explicit BamIndexBase(const std::string& path) : path(path) {}
    virtual ~BamIndexBase() = default;
    // Writes the index file when it was built in this run (saveFlag); 0, or negative on failure.
    virtual int save() = 0;
    // Appends the chunks that may hold records overlapping [beg, end) of contig tid, sorted and merged;
    // returns the number appended, or -1 when the index cannot answer (contig index out of range, bad index).
    virtual int query(int tid, int64_t beg, int64_t end, std::vector<BamChunk>& chunks) const = 0;

    std::string path;     // the index file
    int saveFlag = 0;     // set for an index built in this run
    int mode = 0;
};

class BamIndex : public BamIndexBase {
public:
    struct Ref {
        std::map<uint32_t, std::vector<BamChunk>> bins;   // real bins only
        std::vector<uint64_t> linear;                     // per 16 kb window
        bool hasMeta = false;                             // pseudo-bin present
        uint64_t refBeg = 0, refEnd = 0;                  // virtual offsets of the contig's records
        uint64_t nMapped = 0, nUnmapped = 0;
        // Every bin's chunks in file order without overlaps (always so for indexes built here), which lets a
        // query find the chunks of a stretch of the file by binary search.
        bool ordered = true;
    };

    explicit BamIndex(const std::string& path = std::string()) : BamIndexBase(path) {}

    // Replaces the contents with the .bai file at file; RuntimeError "Failed to load index %s: %s\n" for an
    // unreadable, wrongly formatted, corrupt or truncated file.
    void load(const std::string& file);
    // Out of range (status -2): prints "Read alignments are out of range for bam index. Skip generating %s\n"
    // and returns 0. Otherwise writes path when saveFlag is set and the status is 0.
    int save() override;
    int query(int tid, int64_t beg, int64_t end, std::vector<BamChunk>& chunks) const override;
    // The end offset of the records of the last contig that has any: where the records without coordinates
    // start. -1 when no contig has records.
    int64_t unmappedOffset() const;
    // Rewrites every virtual offset through a map of (source offset -> output offset) change points, as made
    // by BGZFHandle::copyFrom, or from the (provisional, real) pairs of asynchronous BGZF compression.
    void remapOffsets(const BlockMap& map);
    // Records counted by the pseudo-bins and n_no_coor (0 for an index without them).
    uint64_t recordCount() const;

    std::vector<Ref> refs;
    uint64_t nNoCoor = 0;
    bool hasNoCoor = false;
    int status = 0;   // 0, -1 records out of order, -2 out of range
};

// Writes the .bai encoding of an index to file. 0, or -1 with errno set (a partial file is removed).
int writeBamIndexFile(const BamIndex& index, const std::string& file);
// The .bai encoding itself.
std::string encodeBamIndex(const BamIndex& index);

// Loads path + ".bai" into the index (see BamIndex::load). When that file is missing and path ends in ".bam",
// builds the index from the BAM file and writes it beside it, or keeps it in memory with a warning when that
// cannot be written. An index older than the BAM file gives a warning; one that does not fit the BAM file
// (other contig count, offsets past its end) raises RuntimeError. A caller that has read the BAM header passes
// it, so that the file is not opened again for the check.
void bam_index_build(BamIndex* index, const std::string& path, const bam_header_t* header = nullptr);
// Builds an index by reading every record of the BAM file; RuntimeError when the file cannot be read.
void buildBamIndexFromFile(BamIndex* index, const std::string& bamPath);

// Builders fed while an output is written.
class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() = default;
    // Appends the index of a chunk file whose data was copied into this output; map translates the chunk's
    // virtual offsets to the output's (BGZFHandle::copyFrom), null when they are unchanged.
    virtual int merge_one(const BamIndexBase& part, const BlockMap* map) = 0;
    virtual int merge(const std::vector<const BamIndexBase*>& parts, const std::vector<const BlockMap*>& maps) = 0;
    // Ends the index: endOffset is the virtual offset just past the last record.
    virtual int finish(int64_t endOffset, int unused) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    // nRef: the number of contigs of the file's header.
    BamIndexHelper(BamIndex* index, int nRef);
    // Stores the count of records without coordinates in the index.
    ~BamIndexHelper() override;

    // One record: contig index (-1: no coordinates), span [beg, end) (0-based; an empty span counts one base),
    // flag (0x4: unmapped), virtual offset of its start. Returns 0; -2 (after a message, once) when the record
    // lies at or beyond 2^29; -1 (after a message, once) when records are not in coordinate order.
    int add(int tid, int64_t beg, int64_t end, int flag, uint64_t offset, const char* name = nullptr);
    int merge_one(const BamIndexBase& part, const BlockMap* map) override;
    int merge(const std::vector<const BamIndexBase*>& parts, const std::vector<const BlockMap*>& maps) override;
    int finish(int64_t endOffset, int unused = 0) override;

private:
    void closeRecord(uint64_t offset);
    void closeChunk();
    void closeRef();
    void fail(int st, const char* message);

    BamIndex* index_;
    int64_t noCoor_ = 0;
    // The record before the current one, whose end offset is not known yet.
    bool pending_ = false;
    uint64_t pendingOffset_ = 0;
    int curTid_ = -1;
    int64_t lastBeg_ = -1;
    // The chunk being gathered.
    bool inChunk_ = false;
    uint32_t chunkBin_ = 0;
    uint64_t chunkBeg_ = 0;
    uint64_t chunkEnd_ = 0;
    bool sawNoCoor_ = false;
    bool finished_ = false;
};

// Debug printers: printIndexDebug prints the bins and linear index when the environment has bam_index_print;
// bam_index_cmp_print_all prints every difference between two indexes and returns their number.
void printIndexDebug(const BamIndex& index, FILE* out);
int bam_index_cmp_print_all(const BamIndex& a, const BamIndex& b, FILE* out);
