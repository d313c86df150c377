// VCFCache: random access by region to the records of one indexed VCF file (plain text with a linear index, or
// BGZF with a tabix or linear index).
//
// An engine selects a contig (setContig), moves a window forward along it (load) and takes the records that
// overlap a range (getEvents). Records stay as raw text in malloc'ed text blocks and are parsed in place into
// Events; nothing is copied or parsed twice. Short forward gaps are read through, long ones sought through the
// index; once a record has been found the cache reads the contig sequentially. Moving backward restarts it.
//
// Ownership: a cache owns its stream and, unless it is a clone, its index. A clone (copy constructor or clone())
// shares its parent's index and must be destroyed before the parent. Event pointers handed out by getEvents
// stay valid until the next load, setContig or the cache's destruction.
// Threading: a cache and each of its clones are used by one thread each. Standard-size text blocks are recycled
// through a free list of the thread that releases them, freed when that thread ends; the statistics totals of
// clones are added to their parent under one process-wide mutex.
// Errors: RuntimeError whose message names the file (no owner: opening, format, index, read, truncated, corrupted,
// unsorted, over-long lines); the contig checks print on standard error and return false.
//
// Environment (read once, when the first cache is constructed): MAX_VCF_RECORD_SIZE (longest line, default
// 16M), VCFCACHE_BLOCKSIZE (standard block size, default 16384), VCFCACHE_MINSKIP (gap read through instead of
// sought, default 2000), VCFCACHE_DUMPSTAT (print statistics when a cache is destroyed). Numbers may end in K,
// M or G.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "base/TrivialArray.h"
#include "readdata/genome/Contig.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class IOHandle;
class VCFHeader;
class thread_coop;

class VCFCache {
public:
    // One record line parsed in place. The line's columns up to the first sample column are zero-terminated
    // strings; the sample columns stay one tab-separated string.
    struct Event {
        enum { ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, SAMPLE, END, NCOLS };
        char* line = nullptr;
        int32_t pos = 0;  // POS - 1
        int32_t end = 0;  // exclusive: INFO END when present, else pos + length of REF
        // 0..7: offsets of ID .. first sample column; 8: line length + 1 (also the offset of every missing
        // column); 9: columns found after POS (at most 8, the bits of kColumnMask), with kNonRefAlt above them.
        uint32_t start[10] = {};

        // In start[NCOLS]: the number of columns, and a flag set by parsing when ALT is "<NON_REF>" alone (a
        // reference block of a gVCF), so that callers sorting records need not read the ALT text.
        static constexpr uint32_t kColumnMask = 0xff;
        static constexpr uint32_t kNonRefAlt = 0x100;

        const char* column(int k) const { return line + start[k]; }
        uint32_t columns() const { return start[NCOLS] & kColumnMask; }
        bool hasColumn(int k) const { return (uint32_t)k < columns(); }
        bool nonRefAlt() const { return (start[NCOLS] & kNonRefAlt) != 0; }
        int columnLength(int k) const { return (int)(start[k + 1] - start[k]) - 1; }
        const char* chrom() const { return line; }

        // Parses a zero-terminated line (without its newline) in place; 0, or -1 when the line has no CHROM
        // column or no valid POS followed by a tab. The second form is given the line's length (strlen(line)).
        static int parse(Event& event, char* line);
        static int parse(Event& event, char* line, uint32_t length);
    };

    // Events in one allocation that never moves while they are added within its capacity (emplace_back beyond
    // it moves them: the reading-ahead tasks grow theirs before any pointer is handed out). Move-only.
    using EventArray = TrivialArray<Event>;

    // The held events, in file order: a queue of event arrays, so that adding events moves none (pointers
    // handed out stay valid while a read on adds events behind them), the events a reading-ahead task parsed
    // join it with their array, not copied, and the reader's own take one allocation per chunk, not one per
    // few records as a std::deque's small nodes would.
    class EventQueue {
    public:
        EventQueue() = default;
        EventQueue(const EventQueue&) = delete;
        EventQueue& operator=(const EventQueue&) = delete;

        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        const Event& front() const { return segments.front()[first]; }
        const Event& back() const { return segments.back().back(); }
        // The slot behind the last event, to be filled in place and then added by commitBack.
        Event& nextSlot();
        void commitBack() {
            segments.back().commitSlot();
            ++count;
        }
        // Adds the events of from behind the last one: its array joins the queue, and from is left a spare
        // array of the queue's (or none) to fill again.
        void adopt(EventArray& from);
        void popFront(size_t n);
        void clear();

        // A place in the queue, for walking it in order from locate(i): next() gives the event there and moves
        // on, null at the end.
        struct Cursor {
            size_t segment = 0, index = 0;
        };
        // The place of event i (i <= size()), found a segment at a time.
        Cursor locate(size_t i) const;
        const Event* next(Cursor& c) const {
            while (c.segment < segments.size()) {
                const EventArray& s = segments[c.segment];
                if (c.index < s.size()) return &s[c.index++];
                ++c.segment;
                c.index = 0;
            }
            return nullptr;
        }

        // The arrays the events lie in, in order (the first from its event front() on, at index locate(0).index).
        size_t segmentCount() const { return segments.size(); }
        const EventArray& segment(size_t k) const { return segments[k]; }

    private:
        static constexpr size_t kChunk = 128, kSpareArrays = 32;
        void release(EventArray&& array);
        std::vector<EventArray> segments;
        size_t first = 0;  // the first event's index in segments[0]
        size_t count = 0;
        std::vector<EventArray> spare;
    };

    // Settings shared by every cache of the process.
    static uint32_t maxRecordSize();
    static uint32_t standardBlockSize();
    static uint32_t minSkip();

    VCFCache(const std::string& path, const GenomeIndex::Param& param = GenomeIndex::Param());
    // A clone: shares the index and block size, reads through its own duplicate of the stream, starts empty.
    VCFCache(const VCFCache& other);
    VCFCache& operator=(const VCFCache&) = delete;
    virtual ~VCFCache();
    VCFCache* clone() const { return new VCFCache(*this); }
    // A clone whose stream starts with this cache's inflated current block (where the header ended, after
    // peekFirstEvent), so that a clone reading from there inflates it no more: for owners that read this cache
    // no more once it is cloned. Several threads may clone it so at once.
    VCFCache* cloneWithBlock() const { return new VCFCache(*this, true); }

    // Selects a contig (null: none). An unknown contig leaves none selected; load then reads nothing.
    void setContig(const char* name);
    // Moves the window to [start, end) of the selected contig.
    void load(Locus start, Locus end);
    // For a reader that would rather not wait for a block that a reading-ahead task is still inflating (see
    // readAhead): true when load(start, end) would wait for one first. fn then runs, on the thread of the task
    // that inflates it, once it is inflated; the caller leaves the cache alone until then, and may ask again.
    // False (fn dropped) when the load would find its records at hand, or when that cannot be told: the load
    // then reads as usual, and may wait. What the load reads is the same either way. fn must not throw.
    bool whenLoadable(Locus start, Locus end, std::function<void()> fn);
    // Appends the held events overlapping [start, end), in file order.
    void getEvents(Locus start, Locus end, std::vector<const Event*>& out);
    // The reading step behind load.
    void fill(Locus from, Locus to, Locus loadedEnd);

    // Reads the file's header; the stream position is restored.
    bool readHeader(VCFHeader& header);
    // The header and the first data record (parsed in the caller's buffer), or null when there is none.
    const Event* peekFirstEvent(VCFHeader& header, std::vector<char>& buffer);

    // Compares the file's contigs with the reference's: contigs of different length, and with strict set,
    // contigs (of the header, or holding records) missing from the reference, are failures (printed).
    bool checkContigs(const std::vector<Contig>& reference, const ContigMap& names, bool strict);
    bool checkContigs(const std::vector<Contig>& reference, bool strict);
    bool compareContigs(const VCFHeader& header, const std::vector<Contig>& reference, const ContigMap& names,
                        bool strict);
    // The index's contig list, with lengths from the header when the index carries none.
    const std::vector<Contig>& getContigs();

    // Has the stream's compressed blocks inflated ahead of this cache's reading as tasks on pool, at most
    // `blocks` of them (null or 0: no more); 1 when the stream can. The same tasks parse the lines each block
    // holds whole where they lie, with their events, which this cache's reader takes as they are, with the
    // block's buffer, once its reading is sequential (it may then hold the records of up to one compressed block
    // more than it was asked for); it parses the lines cut at block edges itself. What it reads and its errors
    // stay the same (a bad line fails when reading reaches it). The pool must outlive the reading, or the call
    // that turns it off.
    // A block may go to spare (when given, outliving the reading as well) while pool has no thread free.
    int readAhead(thread_coop* pool, int blocks, thread_coop* spare = nullptr);
    // Without reading ahead: the stream's blocks are parsed in the same way, by this cache's reader itself right
    // after it inflates each, in one pass over the block (the lines it holds whole) instead of line by line, and
    // taken with the block's buffer. 1 when the stream can.
    int parseWholeBlocks();

    // A block size of this cache's own (only while it holds no block): the smallest power of two above size,
    // or the process-wide size when that is not larger.
    void setCacheBlockSize(uint32_t size);

    const std::string& getPath() const { return path; }
    GenomeIndex* getIndex() const { return index; }
    const EventQueue& getHeldEvents() const { return events; }

    struct Stats {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
        uint64_t maxBlocks = 0, maxBlockSize = 0;
    };
    const Stats& getStats() const { return stats; }
    // Standard blocks allocated in the process so far.
    static uint64_t blocksAllocated();
    // Frees the standard blocks held for reuse by the calling thread (those its caches let go of): for a thread
    // that moves caches to another contig while other threads load them.
    static void freeThreadBlocks();

    struct Block;

private:
    VCFCache(const VCFCache& other, bool withBlock);
    void releaseAll();
    void recycle(Block* b);
    Block* newBlock();
    void appendBlock(Block* b);
    uint32_t currentBlockSize() const;

    std::string path;
    GenomeIndex* index = nullptr;
    IOHandle* stream = nullptr;
    bool isClone = false;
    GenomeIndex::ContigIndex* current = nullptr;
    Locus windowStart = 0;
    Locus windowEnd = 0;
    EventQueue events;
    bool sequential = false;
    Stats stats;
    VCFCache* statTarget = nullptr;
    Block* head = nullptr;
    Block* tail = nullptr;
    uint32_t blockCount = 0;
    uint32_t blockSize = 0;
    // Standard blocks a cache (not a clone) let go of while moving its window, kept for its next ones: caches
    // loaded by whichever thread of a pool is free would otherwise spread their blocks over every thread's heap.
    Block* spare = nullptr;
    uint32_t spareCount = 0;
    // Reading ahead with the lines of each block parsed by the task that inflates it (see readAhead).
    bool scanned = false;
    size_t noteCursor = 0;
};

// The iterator over the INFO entries (sample -1) or over one sample's FORMAT keys and values of an event.
// index counts entries from 1 and is -1 once past the last (or for a sample or column the line lacks).
class VCFFieldIterator {
public:
    VCFFieldIterator(const VCFCache::Event* event, int sample);
    bool valid() const { return index >= 0; }
    void next();

    const VCFCache::Event* event;
    int32_t sample;
    int32_t index = -1;
    const char* limit = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    int32_t keyLength = 0;
    int32_t valueLength = 0;
};

// True when there is no reference or the VCF's contigs agree with the reference's (see checkContigs).
bool checkVcfContigs(FAHandle* reference, const char* path, bool strict);
