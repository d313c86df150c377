// EditCounterByTarget: for each named edit target of a target list, the number of distinct reads (read names)
// that cover the target and how many of them carry an edit inside it (an insertion or deletion within the
// target, or a good-quality base that differs from the reference). One line per target name, written at close.
//
// Each target is counted once, by the step that holds its last base; targets that share a name are summed into
// one line. Engines count per piece and hand their sums to merge, which adds them in piece order.
// Ownership: the algo owns its targets and output stream; engines point at the algo's parameters and targets.
// Threading: engines run on walker threads with their own counts; the algo's parameters and targets are
// read-only during the traversal; merge runs on the merger thread and close after the traversal.
// Errors: InvalidArgument for options and set-up, RuntimeError for the target list file and the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/genome/IntervalList.h"

// Hash of a NUL-terminated read name: h := h * 131 + c over its bytes as signed 8-bit values, 64-bit wrapping.
uint64_t readNameHash(const char* name);

class EditCounterByTarget : public Algo {
public:
    class Engine;
    class Result;
    struct Counts {
        uint64_t reads = 0;
        uint64_t edited = 0;
    };
    using CountMap = std::map<std::string, Counts>;
    using TargetMap = std::map<std::string, std::vector<IntervalList::Target>>;

    struct Params {
        int minBaseQual = 6;
        int minMapQual = 10;
        int readClipFlags = 6;
        int readFlagMask = 0x360704;
        int fixedFlagBits = 0x360204;
    };

    EditCounterByTarget(const AlgoContext& ctx, int argc, char** argv);
    ~EditCounterByTarget() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // Counts do not depend on the piece length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    Params param;
    std::vector<bool> sampleBits;  // empty: every sample
    IntervalList targetList;
    TargetMap targets;
    CountMap counts;
    std::string outputPath;
    std::string targetPath;
    FILE* output = nullptr;

private:
    void clipTargets();
};

class EditCounterByTarget::Result : public Algo::Result {
public:
    CountMap counts;
};

class EditCounterByTarget::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, EditCounterByTarget& algo);

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    void count(const IntervalList::Target& t);

    const Params* param_;
    const std::vector<bool>* sampleBits_;
    const TargetMap* targets_;
    CountMap counts_;
    std::vector<char> ref_;
};

// A quality option of the edit counters: a whole base-10 number in 0..255, else InvalidArgument
// "<algo>: invalid <option> <text>".
int parseEditQuality(const std::string& algo, const char* option, const char* text);
