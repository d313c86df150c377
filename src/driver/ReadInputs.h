// ReadInputs: the driver's one doorway to aligned-read inputs, their read cache and the read filters.
//
// The driver opens inputs, builds the run's read cache, checks headers, clones the cache per walker and moves
// it along the genome, but it knows the handles, the cache and the filters only as opaque pointers: every call
// on them goes through the backend registered here. The unit that implements BAM/CRAM input, the ReadCache and
// the read-filter registry registers one backend (a static object) before main; the driver never deletes it.
// Without a backend the driver still runs over a reference alone, reports "-i" inputs as unavailable, and
// knows no read filter.
//
// Threading: set-up calls (open..initReadFilters, destroy*) run on the main thread; the walker calls (clone,
// setContig, advance, readAhead, fillFromInputs, readCount, destroyReadCache of a clone) run on a walker's thread,
// each on that walker's own clone. Errors: failures are thrown as Exception (the driver ends the run with them)
// unless a call documents a false/null result, in which case the backend has printed the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"
#include "readdata/genome/Locus.h"

class BAMHandle;
class FAHandle;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;
class thread_coop;


class ReadInputBackend {
public:
    virtual ~ReadInputBackend() = default;

    // ---- driver options
    // Whether a read filter of that name is registered.
    virtual bool hasReadFilter(const std::string& name) = 0;
    // Builds a registered filter from its option text (null: no options); null after the filter's own report.
    virtual ReadFilter* createReadFilter(const std::string& name, const char* options) = 0;
    virtual void destroyReadFilter(ReadFilter* filter) = 0;
    // The read-group rewrite of the input with that index, from a --replace_rg value; a bad value throws
    // InvalidArgument, which the driver prints as an option error (status 1).
    virtual ReadGroupModifier* createReadGroupModifier(const char* text, int inputIndex) = 0;
    virtual void destroyReadGroupModifier(ReadGroupModifier* modifier) = 0;

    // ---- inputs (main thread)
    // Opens one input, CRAM or BAM by content, with the reference (may be null) and its index; throws on failure.
    virtual BAMHandle* openInput(const std::string& path, FAHandle* reference) = 0;
    // Hands the cram_read_options to the handle; false when it refuses them (it has said why).
    virtual bool setInputOptions(BAMHandle* handle, const std::map<std::string, std::string>& options) = 0;
    // True for BAM inputs, false for CRAM.
    virtual bool isBam(BAMHandle* handle) = 0;
    virtual void closeInput(BAMHandle* handle) = 0;
    // The run's read cache over every input, with the read-group modifiers.
    virtual ReadCache* createReadCache(const std::vector<BAMHandle*>& inputs,
                                       const std::vector<ReadGroupModifier*>& modifiers) = 0;
    // The contigs of the merged input header, in header order.
    virtual void headerContigs(ReadCache* cache, std::vector<Contig>& contigs) = 0;
    // Checks that every input lists its contigs in reference order; negative after printing the mismatch. When
    // they do, the merged header's contigs are put in the reference's order.
    virtual int checkContigOrder(ReadCache* cache, const std::vector<Contig>& referenceContigs) = 0;
    // Records counted by the inputs' indexes.
    virtual uint64_t sumInputCounters(ReadCache* cache) = 0;
    // Initialises every filter (all of them, even after a failure) with the merged header, the reference and
    // the pool; false when any failed. On success the cache applies them (the driver keeps ownership).
    virtual bool initReadFilters(ReadCache* cache, const std::vector<ReadFilter*>& filters, FAHandle* reference,
                                 thread_coop* pool) = 0;
    // Drops the CRAM reference cache kept for a reference handle that is about to be deleted.
    virtual void releaseCramRef(FAHandle* reference) = 0;

    // ---- read cache (run's cache on the main thread, clones on their walker's thread)
    virtual ReadCache* cloneReadCache(ReadCache* cache, FAHandle* reference) = 0;
    virtual void destroyReadCache(ReadCache* cache) = 0;
    virtual void setContig(ReadCache* cache, const char* contig) = 0;
    virtual void advance(ReadCache* cache, Locus start, Locus end) = 0;
    // Starts the fill of the next advance (to end) ahead, when the cache's engines asked for it (ReadCache::
    // readAhead); until that advance the engines only take reads from the cache. Nothing by default.
    virtual void readAhead(ReadCache* cache, Locus end) {
        (void)cache;
        (void)end;
    }
    // Replaces the held reads by up to max further unmapped reads; the number read, 0 at the end.
    virtual int fillFromInputs(ReadCache* cache, int max) = 0;
    // Reads taken in by this cache so far.
    virtual uint64_t readCount(const ReadCache* cache) = 0;
};

// The registered backend, or null.
ReadInputBackend* readInputBackend();
// Registers the backend (a later registration replaces an earlier one); returns the previous one.
ReadInputBackend* setReadInputBackend(ReadInputBackend* backend);
