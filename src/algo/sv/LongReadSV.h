// LongReadSV: structural variants (insertions, deletions, breakends) from long-read alignments.
//
// The work is cut into stages chosen by the `stage` option: the traversal (stage 0, or -1 for all) turns the
// aligned segments of every record into its signatures (junctions inside the record and bounded segments) and
// keeps a binned read coverage and each record's span; close adds the junctions between the records of a
// read, merges the pieces' sorted signatures, clusters the signatures into
// annotated candidates (stage 1), writes labelled candidate tables (stage 99) or trains the candidate model
// (stage 98), or scores them with the candidate model and calls them from consensus haplotypes into the VCF
// (stage 2, and the end of the all-stages run; LongReadSVCaller.h). The stages can run in one invocation or be
// linked by the signature, coverage and candidate files.
//
// Records: an `SvEdge` (two breakends, a length, a kind) heads every signature and candidate; the strict edge
// order (`SvEdge::operator<`) is the order of the signature and candidate files. `ReadSegments` holds the
// aligned pieces of one record, in reference coordinates and in offsets along the sequenced read (hard clips
// included, sequencing orientation).
//
// Determinism: engines work per piece, merge runs in piece order, coverage bins count every read once whatever
// the piece and step cuts, the read-length average is the exact integer mean, and every sort whose keys can tie
// is stable; so the files do not depend on the thread count or the piece size.
// Threading: engines on the walker threads (own containers); merge on the merger thread; close on the main
// thread, where the signature-stage files are written by three pool tasks and the clustering runs one pool task
// per signature group and joins them in group order.
// Errors: option and set-up errors are InvalidArgument ("<name>: ..."), run-time errors RuntimeError; a damaged
// coverage or candidate file, or a contig the reference lacks, stops the run with InputDataError (status 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/sv/LongReadSVModel.h"
#include "readdata/genome/Contig.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/variant/VCFHeader.h"

class Read;

// One breakend: contig index, 0-based position, strand ('+' is true).
struct SvBnd {
    int32_t tid = 0;
    uint32_t pos = 0;
    bool strand = false;
};

// Variant type codes of SvEdge::getSvType.
enum : int { SV_INS = 0, SV_DEL = 1, SIG_BND = 3, SIG_SEG = 5 };

struct SvEdge {
    SvBnd bnds[2];
    int32_t len = 0;
    bool kind = false;  // true 'S' (a junction), false 'R' (a bounded segment)

    // 5 for kind 'R' (size untouched); else size := maxSpan and 3 for a breakend; 0 for an insertion (size
    // len - gap), 1 for a deletion (size gap - len), gap the signed position difference of the breakends.
    int getSvType(int& size, int maxSpan) const;
    // Contig, position, strand of breakend 0, then of breakend 1, then len, then kind ('R' first).
    bool operator<(const SvEdge& o) const;
    bool sameEdge(const SvEdge& o) const;
    // Swaps the breakends when breakend 0 is after breakend 1 (tid, pos, '+' before '-').
    void normalize();
    // The eight tab-separated columns, no line end.
    void print(FILE* out, const std::vector<Contig>& contigs) const;
    // The first eight columns; false (with the message) for fewer columns or an unknown contig name.
    static bool parse(const std::map<std::string, int>& ids, const std::vector<char*>& cols, SvEdge& out, int line);
};

struct SvEdgeSignature : SvEdge {
    std::string name;  // the read it came from

    // Edge order, then the read name (byte-wise, a proper prefix first).
    bool operator<(const SvEdgeSignature& o) const;
    bool operator==(const SvEdgeSignature& o) const { return sameEdge(o) && name == o.name; }
    // One signature line, line end included (the text is modified). 0 when the line was skipped (message
    // printed), 1 when parsed, -1 when it names a contig the map lacks (message printed).
    static int parse(const std::map<std::string, int>& ids, char* line, int length, SvEdgeSignature& out, int n);
};

// The in-place splitter of the text readers: every delimiter becomes a NUL; the last piece is kept, even empty.
std::vector<char*> tokenizeInPlace(char* text, char delimiter);

// One aligned piece of one record.
struct ReadAlignSegment {
    int32_t tid = 0;
    uint32_t refStart = 0;  // reference position at the read-start end of the piece
    uint32_t refEnd = 0;    // at the read-end end
    int32_t readStart = 0;  // offsets along the sequenced read
    int32_t readEnd = 0;

    bool isRefNeg() const { return refEnd < refStart; }
    // readStart, readEnd, tid, refStart, refEnd.
    bool operator<(const ReadAlignSegment& o) const;
    bool operator==(const ReadAlignSegment& o) const {
        return tid == o.tid && refStart == o.refStart && refEnd == o.refEnd && readStart == o.readStart &&
               readEnd == o.readEnd;
    }
};

// The pieces of one alignment record, in segment order.
struct ReadSegments {
    std::vector<ReadAlignSegment> segments;
    std::string name;
    int32_t readLength = 0;  // M, I, S, H, = and X bases of the CIGAR

    // Name; then the first piece's tid, readStart, readEnd, refStart, refEnd; then the same of the last piece.
    bool operator<(const ReadSegments& o) const;
};

// What the close keeps of one record: its first and last pieces (the junctions between the records of a read,
// the order of the segment dump) and where its segment-dump text lies in its batch's text.
struct ReadRecordSpan {
    std::string name;
    ReadAlignSegment first, last;
    uint32_t textStart = 0;
    uint32_t textLength = 0;
};

// The signature-stage output of one piece, in read order: the signatures inside its records and the records'
// spans, with their segment-dump text when the dump is written. The piece's engine sorts the signatures.
struct SignatureBatch {
    std::vector<SvEdgeSignature> signatures;
    std::vector<ReadRecordSpan> records;
    std::string dump;

    // The 'R' signatures of rec's pieces (each with a clip or a neighbour of at least minSvSize read bases on
    // both sides) and the 'S' junctions between its neighbouring pieces; then its span (and dump text).
    void add(const ReadSegments& rec, int minSvSize, bool withDump);
    void sortSignatures();
    size_t bytes() const;
};

struct SvReadInfo {
    uint32_t pos0 = 0;
    uint32_t pos1 = 0;
    int32_t len = 0;
    int32_t svlen = 0;

    bool operator==(const SvReadInfo& o) const {
        return pos0 == o.pos0 && pos1 == o.pos1 && len == o.len && svlen == o.svlen;
    }
};

// A clustered candidate with its supporting reads.
struct SVCandidate : SvEdge {
    int32_t cnt = 0;
    uint32_t bnd_pos_min[2] = {0, 0};
    uint32_t bnd_pos_max[2] = {0, 0};
    int64_t bnd_dp_near[2] = {0, 0};
    int64_t bnd_dp_far[2] = {0, 0};
    int64_t mid_dp = 0;
    double var[3] = {0, 0, 0};
    int32_t filter = 0;  // 0 pass; 1 too deep, 2 too shallow or no depth, +4 too little support
    std::map<std::string, SvReadInfo> reads;

    // Folds o in: ranges widened, o's new reads added, positions and len weighted by the counts, cnt summed.
    void merge(const SVCandidate& o);
    // The 17-column line of the candidate file, no line end.
    void print(FILE* out, const std::vector<Contig>& contigs) const;
    // Column form: false (message printed) for a malformed line. unknownContig is set when an edge contig is
    // not in the map (message printed, the other columns still read).
    static bool parse(const std::map<std::string, int>& ids, const std::vector<char*>& cols, SVCandidate& out,
                      int line, bool* unknownContig = nullptr);
    // Line form: the line end is checked and cut, the text split at tabs.
    static bool parse(const std::map<std::string, int>& ids, char* line, int length, SVCandidate& out, int n,
                      bool* unknownContig = nullptr);
};

// The shared supporting reads of two candidates (name and all four values equal), in name order.
std::vector<std::pair<std::string, SvReadInfo>> sharedSupportingReads(const SVCandidate& a, const SVCandidate& b);

class LongReadSV : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        int stage = -1;
        int debug = 0;
        int debug_group = -1;
        int min_map_qual = 20;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed_bits = 0x360204;
        int min_sv_size = 40;
        int max_sv_size = 20000;
        int long_del_min_span = 10000;
        int long_del_max_span = 120000;
        int coverage_bin_size = 100;
        int depth_flank_bins = 5;
        int merge_dist = 1000;
        int max_bnd_off_dist = 5000;
        int min_bridge = 1000;
        int cluster_group_min_size = 1000;
        int cluster_max_pos_diff = 10000;
        double cluster_tree_max_dist = 3.0;
        int min_sv_cluster = 3;
        uint32_t bnd_search_padding = 100;
        int min_dp = 2;
        double min_af = 0.15;
        int max_var_size_bndf = 300;
        int max_depth = 500;
        bool indel_ignore_bnd = true;
        uint32_t group_join_dist = 500;
        uint32_t group_max_span = 10000;
        int group_max_count = 1000;
        uint32_t group_shard_size = 100000;
        int max_clip_gap = 10;
        double consensus_similarity = 0.95;
        int reserved_count = 2;
        int last_call_overlap = 40;
        bool ignore_bnd = true;
        int max_clip_span = 30000;
        unsigned group_mode = 0;
        unsigned call_mode = 0;
        int kmer_len = 15;
        uint32_t support_padding = 30;
        int max_non_support_padding = 3000;
        uint32_t truth_window = 1000;
    };

    // One truth region [start, end) and one truth variant of the candidate-table stage.
    struct TruthRegion {
        uint32_t start = 0;
        int32_t end = 0;
    };
    struct TruthSv {
        uint32_t pos = 0;
        int32_t end = 0;
        int32_t svlen = 0;
        int32_t gt0 = 0, gt1 = 0;
        int32_t reserved = 0;
    };

    LongReadSV(const AlgoContext& ctx, int argc, char** argv);
    ~LongReadSV() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // The files do not depend on the piece length: pieces of about 1/128 of the work (50,000 to 1,000,000
    // bases) keep every walker busy.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    // Long reads reach far across a piece start, and a walker that seeks to a piece decodes the records that
    // began up to a read length before it: a walker takes neighbouring pieces over 625,000 bases in turn.
    uint32_t traverseGroupHint() const override { return 625000; }

    // Signature stage: the pieces' batches -> sorted signatures (theirs merged with the junctions between the
    // records of each read); the signature, ".align" and ".cov" files in stage 0 (or stage -1 with debug).
    void collect();
    // Whether stage 0 (or -1) writes the signature, segment-dump and coverage files.
    bool writesSignatureFiles() const;
    void saveSignatures();
    void loadSignatures(const char* path);
    void saveCoverage(const char* path);
    void loadCoverage(const char* path);
    // A record and the text of its batch; the records in dump order (name, then first and last pieces; ties in
    // merge order), one line each.
    using RecordLine = std::pair<const ReadRecordSpan*, const std::string*>;
    void writeSegmentDump(const std::string& path, const std::vector<RecordLine>& order) const;
    // Clustering stage: signatures -> candidates (loaded from the files in stage 1); the candidate file in
    // stage 1 (or stage -1 with debug).
    void runClusteringStage();
    void saveCandidates(const std::string& path) const;
    void loadCandidates(const std::string& path);
    // Candidate tables (stage 99) and training (stage 98).
    void writeCandidateTable();
    void loadTruth(const std::string& bed, const std::string& vcf);
    void makeCandidateData(const SVCandidate& c, CandidateModel::CandidateData& row) const;
    void runTrainingStage();
    void runCallingStage();
    void addCommandLineHeader(int argc, char** argv);

    Param param;
    std::string signature, candidate, bnd_vcf, bam_output, output, truth_bed, truth_vcf, train_param, model_path;
    std::vector<Contig> contigs;
    std::map<std::string, int> contig_ids;
    uint64_t avg_read_len = 0;
    uint64_t parsed_reads = 0;
    uint64_t read_len_sum = 0;  // the exact sum behind avg_read_len
    std::vector<std::vector<uint64_t>> coverage;
    std::vector<std::vector<TruthRegion>> truthRegions;
    std::vector<std::vector<TruthSv>> truthSvs;
    std::vector<SignatureBatch> batches;  // merged pieces, in merge order, until close
    std::deque<SvEdgeSignature> signatures;
    std::deque<SVCandidate> candidates;
    CandidateModel model;
    VCFHeader header;
};

class LongReadSV::Result : public Algo::Result {
public:
    SignatureBatch batch;
    std::vector<uint64_t> coverage;
    uint64_t avg_read_len = 0;
    uint64_t parsed_reads = 0;
    uint64_t read_len_sum = 0;
    size_t memoryEstimate() const override { return 1024 + batch.bytes() + coverage.size() * 8; }
};

class LongReadSV::Engine : public Algo::Engine, public LongReadSV::Param {
public:
    Engine(const AlgoContext& ctx, LongReadSV& algo);

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // The record's pieces from its CIGAR (indels below min_sv_size folded) in place of out's; false when none.
    // tid: the piece's contig index. Throws RuntimeError for an operation code the format does not have or too
    // many operations.
    bool parseRead(const Read& read, ReadSegments& out, int32_t tid) const;
    // The same with the settings given (owner: the prefix of the error texts).
    static bool parseAlignment(const Read& read, ReadSegments& out, int32_t tid, int minSvSize,
                               const std::string& owner);

    SignatureBatch batch;
    std::vector<uint64_t> coverage;
    uint64_t avg_read_len = 0;
    uint64_t parsed_reads = 0;
    uint64_t read_len_sum = 0;

private:
    LongReadSV* sv_;
    ReadSegments record_;  // reused for every record
    bool withDump_ = false;
    int32_t tid_ = -1;
    const char* tidContig_ = nullptr;
};

// The clustering of one run: signatures -> annotated candidates, and the linked insertions.
class SvCluster {
public:
    SvCluster(const std::vector<Contig>& contigs, const LongReadSV::Param& param,
              const std::vector<std::vector<uint64_t>>& coverage, uint64_t avgReadLen, thread_coop* pool, int debug)
        : contigs(contigs), param(param), contig_coverage(coverage), avg_read_len(avgReadLen), pool(pool),
          debug(debug) {}

    // Every signature group (cut at gaps), one pool task each, joined in group order.
    void cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidate>& out) const;
    // The group [b, e): its candidates appended to out.
    void cluster_fine(int group, const std::deque<SvEdgeSignature>& sigs, size_t b, size_t e,
                      std::deque<SVCandidate>& out) const;
    // The group bounds [start, end) of sorted signatures.
    std::vector<std::pair<size_t, size_t>> groups(const std::deque<SvEdgeSignature>& sigs) const;
    // Linked insertions through segment candidates, merged into close candidates or appended.
    void generate_sv(std::deque<SVCandidate>& cands) const;

    double candidateDistance(const SVCandidate& a, const SVCandidate& b) const;
    void cluster_scan(const std::deque<SVCandidate>& in, std::deque<SVCandidate>& out) const;
    void cluster_tree(std::deque<SVCandidate>& in, std::deque<SVCandidate>& out) const;
    void annotateBnds(SVCandidate& c) const;

    const std::vector<Contig>& contigs;
    const LongReadSV::Param& param;
    const std::vector<std::vector<uint64_t>>& contig_coverage;
    uint64_t avg_read_len;
    thread_coop* pool;
    int debug;

private:
    void printSig(const SvEdgeSignature& s) const;
    void printCand(const SVCandidate& c) const;
    void mergeClass(std::deque<SVCandidate>& cands, std::deque<SVCandidate>& out) const;
};

// Passes the primary record of one target read (same name, neither secondary nor supplementary).
class MainReadFilter : public ReadFilter {
public:
    explicit MainReadFilter(const Read* target) : ReadFilter("MainReadFilter"), target(target) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char*) override { return true; }
    ReadFilter* clone(FAHandle*) const override { return new MainReadFilter(target); }

    const Read* target;  // not owned
};
