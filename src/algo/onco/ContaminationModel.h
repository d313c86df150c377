// ContaminationModel: estimates a tumor's contamination by foreign DNA. One traversal piles up the tumor's (and
// optionally a matched normal's) bases at the common biallelic SNP sites of a population VCF whose "AF=" lies in
// (min_af, max_af); at close the records are filtered by coverage, each contig is cut into segments of constant
// minor-allele fraction (kernel segmentation), the fractions and the contamination are fitted by Brent's method,
// and the contamination is measured at confidently homozygous sites. Writes the contamination table and
// optionally the pileup tables and the tumor's segments table (read by the tumor/normal filters).
//
// Threading: engines own their VCF cache clones and record lists; merge (merger thread, piece order) appends;
// close runs after the traversal. Errors: option and set-up errors are InvalidArgument from the constructor;
// file errors RuntimeError; outputs are staged, so a failed run leaves none of them.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/ContaminationSegmentation.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"

class Read;

class ContaminationModel : public Algo {
public:
    typedef ContaminationPileupRecord PileupRecord;
    typedef ::ContaminationSegmentation ContaminationSegmentation;
    class Engine;
    class Result;

    // The contamination estimate of one sample's filtered records.
    class Contamination {
    public:
        explicit Contamination(const std::vector<PileupRecord>& records);
        // The independent fits (one per segment, one per starting contamination) run as tasks of the pool.
        void fit(thread_coop* coop = nullptr);
        // With a pool the homozygous sites of the segments are found as tasks (the same sites either way).
        void contaminationFromHoms(const Contamination& measured, thread_coop* coop = nullptr);
        std::array<double, 4> genotypeLikelihoods(const PileupRecord& site, double c, double f) const;
        double segmentLogLikelihood(const std::vector<PileupRecord>& records, double c, double f) const;
        double contaminationLogLikelihood(double c, const std::vector<int>& segmentIndices) const;
        double fitMinorAlleleFraction(const std::vector<PileupRecord>& segment, thread_coop* coop = nullptr) const;
        double fitContamination(thread_coop* coop = nullptr) const;
        std::vector<std::vector<int>> homSites(int genotype, double threshold, thread_coop* coop = nullptr) const;
        // Where the hom sites stand in measured's sites, by contig and position (the first of equal ones).
        class SiteIndex;
        std::vector<int> matchSites(const std::vector<std::vector<int>>& homs, const Contamination& measured) const;
        std::vector<int> matchSites(const std::vector<std::vector<int>>& homs, const SiteIndex& index) const;

        std::vector<PileupRecord> sites;
        double errorRate = 0;
        int iterations = 3;
        std::vector<double> startingContaminations{0.02, 0.05, 0.1, 0.2};
        ContaminationSegmentation segmentation;
        std::vector<double> minorAlleleFractions;
        double contamination = 0;
        double contaminationError = 1.0;
    };

    ContaminationModel(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationModel() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Pieces of about 1/128 of the work (50 kb to 1 Mb), so that the last pieces of a run are short: the
    // output does not depend on the piece length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // Sets every record's depth and keeps the records of usable depth.
    void filterByCoverage(std::vector<PileupRecord>& records) const;
    // The same with explicit bounds: depth above max(median x minMedianFactor, minDepth) and below
    // mean x maxMeanFactor, median and mean taken over the depths above minDepth.
    static void filterByCoverage(std::vector<PileupRecord>& records, int minDepth, double maxMeanFactor,
                                 double minMedianFactor);
    // With a pool the rows are formatted in chunks as tasks (the same text either way).
    static void writePileupTable(FILE* f, const std::vector<PileupRecord>& records, const std::string& sample,
                                 thread_coop* coop = nullptr);
    static void writeSegmentsTable(FILE* f, const Contamination& model, const std::string& sample);

    std::string output;
    std::string normal_pileup, tumor_pileup, tumor_segments, vcf;
    std::vector<PileupRecord> tumor_records, normal_records;
    FILE* tumor_pileup_file = nullptr;
    FILE* normal_pileup_file = nullptr;
    FILE* output_file = nullptr;
    FILE* segments_file = nullptr;
    int min_depth = 10;
    double max_depth_mean_factor = 3.0;
    double min_depth_median_factor = 0.5;
    int read_flag_mask = 0x7F0F04;
    int min_base_qual = 0;
    int min_map_qual = 50;
    std::unique_ptr<VCFCache> population;
    std::string tumor_sample, normal_sample;
    double min_af = 0.01;
    double max_af = 0.2;
    VCFHeader population_header;

private:
    void closeFile(FILE*& f, const std::string& path);
};

class ContaminationModel::Result : public Algo::Result {
public:
    std::vector<PileupRecord> tumor_records, normal_records;
};
