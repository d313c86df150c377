// TNhaplotyper2: the tumor/normal local-assembly somatic caller (and Somavane2, the same caller with a few
// settings of its own). Each walker step piles up the tumor and normal reads locus by locus, marks the loci
// whose tumor evidence looks somatic (active), and the activity profile cuts active regions. A region's reads
// are assembled into haplotypes, scored against them with the pair-HMM, and every event position of the
// haplotypes is genotyped with the Dirichlet allele-fraction model (TLOD, NLOD, NALOD, AF, POPAF, PON and the
// somatic annotations). The run also counts the callable loci of the pieces into "<output>.stats", and can
// write the haplotypes and realigned reads into a BAM.
//
// Ownership: the algo owns its Param, the pair-HMM, the read-cache prototype, the germline and panel-of-normals
// caches and the final haplotype BAM writer; every engine copies the Param (it derives from it), shares the
// pair-HMM, and owns its clones of the read cache, of the caches and of the haplotype writer.
// Threading: construction, init and close on the driver's thread, merge on the merger thread, each engine on its
// walker thread; the likelihood chunks of a region run on the task pool. The Param, the pair-HMM and the debug
// switch are read-only after construction.
// Errors: option and set-up errors are InvalidArgument "<algo name>: <message>"; a germline record whose AF
// and ALT counts differ and a statistics file that cannot be written are RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/DepthWindow.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"
#include "readdata/variant/VCFCache.h"

class AlgoReadCache;
class HapBamWriter;
class PairHMM;

namespace tnhap2 {

using VarMapEntry = Haplotyper::VarMapEntry;
using VarMap = Haplotyper::VarMap;

// Clip status bits of a region.
enum : int {
    CLIP_PASS_BASE_FILTER = 1,
    CLIP_PASS_ERROR_FILTER = 2,
    CLIP_AT_SITE = 4,
    CLIP_PASS_CONTAMINATION = 8,
    CLIP_ANNOTATE = 0x80,
};

// Locus status bits of the per-locus pass; a locus with none of them is active.
enum : int {
    LOCUS_LOW_TUMOR_LOD = 4,
    LOCUS_NO_TUMOR_READ = 8,
    LOCUS_NORMAL_ARTIFACT = 0x10,
    LOCUS_GERMLINE_AF = 0x20,
    LOCUS_PON = 0x40,
};

// One locus of one sample in the per-locus pass.
struct LocusPileup {
    int depth = 0;
    int altCount = 0;
    int altQualSum = 0;
    int qualitySum = 0;  // Somavane2: summed quality of all base and deletion evidence
    int altAllele = -1;
    double entropySum = 0;
    double logBeta = 0;
    double logOddsSum = 0;
};

// The debug switch of one algo (environment variable dbgloc): regions ("*" matches all) and a level.
struct DebugSwitch {
    std::vector<RegionSpec> regions;
    std::list<std::string> texts;  // RegionSpec::parse keeps pointers into its text
    int level = 0;
    std::mutex mutex;              // serialises the debug output of the engines

    // "region,region#level": the level is 1 unless given; items that do not parse are skipped.
    void parse(const char* text);
    int levelAt(const char* contig, uint32_t start, uint32_t end) const;
};

// Which assemblers a region runs under an assembly plan (the mode without its extra bits): the k-mer (local)
// assembler, the feature-graph one, and the feature-graph one only when the k-mer one gives a single haplotype.
struct AssemblyPlan {
    bool kmer = false, feature = false, featureWhenSingle = false;
};
AssemblyPlan assemblyPlan(int plan, int assembleMode, int depth, int resampleDepth);

// Finds the tumor and normal among the read inputs' samples (header order; an empty name matches neither role):
// with detectPon the one sample is the tumor and names it. Throws InvalidArgument, prefixed with the algo's name,
// for a second tumor or normal, a missing tumor or named normal, or a sample in neither role.
void assignTumorNormal(const std::string& algo, const std::vector<const char*>& samples, bool detectPon,
                       std::string& tumorSample, const std::string& normalSample, int& tumorIndex, int& normalIndex);

// Tumor log odds of a summarised tumor pileup record (log10 units).
inline double quickTumorLod(const LocusPileup& t) {
    return (t.logBeta + t.logOddsSum + t.entropySum) * 0.4342944819032518;
}

// Debug dumps: one line per read (index, T or N, name, 1-based position, MAPQ, bases, qualities, CIGAR), and
// one line per clip (its read offsets only).
void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex);
void dumpClip(FILE* out, int index, const Read* read, uint32_t clipStart, int startOffset, int endOffset,
              const uint8_t* qualities, int normalIndex);

// Drops duplicated discordant read pairs from the list (see the region step).
void filterDiscordantPairs(std::list<Read*>& reads);

// The somatic calls' best allele of a likelihood row (reference value first, then one per alternative; a
// dropped alternative has length 0): -1 for a NaN reference; 0 with margin ref - best when the best
// alternative leads the reference by at most 0.2; else the best index and its lead over the second.
int pickBestAllele(const std::vector<Allele>& alts, const double* values, double& margin);

// Bytes the padded alternative alleles of the region's candidates need.
int countAltBases(const Interval& region, const VarMap& candidates);

// The haplotype events of a region as candidate map entries (one entry per event start, spanning entries
// over the rest of multi-base events) and one allele per haplotype (flags bit 0 for the reference).
void buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haps, int maxMnpDistance, VarMap& out,
                   std::vector<Allele>& alleles);

// Gauss-Legendre rules on [-1, 1] of orders 1 to 100, one table per thread, each order computed on first use.
class GaussLegendre {
public:
    static const std::vector<double>& abscissa(size_t n);
    static const std::vector<double>& weight(size_t n);

private:
    std::vector<std::pair<std::vector<double>, std::vector<double>>> rules = decltype(rules)(100);
    void compute(size_t n);
    static GaussLegendre& self();
};

// The strand-artifact model of a site from the tumor's informative read counts: the posteriors of artifact on
// forward reads, on reverse reads and of none (post; false when their sum is not positive) and the most likely
// allele fractions under the first two and the plain alternative fraction (mapAf).
bool strandArtifactPosterior(int nFwd, int nRev, int altFwd, int altRev, double post[3], double mapAf[3]);

// Median of ints, rounded up between the two middle values of an even count; 0 when empty (may reorder v).
int integerMedian(std::vector<int>& v);

}  // namespace tnhap2

class TNhaplotyper2 : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    using VarMap = tnhap2::VarMap;
    using VarMapEntry = tnhap2::VarMapEntry;
    using DebugSwitch = tnhap2::DebugSwitch;

    struct Param {
        int prune_factor = 0;
        int asm_min_base_qual = 10;
        std::vector<int> kmer_sizes{10, 25};
        int assemble_mode = 1;
        int resample_depth = 100000;
        int resample_read_len = 100;
        bool adaptive_pruning = true;
        double prune_init_err = 0.001;
        double prune_min_lod = 1.0;
        double prune_min_seed_lod = 4.0;
        int prune_max_variants = 100;
        int expect_dcov_MK = 10000;  // Somavane2 only; read by nothing
        FeatureGraphParams fg;
        bool detect_pon = false;
        int contamination_downsample_mode = 1;
        float min_init_tumor_lod = 2.0f;
        float min_normal_lod = 2.2f;
        double min_tumor_lod = 3.0;
        double tumor_contamination_frac = 0.0;
        double normal_contamination_frac = 0.0;
        double default_af = 1e-6;
        double default_af_tumor_only = 5e-8;
        int read_flag_mask = 0x360704;
        int read_flag_fixed = 0x360204;
        bool call_germline_sites = false;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int min_read_len = 30;
        int min_clip_len = 10;
        int phmm_chunk_size = 1000;
        int pcr_indel_model = 3;
        std::string pcr_indel_model_file;
        std::string phmm_param;
        double max_error_per_read = 2.0;
        int max_mnp_distance = 1;
        bool independent_mates = false;
        bool phasing = true;
        std::string read_flag_mask_text;
        bool call_pon_sites = false;
        double max_germline_af = 0.01;
        int clip_flags = 2;
        int callable_depth = 10;
        bool given_include_all = false;
        // Somavane2's settings.
        bool local_prune = false;
        int max_region_size = 300;
        int region_extension = 100;
        AssemblyPruneParam prune;

        void setDefaults();
    };

    // The region trimmer's settings.
    struct TrimmerSettings {
        int indelPadding = 75;
        int snpPadding = 20;
        int repeatPadding = 75;
        int maxExtension = 100;
        bool bareEventSpan = false;
        bool expandAroundIndels = false;
        bool widenByDeletions = false;
    };

    TNhaplotyper2(const AlgoContext& ctx, int argc, char** argv);
    ~TNhaplotyper2() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    virtual void addHeaderLines();

    // Option texts.
    static bool parseKmerSizes(const char* text, std::vector<int>& list) { return Haplotyper::parseKmerSizes(text, list); }
    // "key=value,..." into values (a repeated key keeps the last value); an empty text gives no value.
    static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& values);

    bool somavane = false;  // the Somavane2 settings
    // A caller built on this one that brings annotators of its own: the somatic annotators below stay out of it.
    bool ownAnnotators = false;
    TrimmerSettings trimmer_settings;
    Param param;
    PairHMM* pairHmm = nullptr;          // owned
    AlgoReadCache* readCache = nullptr;  // owned prototype
    std::string tumor_sample;
    std::string normal_sample;
    int tumor_index = -1;
    int normal_index = -1;
    std::string germline_vcf;
    std::vector<std::string> pon;
    VCFCache* germlineCache = nullptr;    // owned
    std::vector<VCFCache*> ponCaches;     // owned
    std::string bam_output;
    HapBamWriter* hapBam = nullptr;       // owned
    uint64_t callable = 0;
    int trim_itr_errors = 1;
    std::string commandLine;
    DebugSwitch* debug = nullptr;         // the algo's process-wide switch

    static DebugSwitch& tnDebug();

protected:
    // Somavane2: the same caller with its own settings.
    TNhaplotyper2(const AlgoContext& ctx, int argc, char** argv, bool somavane);

private:
    void construct(int argc, char** argv);
    void selectAnnotations();
    void parseOptions(const std::map<std::string, std::string>& options, int positional, char** args);
    void setUp();
    bool mergeMode = false;
};

class Somavane2 : public TNhaplotyper2 {
public:
    Somavane2(const AlgoContext& ctx, int argc, char** argv);
    ~Somavane2() override;
    static DebugSwitch& svDebug();
};

class TNhaplotyper2::Result : public Algo::Result {
public:
    ~Result() override;
    VariantCallAlgo::Result* vcf = nullptr;  // owned until handed to the base's merge
    std::string hapBamTemp;
    int64_t callable = 0;
};

class TNhaplotyper2::Engine : public VariantCallAlgo::Engine, public TNhaplotyper2::Param {
public:
    Engine(const AlgoContext& ctx, TNhaplotyper2& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // Likelihood pre-filter: clips of fewer than 10 read bases get a NaN first cell; the others pass.
    virtual void prefilterClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                std::vector<int>& status, std::vector<double>& lik);
    virtual void genotypeRegion(const Interval& region, const Haplotype& ref, const std::list<Read*>& reads,
                                const std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int dbg,
                                const std::vector<double>& hapLik, const VarMap& candidates, const VarMap& given,
                                std::vector<int>& status, int& phaseSets);
    int debugLevelAt(const Interval& q) const;

    // ---- per-locus pass ----
    void execLoci(Locus s, Locus e);
    void lociCalcSingleRead1(Locus s, Locus e, const std::list<Read*>& reads);
    void markActiveLoci(Locus s);
    bool isTumor(const Read* r) const;

    // ---- regions ----
    void processRegions();
    void processRegion(const Interval& active);
    bool fetchRegion(const Interval& window, std::list<Read*>& reads);
    void givenAlleles(const Interval& piece, Locus paddedEnd, VarMap& out, std::list<std::string>& text);
    // median and meanQual (the active region's median depth and mean base quality) are read by Somavane2's
    // multi-k step only.
    void assembleReads(const Interval& padded, const Haplotype& ref, const std::vector<ReadClip>& clips,
                       AssemblyResultSet& set, int depth, const VarMap& given, const Interval& active, int median,
                       int meanQual);
    void assembleSequenceGraph(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& set,
                               int dbg);
    void assembleMultiKmer(const Interval& padded, const Haplotype& ref, const std::vector<ReadClip>& clips,
                           AssemblyResultSet& set, const Interval& active, int median, int meanQual, int dbg);
    void injectGivenAlleles(const Haplotype& ref, const VarMap& given, AssemblyResultSet& set);
    void dumpSiteAlleles(Locus p, const std::vector<ReadClip>& clips,
                         const std::vector<std::pair<std::string, int>>& keys,
                         const std::vector<std::vector<int>>& alleleHaps, const std::vector<int>& status) const;
    void calcRegion(const Interval& active, const Interval& trimmed, const Interval& extended, const Haplotype& ref,
                    const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads, const VarMap& given);
    // A region's debug lines (level non-zero): its clips and haplotypes before the pair-HMM, and the haplotypes
    // and well-modelled reads with their likelihoods after it.
    virtual void regionClipDebug(int level, const std::vector<ReadClip>& clips,
                                 const std::vector<const Haplotype*>& haps);
    virtual void regionModelDebug(int level, const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                                  const std::vector<const Haplotype*>& haps, const std::vector<int>& status,
                                  const std::vector<double>& lik);
    virtual void pairhmm(const Interval& region, const std::vector<Allele>& alleles,
                         const std::vector<ReadClip>& clips, int dbg, std::vector<int>& status,
                         std::vector<double>& lik);
    bool collectAlleleLikelihoods(Locus p, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                                  std::vector<VarMapEntry>& events, const std::vector<VarMapEntry>& given,
                                  char*& cursor, const std::vector<double>& lik,
                                  const std::vector<const double*>& fragRows,
                                  const std::vector<std::pair<int64_t, int64_t>>& fragSpans, int nHaps,
                                  std::vector<int>& status, std::vector<bool>& hapBits,
                                  std::vector<std::vector<int>>& alleleHaps,
                                  std::vector<std::pair<std::string, int>>& keys, int& refLength);
    void applyContaminationDownsampling(const std::vector<ReadClip>& clips,
                                        const std::vector<std::pair<std::string, int>>& keys, int dbg,
                                        std::vector<int>& status);
    void annotateSomaticSite(Locus pos, const Allele& ref, const std::list<Read*>& reads,
                             const std::vector<ReadClip>& clips, VariantContext& record);

    TNhaplotyper2* owner;
    const PairHMM* pairHmm;
    AlgoReadCache* readCache = nullptr;   // owned clone
    ActivityProfile activity;
    DepthWindow depthWindow;
    uint32_t lastRegionStart = 0;
    uint32_t lastRegionEnd = 0;
    VCFCache* germlineCache = nullptr;    // owned clone
    std::vector<VCFCache*> ponCaches;     // owned clones
    int tumorIndex = -1;
    int normalIndex = -1;
    std::string hapBamPath;
    std::string hapBamTemp;
    HapBamWriter* hapBamWriter = nullptr;  // owned copy
    int64_t callable = 0;

    // Per-pass buffers.
    std::vector<tnhap2::LocusPileup> tumorPileup, normalPileup;
    std::vector<int> locusStatus;
    std::vector<double> passActivity;
    std::vector<int> passExtension, passDepth, passExtra;
    struct Evidence {
        uint32_t locus;
        uint8_t code;
        uint8_t qual;
    };
    std::vector<Evidence> tumorEvidence;
    std::vector<int> normalSums;  // 12 per locus: six quality sums, six counts

    // Per-site buffers.
    std::vector<char> altBuffer;
    std::vector<Allele> siteAlts;
    std::vector<const Allele*> siteRefs;
    std::vector<int> siteGivenFlags;
    std::vector<double> readAlleleLik;
    std::vector<double> fragmentAlleleLik;
};
