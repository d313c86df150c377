// GeneEditEvaluator: evaluates a genome-editing experiment. It compares the reads of a treated sample with those
// of an optional mock (control) sample around a list of named edit targets, collects candidate edits
// (substitutions, insertions, deletions, soft-clip evidence) per locus, tests each candidate (depths, allele
// fractions, a one-sided Fisher test of treated against mock) and writes:
//   <prefix>.vcf.gz                 the passing candidates (with `debug`, every candidate), PV per ALT;
//   <prefix>_<target>_*.txt         per-target listings and frequency tables (GERegionMetric.h);
//   <prefix>_summary.txt            one row of 29 columns per evaluated target;
//   the `bam_output` BAM            every read of every target, labelled with the target and its edits.
//
// Engines work d bases behind the walker. Each batch of loci is collected from the evidence of a wider stretch
// (kLociMargin bases more on both sides), so that the clips and depths near a batch's ends come out as if the
// whole contig were one batch: every locus gets the same evidence for any piece or step cut. A
// target is evaluated once, by the piece that holds its start (its first base inside the traversed work item
// when it starts before it), after the loci up to its end are collected.
//
// Evidence BAM: when the work items lie in genome order, each engine compresses its records into a chunk of its
// own (on the walker's thread) and the merger appends the chunks block by block as the pieces arrive. An engine
// knows a lower bound of every record later pieces can write (reads of later targets that start before them
// cover the first later target's start): records below it go into the chunk, the others travel as the piece's
// tail and wait in the algo until the following pieces' bounds pass them. Otherwise the pieces' files are merged
// by record order at close. Either way the records come out in one record order, whatever the cut.
//
// Ownership: the algo owns the target list and map, the summaries and the evidence writer; engines point at the
// algo's parameters and targets and own their candidate tables, profiles and evidence-writer copies. Candidates
// keep copies of what they need of a read (identity, name hash, sample slot), never a pointer they follow.
// Threading: engines run on walker threads; the algo's parameters, targets and samples are read-only during the
// traversal; merge runs on the merger thread and close after the traversal.
// Errors: option, sample and context errors are InvalidArgument (status 1), target-list errors RuntimeError;
// output files that cannot be created or written raise RuntimeError naming the file.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/demo/EditCounterByAllele.h"
#include "algo/genoediting/GeneEditTests.h"
#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/bam/ParallelReadWriter.h"
#include "readdata/genome/IntervalList.h"

class Read;
class ReadWriter;

// A candidate allele at a locus. Indels carry no anchor base: a deletion is (deleted bases, ""), an insertion
// ("", inserted bases). The symbolic <NON_REF> alternate is its one code byte, so it sorts before base letters.
// Order: bytewise on ref, then on alt, a proper prefix first (std::string's order).
struct Variant {
    std::string ref;
    std::string alt;
    bool isNonRef() const { return alt.size() == 1 && (unsigned char)alt[0] < 32; }
    bool operator<(const Variant& o) const { return ref != o.ref ? ref < o.ref : alt < o.alt; }
    // "REF->ALT" for log lines.
    std::string text() const;
};

// A summary row: the target and eight counts per sample (total reads, Substitutions, Deletions, Insertions,
// Indels, NON_REF, Modified_without_NON_REF, Modified_with_NON_REF).
struct TargetSummary {
    IntervalList::Target target;
    uint32_t start = 0;
    uint32_t end = 0;
    int counts[2][8] = {};
};

// A sorted, duplicate-free set of 30-bit read-name hashes (readHashBits).
using HashSet = std::vector<uint32_t>;
HashSet hashSetUnion(const HashSet& a, const HashSet& b);
HashSet hashSetMinus(const HashSet& a, const HashSet& b);

class GeneEditEvaluator : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    struct Param {
        int min_base_qual = 6;
        int min_map_qual = 10;
        int max_event_len = 100;
        int min_clip_len = 1;
        uint32_t read_flag_mask = 0x360704;
        uint32_t fixed_flag_bits = 0x360204;
        int read_clip_flags = 6;
        double min_af = 0.0;
        double min_af_diff_abs = 0.001;
        double min_af_diff_ratio = 1.0;
        int min_treat_depth = 10;
        int min_mock_depth = 10;
        int min_alt_cnt = 0;
        double max_fisher_pv = 0.05;
        double active_thresh = 0.0;
        int region_ext = 200;
        bool omit_target_specfic_metrics = false;
        int debug = 0;
        GeneEditThresholds thresholds() const;
    };

    // One supporting read of a candidate: its identity while it is in the read cache, its sample slot.
    struct SupportRead {
        const Read* id = nullptr;
        uint32_t pos = 0;
        int slot = 0;
    };

    struct CandidateInfo {
        int adj_start = 0;
        int adj_end = 0;
        HashSet read_hashes[2];  // sorted and unique once the candidate's locus is complete
        std::vector<SupportRead> reads;
        int depth[2] = {0, 0};
        int alt_cnt[2] = {0, 0};
        double pvalue = 0.0;
        int filter = 0;
        void addRead(const Read* r, int slot);
    };
    using LocusCandidates = std::map<Variant, CandidateInfo>;
    using CandidateTable = std::map<uint32_t, LocusCandidates>;
    using TargetMap = std::map<std::string, std::vector<IntervalList::Target>>;

    GeneEditEvaluator(const AlgoContext& ctx, int argc, char** argv);
    ~GeneEditEvaluator() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // The outputs do not depend on the piece length (loci are collected in blocks of their own).
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    // Whether the mock slot exists.
    bool hasMock() const { return samples.size() > 1; }

    Param param;
    IntervalList targetList;
    TargetMap targets_by_contig;  // each contig's targets by start
    std::deque<TargetSummary> target_summaries;
    std::string output_prefix;
    std::string bam_output;
    std::string targetPath;
    std::string commandLine;
    std::unique_ptr<HapBamWriter> evidence;  // holds the evidence header; the output itself when not streamed
    std::vector<std::string> bamParts;  // piece BAMs merged at close
    bool streamEvidence = false;        // pieces' chunks appended as they arrive
    std::unique_ptr<ParallelReadWriter> evidenceOut;
    std::map<std::string, int32_t> evidenceTid;  // contig name to the evidence header's contig number

private:
    void writeSummary();
    void mergeEvidence(Result& r);
    // Writes records (in record order; owned, freed) to the streamed output through a chunk of their own.
    void writeEvidence(std::vector<bam1_t*>& records);
    std::vector<bam1_t*> heldEvidence_;  // tails not yet below every later piece's bound; a heap, smallest on top
};

class GeneEditEvaluator::Result : public Algo::Result {
public:
    ~Result() override;
    size_t memoryEstimate() const override;
    VariantCallAlgo::Result* vcf = nullptr;
    std::deque<TargetSummary> target_summaries;
    std::string bamPath;
    // Streamed evidence: the chunk of the records below the bound, its first and last record, the other
    // records in record order (all owned), and the bound: later pieces write no record below (tid, bound).
    std::unique_ptr<ParallelReadWriter::Result> chunk;
    bam1_t* first = nullptr;
    bam1_t* last = nullptr;
    std::vector<bam1_t*> tail;
    int32_t tid = -1;
    int64_t bound = 0;
};

class GeneEditEvaluator::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, GeneEditEvaluator& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // Collects the loci of [s, e) from the evidence of [s - kLociMargin, e + kLociMargin).
    void execLoci(Locus s, Locus e);
    static constexpr uint32_t kLociMargin = 600;
    void execRegion(bool ending);
    void execRegion_saveVariants(const IntervalList::Target& chunk);
    void execRegion_calcMetric(const IntervalList::Target& target);
    void purge(Locus below);

    GeneEditEvaluator* algo;
    const Param* param;
    const TargetMap* targets;
    std::string bam_output;
    std::string pieceBam;
    std::unique_ptr<HapBamWriter> evidence;
    ActivityProfile profile;
    CandidateTable candidates;
    std::deque<TargetSummary> target_summaries;

private:
    // The reads of [from, to) that the algo takes: of a selected sample and mapped well enough.
    void fetch(Locus from, Locus to, std::list<Read*>& out) const;
    int slotOf(const Read* r) const;
    void runLoci(Locus limit, bool last);
    void evaluateReady(bool ending);
    void writeLocus(uint32_t locus, const LocusCandidates& cands, const std::list<Read*>& reads,
                    const std::unordered_map<const Read*, size_t>& row);
    // The streamed evidence's bound with the reads below `loaded` in the cache (see the algo's comment).
    int64_t evidenceBound(uint64_t loaded) const;
    // Writes the pending evidence records below limit to the piece's chunk.
    void flushEvidence(int64_t limit);

    bool stream_ = false;
    ReadWriter* chunkWriter_ = nullptr;  // owned by `evidence` while open
    uint64_t boundAt_ = UINT64_MAX;      // the first later target's start (cut to the reads' reach); none: max
    uint32_t stepEnd_ = 0;
    bam1_t* first_ = nullptr;
    bam1_t* last_ = nullptr;

    uint32_t d_ = 300;
    uint32_t winStart_ = 0;    // the profile's window start: loci below it less d may be purged
    uint32_t cursor_ = 0;      // loci below it are collected
    uint32_t lociEnd_ = 0;     // loci of [.., lociEnd_) are collected in this piece
    std::vector<IntervalList::Target> pending_;  // this piece's targets, by start, not yet evaluated
    size_t nextPending_ = 0;
    std::vector<Allele> alts_;
    std::vector<std::string> altTexts_;
    std::vector<double> support_;
    std::vector<GenotypeLikelihoods> perSample_;
};
