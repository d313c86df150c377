// TNhaplotyper: the first-generation tumor/normal local-assembly somatic caller. Each walker step scans the
// loci of the reference 100 bases behind the walker with a three-pass pileup test (tumor allele fraction, tumor
// log odds with fixed quality-30 likelihoods, normal support); loci that pass feed the activity profile, which
// cuts active regions of at most 300 bases. A region's reads are assembled into haplotypes (read-threading
// and/or feature-graph assembly by the mode number), trimmed to the span of their events, scored against the
// haplotypes with the tumor/normal pair-HMM in pool chunks and realigned to their best haplotype. Every event
// position is then genotyped: contamination downsampling and mate-overlap removal choose the voting reads, the
// tumor allele fraction, TLOD and NLOD decide the one ALT of the position, the algo's annotators and the site
// and region filters complete the record. Optional outputs: a per-region area-info table and a haplotype BAM.
//
// Ownership: the algo owns its Param, the pair-HMM, the power table, the dbSNP / COSMIC / panel-of-normals
// caches, the area-info file and the final haplotype BAM writer; every engine copies the Param (it derives
// from it), shares the pair-HMM and the power table, and owns its cache clones, its per-piece temporary files
// and its haplotype-writer copy.
// Threading: construction, init and close on the driver's thread, merge on the merger thread, each engine on
// its walker thread; the pair-HMM chunks of a region run on the task pool. Everything the engines share is
// read-only once init has run.
// Errors: option and set-up errors are InvalidArgument "<algo name>: <message>" (status 1); file failures of
// the area-info table are RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/SomaticPower.h"
#include "algo/onco/TNhaplotyper2.h"
#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/DepthWindow.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"
#include "readdata/variant/VCFCache.h"

class HapBamWriter;
class PairHMM;

namespace tnhap {

// Header keys of the read-position, orientation, per-sample rank-sum, quality-sum and tandem-repeat annotations.
extern const AnnotatorKey kPositionKeys[];
extern const AnnotatorKey kOxoGKeys[];
extern const AnnotatorKey kRankSumKeys[];
extern const AnnotatorKey kQssKeys[];
extern const AnnotatorKey kTandemKeys[];

// Event record of a position: haplotype index (negative: none), REF, ALT; alt.flags is the extension word
// (bit 31 for a non-substitution event from the region step, then the number of REF bases appended to the ALT).
using VarMapEntry = Haplotyper::VarMapEntry;
using VarMap = Haplotyper::VarMap;
using DebugSwitch = tnhap2::DebugSwitch;

// Clip status bits of a region.
enum : int {
    CLIP_PASS_BASE_FILTER = 0x1,
    CLIP_PASS_ERROR_FILTER = 0x2,
    CLIP_OVERLAPS_EVENT = 0x4,
    CLIP_PASS_DOWNSAMPLE = 0x8,
    CLIP_ALLELE_PASS_OVERLAP = 0x40,
    CLIP_ANNOTATE = 0x80,
};

// Locus status bits of the active-locus scan; a locus whose status stays 0 is active.
enum : uint32_t {
    LOCUS_REF_NOT_ACGT = 0x1,
    LOCUS_LOW_ALLELE_FRAC = 0x2,
    LOCUS_LOW_TUMOR_LOD = 0x4,
    LOCUS_NO_BASES = 0x8,
    LOCUS_NORMAL_SUPPORT = 0x10,
};

struct LocusStat {
    int32_t tumorRef = 0;
    int32_t tumorAlt = 0;
    double tumorFraction = 0;
    double tumorNullLik = 0;
    double tumorAltLik = 0;
    double tumorLod = 0;
    double normalHomRefLik = 0;
    double normalHetLik = 0;
    double normalLod = 0;
    int32_t normalRef = 0;
    int32_t normalAlt = 0;
    int32_t depth = 0;
    uint32_t flags = 0;  // bit 0: a non-tumor read covered the locus in the third pass; bits 1-16 debug flags
};

struct AreaInfo {
    int32_t tot_read_cnt = 0;
    int32_t poor_read_cnt = 0;
    int32_t diploid_read_cnt = 0;
    int32_t hap_cnt = 0;
    int32_t phase_span = 0;
    double entropy = 0;
    bool valid = false;
};

// The per-quality likelihood table (rows q = 0..256): log10(1-e), log10((1-e)/2 + e/6), log10(e/3), 1-e,
// (1-e)/3, e/3, log10(2(1-e)/3), with e = 10^(-q/10). Filled once per constructed algo, read-only after.
extern double qualModelTable[257][7];
extern uint8_t baseCodeTable[256];
void fillQualModelTable();

// The best allele of a likelihood row of n columns: a later column replaces the best only when it exceeds it
// by more than tol (the old best then becomes the second); otherwise it becomes the second when there is none
// yet or when it exceeds the second by more than tol. second is -1 with a single column.
int bestAllele(const double* row, int n, double tol, int& second);
// Informative: best minus second best above 0.2 (tolerance 1e-6). Returns the best allele or -1.
int informativeAllele(const double* row, int n);

// total - max(largest, 2 x second largest) (second 0 with fewer than two counts).
int alleleImbalanceScore(std::vector<int> counts, int total);

// Mate-overlap removal at pos over the clips' allele likelihood rows (nAllele columns): see the engine.
void removeOverlap(uint32_t pos, const std::vector<ReadClip>& clips, const std::vector<double>& lik, size_t nAllele,
                   int tumorIndex, std::vector<int>& mateIndex, std::vector<int>& status);

// The tandem-repeat figures of ref/alt (both starting with the shared padding base) against the reference
// bases that follow the variant position (after, n bases): false when the site gets no RPA/RU/STR.
bool tandemRepeat(const char* ref, int refLen, const char* alt, int altLen, const char* after, int64_t n,
                  std::string& unit, int& refCount, int& altCount);

// The read counts and entropy of a region's reads: reads of the selected samples whose first likelihood is a
// number; fitted when they pass the error filter (best allele by hapOrder with tolerance 1e-6). False when no
// read counted.
bool calcAreaInfo(size_t nAlleles, const std::vector<int>& hapOrder, const std::vector<double>& lik,
                  const std::vector<ReadClip>& clips, const std::vector<int>& status, int tumorIndex, bool tumor,
                  bool normal, AreaInfo& info, FILE* print);

// The annotation context of a TNhaplotyper record (see the annotators).
class AnnotationContextTNnovo : public AnnotationContext {
public:
    ~AnnotationContextTNnovo() override = default;
    int normalIndex = -1;
    int tumorIndex = -1;
    Allele siteRef;  // the REF of the position (the longest REF of its events)
    const std::vector<int>* clipStatus = nullptr;
    int statusMask = CLIP_ANNOTATE;
    int altIndex = 0;  // the annotated ALT, 1-based column of the likelihood rows
    std::string tumorSample, normalSample;
    // Outputs.
    int normalAltQualSum = 0;
    int normalAltDepth = 0;
    double medianLeft = -1, medianRight = -1, madLeft = -1, madRight = -1;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int refRepeatCount = 0;
    int altRepeatCount = 0;
};

// The annotators' per-read debug lines (standard error): a process-wide switch that only goes from off to on;
// the genotyping turns it on when it prints its own detailed lines (debug bit 0x100).
void switchOnAnnotatorDebug();
bool annotatorDebug();

}  // namespace tnhap

class TNhaplotyper : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    struct Param {
        int32_t min_map_qual = 20;
        FeatureGraphParams fg;
        bool detect_pon = false;
        float min_tumor_allele_frac = 1e-5f;
        float min_init_tumor_lod = 4.0f;
        float min_tumor_lod = 6.3f;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = (double)2.2f;
        double min_pir_median = 10.0;
        double min_pir_mad = 3.0;
        float min_strand_bias_lod = 2.0f;
        float min_strand_bias_power = 0.9f;
        double power_error_rate = (double)0.001f;
        int32_t max_normal_alt_cnt = 1;
        double max_normal_alt_frac = 0.03;
        int32_t max_normal_alt_qsum = 20;
        int32_t power_table_depth = 1024;
        int32_t read_flags_dropped = 0x360704;
        int32_t read_flags_fixed = 0x360204;
        double min_init_normal_lod = 0.5;
        double tumor_contamination_frac = 0.0;
        double normal_contamination_frac = 0.0;
        int32_t contamination_downsample_mode = 1;
        double min_normalLOD_active = 1.0;
        int32_t max_normalAlt_active = 4;
        uint8_t filter_bits = 0x04;  // 1 no_mapq_cap, 2 ignore_normal_lod_loc, 4 filter_str_contraction,
                                     // 8 filter_clustered_read_position, 16 filter_strand_bias
        int32_t prune_factor = 2;
        int32_t min_base_qual = 10;
        int32_t asm_min_base_qual = 10;  // the assembler's copy of min_base_qual
        int32_t min_clip_len = 30;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = 1;
        std::string pcr_indel_model_file;
        std::string phmm_param;
        std::vector<int> kmer_sizes{10, 25};
        int32_t assemble_mode = 1;
        int32_t resample_depth = 10000;
        int32_t resample_read_len = 100;
        double max_error_per_read = 2.0;
        double filter_t_alt_frac = 0.0;
        bool clip_by_minbq = false;
        bool phasing = true;
        std::string read_flag_mask;
        int32_t soft_clip_flags = 2;

        void setDefaults();
        bool no_mapq_cap() const { return filter_bits & 1; }
        bool ignore_normal_lod_loc() const { return filter_bits & 2; }
        bool filter_str_contraction() const { return filter_bits & 4; }
        bool filter_clustered_read_position() const { return filter_bits & 8; }
        bool filter_strand_bias() const { return filter_bits & 16; }
    };

    TNhaplotyper(const AlgoContext& ctx, int argc, char** argv);
    ~TNhaplotyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    virtual void addVcfHeaderLines();

    static tnhap::DebugSwitch& debugSwitch();

    Param param;
    PairHMM* hmm = nullptr;  // owned
    onco::LodPowerTable powerTable;
    std::string tumorSample, normalSample;
    int32_t tumorIndex = -1, normalIndex = -1;
    std::string dbsnpPath;
    std::vector<std::string> cosmicPaths, ponPaths;
    VCFCache* dbsnpCache = nullptr;            // owned
    std::vector<VCFCache*> cosmicCaches;       // owned
    std::vector<VCFCache*> ponCaches;          // owned
    std::string areaInfoPath;
    FILE* areaInfoFile = nullptr;              // owned
    std::string bamOutputPath;
    HapBamWriter* bamWriter = nullptr;         // owned
    std::string commandLine;

private:
    void applyOptions(const std::map<std::string, std::string>& options, int positional, char** args);
    void finishSetup();
    bool mergeMode = false;
};

class TNhaplotyper::Result : public Algo::Result {
public:
    ~Result() override;
    std::string areaInfoTemp;
    VariantCallAlgo::Result* vcf = nullptr;  // owned until merge hands it on
    std::string bamTemp;
};

class TNhaplotyper::Engine : public VariantCallAlgo::Engine, public TNhaplotyper::Param {
public:
    using Interval = ::Interval;
    using VarMap = tnhap::VarMap;
    using VarMapEntry = tnhap::VarMapEntry;

    Engine(const AlgoContext& ctx, TNhaplotyper& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus a, Locus b) override;
    Algo::Result* done() override;

    virtual void prefilterClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                std::vector<int>& status, std::vector<double>& lik);
    virtual void genotypeRegion(const Interval& span, const Haplotype& ref, const std::list<Read*>& reads,
                                std::vector<ReadClip>& clips, const std::vector<Allele>& haps,
                                const tnhap::AreaInfo& tumorInfo, const tnhap::AreaInfo& normalInfo, unsigned debug,
                                std::vector<int>& mateIndex, const std::vector<double>& lik, VarMap& events,
                                std::vector<int>& clipstatus, int& phasedCount);

    // ---- active-locus scan ----
    void lociCalc(Locus s, Locus e);
    void lociCalcSingleRead1(Locus s, Locus e, const std::list<Read*>& reads);
    void lociCheckAlleleFrac(Locus s, Locus e);
    void lociCalcSingleRead2(Locus s, Locus e, const std::list<Read*>& reads);
    void lociCheckTumorLOD(Locus s, Locus e);
    void lociCalcSingleRead3(Locus s, Locus e, const std::list<Read*>& reads);
    void lociCheckNormal(Locus s);
    void processActiveRegions();

    // ---- regions ----
    void processRegion(const Interval& r);
    bool fetchRegion(const Interval& region, std::list<Read*>& reads);
    void assembleRegion(const Interval& padded, const Haplotype& ref, const std::vector<ReadClip>& clips,
                        AssemblyResultSet& set, int depth, int dbg);
    void calcRegion(const Interval& r, const Interval& C, const Interval& Q, const Haplotype& ref,
                    const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads, VarMap& events);
    void pairhmm(const Interval& C, const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                 unsigned dbg, std::vector<int>& status, std::vector<double>& lik);

    // ---- genotyping ----
    bool computeAlleleLikelihoods(Locus p, const std::vector<ReadClip>& clips, size_t nHaps,
                                  const std::vector<double>& lik, std::vector<VarMapEntry>& events, unsigned dbg,
                                  std::vector<int>& status, char*& cursor, int& L, const char*& siteRef);
    void downsampleForContamination(const std::vector<ReadClip>& clips, unsigned dbg, std::vector<int>& status);
    bool isGermlineAtRisk(Locus p, unsigned dbg);
    void annotateDbsnp(Locus p, VariantContext& rec, const char* siteRef, int L, const Allele& alt);

    bool isTumor(const Read* r) const;
    unsigned debugAt(const char* contig, uint32_t s, uint32_t e) const;

    TNhaplotyper* owner;
    const PairHMM* hmm;
    int32_t tumorIndex, normalIndex;
    ActivityProfile activity;
    DepthWindow depthWindow;
    VCFCache* dbsnpCache = nullptr;            // owned clones
    std::vector<VCFCache*> cosmicCaches;
    std::vector<VCFCache*> ponCaches;
    std::vector<char> altScratch;
    std::string areaInfoTemp;
    FILE* areaInfoFile = nullptr;
    std::string bamOutputPath;
    std::string bamTemp;
    HapBamWriter* bamWriter = nullptr;         // owned copy
    uint32_t lastRegionStart = 0, lastRegionEnd = 0;

    // Per-span state of the scan.
    Locus spanStart = 0, spanEnd = 0;
    std::vector<char> spanRef;
    std::vector<tnhap::LocusStat> stats;
    std::vector<uint32_t> status;
    std::vector<uint32_t> cand1, cand2;
    std::vector<int> prefix1, prefix2;
    std::vector<double> spanActivity;
    std::vector<int> spanExtent, spanDepth;

    // Per-position state of the genotyping.
    std::vector<Allele> siteAlts;                      // padLength = extension
    std::vector<VarMapEntry*> siteRecords;
    std::vector<std::vector<int>> alleleHaps;
    std::vector<std::pair<std::string, int>> alleleNames;
    std::vector<double> alleleLik;
    std::vector<bool> hapBits;
};
