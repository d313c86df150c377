// ContaminationAssessment: estimates which fraction of a sample's reads come from another individual. At the
// single-base sites where a population VCF gives a population's two alleles and the genotype VCF calls the
// sample homozygous alternative, reads that show the other population allele are evidence of contamination.
// Evidence is split into categories (per sample, per read group, or one META category); each category gets a
// report line with the best contamination on a grid of fractions and a 95% interval. An optional base report
// lists the per-site counts.
//
// Threading: each walker's engine has its own cache clones, temporary base report and result; merge (merger
// thread, piece order) alone touches the merged result and the base report; close sums the grid on the run's
// pool, each task over a stretch of grid points and every site in the same order. Errors: option errors are
// InvalidArgument from the constructor; file errors RuntimeError. A run without evidence (no population site, no
// hom-alt genotype site, no covered site, no report line) ends with status 1 to 4 after every algo has closed and
// every output has been committed (the report then holds its header line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/variant/VCFCache.h"

class Read;

// One site's evidence. The site's log-likelihood over the grid of fractions is the sum, in pileup order, of one
// term per counted base; the bases are kept (as codes 2 x quality + 1 for the minor allele, 0 for the major one,
// in their category's code list) instead of the grid itself, and the grid sums are made at close.
struct ContaminationData {
    const char* contig = nullptr;
    uint32_t position = 0;
    double maf = 0;
    uint64_t basesMatching = 0;
    uint64_t basesMismatching = 0;
    uint64_t basesOther = 0;
    double p = 0;
    uint64_t firstCode = 0;  // the site's first base code in its category's code list
    uint32_t codeCount = 0;
};

struct PopulationAlleles {
    uint8_t major = 0;
    uint8_t minor = 0;
    double maf = 0;
};

// Reads the population's entry ("POP={A=f,G=g}") of an INFO text; false when absent or malformed.
bool parsePopulationAlleles(const char* info, const std::string& population, PopulationAlleles& out);
// Whether sample column `sampleIndex` of a genotype record has GT "1/1".
bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex);

// Number of sites below each position of a window.
class SparseEvents {
public:
    void init(Locus l_s, Locus l_e, const std::vector<unsigned int>& loci);
    size_t getEventCntBefore(Locus ls) const;

    std::vector<uint64_t> cntBefore;
    std::vector<uint32_t> event_locus;
    Locus l_s = 0, l_e = 0;
};

class ContaminationAssessment : public Algo {
public:
    class Engine;
    class Result;

    ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Pieces of about 1/128 of the work (50 kb to 1 Mb), so that the last pieces of a run are short: the
    // output does not depend on the piece length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // Writes the category's report line, or warns; frees its records. True when a line was written.
    bool estimateCategory(int category);
    // The grid size for the precision: ceil(100 / precision) + 1.
    static int gridSize(double precision);
    // The log-likelihood term of grid point k of n for one base of quality error e at a site of minor allele
    // frequency maf; minor: the base is the minor allele (else the major one).
    static double gridTerm(int k, int n, double e, double maf, bool minor);
    // The 95% interval [lo, hi] of normalised weights grown around their maximum m; false when the weight stays a
    // single point (m's own weight reaches 0.95). Throws RuntimeError when growing runs off the grid.
    static bool growInterval(const std::vector<double>& W, int m, int& lo, int& hi);

    int categoryCount() const;
    std::string categoryName(int category) const;
    // The category of a read, -1 for none.
    int categoryOf(const Read* read) const;

    std::string pop_vcf;
    std::string genotype_vcf;
    std::string output;
    std::string base_report;
    std::unique_ptr<VCFCache> populationCache;
    std::unique_ptr<VCFCache> genotypeCache;
    FILE* outputFile = nullptr;
    FILE* baseReportFile = nullptr;
    std::unique_ptr<Result> total;
    int32_t dbgLevel = 0;
    int32_t type = 2;
    int32_t min_base_qual = 20;
    int32_t min_map_qual = 20;
    double trim_frac = 0.01;
    double trim_thresh = 0.95;
    double precision = 0.1;
    int32_t min_basecount = 500;
    std::string population = "CEU";
    int32_t min_depth = 0;
    int32_t read_flag_mask = 0x320704;
    int32_t gridPoints = 1001;
};

class ContaminationAssessment::Result : public Algo::Result {
public:
    std::string tempPath;
    uint64_t populationSites = 0;
    uint64_t homVarSites = 0;
    uint64_t coveredSites = 0;
    // Per category: the sites in position order and their base codes.
    std::vector<std::vector<ContaminationData>> siteData;
    std::vector<std::vector<uint16_t>> baseCodes;
};
