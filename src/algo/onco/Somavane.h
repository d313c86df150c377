// Somavane: the tumor/normal caller of somatic small variants and structural variants in one pass.
//
// The algo owns two parts and drives them itself: the small-variant part and a TNsv (the short-read SV evidence
// walk). During the walk every framework call goes to both parts; at close the SV evidence becomes calls through
// RunSVDetection and the small-variant VCF and the SV VCF are merged into the output (mergeOutputs). The same algo
// serves the sharded workflow: sharded runs leave their partial files, non-traversal runs with --merge,
// --merge_sv_data or --merge_sv_mate join them (in the constructor), and a --sv_solver run calls the SVs of the
// joined evidence. Options may come from a --model bundle spliced into the argument list.
//
// The small-variant part is a TNhaplotyperNovo (SomavaneSnv.h) writing its VCF to a temporary file (to the
// output itself with the SV detector off or when sharded). With the snv_indel detector off, a VCF with the
// header and no records stands in for it, so that the output merge and the sharded workflow are the same.
//
// Ownership: the algo owns its parts and deletes them at close (or in its destructor after a failure).
// Threading: construction, init, close and addStats on the main thread; one engine per walker; merge on the merger
// thread. Errors: option errors are InvalidArgument (exit 1); file failures RuntimeError.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv.h"
#include "algo/algo.h"
#include "algo/onco/SomavaneParams.h"

class TNhaplotyperNovo;

class Somavane : public Algo {
public:
    class Engine;
    class Result;

    Somavane(const AlgoContext& ctx, int argc, char** argv);
    ~Somavane() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // About 128 pieces over the work list (50 kb to 1 Mb each), so that the last pieces do not leave walkers
    // idle. The length depends on the work list only, never on the thread count.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    void loadModelBundle(int& argc, char**& argv);
    void parseOptions(int argc, char** argv);
    void mergePartFiles(int count, char** paths);
    void mergeOutputs();
    void callStructuralVariants(int tumorIndex, const TNsv::OncoSVAlgoParam& walkParam);

    // Strict numbers of the option table: base 0 (hexadecimal and octal), text after the number ignored.
    static int parseIntOption(const char* text, const char* option, const std::string& algo, int lo, int hi);
    static double parseDoubleOption(const char* text, const char* option, const std::string& algo, double lo,
                                    double hi);

    std::unique_ptr<TNsv> svPart;
    // The small-variant part: built in every run but the SV solver's; it has engines only with its detector on.
    std::unique_ptr<TNhaplotyperNovo> smallCaller;
    std::string output;
    std::string smallVcf;
    std::string svData;
    std::string svMate;
    std::string svVcf;
    int32_t svMaskExt = 1000;
    bool svMaskExtGiven = false;
    std::string svMapCmd;
    bool haveSvMapCmd = false;
    bool outputSvPileup = false;
    bool svDebug = false;
    int32_t mergeKind = 0;
    bool svSolver = false;
    bool svOff = false;
    bool smallOff = false;
    bool keepTmp = false;
    TNhaplotyperNovoParam smallParam;
    TNhaplotyperNovoInputs inputs;
    TNsv::OncoSVAlgoParam svParam;
    std::string svNames[5];
    std::map<std::string, const char*> optionTable;
    std::vector<std::string> optionStore;
    std::string modelId;
    std::string modelPath;
    std::vector<std::string> modelParams;
    std::vector<char*> modelArgv;

private:
    void applyOptions();
    void keepEvidenceFiles();
    // The given evidence names and --pre_output name of a run that also calls: copied there at close.
    std::string keptEvidence[3];
    bool closed_ = false;
};

class Somavane::Result : public Algo::Result {
public:
    Algo::Result* sv = nullptr;     // not owned: merge hands it to the SV part
    Algo::Result* small = nullptr;  // not owned: merge hands it to the small-variant part
};

// The mask window of an SV record (its text, start and end) widened by ext.
void computeSvMaskWindow(const char* line, uint32_t start, uint32_t end, int32_t ext, int32_t& maskStart,
                         int32_t& maskEnd);
// Deletes the file and its index files; 0, or -1 at the first that cannot be removed.
int removeWithIndexFiles(const std::string& path);
