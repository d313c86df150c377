// The reads of a duplicate-marking step, carried over from the step before.
//
// Both passes fetch, step after step, every read overlapping [from, to), where each step's range starts and ends
// at or after the previous one's: most of a step's reads were already handed out the step before. fetch gives
// the same list as clearing it and calling ReadCache::getReads(from, to, mask, list), in the same order, but keeps
// the previous reads that still reach past the new start and asks the cache only for the reads that start at or
// after the previous end. Any step that does not follow on (another contig or piece, a range that moves back, a
// cache window that moved back and so was refilled, another mask) is fetched whole.
//
// Beside the list it keeps the facts of each read (ReadFacts, in list order), gathered once when the read joins:
// a read stays in about three steps' lists, and every visit of the read itself would miss the cache again.
//
// Ownership: the list holds the cache's reads, borrowed as from getReads. The caller must not put reads of its
// own into the list between steps (or must call reset).
// Threading: one per engine.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "readdata/genome/Locus.h"

class Read;
class ReadCache;
class thread_coop;
struct Contig;

class SlidingReads {
public:
    SlidingReads();
    // The spare list nodes go to the run's shelf, for the engines of later pieces.
    ~SlidingReads();
    SlidingReads(const SlidingReads&) = delete;
    SlidingReads& operator=(const SlidingReads&) = delete;
    // The next step's fetch fills list from scratch.
    void reset() { valid_ = false; }
    // What the facts of the reads hold beyond the read's own fields (see ReadFacts); set before the first fetch.
    void setFactsSetup(const FactsSetup& setup) {
        setup_ = setup;
        valid_ = false;
    }
    // A pool (may be null) whose idle threads help the caller gather the facts of a step's new reads, in
    // chunks. The facts do not depend on it.
    void setPool(thread_coop* pool) { pool_ = pool; }
    void fetch(ReadCache& cache, Locus from, Locus to, int mask, std::list<Read*>& list);
    // The facts of the list's reads after the last fetch, in list order.
    const std::vector<ReadFacts>& facts() const { return facts_; }
    // The facts of list when it is the list the last fetch filled and still holds as many reads, else null.
    const std::vector<ReadFacts>* factsOf(const std::list<Read*>& list) const {
        return valid_ && &list == list_ && facts_.size() == list.size() ? &facts_ : nullptr;
    }

private:
    // The facts of a step's new reads (joining_) appended to facts_, in list order; a step of at least four
    // chunks is shared with up to kHelpers pool threads.
    void appendNewFacts();
    // The reads in joining_ appended to list, on spare nodes first (the shelf's when its own run short); the
    // spare nodes past the deepest list go.
    void appendJoining(std::list<Read*>& list);
    static constexpr size_t kFactsPerChunk = 128, kHelpers = 3, kSpareSlack = 4096;

    bool valid_ = false;
    const Contig* contig_ = nullptr;
    Locus from_ = 0;
    Locus to_ = 0;
    Locus windowStart_ = 0;
    int mask_ = 0;
    FactsSetup setup_;
    thread_coop* pool_ = nullptr;
    const std::list<Read*>* list_ = nullptr;  // the list the last fetch filled
    std::vector<ReadFacts> facts_;  // of each read of the list, in list order
    // The nodes of reads that left the list, for the reads that join it later: a list node for every read of a
    // run would otherwise be allocated and freed once each. The engines of one piece after another hand them on
    // through a shelf shared by the run (see SlidingReads.cpp).
    std::list<Read*> spare_;
    size_t peakList_ = 0;  // the most reads the list has held after a step
    std::vector<Read*> joining_;  // the last step's new reads, in order
};
