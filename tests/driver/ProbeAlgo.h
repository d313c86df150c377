// A test-only algo ("DriverProbe", hidden group "_test") that records what the driver does with it: every
// piece its engines see, the steps they execute, the order of the merges, and how many results wait at once.
// Options make it sleep at random, fail in a chosen place, want unmapped reads, widen its window, report a
// memory estimate or hand back no result for odd pieces. One run at a time per process; probeLog() is reset by
// the tests before each run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo.h"

struct ProbeLog {
    std::mutex mutex;
    std::vector<std::string> merged;  // "<algo> <group> <index> <contig>:<start>-<end> [window] steps..."
    std::vector<Shard> mergedPieces;  // the pieces merged by the first probe algo, in merge order
    std::vector<std::string> events;  // construction, init, close, in order
    std::atomic<int> pending{0};      // results handed over by done() and not yet merged
    std::atomic<int> maxPending{0};
    std::atomic<int> engines{0};      // engines alive
    std::atomic<int> enginesCreated{0};
    std::string tempDirAtInit;
    bool tempDirExisted = false;
    std::string commandLine;

    void reset();
};

ProbeLog& probeLog();
