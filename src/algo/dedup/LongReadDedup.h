// LongReadDedup: duplicate marking of coordinate-sorted long reads in one pass (no score file). Each step groups
// the reads of its window by library, mapped state, cell barcode (CB), reference-skip blocks and their unclipped
// start and end, which may differ by up to coord_tol within a group (chains included); of each group the last
// record of the order survives (the highest score, then the smallest name; with UMIs the smallest name) and the
// others are flagged 0x400 or, with --rmdup, left out. With --umi_tag the groups go to the UMI families of a
// UmiContext. Every read is written to one BAM/CRAM output through an inner ReadWriterAlgo. Registered
// "LongReadDedup" in the internal group (not listed by --help).
//
// Ownership: the algo owns its inner writer, its UMI context and the counts; engines own their writer engine and
// their copy of the UMI context (which borrows the algo's barcode model).
// Threading: engines run on walker threads; destroyEngine merges their counts under the algo's mutex.
// Errors: option errors InvalidArgument (exit 1), a bad superlist InputDataError (exit 1); write failures
// RuntimeError.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/TagStat.h"
#include "algo/readwriter/ReadWriterAlgo.h"

class UmiContext;

// One candidate read of a long-read window.
struct LongReadInfo {
    int32_t library = 0;
    int32_t start = 0;
    int32_t end = 0;
    int32_t score = 0;
    uint8_t reserved = 0;
    uint8_t mapped = 0;
    uint8_t identicalToNext = 0;
    RefSkips refSkips;
    Read* read = nullptr;
    const char* cellBarcode = nullptr;
    int32_t group = -1;
    int32_t runVertex = -1;

    // Identity with the record before it (this is the later record).
    bool sameAs(const LongReadInfo& earlier) const;
    // Library, reserved, mapped, cell barcode and skips equal.
    bool sameKeys(const LongReadInfo& other) const;
};

struct LongReadInfoLess {
    bool nameTieBreak = false;
    bool skipScore = false;
    bool operator()(const LongReadInfo& a, const LongReadInfo& b) const;
};

// The cluster key text of a run: CRC-32 of library, start, end, skips, reserved and mapped, as 8 lowercase hex
// digits least significant first.
std::string longReadClusterKey(const LongReadInfo& first);

// Marks the duplicates of one step (see the header comment): f is the lowest position written, [b, c) the step's
// processed part. Without umi the duplicate set holds the reads to flag; with it the families' records go to
// queue. debug > 0 prints the timing of large graphs.
void markLongReadDups(Locus f, Locus b, Locus c, const std::list<Read*>& reads, uint32_t mask, int coordTol,
                      int coordRange, int coordEnd5Only, const std::vector<int>& libraryOf, std::set<Read*>& dups,
                      UmiContext* umi, UmiOutputQueue* queue, thread_coop* pool, int debug);

class LongReadDedup : public Algo {
public:
    class Engine;
    class Result;

    LongReadDedup(const AlgoContext& ctx, int argc, char** argv);
    ~LongReadDedup() override;
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void destroyEngine(Algo::Engine* engine) override;
    bool ignoreNoCoor() const override { return false; }

    ReadWriterAlgo* writer = nullptr;
    std::vector<std::string> writerArgs;
    std::string commandLine;
    int fetchMask = 0;
    int readbehind = 0;
    int readahead = 0;
    uint32_t candidateMask = 0x20B04;
    int rmdup = 0;
    std::vector<int> libraryOf;
    std::map<std::string, int> nameToLibrary;
    std::vector<std::string> libraryNames;
    UmiContext* umi = nullptr;
    int debug = 0;
    int cellBarcodeLen = 0;
    int umiLen = 0;
    int coordTol = 4;
    int coordRange = -1;
    int coordEnd5Only = 0;
    std::string cellBarcodeCountsPath;
    TagStat cellBarcodeCounts;
    std::mutex countsMutex;
    TagStat superlist;
};

class LongReadDedup::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, LongReadDedup& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus a, Locus b) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    virtual void processWindow(Locus b, Locus c, std::list<Read*>& reads);

    ReadWriterAlgo::Engine* writer = nullptr;
    std::list<Read*> windowReads;
    std::set<Read*> dupSet;
    UmiContext* umi = nullptr;
    TagStat cellBarcodeCounts;

private:
    LongReadDedup* owner() const { return static_cast<LongReadDedup*>(algo); }
    void write(const bam1_t* record);
};

class LongReadDedup::Result : public Algo::Result {
public:
    ~Result() override { delete writerResult; }
    Algo::Result* writerResult = nullptr;
};
