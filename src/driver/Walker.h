// Walker: the traversal loop of one worker thread.
//
// main creates one walker per worker thread and runs walk() as a pool task. The walker clones the reference and
// the read cache for its thread, has every algo create its engine, then takes pieces from the Sharder until none
// is left: for a regular piece it walks the engines over the piece in steps of step_length bases while moving
// its read cache along; for an unmapped (NO_COOR) piece it feeds the unmapped reads in batches to the engines of
// the algos that want them. Each piece's results (one per algo, null allowed) are filed with the Sharder.
//
// Ownership: the walker owns its clones, its context and its engines (destroyed through their algos at the end);
// the Sharder, contigs, options, algos and pool are main's. Threading: walk() runs on one thread for its whole
// life; only the Sharder, the algos' createEngine/destroyEngine/ignoreNoCoor and the named timers are shared.
// Errors: exceptions from engines, the read cache or the reference propagate out of walk(); walkTask ends the
// process with them.
#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "algo/algo.h"
#include "readdata/genome/Contig.h"

class Sharder;
struct DriverOptions;

class Walker {
public:
    Walker(Sharder* sharder, const std::vector<Contig>* contigs, const ContigMap* contigMap,
           const DriverOptions* options, std::vector<Algo*> algos, thread_coop* pool, int threadNumber,
           IntervalList* intervals, const std::vector<RegionSpec>* workList);

    void walk() const;

    // What walk() left to a pool task when it ended: freeing its read cache and reference (and giving its heap's
    // pages back). Invalid when walk() freed them itself. Taken once the walk is over.
    std::future<void> takeEndFrees() const { return std::move(endFrees_); }

    // Unmapped reads are handed to the engines in batches of at most this many (fewer when an algo that takes
    // them asks for smaller ones).
    static constexpr int kNoCoorBatch = 100000;

private:
    Sharder* sharder_;
    const std::vector<Contig>* contigs_;
    const ContigMap* contigMap_;
    const DriverOptions* options_;
    std::vector<Algo*> algos_;
    thread_coop* pool_;
    int threadNumber_;
    IntervalList* intervals_;
    const std::vector<RegionSpec>* workList_;
    mutable std::future<void> endFrees_;
};

// Whether a walker that has no more pieces gives its heap's free pages back at once, and the driver the heaps'
// after the walk: unless every algo says its engines hold little and the run's peak is below kSmallRunPeak.
// Giving pages back interrupts every processor of the run once for each stretch of free pages, while the other
// walkers still work (or the algos close), and holds the heaps' locks meanwhile; a small run's pages stay in the
// heaps for what comes next.
constexpr long kSmallRunPeak = 64L << 20;
bool walkerReleasesHeap(const std::vector<Algo*>& algos);

// The pool task of one walker: runs walk(); an exception escaping it is printed and ends the process with 255.
void walkTask(const Walker* walker);

// Prints "<text>\n" for the exception in flight and ends the process at once with status 255.
[[noreturn]] void endRunWithCurrentException();
