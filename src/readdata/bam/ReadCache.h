// ReadCache: the window of decoded reads over all read inputs of a run, merged in coordinate order.
//
// The driver builds one cache over its input handles (it merges their headers) and each walker works on a
// clone(). A cache serves one contig at a time (setContig); advance() moves its window along the contig, reading
// the records of every input through their indexes and merging them by position (ties: lower input first).
// Every record on its way in passes the raw filters, is decoded into a BAMRead with the spare room the read
// filters ask for, gets its input index, its contig ids mapped to the merged header's and its read group, and
// then passes the read filters in order. A record whose RG tag names no @RG line of its input's header is taken
// as a read without read group (null group, READ_INVALID), with one warning per input for the whole run.
// Small gaps are read through; a gap of at least the skip distance (MIN_SKIP_DIST) is jumped over through the
// index. Each fill reads at least the minimum fill size (MIN_FILL_SIZE) of bases ahead.
// The pseudo-contig NO_COOR serves the unmapped records, in batches (fillFromInputs).
//
// Ownership: the cache owns the reads it holds (getReads/getAll hand out borrowed pointers, valid until the
// cache drops them; the storage of a dropped read is reused for a later one, of this cache or of another that
// shares its header (a clone, its source, their clones), and is poisoned for the address sanitizer while it
// waits). The driver's cache borrows the input handles and the read filters given to setReadFilters; a clone
// owns duplicates of the handles, clones of the filters and any raw filter added to it.
// The merged header is shared by a cache and its clones and lives as long as any of them.
// Threading: one cache is used by one thread at a time; clones may be used on other threads than their source.
// A fill decoded on a pool (setDecodePool) hands chunks of records to its threads and waits for them.
// Errors: unreadable records throw RuntimeError "Failed to read %s: %s\n" (the input's path and reason).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/TrivialArray.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/Locus.h"
#include "readdata/bam/ReadFileHeader.h"

class FAHandle;
class RawReadFilter;
class thread_coop;
class Read;
class ReadFilter;

class ReadCache {
public:
    // Merges the headers of the inputs (in order) with the read-group rewrites; no contig selected yet. The
    // handles stay the caller's and must outlive the cache. Header errors throw (see ReadFileHeader).
    explicit ReadCache(const std::vector<BAMHandle*>& inputs,
                       const std::vector<ReadGroupModifier*>& modifiers = {});
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A new cache over duplicates of the same inputs, sharing the merged header, with every read filter cloned
    // for the reference (may be null) and every raw filter cloned; no contig selected. The caller owns it.
    virtual ReadCache* clone(FAHandle* reference) const;

    // Selects the contig whose reads the cache serves; the held reads are dropped when it changes. Returns the
    // merged header's contig entry (a NO_COOR entry for "NO_COOR"), or null for a name the inputs lack (the
    // cache then serves nothing). Selecting NO_COOR always starts the unmapped records from their beginning.
    const Contig* setContig(const char* name);
    // Moves the window to [start, end): drops the reads that end at or before start and reads every record
    // overlapping [start, end) that is not held yet. A window that moves backwards starts over.
    void advance(Locus start, Locus end);
    // Drops the held reads and the storage kept for later ones; the contig stays selected and the next advance
    // reads its window from the inputs again. For caches that serve a few scattered look-ups.
    void release();
    // Drops the held reads and reads up to max further records of the current contig (NO_COOR: the unmapped
    // records), merged in coordinate order. Returns the number of records taken from the inputs (filtered ones
    // included), 0 when none is left.
    int fillFromInputs(int max);

    // Appends to out the held reads overlapping [start, end) (a read of no reference length counts as one base)
    // whose (status << 16) | flag shares no bit with mask, in position order, and deletes on the way the reads
    // that end at or before the window start. Returns out's size; 0, with out untouched, when [start, end) does
    // not meet the window.
    int getReads(Locus start, Locus end, int mask, std::list<Read*>& out);
    // The same into a vector.
    int getReads(Locus start, Locus end, int mask, std::vector<Read*>& out);
    // The same restricted to reads that start at or after from (unsigned comparison): found by position, so
    // that a step need not pass over the long reads that began before it. Deletes nothing.
    int getReads(Locus start, Locus end, int mask, std::list<Read*>& out, Locus from);
    // The same into a vector: no allocation per read, for engines that only look at the reads of a step.
    int getReads(Locus start, Locus end, int mask, std::vector<Read*>& out, Locus from);
    // Appends every held read that mask does not exclude; returns out's size.
    int getAll(int mask, std::list<Read*>& out);

    // The filters every read passes after it is decoded, in order. The driver's cache borrows them; a clone
    // owns the clones it made. Replaces the current list (a clone deletes its own).
    void setReadFilters(const std::vector<ReadFilter*>& filters);
    // Appends a raw filter, run on each record before it is decoded; the cache takes it over.
    void addRawReadFilter(RawReadFilter* filter);

    // Records counted by the inputs' indexes (0 for inputs whose index does not count).
    uint64_t sumInputCounters() const;

    const ReadFileHeader* getHeader() const;
    // Puts the merged header's contigs in the reference's order (ReadFileHeader::orderContigsAs), before any read
    // is taken in and before the cache is cloned.
    void orderContigsAs(const std::vector<Contig>& reference);
    // The merged header in raw form: the header of every read of the cache.
    const bam_header_t* bamHeader() const;
    // Sample names of the inputs, indexed by sample id.
    const std::vector<const char*>& samples() const;
    const Contig* contig() const { return contig_; }
    Locus windowStart() const { return winStart_; }
    Locus windowEnd() const { return winEnd_; }

    // Records taken in from the inputs so far (filtered ones included).
    uint64_t readCount() const { return readCount_; }
    // Reads dropped by the raw or read filters so far.
    uint64_t filteredCount() const { return filtered_; }
    // Reads handed out by getReads and getAll, per input.
    const std::vector<uint64_t>& inputCounts() const { return inputCounts_; }
    // Jumps through an index so far (the first fill of a contig included).
    uint64_t indexSeeks() const { return seeks_; }

    // Window tuning, from MIN_SKIP_DIST and MIN_FILL_SIZE unless set; clones inherit them.
    void setSkipDistance(long bases) { skipDist_ = bases; }
    void setMinFillSize(long bases) { minFill_ = bases; }

    // What a held read keeps once the read filters have passed it (BAMRead::compact): everything, with the
    // spare room the filters asked for (kFull, the default); its record and decoded bases in a block of that
    // size (kShrink); or the record with its decoded bases in place of its qualities (kDropQualities), for
    // engines that read neither qualities nor spare room. Clones inherit it.
    enum class Compaction { kFull, kShrink, kDropQualities };
    void setCompaction(Compaction c) { compaction_ = c; }
    // Each read taken in gets, once the read filters and compaction are done and while its record is still in
    // the cache, its bases decoded, its BI and BD found (Read::settleIndelQuals) and its duplicate score noted
    // (qualityScore): for engines that read these of every read later, from a scattered heap. Clones inherit it.
    void setSettleReads(bool on) { settle_ = on; }
    // The inputs keep no decompressed block for later seeks (BAMHandle::keepNoBlocks): for the clones of an
    // engine that queries a few regions with many clones alive at once. Clones inherit it.
    void keepNoInputBlocks();
    // A pool (null: none) whose idle threads help a long fill: a fill that starts while one of them waits for work
    // reads the records' bytes and hands them out in chunks, which pool tasks decode into reads while it reads on
    // (a chunk full when none waits is decoded at once); the reads are then held in order. What is held, counted,
    // warned and raised does not depend on it (a failure is raised as the first one in record order). BAM inputs
    // only; no effect while read or raw filters are set, which see the records one after another. Not inherited
    // by clones; the pool must outlive the cache or the call that removes it.
    void setDecodePool(thread_coop* pool) { decodePool_ = pool; }
    // A pool (null: none) for readAhead. Not inherited by clones; the pool must outlive the cache or the call that
    // removes it (which waits for a read-ahead under way). With ownSpares, a read-ahead makes its reads only on the
    // storage of reads this cache dropped, never on the storage the caches share: a cache that reads ahead then
    // leaves the others' deep windows the storage they would have had (for engines whose windows differ much in
    // depth, whose memory lies beside the reads).
    void setReadAheadPool(thread_coop* pool, bool ownSpares = false);
    // The next fill read ahead: a pool task reads and decodes the records that an advance to end would take in
    // after the current window (with the read filters' spare room, compaction and settling as such a fill),
    // while the caller goes on with the held reads (getReads and getAll may run meanwhile, nothing else). The
    // next call that moves the window waits for it, or reads them itself when no thread took it up, and holds
    // them as the fill would have; what is held, counted, warned and raised does not depend on it. Nothing
    // happens without a read-ahead pool of several threads, with read or raw filters, before the contig's first
    // fill, when the window already reaches end, or while the unmapped records are read in batches.
    void readAhead(Locus end);

private:
    struct Shared;
    // The raw merged header and each input's merged-contig -> input-contig table, from the merged header.
    static void buildContigTables(Shared& shared);
    struct Input {
        BAMHandle* handle = nullptr;
        bool owned = false;
        BAMHandle::FetchState* fetch = nullptr;
        bam1_t* rec = nullptr;      // the next record of the input, when has
        // In a fill decoded in chunks: the next record's bytes start at rawAt, in raw or (with one input, read
        // straight into it) in the chunk being filled.
        BlockBuffer raw;
        size_t rawAt = 0;
        bool has = false;
        int64_t nextPos = INT64_MAX;  // rec's position when has: the merge compares these without a load each
        int tid = -1;               // the current contig in the input's own numbering; -1: absent
        bool warned = false;        // this cache already knows the input was warned about
        // The read group of the last RG text looked up (most records of an input share a few groups).
        std::string lastRgId;
        const ReadGroup* lastRg = nullptr;
        bool hasLastRg = false;
    };

    explicit ReadCache(std::shared_ptr<Shared> shared);
    void clearReads();
    void resetInputs();
    // Reads [from, to) of every input; records starting below skipBelow or ending at or before dropBefore
    // are passed over.
    void fill(Locus from, Locus to, int64_t skipBelow, int64_t dropBefore);
    // Takes in the merged records of the fetched regions; stops after max records (negative: no limit).
    int drain(int max, int64_t skipBelow, int64_t dropBefore);
    // drain without limit, the records decoded in chunks on the decode pool.
    void drainInChunks(int64_t skipBelow, int64_t dropBefore);
    struct Chunk;
    struct Spare;
    struct Ahead;
    // The read-ahead's fill, on whichever thread takes it up (it touches only the inputs, its Ahead and the
    // shared spares).
    void runAhead(Ahead& a);
    // Waits for the read-ahead under way and takes its spares back.
    void waitAhead();
    // The same when one is under way, with its reads then dropped: the caller starts the inputs over.
    void dropAhead();
    // Waits for the read-ahead under way and holds its reads (but those that a fill for the window from start
    // would have passed over): the window reaches its end, and its failure is raised; then the fill goes on
    // from where the read-ahead stopped.
    void holdAhead(Locus start);
    // Decodes a chunk's records into reads (on any thread: it touches only the chunk and the shared header).
    void decodeChunk(Chunk& c) const;
    // Starts input i's fetch of [from, to) (records starting below skipBelow passed over); false when the input
    // has no reads on this contig.
    bool startFetch(size_t i, Locus from, Locus to, int64_t skipBelow);
    void pull(size_t i);
    // The input whose next record comes first (ties: the lower input); inputs_.size() when all are done.
    size_t lowestInput() const;
    // pull for a fill decoded in chunks: the record's bytes.
    void pullRaw(size_t i);
    // Whether fills are decoded in chunks (a decode pool, no filters, BAM inputs).
    bool decodesInChunks() const;
    // Opens the next chunk of the fill under way (a kept one when there is one).
    void openChunk();
    // A record taken in: held, or with a read-ahead appended to its reads (spares and counts its own).
    void takeIn(size_t i, bam1_t* b, Ahead* ahead = nullptr);
    // The unknown-read-group warning, once per input, for a record of input i naming rgId.
    void warnUnknownGroup(size_t i, const char* qname, const char* rgId);
    struct Held;
    // Places a read taken in among the held ones, in position order (deleted when that fails).
    void hold(const Held& h);
    // Appends a held read to a caller's list and counts it for its input.
    template <class Out>
    void handOut(const Held& h, Out& out);
    template <class Out>
    int getReadsDropping(Locus start, Locus end, int mask, Out& out);
    template <class Out>
    int getReadsFrom(Locus start, Locus end, int mask, Out& out, Locus from);
    // The read of input i's own record b, decoded over b's data block; b gets a spare block in return.
    Read* decodeTaken(bam1_t* b, int extra, std::vector<Spare>& spares);
    // Deletes a read the cache is done with; a BAMRead's storage and data block are kept as a spare.
    void drop(Read* r);
    // The same into a given spare list, which is never passed on to the shared spares.
    void discard(Read* r, std::vector<Spare>& spares);
    // Asks for the lines of r that drop reads.
    static void prefetchForDrop(const Read* r);
    void freeSpares();
    static void freeSpareList(std::vector<Spare>& spares);
    // Moves the cache's kSpareBatch oldest spares to the shared ones (freed instead when these would pass their
    // bound), with the cache's share brought up to its deepest window.
    void giveSpares();
    // Takes a batch of the shared spares into spares (the cache's own or a read-ahead's); false when there is none.
    bool takeSpares(std::vector<Spare>& spares);
    // The cache's share leaves the shared spares' bound, and the shared spares past it are freed.
    void leaveSharedSpares();
    // Brings the shared count of held reads up to date with this cache's.
    void publishHeld();
    // Removes the held reads [w, k) (counted from the first held read), keeping the order of the others.
    void closeGap(size_t w, size_t k);

    std::shared_ptr<Shared> shared_;
    std::vector<Input> inputs_;
    std::vector<ReadFilter*> filters_;
    bool ownsFilters_ = false;
    std::vector<RawReadFilter*> rawFilters_;   // owned
    // A held read with its position, overlap end (a read of no reference length covers one base) and input,
    // kept beside the pointer so that scans over many held reads stay in one array: handing reads out visits
    // only the reads a mask is tested on.
    struct Held {
        uint64_t end;
        Locus pos;
        int32_t input;
        Read* read;
    };
    // The held reads, in position order, are held_[head_, end): reads leave mostly at the front, so the
    // front is passed over and the array compacted only when it is full. A deep window holds millions: the
    // array grows in its own pages, not copied into fresh ones.
    TrivialArray<Held> held_;
    size_t head_ = 0;
    // Storage of dropped reads for the next ones taken in: the object's memory (poisoned for the address
    // sanitizer while spare) and its data block, which the input's record reads its next record into.
    struct Spare {
        void* mem;
        uint8_t* data;
        int32_t capacity;
    };
    std::vector<Spare> spare_;
    size_t peakHeld_ = 0;   // the most reads held at once: bounds the spares
    int64_t publishedHeld_ = 0;  // this cache's part of the shared count of held reads
    size_t spareShare_ = 0;  // what the cache adds to the shared spares' bound (see Shared)
    thread_coop* decodePool_ = nullptr;
    std::vector<std::unique_ptr<Chunk>> chunks_;  // kept for the next long fill
    // The chunks of the fill under way, in record order; the last one is being filled (with one input, the
    // input's next record is read into it).
    std::deque<std::unique_ptr<Chunk>> flight_;
    thread_coop* aheadPool_ = nullptr;
    bool aheadOwnSpares_ = false;  // setReadAheadPool
    std::unique_ptr<Ahead> ahead_;  // the read-ahead, kept for the next one once settled

    const Contig* contig_ = nullptr;
    int mergedTid_ = -1;
    bool noCoor_ = false;
    bool started_ = false;      // something was fetched for the current contig
    bool filling_ = false;      // the contig is being read in batches (fillFromInputs)
    Locus winStart_ = 0, winEnd_ = 0;
    Locus fillEnd_ = 0;         // the inputs have been read up to here
    long skipDist_;
    long minFill_;
    Compaction compaction_ = Compaction::kFull;
    bool settle_ = false;
    bool noInputBlocks_ = false;

    uint64_t readCount_ = 0;
    uint64_t filtered_ = 0;
    uint64_t seeks_ = 0;
    std::vector<uint64_t> inputCounts_;
};
