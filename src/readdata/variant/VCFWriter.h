// VCFWriter: one VCF output (plain text, or BGZF when the name ends in ".gz") with its region index, assembled
// from pieces written elsewhere.
//
// A run writes in two stages. Each walker holds a clone of the algo's writer and writes one piece's records into
// a temporary file, indexing them as it goes (beginContig, records, addIndexEntry after each, endContig into the
// piece's Result). The merger hands each Result, in genome order, to the main writer (mergeTempFile), which
// appends the temporary file's data by block copy (whole BGZF blocks are kept) and moves the piece's index
// entries into its own index with their offsets translated. Whole indexed files of earlier runs are appended the
// same way (merge(path)). close() finishes the output and saves the index.
//
// With a BGZF output and a task pool (setThreadCoop), blocks are compressed on the pool and index entries wait
// in the AsyncIndexCache until the block that holds them has been written and its real offset is known; so do
// the indexes of the pieces that mergeTempFile appends, whose copies then go on without waiting for the blocks
// they fill.
//
// Ownership: the writer owns its output stream and, unless it is a clone, its index. A clone shares its parent's
// index (only to create contig indexes of the same kind) and opens its file through the parent's stream; the
// caller owns the clone. A Result owns its contig index. The destructor frees memory only: owners call close()
// first, which is what saves the index.
// Threading: one thread at a time (a clone by its walker, the main writer by the merger); the cache's callback
// runs inside the BGZF stream's block writing, on the writing thread.
// Errors: RuntimeError with the owner's name first; broken internal invariants are assertions.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class IOHandle;
class VCFHeader;
class thread_coop;

class VCFWriter {
public:
    // The part of a piece's result that the writer merges; algos' result classes derive from it.
    class Result {
    public:
        Result() = default;
        virtual ~Result();
        GenomeIndex::ContigIndex* ci = nullptr;  // owned

    private:
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
    };

    // A piece's contig index whose data was copied with provisional offsets in its map: merged into target once
    // the blocks the map names have been written.
    struct PendingCopy {
        GenomeIndex::ContigIndex* target = nullptr;
        std::unique_ptr<GenomeIndex::ContigIndex> part;
        BlockMap map;
    };

    struct IndexEntry {
        uint32_t start;
        uint32_t end;
        int64_t offset;  // provisional while queued
        std::unique_ptr<PendingCopy> copy = nullptr;  // set: a piece's index, merged in this entry's place
    };

    class AsyncIndexCache {
    public:
        IOHandle** output = nullptr;
        GenomeIndex::ContigIndex** contig = nullptr;
        std::deque<IndexEntry> queue;
        thread_coop* pool = nullptr;  // null: synchronous indexing
        // While copies are queued or being made: the file offsets of the blocks written (sequence number, offset).
        size_t copies = 0;
        std::deque<std::pair<int64_t, int64_t>> written;

        // Turns on asynchronous indexing when the output compresses on the pool; the stream's answer.
        int setThreadCoop(thread_coop* coop);
        // Waits for every pending block, so that every queued entry reaches the contig index.
        void flush();
        static void callback(void* user, int64_t provisional, int64_t real);
        // Merges a queued copy into its target, its map's offsets made real.
        void mergeCopy(PendingCopy& copy);
    };

    // Writes one record by hand; the index entry [start, end) is added when the scope ends.
    class RecordScope {
    public:
        RecordScope(VCFWriter* writer, uint32_t start, uint32_t end) : writer(writer), start(start), end(end) {}
        ~RecordScope();
        int64_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
        VCFWriter* writer;
        uint32_t start;
        uint32_t end;
    };

    static GenomeIndex::Param defaultParam();

    explicit VCFWriter(const std::string& name, const GenomeIndex::Param& param = defaultParam());

    // Copies one contig's data range of a piece (or of a whole file) and merges its entries.
    virtual void copy(IOHandle* stream, GenomeIndex::ContigIndex* ci);
    // Appends one piece whose file is open as stream; a null result (or one without a contig index) ends the
    // current contig.
    virtual void merge(Result* result, IOHandle* stream);
    virtual ~VCFWriter();
    virtual VCFWriter* clone();
    virtual void open(const std::string& path);
    virtual void close();
    virtual void beginContig(const char* name);
    // Hands the finished contig index of the piece to the result.
    virtual void endContig(Result& result);
    // Appends a whole indexed VCF file written by an earlier run.
    virtual void merge(const std::string& path);
    virtual void writeHeader(const VCFHeader& header);
    virtual int setThreadCoop(thread_coop* pool);

    // The record just written covers [start, end).
    void addIndexEntry(uint32_t start, uint32_t end);
    // Appends a piece's temporary file; the caller removes the file and deletes the result afterwards.
    void mergeTempFile(Result* result, const std::string& path);

    IOHandle* getOutput() const { return output; }
    GenomeIndex* getIndex() const { return index; }
    bool isPartial() const { return param.noOptimize != 0; }

    std::string name;
    std::string path;
    IOHandle* output = nullptr;
    IOHandle* opener = nullptr;
    GenomeIndex* index = nullptr;
    GenomeIndex::ContigIndex* current = nullptr;
    GenomeIndex::Param param;
    AsyncIndexCache cache;
    std::vector<unsigned char> headerDigest;
    bool isClone = false;

protected:
    // The result mergeTempFile is merging, whose contig index copy may take over.
    Result* handedOver = nullptr;

    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Registers the current contig index (deleted instead when empty and the output is not partial).
    void finishCurrent();
    // Makes the clone fields of a new writer of this writer's family.
    void initClone(VCFWriter* child);
    // Fails when the index holds a finished contig index of that name (other than the current one).
    void checkOrder(const std::string& contig, const std::string& file);
    // Reads the header lines of a file being merged: copies them to an empty output and checks their digest
    // against the first file's. stopAtFgqb: a "#FGQB" line ends the header. The file is left at the first
    // line after the header.
    void mergeHeader(IOHandle* in, const std::string& file, bool wasEmpty, bool stopAtFgqb);
    // Loads the index of a file to merge (null when it has no records and skipEmpty); takes the loaded kind
    // when the output index has no entries yet.
    GenomeIndex* loadForMerge(const std::string& file, bool skipEmpty);
    [[noreturn]] void writeFailed();
};

// The value of the INFO key END (the text of the INFO column), when present: a record's index span ends there
// instead of after its REF.
bool vcfInfoEnd(std::string_view info, int64_t& end);
