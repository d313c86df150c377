// CollectVCMetrics: summarises a call set against dbSNP.
//
// The algo walks the records of one input VCF (`--vcf/-v`), classifies each from its alleles and genotypes,
// decides whether it is known (a dbSNP record of the same kind at the same place, `--dbsnp/-d`) and whether it
// passed its filters, and counts SNPs, indels, transitions and transversions, insertions and deletions,
// multi-allelic and complex sites, singletons, allele depths at heterozygous SNPs and the heterozygous and
// homozygous-variant genotypes, once for the whole call set and once per sample. It writes two tab-separated
// files, <prefix>.variant_calling_summary_metrics (one row) and <prefix>.variant_calling_detail_metrics (one row
// per sample, in the input header's order).
//
// Engines count each piece into their own counters, taking every record once by its start (records that begin
// before a work item and reach into it are counted by that item's first step); the pieces are added up in piece
// order, so the files do not depend on threads or piece sizes. Construction errors are InvalidArgument (status
// 1); a file that cannot be closed is a RuntimeError. Both files are staged: a failed run leaves none behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo.h"
#include "base/Timer.h"
#include "readdata/variant/VCFCache.h"

class IOHandle;

// The counters of a call set (the summary row); zero-initialised, added up field by field.
struct VcSummaryCounters {
    int64_t totalSnps = 0;
    int64_t numInDbSnp = 0;
    int64_t filteredSnps = 0;
    int64_t totalIndels = 0;
    int64_t filteredIndels = 0;
    int64_t numInDbSnpIndels = 0;
    double totalMultiallelicSnps = 0;
    double numInDbSnpMultiallelic = 0;
    double totalComplexIndels = 0;
    double numInDbSnpComplexIndels = 0;
    int64_t numSingletons = 0;
    // Derived by finalize.
    int64_t novelSnps = 0;
    float pctDbsnp = 0;
    double dbsnpTitv = 0;
    double novelTitv = 0;
    int64_t novelIndels = 0;
    float pctDbsnpIndels = 0;
    double dbsnpInsDelRatio = 0;
    double novelInsDelRatio = 0;
    double snpReferenceBias = 0;
    // Counted, not printed.
    int64_t refAlleleDepth = 0;
    int64_t altAlleleDepth = 0;
    int64_t novelDeletions = 0, novelInsertions = 0;
    int64_t novelTransitions = 0, novelTransversions = 0;
    int64_t dbsnpDeletions = 0, dbsnpInsertions = 0;
    int64_t dbsnpTransitions = 0, dbsnpTransversions = 0;

    // Adds every counted field (not the derived ones).
    void add(const VcSummaryCounters& other);
    // Computes the derived fields; a ratio whose denominator is not positive stays 0.
    void finalize();
};

// The counters of one sample: those of its heterozygous and homozygous-variant records.
struct VcSampleCounters : VcSummaryCounters {
    double hetHomvarRatio = 0;
    int64_t hetCount = 0;
    int64_t homVarCount = 0;

    void add(const VcSampleCounters& other);
    void finalize();
};

class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result;

    // Genotype classes of a sample at a record (kNoGenotype: the sample has no GT).
    enum { kNoGenotype = -1, kNoCall = 0, kHomRef = 1, kHomVar = 2, kHet = 3 };
    // Allele kinds (bits).
    enum { kSnp = 1, kIndel = 2, kMnp = 4, kSymbolic = 8 };

    CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CollectVCMetrics() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // The kinds of the ALT alleles (only those whose entry in used is true, when used is given).
    static int alleleKinds(std::string_view ref, const std::vector<std::string_view>& alts,
                           const std::vector<bool>* used = nullptr);
    // One output row (the values in column order, tab-separated, no line end).
    static std::string formatSummaryRow(const VcSummaryCounters& c);
    static std::string formatDetailRow(const std::string& sample, const VcSampleCounters& c);

    std::string vcfPath, dbsnpPath, outputPrefix;
    VcSummaryCounters summary;
    VCFCache* input = nullptr;
    VCFCache* dbsnp = nullptr;
    std::vector<VcSampleCounters> samples;
    std::vector<std::string> sampleNames;
    std::string summaryPath, detailPath;
    IOHandle* summaryFile = nullptr;
    IOHandle* detailFile = nullptr;

private:
    void setVcf(std::string& field, const char* path);
    // Writes and closes the file; the error text of a failure, or "".
    std::string writeFile(IOHandle*& file, const std::string& path, const std::string& text);
};

class CollectVCMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CollectVCMetrics& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // Reads the record's ALT list, per-sample genotype classes and AD values into the engine's buffers; returns
    // the kinds of the ALT alleles the genotypes use (all of them when the first sample has no GT).
    int parseGenotypes(const VCFCache::Event& record);
    // Adds one record to the piece's counters, with its known flags.
    void countRecord(const VCFCache::Event& record, bool snpKnown, bool indelKnown);

    CollectVCMetrics& owner;
    VCFCache* input = nullptr;
    VCFCache* dbsnp = nullptr;
    VcSummaryCounters summary;
    std::vector<VcSampleCounters> samples;

    // Buffers of the record being counted.
    std::vector<std::string_view> alts;
    std::vector<bool> used;
    std::vector<int8_t> classes;
    std::vector<std::vector<int64_t>> depths;
    int kinds = 0;

private:
    std::vector<const VCFCache::Event*> records_, known_;
    std::vector<int8_t> knownKinds_;
    std::vector<int32_t> spanning_;  // ends of the dbSNP indels that began before the current record
    TimerStats handleRead_;          // this engine's share of the per-record timer, folded in at the end
};

class CollectVCMetrics::Result : public Algo::Result {
public:
    VcSummaryCounters summary;
    std::vector<VcSampleCounters> samples;
};
