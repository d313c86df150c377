// QualCal: collects base quality recalibration statistics and writes the recalibration table.
//
// Calibration mode (traversal): each step of each engine fetches its reads (each read once, by its start), the
// reference around them and the known-site intervals, and counts the reads into the calling worker's private
// counting state, in pool tasks of chunk_size reads when the step is large. close() merges the worker states and
// writes the table, or in a sharded run the partial count file. Merge mode (non-traversal) adds up partial count
// files during construction and writes one table at close; plot mode writes the CSV of up to three tables.
//
// Ownership: the algo owns its counting state, the per-worker states (one per pool thread, in a table the algo
// owns) and the known-site caches; each engine owns clones of the caches.
// Threading: engines run on walker threads and may spread a step over pool tasks; the algo's mutex guards the
// per-worker table and close. Counting itself takes no lock.
// Errors: every option and set-up error is an InvalidArgument raised by the constructor (exit status 1); a read
// longer than cycle_val_max ends the run through the counting task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/AlignQualBase.h"

class VCFCache;
class Read;

namespace qcal {

class QualCal : public Algo {
public:
    class Engine;

    QualCal(const AlgoContext& ctx, int argc, char** argv);
    ~QualCal() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Counts reads[0, n) of a step into the calling worker's state; returns 1.
    int update(const CountStep& step, Read* const* reads, size_t n);
    void plot();

    int32_t chunkSize = 1000;
    int32_t readFlagMask = 0x3e0704;
    static constexpr int32_t kFixedMask = 0x3e0204;
    AlignQualBase counts;
    std::vector<AlignQualBase*> threadCounts;  // not owned: the per-worker table owns them
    std::vector<std::string> knownSites;
    std::string output;
    std::vector<std::pair<std::string, std::string>> plotInputs;
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches;

private:
    void parse(int argc, char** argv);
    AlignQualBase& workerState();

    std::mutex mutex_;
    std::map<int, std::unique_ptr<AlignQualBase>> workers_;
};

}  // namespace qcal
