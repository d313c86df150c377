// The UMI state of the duplicate-marking algos: the UMI parameter records, the barcode model of the UMI tag, the
// consensus statistics and a window of reference bases; and the consensus of UMI families, which splits the
// read clusters of a window into families by barcode, keeps one representative per family (or, once consensus
// callers exist, their consensus records) and writes the other reads as duplicates.
//
// Ownership: the algo's context owns its barcode model (and, later, error models and callers); each walker
// engine works on a copy (copyFrom) that borrows them. Records put into an output queue belong to the queue's
// owner.
// Threading: the algo's context is set up before the walkers start and then only read; a copy is used by one
// walker; consensusClusters runs batches of clusters as pool tasks that meet under a lock local to the call.
// Errors: exceptions of the barcode model or of a task leave consensusClusters after every task has ended (the
// first in submission order).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/PieceSort.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/ErrorModelParam.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/genome/Locus.h"

class AlgoContext;
class IntervalList;
class VCFHeader;
class ReadFileHeader;
struct ReadGroup;
struct bam1_t;
namespace SMITHWATERMAN {
struct Parameters;
}
// The consensus callers and error models: built by the consensus mode, absent here (their pointers stay null).
class UMIConsensusCaller;
namespace UMI_MODEL {
class UMIBaseErrorModel;
class UMIIndelErrorModel;
class LocusDepthCount;
class LocusAlleleCount;
}  // namespace UMI_MODEL

struct UMIParam {
    int32_t mode = 2;
    int32_t duplex = -1;
    int32_t debug = 0;
    int32_t output_overlapped_pairs = 0;
    int32_t duplex_umi_protocol = 0;
    int32_t reserved_flag = 0;
    int32_t use_repeat_model = 0;
    int32_t tag_stat = 0;
    std::string read_group;
    std::string read_name_prefix = "UMI-";
    std::string reserved_text;
    std::map<std::string, std::string> read_group_fields;
    std::set<std::string> copy_tags{"BD", "BI", "MI", "RX", "XR", "XZ"};
    std::string umi_tag = "XR";
    std::string molecularIdTag = "MI";
    std::string group_size_tag = "XZ";
    std::string save_model, load_model, save_indel_model, load_indel_model, save_duplex_model, load_duplex_model,
        save_duplex_indel_model, load_duplex_indel_model;
    std::shared_ptr<IntervalList> training_regions;
    std::string training_region;
    int32_t region_padding = 0;
    int32_t min_map_qual = 0;
    int32_t min_base_qual = 0;
    int32_t min_consensus_base_qual = 40;
    int16_t cap_base_qual = 1;
    int32_t pre_umi_error_rate = 255;
    int32_t post_umi_error_rate = 255;
    double pre_umi_error_prob = 0;
    double post_umi_error_prob = 0;
    double pre_umi_match_prob = 0;
    int32_t ins_error_qual = 255;
    int32_t del_error_qual = 255;
    double ins_error_prob = 0;
    double del_error_prob = 0;
    double max_base_error_rate = 0.1;
    double reserved_rate = 0.05;
    int32_t max_edit_dist = 1;
    int32_t min_reads = 1;
    int32_t duplex_per_strand_min_reads = 1;
    int32_t duplex_training_per_strand_min_reads = 2;
    int32_t reserved_count = 5;
    int32_t coord_cmp_tol = 0;
    int32_t edit_dist_tol = -1;
    int32_t softclip_consensus_mode = 0;
    int32_t local_realign_nonoverlap = 1;
    UMI_MODEL::ErrorModelParam model;
    int32_t sorted_output = 1;
    std::shared_ptr<SMITHWATERMAN::Parameters> softclip_consensus_sw_param;

    UMIParam();
    // The duplex base and indel models from the duplex counters of the training pass (21 values) and the
    // family-size tables of the fitted branch-tree models (either may be null); outputs stay null when a model
    // is not made. The caller owns the models.
    void buildDuplexModels(const int64_t* counters, UMI_MODEL::UMIBaseErrorModel** base,
                           UMI_MODEL::UMIIndelErrorModel** indel, const std::vector<double>* baseTable,
                           const std::vector<double>* indelTable) const;
    // Recomputes the probabilities from the phred fields (and pads and merges the training regions).
    void prepareRates();
    void prepare() { prepareRates(); }
};

struct ConsensusStat {
    int64_t nobs = 0, nsub = 0, nins = 0, ndel = 0;
    int64_t duplexNobs = 0, duplexNsub = 0, duplexNins = 0, duplexNdel = 0;
    std::map<int32_t, int64_t> groupSizeHist;
    std::map<int32_t, int64_t> duplexHist;
    int64_t necc[10] = {};

    ConsensusStat& operator+=(const ConsensusStat& o);
    // Histograms to out, everything else to the standard error stream.
    void report(FILE* out) const;
};

// ---- the family orders ----------------------------------------------------------------------------------------

bool readNameLess(BAMRead* const& a, BAMRead* const& b);
bool scoredReadLess(const std::pair<int, BAMRead*>& a, const std::pair<int, BAMRead*>& b);
bool pairNameLess(const ReadPair& a, const ReadPair& b);
bool scoredPairLess(const std::pair<int, ReadPair>& a, const std::pair<int, ReadPair>& b);

// Sorts [first, last) on the pool from 500,000 elements on (pieces merged, ties to the earlier piece).
template <class It, class Less>
void coop_sort(thread_coop* pool, It first, It last, Less less) {
    dedup_detail::sortInPieces(pool, first, last, less, 500000, 500000);
}

// True when the score-file header carries the base model item consensus_mod_1.
bool headerHasConsensusModel(const VCFHeader& header);

// UB tags and cell-barcode counts of a window's output: the barcode tag's value of each record is a cell barcode
// of cellBarcodeLen characters and the UMI after it (at most umiLen characters when umiLen > 0), which becomes
// the record's UB tag. With counts given, the cell barcodes of records without 0x400 are counted, those missing
// from a non-empty superlist left out.
void tagCellBarcodes(const BarcodeECCModelBase& model, UmiOutputQueue& records, int cellBarcodeLen, int umiLen,
                     const TagStat& superlist, TagStat* counts);

class UmiContext {
public:
    explicit UmiContext(const ReadFileHeader* header);
    ~UmiContext();
    UmiContext(const UmiContext&) = delete;
    UmiContext& operator=(const UmiContext&) = delete;

    // An engine's copy of an algo's context: settings copied, models and callers borrowed.
    void copyFrom(const UmiContext& algo);
    // The umi_ options (umi_tag, umi_ecc_mode, umi_ecc_dist, umi_ecc_lev_dist, umi_min_reads,
    // umi_group_size_tag, umi_min_base_qual, umi_polish_sc); others are ignored.
    void setOptions(const std::map<std::string, std::string>& options);
    // Builds the callers that the models allow (none yet) and the barcode model of the UMI tag.
    void initConsensusCallers();
    // Notes a window of the marking pass before its clusters come: the records it writes start in
    // [outputStart, outputEnd) and it holds the reads that start before fetchEnd. A pair family whose first
    // reads an earlier window wrote alone (their mates started past that window's fetch end) is then written
    // here from its second reads alone too, under the name the earlier window gave, so that the two halves are
    // mates of each other.
    void noteWindow(Locus outputStart, Locus outputEnd, Locus fetchEnd, Locus readahead);
    // The fetch end of the window that wrote the records starting at pos (before the current window): the
    // window noted for pos, else (before the piece) the first noted output start plus the readahead.
    Locus fetchEndAt(Locus pos) const;
    // Reference bases of [start - pad, end + pad) of the run's current contig.
    void fetchReference(const AlgoContext& ctx, uint32_t start, uint32_t end);
    // Polishes soft clips (umi_polish_sc); drops records whose clips cover the whole read.
    void polishRecords(std::deque<bam1_t*>& records);
    // The families of a window's clusters: records in [outputStart, windowEnd) go to out; the reads each family
    // keeps leave used. Batches of about 2000 reads (kConsensusBatchReads with consensus callers) run as pool
    // tasks; the output does not depend on them.
    static constexpr size_t kConsensusBatchReads = 200;
    void consensusClusters(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                           Locus outputStart, Locus windowStart, Locus windowEnd, std::set<Read*>& used,
                           UmiOutputQueue& out, thread_coop* pool);
    // A window in flight, for an engine that makes the next window while this one's families run: the families
    // of the clusters (taken over) go to the pool and the call returns; finishClusters waits for them, helping
    // with queued tasks only until they are done, and throws the first error of a task. used and out must live
    // until then, and the tasks use this context's reference window and statistics, so each window in flight
    // has a context of its own. Without a pool the families are made at once. A context destroyed with tasks in
    // flight waits for them (their errors are dropped).
    void startClusters(PairedReadClusterArray&& pairs, SingleReadClusterArray&& singles, Locus outputStart,
                       Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out,
                       thread_coop* pool);
    void finishClusters();
    // The least overlap end (a read of no reference length covers one base) of the reads of the families in
    // flight, the only reads of their window that the tasks read; UINT64_MAX when none is in flight. Reads that
    // end before it may go while the window is finished.
    uint64_t familyReadsEnd() const { return familyTasks ? familyReadsEnd_ : UINT64_MAX; }
    // Set by an engine whose windows are in flight: the marking pass hands the clusters to startClusters.
    bool deferFamilies = false;
    // Set by such an engine before the clusters come: startClusters takes it, and the family task that ends last
    // (or startClusters, when every task has ended before it returns) calls it once, with whether any task
    // failed. It must not throw. Left set when the window's families were made without startClusters.
    std::function<void(bool failed)> onFamiliesDone;
    // Set by such an engine before the clusters come: startClusters takes it and calls it before anything else,
    // so that it runs once the clusters are made and before any family is queued (it may wait, and throw).
    // Left set when the window's families were made without startClusters.
    std::function<void()> beforeFamilies;
    // Calls beforeFamilies once, if set, and leaves it unset (also when it throws).
    void runBeforeFamilies();
    // Set by such an engine: the families' records are copied into this window's store as they are queued.
    OutputRecordStore* outputStore = nullptr;
    // Consensus mode, set by the engine from the reach of its windows: every window that writes a read of a pair
    // whose mates start at most this far apart holds both mates. A family holding a pair whose mates start further
    // apart, or on two contigs, is always called as two half families (each end from its own reads, named alike,
    // their records mates or unpaired as shapeConsensusRecords says), so that its records do not depend on what a
    // window happened to fetch. 0: never.
    Locus apartMateDistance = 0;
    void consensusOnePair(const PairedReadClusterArray& clusters, int first, int end, Locus outputStart,
                          Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out,
                          std::mutex* lock, thread_coop* pool);
    void consensusOneSingle(const SingleReadClusterArray& clusters, int first, int end, Locus outputStart,
                            Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out,
                            std::mutex* lock, thread_coop* pool);
    void familyConsensusPair(const PairedReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                             std::set<Read*>* kept, ConsensusStat& stat, int skipMerge);
    void familyConsensusSingle(const SingleReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                               std::set<Read*>* kept, ConsensusStat& stat);
    // With a duplex caller: one consensus per strand (split by the UMI tag's strand digit), then one across the
    // strands. Returns 0 or 1 for a family of only that strand, 2 for a duplex family.
    int duplexConsensusPair(const PairedReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                            ConsensusStat& stat, int skipMerge);
    int duplexConsensusSingle(const SingleReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                              ConsensusStat& stat);
    // The consensus of a paired family of at least the minimum size: mate checks, the single-strand or duplex
    // consensus, and polishing. newReads receives reads the stage creates (the caller deletes them).
    void pairedConsensusStage(PairedReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                              std::set<Read*>* kept, ConsensusStat& stat, std::vector<Read*>& newReads);
    // The record shapes of a family's consensus output (merged mates unpaired or doubled, mate flags and
    // fields of a pair; a single family's records of paired reads pointed at halfMate when given, else
    // unpaired). Lines for the family dump go to debugText when given.
    void shapeConsensusRecords(bool paired, const Read* first, const Read* second, const HalfFamilyMate* halfMate,
                               std::deque<bam1_t*>& records, std::string* debugText);
    // A single family's reads, half of a pair family called apart: whether the other end's consensus alignment
    // is known here (halfFamilyMate, single-strand calls only); then this end's record keeps its reads'
    // alignment (no polishing) and the two records are mates.
    bool halfFamilyMateOf(const std::vector<BAMRead*>& reads, HalfFamilyMate& mate) const {
        return consensusCaller && !duplexCaller && halfFamilyMate(reads, mate);
    }
    // Realigns a consensus record against the reference window within [start, end).
    void realignToReference(bam1_t* record, int start, int end);

    // ---- error-model training (collecting pass) and loading (marking pass) ----
    // The reads' span [lo, hi) whose reads collectLocusDepth(start, end, ...) counts, and the fewest of them it
    // takes: with fewer the window has nothing to train on.
    void depthWindow(int start, int end, int64_t& lo, int64_t& hi, int64_t& minReads) const;
    // The allele-count container of the deep positions of [start, end) (caller owns it), or null when the
    // window has nothing to train on; sets param.model.err_model_train_min_base_qual for the window.
    UMI_MODEL::LocusAlleleCount* collectLocusDepth(int start, int end, const std::vector<Read*>& reads,
                                                   thread_coop* pool);
    // Adds the training observations of the window's UMI families into alleleCounts.
    void collectModelData(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                          thread_coop* pool);
    // Fits the models from alleleCounts and adds their items consensus_mod_1..4 to header.
    void trainModels(VCFHeader& header);
    // Debug: the fitted models to files prefix.base, .indel, .duplex.base, .duplex.indel.
    void dumpModels(const std::string& prefix);
    // The model items of a score-file header into baseModel .. duplexIndelModel, then initConsensusCallers.
    void loadModelsFromHeader(const VCFHeader& header);

    int32_t engineCopy = 0;
    const ReadFileHeader* header;
    UMIParam param;
    UMIParam duplexParam;
    const DedupOptions* regroupSettings = nullptr;
    int32_t eccDist = 1;
    int32_t eccLevDist = 0;
    int32_t eccMode = 0;
    int32_t debug = 0;
    int32_t polishSoftClip = 1;
    int32_t modelMinBaseQual = 0;
    int32_t retagUmi = 1;
    int32_t rmdup = 0;
    std::string algoName;
    std::string tempDir;
    // Where the debug dump of the trained models goes (empty: tempDir); the run's temporary directory is
    // removed when the run ends, so the collecting pass points this at its output's directory.
    std::string dumpDir;
    UMI_MODEL::LocusDepthCount* locusDepth = nullptr;
    UMI_MODEL::LocusAlleleCount* alleleCounts = nullptr;
    UMI_MODEL::UMIBaseErrorModel* baseModel = nullptr;
    UMI_MODEL::UMIIndelErrorModel* indelModel = nullptr;
    UMIConsensusCaller* consensusCaller = nullptr;
    UMI_MODEL::UMIBaseErrorModel* duplexBaseModel = nullptr;
    UMI_MODEL::UMIIndelErrorModel* duplexIndelModel = nullptr;
    UMIConsensusCaller* duplexCaller = nullptr;
    BarcodeECCModelBase* barcodeModel = nullptr;
    ConsensusStat stat;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;
    std::vector<char> refBases;
    int32_t refPad = 20;

private:
    struct FamilyTasks;
    std::unique_ptr<FamilyTasks> familyTasks;  // of the window in flight
    uint64_t familyReadsEnd_ = UINT64_MAX;     // of familyTasks' reads
    // Queues the families of the clusters as pool tasks in batches of about batchReads reads, meeting under lock;
    // with inlineSmall a kind of cluster that fits one batch (or everything without a pool) is made at once.
    void queueFamilies(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                       Locus outputStart, Locus windowStart, Locus windowEnd, std::set<Read*>& used,
                       UmiOutputQueue& out, std::mutex& lock, std::vector<std::future<void>>& futures,
                       thread_coop* pool, bool inlineSmall, FamilyTasks* counted = nullptr);
    struct WindowSpan {
        Locus outputStart, outputEnd, fetchEnd;
    };
    // The windows noted since the last gap in the output ranges (a new piece or contig), at most kWindowSpans.
    std::deque<WindowSpan> windowSpans;
    Locus windowReadahead = 0;
    static constexpr size_t kWindowSpans = 256;

    void callerConsensusPair(const PairedReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                             ConsensusStat& stat, int skipMerge);
    void callerConsensusSingle(const SingleReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                               ConsensusStat& stat);
};
