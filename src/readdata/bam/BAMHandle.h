// BAMHandle: one aligned-read file, read or written record by record; the base of the BAM, chunk-file and CRAM
// handles. BAMHandle::FetchState walks the records of one region through the file's index.
//
// openBamHandle() opens an input by its content (CRAM or BAM) with its header read and, when asked, its index
// attached (a missing .bai is built beside the file, or kept in memory with a warning). Writers open a BAMImpl
// in mode "w" themselves (see ReadWriter.h).
//
// Ownership: a handle owns its byte stream, its index when ownsIndex is set, and a header it read itself.
// Handles made by dup() share the original's header and index, which must outlive them, and add their fetch
// counters into the original's when destroyed.
// Threading: a handle and its fetch states are used by one thread at a time; each walker works on its own dup().
// Errors: record reads and writes return negative values and keep an error code and text; opening an input
// and seeks inside a region fetch throw RuntimeError with the formatter's text.
// Setting BAMCACHE_DUMPSTAT to a non-zero number prints the fetch counters when the first handle of a file is
// destroyed (duplicates add theirs into it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io/IOHandle.h"
#include "base/io/BGZFHandle.h"
#include "readdata/reads/BamRecord.h"

struct BgzfTaskBudget;

class BamIndexBase;
class BGZFHandle;
class FAHandle;
class thread_coop;

class BAMHandle {
public:
    // Region-fetch statistics, printed or summed when BAMCACHE_DUMPSTAT is set.
    struct Counters {
        int64_t fills = 0;    // fetch calls
        int64_t seeks = 0;    // chunk starts that needed a seek
        int64_t fseeks = 0;   // of those, seeks into another compressed block
        int64_t records = 0;  // records read by fetch states
        int64_t skipped = 0;  // records that ended before their region (or came out in the one it continues)
        int64_t dropped = 0;  // records read past their region's end (the region ends there)
        int64_t fetched = 0;  // records handed out
    };

    // The records of one region, read through the handle's index. Obtained from newFetchState(); the caller
    // deletes it before the handle.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle);
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // Positions on the records overlapping [start, end) of contig tid; tid < 0 selects the records without
        // coordinates (all of them, start and end are ignored). A fetch on the same contig whose start equals
        // the previous region's end continues it: it hands out only the records that start at or after start,
        // since the others overlapped the previous region and came out there (when it was read to its end).
        // Consecutive regions thus give each record of their union exactly once, and a continuing fetch does not
        // read again the stretches of the file that the regions before it read (all their records start before
        // it), so that reads spanning long stretches, which hold the index's offsets far back, do not make every
        // region re-read the file from there. Returns 0, or negative when the index cannot answer (no index,
        // contig out of range) or the unmapped records cannot be reached; seek failures throw RuntimeError
        // "Failed to read %s: %s\n".
        // taken: the caller already holds every record of the contig that starts before it (INT64_MIN: none).
        // When it reaches the previous region's end, the fetch continues that one across the gap in the same way:
        // records starting before taken are passed over and the stretches read before are not read again.
        virtual int fetch(int tid, int64_t start, int64_t end, int64_t taken = INT64_MIN);
        // Moves the handle to a chunk's first offset unless it already stands there.
        virtual int seekChunk(int64_t offset);
        // The next record of the region into b (allocated when null, reused otherwise): 1, 0 at the end of the
        // region, negative on a read error (the handle's error code and text say why).
        int next(bam1_t*& b);
        // BAM handles only: the same record's bytes as the file holds them (its size word first), written to raw
        // from offset at on (raw is cut or grown to their end), for a caller that decodes them elsewhere
        // (bam_decode). Their fixed fields and contig indexes are checked as next checks them; the rest is left
        // to the decoding. Same results otherwise.
        int nextRaw(BlockBuffer& raw, size_t at);

        BAMHandle* handle;

    protected:
        // The walk of next and nextRaw over the region's chunks, reading each record with read.
        template <class Reader>
        int walk(Reader& read);
        // Notes that [begin, end) of the file was read through while fetching on the current contig.
        void markRead(uint64_t begin, uint64_t end);
        // Removes the stretches already read from chunks_.
        void dropReadChunks();

        int64_t skipBefore_ = INT64_MIN;   // a continuing fetch passes over the records starting before it
        // Stretches of the file read by the fetches that the current one continues, sorted and disjoint: every
        // record in them on the current contig starts before the current region.
        std::vector<std::pair<uint64_t, uint64_t>> read_;
        std::vector<std::pair<uint64_t, uint64_t>> chunks_;
        size_t chunk_ = 0;
        int tid_ = -2;                 // -2: nothing fetched yet
        int64_t start_ = 0, end_ = 0;
        int64_t lastPos_ = INT64_MIN;  // start of the last record of the region's contig that this fetch read
        bool active_ = false;
    };

    BAMHandle(const char* path, const char* format);
    // A handle over a stream that is already open (the handle takes it over); path is kept for messages.
    BAMHandle(IOHandle* io, const char* path, const char* format);
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;
    virtual ~BAMHandle();

    // Opens the file: "r" to read, "w" to write. 0, or negative with the error code and text set.
    virtual int open(const char* mode) = 0;
    // Flushes and closes (a writer writes the end-of-file marker). 0, or negative on failure.
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { this->ref = ref; }
    // Format-specific read or write options; BAM handles accept every map and ignore it.
    virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
    // A second reading handle on the same file, sharing header and index.
    virtual BAMHandle* dup() = 0;
    // Reading: keeps no decompressed block for seeks back to it (see BGZFHandle::keepNoBlocks), for a handle
    // among many that each query a few regions. Base: nothing (formats without such blocks).
    virtual void keepNoBlocks() {}
    virtual int error() const { return errCode; }
    virtual const char* errorText() const { return errText.c_str(); }
    // Block compression on a pool (writers), at most maxBlocks blocks in flight (0: enough for every pool
    // thread) compressed by at most maxTasks tasks (0: one per block); the callback maps provisional offsets to
    // real ones (IOHandle.h).
    virtual int setAsync(thread_coop* pool, IOHandle::AsyncCallback callback = nullptr, void* user = nullptr,
                         int maxBlocks = 0, int maxTasks = 0) {
        return 0;
    }
    virtual FetchState* newFetchState() { return new FetchState(this); }
    // Reads the file's header into `header` (owned by the handle). 0, or negative with the error set.
    virtual int readHeader() = 0;
    // Writes the installed header. 0, or negative with the error set.
    virtual int writeHeader() = 0;
    // Back to the first record; the header is read again and the one installed is kept. Negative on failure.
    virtual int rewind() = 0;
    // Positions reading at the first record without coordinates (needs the index). Negative on failure.
    virtual int seekUnmapped() = 0;
    // Reads the next record into b (allocated when null): positive, 0 at the end, negative on error.
    virtual int bam_read1(bam1_t*& b) = 0;
    // Appends a record: 0 or positive, negative on failure.
    virtual int write(const bam1_t* b) = 0;
    // Virtual offset of the next record.
    virtual int64_t tell() = 0;
    virtual int seek(int64_t offset) = 0;
    virtual int flush() = 0;
    // Installs an index; the handle takes it over.
    virtual void setIndex(BamIndexBase* index);
    // Installs a header without taking it over.
    virtual void setHeader(bam_header_t* header);
    // Size of the format's end-of-file marker.
    virtual int eofMarkerSize() const { return 28; }
    virtual const char* indexSuffix() const { return ".bai"; }
    // Records counted by the index; 0 when unknown.
    virtual int64_t recordCount() const { return 0; }
    virtual bool isBam() const { return false; }

    const std::string& getPath() const { return path; }

    std::string path;
    std::string format;           // "BAM", "CRAM"
    bam_header_t* header = nullptr;
    BamIndexBase* index = nullptr;
    bool ownsIndex = false;
    FAHandle* ref = nullptr;
    IOHandle* io = nullptr;       // the byte stream (owned)
    int errCode = 0;
    std::string errText;
    Counters counters;
    Counters* parentCounters = nullptr;  // the original's counters, for handles made by dup()

protected:
    // Records an error; returns -1.
    int setError(int code, const std::string& text);
};

// The BAM handle: BGZF-compressed records after a binary header.
class BAMImpl : public BAMHandle {
public:
    // level: BGZF compression level for writing (-1: the default).
    explicit BAMImpl(const char* path, int level = -1);
    BAMImpl(IOHandle* io, const char* path, int level = -1);
    ~BAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    BAMHandle* dup() override;
    void keepNoBlocks() override;
    // After setAsync on a BGZF stream: its compression tasks count against budget too (BGZFHandle::shareTasks).
    void shareCompressTasks(std::shared_ptr<BgzfTaskBudget> budget);
    int setAsync(thread_coop* pool, IOHandle::AsyncCallback callback = nullptr, void* user = nullptr,
                 int maxBlocks = 0, int maxTasks = 0) override;
    int readHeader() override;
    int writeHeader() override;
    int rewind() override;
    int seekUnmapped() override;
    int bam_read1(bam1_t*& b) override;
    int write(const bam1_t* b) override;
    // Writes the n bytes of records already encoded (bam_encode), as write does for each of them.
    int writeEncoded(const uint8_t* data, size_t n);
    // Reads the next record's bytes, its size word first, into raw from offset at on (raw is cut or grown to their
    // end, or back to at when there is none): their count, 0 at the end, negative on error. The size word, the
    // lengths of the fixed-size fields and the contig indexes are checked (a record that fails is decoded here,
    // for bam_read1's error); the rest is for bam_decode, wherever it runs.
    int readRaw(BlockBuffer& raw, size_t at);
    // The rest of bam_read1's checks on bytes readRaw gave (as bam_decode makes them): 0, or negative with the
    // error set.
    int checkRaw(const uint8_t* raw);
    int64_t tell() override;
    int seek(int64_t offset) override;
    int flush() override;
    void setHeader(bam_header_t* header) override;
    int64_t recordCount() const override;
    bool isBam() const override { return true; }

    // Position of the next byte written: provisional while blocks are compressed on a pool.
    int64_t writeOffset();
    // Virtual offset of the first record (after the header).
    int64_t dataOffset() const { return dataOffset_; }

protected:
    // Warns on stderr when a file opened for reading does not end with the BGZF end-of-file block (a stream whose
    // size is unknown is not looked at); the stream is left where it was.
    void warnWithoutEofBlock(IOHandle* inner);
    int readRawAt(BlockBuffer& raw, size_t at);
    int readFail(const char* what);
    // The next record where it lies whole in the inflated block (a BGZF stream): 1, with p at its length field
    // and size its length; 2 when it does not (or the stream is not BGZF); 0 at the end; the error otherwise.
    int peekWholeRecord(const unsigned char*& p, uint32_t& size);
    // Decodes a whole record (its length field included) into b: 0, or the error set (a damaged record).
    int decodeRecord(const uint8_t* data, size_t bytes, bam1_t* b);
    // False (with the error set) for a record whose contig or mate contig index is beyond the header's contigs.
    bool contigsInHeader(const bam1_t* b);

    BGZFHandle* bgzf();

    int level_;
    IOHandle* bgzfOf_ = nullptr;   // the stream bgzf_ was looked up for
    BGZFHandle* bgzf_ = nullptr;   // io as a BGZF stream, when it is one
    bool writing_ = false;
    bool noBlocks_ = false;        // keepNoBlocks was called
    bool ownsHeader_ = false;
    int64_t dataOffset_ = 0;
    std::vector<uint8_t> buf_;   // one encoded record
    bam1_t* scratch_ = nullptr;  // checkRaw decodes into it
};

// A chunk file: BAM records without a header, as written by a chunk writer (ReadWriter::open with the header
// flag 0). The header comes from the output it belongs to (setHeader); reading starts at offset 0.
class BamChunkImpl : public BAMImpl {
public:
    BamChunkImpl(const char* path, bam_header_t* header);
    int readHeader() override;
    int writeHeader() override { return 0; }
    int rewind() override;
    BAMHandle* dup() override;
};

// The reference end of a BAM record given as its bytes (size word first, lengths checked as readRaw checks them),
// as fetches match records with regions: an unmapped record, or one whose CIGAR consumes no reference, covers one
// base.
int64_t rawRecordEnd(const uint8_t* raw);

// Opens an aligned-read input read-only with its header: CRAM when the file starts with a CRAM file definition,
// BAM otherwise. With index set the file's index is attached (built when missing). Throws RuntimeError
// "Failed to open %s: %s\n" when the file cannot be opened or its header is unreadable.
BAMHandle* openBamHandle(const char* path, FAHandle* ref, int index);
// The same over a stream that is already open (taken over); the format word "CRAM" (any case) asks for CRAM.
BAMHandle* openBamHandle(IOHandle* io, const char* path, const char* format);
// True when the file's first 26 bytes can be read and begin with "CRAM".
bool isCramFile(const char* path);

// CRAM handles come from the CRAM codec, a layer above this one, which registers its openers at start-up.
// openPath opens a CRAM input as openBamHandle does (reference and index); openStream takes an open stream over.
struct CramOpeners {
    BAMHandle* (*openPath)(const char* path, FAHandle* ref, int index) = nullptr;
    BAMHandle* (*openStream)(IOHandle* io, const char* path) = nullptr;
};
void registerCramOpeners(const CramOpeners& openers);
