// Haplotyper: the local-assembly germline caller. Each walker step scans the reads for activity (positions
// where the bases suggest a non-reference allele), the activity profile cuts active regions, every region
// becomes an AssemblyTask whose local assembly runs on the task pool, and the engine then calculates the tasks
// strictly in creation order: read x haplotype pair-HMM likelihoods, realignment of the reads to their best
// haplotype, site calling and annotation through the variant-calling base (VariantCallAlgo), and in gVCF mode
// reference confidence for every position no record covers. Optionally the haplotypes and realigned reads go to
// a haplotype BAM.
//
// Ownership: the algo owns its Param, the pair-HMM, the base-likelihood table, the final haplotype BAM writer
// and the summed assembly histograms; every engine holds a copy of the Param (it derives from it), points at
// the shared pair-HMM and table, and owns its tasks, site buffers, held records, histograms and shard BAM
// writer. A task owns its haplotypes, clips, reference bases and given alleles; its reads belong to the read
// cache, which keeps them until the engine window start passes the task's region.
// Threading: the constructor, init and close run on the driver's thread, merge on the merger thread, each
// engine on its walker thread. Only assembleTask (and the pair-HMM / realignment chunks of a region) run on
// pool threads; assembleTask touches only its task, and the histograms through the task under metricsMutex.
// The Param, the pair-HMM, the table and the debug-location list are read-only after construction.
// Errors: option and set-up errors are InvalidArgument "<algo name>: <message>"; a failed task rethrows its
// exception on the walker thread when the engine finishes the task, which ends the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/DepthWindow.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"
#include "readdata/variant/VariantContext.h"

class HapBamWriter;
class PairHMM;
class Read;

class Haplotyper : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // The algo's settings; every engine derives from it, so each holds a copy.
    struct Param {
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int max_alt_alleles = 0;  // 0 on the command line means automatic; resolved by the constructor
        int ploidy = 2;
        int phasing = -1;         // resolved by the constructor: 0 off, non-zero on (gVCF diploid only)
        int phmm_chunk_size = 1000;
        int pcr_indel_model = 3;
        std::string phmm_param;
        uint32_t read_skip_mask = 0x10000;
        uint32_t clip_flags = 2;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204;
        int assemble_qlen = -1;
        int refconf_margin = 20;
        std::vector<int> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;
        int max_region_size = 300;
        int region_extension = 100;
        bool output_assemble_metric = false;
        bool clean_nocall_base = false;
        bool coalign_hap = false;
        int expect_dcov_MK = 1000;
        int min_base_qual_asm = 10;  // always equal to min_base_qual
        // Settings of the Germvane twin (Germvane.h). Their defaults here leave every step as Haplotyper's; only
        // Germvane's options change them.
        bool germvane = false;            // the twin's assembler settings, event types, breakends and clip steps
        std::string pcr_indel_model_file; // a PCR indel model read from a file (else pcr_indel_model)
        int trim_str_errors = 0;          // > 0: clip read ends running into errors after a homopolymer
        int trim_large_insert = 0;        // > 0: trim long clips / insertions, cap long deletions' evidence
        int anchor_thresh = 0;            // > 0 with anchor_length > 0: edge pads and anchored assembly
        int anchor_length = 5;
        int active_metric = 0;            // 0: 1 - 10^(-QUAL/10); 1: QUAL; 2: -10 log10 L(AC=0) / depth
        double active_thresh = 0;         // > 0: the activity profile's threshold
        int prune_min_depth = 0;          // regions below this depth are pruned with factor 1
        int check_softclip_len = 0;
        int mk_estimate_param = 0;
        int mk_max_hapcnt = 16;
        int mk_avg_bq = 30;
        int mk_max_init_hapcnt = -1;
        // The feature-graph assembler's block (fg_* options); the assembler receives its address.
        FeatureGraphParams fg = defaultFeatureGraphParams();
        AssemblyPruneParam prune;

        static FeatureGraphParams defaultFeatureGraphParams();
    };

    // Per-base-quality genotype log10-likelihood rows: row q holds ploidy + 1 values, entry j (alternate copies)
    // = log10(((P - j)(1 - e) + j e / 3) / P), e = 10^(-q/10). `indel` is the fixed indel-like error row
    // (e = 10^-4.5, no division by 3). The activity rows are the quality rows for ploidy >= 2 and diploid rows
    // for ploidy 1 (the activity scan works with at least two copies).
    class BaseLikelihoodTable {
    public:
        BaseLikelihoodTable() = default;
        ~BaseLikelihoodTable();
        BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
        BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

        void init(int ploidy);
        const double* row(int q) const { return rows[q]; }
        const double* activityRow(int q) const { return activity[q]; }

        int ploidy = 0;
        const double* rows[256] = {};
        const double* indel = nullptr;
        const double* activity[256] = {};
        double* storage = nullptr;  // new[], owned
    };

    // Assembly histograms (only filled with output_assemble_metric).
    struct AssemblyMetrics {
        std::vector<uint64_t> hist_org_hcnt;              // 129 bins: haplotypes from the assembler, capped
        std::vector<uint64_t> hist_unmatched_read_ratio;  // 101 bins: % of read sequences in no haplotype
        std::vector<uint64_t> hist_hcnt;                  // 129 bins: haplotypes genotyped, capped
        std::vector<uint64_t> hist_poor_read_ratio;       // 101 bins: % of kept reads matching no haplotype

        AssemblyMetrics();
        // Back to zeroed bins of the standard sizes.
        void reset();
        // Adds o bin by bin (as many bins as this holds).
        void add(const AssemblyMetrics& o);
    };

    // One candidate event at a position of a region: the haplotype carrying it (negative: a given allele) and
    // its REF / ALT alleles (ALT flags bit 31: an insertion or deletion). Site calling rewrites alt in place.
    struct VarMapEntry {
        int hapIndex = 0;
        Allele ref;
        Allele alt;
    };
    using VarMap = std::map<uint32_t, std::vector<VarMapEntry>>;

    // One active-region piece (or, with an empty region, a gVCF gap task) on its way through the engine.
    struct AssemblyTask {
        int state = 0;             // 0 prepared, 1 assembled, 2 taken up by calcRegion
        std::future<void> done;    // the pool task that assembles it; invalid when not queued
        Interval inactive;         // the stretch before the region that no region covers (gVCF)
        Interval region;
        Interval padded;
        Interval trimmed;          // written by the assembly
        Interval trimmedPadded;    // written by the assembly
        std::vector<char> ref;     // bases of padded, non-ACGT as 'N'
        std::list<Read*> reads;    // borrowed from the read cache
        std::vector<ReadClip> clips;
        std::vector<Haplotype*> haplotypes;  // owned
        std::vector<double> activity;        // per position of padded, stored negated
        VarMap givenEvents;
        std::list<std::string> givenText;    // owns the bases the given entries point at
        int minDepth = 0;
        bool gvcf = false;
        int flags = 0;
        const Param* param = nullptr;
        AssemblyMetrics* stats = nullptr;

        AssemblyTask() = default;
        AssemblyTask(const AssemblyTask&) = delete;
        AssemblyTask& operator=(const AssemblyTask&) = delete;
        ~AssemblyTask();
    };

    Haplotyper(const AlgoContext& ctx, int argc, char** argv);
    ~Haplotyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // max_alt_alleles for "automatic": one less than the first allele count n >= 2 whose genotype count
    // C(ploidy + n, n) exceeds 1,000,000.
    static int automaticMaxAltAlleles(int ploidy);
    // Parses a kmer_sizes value into list (a leading '+' appends); false on a malformed item.
    static bool parseKmerSizes(const char* text, std::vector<int>& list);
    // Parses phmm_param text ("key=value,...") into values; false when an item is malformed.
    static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& values);
    // Replaces the debug locations from a dbgloc text ("region,region#flags"; "*" matches everything).
    static void parseDebugLocations(const char* text);
    // The debug flags of the first debug location that is "*" or names contig and overlaps [start, end);
    // 0 without a match.
    static int debugFlagsFor(const char* contig, uint32_t start, uint32_t end);
    // Prints the four histograms (close with output_assemble_metric).
    static void printMetrics(FILE* out, const AssemblyMetrics& m);

    Param param;
    PairHMM* hmm = nullptr;  // owned
    BaseLikelihoodTable table;
    std::string bam_output;
    HapBamWriter* hapBam = nullptr;  // owned; null without bam_output
    AssemblyMetrics metrics;
    std::string commandLine;         // the CL of the haplotype BAM @PG line

    // Process-wide debug locations (dbgloc) and their flags; written only by construction.
    static std::vector<RegionSpec> debugLocations;
    static int debugFlags;
    // Serialises the debug output of all engines (held from a region's header lines to its end).
    static std::mutex debugMutex;
    // Guards the assembly histograms updated from pool threads.
    static std::mutex metricsMutex;

protected:
    // The twin's constructor: the command line, its header line and --model only; the twin parses and
    // prepares the rest itself from the steps below.
    struct TwinConstruction {};
    Haplotyper(const AlgoContext& ctx, int& argc, char**& argv, TwinConstruction);

    // Parses argv with table: an option the twin handles in parseOwnOption first, then the shared ones.
    void parseOptionTable(int argc, char** argv, const Option* table);
    virtual bool parseOwnOption(const std::string& opt, const char* v) { return false; }
    // One shared option (false: not one of them).
    bool parseSharedOption(const std::string& opt, const char* v);
    // The set-up steps of prepareCalling, in its order.
    void checkCallingInputs();
    void openGivenAlleles();
    void selectCallSamples();
    // PID and PGT by `phasing` and the ploidy: in gVCF mode only, or with allModes in every mode.
    void resolvePhasing(bool allModes);
    void buildPairHMM();
    // max_alt_alleles, the likelihood table and the pruning model (base quality q, allele fraction af).
    void buildTables(int q, double af);
    void openHaplotypeBamAndDebug();
    // The end of close after the VCF: the haplotype BAM and the histograms.
    void closeHaplotypeBamAndMetrics();

    std::vector<std::string> annotationList;
    std::vector<std::string> sampleList;
    std::string givenPath;
    bool mergeMode = false;

private:
    void parseOptions(int argc, char** argv);
    void prepareCalling();
};

class Haplotyper::Result : public Algo::Result {
public:
    ~Result() override;

    VariantCallAlgo::Result* vcf = nullptr;  // owned until handed to the base's merge
    std::string bamPart;                     // the piece's haplotype BAM file; empty without bam_output
    AssemblyMetrics metrics;
};

class Haplotyper::Engine : public VariantCallAlgo::Engine, public Haplotyper::Param {
public:
    Engine(const AlgoContext& ctx, Haplotyper& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;  // the piece's Haplotyper::Result
    // Writes through, or keeps a copy in heldRecords while holdRecords is set (phasing of a region).
    void writeRecord(const VariantContext& rec) override;

    // A region near a piece cut can be calculated by the engines of both pieces: each piece keeps only the
    // records and reference positions inside its own bounds, so every position is reported once. These two
    // stand in for the base's versions (call them unqualified) and drop what lies outside the piece.
    void annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                  const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup, double qual,
                  const std::vector<ReadClip>* reads, const double* readLikelihoods,
                  const std::vector<int>* readHaplotypes = nullptr);
    // likelihoods: rows of siteStride() doubles (the site arrays' layout), of which the first n + 1 are used.
    void addReferenceSites(Locus from, Locus to, const char* bases, const int* depths, const double* likelihoods,
                           int n);

    // ---- site arrays (one block that only grows) ----
    // Grows the block to n positions when needed and zeroes the first n rows / entries.
    void resetSiteArrays(uint32_t n);
    int siteStride() const { return std::max(ploidy, 2) + 1; }
    // Genotype log10-likelihood row of sample s at offset i (siteStride() doubles).
    double* likelihoodRow(size_t s, uint32_t i) { return siteLikelihoods + ((size_t)s * siteCapacity + i) * siteStride(); }

    // ---- activity scan and region tasks ----
    void scanActivity(Locus s, Locus e);
    void accumulateReadEvidence(Locus s, Locus m, const char* bases, const std::list<Read*>& reads);
    void computeActivity(Locus s, Locus m, double* activity, int32_t* extents);
    void runTasks(bool final);
    // Cuts region into pieces of at most maxSize inside the work-list items up to item k (the piece's own).
    void splitRegion(int k, const Interval& region, int maxSize, std::vector<Interval>& out) const;
    void prepareTask(const Interval& piece);
    // Reference bases of padded into refBases (refStart/refEnd set) and its reads; false when no base came back.
    bool fetchRegion(const Interval& padded, std::list<Read*>& reads);
    void finishTask(AssemblyTask* task);
    // The task body on the walker thread: inactive stretch, assembly when still due, region calculation.
    void calcRegion(AssemblyTask* task);

    // ---- local assembly (runs on pool threads) ----
    void assembleTask(AssemblyTask* task);

    // ---- reference confidence ----
    void calcInactivePiece(Locus start, Locus end);
    void accumulateRefConfidence(Locus from, Locus to, Locus base, Locus refEnd, const std::vector<ReadClip>& clips,
                                 int minQual, int maxIndel);
    static void markIndelInformative(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                                     const char* ref, int refOffset, int refLength, int maxIndel, int n,
                                     std::vector<int>& flags);
    static void mismatchQualSuffixSums(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                                       const char* ref, int refOffset, int refLength, int n, int* values);
    static void printClipsDebug(FILE* out, const std::vector<ReadClip>& clips);

    // ---- read clean-up of the Germvane twin (GermvaneClips.cpp); Haplotyper's settings never call them ----
    // Clips the ends of reads that run into at least minErrors mismatches of quality above minQual after the
    // reference homopolymer run (10 or more equal bases of ref, which begins at refStart) they overlap most: a
    // reverse read's start moves to the mismatch nearest the run, a forward read's end to just before it. A clip
    // stays when events holds an event between the mismatch and the clip's end (may be null). refEnd is unused.
    // Re-sorts the clips when a start moved.
    static void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<char> ref,
                              Locus refStart, Locus refEnd, const VarMap* events);
    // Trims, in clips without a mate link, soft clips longer than n to n bases, splits clips at insertions longer
    // than 2n, and extends clip ends across a deletion at the window edges; re-sorts when anything changed.
    // Mate links stay with their clips.
    static void trimLargeIndels(std::vector<ReadClip>& clips, Locus windowStart, Locus windowEnd, int n);

    // ---- region calculation ----
    void calcRegion(const Interval& region, const Interval& trimmed, const Interval& trimmedPadded,
                    const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                    const std::list<Read*>& reads, VarMap& map);
    // Realigns clips [first, end) to their most likely haplotype (replacing their reads by RealignedReads).
    static void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                                 const Haplotype* ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                                 int debugFlags);
    // Helpers of the region calculation.
    // The site calling of a region: every map position inside trimmed, in order (timer "call_region").
    void callSites(const Interval& region, const Interval& trimmed, const Interval& trimmedPadded,
                   const std::vector<const Haplotype*>& haplotypes, int refIndex,
                   const std::vector<double>& likelihoods, const std::vector<ReadClip>& regionClips,
                   const std::vector<ReadClip>& realigned, std::vector<ReadClip>& clips,
                   const std::list<Read*>& reads, VarMap& map);
    // gVCF: the reference confidence of the region from three clip windows (before, inside, after trimmed).
    void regionSiteConfidence(const Interval& region, const Interval& trimmed, const Interval& trimmedPadded,
                              const std::vector<ReadClip>& regionClips, std::vector<ReadClip>& clips,
                              const std::list<Read*>& reads);
    // gVCF: the reference confidence of the whole region from the task's clips.
    void wholeRegionConfidence(const Interval& region, const std::vector<ReadClip>& clips);
    // gVCF reference blocks over [from, to) from the site-array rows counted from base.
    void emitReferenceBlocks(Locus from, Locus to, Locus base);
    // [start - ext, end + ext) clamped to the contig; a negative ext narrows.
    void extendClamped(Locus start, Locus end, int ext, Locus& outStart, Locus& outEnd) const;
    // The haplotype and read records of a region for the haplotype BAM.
    void writeHaplotypeBam(const Interval& region, const std::vector<const Haplotype*>& haplotypes,
                           const Haplotype& refHap, const std::vector<ReadClip>& clips,
                           const std::vector<ReadClip>& realigned, const std::vector<double>& likelihoods);

    // Reads of no called sample or below min_map_qual are of no use to any step.
    bool usableRead(const Read* r) const;
    // The output sample column of a read, -1 when its sample is not called.
    int sampleColumn(const Read* r) const;

    Haplotyper* owner;
    ActivityProfile profile;
    DepthWindow depthWindow;
    PosDeque activityDeque;
    const PairHMM* hmm;
    const BaseLikelihoodTable* table;

    // siteArrays: one new[] block of siteCapacity positions: likelihood rows of every sample, depth words,
    // extents, activity values.
    char* siteBlock = nullptr;
    uint32_t siteCapacity = 0;
    double* siteLikelihoods = nullptr;
    int32_t* siteDepths = nullptr;
    int32_t* siteExtents = nullptr;
    double* siteActivity = nullptr;

    uint32_t lastRegionStart = 0;
    uint32_t lastRegionEnd = 0;
    std::vector<Allele> activityAlleles;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::vector<char> byteBuffer;   // padded allele bases of a region
    std::vector<double> workVector;
    // Per-site buffers of the region calculation, reused from site to site.
    std::vector<Allele> siteAlts;
    std::vector<std::vector<int>> alleleHaps;
    std::vector<bool> usedHaps;
    std::vector<double> alleleMatrix;
    std::vector<double> alleleSums;
    Locus gvcfCursor = 0;  // first position of the region not yet covered by a record or reference block

    std::list<AssemblyTask*> tasks;  // owned, oldest first
    std::string bamOutput;
    std::string bamPart;
    HapBamWriter* bamWriter = nullptr;  // owned; a copy of the algo's writer
    AssemblyMetrics stats;
    bool holdRecords = false;
    std::vector<VariantContext> heldRecords;
};
