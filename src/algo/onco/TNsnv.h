// TNsnv: the pileup somatic single-nucleotide-variant caller. It compares the bases of a tumor sample and,
// optionally, of a matched normal sample at every reference position, and reports the positions where the
// tumor carries a base the normal does not: a VCF (PASS or REJECT with the reasons), an optional 51-column
// call-statistics table and up to five WIG tracks (coverage, Q20 coverage, detection power, tumor and normal
// depth). The engine narrows each step of about 1000 bases in three stages (base counts, an initial tumor LOD,
// then the full evaluation of the surviving positions from one observation per read).
//
// Ownership: the algo owns its annotation caches, the VCF writer, the text output streams and the likelihood
// and power tables; every engine owns copies of the caches, a clone of the writer and the per-piece temporary
// files until its result hands their names to merge, which appends and removes them.
// Threading: construction, init, close and addStats on the driver's thread; merge on the merger thread in piece
// order; engines on their walkers. The tables, the options and the debug regions are read-only once the
// constructor has finished.
// Errors: option and set-up errors are InvalidArgument "<algo name>: <message>" (exit status 1); output and
// temporary-file failures are RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/SomaticPower.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

class Read;

namespace tnsnv {

// Continuity of the WIG tracks across pieces.
struct WigTrackState {
    std::string firstContig;
    int32_t firstPos = 0;  // 0-based
    std::string lastContig;
    int32_t nextPos = 0;   // the position that continues the track without a break
    bool empty = true;
};

// The pileup record of one position of a step.
struct LocusPileup {
    uint32_t position;
    int32_t debugLevel;
    char refBase;
    int64_t tumorBaseCount[4];
    const char* dbsnpId;
    const VCFCache::Event* ponEvent;
    int32_t deletionReads, insertionReads;
    int64_t normalDepth;
    int64_t tumorDepth;
    int64_t tumorFinalCount, normalFinalCount;
    int64_t tumorQ20Depth, normalQ20Depth;
    int64_t tumorListSize, normalListSize, tumorKeptCount, normalKeptCount, tumorQualityCount, normalQualityCount,
        tumorQualityMapq0, normalQualityMapq0, tumorFinalNoisy, normalFinalNoisy;
    double tumorAlleleFrac[4];
    double initTumorLod[4];
    int32_t altStatus[4];
    uint8_t flags;
};

constexpr uint8_t LOCUS_DBSNP = 1, LOCUS_COSMIC = 2, LOCUS_PON = 4, LOCUS_COVERED = 8, LOCUS_READ = 16;

// One read's evidence at one candidate position.
struct ReadObservation {
    uint32_t flags;
    double errorProb;
    const Read* read;
    uint8_t base;
    uint8_t qual;
};

constexpr uint32_t OBS_TUMOR = 1, OBS_FORWARD = 2, OBS_REVERSE = 4, OBS_KEPT = 8, OBS_QUAL = 0x10, OBS_MAPQ = 0x20,
                   OBS_CLEAN = 0x40, OBS_BASE = 0x80, OBS_NEAR_DEL = 0x100, OBS_NEAR_INS = 0x200;

struct AlleleCallStats {
    uint32_t status;
    uint32_t failureReasons;
    double tumorFraction, tumorLod, tumorLodFstar, score, contaminantLod;
    int64_t tumorCleanDepth, tumorAltCount, tumorRefCount, tumorAltQualSum, tumorRefQualSum;
    double forwardOffsetMedian, forwardOffsetMad, reverseOffsetMedian, reverseOffsetMad;
    uint8_t tumorRefMaxMapq, tumorAltMaxMapq;
    char altBase;
    double forwardFraction, forwardLod, reverseFraction, reverseLod;
    double powerPositiveArtifact, powerNegativeArtifact;
    int64_t forwardRefCount, reverseRefCount, forwardAltCount, reverseAltCount;
    int64_t normalAltCount, normalRefCount, normalAltQualSum, normalRefQualSum;
    double normalFraction, normalLod, normalLodMargin;
    int64_t normalBestGenotype;
};

struct LocusCallStats {
    LocusPileup pileup;
    AlleleCallStats alleles[4];
    uint64_t totalReads, mapq0Reads;
    double normalPowerUsed, normalPowerNoSnp, normalPowerWithSnp, tumorPowerValue, overallPower;
    int32_t tumorHighQualTotal, tumorHighQualCount[4], tumorHighQualSum[4];
    int32_t normalQualityTotal, normalBaseCount[4], normalQualSum[4];
};

// The rejection reasons in bit order; bit i of failureReasons names kReasonNames[i].
extern const char* const kReasonNames[12];

// The debug regions of the environment variable dbgloc ("region,region#level"; "*" matches every contig).
struct DebugRegions {
    std::vector<RegionSpec> regions;
    std::list<std::string> texts;  // RegionSpec keeps pointers into its text
    int level = 0;
    void parse(const char* text);
};

// The AC total of a panel-of-normals INFO text: the integers of the first "AC=" up to the next ';'.
int acTotal(const char* info);

// The observed-order sort: higher base quality, then lower base index, then higher mapping quality; stable.
void sortObservations(std::vector<ReadObservation>& list);

}  // namespace tnsnv

class TNsnv : public Algo {
public:
    class Engine;
    class Result;
    using WigTrackState = tnsnv::WigTrackState;

    TNsnv(const AlgoContext& ctx, int argc, char** argv);
    ~TNsnv() override;
    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // The outputs do not depend on the piece length: pieces of 1/128 of the work (50 kb to 1 Mb) keep every
    // walker busy.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    bool detect_pon = false;
    bool out_only_pass = false;
    bool countMapq0Reads = true;
    bool out_all_locus = false;
    bool out_all_allele = false;
    bool verbose_wiggle_file = false;
    uint8_t max_alt_mapq = 20;
    int32_t min_base_qual = 5;
    int32_t qualCountFloor = 13;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float contamination_frac = 0.02f;
    float min_cell_mutation_frac = 0;
    int32_t maxMismatchQualSum = 100;
    int32_t max_indel = 3;
    float min_tumor_lod = 6.3f;
    float min_normal_allele_frac = 0;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = (double)2.2f;
    double min_pir_median = 10;
    double min_pir_mad = 3;
    float max_read_clip_frac = 0.3f;
    float max_mapq0_frac = 0.5f;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double errorRate = (double)0.001f;
    double power_allele_frac = (double)0.3f;
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    int32_t powerTableDepth = 1024;
    int32_t read_flag_mask = 0x360704;
    int32_t readFlagMaskFixedBits = 0x360204;
    double effectiveContamination = 0;
    std::string tumor_sample;
    std::string normal_sample;
    int32_t tumorSampleIndex = -1;
    int32_t normalSampleIndex = -1;
    std::string dbsnp;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    VCFCache* dbsnpCache = nullptr;        // owned
    std::vector<VCFCache*> cosmicCaches;   // owned
    std::vector<VCFCache*> ponCaches;      // owned
    std::vector<std::string> outputs;      // 7 slots: 0 call stats, 1 VCF, 2..6 WIG tracks
    std::vector<FILE*> outputStreams;      // slot 1 stays null
    WigTrackState wig;
    onco::TumorPowerTable tumorPower;
    onco::LodPowerTable strandBiasPower;
    onco::NormalPowerTable normalPower;
    onco::NormalPowerTable dbsnpNormalPower;
    onco::VarAlleleDiploidModelWithCache diploidCache;
    onco::VarAlleleDiploidModelWithCache contaminationCache;
    VCFHeader header;
    VCFWriter* vcfWriter = nullptr;        // owned
    int32_t mergeText = 0;

    // Set by the option more_info_in_vcf (never cleared) and by dbgloc.
    static bool moreInfoInVcf;
    static tnsnv::DebugRegions& debugRegions();

private:
    void parseArguments(int argc, char** argv);
    void resolveSamples();
    void mergePartialFiles(const std::vector<std::string>& parts);
    void copyTemp(const std::string& temp, FILE* out);
    bool mergeMode = false;
};

class TNsnv::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::vector<std::string> tempFiles;
    WigTrackState wig;
};

class TNsnv::Engine : public Algo::Engine {
public:
    using LocusPileup = tnsnv::LocusPileup;
    using ReadObservation = tnsnv::ReadObservation;
    using LocusCallStats = tnsnv::LocusCallStats;
    using AlleleCallStats = tnsnv::AlleleCallStats;

    Engine(const AlgoContext& ctx, TNsnv& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // Marks the kept observation of every read name with flag 8 (the better one of two mates that agree).
    static void resolveMateOverlaps(std::vector<ReadObservation>& list, uint8_t refIndex, bool keepNonReference);
    // The tumor LOD of fraction f against fraction 0 over the observations that carry every bit of mask.
    static double computeTumorLod(const std::vector<ReadObservation>& list, uint32_t mask, uint8_t refIndex,
                                  uint8_t altIndex, double f);
    void evaluateCandidates();
    void writeCallStatsLine(FILE* out, uint32_t p, const LocusCallStats& stats, const AlleleCallStats& allele);
    void writeCall(uint32_t p, const LocusCallStats& stats, const AlleleCallStats& allele);
    static void dumpReadSam(FILE* out, const Read* read, const char* contig);
    static void dumpObservations(FILE* out, const std::vector<ReadObservation>& list, uint32_t mask);
    // The debug dump of a candidate position's reads and observation sets (debug level bit 1).
    void dumpLocus(uint32_t p, const std::vector<ReadObservation>& T, const std::vector<ReadObservation>& N);

    TNsnv* owner;
    std::vector<std::string> tempFiles;
    tnsnv::WigTrackState wig;
    std::vector<FILE*> tempStreams;
    VCFWriter* vcfWriter = nullptr;       // owned clone
    VCFCache* dbsnpCache = nullptr;       // owned copies
    std::vector<VCFCache*> cosmicCaches;
    std::vector<VCFCache*> ponCaches;
    uint32_t stepStart = 0, stepEnd = 0, fetchStart = 0, fetchEnd = 0;
    std::vector<const VCFCache::Event*> dbsnpEvents, cosmicEvents, ponEvents;
    uint32_t refStart = 0;
    std::vector<char> refBases;
    std::vector<LocusPileup> loci;
    std::vector<uint32_t> locusStatus;
    std::vector<uint32_t> stage1Count, stage1Positions;
    std::vector<uint32_t> stage2Count, stage2Positions;
    std::vector<std::vector<ReadObservation>> tumorObservations, normalObservations;

private:
    bool isTumor(const Read* r) const;
    char refAt(uint32_t p) const;
    void trimmedSpan(const Read* r, uint32_t& ws, uint32_t& we) const;
    void collectDeletionPositions(const Read* r, std::vector<uint32_t>& out) const;
    bool isNoisyRead(const Read* r);
    void countBase(const Read* r, bool tumor, uint32_t p, uint8_t base, uint8_t q);
    void countSingleReads(const std::list<Read*>& reads);
    void countMatePairs(const std::list<Read*>& pairs);
    void finishCoverage();
    void writeWigValues(LocusPileup& l);
    void addLodTerm(uint32_t p, uint8_t base, uint8_t q);
    void addSingleReadLods(const std::list<Read*>& reads);
    void addMatePairLods(const std::list<Read*>& pairs);
    void selectByInitLod();
    void collectObservations(const std::list<Read*>& reads);
    void evaluateAllele(LocusCallStats& s, int a, uint8_t r, uint32_t p, std::vector<ReadObservation>& T,
                        int64_t finalCount);
    void computePowers(LocusCallStats& s, bool setCovered);
    bool stage1Hit(const Read* r, const std::vector<uint32_t>& count) const;

    // Per-mate records of bases over the step: base index (4 none), quality, and deletion marks.
    struct MateTrack {
        std::vector<uint8_t> base, qual, del;
    };
    void trackMate(const Read* r, MateTrack& t, bool onlyStage1);
    void clearMates(uint32_t lo, uint32_t hi);
    MateTrack trackA, trackB;
    std::vector<uint32_t> deletionScratch;
    bam1_t* scratch = nullptr;
    const char* contigName = "";
};
