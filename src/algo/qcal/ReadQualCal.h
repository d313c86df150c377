// ReadQualCal: one loaded recalibration table, ready to rewrite the qualities of reads.
//
// Life cycle: construct (path, loadOnly); set prior, min_qual, static levels and rounding; init() reads the table
// (and, unless the build is deferred or the object is load-only, builds the lookup arrays); getReadGroupIndex()
// maps the input's read groups (recording their platforms); delayed_init(pool) builds the deferred lookup arrays,
// one pool task per read group; recalibrateRead() then rewrites reads on any number of threads. A load-only
// object (plot mode) keeps the loaded tables for reading and never builds.
//
// Ownership: the object owns its loaded tables and lookup arrays. Threading: everything before the build runs on
// one thread; after the build the object is read-only. Errors: init() throws InvalidArgument "Error: QualCal
// failed to load table file <path>" after the reader's own message; a too-long line throws RuntimeError;
// recalibrateRead() throws InvalidArgument for a read longer than the table's cycle limit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/qcal/EmpiricalQuality.h"
#include "algo/qcal/RecalRecords.h"

class Read;
class thread_coop;

namespace qcal {

class ReadQualCal {
public:
    using QualityRange = std::array<std::pair<uint8_t, uint8_t>, 3>;  // {lowest, highest} slot per event
    template <class V>
    using ByName = std::map<std::string, V>;
    using EventMap = std::map<int, QCalDataUnit>;
    using SlotMap = std::map<int, std::map<uint8_t, QCalDataUnit>>;                           // event, slot
    using CovariateMap = std::map<int, std::map<uint8_t, std::map<std::string, QCalDataUnit>>>;  // + value text

    // The read transform's map entry of a read group: {table number, read-group index in that table}.
    struct RGEntry {
        int32_t table = -1;
        int32_t index = -1;
    };

    ReadQualCal(const std::string& path, bool loadOnly);
    ~ReadQualCal();
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;

    void init(bool pending);
    void delayed_init(thread_coop* pool);
    int32_t getReadGroupIndex(const char* name, const char* platform);
    void setStaticQuantization(const std::vector<int>& levels);
    // Rewrites the base qualities and, when given, the BI/BD characters in place; false when the read was left
    // unchanged.
    bool recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, const RGEntry& entry) const;

    // loaded tables (cleared by the build)
    ByName<EventMap> rgTotals;
    ByName<SlotMap> qualityUnits;
    ByName<CovariateMap> contextUnits;
    ByName<CovariateMap> cycleUnits;
    ByName<QualityRange> qualityRange;
    int32_t minCycle = 2147483647;
    int32_t maxCycle = -2147483647;
    std::map<std::string, int32_t> readGroupIndex;

    std::string path;
    bool loadOnly;
    std::vector<int> staticLevels;
    bool staticLevelsSet = false;
    bool roundingDown = false;
    std::vector<int32_t> readGroupPlatforms;
    std::vector<std::unique_ptr<uint8_t[]>> lookup;
    std::vector<std::pair<uint8_t, uint8_t>> lookupRange;
    std::vector<int32_t> cycleTable;
    RecalArguments args;
    QuantizationMap quantization;
    bool buildPending = false;
    thread_coop* pool = nullptr;

private:
    void buildLookup();
    void clearEPSVecOne(const std::string& name, const EventMap& events, const QualityRange& range, size_t r);
    friend bool readRecalTable(ReadQualCal& table, const std::string& path, const char* separator, bool loadOnly);
};

}  // namespace qcal
