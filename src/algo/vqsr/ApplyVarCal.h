// ApplyVarCal: applies VarCal's recalibration models to a call set. Each model is a recalibration VCF with its
// tranches file; every record of a model's variant type gets the model's INFO (VQSLOD, culprit, training flags)
// and a FILTER chosen from the tranches at a truth sensitivity or from a VQSLOD cutoff. The output is the input
// VCF with a merged header (Part of init) and the rewritten records, written per piece into temporary VCFs that
// the merge appends in piece order.
//
// Ownership: the algo owns its models, writer, input cache and filter set; each engine owns its clones of them
// (model copies with their own recalibration caches, writer clone, input cache clone). Threading: engines share no
// mutable state; merge runs on the merger thread and is the only user of the algo's writer during traversal.
// Errors: option errors are InvalidArgument from the constructor; model, cache and writer errors end the run.
#pragma once

#include <cfloat>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/genome/Contig.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFWriter.h"

class IOHandle;
struct Tranche;

// One input record under rewriting.
struct RecordEdit {
    int varType = 0;
    const VCFCache::Event* event = nullptr;
    std::vector<std::string> filters;
    std::map<std::string, std::string> info;

    void parse(const VCFCache::Event* e);
    void addFilter(const std::string& name);
    // The record as one VCF line: FILTER from filters ("PASS" when empty), INFO from info in key order.
    void write(IOHandle* out) const;
};

// One recalibration model (recalibration VCF + tranches file, with its thresholds).
struct VqsrModel {
    VqsrModel() = default;
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;
    ~VqsrModel();

    // Applies the parameters; prints every problem (through the error formatter) and returns false after any.
    bool parseParams(const std::map<std::string, std::string>& params);
    // Sensitivity and cutoff rules, tranche selection, recalibration cache; false on the threshold conflict.
    bool load();
    // A deep copy for an engine (own tranches and cache clone, empty window).
    VqsrModel* clone() const;
    void loadWindow(const char* contig, Locus start, Locus end);
    void annotate(RecordEdit& record) const;
    std::string filterFor(double vqslod) const;

    std::string name;
    std::map<std::string, std::string> paramMap;
    int varType = 0;
    std::string recalPath;
    std::string tranchesPath;
    std::vector<Tranche*> tranches;
    VCFCache* recalCache = nullptr;
    double sensitivity = -DBL_MAX;
    double vqslodCutoff = -DBL_MAX;
    std::vector<const VCFCache::Event*> windowEvents;
    std::multimap<uint32_t, int> positionIndex;
};

class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result;

    ApplyVarCal(const AlgoContext& ctx, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // Writes the output header: the input's, with the models' INFO, FILTER and command-line lines merged in.
    void writeHeader();
    // --merge: the partial outputs of --shard runs joined into the output (no traversal).
    void mergePartialFiles();

    std::vector<VqsrModel*> models;
    VCFWriter* writer = nullptr;
    std::string outputPath;
    std::string inputPath;
    std::set<std::string>* ignoredFilters = nullptr;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    VCFCache* inputCache = nullptr;
    std::string commandLine;
    bool mergeMode = false;
    std::vector<std::string> partialFiles;
};

class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ApplyVarCal& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    std::string outputPath;
    std::string tempPath;
    VCFWriter* writer = nullptr;
    VCFCache* input = nullptr;
    std::vector<const VCFCache::Event*> events;
    std::vector<VqsrModel*> models;
};

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
};

// The ID of a structured header line ("##KEY=<ID=...,...>"), "" when it has none.
std::string headerLineId(const std::string& line);
