// AlignQualBase: the counting state of base quality recalibration.
//
// It holds the run's RecalArguments, the read-group registry (keys, slots, aliases, platform codes), the cycle
// table, and one array of QCalDataUnit count records per read-group slot, laid out per event (M, I, D) as: the
// event total, one record per quality slot, one per (quality, context code) and one per (quality, cycle code),
// missing codes included. countReads() adds the observations and (BAQ-spread, fractional) errors of a batch of
// reads of one step to the records; merge()/mergeTables() add another state's arrays slot by slot.
//
// Ownership: the state owns its record arrays and work buffers. Counting states are per worker thread (see
// QualCal), each a copy of the algo's own registered state made with the per-thread constructor.
// Threading: one state is used by one thread at a time; the registry is written only before counting starts.
// Errors: a read longer than the cycle limit raises InvalidArgument (from the cycle covariate); BI/BD tags whose
// length differs from the read raise RuntimeError. Reads that cannot be placed are silently not counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/qcal/RecalRecords.h"

class Read;

namespace qcal {

// One step's shared inputs to countReads.
struct CountStep {
    uint32_t windowStart = 0;     // smallest alignment start of the step's reads
    int64_t refOffset = 0;        // windowStart minus the start of ref
    const char* ref = nullptr;    // reference bases from the step's reference start
    const int32_t* intervals = nullptr;  // known-site pairs [start, end) relative to windowStart
    int intervalCount = 0;
    int maxSegments = 0;
    uint32_t contigLength = 0;
    const std::vector<int32_t>* rgSlots = nullptr;  // header read-group index -> slot, or -1
};

class AlignQualBase {
public:
    struct RGEntry {
        int32_t platform = -1;
        std::string key;
    };

    AlignQualBase();
    // A per-thread counting state for the algo's own state: default arguments with its cycle limit, no arrays
    // yet, its read-group entries and aliases.
    struct PerThread {};
    AlignQualBase(const AlignQualBase& algoState, PerThread);
    AlignQualBase(const AlignQualBase&) = delete;
    AlignQualBase& operator=(const AlignQualBase&) = delete;
    ~AlignQualBase();

    // Sets the record geometry, the BAQ settings and the cycle table from the arguments.
    void initCounting();
    // New cycle limit: cycle bounds, cycle table and geometry follow.
    void setMaxCycle(int value);

    // Registry. The register form adds a header read group (PL present); the const form looks one up (-1).
    void getRGId(const char* id, const char* pu, const char* pl);
    int getRGId(const char* id, const char* pu, const char* pl) const;
    int registerPlatform(const char* pl, const char* pu);

    // What the engine needs of a read before counting: false for a read whose alignment has a reference gap;
    // otherwise the reference window of the alignment model and the number of segments. A read that has no
    // countable alignment gives true with an empty window (start > end).
    bool inspectRead(const Read& r, uint32_t contigLength, int64_t& windowStart, int64_t& windowEnd,
                     int& segments);

    // Counts reads[0, n) of one step into this state. Returns the number of reads counted.
    int countReads(const CountStep& step, Read* const* reads, size_t n);

    // Adds the other state's arrays slot by slot (taking over arrays this state lacks); the other is left empty.
    void merge(AlignQualBase& other);
    // The same with free-standing arrays (owned, new[]); every entry is cleared. With freeArrays the arrays that
    // were added are deleted.
    void mergeTables(std::vector<QCalDataUnit*>& arrays, bool freeArrays);
    // Deletes every record array (the slots stay, empty).
    void freeTables();

    // Record addressing inside one read-group array.
    size_t eventOffset(int event) const;
    size_t qualityIndex(int event, int q) const { return eventOffset(event) + 1 + (size_t)q; }
    size_t contextIndex(int event, int q, int code) const {
        return eventOffset(event) + 1 + (size_t)qualityCount + (size_t)q * (size_t)contextsPerQuality(event) +
               (size_t)code;
    }
    size_t cycleIndex(int event, int q, int code) const {
        return eventOffset(event) + 1 + (size_t)qualityCount + (size_t)contextSlots[event == MISMATCH ? 0 : 1] +
               (size_t)q * (size_t)cyclesPerQuality() + (size_t)code;
    }
    int contextSize(int event) const {
        return event == MISMATCH ? args.mismatches_context_size : args.indels_context_size;
    }
    int contextsPerQuality(int event) const { return (1 << (2 * contextSize(event))) + 1; }
    int cyclesPerQuality() const { return maxCycle - minCycle + 2; }

    // --- base alignment quality ---
    // Fills the state and quality of every query base (see the model's description in the .cpp).
    void baqHmm(const char* ref, int lr, const char* query, int lq, const uint8_t* quals, int32_t* state,
                uint8_t* q);
    // True when the read must not be counted; otherwise *errorsOut points at three arrays of len doubles (M, I, D).
    bool computeBAQ(int len, const uint8_t* quals, const char* bases, const char* refWindow, int windowLength,
                    const int32_t* segKind, const int32_t* segLen, int segCount, int alignedOffset, int queryStart,
                    int queryEnd, const int32_t* const flags[3], bool skip, const double** errorsOut);

    RecalArguments args;

    // covariate registry
    std::vector<int32_t> cycleTable;
    int32_t minCycle = -500, maxCycle = 500;
    std::map<std::string, int32_t> readGroupIndex;
    std::vector<RGEntry> readGroupEntries;
    std::map<std::string, std::vector<std::string>> readGroupAliases;
    std::map<std::string, int32_t> platformCodes;

    // BAQ settings
    double baqGapOpen = 1e-4;
    double baqGapExtend = 0.1;
    int32_t baqBandWidth = 7;
    uint8_t baqMinQuality = 4;
    double baqEmission[kQualityCount][2] = {};

    // geometry
    int32_t qualityCount = kQualityCount;
    int32_t contextSlots[2] = {};
    int32_t cycleSlots = 0;
    int32_t eventBlockSize[3] = {};
    int32_t cellsPerReadGroup = 0;
    int32_t minCountedQuality = kMinCountedQuality;
    std::vector<QCalDataUnit*> readGroupTables;  // owned arrays of cellsPerReadGroup records, null when unused

private:
    struct Layout;
    bool readSegments(const Read& r, uint32_t contigLength, Layout& L);
    void maskKnownSites(const CountStep& step, const Layout& L, int len);
    int countRead(const CountStep& step, const Read& r, const Layout& L, int slot);
    int32_t refToReadOffset(const Layout& L, int64_t refPos, size_t& seg, int64_t& segRef, int32_t& segRead) const;

    // work buffers, grown and reused
    struct Work;
    Work* work_ = nullptr;
};

}  // namespace qcal
