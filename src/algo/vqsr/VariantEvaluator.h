// VariantEvaluator: evaluation call sets against comparison call sets, as one report of eight tables.
//
// Every record of every evaluation track (`--eval`, named by a preceding `--name`) is paired with the comparison
// records (`--comp`, `--dbsnp`) that start at the same position, once per comparison track, and counted into the
// cells of eight evaluators (overlap, variant classes, indel lengths, indel summary, multi-allelic summary, Ti/Tv,
// validation confusion counts, per-sample summary), stratified by comparison track, evaluation track, expression
// (one state, "none") and novelty ("all" and one of "known"/"novel"; a comparison track is known when `--known`
// names it). Comparison records that no evaluation record takes are counted too. Engines count each piece into
// cells of their own; the pieces are added up in piece order and the report is written at close, so it does not
// depend on threads or piece sizes. Each record is taken by the step that holds its start.
//
// The algo is hidden from the help's algo list. Construction errors are InvalidArgument (status 1); a report that
// cannot be opened is InvalidArgument at construction, one that cannot be closed RuntimeError; the report is
// staged like every output. Stratifiers and evaluators hold no mutable state and are shared by the engines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "readdata/variant/VCFCache.h"

class IOHandle;

// One record of one track, as the evaluators see it; points into the cached line and owns nothing.
struct TrackVariant {
    enum { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };
    const VCFCache::Event* record = nullptr;  // null: the half is empty
    int track = -1;
    int type = 0;       // kind bits of the ALT alleles that differ from REF
    int altCount = 0;   // ALT alleles, "." not counted
    const char* ref = nullptr;
    int refLen = 0;
    const char* alt = nullptr;  // the first ALT allele (a one-byte code for a symbolic allele)
    int altLen = 0;
    // The record's genotype codes when the engine has classified them once (else null: classified on demand).
    const int* codes = nullptr;
    int codeCount = 0;
};

// An evaluation record and the comparison record paired with it (either half may be empty).
struct EvalEntry {
    TrackVariant eval;
    TrackVariant comp;
};

// A column of a report table: its name and the format text written into the table's format line.
struct ReportColumn {
    const char* name;
    const char* format;
};

TrackVariant describeVariant(const VCFCache::Event* record, int track);
// REF, then every ALT allele ("." included; symbolic alleles as their one-byte codes).
std::vector<std::pair<const char*, int>> alleleList(const TrackVariant& v);
bool allelesMatch(const TrackVariant& eval, const TrackVariant& comp);
int matchScore(const TrackVariant& eval, const TrackVariant& comp);
bool isFiltered(const VCFCache::Event* record);
// One code per sample column: 0 no call, 1 hom-ref, 2 hom-var, 3 het, -1 anything else (a record without samples
// gives one -1). Only a GT that comes first in FORMAT is read.
std::vector<int> classifyGenotypes(const VCFCache::Event* record);
void classifyGenotypes(const VCFCache::Event* record, std::vector<int>& out);  // appends the codes
bool isTiPair(char a, char b);

class VariantEvaluator : public Algo {
public:
    class Engine;
    class Result;
    class Stratifier;
    class Evaluator;
    class Evaluation;

    VariantEvaluator(const AlgoContext& ctx, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // Counts one entry into every cell its stratum states select.
    void countEntry(const EvalEntry& entry, std::vector<Evaluation*>& cells) const;
    // The report text of a total.
    std::string formatReport(const Result& total) const;

    std::vector<std::string> evalPaths, evalNames, compPaths, compNames;
    std::set<int> knownComps;
    std::string outputPath;
    std::vector<Evaluator*> evaluators;
    std::vector<Stratifier*> stratifiers;
    std::vector<std::vector<std::string>> stateNames;
    int cellCount = 0;
    Result* total = nullptr;
    std::vector<VCFCache*> evalCaches, compCaches;
    IOHandle* report = nullptr;  // the open report, written at close

private:
    void checkVcf(const char* path, bool strict);
    void deleteCaches();
};

class VariantEvaluator::Evaluation {
public:
    virtual ~Evaluation() = default;
};

class VariantEvaluator::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Sizes marks to the number of states and sets those that apply to the entry.
    virtual void getState(const EvalEntry& entry, std::vector<bool>& marks) const = 0;
};

class VariantEvaluator::Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the entry into the cell, creating the cell's counters on the first entry the evaluator handles.
    virtual void update(Evaluation** slot, const EvalEntry& entry) const = 0;
    // Adds the giving cell into the receiving one (the two may be exchanged; the caller deletes *giving).
    virtual void merge(Evaluation** receiving, Evaluation** giving) const = 0;
    virtual const std::vector<ReportColumn>& columns() const = 0;
    virtual int rowCount() const { return 1; }
    // Appends one row's values, each after a tab, without a line end.
    virtual void printRow(std::string& out, const Evaluation* cell, int row) const = 0;
};

class VariantEvaluator::Result : public Algo::Result {
public:
    ~Result() override;
    uint64_t processedLoci = 0;
    std::vector<Evaluation*> cells;
};

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantEvaluator& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    VariantEvaluator& owner;
    std::vector<VCFCache*> evalCaches, compCaches;
    std::vector<Evaluation*> cells;
    uint64_t processedLoci = 0;

private:
    std::vector<const VCFCache::Event*> events_;
    std::vector<EvalEntry> entries_;   // the step's records, grouped by position (evaluation records first)
    std::vector<int> codes_;           // their genotype codes, one run per entry
    std::vector<std::pair<size_t, int>> codeRuns_;  // (offset, count) in codes_, per entry and half
};

// The members, in the report's order.
std::vector<VariantEvaluator::Evaluator*> makeEvaluators(const uint64_t* processedLoci);
std::vector<VariantEvaluator::Stratifier*> makeStratifiers(const std::vector<std::string>& compNames,
                                                           const std::vector<std::string>& evalNames,
                                                           const std::set<int>& knownComps);
